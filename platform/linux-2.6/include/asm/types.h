/*
 * Fixed-width integer types under both the __-prefixed and plain names. Longs are 64 bits wide,
 * and DMA addresses are 64-bit values.
 */
#ifndef _ASM_X86_64_TYPES_H
#define _ASM_X86_64_TYPES_H

typedef unsigned short umode_t;

typedef signed char __s8;
typedef unsigned char __u8;
typedef signed short __s16;
typedef unsigned short __u16;
typedef signed int __s32;
typedef unsigned int __u32;
typedef signed long long __s64;
typedef unsigned long long __u64;

typedef signed char s8;
typedef unsigned char u8;
typedef signed short s16;
typedef unsigned short u16;
typedef signed int s32;
typedef unsigned int u32;
typedef signed long long s64;
typedef unsigned long long u64;

#define BITS_PER_LONG 64

typedef u64 dma_addr_t;

#endif
