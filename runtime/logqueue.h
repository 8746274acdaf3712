/*
 * The per-connection log queue.
 *
 * Lines of levels 0 to 2 logged by the connection process and every process
 * it forks are kept in one OSSP mm pool and sent to the backup server, each
 * as PROT_LOG_ERROR + level followed by the text as a message, just before
 * the next code or message any of them sends on that connection's socket.
 * At most 200 lines are queued per connection, followed by a notice.
 */
#ifndef RUNTIME_LOGQUEUE_H
#define RUNTIME_LOGQUEUE_H

#include "runtime/buffer.h"

#define LOG_QUEUE_POOL_SIZE 807264
#define LOG_QUEUE_BUFFER_SIZE 307200
#define LOG_QUEUE_MAX_LINES 200
#define LOG_QUEUE_CODE_BASE 0xE1E7EFEEu

struct LogBuffer {
    int fd;             /* socket the queue is emptied to */
    u32 appendedTotal;  /* lines appended since creation */
    u32 stored;         /* entries waiting in buf */
    u32 lost;           /* lines dropped since the last emptying */
    u8 full;            /* a line did not fit: drop until emptied */
    Buffer *buf;        /* entries: u32 level, u32 length, bytes */
};

/* Creates the pool "%s/logbuffer.%d.shm" (dir, pid) and the queue for the
 * socket fd, and makes it active in this process and its later children. */
int createLogBuffer(int fd, const char *dir);
/* Adds one entry under the pool lock; 1 when the lock cannot be had. */
int appendLogBuffer(int level, const char *text);
/* Sends the queued entries to fd when fd is the queue's socket; 1 when
 * the lock cannot be had. */
int flushLogBuffer(int fd);
/* Frees the queue and destroys its pool. */
int destroyLogBuffer(void);
/* The queue's record, or null (for tests and diagnostics). */
LogBuffer *getLogBuffer(void);

#endif
