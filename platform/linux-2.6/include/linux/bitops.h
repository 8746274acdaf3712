/*
 * Bit helpers; get_bitmask_order(5) is fls(5) = 3 bits.
 */
#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

#include <asm/bitops.h>

#define BITS_PER_BYTE 8
#define BITS_TO_LONGS(nr) (((nr) + 63) / 64)

static inline int get_bitmask_order(unsigned int count)
{
	return fls(count);
}

#endif
