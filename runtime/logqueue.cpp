#include "runtime/logqueue.h"

#include <mm.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/shm.h"

static const char *SUPPRESSED =
    "Further agent log messages are being suppressed.  Please check the agent's log file for "
    "further logs.";

/* Per-process queue state; the pool and LogBuffer are shared with children.
 * active doubles as the re-entry guard: it is cleared while the queue is
 * appended to or emptied, so log calls and sends made from inside bypass it. */
static MM *queuePool = nullptr;
static LogBuffer *queue = nullptr;
static int active = 0;

/* Appends one entry; the pool lock is held by the caller. */
static void appendLocked(int level, const char *text)
{
    size_t len = strlen(text);
    Buffer *b = queue->buf;
    if ((u64)len + b->used + 8 > b->size)
        queue->full = 1;
    if (queue->full) {
        queue->lost++;
        return;
    }
    if (bufPackUINT32(b, (u32)level) || bufPackString(b, text)) {
        queue->full = 1;
        queue->lost++;
        return;
    }
    queue->stored++;
    queue->appendedTotal++;
}

int appendLogBuffer(int level, const char *text)
{
    if (!active || !queue)
        return 0;
    active = 0;
    if (!mm_lock(queuePool, MM_LOCK_RW)) {
        active = 1;
        return 1;
    }
    appendLocked(level, text);
    mm_unlock(queuePool);
    active = 1;
    return 0;
}

/* A finished log line: queued while fewer than 200 lines have been, and the
 * notice after the 200th. */
static void queueLine(int level, const char *text)
{
    if (!active || !queue)
        return;
    if (queue->appendedTotal >= LOG_QUEUE_MAX_LINES)
        return;
    active = 0;
    if (!mm_lock(queuePool, MM_LOCK_RW)) {
        active = 1;
        return;
    }
    if (queue->appendedTotal < LOG_QUEUE_MAX_LINES) {
        appendLocked(level, text);
        if (queue->appendedTotal >= LOG_QUEUE_MAX_LINES)
            appendLocked(level, SUPPRESSED);
    }
    mm_unlock(queuePool);
    active = 1;
}

int flushLogBuffer(int fd)
{
    if (!active)
        return 0;
    active = 0;
    if (!queuePool || !queue || fd != queue->fd || (queue->stored == 0 && queue->lost == 0)) {
        active = 1;
        return 0;
    }
    if (!mm_lock(queuePool, MM_LOCK_RW)) {
        active = 1;
        return 1;
    }
    Buffer *b = queue->buf;
    rewindBuffer(b);
    for (u32 i = 0; i < queue->stored; i++) {
        u32 level, len;
        if (bufUnpackUINT32(b, &level) || bufUnpackUINT32(b, &len) || len > bufRemaining(b))
            break;
        sendMessage(fd, LOG_QUEUE_CODE_BASE + level, b->cur, len);
        b->cur += len;
    }
    if (queue->lost) {
        char text[LOG_LINE_MAX];
        snprintf(text, sizeof text, "Lost (%d) log message(s) due to the log buffer being full",
                 (int)queue->lost);
        sendMessage(fd, LOG_QUEUE_CODE_BASE, text, (u32)strlen(text));
    }
    clearBuffer(b);
    queue->full = 0;
    queue->stored = 0;
    queue->lost = 0;
    mm_unlock(queuePool);
    active = 1;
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
    LogBuffer *lb = (LogBuffer *)allocShmInstance(pool, sizeof(LogBuffer), "LogBuffer");
    if (!lb) {
        destroyShmPool(pool);
        return 1;
    }
    if (newShmBuffer(pool, &lb->buf, LOG_QUEUE_BUFFER_SIZE)) {
        destroyShmPool(pool);
        return 1;
    }
    lb->appendedTotal = 0;
    lb->stored = 0;
    lb->lost = 0;
    lb->full = 0;
    lb->fd = fd;
    queuePool = pool;
    queue = lb;
    active = 1;
    setLogQueueHooks(&hooks);
    return 0;
}

int destroyLogBuffer(void)
{
    if (!active || !queuePool || !queue)
        return 0;
    if (!mm_lock(queuePool, MM_LOCK_RW))
        return 1;
    active = 0;
    freeShmBuffer(queuePool, queue->buf);
    mm_free(queuePool, queue);
    mm_unlock(queuePool);
    MM *pool = queuePool;
    queuePool = nullptr;
    queue = nullptr;
    setLogQueueHooks(nullptr);
    destroyShmPool(pool);
    return 0;
}

LogBuffer *getLogBuffer(void)
{
    return queue;
}
