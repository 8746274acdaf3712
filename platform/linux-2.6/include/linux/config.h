#ifndef _LINUX_CONFIG_H
#define _LINUX_CONFIG_H

#include <ks/version.h>

#if KS_SINCE(2, 6, 19)
#error "linux/config.h: no such header since 2.6.19"
#endif

/* The configuration the stand-in models: x86-64, SMP, preemptible. */
#define CONFIG_SMP 1
#define CONFIG_X86_64 1
#define CONFIG_64BIT 1

#endif
