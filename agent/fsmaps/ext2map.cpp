/*
 * The ext2/ext3 recogniser and map builder.
 *
 * On-disk layout (little-endian):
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
 */
#include "agent/fsmaps/ext2map.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent/fsmaps/bitmap.h"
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
 * The superblock's geometry checks, beside the published limits: groups
 * must fill whole bytes of the work map, the map copy can shift by at most
 * 7, and the inode size divides the block size.  Logs which check failed
 * after the line every one of them shares; 0 when all pass.
 */
int checkExtGeometry(ExtGeometry *g, u32 inodeSize, u32 inodesPerGroup, u32 bs)
{
    char why[160] = "";
    if (g->blocksPerGroup < 1 || g->blocksPerGroup > 65528)
        snprintf(why, sizeof why, "blocks per group (%u) not from 1 to 65528", g->blocksPerGroup);
    else if (g->blocksPerGroup % 8)
        snprintf(why, sizeof why, "blocks per group (%u) not a multiple of 8", g->blocksPerGroup);
    else if (inodeSize < 128 || inodeSize > bs)
        snprintf(why, sizeof why, "inode size (%u) not from 128 to the block size (%u)", inodeSize, bs);
    else if (inodeSize & (inodeSize - 1))
        snprintf(why, sizeof why, "inode size (%u) not a power of 2", inodeSize);
    else if (g->firstDataBlock > 7)
        snprintf(why, sizeof why, "first data block (%u) above 7", g->firstDataBlock);
    else if (g->firstDataBlock >= g->blocksCount)
        snprintf(why, sizeof why, "first data block (%u) not below the block count (%u)", g->firstDataBlock,
                 g->blocksCount);
    else {
        u64 tableBlocks = ((u64)inodeSize * inodesPerGroup + bs - 1) / bs;
        g->inodeTableBlocks = (u32)tableBlocks;
        if (tableBlocks > 65536 - bs / inodeSize)
            snprintf(why, sizeof why, "inode table blocks per group (%llu) above %u", (unsigned long long)tableBlocks,
                     65536 - bs / inodeSize);
    }
    if (!why[0])
        return 0;
    logMessage(0, "ext2 superblock corrupt");
    logMessage(0, "ext2 superblock: %s", why);
    return 1;
}

/*
 * The snapshot's superblock and its checks, in the order e2fsprogs opens a
 * file system.
 */
FsMapResult readExtGeometry(const BlockSource *src, u32 fsBlocks, ExtGeometry *g)
{
    u32 bs = src->blockSize;
    HeapBytes buf((size_t)EXT_SNAPSHOT_PROBE_BLOCKS * bs, "ext2 superblock blocks");
    if (!buf.p)
        return FSMAP_FAILED;
    int r = src->readBlocks(src->ctx, 0, EXT_SNAPSHOT_PROBE_BLOCKS, buf.p);
    if (fsMapReadFailed(r, "ioctl error doReadBlocks while reading superblock",
                   "IO Error while reading superblock from snapshot.", "Error while reading superblock from snapshot."))
        return FSMAP_FAILED;
    const u8 *sb = buf.p + EXT_SB_OFFSET;

    if (getUINT16LE(sb + EXT_MAGIC) != EXT_SUPER_MAGIC) {
        logMessage(0, "ext2 superblock has bad magic number");
        return FSMAP_BAD_MAGIC;
    }

    g->compat = getUINT32LE(sb + EXT_FEATURE_COMPAT);
    g->incompat = getUINT32LE(sb + EXT_FEATURE_INCOMPAT);
    g->roCompat = getUINT32LE(sb + EXT_FEATURE_RO_COMPAT);
    if (g->incompat & EXT_INCOMPAT_REFUSED) {
        logMessage(0, "ext filesystem has unsupported features (%x)", g->incompat & EXT_INCOMPAT_REFUSED);
        return FSMAP_FAILED;
    }
    if (g->roCompat > EXT_RO_COMPAT_KNOWN) {
        logMessage(0, "ext filesystem has unsupported read only features (%x) (%x) (%x)",
                   g->roCompat & ~EXT_RO_COMPAT_KNOWN, g->roCompat, EXT_RO_COMPAT_KNOWN);
        return FSMAP_FAILED;
    }

    u32 logBlockSize = getUINT32LE(sb + EXT_LOG_BLOCK_SIZE);
    g->blockSize = logBlockSize <= 16 ? 1024u << logBlockSize : 0;
    if (g->blockSize != bs) {
        logMessage(0, "ext2 superblock corrupt found block size (%u) expected (%u)", g->blockSize, bs);
        return FSMAP_FAILED;
    }

    g->blocksCount = getUINT32LE(sb + EXT_BLOCKS_COUNT);
    g->firstDataBlock = getUINT32LE(sb + EXT_FIRST_DATA_BLOCK);
    g->blocksPerGroup = getUINT32LE(sb + EXT_BLOCKS_PER_GROUP);
    g->reservedGdtBlocks = getUINT16LE(sb + EXT_RESERVED_GDT_BLOCKS);
    g->firstMetaBg = getUINT32LE(sb + EXT_FIRST_META_BG);
    g->backupGroups[0] = getUINT32LE(sb + EXT_BACKUP_BGS);
    g->backupGroups[1] = getUINT32LE(sb + EXT_BACKUP_BGS + 4);
    u32 inodeSize = getUINT32LE(sb + EXT_REV_LEVEL) ? getUINT16LE(sb + EXT_INODE_SIZE) : 128;
    u32 inodesPerGroup = getUINT32LE(sb + EXT_INODES_PER_GROUP);
    if (checkExtGeometry(g, inodeSize, inodesPerGroup, bs))
        return FSMAP_FAILED;
    if (fsMapCountMismatch(g->blocksCount, fsBlocks))
        return FSMAP_FAILED;

    u64 groups = ((u64)g->blocksCount - g->firstDataBlock + g->blocksPerGroup - 1) / g->blocksPerGroup;
    u32 perBlock = bs / EXT_DESC_SIZE;
    g->groupCount = (u32)groups;
    g->descBlocks = (u32)((groups + perBlock - 1) / perBlock);
    return FSMAP_OK;
}

/* Every descriptor block, appended in order to desc. */
int readExtDescriptors(const BlockSource *src, const ExtGeometry &g, u8 *desc)
{
    for (u32 i = 0; i < g.descBlocks; i++) {
        u64 where = extDescriptorBlock(g, i);
        int r = where < g.blocksCount ? src->readBlocks(src->ctx, (u32)where, 1, desc + (size_t)i * g.blockSize)
                                      : 2;
        if (fsMapReadFailed(r, "ioctl error doReadBlocks while reading ext2/3 descriptor blocks",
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
        markFsMapBlocks(map, groupBlock, 1);
    if (!metaBg || group / perMetaGroup < g.firstMetaBg) {
        if (hasSuper)
            markFsMapBlocks(map, groupBlock + 1, metaBg ? g.firstMetaBg : (u64)g.descBlocks + g.reservedGdtBlocks);
    } else {
        u32 inMeta = group % perMetaGroup;
        if (inMeta == 0 || inMeta == 1 || inMeta == perMetaGroup - 1)
            markFsMapBlocks(map, groupBlock + (hasSuper ? 1 : 0), 1);
    }

    u32 table = getUINT32LE(d + EXT_DESC_INODE_TABLE);
    if (table)
        markFsMapBlocks(map, table, g.inodeTableBlocks);
    u32 blockBitmap = getUINT32LE(d + EXT_DESC_BLOCK_BITMAP);
    if (blockBitmap)
        markFsMapBlocks(map, blockBitmap, 1);
    u32 inodeBitmap = getUINT32LE(d + EXT_DESC_INODE_BITMAP);
    if (inodeBitmap)
        markFsMapBlocks(map, inodeBitmap, 1);
}

bool extBlockUninit(const ExtGeometry &g, const u8 *d)
{
    return (g.roCompat & EXT_RO_COMPAT_GDT_CSUM) && (getUINT16LE(d + EXT_DESC_FLAGS) & EXT_BG_BLOCK_UNINIT);
}

/* The groups' bitmaps into the work map, then the map. */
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
        u32 bitmapBlock = getUINT32LE(d + EXT_DESC_BLOCK_BITMAP);
        if (extBlockUninit(g, d))
            continue;
        if (bitmapBlock == 0) {
            /* No bitmap to read: its blocks are taken as used, as for an
             * unreadable bitmap.  Taken as free, whatever data the group
             * holds would be left out of the backup without a word. */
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

}  // namespace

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
            result = getUINT16LE(sb + EXT_MAGIC) == EXT_SUPER_MAGIC ? 0 : 1;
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
    *count = getUINT32LE(sb + EXT_BLOCKS_COUNT);
    return 0;
}

FsMapResult makeExt2Map(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool, UserBlockMap *map)
{
    if (checkSourceBlockSize(src)) {
        forgetFsMap(map);
        return FSMAP_FAILED;
    }

    ExtGeometry g;
    FsMapResult result = readExtGeometry(src, fsBlocks, &g);
    if (result == FSMAP_OK) {
        HeapBytes desc((size_t)g.descBlocks * g.blockSize, "ext2 group descriptor");
        result = desc.p && !readExtDescriptors(src, g, desc.p) ? FSMAP_OK : FSMAP_FAILED;
        if (result == FSMAP_OK) {
            if (takeFsMap(pool, fsBlocks, map) || fillExtMap(src, g, desc.p, map)) {
                forgetFsMap(map);
                return FSMAP_FAILED;
            }
            return FSMAP_OK;
        }
    }
    logMessage(0, "Couldn't find valid ext2 superblock: %s", device);
    forgetFsMap(map);
    return result;
}
