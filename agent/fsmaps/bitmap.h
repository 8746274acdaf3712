/*
 * Bitmap operations on file-system and change maps.
 *
 * Bitmap format: one bit per file-system block, block n in byte n / 8 at
 * bit n % 8 (least significant bit first), the driver's UserBlockMap
 * format.  A map of n bits takes (n + 7) / 8 bytes; a set bit means the
 * block is used and is to be backed up.
 */
#ifndef AGENT_FSMAPS_BITMAP_H
#define AGENT_FSMAPS_BITMAP_H

#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

/* n is a byte count. */
void bitmapAnd(const UserBlockMap *src, UserBlockMap *dst, u32 n);   /* dst &= src */
void bitmapOr(const UserBlockMap *src, UserBlockMap *dst, u32 n);    /* dst |= src */
void bitmapNot(u8 *map, u32 n);
u32 bitsToBytes(u32 bits);                                           /* (bits + 7) / 8 */
u32 bitmapByteCount(const UserBlockMap *map);
/*
 * Copies a map of bits bits so that source bit k becomes destination bit
 * k + shift.  With fill set the shift's low bits of the first byte are
 * ones, else zeros.  dst must hold (bits + 7 + shift) / 8 bytes; the
 * source's (bits + 7) / 8 bytes are read.  A shift above 7 is refused
 * (1, nothing copied); 0 otherwise.
 */
int bitmapCopyShifted(const u8 *src, u8 *dst, u32 bits, u32 shift, int fill);

#endif
