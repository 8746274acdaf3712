/*
 * Byte-wise AND, OR and NOT over block maps, plus a copy that shifts a map by 0 to 7 bits,
 * carrying each byte's high bits into the next.
 */
#include "agent/fsmaps/bitmap.h"

#include <string.h>

#include "runtime/log.h"

void bitmapAnd(const UserBlockMap *src, UserBlockMap *dst, u32 n)
{
    const u8 *s = (const u8 *)src->map;
    u8 *d = (u8 *)dst->map;
    for (u32 i = 0; i < n; i++)
        d[i] &= s[i];
}

void bitmapOr(const UserBlockMap *src, UserBlockMap *dst, u32 n)
{
    const u8 *s = (const u8 *)src->map;
    u8 *d = (u8 *)dst->map;
    for (u32 i = 0; i < n; i++)
        d[i] |= s[i];
}

void bitmapNot(u8 *map, u32 n)
{
    for (u32 i = 0; i < n; i++)
        map[i] = (u8)~map[i];
}

u32 bitsToBytes(u32 bits)
{
    // Widened to u64 so that 0xFFFFFFFF bits gives 0x20000000 instead of wrapping.
    return (u32)(((u64)bits + 7) / 8);
}

u32 bitmapByteCount(const UserBlockMap *map)
{
    return bitsToBytes(map->mapLen);
}

int bitmapCopyShifted(const u8 *src, u8 *dst, u32 bits, u32 shift, int fill)
{
    if (shift > 7) {
        logMessage(0, "Bitmap copy offset too large: %i\n", (int)shift);
        return 1;
    }
    u32 n = bitsToBytes(bits);
    if (shift == 0) {
        memcpy(dst, src, n);
        return 0;
    }
    // With fill, the vacated low bits of the first byte are set; shift 3 gives 0x07.
    u8 carry = fill ? (u8)((1u << shift) - 1) : 0;
    for (u32 i = 0; i < n; i++) {
        dst[i] = (u8)(carry | src[i] << shift);
        carry = (u8)(src[i] >> (8 - shift));
    }
    // The shifted bits may spill into one more byte. For example, 16 bits shifted by 3 need (16 +
    // 7 + 3) / 8 = 3 bytes against n = 2, so dst[2] takes src[1]'s top 3 bits.
    if (((u64)bits + 7 + shift) / 8 > n)
        dst[n] = carry;
    return 0;
}
