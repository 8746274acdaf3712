#ifndef _LINUX_UACCESS_H
#define _LINUX_UACCESS_H

#include <ks/version.h>

#if KS_BEFORE(2, 6, 18)
#error "linux/uaccess.h: no such header before 2.6.18 (use asm/uaccess.h)"
#endif

#include <asm/uaccess.h>

#endif
