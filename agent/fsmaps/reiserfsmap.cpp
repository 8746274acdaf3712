/*
 * The ReiserFS recogniser and map builder.
 *
 * On-disk layout (little-endian):
 *
 * ReiserFS superblock, 204 bytes at byte 65,536 (8,192 in the old format):
 *   0 block count, 44 block size (u16), 52 magic text.  Bitmap blocks follow
 *   the superblock one after another in the old format; in the new format
 *   the first follows the superblock and bitmap i >= 1 is block
 *   i x block size x 8, the first block of the range it describes.
 */
#include "agent/fsmaps/reiserfsmap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "agent/fsmaps/bitmap.h"
#include "runtime/log.h"
#include "runtime/net.h"

namespace {

/* ReiserFS superblock. */
const u32 REISER_OLD_SB_OFFSET = 8192;
// Both readers try the old place at 8 KiB first and this new place only when the old one has no
// magic.
const u32 REISER_SB_OFFSET = 65536;
const u32 REISER_SB_BLOCK_COUNT = 0;
const u32 REISER_SB_BLOCK_SIZE = 44;
const u32 REISER_SB_MAGIC = 52;
/* Both superblock places, read in one go from the snapshot. */
const u32 REISER_PROBE_SIZE = 0x11000;

const char REISER_V1_MAGIC[] = "ReIsErFs";
const char REISER_V2_MAGIC[] = "ReIsEr2Fs";
const char REISER_JR_MAGIC[] = "ReIsEr3Fs";

}  // namespace

bool reiserHasV1Magic(const u8 *sb)
{
    // Eight bytes for this magic and nine for the other two: the length of each text without its
    // terminator.
    return memcmp(sb + REISER_SB_MAGIC, REISER_V1_MAGIC, 8) == 0;
}

bool reiserHasV2Magic(const u8 *sb)
{
    return memcmp(sb + REISER_SB_MAGIC, REISER_V2_MAGIC, 9) == 0;
}

bool reiserHasJRMagic(const u8 *sb)
{
    return memcmp(sb + REISER_SB_MAGIC, REISER_JR_MAGIC, 9) == 0;
}

bool reiserHasMagic(const u8 *sb)
{
    return reiserHasV1Magic(sb) || reiserHasV2Magic(sb) || reiserHasJRMagic(sb);
}

int readReiserBlocks(const BlockSource *src, u32 first, u32 count, u8 *dst)
{
    return src->readBlocks(src->ctx, first, count, dst);
}

int readReiserSuperBlock(const char *device, u8 *sb)
{
    int fd = open(device, O_RDONLY);
    if (fd < 0) {
        logErrno(0, errno, "failed to open (%s)", device);
        return 1;
    }
    int result = 1;
    HeapBytes buf(REISER_SUPER_BLOCK_SIZE, "unix super block");
    const u32 places[] = {REISER_OLD_SB_OFFSET, REISER_SB_OFFSET};
    // The loop tries the old place, then the new one, and stops at the first whose bytes carry any
    // of the three magics. A failed seek or a short read just moves on to the next place. If buf.p
    // could not be allocated, the loop never runs and 1 is returned.
    for (u32 i = 0; buf.p && result && i < 2; i++) {
        if (lseek(fd, places[i], SEEK_SET) != (off_t)places[i]) {
            logDebug(2, "lseek to %d on (%s) failed. %s", (int)places[i], device, strerror(errno));
            continue;
        }
        if (fullRead(fd, buf.p, REISER_SUPER_BLOCK_SIZE) != (ssize_t)REISER_SUPER_BLOCK_SIZE) {
            logMessage(0, "error reading reiser super block");
            continue;
        }
        if (reiserHasMagic(buf.p)) {
            memcpy(sb, buf.p, REISER_SUPER_BLOCK_SIZE);
            result = 0;
        }
    }
    // A failed close is only logged and leaves the result as it is.
    if (close(fd))
        logErrno(0, errno, "failed to close (%s) file", device);
    return result;
}

bool isReiserFs(const char *device)
{
    u8 sb[REISER_SUPER_BLOCK_SIZE];
    return readReiserSuperBlock(device, sb) == 0;
}

bool isReiserJRFs(const char *device)
{
    u8 sb[REISER_SUPER_BLOCK_SIZE];
    return readReiserSuperBlock(device, sb) == 0 && reiserHasJRMagic(sb);
}

int getReiserBlockCount(const char *device, u32 *count)
{
    u8 sb[REISER_SUPER_BLOCK_SIZE];
    *count = 0;
    if (readReiserSuperBlock(device, sb)) {
        logMessage(0, "Could not find valid ReiserFS superblock on device (%s).", device);
        return 1;
    }
    *count = getUINT32LE(sb + REISER_SB_BLOCK_COUNT);
    return 0;
}

namespace {

/* The superblock from the snapshot, and the byte offset it was found at (0
 * when none was). */
u32 readReiserSnapshotSuper(const BlockSource *src, u32 fsBlocks, u32 *sbCount)
{
    u32 bs = src->blockSize;
    // The probe span is rounded up to whole source blocks. With 4096-byte blocks, 0x11000 bytes is
    // 17 blocks; with 1024-byte blocks it is 68. Both places and their 204 bytes fall inside.
    u32 count = (REISER_PROBE_SIZE + bs - 1) / bs;
    HeapBytes buf((size_t)count * bs, "reiser superblock blocks");
    if (!buf.p)
        return 0;
    int r = readReiserBlocks(src, 0, count, buf.p);
    if (fsMapReadFailed(r, "ioctl error doReadBlocks while reading superblock", "IO Error while reading superblock.",
                   "Error while reading superblock."))
        return 0;

    // Offset 0 is never a superblock place, so it doubles as the failure answer of this function.
    u32 offset = REISER_OLD_SB_OFFSET;
    if (!reiserHasMagic(buf.p + offset))
        offset = REISER_SB_OFFSET;
    if (!reiserHasMagic(buf.p + offset))
        return 0;
    const u8 *sb = buf.p + offset;

    /* Bitmap block numbers are counted in the superblock's block size
     * while the reads use the driver's: the two must agree. */
    u32 sbBlockSize = getUINT16LE(sb + REISER_SB_BLOCK_SIZE);
    if (sbBlockSize != bs) {
        logMessage(0, "ReiserFS block size (%u) differs from driver block size (%u)", sbBlockSize, bs);
        return 0;
    }
    *sbCount = getUINT32LE(sb + REISER_SB_BLOCK_COUNT);
    // The request's block count sized the map, so a snapshot with another count is refused rather
    // than copied into a map of the wrong length.
    if (fsMapCountMismatch(*sbCount, fsBlocks))
        return 0;
    return offset;
}

int fillReiserMap(const BlockSource *src, u32 sbOffset, u32 sbCount, UserBlockMap *map)
{
    u32 bs = src->blockSize;
    // Each bitmap block describes bs x 8 blocks: 32,768 with 4096-byte blocks.
    u64 blocksPerBitmap = (u64)bs * 8;
    bool oldFormat = sbOffset == REISER_OLD_SB_OFFSET;
    HeapBytes block(bs, "reiser bitmap block");
    if (!block.p)
        return 1;

    u8 *dst = (u8 *)map->map;
    // One bit per block: 70,000 blocks need 8,750 bytes, copied as 4,096 + 4,096 + 558.
    u32 left = bitsToBytes(sbCount);
    // The first bitmap is the block after the superblock's: 65536 / 4096 + 1 = 17, or 8192 / 4096
    // + 1 = 3 at the old place, or 65536 / 1024 + 1 = 65 with 1 KiB blocks.
    u64 cur = sbOffset / bs + 1;
    while (left) {
        u32 chunk = left < bs ? left : bs;
        // A block number beyond the u32 range cannot be asked of the source, so it is handled as a
        // refused read (2).
        int r = cur <= 0xFFFFFFFFu ? readReiserBlocks(src, (u32)cur, 1, block.p) : 2;
        if (r == READ_BLOCKS_UNREADABLE) {
            logMessage(1, "IO error reading block containing the ReiserFS file system bitmap, assuming all "
                          "blocks in that range are allocated");
            // An unreadable bitmap is not fatal: its whole range is marked used, so those blocks
            // are sent rather than skipped.
            fillOnes(dst, chunk);
        } else if (r == -1) {
            logErrno(0, errno, "ioctl error doReadBlocks while reading bitmap");
            return 1;
        } else if (r) {
            logMessage(0, "Error reading ReiserFS bitmap blocks from snapshot");
            return 1;
        } else {
            memcpy(dst, block.p, chunk);
        }
        dst += chunk;
        left -= chunk;
        // In the old format the next bitmap is the next block. In the new format it is the first
        // block of the next range: from 17, 32768 x (17 / 32768 + 1) = 32,768, then 65,536.
        cur = oldFormat ? cur + 1 : blocksPerBitmap * (cur / blocksPerBitmap + 1);
    }
    return 0;
}

}  // namespace

int makeReiserMap(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool, UserBlockMap *map)
{
    // The size is checked before takeFsMap, so nothing is allocated for a source that cannot be
    // used.
    if (checkSourceBlockSize(src)) {
        forgetFsMap(map);
        return 1;
    }
    // takeFsMap leaves map->map null itself when it fails.
    if (takeFsMap(pool, fsBlocks, map))
        return 1;

    u32 sbCount = 0;
    u32 sbOffset = readReiserSnapshotSuper(src, fsBlocks, &sbCount);
    // From here on the map's memory is in the pool, so failure only forgets it.
    if (!sbOffset) {
        logMessage(0, "Couldn't find valid reiser superblock: %s", device);
        forgetFsMap(map);
        return 1;
    }
    if (fillReiserMap(src, sbOffset, sbCount, map)) {
        forgetFsMap(map);
        return 1;
    }
    return 0;
}
