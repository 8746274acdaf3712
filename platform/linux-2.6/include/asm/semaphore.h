#ifndef _ASM_X86_64_SEMAPHORE_H
#define _ASM_X86_64_SEMAPHORE_H

#include <ks/version.h>

#if KS_SINCE(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <linux/wait.h>
#include <linux/rwsem.h>
#include <ks/semaphore.h>
#endif

#endif
