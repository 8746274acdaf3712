/*
 * Socket and descriptor I/O, and the framing of codes and messages.
 *
 * A code is a big-endian u32; a message is a big-endian u32 length L and L
 * bytes.  Network reads wait at most the network time-out (per piece) for
 * each piece of data.  Socket sends are corked and first empty the
 * connection's log queue to the peer.
 *
 * Results: 0 success, 1 failure (logged by the failing call), except where
 * a count is returned.
 */
#ifndef RUNTIME_NET_H
#define RUNTIME_NET_H

#include <signal.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "runtime/types.h"

/* Network time-out in seconds (initially 120). */
void setNetTimeout(int seconds);
int getNetTimeout(void);

/*
 * The flag the program's SIGTERM and SIGQUIT handlers set (null: none).
 * Once it is set, a read, write or wait of this file that a signal
 * interrupts is not retried but fails with EINTR, and the pipe readers
 * stop at once.
 */
void setInterruptFlag(const volatile sig_atomic_t *flag);
const volatile sig_atomic_t *getInterruptFlag(void);
/* 1 when the interrupt flag is set. */
int waitInterrupted(void);
/*
 * Bound in seconds on one readCode or readMessage (its length and body
 * together); 0, the initial value, for none.  A privileged process reading
 * a confined child's pipe sets it, so a child that announces a code or a
 * message and stops cannot hold it: the read fails with "timeout after
 * (%d) seconds reading from pipe" and pipeReadTimedOut() is 1 until the
 * next pipe read (readCode, readCodeOrEnd, readMessage) starts: it tells
 * why the last one failed, in this process (a forked child starts with
 * the mark clear).
 */
void setPipeReadTimeout(int seconds);
int getPipeReadTimeout(void);
int pipeReadTimedOut(void);
/*
 * The write time-out in seconds (0, the initial value, for none): writes
 * to a pipe or a socket (writeAll, writeCode, writeMessage and the sends
 * built on them) may wait only as long as the reader keeps up, counted in
 * what left the file's queue (not in what entered it, nor in calls), so
 * that a slow reader is waited for however large the buffers and a
 * stopped one is not:
 * - a pipe's reader must take, over every time-out that a write waits
 *   through, 256 KiB or all that was queued for it;
 * - a socket's peer is held to a pace of 256 KiB per time-out for the
 *   time writes wait on it, judged on what its kernel acknowledges: what
 *   it takes beyond the pace is kept as a surplus of at most three
 *   time-outs' worth (768 KiB), a connection starts with the whole
 *   surplus, and it falls behind once the surplus is spent.  So a peer that reads 256 KiB or more every time-out, steadily
 *   or in bursts, is never cut although its kernel acknowledges in lumps,
 *   and one that stops reading is cut at most three time-outs later.
 * A write that has to wait once the reader has fallen behind fails:
 * "timeout after (%d) seconds writing to pipe" (or "... to network") is
 * logged and every later bounded write to the same file fails at once
 * (errno ETIMEDOUT).  writeTimedOut() is 1 when the last write to a pipe
 * or a socket failed so, now or at once for such a file, and 0 from the
 * start of the next one: it tells why the last one failed, in this process
 * (a forked child starts with the mark clear), and a write that failed
 * for another cause (a stop, a reader gone) is not taken for a reader
 * that fell behind.  Writes to other descriptors are not
 * bounded.  A privileged process writing to a confined child's pipe, and
 * a confined child writing to the server, set it.  Once the interrupt
 * flag is set a write that would wait fails with EINTR; one that fits
 * still goes out.
 * The counts are this process's own (a forked child starts with none):
 * what another process writes to the same file would look, here, like
 * the reader falling behind, so one process alone writes to a bounded
 * file at a time.
 */
void setWriteTimeout(int seconds);
int getWriteTimeout(void);
int writeTimedOut(void);
/*
 * How long nothing has moved on the TCP connection sock, in either
 * direction, in milliseconds: data received, or data sent with the peer
 * acknowledging (the resends to a peer that is gone do not count).  0 and
 * *ms, or 1 when sock is no TCP connection.
 */
int connectionIdleMillis(int sock, u32 *ms);
/* Bytes written to the connection sock (by any process) that its peer has
 * not acknowledged yet; 0 and *bytes, or 1 when it cannot tell. */
int connectionUnacknowledged(int sock, u32 *bytes);

int netSafeRead(int fd, void *dst, u32 n);
/* Fills each piece whole, in order; the pieces are used up on the way. */
int netSafeReadv(int fd, struct iovec *iov, int count);
int netSafeReadUINT32(int fd, u32 *v);
int netSafeReadINT32(int fd, int *v);
int netSafeReadUINT16(int fd, u16 *v);
int netSafeReadUINT64(int fd, u64 *v);
/* Length word L, then L bytes into dst; L > max fails without a log line of
 * its own and leaves the body unread. */
int netSafeReadMessage(int fd, void *dst, u32 max, u32 *len);

int writeCode(int fd, u32 code);
/* writeCode for the last word to a reader that may be gone already: a
 * reader that has closed its end (EPIPE; SIGPIPE ignored) is no failure,
 * 0 with a debugging line only.  Any other failure is writeCode's, with
 * its line. */
int writeClosingCode(int fd, u32 code);
int writeMessage(int fd, const void *bytes, u32 len);
/* The pipe readers (bounded by the pipe read time-out): one code from fd; one message from fd
 * into buf (capacity cap), its length in *len.  A length above cap fails
 * without a line of its own and leaves the body unread. */
int readCode(int fd, u32 *code);
int readMessage(int fd, void *buf, u32 cap, u32 *len);
/* readCode for a pipe whose writer may have gone without writing anything
 * more: its end of file before any byte of a code gives 0 with *ended 1
 * and no line; a code read gives 0 with *ended 0; a code cut short (1 to
 * 3 bytes) or a read error fails as in readCode. */
int readCodeOrEnd(int fd, u32 *code, int *ended);
int writeMagic(int fd, u32 magic);
int readMagic(int fd, u32 expected);
/* All n bytes in pieces of at most 65536, bounded by the write time-out;
 * the count or a negative result. */
ssize_t writeAll(int fd, const void *bytes, size_t n);
/* One read retried on EINTR (unless the interrupt flag is set). */
ssize_t safeRead(int fd, void *dst, size_t n);
/* Until n bytes or end of file; the count or a negative result.  EINTR is
 * retried unless the interrupt flag is set. */
ssize_t fullRead(int fd, void *dst, size_t n);
/* select() retried on EINTR (unless the interrupt flag is set); refuses
 * descriptors at or above FD_SETSIZE. */
int safeSelect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);

int sendCode(int sock, u32 code);
int sendMessage(int sock, u32 code, const void *bytes, u32 len);
int sendCodeNoLogFlush(int sock, u32 code);
int sendUINT64(int sock, u64 v);
int corkSocket(int sock);
int uncorkSocket(int sock);

int setReuseAddr(int sock);
int setKeepAlive(int sock);
int setNoDelay(int sock);
int setRecvBufSize(int sock, int size);
int setSendBufSize(int sock, int size);
int setNonBlock(int fd);
int unsetNonBlock(int fd);

/* Port of the local (local != 0) or remote end. */
int get_sock_port(int sock, int local, int *port);
int getLocalPort(int sock, int *port);
int getPeerPort(int sock, int *port);
int getPeerPortCached(int sock);
/* Heap string with the host of the remote (remote != 0) or local end, or
 * null. */
char *get_socket_address(int sock, int remote, int flags);
/* Numeric address of the peer, or a heap "UNKNOWN". */
char *getPeerIpAddress(int sock);
char *getRemoteIpAddress(int sock);
char *getLocalIpAddress(int sock);
/* 0 when the connection carries no IP options; else logs and gives 1. */
int checkIpOptions(int sock, const char *peer);

#endif
