#include "runtime/helperpipe.h"

#include "runtime/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Milliseconds of one wait round; a silent helper only starts the next
 * round (a signal that stops the agent is seen between rounds). */
static const int READ_ROUND_MILLIS = 1000;

/* A failure line on standard output, pushed out at once so that a fork
 * right after it does not print it twice. */
static void sayLine(const char *line)
{
    fputs(line, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

int pipeReadFull(int fd, void *buf, s32 n)
{
    u8 *p = (u8 *)buf;

    if (n == 0)
        return 0;
    if (n < 0 || buf == NULL) {
        sayLine("! ERROR: error reading from pipe.");
        return 1;
    }
    /* poll() waits as select() would, without select()'s FD_SETSIZE limit. */
    while (n > 0) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        /* The helper may take as long as its server does; only a signal
         * that stops the agent ends the wait. */
        if (waitInterrupted()) {
            sayLine("! ERROR: reading from pipe stopped by a signal.");
            return 1;
        }
        int rc = poll(&pfd, 1, READ_ROUND_MILLIS);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (rc == 0)
            continue;
        if (rc > 1) {
            sayLine("select returned > 1 while waiting on 1 FDs");
            return 1;
        }
        ssize_t got = read(fd, p, (size_t)n);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            sayLine("! ERROR: error reading from pipe.");
            return 1;
        }
        if (got == 0) {
            sayLine("! ERROR: error reading from pipe (connection closed).");
            return 1;
        }
        p += got;
        n -= (s32)got;
    }
    return 0;
}

int pipeReadUINT32(int fd, u32 *v)
{
    u32 be;
    if (pipeReadFull(fd, &be, 4))
        return 1;
    *v = ntohl(be);
    return 0;
}

int pipeReadINT32(int fd, s32 *v)
{
    u32 u;
    if (pipeReadUINT32(fd, &u))
        return 1;
    *v = (s32)u;
    return 0;
}

int pipeExpectCode(int fd, u32 expected)
{
    u32 code;
    if (pipeReadUINT32(fd, &code))
        return 1;
    return code == expected ? 0 : 1;
}

int pipeReadString(int fd, char **text)
{
    u32 len;

    *text = NULL;
    if (pipeReadUINT32(fd, &len))
        return 1;
    /* Checked before the + 1 below, which would wrap 0xffffffff to 0. */
    if (len > HELPER_STRING_MAX) {
        printf("! ERROR: message length %u from pipe exceeds the limit of %u bytes.\n", len,
               HELPER_STRING_MAX);
        fflush(stdout);
        return 1;
    }
    char *s = (char *)malloc((size_t)len + 1);
    if (s == NULL) {
        printf("! ERROR: could not allocate memeory for message (%d).\n", (int)len);
        fflush(stdout);
        return 1;
    }
    if (pipeReadFull(fd, s, (s32)len)) {
        free(s);
        return 1;
    }
    s[len] = '\0';
    *text = s;
    return 0;
}

int pipeWriteUINT32(int fd, u32 v)
{
    u32 be = htonl(v);
    return pipeWriteAll(fd, &be, 4) == 4 ? 0 : 1;
}

int pipeWriteINT32(int fd, s32 v)
{
    return pipeWriteUINT32(fd, (u32)v);
}

int pipeWriteString(int fd, const char *text)
{
    size_t len = strlen(text);
    if (len > HELPER_STRING_MAX) {
        printf("! ERROR: message of %zu bytes is too long for the pipe.\n", len);
        fflush(stdout);
        return 1;
    }
    if (pipeWriteUINT32(fd, (u32)len))
        return 1;
    if (len == 0)
        return 0;
    return pipeWriteAll(fd, text, len) == (ssize_t)len ? 0 : 1;
}

int pipeSafeSelect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    return safeSelect(nfds, r, w, e, tv);
}

ssize_t pipeWriteAll(int fd, const void *buf, size_t n)
{
    return writeAll(fd, buf, n);
}
