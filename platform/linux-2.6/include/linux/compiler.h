/*
 * Empty annotation macros for checker markers, branch hints and short names for GCC attributes.
 * Each name is offered only from the release that has it.
 */
#ifndef _LINUX_COMPILER_H
#define _LINUX_COMPILER_H

#include <ks/version.h>

#define __user
#define __kernel
#define __iomem
#define __force
#define __nocast
#define __bitwise
#define __safe
#define __acquires(x)
#define __releases(x)

#define likely(x) __builtin_expect(!!(x), 1)
/* !!(x) folds any non-zero value to 1, so the value matches the expected 1 or 0. */
#define unlikely(x) __builtin_expect(!!(x), 0)

/* A compiler-only barrier: memory accesses are not moved across it, but no fence instruction is
   emitted. */
#define barrier() __asm__ __volatile__("" : : : "memory")

#define __attribute_used__ __attribute__((__used__))
#define __attribute_const__ __attribute__((__const__))
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __deprecated __attribute__((deprecated))
#define __must_check __attribute__((warn_unused_result))
#define __packed __attribute__((packed))
#if KS_SINCE(2, 6, 21)
#define __maybe_unused __attribute__((unused))
#endif
#if KS_SINCE(2, 6, 11)
#define __compiler_offsetof(a, b) __builtin_offsetof(a, b)
#endif
/* 2.6.24 and 2.6.25 have it in linux/rcupdate.h, which the stand-in leaves out. */
#if KS_SINCE(2, 6, 26)
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#endif

#endif
