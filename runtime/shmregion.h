/*
 * A region of a pool shared with a confined child, as the privileged side
 * knows it (the rule is in shm.h).
 *
 * ShmRegion is the private record: where the region lies in this process
 * and its capacity, both set when it was allocated and kept in private
 * memory.  The region itself holds only bytes: a layout of fixed offsets
 * (counters, cursors) and data, which the other side may rewrite at any
 * moment.  So every access goes through the accessors below, which take an
 * offset within the region and refuse any span that does not lie wholly
 * inside it; a number read from the region is read once, into private
 * memory, and checked by the caller against its own limits before it
 * serves as an offset, a length or a count.
 *
 * The pattern, for the owner of a shared structure:
 *   - allocate its region (newShmRegion) before the pool is shared, and
 *     keep the ShmRegion and every limit in a private record;
 *   - read a shared number with shmLoadU32 into a local, check it (an
 *     offset against the capacity, a count against what the bytes can
 *     hold), and use only the local; write with shmStoreU32;
 *   - reach data through shmRegionAt or the copies, with offsets that
 *     have been checked, never through a pointer found in the region.
 * A value that fails its check is a fault of the child: the owner stops
 * using the region and ends the child's connection.
 *
 * Results: 0 success, 1 failure (logged where said).
 */
#ifndef RUNTIME_SHMREGION_H
#define RUNTIME_SHMREGION_H

#include "runtime/types.h"

struct ShmRegion {
    MM *pool;
    u8 *base;    /* the region in this process */
    u32 size;    /* its capacity in bytes */
};

/* A zeroed region of size bytes in pool (not shared yet), under label
 * ("error allocating shared memory instance of %s").  *out is cleared on
 * failure. */
int newShmRegion(MM *pool, u32 size, const char *label, ShmRegion *out);
/* Gives it back when the pool is not shared yet (shm.h) and clears *r. */
void freeShmRegion(ShmRegion *r);

/* 1 when len bytes at off lie inside the region, else 0. */
int shmRegionHolds(const ShmRegion *r, u64 off, u64 len);
/* Their address in this process, or null when they do not lie inside. */
u8 *shmRegionAt(const ShmRegion *r, u64 off, u64 len);
/* The u32 at off (a multiple of 4), read once in native order; 1 when it
 * does not lie inside. */
int shmLoadU32(const ShmRegion *r, u64 off, u32 *v);
int shmStoreU32(const ShmRegion *r, u64 off, u32 v);
/* Copies between the region and private memory; 1 (nothing copied) when
 * the span does not lie inside. */
int shmCopyOut(const ShmRegion *r, u64 off, void *dst, u64 len);
int shmCopyIn(const ShmRegion *r, u64 off, const void *src, u64 len);

#endif
