/*
 * File-system block maps: ext2/ext3 and ReiserFS recognisers, the map
 * builders that read a snapshot, and the bitmap operations.
 *
 * On-disk layouts (all little-endian):
 *
 * ext2/ext3 superblock, 1,024 bytes at byte 1,024 of the device:
 *   0x04 s_blocks_count      0x14 s_first_data_block  0x18 s_log_block_size
 *   0x20 s_blocks_per_group  0x28 s_inodes_per_group  0x38 s_magic (u16, 0xEF53)
 *   0x4C s_rev_level         0x58 s_inode_size (u16)  0x5C s_feature_compat
 *   0x60 s_feature_incompat  0x64 s_feature_ro_compat
 *   0xCE s_reserved_gdt_blocks (u16)                  0x104 s_first_meta_bg
 *   0x24C s_backup_bgs[2] (groups holding superblock copies under sparse_super2)
 * Group descriptor, 32 bytes: 0x00 block bitmap, 0x04 inode bitmap,
 *   0x08 inode table, 0x12 bg_flags (u16).
 *
 * ReiserFS superblock, 204 bytes at byte 65,536 (8,192 in the old format):
 *   0 block count, 44 block size (u16), 52 magic text.  Bitmap blocks follow
 *   the superblock one after another in the old format; in the new format
 *   the first follows the superblock and bitmap i >= 1 is block
 *   i x block size x 8, the first block of the range it describes.
 */
#include "agent/engine/fsmap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mm.h>

#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

namespace {

/* ext2/ext3 superblock fields. */
const u32 EXT_SB_OFFSET = 1024;
const u32 EXT_BLOCKS_COUNT = 0x04;
const u32 EXT_FIRST_DATA_BLOCK = 0x14;
const u32 EXT_LOG_BLOCK_SIZE = 0x18;
const u32 EXT_BLOCKS_PER_GROUP = 0x20;
const u32 EXT_INODES_PER_GROUP = 0x28;
const u32 EXT_MAGIC = 0x38;
const u32 EXT_REV_LEVEL = 0x4C;
const u32 EXT_INODE_SIZE = 0x58;
const u32 EXT_FEATURE_COMPAT = 0x5C;
const u32 EXT_FEATURE_INCOMPAT = 0x60;
const u32 EXT_FEATURE_RO_COMPAT = 0x64;
const u32 EXT_RESERVED_GDT_BLOCKS = 0xCE;
const u32 EXT_FIRST_META_BG = 0x104;
const u32 EXT_BACKUP_BGS = 0x24C;

const u16 EXT_SUPER_MAGIC = 0xEF53;
const u32 EXT_COMPAT_SPARSE_SUPER2 = 0x200;
const u32 EXT_INCOMPAT_META_BG = 0x10;
const u32 EXT_INCOMPAT_REFUSED = 0xFFFFE9A0;
const u32 EXT_RO_COMPAT_SPARSE_SUPER = 0x1;
const u32 EXT_RO_COMPAT_GDT_CSUM = 0x10;
const u32 EXT_RO_COMPAT_KNOWN = 0x7F;

/* Group descriptor fields. */
const u32 EXT_DESC_SIZE = 32;
const u32 EXT_DESC_BLOCK_BITMAP = 0x00;
const u32 EXT_DESC_INODE_BITMAP = 0x04;
const u32 EXT_DESC_INODE_TABLE = 0x08;
const u32 EXT_DESC_FLAGS = 0x12;
const u16 EXT_BG_BLOCK_UNINIT = 0x2;

/* The recogniser reads this much from the start of the device. */
const u32 EXT_PROBE_SIZE = 10240;
/* The map builder reads blocks 0 to 9 of the snapshot. */
const u32 EXT_SNAPSHOT_PROBE_BLOCKS = 10;

/* ReiserFS superblock. */
const u32 REISER_OLD_SB_OFFSET = 8192;
const u32 REISER_SB_OFFSET = 65536;
const u32 REISER_SB_BLOCK_COUNT = 0;
const u32 REISER_SB_BLOCK_SIZE = 44;
const u32 REISER_SB_MAGIC = 52;
/* Both superblock places, read in one go from the snapshot. */
const u32 REISER_PROBE_SIZE = 0x11000;

u16 le16(const u8 *p)
{
    return (u16)(p[0] | p[1] << 8);
}

u32 le32(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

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

/* The driver never reports a block size below 512; anything outside
 * 512..65536 or not a power of two would make the fixed offsets below
 * fall outside the blocks read. */
int checkSourceBlockSize(const BlockSource *src)
{
    u32 bs = src->blockSize;
    if (bs < 512 || bs > 65536 || (bs & (bs - 1))) {
        logMessage(0, "snapshot block size (%u) invalid", bs);
        return 1;
    }
    return 0;
}

/* The pool memory of a map that could not be built. */
void releaseMap(MM *pool, UserBlockMap *map)
{
    if (map->map)
        mm_free(pool, map->map);
    map->map = nullptr;
}

int allocMap(MM *pool, u32 fsBlocks, UserBlockMap *map)
{
    map->mapLen = fsBlocks;
    map->map = (decltype(map->map))allocShmInstance(pool, bitsToBytes(fsBlocks), "user block bitmap");
    return map->map ? 0 : 1;
}

/* Sets the bits of blocks first .. first + count - 1 that lie below mapLen. */
void markBlocks(UserBlockMap *map, u64 first, u64 count)
{
    u8 *bits = (u8 *)map->map;
    for (u64 b = first; b < first + count && b < map->mapLen; b++)
        bits[b / 8] |= (u8)(1u << (b % 8));
}

/* Logs why a read that must succeed failed, by the source's result: the
 * system call failed, some blocks were unreadable, or it was refused.
 * 1 when r is a failure. */
int readFailed(int r, const char *onSyscall, const char *onUnreadable, const char *onRefused)
{
    if (r == -1)
        logErrno(0, errno, "%s", onSyscall);
    else if (r == READ_BLOCKS_UNREADABLE)
        logMessage(0, "%s", onUnreadable);
    else if (r)
        logMessage(0, "%s", onRefused);
    return r ? 1 : 0;
}

int countMismatch(u32 snapshotBlocks, u32 fsBlocks)
{
    if (snapshotBlocks == fsBlocks)
        return 0;
    logMessage(0, "file system has (%u) blocks in the snapshot but had (%u) when the backup started",
               snapshotBlocks, fsBlocks);
    return 1;
}

/* What the map builders need of an ext2/ext3 superblock. */
struct ExtGeometry {
    u32 blocksCount;
    u32 firstDataBlock;
    u32 blockSize;
    u32 blocksPerGroup;
    u32 groupCount;
    u32 descBlocks;
    u32 inodeTableBlocks;
    u32 reservedGdtBlocks;
    u32 firstMetaBg;
    u32 compat;
    u32 incompat;
    u32 roCompat;
    u32 backupGroups[2];
};

/* True when a is a power of b (b^1 and up). */
bool isPowerOf(u32 a, u32 b)
{
    while (a >= b && a % b == 0)
        a /= b;
    return a == 1;
}

/* Whether a group starts with a superblock copy. */
bool extGroupHasSuper(const ExtGeometry &g, u32 group)
{
    if (group == 0)
        return true;
    if (g.compat & EXT_COMPAT_SPARSE_SUPER2)
        return group == g.backupGroups[0] || group == g.backupGroups[1];
    if (group == 1 || !(g.roCompat & EXT_RO_COMPAT_SPARSE_SUPER))
        return true;
    if (!(group & 1))
        return false;
    return isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

u64 extGroupFirstBlock(const ExtGeometry &g, u64 group)
{
    return g.firstDataBlock + group * g.blocksPerGroup;
}

/* Where descriptor block i lies: right after the superblock, or with
 * META_BG from s_first_meta_bg on, in the first group of its meta group. */
u64 extDescriptorBlock(const ExtGeometry &g, u32 i)
{
    if (!(g.incompat & EXT_INCOMPAT_META_BG) || i < g.firstMetaBg)
        return (u64)g.firstDataBlock + 1 + i;
    u64 group = (u64)i * (g.blockSize / EXT_DESC_SIZE);
    return extGroupFirstBlock(g, group) + (extGroupHasSuper(g, (u32)group) ? 1 : 0);
}

/*
 * Steps 1 to 5 of the ext2 map: the snapshot's superblock and its checks.
 * 0, 1, or 2 for a bad magic.
 */
int readExtGeometry(const BlockSource *src, u32 fsBlocks, ExtGeometry *g)
{
    u32 bs = src->blockSize;
    HeapBytes buf((size_t)EXT_SNAPSHOT_PROBE_BLOCKS * bs, "ext2 superblock blocks");
    if (!buf.p)
        return 1;
    int r = src->readBlocks(src->ctx, 0, EXT_SNAPSHOT_PROBE_BLOCKS, buf.p);
    if (readFailed(r, "ioctl error doReadBlocks while reading superblock",
                   "IO Error while reading superblock from snapshot.", "Error while reading superblock from snapshot."))
        return 1;
    const u8 *sb = buf.p + EXT_SB_OFFSET;

    if (le16(sb + EXT_MAGIC) != EXT_SUPER_MAGIC) {
        logMessage(0, "ext2 superblock has bad magic number");
        return 2;
    }

    g->compat = le32(sb + EXT_FEATURE_COMPAT);
    g->incompat = le32(sb + EXT_FEATURE_INCOMPAT);
    g->roCompat = le32(sb + EXT_FEATURE_RO_COMPAT);
    if (g->incompat & EXT_INCOMPAT_REFUSED) {
        logMessage(0, "ext filesystem has unsupported features (%x)", g->incompat & EXT_INCOMPAT_REFUSED);
        return 1;
    }
    if (g->roCompat > EXT_RO_COMPAT_KNOWN) {
        logMessage(0, "ext filesystem has unsupported read only features (%x) (%x) (%x)",
                   g->roCompat & ~EXT_RO_COMPAT_KNOWN, g->roCompat, EXT_RO_COMPAT_KNOWN);
        return 1;
    }

    u32 logBlockSize = le32(sb + EXT_LOG_BLOCK_SIZE);
    g->blockSize = logBlockSize <= 16 ? 1024u << logBlockSize : 0;
    if (g->blockSize != bs) {
        logMessage(0, "ext2 superblock corrupt found block size (%u) expected (%u)", g->blockSize, bs);
        return 1;
    }

    g->blocksCount = le32(sb + EXT_BLOCKS_COUNT);
    g->firstDataBlock = le32(sb + EXT_FIRST_DATA_BLOCK);
    g->blocksPerGroup = le32(sb + EXT_BLOCKS_PER_GROUP);
    g->reservedGdtBlocks = le16(sb + EXT_RESERVED_GDT_BLOCKS);
    g->firstMetaBg = le32(sb + EXT_FIRST_META_BG);
    g->backupGroups[0] = le32(sb + EXT_BACKUP_BGS);
    g->backupGroups[1] = le32(sb + EXT_BACKUP_BGS + 4);
    u32 inodeSize = le32(sb + EXT_REV_LEVEL) ? le16(sb + EXT_INODE_SIZE) : 128;
    u32 inodesPerGroup = le32(sb + EXT_INODES_PER_GROUP);

    /* Besides the published limits: groups must fill whole bytes of the
     * work map, the map copy can shift by at most 7, and the inode size
     * divides the block size. */
    bool corrupt = g->blocksPerGroup < 1 || g->blocksPerGroup > 65528 || g->blocksPerGroup % 8 ||
                   inodeSize < 128 || inodeSize > bs || (inodeSize & (inodeSize - 1)) ||
                   g->firstDataBlock > 7 || g->firstDataBlock >= g->blocksCount;
    if (!corrupt) {
        u64 tableBlocks = ((u64)inodeSize * inodesPerGroup + bs - 1) / bs;
        corrupt = tableBlocks > 65536 - bs / inodeSize;
        g->inodeTableBlocks = (u32)tableBlocks;
    }
    if (corrupt) {
        logMessage(0, "ext2 superblock corrupt");
        return 1;
    }
    if (countMismatch(g->blocksCount, fsBlocks))
        return 1;

    u64 groups = ((u64)g->blocksCount - g->firstDataBlock + g->blocksPerGroup - 1) / g->blocksPerGroup;
    u32 perBlock = bs / EXT_DESC_SIZE;
    g->groupCount = (u32)groups;
    g->descBlocks = (u32)((groups + perBlock - 1) / perBlock);
    return 0;
}

/* Steps 6 and 7: every descriptor block, appended in order to desc. */
int readExtDescriptors(const BlockSource *src, const ExtGeometry &g, u8 *desc)
{
    for (u32 i = 0; i < g.descBlocks; i++) {
        u64 where = extDescriptorBlock(g, i);
        int r = where < g.blocksCount ? src->readBlocks(src->ctx, (u32)where, 1, desc + (size_t)i * g.blockSize)
                                      : 2;
        if (readFailed(r, "ioctl error doReadBlocks while reading ext2/3 descriptor blocks",
                       "IO Error while reading ext2/3 descriptor blocks from snapshot",
                       "Error while reading ext2/3 descriptor blocks from snapshot"))
            return 1;
    }
    return 0;
}

/*
 * A group whose block bitmap is uninitialised has no bitmap to read, yet
 * it can hold used blocks: a superblock copy with the descriptor table and
 * its reserved blocks, and the group's own bitmaps and inode table.  Marks
 * them as the file system's own tools count them.
 */
void markUninitGroupMetadata(const ExtGeometry &g, u32 group, const u8 *d, UserBlockMap *map)
{
    u64 groupBlock = extGroupFirstBlock(g, group);
    bool hasSuper = extGroupHasSuper(g, group);
    bool metaBg = g.incompat & EXT_INCOMPAT_META_BG;
    u32 perMetaGroup = g.blockSize / EXT_DESC_SIZE;

    if (hasSuper)
        markBlocks(map, groupBlock, 1);
    if (!metaBg || group / perMetaGroup < g.firstMetaBg) {
        if (hasSuper)
            markBlocks(map, groupBlock + 1, metaBg ? g.firstMetaBg : (u64)g.descBlocks + g.reservedGdtBlocks);
    } else {
        u32 inMeta = group % perMetaGroup;
        if (inMeta == 0 || inMeta == 1 || inMeta == perMetaGroup - 1)
            markBlocks(map, groupBlock + (hasSuper ? 1 : 0), 1);
    }

    u32 table = le32(d + EXT_DESC_INODE_TABLE);
    if (table)
        markBlocks(map, table, g.inodeTableBlocks);
    u32 blockBitmap = le32(d + EXT_DESC_BLOCK_BITMAP);
    if (blockBitmap)
        markBlocks(map, blockBitmap, 1);
    u32 inodeBitmap = le32(d + EXT_DESC_INODE_BITMAP);
    if (inodeBitmap)
        markBlocks(map, inodeBitmap, 1);
}

bool extBlockUninit(const ExtGeometry &g, const u8 *d)
{
    return (g.roCompat & EXT_RO_COMPAT_GDT_CSUM) && (le16(d + EXT_DESC_FLAGS) & EXT_BG_BLOCK_UNINIT);
}

/* Steps 9 and 10: the groups' bitmaps into the work map, then the map. */
int fillExtMap(const BlockSource *src, const ExtGeometry &g, const u8 *desc, UserBlockMap *map)
{
    u32 bs = g.blockSize;
    u32 perGroup = g.blocksPerGroup / 8;
    u32 readCount = (perGroup + bs - 1) / bs;
    HeapBytes work((size_t)perGroup * g.groupCount, "block bitmap", true);
    HeapBytes blocks((size_t)readCount * bs, "ext2 bitmap blocks");
    if (!work.p || !blocks.p)
        return 1;

    for (u32 group = 0; group < g.groupCount; group++) {
        const u8 *d = desc + (size_t)group * EXT_DESC_SIZE;
        u8 *slice = work.p + (size_t)group * perGroup;
        u32 bitmapBlock = le32(d + EXT_DESC_BLOCK_BITMAP);
        if (extBlockUninit(g, d))
            continue;
        if (bitmapBlock == 0) {
            logMessage(1, "ext2/3 group (%u) has no block bitmap, assuming all blocks in that range are allocated",
                       group);
            fillOnes(slice, perGroup);
            continue;
        }
        int r = src->readBlocks(src->ctx, bitmapBlock, readCount, blocks.p);
        if (r == READ_BLOCKS_UNREADABLE) {
            logMessage(1, "IO error reading block containing the ext2/3 file system bitmap, assuming all "
                          "blocks in that range are allocated");
            fillOnes(slice, perGroup);
            continue;
        }
        if (r == -1) {
            logErrno(0, errno, "ioctl error doReadBlocks while reading bitmap");
            return 1;
        }
        if (r) {
            logErrno(0, errno, "Error reading ext2/3 bitmap blocks from snapshot");
            return 1;
        }
        memcpy(slice, blocks.p, perGroup);
    }

    bitmapCopyShifted(work.p, (u8 *)map->map, map->mapLen - g.firstDataBlock, g.firstDataBlock, 1);

    for (u32 group = 0; group < g.groupCount; group++) {
        const u8 *d = desc + (size_t)group * EXT_DESC_SIZE;
        if (extBlockUninit(g, d))
            markUninitGroupMetadata(g, group, d, map);
    }
    return 0;
}

const char REISER_V1_MAGIC[] = "ReIsErFs";
const char REISER_V2_MAGIC[] = "ReIsEr2Fs";
const char REISER_JR_MAGIC[] = "ReIsEr3Fs";

}  // namespace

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
    u8 carry = fill ? (u8)((1u << shift) - 1) : 0;
    for (u32 i = 0; i < n; i++) {
        dst[i] = (u8)(carry | src[i] << shift);
        carry = (u8)(src[i] >> (8 - shift));
    }
    if (((u64)bits + 7 + shift) / 8 > n)
        dst[n] = carry;
    return 0;
}

int readExtSuperBlock(const char *device, u8 *sb)
{
    int fd = open(device, O_RDONLY);
    if (fd < 0) {
        logErrno(0, errno, "failed to open (%s)", device);
        return 1;
    }
    int result = 1;
    HeapBytes buf(EXT_PROBE_SIZE, "unix super block");
    if (buf.p) {
        if (lseek(fd, 0, SEEK_SET) != 0) {
            logErrno(0, errno, "lseek to start of device failed");
        } else if (fullRead(fd, buf.p, EXT_PROBE_SIZE) != (ssize_t)EXT_PROBE_SIZE) {
            logMessage(0, "error reading super block");
        } else {
            memcpy(sb, buf.p + EXT_SB_OFFSET, EXT_SUPER_BLOCK_SIZE);
            result = le16(sb + EXT_MAGIC) == EXT_SUPER_MAGIC ? 0 : 1;
        }
    }
    if (close(fd))
        logErrno(0, errno, "failed to close (%s) file", device);
    return result;
}

bool isExtFileSystem(const char *device)
{
    u8 sb[EXT_SUPER_BLOCK_SIZE];
    return readExtSuperBlock(device, sb) == 0;
}

int getExtBlockCount(const char *device, u32 *count)
{
    u8 sb[EXT_SUPER_BLOCK_SIZE];
    *count = 0;
    if (readExtSuperBlock(device, sb)) {
        logMessage(0, "Could not find valid ext superblock on device (%s).", device);
        return 1;
    }
    *count = le32(sb + EXT_BLOCKS_COUNT);
    return 0;
}

int makeExt2Map(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool, UserBlockMap *map)
{
    map->map = nullptr;
    if (checkSourceBlockSize(src))
        return 1;

    ExtGeometry g;
    int result = readExtGeometry(src, fsBlocks, &g);
    if (!result) {
        HeapBytes desc((size_t)g.descBlocks * g.blockSize, "ext2 group descriptor");
        result = desc.p ? readExtDescriptors(src, g, desc.p) : 1;
        if (!result) {
            if (allocMap(pool, fsBlocks, map) || fillExtMap(src, g, desc.p, map)) {
                releaseMap(pool, map);
                return 1;
            }
            return 0;
        }
    }
    logMessage(0, "Couldn't find valid ext2 superblock: %s", device);
    return result;
}

bool reiserHasV1Magic(const u8 *sb)
{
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
    *count = le32(sb + REISER_SB_BLOCK_COUNT);
    return 0;
}

namespace {

/* Steps 2 and 3 of the ReiserFS map: the superblock from the snapshot and
 * the byte offset it was found at (0 when none was). */
u32 readReiserSnapshotSuper(const BlockSource *src, u32 fsBlocks, u32 *sbCount)
{
    u32 bs = src->blockSize;
    u32 count = (REISER_PROBE_SIZE + bs - 1) / bs;
    HeapBytes buf((size_t)count * bs, "reiser superblock blocks");
    if (!buf.p)
        return 0;
    int r = readReiserBlocks(src, 0, count, buf.p);
    if (readFailed(r, "ioctl error doReadBlocks while reading superblock", "IO Error while reading superblock.",
                   "Error while reading superblock."))
        return 0;

    u32 offset = REISER_OLD_SB_OFFSET;
    if (!reiserHasMagic(buf.p + offset))
        offset = REISER_SB_OFFSET;
    if (!reiserHasMagic(buf.p + offset))
        return 0;
    const u8 *sb = buf.p + offset;

    /* Bitmap block numbers are counted in the superblock's block size
     * while the reads use the driver's: the two must agree. */
    u32 sbBlockSize = le16(sb + REISER_SB_BLOCK_SIZE);
    if (sbBlockSize != bs) {
        logMessage(0, "ReiserFS block size (%u) differs from driver block size (%u)", sbBlockSize, bs);
        return 0;
    }
    *sbCount = le32(sb + REISER_SB_BLOCK_COUNT);
    if (countMismatch(*sbCount, fsBlocks))
        return 0;
    return offset;
}

int fillReiserMap(const BlockSource *src, u32 sbOffset, u32 sbCount, UserBlockMap *map)
{
    u32 bs = src->blockSize;
    u64 blocksPerBitmap = (u64)bs * 8;
    bool oldFormat = sbOffset == REISER_OLD_SB_OFFSET;
    HeapBytes block(bs, "reiser bitmap block");
    if (!block.p)
        return 1;

    u8 *dst = (u8 *)map->map;
    u32 left = bitsToBytes(sbCount);
    u64 cur = sbOffset / bs + 1;
    while (left) {
        u32 chunk = left < bs ? left : bs;
        int r = cur <= 0xFFFFFFFFu ? readReiserBlocks(src, (u32)cur, 1, block.p) : 2;
        if (r == READ_BLOCKS_UNREADABLE) {
            logMessage(1, "IO error reading block containing the ReiserFS file system bitmap, assuming all "
                          "blocks in that range are allocated");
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
        cur = oldFormat ? cur + 1 : blocksPerBitmap * (cur / blocksPerBitmap + 1);
    }
    return 0;
}

}  // namespace

int makeReiserMap(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool, UserBlockMap *map)
{
    map->map = nullptr;
    if (checkSourceBlockSize(src) || allocMap(pool, fsBlocks, map))
        return 1;

    u32 sbCount = 0;
    u32 sbOffset = readReiserSnapshotSuper(src, fsBlocks, &sbCount);
    if (!sbOffset) {
        logMessage(0, "Couldn't find valid reiser superblock: %s", device);
        releaseMap(pool, map);
        return 1;
    }
    if (fillReiserMap(src, sbOffset, sbCount, map)) {
        releaseMap(pool, map);
        return 1;
    }
    return 0;
}
