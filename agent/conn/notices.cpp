/*
 * Carries fixed-size ConnNotice records from connection processes to the listener over a
 * SOCK_SEQPACKET Unix socket pair, with SO_PASSCRED on fds[0] so each record arrives with its
 * sender's pid from the kernel. setListenerNotices records the sending fd and its owner, and hooks
 * fork so later children close that fd. tellListener sends one record stamped with getpid()
 * without blocking. takeNotice drains records and returns the first one whose size, kernel pid and
 * claimed pid agree and whose sender the caller accepts as a connection.
 */
#include "agent/conn/notices.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "runtime/libccompat.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/text.h"

static int noticeFd = -1;
/* The connection process that holds noticeFd. */
static pid_t noticeOwner = 0;
static bool outlivedStop = false;

int newListenerNotices(int fds[2])
{
    // SEQPACKET keeps record boundaries, so each send is one whole notice; SOCK_NONBLOCK keeps
    // either side from waiting on the channel.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        logErrno(0, errno, "error creating the connections' notice channel");
        return 1;
    }
    const int on = 1;
    // Credentials are turned on for the receiving end, fds[0], only.
    if (setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        logErrno(0, errno, "error setsockopt(%d, SOL_SOCKET, SO_PASSCRED, %d)", fds[0], on);
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
        return 1;
    }
    return 0;
}

/* Runs in every child forked from a process that ever held the channel:
 * only the connection process itself speaks on it. */
static void dropNoticesInChild(void)
{
    // After a fork, getpid() differs from noticeOwner, so only the process that called
    // setListenerNotices keeps the fd.
    if (noticeFd >= 0 && getpid() != noticeOwner) {
        close(noticeFd);
        noticeFd = -1;
    }
}

void setListenerNotices(int fd)
{
    // The hook is registered once per process; each pthread_atfork call would add another.
    static bool hooked = false;
    if (!hooked && fd >= 0) {
        pthread_atfork(nullptr, nullptr, dropNoticesInChild);
        hooked = true;
    }
    noticeFd = fd;
    noticeOwner = getpid();
}

int tellListener(ConnNoticeKind kind, const char *program)
{
    if (noticeFd < 0)
        return 1;
    ConnNotice n;
    memset(&n, 0, sizeof n);
    n.pid = (s32)getpid();
    n.kind = (s32)kind;
    if (program) {
        // Only the last path component is stored, as in "/usr/bin/x" giving "x".
        const char *slash = strrchr(program, '/');
        copyString(n.program, slash ? slash + 1 : program, sizeof n.program);
    }
    ssize_t w;
    do {
        // MSG_NOSIGNAL turns a closed listener into an error rather than SIGPIPE; MSG_DONTWAIT
        // fails on a full channel instead of blocking.
        w = send(noticeFd, &n, sizeof n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    // A failed send drops the notice; it is not retried.
    if (w != (ssize_t)sizeof n) {
        logDebug(0, "could not tell the listener (%d)", (int)kind);
        return 1;
    }
    return 0;
}

void tellListenerDeviceWork(const char *program, int begun)
{
    // The flag is set only on the "done" notice after a stop was asked, and it is never cleared.
    if (!begun && waitInterrupted())
        outlivedStop = true;
    tellListener(begun ? NOTICE_DEVICE_WORK : NOTICE_DEVICE_DONE, program);
}

int deviceWorkOutlivedStop(void)
{
    return outlivedStop ? 1 : 0;
}

/* One record from fd, its size in *got, with the pid the kernel gives its
 * sender (-1: none given): 1 read, 0 none there. */
static int receiveNotice(int fd, ConnNotice *notice, ssize_t *got, int *sender)
{
    struct iovec iov;
    iov.iov_base = notice;
    iov.iov_len = sizeof *notice;
    // The union aligns the control buffer for cmsghdr.
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.bytes;
    mh.msg_controllen = sizeof control.bytes;
    // Zeroed first, so a short record leaves the rest of the notice zero.
    memset(notice, 0, sizeof *notice);
    ssize_t r;
    /* MSG_TRUNC: the record's whole size, also when it is cut to fit. */
    do {
        // With MSG_TRUNC, r is the record's real length, so an oversized record shows r > sizeof
        // and takeNotice rejects it.
        r = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    // A zero-length record also ends the drain, just like an empty channel.
    if (r <= 0)
        return 0;
    *got = r;
    *sender = -1;
    // When several credential headers arrive, the last one sets the sender.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = nextControlHeader(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *sender = (int)cred.pid;
        }
    }
    return 1;
}

int takeNotice(int fd, ConnNotice *notice, const std::function<bool(int)> &isConnection)
{
    ssize_t got = 0;
    int sender = -1;
    while (receiveNotice(fd, notice, &got, &sender)) {
        // The sender may not terminate the name, so this forces a terminator.
        notice->program[sizeof notice->program - 1] = '\0';
        // Each rejected record is logged and skipped; the loop returns 0 only once the channel is
        // empty.
        if (got != (ssize_t)sizeof *notice)
            logMessage(0, "notice from process (%d) ignored: it is not of a notice's size", sender);
        else if (sender <= 0 || sender != notice->pid)
            logMessage(0, "notice (%d) from process (%d) naming process (%d) ignored: a notice speaks only for "
                       "its sender", (int)notice->kind, sender, (int)notice->pid);
        else if (!isConnection(sender))
            logMessage(0, "notice (%d) from process (%d) ignored: it is no connection process of this agent",
                       (int)notice->kind, sender);
        else
            return 1;
    }
    return 0;
}
