/*
 * The ReiserFS file-system map (fsmap.h).
 */
#ifndef AGENT_FSMAPS_REISERFSMAP_H
#define AGENT_FSMAPS_REISERFSMAP_H

#include "agent/fsmaps/fsmap.h"
#include "runtime/types.h"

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
