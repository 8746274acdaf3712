/*
 * KERNEL_VERSION(2, 6, 20) gives 0x020614, the form LINUX_VERSION_CODE takes.
 */
#ifndef _LINUX_VERSION_H
#define _LINUX_VERSION_H

#include <ks/version.h>

#define LINUX_VERSION_CODE KS_VERSION_CODE
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))

#endif
