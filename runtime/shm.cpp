#include "runtime/shm.h"

#include <mm.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/fds.h"
#include "runtime/log.h"

/* A live pool and the descriptors OSSP mm opened for it (its lock file). */
struct PoolDescriptors {
    MM *pool;
    std::vector<int> fds;
};

static std::vector<PoolDescriptors> &livePools()
{
    static std::vector<PoolDescriptors> pools;
    return pools;
}

static std::vector<int> openDescriptors()
{
    std::vector<int> fds(64);
    int n = listOpenDescriptors(fds.data(), (u32)fds.size());
    if (n > (int)fds.size()) {
        fds.resize((size_t)n + 16);
        n = listOpenDescriptors(fds.data(), (u32)fds.size());
    }
    fds.resize(n < 0 ? 0 : std::min((size_t)n, fds.size()));
    return fds;
}

MM *createShmPool(size_t size, const char *file)
{
    const std::vector<int> before = openDescriptors();
    MM *pool = mm_create(size, file);
    if (!pool) {
        const char *why = mm_error();
        logMessage(0, "could not create shared memory pool of %zu bytes on %s: %s", size, file,
                   why ? why : "unknown error");
        return nullptr;
    }
    size_t avail = mm_available(pool);
    if (avail < size) {
        logMessage(0,
                   "shared memory pool on %s is too small: %zu bytes needed, only %zu available "
                   "(the largest pool is %zu bytes)",
                   file, size, avail, (size_t)mm_maxsize());
        mm_destroy(pool);
        return nullptr;
    }
    PoolDescriptors live = {pool, {}};
    for (int fd : openDescriptors())
        if (!std::binary_search(before.begin(), before.end(), fd))
            live.fds.push_back(fd);
    livePools().push_back(live);
    return pool;
}

void destroyShmPool(MM *pool)
{
    if (!pool)
        return;
    auto &pools = livePools();
    pools.erase(std::remove_if(pools.begin(), pools.end(), [pool](const PoolDescriptors &p) { return p.pool == pool; }),
                pools.end());
    mm_destroy(pool);
}

u32 shmPoolDescriptors(int *fds, u32 max)
{
    u32 n = 0;
    for (const PoolDescriptors &p : livePools())
        for (int fd : p.fds) {
            if (n < max)
                fds[n] = fd;
            n++;
        }
    return n;
}

size_t maxShmPoolSize(void)
{
    return mm_maxsize();
}

void *allocShmInstance(MM *pool, size_t size, const char *label)
{
    void *p = pool ? mm_calloc(pool, 1, size ? size : 1) : nullptr;
    if (!p)
        logMessage(0, "error allocating shared memory instance of %s", label);
    return p;
}

int newShmBuffer(MM *pool, Buffer **out, u32 size)
{
    Buffer *b = pool ? (Buffer *)mm_calloc(pool, 1, sizeof(Buffer)) : nullptr;
    *out = b;
    if (!b) {
        logMessage(0, "error allocating shared memory buffer struct");
        return 1;
    }
    b->data = (u8 *)mm_calloc(pool, 1, size ? size : 1);
    if (!b->data) {
        logMessage(0, "error allocating shared memory buffer of size (%u)", size);
        return 1;
    }
    b->size = size;
    b->cur = b->data;
    b->used = 0;
    return 0;
}

int freeShmBuffer(MM *pool, Buffer *b)
{
    if (!b)
        return 1;
    if (b->data)
        mm_free(pool, b->data);
    mm_free(pool, b);
    return 0;
}
