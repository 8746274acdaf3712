/*
 * File-system block maps.
 *
 * A backup sends only the blocks its file system uses.  This family
 * recognises ext2/ext3 (ext2map.h) and ReiserFS (reiserfsmap.h) on the live
 * device (superblock, block count) and builds the used-block bitmap of the
 * driver's snapshot (the file-system map); bitmap.h holds the bitmap
 * operations with which the backup combines that map with the driver's
 * change map.  This header holds what they share: where a builder reads
 * the snapshot, and the helpers of the builders.
 *
 * The recognisers read the device itself; the map builders read only the
 * snapshot, through a BlockSource.
 */
#ifndef AGENT_FSMAPS_FSMAP_H
#define AGENT_FSMAPS_FSMAP_H

#include <stdlib.h>

#include "quillan/2.6/quillan.h"
#include "runtime/buffer.h"
#include "runtime/types.h"

/*
 * Where a map builder reads the snapshot.  readBlocks reads count blocks of
 * blockSize bytes, starting at block first, into dst (count x blockSize
 * bytes) and answers:
 *   0                      every block read;
 *   -1                     the system call failed, errno says why;
 *   READ_BLOCKS_UNREADABLE some blocks could not be read and are
 *                          zero-filled in dst, the others are valid;
 *   any other value        refused (the driver's result code).
 * In a backup it is the driver's read block region behind doReadBlocks,
 * with blockSize the driver's block size; in tests a plain image file.
 */
#define READ_BLOCKS_UNREADABLE 12

struct BlockSource {
    u32 blockSize;
    int (*readBlocks)(void *ctx, u32 first, u32 count, u8 *dst);
    void *ctx;
};

/* ---- for the map builders ---- */

/* Little-endian fields of on-disk records. */
u16 getUINT16LE(const u8 *p);
u32 getUINT32LE(const u8 *p);

/* A heap block freed when it goes out of scope. */
struct HeapBytes {
    u8 *p;
    HeapBytes(size_t n, const char *label, bool zeroed = false)
        : p((u8 *)(zeroed ? allocZeroedInstance(n, label) : allocInstance(n, label)))
    {
    }
    ~HeapBytes() { free(p); }
    HeapBytes(const HeapBytes &) = delete;
    HeapBytes &operator=(const HeapBytes &) = delete;
};

/* What a map builder answers: the map, a failure (logged), or a device
 * that does not hold the builder's file system (its magic is wrong). */
enum FsMapResult : int {
    FSMAP_OK = 0,
    FSMAP_FAILED = 1,
    FSMAP_BAD_MAGIC = 2,
};

/* 0 for a block size from 512 to 65536 and a power of two; else 1, logged. */
int checkSourceBlockSize(const BlockSource *src);
/*
 * Pool memory and the pool rule.  The data child can write the whole pool,
 * OSSP mm's free lists included, so a backup allocates its maps before it
 * forks the child and never frees them one by one: the pool goes whole.
 * A builder given a map whose memory is already there (map->map set,
 * map->mapLen the block count) fills that memory and allocates nothing.
 */
/* A zeroed map of fsBlocks bits in pool ("user block bitmap"); 1 when the
 * pool has no room. */
int allocFsMap(MM *pool, u32 fsBlocks, UserBlockMap *map);
/* The builders' start: the map given, zeroed (refused when it is not of
 * fsBlocks bits), or, when map->map is null, a new one from pool. */
int takeFsMap(MM *pool, u32 fsBlocks, UserBlockMap *map);
/* A map that could not be built: map->map becomes null; its memory stays
 * in the pool, which goes whole. */
void forgetFsMap(UserBlockMap *map);
/* Sets the bits of blocks first .. first + count - 1 that lie below mapLen. */
void markFsMapBlocks(UserBlockMap *map, u64 first, u64 count);
/* Logs why a read that must succeed failed, by the source's result r: the
 * system call failed, some blocks were unreadable, or it was refused.
 * 1 when r is a failure. */
int fsMapReadFailed(int r, const char *onSyscall, const char *onUnreadable, const char *onRefused);
/* 1, logged, when the snapshot's block count differs from the one the
 * backup read from the live device. */
int fsMapCountMismatch(u32 snapshotBlocks, u32 fsBlocks);

#endif
