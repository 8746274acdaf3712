#include "runtime/logqueue.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/shm.h"
#include "runtime/shmregion.h"

static const char *SUPPRESSED =
    "Further agent log messages are being suppressed.  Please check the agent's log file for "
    "further logs.";

/* Bytes an entry takes beyond its text: level and length. */
static const u32 ENTRY_HEAD = 8;
/* The highest level an entry may carry (debug lines are never queued). */
static const u32 MAX_QUEUED_LEVEL = LOG_LEVEL_INFO;

/*
 * This process's private record of the queue; the pool holds only the
 * region's numbers and bytes.  active doubles as the re-entry guard: it is
 * cleared while the queue is appended to or emptied, so log calls and
 * sends made from inside bypass it.
 */
static struct {
    MM *pool;
    ShmRegion region;
    int fd;        /* the socket the queue is emptied to */
    int active;
    int faulted;   /* the shared numbers did not hold together */
} q = {nullptr, {nullptr, nullptr, 0}, -1, 0, 0};

/* Where the entries start, and how many bytes they may take. */
static const u32 ENTRIES = LOG_QUEUE_ENTRIES;
static const u32 CAPACITY = LOG_QUEUE_BUFFER_SIZE;

/*
 * The queue is corrupt: this process stops using it for good.  The line is
 * logged with the queue already off, so it cannot enter it.
 */
static int corrupt(const char *what, u32 a, u32 b)
{
    q.active = 0;
    q.faulted = 1;
    logMessage(0, "log queue in shared memory is corrupt (%s: %u, %u): an unprivileged process wrote it", what, a,
               b);
    return 1;
}

/*
 * The pool's lock: 0 when held.  A lock the other side kept past the
 * bound (shm.h) is a fault like a corrupt queue: the connection ends.  A
 * wait stopped by a signal only loses this line or send.
 */
static int lockQueue(void)
{
    const int rc = lockShmPool(q.pool);
    if (rc == 1) {
        q.active = 0;
        q.faulted = 1;
        logMessage(0, "log queue in shared memory cannot be locked: an unprivileged process keeps its lock");
    }
    return rc;
}

static u32 load(u32 off)
{
    u32 v = 0;
    shmLoadU32(&q.region, off, &v);
    return v;
}

static void store(u32 off, u32 v)
{
    shmStoreU32(&q.region, off, v);
}

/* Appends one entry; the pool lock is held.  1 when the queue is corrupt. */
static int appendLocked(int level, const char *text)
{
    const u32 used = load(LOG_QUEUE_USED);
    const u32 full = load(LOG_QUEUE_FULL);
    if (used > CAPACITY)
        return corrupt("bytes used", used, CAPACITY);
    if (full > 1)
        return corrupt("full flag", full, 1);
    const size_t len = strlen(text);
    if (full || (u64)used + ENTRY_HEAD + len > CAPACITY) {
        store(LOG_QUEUE_FULL, 1);
        store(LOG_QUEUE_LOST, load(LOG_QUEUE_LOST) + 1);
        return 0;
    }
    u8 head[ENTRY_HEAD];
    putUINT32BE(head, (u32)level);
    putUINT32BE(head + 4, (u32)len);
    /* The offsets are the checked private copies: the writes stay inside
     * the region whatever the pool says now. */
    if (shmCopyIn(&q.region, (u64)ENTRIES + used, head, ENTRY_HEAD) ||
        shmCopyIn(&q.region, (u64)ENTRIES + used + ENTRY_HEAD, text, len))
        return corrupt("entry past the region", used, (u32)len);
    store(LOG_QUEUE_USED, used + ENTRY_HEAD + (u32)len);
    store(LOG_QUEUE_STORED, load(LOG_QUEUE_STORED) + 1);
    store(LOG_QUEUE_APPENDED, load(LOG_QUEUE_APPENDED) + 1);
    return 0;
}

int appendLogBuffer(int level, const char *text)
{
    if (q.faulted)
        return 1;
    if (!q.active || !q.pool)
        return 0;
    q.active = 0;
    if (lockQueue()) {
        if (!q.faulted)
            q.active = 1;
        return 1;
    }
    int rc = appendLocked(level, text);
    unlockShmPool(q.pool);
    if (!q.faulted)
        q.active = 1;
    return rc;
}

/* A finished log line: queued while fewer than 200 lines have been, and the
 * notice after the 200th. */
static void queueLine(int level, const char *text)
{
    if (!q.active || !q.pool)
        return;
    if (load(LOG_QUEUE_APPENDED) >= LOG_QUEUE_MAX_LINES)
        return;
    q.active = 0;
    if (lockQueue()) {
        if (!q.faulted)
            q.active = 1;
        return;
    }
    int rc = 0;
    if (load(LOG_QUEUE_APPENDED) < LOG_QUEUE_MAX_LINES) {
        rc = appendLocked(level, text);
        if (rc == 0 && load(LOG_QUEUE_APPENDED) >= LOG_QUEUE_MAX_LINES)
            rc = appendLocked(level, SUPPRESSED);
    }
    unlockShmPool(q.pool);
    if (rc == 0)
        q.active = 1;
}

/* One stored entry, copied out of the pool. */
struct QueuedLine {
    u32 level;
    std::string text;
};

/* Copies the stored entries out; the pool lock is held.  1 when the queue
 * is corrupt. */
static int takeStored(std::vector<QueuedLine> *lines)
{
    const u32 used = load(LOG_QUEUE_USED);
    const u32 stored = load(LOG_QUEUE_STORED);
    if (used > CAPACITY)
        return corrupt("bytes used", used, CAPACITY);
    /* Every entry must lie within the bytes used, so a count larger than
     * they can hold ends the walk at the first entry that does not. */
    u32 off = 0;
    for (u32 i = 0; i < stored; i++) {
        u8 head[ENTRY_HEAD];
        if (ENTRY_HEAD > used - off)
            return corrupt("entry past the bytes used", i, stored);
        if (shmCopyOut(&q.region, (u64)ENTRIES + off, head, ENTRY_HEAD))
            return corrupt("entry past the region", off, used);
        const u32 level = getUINT32BE(head);
        const u32 len = getUINT32BE(head + 4);
        if (level > MAX_QUEUED_LEVEL)
            return corrupt("entry level", i, level);
        if (len > used - off - ENTRY_HEAD)
            return corrupt("entry length", i, len);
        const u8 *text = shmRegionAt(&q.region, (u64)ENTRIES + off + ENTRY_HEAD, len);
        if (!text)
            return corrupt("entry past the region", off, len);
        lines->push_back({level, std::string((const char *)text, len)});
        off += ENTRY_HEAD + len;
    }
    return 0;
}

/*
 * The entries are taken out under the lock and sent after it is released:
 * the lock is never held across a write to the network, which a slow peer
 * could stretch past the bound the other processes wait for it.
 */
int flushLogBuffer(int fd)
{
    if (q.faulted)
        return 1;
    if (!q.active)
        return 0;
    q.active = 0;
    if (!q.pool || fd != q.fd || (load(LOG_QUEUE_STORED) == 0 && load(LOG_QUEUE_LOST) == 0)) {
        q.active = 1;
        return 0;
    }
    if (lockQueue()) {
        if (!q.faulted)
            q.active = 1;
        return 1;
    }
    std::vector<QueuedLine> lines;
    if (takeStored(&lines)) {
        unlockShmPool(q.pool);
        return 1;
    }
    const u32 lost = load(LOG_QUEUE_LOST);
    store(LOG_QUEUE_USED, 0);
    store(LOG_QUEUE_FULL, 0);
    store(LOG_QUEUE_STORED, 0);
    store(LOG_QUEUE_LOST, 0);
    unlockShmPool(q.pool);
    /* A send that fails is not retried and does not stop the others. */
    for (const QueuedLine &l : lines)
        sendMessage(fd, LOG_QUEUE_CODE_BASE + l.level, l.text.data(), (u32)l.text.size());
    if (lost) {
        char text[LOG_LINE_MAX];
        snprintf(text, sizeof text, "Lost (%d) log message(s) due to the log buffer being full", (int)lost);
        sendMessage(fd, LOG_QUEUE_CODE_BASE, text, (u32)strlen(text));
    }
    q.active = 1;
    return 0;
}

static const LogQueueHooks hooks = {queueLine, flushLogBuffer};

int createLogBuffer(int fd, const char *dir)
{
    char name[20480];
    snprintf(name, sizeof name, "%s/logbuffer.%d.shm", dir, (int)getpid());
    MM *pool = createShmPool(LOG_QUEUE_POOL_SIZE, name);
    if (!pool) {
        logMessage(0, "Was unable to create shared memory for log buffer");
        return 1;
    }
    ShmRegion region;
    if (newShmRegion(pool, ENTRIES + CAPACITY, "LogBuffer", &region)) {
        destroyShmPool(pool);
        return 1;
    }
    q.pool = pool;
    q.region = region;
    q.fd = fd;
    q.faulted = 0;
    q.active = 1;
    setLogQueueHooks(&hooks);
    return 0;
}

int destroyLogBuffer(void)
{
    q.faulted = 0;
    if (!q.pool)
        return 0;
    q.active = 0;
    setLogQueueHooks(nullptr);
    /* No lock, no free: the pool goes whole, by what this process recorded
     * of it, whatever the other side left in it. */
    destroyShmPool(q.pool);
    q.pool = nullptr;
    q.region = {nullptr, nullptr, 0};
    q.fd = -1;
    return 0;
}

int logQueueFaulted(void)
{
    return q.faulted;
}

int readLogQueueCounts(LogQueueCounts *out)
{
    if (!q.pool)
        return 1;
    out->appendedTotal = load(LOG_QUEUE_APPENDED);
    out->stored = load(LOG_QUEUE_STORED);
    out->lost = load(LOG_QUEUE_LOST);
    out->used = load(LOG_QUEUE_USED);
    out->full = load(LOG_QUEUE_FULL);
    return 0;
}

MM *logQueuePool(void)
{
    return q.pool;
}

u8 *logQueueRegion(void)
{
    return q.region.base;
}
