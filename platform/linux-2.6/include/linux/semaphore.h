#ifndef _LINUX_SEMAPHORE_H
#define _LINUX_SEMAPHORE_H

#include <ks/version.h>

#if KS_BEFORE(2, 6, 26)
#error "linux/semaphore.h: no such header before 2.6.26 (use asm/semaphore.h)"
#endif

#include <linux/list.h>
#include <linux/spinlock.h>
#include <ks/semaphore.h>

#endif
