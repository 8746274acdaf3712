/*
 * Wraps allocShmInstance and freeShmInstance in a private ShmRegion record, and routes every load,
 * store, address and copy through shmRegionHolds, so each access either lies wholly inside base to
 * base plus size or is refused with 1 or null.
 */
#include "runtime/shmregion.h"

#include <string.h>

#include "runtime/buffer.h"
#include "runtime/shm.h"

int newShmRegion(MM *pool, u32 size, const char *label, ShmRegion *out)
{
    // *out is cleared first so that a failed allocation leaves a record that freeShmRegion and
    // shmRegionHolds treat as empty.
    out->pool = nullptr;
    out->base = nullptr;
    out->size = 0;
    u8 *p = (u8 *)allocShmInstance(pool, size, label);
    if (!p)
        return 1;
    out->pool = pool;
    out->base = p;
    out->size = size;
    return 0;
}

void freeShmRegion(ShmRegion *r)
{
    if (r->base)
        freeShmInstance(r->pool, r->base);
    r->pool = nullptr;
    r->base = nullptr;
    r->size = 0;
}

int shmRegionHolds(const ShmRegion *r, u64 off, u64 len)
{
    // Checks off <= size before size - off so that nothing wraps: off 8 and len 2^64-4 on a
    // 16-byte region fail because len > 8.
    return r->base && off <= r->size && len <= r->size - off ? 1 : 0;
}

u8 *shmRegionAt(const ShmRegion *r, u64 off, u64 len)
{
    return shmRegionHolds(r, off, len) ? r->base + off : nullptr;
}

int shmLoadU32(const ShmRegion *r, u64 off, u32 *v)
{
    if (off % 4 != 0 || !shmRegionHolds(r, off, 4))
        return 1;
    /* One load: the copy checked is the copy used. */
    *v = __atomic_load_n((const u32 *)(r->base + off), __ATOMIC_RELAXED);
    return 0;
}

int shmStoreU32(const ShmRegion *r, u64 off, u32 v)
{
    if (off % 4 != 0 || !shmRegionHolds(r, off, 4))
        return 1;
    __atomic_store_n((u32 *)(r->base + off), v, __ATOMIC_RELAXED);
    return 0;
}

int shmCopyOut(const ShmRegion *r, u64 off, void *dst, u64 len)
{
    const u8 *src = shmRegionAt(r, off, len);
    if (!src)
        return 1;
    if (len)
        memcpy(dst, src, (size_t)len);
    return 0;
}

int shmCopyIn(const ShmRegion *r, u64 off, const void *src, u64 len)
{
    u8 *dst = shmRegionAt(r, off, len);
    if (!dst)
        return 1;
    if (len)
        memcpy(dst, src, (size_t)len);
    return 0;
}
