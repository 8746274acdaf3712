/*
 * The ext2/ext3 file-system map (fsmap.h).
 */
#ifndef AGENT_FSMAPS_EXT2MAP_H
#define AGENT_FSMAPS_EXT2MAP_H

#include "agent/fsmaps/fsmap.h"
#include "runtime/types.h"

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
 * length is fsBlocks (the block count the backup read from the live
 * device).  Its memory is the map given (a backup allocates it before it
 * forks its data child), else it comes from pool (takeFsMap, fsmap.h).
 * Answers FSMAP_OK, FSMAP_FAILED, or FSMAP_BAD_MAGIC (fsmap.h); on failure
 * map->map is null and nothing is freed.  The snapshot's block count must
 * equal fsBlocks and its block size src->blockSize.
 */
FsMapResult makeExt2Map(const BlockSource *src, const char *device, u32 fsBlocks, MM *pool,
                UserBlockMap *map);

#endif
