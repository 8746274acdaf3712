/*
 * Shared helpers of the file-system map builders: little-endian field readers, a check of the
 * snapshot's block size, the pool-backed bitmap each builder fills, and logging for failed reads
 * and block-count mismatches. A builder calls checkSourceBlockSize, then takeFsMap, which zeroes a
 * map it is given or allocates one from the pool. It then sets bits, directly or with
 * markFsMapBlocks. On failure it calls forgetFsMap, which only clears the pointer, so pool memory
 * is never freed piece by piece.
 */
#include "agent/fsmaps/fsmap.h"

#include <errno.h>
#include <string.h>

#include <mm.h>

#include "agent/fsmaps/bitmap.h"
#include "runtime/log.h"

u16 getUINT16LE(const u8 *p)
{
    // Byte 0 is the low byte: the bytes 0x34 0x12 give 0x1234.
    return (u16)(p[0] | p[1] << 8);
}

u32 getUINT32LE(const u8 *p)
{
    // Each byte is widened to u32 before it is shifted, so p[3] << 24 never shifts into the sign
    // bit of a promoted int.
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

/* The driver never reports a block size below 512; anything outside
 * 512..65536 or not a power of two would make the fixed offsets below
 * fall outside the blocks read. */
int checkSourceBlockSize(const BlockSource *src)
{
    u32 bs = src->blockSize;
    // bs & (bs - 1) is zero only for a power of two: 4096 & 4095 is 0, but 3072 & 3071 is 2048.
    if (bs < 512 || bs > 65536 || (bs & (bs - 1))) {
        logMessage(0, "snapshot block size (%u) invalid", bs);
        return 1;
    }
    return 0;
}

void forgetFsMap(UserBlockMap *map)
{
    map->map = nullptr;
}

int allocFsMap(MM *pool, u32 fsBlocks, UserBlockMap *map)
{
    map->mapLen = fsBlocks;
    // One bit per block, rounded up to whole bytes. mapLen is set even when the pool has no room
    // and map->map comes back null.
    map->map = (decltype(map->map))allocShmInstance(pool, bitsToBytes(fsBlocks), "user block bitmap");
    return map->map ? 0 : 1;
}

int takeFsMap(MM *pool, u32 fsBlocks, UserBlockMap *map)
{
    if (!map->map)
        return allocFsMap(pool, fsBlocks, map);
    // A given map of the wrong length is dropped rather than filled past its end. Its memory stays
    // in the pool.
    if (map->mapLen != fsBlocks) {
        logMessage(0, "block map of (%u) bits given for a file system of (%u) blocks", map->mapLen, fsBlocks);
        map->map = nullptr;
        return 1;
    }
    // Zeroed because the builders only set bits, and a given map may still hold anything.
    memset(map->map, 0, bitsToBytes(fsBlocks));
    return 0;
}

void markFsMapBlocks(UserBlockMap *map, u64 first, u64 count)
{
    u8 *bits = (u8 *)map->map;
    // Bit b is bit b % 8 of byte b / 8. Blocks at or past mapLen are skipped, so a range running
    // off the end marks only its part inside the map.
    for (u64 b = first; b < first + count && b < map->mapLen; b++)
        bits[b / 8] |= (u8)(1u << (b % 8));
}

int fsMapReadFailed(int r, const char *onSyscall, const char *onUnreadable, const char *onRefused)
{
    if (r == -1)
        logErrno(0, errno, "%s", onSyscall);
    else if (r == READ_BLOCKS_UNREADABLE)
        logMessage(0, "%s", onUnreadable);
    else if (r)
        logMessage(0, "%s", onRefused);
    // READ_BLOCKS_UNREADABLE also counts as a failure here, for reads that must succeed whole.
    return r ? 1 : 0;
}

int fsMapCountMismatch(u32 snapshotBlocks, u32 fsBlocks)
{
    if (snapshotBlocks == fsBlocks)
        return 0;
    logMessage(0, "file system has (%u) blocks in the snapshot but had (%u) when the backup started",
               snapshotBlocks, fsBlocks);
    return 1;
}
