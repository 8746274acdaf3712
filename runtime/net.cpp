#include "runtime/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "runtime/buffer.h"
#include "runtime/clock.h"
#include "runtime/log.h"

static int netTimeout = 120;
static int peerPortCache = -1;
/* Set by the program's signal handlers: the waits below stop once it is. */
static const volatile sig_atomic_t *interruptFlag = nullptr;
/* Bound on one read of a code or a message from a pipe (0: none). */
static int pipeReadTimeout = 0;
/* Bound on one write to a pipe or a socket (0: none), and the file whose
 * reader let a write run out of it. */
static int writeTimeout = 0;
static bool writeExpired = false;
static dev_t expiredDev = 0;
static ino_t expiredIno = 0;
/* The marks that the last pipe read, and the last write to a pipe or a
 * socket, ran out of time: the pid of the process that set each (0: clear),
 * so that a forked child starts with none.  The next operation of the kind
 * clears its mark as it starts. */
static pid_t pipeReadMark = 0;
static pid_t writeMark = 0;

static void setMark(pid_t *mark, bool on)
{
    *mark = on ? getpid() : 0;
}

static int markSet(pid_t mark)
{
    return mark != 0 && mark == getpid() ? 1 : 0;
}

static const size_t WRITE_PIECE = 65536;

void setNetTimeout(int seconds)
{
    netTimeout = seconds;
}

int getNetTimeout(void)
{
    return netTimeout;
}

void setInterruptFlag(const volatile sig_atomic_t *flag)
{
    interruptFlag = flag;
}

const volatile sig_atomic_t *getInterruptFlag(void)
{
    return interruptFlag;
}

int waitInterrupted(void)
{
    return interruptFlag && *interruptFlag ? 1 : 0;
}

void setPipeReadTimeout(int seconds)
{
    pipeReadTimeout = seconds < 0 ? 0 : seconds;
}

int getPipeReadTimeout(void)
{
    return pipeReadTimeout;
}

int pipeReadTimedOut(void)
{
    return markSet(pipeReadMark);
}

void setWriteTimeout(int seconds)
{
    writeTimeout = seconds < 0 ? 0 : seconds;
}

int getWriteTimeout(void)
{
    return writeTimeout;
}

int writeTimedOut(void)
{
    return markSet(writeMark);
}


/*
 * Waits for input on fd with poll(), which has select()'s meaning here but
 * no FD_SETSIZE limit.
 */
/*
 * Fills the pieces in turn from fd.  What is already there is taken
 * without a wait; only when nothing is does it wait, for at most the
 * network time-out, as a read from the host always has.
 */
int netSafeReadv(int fd, struct iovec *iov, int count)
{
    u64 want = 0;
    for (int i = 0; i < count; i++)
        want += iov[i].iov_len;
    bool socketFd = true;
    while (want > 0) {
        while (count > 0 && iov->iov_len == 0) {
            iov++;
            count--;
        }
        ssize_t r = -1;
        int err = EAGAIN;
        if (socketFd) {
            struct msghdr mh;
            memset(&mh, 0, sizeof mh);
            mh.msg_iov = iov;
            mh.msg_iovlen = (size_t)(count > IOV_MAX ? IOV_MAX : count);
            do {
                r = recvmsg(fd, &mh, MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            err = errno;
            if (r < 0 && err == ENOTSOCK)
                socketFd = false;
        }
        if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == ENOTSOCK)) {
            struct pollfd pfd;
            pfd.fd = fd;
            pfd.events = POLLIN;
            pfd.revents = 0;
            long long ms = (long long)netTimeout * 1000;
            int wait = ms > INT_MAX ? INT_MAX : (ms < 0 ? 0 : (int)ms);
            int rc;
            do {
                /* A signal that came before the wait ends it as one that
                 * comes during it. */
                if (waitInterrupted()) {
                    errno = EINTR;
                    rc = -1;
                    break;
                }
                rc = poll(&pfd, 1, wait);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0) {
                logErrno(0, errno, "select waiting for input from host failed");
                return 1;
            }
            if (rc == 0) {
                logMessage(0, "timeout after (%d) seconds reading from network", netTimeout);
                return 1;
            }
            if (rc > 1) {
                logMessage(0, "select returned > 1 while waiting on 1 FDs");
                return 1;
            }
            logDebugAs(6, "netSafeRead", "(%d) file descriptors active after select", rc);
            if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                continue;
            logDebugAs(6, "netSafeRead", "received message from host");
            do {
                r = readv(fd, iov, count > IOV_MAX ? IOV_MAX : count);
            } while (r < 0 && errno == EINTR);
            err = errno;
        }
        if (r < 0) {
            logErrno(0, err, "error reading from network socket");
            return 1;
        }
        if (r == 0) {
            logMessage(0, "error reading from network socket (connection has been closed)");
            return 1;
        }
        want -= (u64)r;
        size_t rest = (size_t)r;
        while (count > 0 && rest >= iov->iov_len) {
            rest -= iov->iov_len;
            iov->iov_base = (u8 *)iov->iov_base + iov->iov_len;
            iov->iov_len = 0;
            iov++;
            count--;
        }
        if (count > 0 && rest) {
            iov->iov_base = (u8 *)iov->iov_base + rest;
            iov->iov_len -= rest;
        }
    }
    return 0;
}

int connectionIdleMillis(int sock, u32 *ms)
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    memset(&info, 0, sizeof info);
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        return 1;
    /* Data sent counts only with the peer answering: a peer that is gone
     * is sent the same data again and again, and answers nothing. */
    const u32 sent = info.tcpi_last_data_sent > info.tcpi_last_ack_recv ? info.tcpi_last_data_sent
                                                                         : info.tcpi_last_ack_recv;
    *ms = info.tcpi_last_data_recv < sent ? info.tcpi_last_data_recv : sent;
    return 0;
}

int connectionUnacknowledged(int sock, u32 *bytes)
{
    int v = 0;
    if (ioctl(sock, SIOCOUTQ, &v) != 0 || v < 0)
        return 1;
    *bytes = (u32)v;
    return 0;
}

int netSafeRead(int fd, void *dst, u32 n)
{
    struct iovec one;
    one.iov_base = dst;
    one.iov_len = n;
    return netSafeReadv(fd, &one, 1);
}

int netSafeReadUINT32(int fd, u32 *v)
{
    u8 be[4];
    if (netSafeRead(fd, be, 4))
        return 1;
    *v = getUINT32BE(be);
    return 0;
}

int netSafeReadINT32(int fd, int *v)
{
    u32 u;
    if (netSafeReadUINT32(fd, &u))
        return 1;
    *v = (int)u;
    return 0;
}

int netSafeReadUINT16(int fd, u16 *v)
{
    u8 be[2];
    if (netSafeRead(fd, be, 2))
        return 1;
    *v = getUINT16BE(be);
    return 0;
}

int netSafeReadUINT64(int fd, u64 *v)
{
    u8 be[8];
    if (netSafeRead(fd, be, 8))
        return 1;
    getUINT64BE(be, v);
    return 0;
}

int netSafeReadMessage(int fd, void *dst, u32 max, u32 *len)
{
    u32 l;
    if (netSafeReadUINT32(fd, &l))
        return 1;
    if (l > max)
        return 1;
    if (l > 0 && netSafeRead(fd, dst, l))
        return 1;
    *len = l;
    return 0;
}

/* What a write goes to: only pipes and sockets have a reader who can stop. */
enum WriteKind { WRITE_FILE, WRITE_PIPE, WRITE_SOCKET };

/*
 * What the reader of a pipe or a socket this process writes to has taken.
 * What the reader took is what left the file's queue: the bytes still
 * unread in a pipe (FIONREAD), or not yet acknowledged by the peer of a
 * socket (SIOCOUTQ), against what this process wrote meanwhile.  A
 * bounded write that has to wait fails only once its reader has fallen
 * behind, however many calls the writing took and whatever the file's
 * buffer holds:
 *
 * - A pipe tells exactly what its reader took.  Its reader falls behind
 *   when over one write time-out it took less than PROGRESS_BYTES and
 *   less than all there was to take.
 * - A socket tells only what the peer's kernel acknowledged, and a peer
 *   whose receive buffer is full acknowledges in lumps: it opens its
 *   window again only once an MSS, or a sixteenth of its buffer, is free,
 *   so for seconds nothing may be acknowledged while the server reads
 *   steadily.  Its reader is held to a pace of PROGRESS_BYTES per write
 *   time-out for the time the writer waits on it: what it takes beyond
 *   that pace (at any time) is kept as a surplus of at most SURPLUS_BYTES,
 *   which a wait in which it takes less spends, and it falls behind once
 *   the surplus is spent.  A watch starts with the whole surplus, since
 *   the first lump comes only once the server has read into the buffer it
 *   filled before the writer had to wait.  The time between waits is not
 *   counted: the writer, busy elsewhere, may have left the reader nothing
 *   to take.
 */
struct WriteWatch {
    dev_t dev;
    ino_t ino;
    u64 used;               /* when it was last used (useClock); 0: free */
    bool looked;            /* queued holds a measure */
    u64 queued;             /* bytes in the file's queue at the last look */
    u64 written;            /* bytes written since the last look */
    /* a pipe's period (or one of a file that cannot tell) */
    long long periodStart;  /* monotonic ms; -1: no period running */
    u64 need;               /* what the reader must take within the period */
    u64 taken;              /* what it took since the period started */
    /* a socket's pace */
    long long pacedAt;      /* monotonic ms of the last look; -1: none yet */
    double surplus;         /* bytes taken ahead of the pace */
};

static const u64 PROGRESS_BYTES = 262144;
/* The surplus a socket's reader may have: three time-outs at the pace, so
 * that one that stops is cut at most three time-outs after it stopped. */
static const int SURPLUS_TIMEOUTS = 3;
static const double SURPLUS_BYTES = (double)SURPLUS_TIMEOUTS * PROGRESS_BYTES;
/* How often a waiting write looks at its reader. */
static const long long LOOK_MILLIS = 200;
static const int WATCH_SLOTS = 4;
static WriteWatch watches[WATCH_SLOTS];
static u64 useClock = 0;
/* Whose the watches are: a forked child starts with none of its parent's
 * (the other process's writes are not in its counts). */
static pid_t watchesOwner = 0;

/* The watch of the file st, a new one (the least recently used slot) when
 * it has none. */
static WriteWatch *watchOf(const struct stat &st)
{
    const pid_t self = getpid();
    if (watchesOwner != self) {
        memset(watches, 0, sizeof watches);
        watchesOwner = self;
    }
    WriteWatch *oldest = &watches[0];
    for (WriteWatch &w : watches) {
        if (w.used && w.dev == st.st_dev && w.ino == st.st_ino) {
            w.used = ++useClock;
            return &w;
        }
        if (w.used < oldest->used)
            oldest = &w;
    }
    memset(oldest, 0, sizeof *oldest);
    oldest->dev = st.st_dev;
    oldest->ino = st.st_ino;
    oldest->periodStart = -1;
    oldest->pacedAt = -1;
    oldest->surplus = SURPLUS_BYTES;
    oldest->used = ++useClock;
    return oldest;
}

/* Bytes written to fd that its reader has not taken yet; 1 when the
 * file cannot tell. */
static int queuedBytes(int fd, WriteKind kind, u64 *n)
{
    u32 v = 0;
    if (kind == WRITE_SOCKET) {
        if (connectionUnacknowledged(fd, &v))
            return 1;
    } else {
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) != 0 || unread < 0)
            return 1;
        v = (u32)unread;
    }
    *n = v;
    return 0;
}

/* The write time-out in milliseconds. */
static long long timeoutMillis(void)
{
    return (long long)writeTimeout * 1000;
}

/*
 * A pipe's reader (or one of a file that cannot tell what is queued): a
 * period the reader has kept up in (it took what the period asks, or
 * everything) ends and the next starts now.  The milliseconds left of the
 * period running.  A file that cannot tell has one period from the first
 * wait of each write.
 */
static long long periodLeeway(WriteWatch *w, bool measured, u64 q, u64 taken, long long now)
{
    w->taken += taken;
    if (w->periodStart < 0 || (measured && (w->taken >= w->need || q == 0))) {
        w->periodStart = now;
        w->taken = 0;
        w->need = measured ? (q < PROGRESS_BYTES ? (q ? q : 1) : PROGRESS_BYTES) : PROGRESS_BYTES;
    }
    return w->periodStart + timeoutMillis() - now;
}

/*
 * A socket's reader: since the last look it took taken bytes; the pace
 * asks for PROGRESS_BYTES per time-out of the time since then that the
 * writer has waited in this wait, begun at waitStart.  The milliseconds
 * its surplus lasts at the pace.
 */
static long long paceLeeway(WriteWatch *w, bool counted, u64 taken, long long waitStart, long long now)
{
    const double span = (double)timeoutMillis();
    if (counted && w->pacedAt >= 0 && span > 0) {
        const long long from = w->pacedAt > waitStart ? w->pacedAt : waitStart;
        const double due = now > from ? (double)PROGRESS_BYTES * (double)(now - from) / span : 0;
        w->surplus += (double)taken - due;
        if (w->surplus > SURPLUS_BYTES)
            w->surplus = SURPLUS_BYTES;
    }
    w->pacedAt = now;
    if (w->surplus <= 0 || span <= 0)
        return 0;
    return (long long)(w->surplus * span / (double)PROGRESS_BYTES) + 1;
}

/* Looks at what the reader took since the last look, in a wait begun at
 * waitStart: the milliseconds it has before it counts as fallen behind (0
 * or less: it has). */
static long long readerLeeway(int fd, WriteKind kind, WriteWatch *w, long long waitStart, long long now)
{
    u64 q = 0;
    const bool measured = queuedBytes(fd, kind, &q) == 0;
    const bool counted = measured && w->looked;
    const u64 offered = w->queued + w->written;
    const u64 taken = counted && offered > q ? offered - q : 0;
    if (measured) {
        w->queued = q;
        w->written = 0;
    }
    w->looked = measured;
    if (kind == WRITE_SOCKET && measured)
        return paceLeeway(w, counted, taken, waitStart, now);
    return periodLeeway(w, measured, q, taken, now);
}

/*
 * Waits until fd takes more bytes: 0 ready, -1 with errno (ETIMEDOUT once
 * its reader has fallen behind, EINTR once the interrupt flag is set).  A
 * file that takes bytes now is ready whatever the flag says: the flag
 * stops only a write that would wait.
 */
static int awaitWritable(int fd, const struct stat &st, WriteKind kind, WriteWatch *w)
{
    const long long waitStart = monotonicMillis();
    for (;;) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int rc = poll(&pfd, 1, 0);
        if (rc > 0)
            return 0;
        if (waitInterrupted()) {
            errno = EINTR;
            return -1;
        }
        const long long left = readerLeeway(fd, kind, w, waitStart, monotonicMillis());
        if (left <= 0) {
            writeExpired = true;
            setMark(&writeMark, true);
            expiredDev = st.st_dev;
            expiredIno = st.st_ino;
            logMessage(0, "timeout after (%d) seconds writing to %s", writeTimeout,
                       kind == WRITE_SOCKET ? "network" : "pipe");
            errno = ETIMEDOUT;
            return -1;
        }
        rc = poll(&pfd, 1, (int)(left < LOOK_MILLIS ? left : LOOK_MILLIS));
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc > 0)
            return 0;
    }
}

/*
 * writeAll, bounded by the write time-out where fd is a pipe or a socket.
 * A bounded write never blocks: a socket is written with MSG_DONTWAIT, a
 * pipe in pieces of PIPE_BUF once poll() says one fits (such a piece goes
 * whole into the free room poll() saw), and in between it waits in poll()
 * for as long as its reader keeps up.
 */
static ssize_t writeAllBy(int fd, const void *bytes, size_t n)
{
    struct stat st;
    WriteKind kind = WRITE_FILE;
    if (fstat(fd, &st) == 0)
        kind = S_ISSOCK(st.st_mode) ? WRITE_SOCKET : S_ISFIFO(st.st_mode) ? WRITE_PIPE : WRITE_FILE;
    WriteWatch *watch = kind != WRITE_FILE ? watchOf(st) : nullptr;
    const bool bounded = writeTimeout > 0 && watch;
    if (watch)
        setMark(&writeMark, false);
    if (bounded && writeExpired && st.st_dev == expiredDev && st.st_ino == expiredIno) {
        setMark(&writeMark, true);
        errno = ETIMEDOUT;
        return -1;
    }
    if (watch && !watch->looked)
        watch->periodStart = -1;
    const u8 *p = (const u8 *)bytes;
    size_t done = 0;
    while (done < n) {
        size_t piece = n - done < WRITE_PIECE ? n - done : WRITE_PIECE;
        ssize_t w;
        if (bounded && kind == WRITE_PIPE) {
            if (awaitWritable(fd, st, kind, watch) != 0)
                return -1;
            if (piece > PIPE_BUF)
                piece = PIPE_BUF;
            w = write(fd, p + done, piece);
        } else if (bounded) {
            w = send(fd, p + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (awaitWritable(fd, st, kind, watch) != 0)
                    return -1;
                continue;
            }
        } else {
            w = write(fd, p + done, piece);
        }
        if (w < 0) {
            if (errno == EINTR && !waitInterrupted())
                continue;
            return w;
        }
        if (w == 0)
            break;
        done += (size_t)w;
        if (watch)
            watch->written += (u64)w;
        /* A blocking write comes back short only when a signal cut it. */
        if (!bounded && (size_t)w < piece && waitInterrupted())
            break;
    }
    return (ssize_t)done;
}

/* Writes all n bytes; 0, or -1 with errno set. */
static int writeFull(int fd, const void *bytes, size_t n)
{
    ssize_t r = writeAllBy(fd, bytes, n);
    if (r < 0)
        return -1;
    if ((size_t)r != n) {
        errno = EIO;
        return -1;
    }
    return 0;
}

ssize_t writeAll(int fd, const void *bytes, size_t n)
{
    return writeAllBy(fd, bytes, n);
}

/* writeCode; with goneIsFine a reader that has closed its end (EPIPE) is
 * no failure and is told only at the debugging level. */
static int writeCodeTo(int fd, u32 code, bool goneIsFine)
{
    u8 be[4];
    putUINT32BE(be, code);
    if (writeFull(fd, be, 4) == 0)
        return 0;
    if (goneIsFine && errno == EPIPE) {
        logDebugAs(0, "writeClosingCode", "write error while sending code (0x%.8x): the reader has gone (EPIPE)",
                   code);
        return 0;
    }
    logErrno(0, errno, "write error while sending code");
    return 1;
}

int writeCode(int fd, u32 code)
{
    return writeCodeTo(fd, code, false);
}

int writeClosingCode(int fd, u32 code)
{
    return writeCodeTo(fd, code, true);
}

int writeMessage(int fd, const void *bytes, u32 len)
{
    /* Refused before anything is written, so the stream stays framed. */
    if (len == 0xFFFFFFFFu) {
        logMessage(0, "message length is -1");
        return 1;
    }
    u8 be[4];
    putUINT32BE(be, len);
    if (writeFull(fd, be, 4)) {
        logErrno(0, errno, "write error while sending code");
        return 1;
    }
    if (len == 0)
        return 0;
    if (writeFull(fd, bytes, len)) {
        logErrno(0, errno, "write error while sending message");
        return 1;
    }
    return 0;
}

/* The end of a pipe read begun now (-1 for none); the mark of the last
 * one is cleared. */
static long long pipeReadDeadline(void)
{
    setMark(&pipeReadMark, false);
    return pipeReadTimeout > 0 ? monotonicMillis() + (long long)pipeReadTimeout * 1000 : -1;
}

/*
 * Reads n bytes from a pipe as fullRead does, but gives up at deadline
 * (milliseconds of the monotonic clock, -1: never; errno ETIMEDOUT) and as
 * soon as the interrupt flag is set (errno EINTR).  The writer may be a
 * confined child that stops half way: nothing it does can hold the reader
 * past the deadline.
 */
static ssize_t pipeRead(int fd, void *dst, size_t n, long long deadline)
{
    u8 *p = (u8 *)dst;
    size_t got = 0;
    while (got < n) {
        if (waitInterrupted()) {
            errno = EINTR;
            return -1;
        }
        if (deadline >= 0) {
            const long long left = deadline - monotonicMillis();
            if (left <= 0) {
                setMark(&pipeReadMark, true);
                logMessage(0, "timeout after (%d) seconds reading from pipe", pipeReadTimeout);
                errno = ETIMEDOUT;
                return -1;
            }
            struct pollfd pfd = {fd, POLLIN, 0};
            int rc = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left);
            if (rc < 0 && errno != EINTR)
                return -1;
            if (rc <= 0)
                continue;
        }
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return r;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

/* With ended, the writer's end of file before any byte of a code is no
 * failure: *ended is 1 and nothing is logged.  Without, it fails like any
 * code cut short. */
static int readCodeBy(int fd, u32 *code, long long deadline, int *ended)
{
    u8 be[4];
    if (ended)
        *ended = 0;
    ssize_t r = pipeRead(fd, be, 4, deadline);
    if (r < 0) {
        logErrno(0, errno, "read error while reading integer");
        return 1;
    }
    if (r == 0 && ended) {
        *ended = 1;
        return 0;
    }
    if (r != 4) {
        logMessage(0, "reading integer did not complete (expected %d) (read %d)", 4, (int)r);
        return 1;
    }
    *code = getUINT32BE(be);
    return 0;
}

int readCode(int fd, u32 *code)
{
    return readCodeBy(fd, code, pipeReadDeadline(), nullptr);
}

int readCodeOrEnd(int fd, u32 *code, int *ended)
{
    return readCodeBy(fd, code, pipeReadDeadline(), ended);
}

int readMessage(int fd, void *buf, u32 cap, u32 *len)
{
    const long long deadline = pipeReadDeadline();
    u32 n;
    if (readCodeBy(fd, &n, deadline, nullptr))
        return 1;
    if (n > cap)
        return 1;
    ssize_t r = pipeRead(fd, buf, n, deadline);
    if (r < 0) {
        logErrno(0, errno, "read error while reading message");
        return 1;
    }
    if ((u32)r != n) {
        logMessage(0, "reading message did not complete (expected %d) (read %d)", (int)n, (int)r);
        return 1;
    }
    *len = n;
    return 0;
}

int writeMagic(int fd, u32 magic)
{
    u8 be[4];
    putUINT32BE(be, magic);
    if (writeFull(fd, be, 4)) {
        logErrno(0, errno, "error writing magic number");
        return 1;
    }
    return 0;
}

int readMagic(int fd, u32 expected)
{
    u8 be[4];
    ssize_t r = safeRead(fd, be, 4);
    if (r != 4) {
        logMessage(0, "error reading magic number");
        return 1;
    }
    u32 found = getUINT32BE(be);
    if (found != expected) {
        logMessage(0, "expected magic file number (%p) did not match (%p)",
                   (void *)(uintptr_t)expected, (void *)(uintptr_t)found);
        return 1;
    }
    return 0;
}

ssize_t safeRead(int fd, void *dst, size_t n)
{
    if (n == 0)
        return 0;
    ssize_t r;
    do {
        r = read(fd, dst, n);
    } while (r < 0 && errno == EINTR && !waitInterrupted());
    return r;
}

ssize_t fullRead(int fd, void *dst, size_t n)
{
    u8 *p = (u8 *)dst;
    size_t got = 0;
    if (n == 0)
        return 0;
    while (got < n) {
        logDebug(3, "reading %d chars", (int)(n - got));
        ssize_t r = read(fd, p + got, n - got);
        logDebug(3, "reading %d chars, result was %d (errno=%d)", (int)(n - got), (int)r,
                 r < 0 ? errno : 0);
        if (r < 0) {
            if (errno == EINTR && !waitInterrupted())
                continue;
            return r;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    logDebug(3, "returning %d", (int)got);
    return (ssize_t)got;
}

int safeSelect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    if (nfds > FD_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    do {
        if (waitInterrupted()) {
            errno = EINTR;
            return -1;
        }
        rc = select(nfds, r, w, e, tv);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

static int setCork(int sock, int on)
{
    if (setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on) < 0) {
        logErrno(0, errno, "error setsockopt(%d, SO_TCP, TCP_CORK, %d)", sock, on);
        return 1;
    }
    return 0;
}

int corkSocket(int sock)
{
    return setCork(sock, 1);
}

int uncorkSocket(int sock)
{
    return setCork(sock, 0);
}

/* Corked send of a code and, when withMessage, a message. */
static int corkedSend(int sock, u32 code, int withMessage, const void *bytes, u32 len)
{
    if (setCork(sock, 1))
        return 1;
    int rc;
    if (logQueueFlush(sock)) {
        logMessage(0, "Error sending log messages to host");
        rc = 1;
    } else {
        rc = writeCode(sock, code);
        if (rc == 0 && withMessage)
            rc = writeMessage(sock, bytes, len);
    }
    if (setCork(sock, 0))
        return 1;
    return rc;
}

int sendCode(int sock, u32 code)
{
    return corkedSend(sock, code, 0, nullptr, 0);
}

int sendMessage(int sock, u32 code, const void *bytes, u32 len)
{
    return corkedSend(sock, code, 1, bytes, len);
}

int sendCodeNoLogFlush(int sock, u32 code)
{
    if (setCork(sock, 1))
        return 1;
    int rc = writeCode(sock, code);
    if (setCork(sock, 0))
        return 1;
    return rc;
}

int sendUINT64(int sock, u64 v)
{
    u8 be[8];
    putUINT64BE(be, v);
    if (setCork(sock, 1))
        return 1;
    int rc = 0;
    ssize_t w = writeAll(sock, be, 8);
    if (w < 0) {
        logErrno(0, errno, "write error while sending message");
        rc = 1;
    } else if (w != 8) {
        logMessage(0, "error writing entire message (expected %d) (wrote %d)", 8, (int)w);
        rc = 1;
    }
    if (setCork(sock, 0))
        return 1;
    return rc;
}

static int setIntOpt(int sock, int level, int opt, int value, const char *what)
{
    if (setsockopt(sock, level, opt, &value, sizeof value) < 0) {
        logErrno(0, errno, "error setsockopt(%d, %s, %d)", sock, what, value);
        return 1;
    }
    return 0;
}

int setReuseAddr(int sock)
{
    return setIntOpt(sock, SOL_SOCKET, SO_REUSEADDR, 1, "SOL_SOCKET, SO_REUSEADDR");
}

int setKeepAlive(int sock)
{
    return setIntOpt(sock, SOL_SOCKET, SO_KEEPALIVE, 1, "SOL_SOCKET, SO_KEEPALIVE");
}

int setNoDelay(int sock)
{
    return setIntOpt(sock, IPPROTO_TCP, TCP_NODELAY, 1, "SO_TCP, TCP_NODELAY");
}

int setRecvBufSize(int sock, int size)
{
    return setIntOpt(sock, SOL_SOCKET, SO_RCVBUF, size, "SOL_SOCKET, SO_RCVBUF");
}

int setSendBufSize(int sock, int size)
{
    return setIntOpt(sock, SOL_SOCKET, SO_SNDBUF, size, "SOL_SOCKET, SO_SNDBUF");
}

int setNonBlock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        logErrno(0, errno, "fcntl(%d, F_GETFL, 0)", fd);
        return 1;
    }
    if (flags & O_NONBLOCK) {
        logDebug(2, "fd %d is O_NONBLOCK", fd);
        return 0;
    }
    logDebug(1, "fd %d setting O_NONBLOCK", fd);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        logErrno(0, errno, "fcntl(%d, F_SETFL, O_NONBLOCK)", fd);
        return 1;
    }
    return 0;
}

int unsetNonBlock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        logErrno(0, errno, "fcntl(%d, F_GETFL, 0)", fd);
        return 1;
    }
    if (!(flags & O_NONBLOCK)) {
        logDebug(2, "fd %d is not O_NONBLOCK", fd);
        return 0;
    }
    logDebug(1, "fd %d clearing O_NONBLOCK", fd);
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        logErrno(0, errno, "fcntl(%d, F_SETFL, ~O_NONBLOCK)", fd);
        return 1;
    }
    return 0;
}

int get_sock_port(int sock, int local, int *port)
{
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof from;
    memset(&from, 0, sizeof from);
    if (local) {
        if (getsockname(sock, (struct sockaddr *)&from, &fromlen) < 0) {
            logErrno(0, errno, "getsockname failed");
            return 1;
        }
    } else {
        if (getpeername(sock, (struct sockaddr *)&from, &fromlen) < 0) {
            logErrno(0, errno, "getpeername failed");
            return 1;
        }
    }
    if (from.ss_family == AF_INET6)
        fromlen = sizeof(struct sockaddr_in6);
    char strport[32];
    int rc = getnameinfo((struct sockaddr *)&from, fromlen, nullptr, 0, strport, sizeof strport,
                         NI_NUMERICSERV);
    if (rc != 0) {
        logErrno(0, errno, "get_sock_port: getnameinfo NI_NUMERICSERV failed");
        return 1;
    }
    *port = atoi(strport);
    return 0;
}

int getLocalPort(int sock, int *port)
{
    return get_sock_port(sock, 1, port);
}

int getPeerPort(int sock, int *port)
{
    return get_sock_port(sock, 0, port);
}

int getPeerPortCached(int sock)
{
    if (peerPortCache == -1) {
        int port;
        if (getPeerPort(sock, &port) == 0)
            peerPortCache = port;
    }
    return peerPortCache;
}

char *get_socket_address(int sock, int remote, int flags)
{
    struct sockaddr_storage addr;
    socklen_t addrlen = sizeof addr;
    memset(&addr, 0, sizeof addr);
    int rc = remote ? getpeername(sock, (struct sockaddr *)&addr, &addrlen)
                    : getsockname(sock, (struct sockaddr *)&addr, &addrlen);
    if (rc < 0)
        return nullptr;
    char host[1025];
    if (getnameinfo((struct sockaddr *)&addr, addrlen, host, sizeof host, nullptr, 0, flags) !=
        0) {
        logErrno(0, errno, "get_socket_address: %d", flags);
        return nullptr;
    }
    return strdup(host);
}

char *getPeerIpAddress(int sock)
{
    char *a = get_socket_address(sock, 1, NI_NUMERICHOST);
    return a ? a : strdup("UNKNOWN");
}

char *getRemoteIpAddress(int sock)
{
    return getPeerIpAddress(sock);
}

char *getLocalIpAddress(int sock)
{
    char *a = get_socket_address(sock, 0, NI_NUMERICHOST);
    return a ? a : strdup("UNKNOWN");
}

int checkIpOptions(int sock, const char *peer)
{
    u8 opts[200];
    socklen_t len = sizeof opts;
    if (getsockopt(sock, IPPROTO_IP, IP_OPTIONS, opts, &len) < 0 || len == 0)
        return 0;
    char text[601];
    size_t pos = 0;
    text[0] = '\0';
    for (socklen_t i = 0; i < len && pos + 3 < sizeof text; i++)
        pos += (size_t)snprintf(text + pos, sizeof text - pos, " %2.2x", opts[i]);
    logMessage(0, "Connection from %.100s dropped. Bad IP options: %.800s", peer ? peer : "",
               text);
    return 1;
}
