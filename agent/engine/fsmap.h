/*
 * File-system block maps.
 *
 * A backup sends only the blocks its file system uses.  This family
 * recognises ext2/ext3 and ReiserFS on the live device (superblock, block
 * count), builds the used-block bitmap of the driver's snapshot (the
 * file-system map), and holds the byte-wise bitmap operations with which
 * the backup combines that map with the driver's change map.
 *
 * Bitmap format: one bit per file-system block, block n in byte n / 8 at
 * bit n % 8 (least significant bit first), the driver's UserBlockMap
 * format.  A map of n bits takes (n + 7) / 8 bytes; a set bit means the
 * block is used and is to be backed up.
 *
 * The recognisers read the device itself; the map builders read only the
 * snapshot, through a BlockSource.
 */
#ifndef AGENT_FSMAP_H
#define AGENT_FSMAP_H

#include "runtime/types.h"

/*
 * The driver's bitmap record: map memory and its length in bits.  The
 * driver's shared header defines it; until that header is in the tree the
 * same two fields are declared here.
 */
#if defined(__has_include)
#if __has_include("quillan/2.6/quillan.h")
#include "quillan/2.6/quillan.h"
#define FSMAP_DRIVER_RECORDS 1
#endif
#endif
#ifndef FSMAP_DRIVER_RECORDS
struct UserBlockMap {
    u8 *map;
    u32 mapLen;
};
#endif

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

/* Bitmap operations (n is a byte count). */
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

/*
 * ext2/ext3.  The superblock is the 1,024 bytes at byte 1,024 of the
 * device, little-endian.
 */
#define EXT_SUPER_BLOCK_SIZE 1024

/* 0 when the device holds an ext2/ext3 superblock (copied to sb), else 1. */
int readExtSuperBlock(const char *device, u8 *sb);
bool isExtFileSystem(const char *device);
/* s_blocks_count of the device; 1 and *count 0 without a superblock. */
int getExtBlockCount(const char *device, u32 *count);
/*
 * Builds the file-system map of the snapshot behind src into map: its
 * length becomes fsBlocks (the block count the backup read from the live
 * device) and its memory comes from pool.  Answers 0, 1 on failure, 2 on a
 * bad magic; on failure map->map is null.  The snapshot's block count must
 * equal fsBlocks and its block size src->blockSize.
 */
int makeExt2Map(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool,
                UserBlockMap *map);

/*
 * ReiserFS.  The superblock is 204 bytes at byte 65,536 (or 8,192 for the
 * old format), little-endian.
 */
#define REISER_SUPER_BLOCK_SIZE 204

/* 0 when the device holds a ReiserFS superblock (copied to sb), else 1. */
int readReiserSuperBlock(const char *device, u8 *sb);
bool isReiserFs(const char *device);
/* True for a superblock with journal relocation ("ReIsEr3Fs"). */
bool isReiserJRFs(const char *device);
int getReiserBlockCount(const char *device, u32 *count);
/* As makeExt2Map, for ReiserFS: 0 or 1. */
int makeReiserMap(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool,
                  UserBlockMap *map);

/* Tests of a ReiserFS superblock's magic. */
bool reiserHasMagic(const u8 *sb);      /* any of the three */
bool reiserHasJRMagic(const u8 *sb);    /* "ReIsEr3Fs" */
bool reiserHasV2Magic(const u8 *sb);    /* "ReIsEr2Fs" */
bool reiserHasV1Magic(const u8 *sb);    /* "ReIsErFs" */
/* One run of snapshot blocks, with the source's result. */
int readReiserBlocks(const BlockSource *src, u32 first, u32 count, u8 *dst);

#endif
