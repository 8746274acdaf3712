/*
 * Kernel scalar types over the fixed-width __u8 to __s64 of asm/types.h. sector_t changes type
 * with the version. Some names exist only from the version that brought them: gfp_t from 2.6.15,
 * the byte-order types from 2.6.16, bool from 2.6.19.
 */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

#include <ks/version.h>
#include <linux/stddef.h>
#include <asm/types.h>

typedef __u32 __kernel_dev_t;
typedef __kernel_dev_t dev_t;
typedef unsigned long ino_t;
typedef unsigned int mode_t;
typedef unsigned int nlink_t;
typedef long off_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef long ssize_t;
typedef long long loff_t;
typedef long time_t;
typedef long clock_t;
typedef unsigned long pgoff_t;

/* x86-64: a u64 up to 2.6.19, an unsigned long from 2.6.20 (same width, another type to printf). */
#if KS_BEFORE(2, 6, 20)
typedef unsigned long long sector_t;
#else
typedef unsigned long sector_t;
#endif

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
typedef unsigned char unchar;
typedef unsigned short ushort;
typedef unsigned int uint;
typedef unsigned long ulong;

typedef __u8 u_int8_t;
typedef __s8 int8_t;
typedef __u16 u_int16_t;
typedef __s16 int16_t;
typedef __u32 u_int32_t;
typedef __s32 int32_t;
typedef __u8 uint8_t;
typedef __u16 uint16_t;
typedef __u32 uint32_t;
typedef __u64 uint64_t;
typedef __u64 u_int64_t;
typedef __s64 int64_t;

#if KS_SINCE(2, 6, 16)
/* Plain unsigned integers of the named width; nothing in the type converts or checks byte order,
   so callers convert themselves. */
typedef __u16 __le16;
typedef __u16 __be16;
typedef __u32 __le32;
typedef __u32 __be32;
typedef __u64 __le64;
typedef __u64 __be64;
#endif

#if KS_SINCE(2, 6, 15)
typedef unsigned int gfp_t;
#endif

#if KS_SINCE(2, 6, 19)
/* Comes in the same version as the false and true enum of linux/stddef.h, so code built for 2.6.19
   or later gets both together. */
typedef _Bool bool;
#endif

#endif
