#include "runtime/shm.h"

#include <mm.h>
#include <string.h>

#include "runtime/buffer.h"
#include "runtime/log.h"

MM *createShmPool(size_t size, const char *file)
{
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
    return pool;
}

void destroyShmPool(MM *pool)
{
    if (pool)
        mm_destroy(pool);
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
