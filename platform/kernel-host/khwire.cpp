/*
 * Sends and receives the protocol's messages, each one SOCK_SEQPACKET message with at most
 * KH_MAX_FDS passed descriptors, plus the sender's pid from kernel credentials on receipt. Both
 * calls build a one-buffer msghdr through oneBuffer and retry after EINTR; khRecv closes any
 * descriptor it cannot keep and refuses truncated messages.
 */
#include "platform/kernel-host/khwire.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/libccompat.h"

namespace {

void oneBuffer(struct msghdr *msg, struct iovec *iov)
{
    memset(msg, 0, sizeof(*msg));
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}

}  // namespace

int khSend(int sock, const void *buf, size_t len, const int *fds, int nfds)
{
    struct iovec iov = {const_cast<void *>(buf), len};
    union {
        // The union aligns the control buffer for cmsghdr access.
        char space[CMSG_SPACE(sizeof(int) * KH_MAX_FDS)];
        struct cmsghdr align;
    } control;
    struct msghdr msg;
    oneBuffer(&msg, &iov);
    if (nfds > 0) {
        if (nfds > KH_MAX_FDS) {
            errno = EINVAL;
            return -1;
        }
        memset(&control, 0, sizeof(control));
        msg.msg_control = control.space;
        // Only as long as the descriptors sent: one descriptor gives CMSG_SPACE(4), not room for
        // KH_MAX_FDS.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    for (;;) {
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE.
        ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

ssize_t khRecv(int sock, void *buf, size_t len, int *fds, int *nfds, pid_t *pid)
{
    struct iovec iov = {buf, len};
    union {
        // Room for both descriptors and a credentials block, which SO_PASSCRED adds to each
        // message.
        char space[CMSG_SPACE(sizeof(int) * KH_MAX_FDS) + CMSG_SPACE(sizeof(struct ucred))];
        struct cmsghdr align;
    } control;
    struct msghdr msg;
    oneBuffer(&msg, &iov);
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Cleared before the error return, so a failed call reports no descriptors and no pid.
    if (nfds)
        *nfds = 0;
    if (pid)
        *pid = 0;
    if (n < 0)
        return -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = nextControlHeader(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            // Two descriptors give (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
            int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < count; i++) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // MSG_CMSG_CLOEXEC is ignored before 2.6.23: said again.
                if (fds && nfds && *nfds < KH_MAX_FDS && !(msg.msg_flags & MSG_TRUNC) &&
                    fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
                    fds[(*nfds)++] = fd;
                else
                    close(fd);
            }
        } else if (c->cmsg_type == SCM_CREDENTIALS && pid) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            *pid = cred.pid;
        }
    }
    // Descriptors kept before the truncation was seen are closed here, so a refused message leaves
    // none open.
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        if (nfds) {
            for (int i = 0; i < *nfds; i++)
                close(fds[i]);
            *nfds = 0;
        }
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}
