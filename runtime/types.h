/*
 * Fixed-width integer names used throughout the agent and its tools.
 */
#ifndef RUNTIME_TYPES_H
#define RUNTIME_TYPES_H

#include <stdint.h>
#include <stddef.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
typedef int64_t s64;

/* An OSSP mm pool, as <mm.h> declares it to its users. */
typedef void MM;

#endif
