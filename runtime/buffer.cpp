/*
 * Buffer and big-endian packing.  Room checks are written so that nothing
 * wraps in 32 bits: a length from the wire of 0xFFFFFFFF is refused like
 * any other length that does not fit.
 */
#include "runtime/buffer.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

static const char *NULL_MSG = "Null buffer given to packBuf";
static const char *ROOM_MSG = "packing exceeded buffer size";

/* Largest capacity a growing packer may reach. */
static const u64 MAX_GROW = 0xFFFFFFFFull;

// Allocates the zeroed Buffer struct first, then its data, and returns 0 on success or 1 on
// failure. *out is set before the data allocation, so a caller sees the struct pointer even when
// that second step fails.
int newBuffer(Buffer **out, u32 size)
{
    Buffer *b = (Buffer *)allocZeroedInstance(sizeof(Buffer), "Buffer");
    *out = b;
    if (!b)
        return 1;
    // A size of 0 still allocates one byte so data is never null, but size stays 0. Every
    // fixed-size pack into such a buffer then fails the room check, and only the growing packer
    // can use it.
    b->data = (u8 *)calloc(size ? size : 1, 1);
    if (!b->data) {
        logMessage(0, "couldn't allocate instance of %s", "Buffer");
        return 1;
    }
    b->size = size;
    b->cur = b->data;
    b->used = 0;
    return 0;
}

int freeBuffer(Buffer *b)
{
    if (!b)
        return 1;
    free(b->data);
    free(b);
    return 0;
}

void cleanseBuffer(Buffer *b)
{
    if (!b || !b->data)
        return;
    // Wipes the whole capacity, not just the used bytes, before the cursor and length go back to
    // the start.
    cleanseMemory(b->data, b->size);
    resetBuffer(b);
}

void resetBuffer(Buffer *b)
{
    b->cur = b->data;
    b->used = 0;
}

void clearBuffer(Buffer *b)
{
    resetBuffer(b);
}

void rewindBuffer(Buffer *b)
{
    b->cur = b->data;
}

u32 bufRemaining(const Buffer *b)
{
    if (!b || !b->data)
        return 0;
    // The result is the bytes between the cursor and used. For example, used 10 with the cursor at
    // 4 gives 6. A cursor at or past used gives 0, never a wrapped value.
    u64 pos = (u64)(b->cur - b->data);
    return pos >= b->used ? 0 : (u32)(b->used - pos);
}

/* The three checks every appending packer runs, in order. */
static int packCheck(const Buffer *b, const void *src, u32 n)
{
    if (!b || !b->data || !src) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    // Testing used > size first keeps size - used from wrapping. For example, size 16, used 12 and
    // n 5 is refused because 5 > 4. An n of 0xFFFFFFFF is refused the same way, where used + n
    // would have wrapped.
    if (b->used > b->size || n > b->size - b->used) {
        logMessage(0, "%s", ROOM_MSG);
        return 1;
    }
    // Packing only appends at the end of the data. After rewindBuffer moves the cursor back for
    // reading, packing is refused until resetBuffer or reading to the end.
    if ((u64)(b->cur - b->data) != b->used) {
        logMessage(0, "Buffer is not at the end when packing (pos=%d used=%d)",
                   (int)(b->cur - b->data), (int)b->used);
        return 1;
    }
    return 0;
}

int bufPackBytes(Buffer *b, const void *src, u32 n)
{
    if (packCheck(b, src, n))
        return 1;
    if (n)
        memcpy(b->cur, src, n);
    b->cur += n;
    b->used += n;
    return 0;
}

int bufPackUINT32(Buffer *b, u32 v)
{
    u8 be[4];
    putUINT32BE(be, v);
    return bufPackBytes(b, be, 4);
}

int bufPackString(Buffer *b, const char *text)
{
    if (!text) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    size_t len = strlen(text);
    // The length prefix is 32 bits, so a longer string has no encoding.
    if (len > 0xFFFFFFFFu) {
        logMessage(0, "%s", ROOM_MSG);
        return 1;
    }
    if (bufPackUINT32(b, (u32)len))
        return 1;
    // If the text does not fit, the 4-byte length prefix packed just before stays in the buffer.
    return bufPackBytes(b, text, (u32)len);
}

/* Capacity that holds need, doubling from cur (32 when cur is 0);
 * 0 when it would exceed what a u32 can describe. */
static u64 grownCapacity(u32 cur, u64 need)
{
    // Doubles from the current capacity until need fits. For example, cur 100 and need 300 go 100,
    // 200, 400 and return 400. If doubling overshoots MAX_GROW but need fits, the result is
    // clamped. For example, cur 0x80000000 and need 0x80000001 double to 0x100000000 and return
    // 0xFFFFFFFF.
    u64 cap = cur ? cur : 32;
    while (cap < need)
        cap *= 2;
    return cap > MAX_GROW ? (need <= MAX_GROW ? MAX_GROW : 0) : cap;
}

int bufPackBytesGrow(Buffer *b, const void *src, u32 n)
{
    if (!b || !src) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    // The sum is taken in 64 bits, so used + n cannot wrap.
    u64 need = (u64)b->used + n;
    u64 cap = grownCapacity(b->size, need);
    if (cap == 0) {
        logMessage(0, "could not allocate memeory for message buffer.");
        return 1;
    }
    if (cap > b->size || !b->data) {
        // The cursor is kept as an offset because realloc may move the block.
        u64 off = b->data ? (u64)(b->cur - b->data) : 0;
        u8 *nd = (u8 *)realloc(b->data, (size_t)cap);
        if (!nd) {
            logMessage(0, "could not allocate memeory for message buffer.");
            return 1;
        }
        // Zeroes only the new tail past the old size; earlier bytes are kept by realloc.
        memset(nd + b->size, 0, (size_t)(cap - b->size));
        b->data = nd;
        b->cur = nd + off;
        b->size = (u32)cap;
    }
    // The append still runs packCheck, so the cursor must sit at the end even after growth.
    return bufPackBytes(b, src, n);
}

/* The two checks of every unpacker. */
static int unpackCheck(const Buffer *b, u32 n)
{
    if (!b || !b->data) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    if (n > bufRemaining(b)) {
        logMessage(0, "buffer underrun during unpacking %d bytes (used=%d pos=%d)",
                   (int)n, (int)b->used, (int)(b->cur - b->data));
        return 1;
    }
    return 0;
}

int bufUnpackBytes(Buffer *b, void *dst, u32 n)
{
    if (unpackCheck(b, n))
        return 1;
    // dst is needed only when bytes are actually copied, so a zero-length unpack accepts null.
    if (n) {
        if (!dst) {
            logMessage(0, "%s", NULL_MSG);
            return 1;
        }
        memcpy(dst, b->cur, n);
    }
    b->cur += n;
    return 0;
}

int bufUnpackUINT32(Buffer *b, u32 *v)
{
    u8 be[4];
    if (bufUnpackBytes(b, be, 4))
        return 1;
    *v = getUINT32BE(be);
    return 0;
}

// Reads a big-endian length, checks it against max, then copies the raw bytes without adding a
// terminator. A failure after the length is read leaves the cursor 4 bytes further on.
int bufUnpackString(Buffer *b, void *dst, u32 max, u32 *len)
{
    u32 n;
    if (bufUnpackUINT32(b, &n))
        return 1;
    if (n > max) {
        logMessage(0, "buffer exceeded while unpacking string");
        return 1;
    }
    if (!dst) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    if (unpackCheck(b, n))
        return 1;
    memcpy(dst, b->cur, n);
    b->cur += n;
    if (len)
        *len = n;
    return 0;
}

/* Plain-array packers. */
static int arrayCheck(const u8 *arr, u32 size, const u32 *pos, u32 width)
{
    if (!arr || !pos) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    // Uses the same order as packCheck to avoid wrapping. For example, size 8, pos 6 and width 4
    // are refused because 4 > 2.
    if (*pos > size || width > size - *pos) {
        logMessage(0, "%s", ROOM_MSG);
        return 1;
    }
    return 0;
}

int packBufBytes(u8 *arr, u32 size, u32 *pos, const void *src, u32 n)
{
    if (!src && n) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    if (arrayCheck(arr, size, pos, n))
        return 1;
    if (n)
        memcpy(arr + *pos, src, n);
    *pos += n;
    return 0;
}

int packBufUINT8(u8 *arr, u32 size, u32 *pos, u8 v)
{
    return packBufBytes(arr, size, pos, &v, 1);
}

int packBufUINT16(u8 *arr, u32 size, u32 *pos, u16 v)
{
    u8 be[2];
    putUINT16BE(be, v);
    return packBufBytes(arr, size, pos, be, 2);
}

int packBufUINT32(u8 *arr, u32 size, u32 *pos, u32 v)
{
    u8 be[4];
    putUINT32BE(be, v);
    return packBufBytes(arr, size, pos, be, 4);
}

int packBufUINT64(u8 *arr, u32 size, u32 *pos, u64 v)
{
    u8 be[8];
    putUINT64BE(be, v);
    return packBufBytes(arr, size, pos, be, 8);
}

int packBufString(u8 *arr, u32 size, u32 *pos, const char *text)
{
    if (!text) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    size_t len = strlen(text);
    if (len > 0xFFFFFFFFu) {
        logMessage(0, "%s", ROOM_MSG);
        return 1;
    }
    if (packBufUINT32(arr, size, pos, (u32)len))
        return 1;
    return packBufBytes(arr, size, pos, text, (u32)len);
}

int packBufBytesGrow(u8 **arr, u32 *size, u32 *pos, const void *src, u32 n)
{
    // A null array is accepted only with size 0, and growth then starts at 32 bytes.
    if (!arr || !size || !pos || (!*arr && *size != 0)) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    u64 cap = grownCapacity(*size, (u64)*pos + n);
    if (cap == 0) {
        logMessage(0, "could not allocate memeory for new packed buffer.");
        return 1;
    }
    if (cap > *size || !*arr) {
        u8 *na = (u8 *)realloc(*arr, (size_t)cap);
        if (!na) {
            logMessage(0, "could not allocate memeory for new packed buffer.");
            return 1;
        }
        memset(na + *size, 0, (size_t)(cap - *size));
        *arr = na;
        *size = (u32)cap;
    }
    return packBufBytes(*arr, *size, pos, src, n);
}

int packBufStringGrow(u8 **arr, u32 *size, u32 *pos, const char *text)
{
    if (!arr || !size || !text) {
        logMessage(0, "%s", NULL_MSG);
        return 1;
    }
    size_t len = strlen(text);
    if (len > 0xFFFFFFFFu) {
        logMessage(0, "%s", ROOM_MSG);
        return 1;
    }
    // The prefix goes into the existing array without growing it, so the array must already have 4
    // bytes free at pos. Only the text is packed with growth.
    if (packBufUINT32(*arr, *size, pos, (u32)len))
        return 1;
    return packBufBytesGrow(arr, size, pos, text, (u32)len);
}

int putUINT64BE(u8 *dst, u64 v)
{
    // Writes the most significant byte first. For example, 0x0102030405060708 gives dst[0] = 0x01
    // through dst[7] = 0x08. The return value is the byte count.
    for (int i = 7; i >= 0; i--) {
        dst[i] = (u8)(v & 0xFF);
        v >>= 8;
    }
    return 8;
}

int getUINT64BE(const u8 *src, u64 *v)
{
    u64 r = 0;
    for (int i = 0; i < 8; i++)
        r = (r << 8) | src[i];
    *v = r;
    return 8;
}

u64 hostToNet64(u64 v)
{
    // Reverses all 8 bytes unconditionally. netToHost64 reuses it because a byte reversal is its
    // own inverse.
    return __builtin_bswap64(v);
}

u64 netToHost64(u64 v)
{
    return hostToNet64(v);
}

void putUINT32BE(u8 *dst, u32 v)
{
    dst[0] = (u8)(v >> 24);
    dst[1] = (u8)(v >> 16);
    dst[2] = (u8)(v >> 8);
    dst[3] = (u8)v;
}

u32 getUINT32BE(const u8 *src)
{
    return ((u32)src[0] << 24) | ((u32)src[1] << 16) | ((u32)src[2] << 8) | src[3];
}

void putUINT16BE(u8 *dst, u16 v)
{
    dst[0] = (u8)(v >> 8);
    dst[1] = (u8)v;
}

u16 getUINT16BE(const u8 *src)
{
    return (u16)((src[0] << 8) | src[1]);
}

int testBit(const u32 *map, u32 i)
{
    // Bit i lives in word i / 32 at position i % 32, so bit 33 is bit 1 of map[1]. The caller must
    // size map so that word exists.
    return (map[i / 32] >> (i % 32)) & 1;
}

void setBit(u32 *map, u32 i)
{
    map[i / 32] |= (u32)1 << (i % 32);
}

void clearBit(u32 *map, u32 i)
{
    map[i / 32] &= ~((u32)1 << (i % 32));
}

int popCount(u32 v)
{
    int n = 0;
    // Counts set bits one at a time. For example, 0xB gives 3.
    while (v) {
        n += v & 1;
        v >>= 1;
    }
    return n;
}

void buildBitCountTable(signed char *table)
{
    // table must hold 65536 entries, one per 16-bit value.
    for (u32 v = 0; v < 65536; v++)
        table[v] = (signed char)popCount(v);
}

int bitCountLookup(const signed char *table, u32 v)
{
    // Adds the counts of the two 16-bit halves. For example, 0x00030001 gives table[1] + table[3]
    // = 1 + 2 = 3.
    return table[v & 0xFFFF] + table[v >> 16];
}

void *allocInstance(size_t size, const char *label)
{
    // A zero size still allocates one byte, so success always yields a non-null pointer.
    void *p = malloc(size ? size : 1);
    if (!p)
        logMessage(0, "couldn't allocate instance of %s", label);
    return p;
}

void *allocZeroedInstance(size_t size, const char *label)
{
    void *p = calloc(size ? size : 1, 1);
    if (!p)
        logMessage(0, "couldn't allocate instance of %s", label);
    return p;
}

void fillOnes(void *p, size_t n)
{
    memset(p, 0xFF, n);
}

void zeroMemory(void *p, size_t n)
{
    memset(p, 0, n);
}

void cleanseMemory(void *p, size_t n)
{
    // explicit_bzero keeps the wipe from being removed as a dead store. A null pointer or zero
    // length does nothing.
    if (p && n)
        explicit_bzero(p, n);
}
