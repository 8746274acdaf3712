/*
 * The per-connection log queue.
 *
 * Lines of levels 0 to 2 logged by the connection process and every process
 * it forks are kept in one OSSP mm pool and sent to the backup server, each
 * as PROT_LOG_ERROR + level followed by the text as a message, just before
 * the next code or message any of them sends on that connection's socket.
 * At most 200 lines are queued per connection, followed by a notice.
 *
 * The pool is shared with the network child, which parses what the
 * network sends and may be subverted, so the queue keeps to the rule of
 * shm.h.  What each process knows of the queue -- the socket it is emptied
 * to, where its region lies and how large it is -- is a private record
 * made when the queue is created and inherited by the children; the pool
 * holds one region of plain numbers and bytes:
 *
 *    0  u32  appendedTotal   lines appended since creation
 *    4  u32  stored          entries waiting
 *    8  u32  lost            lines dropped since the last emptying
 *   12  u32  used            bytes of entries
 *   16  u32  full            1: a line did not fit, drop until emptied
 *   32       entries, 307200 bytes: u32 big-endian level, u32 big-endian
 *            length, the line's bytes
 *
 * Each number is read once and checked against the queue's own capacity
 * before use; a queue whose numbers do not hold together (an offset past
 * its bytes, an entry that runs over, an unknown level) is corrupt: the
 * process stops using it for good, logs the fault, and its appends and
 * sends fail (logQueueFaulted tells the connection to end).
 */
#ifndef RUNTIME_LOGQUEUE_H
#define RUNTIME_LOGQUEUE_H

#include "runtime/types.h"

#define LOG_QUEUE_POOL_SIZE 807264
#define LOG_QUEUE_BUFFER_SIZE 307200
#define LOG_QUEUE_MAX_LINES 200
#define LOG_QUEUE_CODE_BASE 0xE1E7EFEEu

/* Offsets of the shared numbers in the queue's region. */
#define LOG_QUEUE_APPENDED 0
#define LOG_QUEUE_STORED 4
#define LOG_QUEUE_LOST 8
#define LOG_QUEUE_USED 12
#define LOG_QUEUE_FULL 16
#define LOG_QUEUE_ENTRIES 32

/* A snapshot of the shared numbers (tests and diagnostics). */
struct LogQueueCounts {
    u32 appendedTotal;
    u32 stored;
    u32 lost;
    u32 used;
    u32 full;
};

/* Creates the pool "%s/logbuffer.%d.shm" (dir, pid) and the queue for the
 * socket fd, and makes it active in this process and its later children. */
int createLogBuffer(int fd, const char *dir);
/* Adds one entry under the pool lock; 1 when the lock cannot be had or the
 * queue is corrupt. */
int appendLogBuffer(int level, const char *text);
/* Sends the queued entries to fd when fd is the queue's socket; 1 when the
 * lock cannot be had or the queue is corrupt. */
int flushLogBuffer(int fd);
/* Destroys the queue's pool (from the private record). */
int destroyLogBuffer(void);
/* 1 once this process found the shared queue corrupt (until it destroys
 * the queue). */
int logQueueFaulted(void);
/* The shared numbers as they are now; 1 when there is no queue. */
int readLogQueueCounts(LogQueueCounts *out);
/* The queue's pool, or null (for tests). */
MM *logQueuePool(void);
/* Where the queue's region lies in this process, or null (for tests). */
u8 *logQueueRegion(void);

#endif
