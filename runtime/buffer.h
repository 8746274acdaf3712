/*
 * Buffer and big-endian packing.
 *
 * Every integer the agent writes to a file, a socket or a pipe is big-endian;
 * a string is a u32 length followed by exactly that many bytes (no NUL, no
 * padding).  A Buffer is an append-only byte block: packers append at cur
 * (which must equal data + used), unpackers read at cur and never past
 * data + used.
 *
 * Every operation returns 0 for success and 1 for failure unless noted; the
 * failing operation logs its own reason at level 0 and leaves the Buffer (or
 * array position) as it was, except where noted for the string forms.
 */
#ifndef RUNTIME_BUFFER_H
#define RUNTIME_BUFFER_H

#include "runtime/types.h"

struct Buffer {
    u8 *data;   /* owned byte block (may be null after a failed allocation) */
    u32 size;   /* capacity of data */
    u8 *cur;    /* next byte to read; end of the valid bytes when packing */
    u32 used;   /* valid bytes from data */
};

/* Heap Buffer: record and zeroed block of size bytes.  On a failed block
 * allocation the result is 1 and *out has a null data; it may still be
 * released with freeBuffer. */
int newBuffer(Buffer **out, u32 size);
/* Frees the block (if any) and the record, wiping the bytes first when
 * the buffer held secrets is the caller's business (see cleanseBuffer).
 * A null Buffer gives 1. */
int freeBuffer(Buffer *b);
/* Overwrites the whole block with zeros (for buffers that held keys or
 * passwords) and resets the position. */
void cleanseBuffer(Buffer *b);

/* Pool Buffer: record and block in one OSSP mm pool (link runtime_shm).
 * The record holds pointers: a process must not follow them once a child
 * that may be subverted can write the pool (shm.h); such memory is an
 * ShmRegion (shmregion.h).  Both refuse a pool already shared. */
int newShmBuffer(MM *pool, Buffer **out, u32 size);
int freeShmBuffer(MM *pool, Buffer *b);

/* cur = data, used = 0 (the two are the same operation). */
void resetBuffer(Buffer *b);
void clearBuffer(Buffer *b);
/* cur = data, used unchanged: read the same content again. */
void rewindBuffer(Buffer *b);
/* Bytes left to read between cur and data + used. */
u32 bufRemaining(const Buffer *b);

/* Appending packers. */
int bufPackUINT32(Buffer *b, u32 v);
int bufPackBytes(Buffer *b, const void *src, u32 n);
/* u32 length and the bytes of a NUL-terminated text; when the text does
 * not fit, the length word has already been appended. */
int bufPackString(Buffer *b, const char *text);
/* As bufPackBytes, growing the block (by doubling from 32) first. */
int bufPackBytesGrow(Buffer *b, const void *src, u32 n);

/* Unpackers; used never changes. */
int bufUnpackUINT32(Buffer *b, u32 *v);
int bufUnpackBytes(Buffer *b, void *dst, u32 n);
/* Reads a u32 length and copies that many bytes to dst (capacity max).
 * The copy is not NUL-terminated; a length equal to max is accepted.  The
 * length is stored through len when len is not null.  The length word
 * stays consumed on every failure after it. */
int bufUnpackString(Buffer *b, void *dst, u32 max, u32 *len);

/* Packers into a plain array at *pos (array of size bytes). */
int packBufUINT8(u8 *arr, u32 size, u32 *pos, u8 v);
int packBufUINT16(u8 *arr, u32 size, u32 *pos, u16 v);
int packBufUINT32(u8 *arr, u32 size, u32 *pos, u32 v);
int packBufUINT64(u8 *arr, u32 size, u32 *pos, u64 v);
int packBufBytes(u8 *arr, u32 size, u32 *pos, const void *src, u32 n);
int packBufString(u8 *arr, u32 size, u32 *pos, const char *text);
/* Grow *arr (realloc, by doubling from 32) so that *pos + n fits, then
 * write.  *arr may be null when *size is 0. */
int packBufBytesGrow(u8 **arr, u32 *size, u32 *pos, const void *src, u32 n);
/* Length word into the array as it stands, then the text with growth. */
int packBufStringGrow(u8 **arr, u32 *size, u32 *pos, const char *text);

/* Byte order. */
int putUINT64BE(u8 *dst, u64 v);          /* returns 8 */
int getUINT64BE(const u8 *src, u64 *v);   /* returns 8 */
u64 hostToNet64(u64 v);
u64 netToHost64(u64 v);
void putUINT32BE(u8 *dst, u32 v);
u32 getUINT32BE(const u8 *src);
void putUINT16BE(u8 *dst, u16 v);
u16 getUINT16BE(const u8 *src);

/* Bitmaps of u32 words in host order: bit i is 1 << (i % 32) of word
 * i / 32, which on x86-64 is byte i / 8, bit i % 8 -- the driver's byte
 * bitmap layout. */
int testBit(const u32 *map, u32 i);
void setBit(u32 *map, u32 i);
void clearBit(u32 *map, u32 i);
int popCount(u32 v);
void buildBitCountTable(signed char *table);   /* 65536 entries */
int bitCountLookup(const signed char *table, u32 v);

/* Labelled allocation: the label names the record's type and appears in
 * "couldn't allocate instance of %s" when the heap refuses. */
void *allocInstance(size_t size, const char *label);
void *allocZeroedInstance(size_t size, const char *label);
/* Zeroed block from a pool not shared yet (link runtime_shm, see shm.h). */
void *allocShmInstance(MM *pool, size_t size, const char *label);
void fillOnes(void *p, size_t n);
void zeroMemory(void *p, size_t n);
/* Zeroes memory in a way the compiler cannot drop (for secrets). */
void cleanseMemory(void *p, size_t n);

#endif
