/*
 * Frames codes and length-prefixed messages over the two pipes between a parent and its child. The
 * tell functions pick the write end in ChildPipes by direction and log a failed write. readCode
 * and readMessage read from a given descriptor, and readMessage reads its length as a code first.
 * Every call returns 0 or 1.
 */
#include "agent/childpipes.h"

#include <errno.h>

#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

volatile sig_atomic_t signalFlag = 0;

static int tell(int fd, u32 code, const char *failure)
{
    if (writeCode(fd, code)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

static int tellMessage(int fd, const void *bytes, u32 len, const char *failure)
{
    if (writeMessage(fd, bytes, len)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

int tellParent(ChildPipes *pipes, u32 code)
{
    return tell(pipes->childWrite, code, "tell parent write failed");
}

int tellChild(ChildPipes *pipes, u32 code)
{
    return tell(pipes->parentWrite, code, "tell child write failed");
}

int tellParentMessage(ChildPipes *pipes, const void *bytes, u32 len)
{
    return tellMessage(pipes->childWrite, bytes, len, "tell parent write failed");
}

int tellChildMessage(ChildPipes *pipes, const void *bytes, u32 len)
{
    return tellMessage(pipes->parentWrite, bytes, len, "tell child write failed");
}

int readCode(int fd, u32 *code)
{
    u8 be[4];
    // A negative result is a read error. A short count, such as 2 of 4 bytes, is logged separately
    // as incomplete.
    ssize_t r = fullRead(fd, be, 4);
    if (r < 0) {
        logErrno(0, errno, "read error while reading integer");
        return 1;
    }
    if (r != 4) {
        logMessage(0, "reading integer did not complete (expected %d) (read %d)", 4, (int)r);
        return 1;
    }
    *code = getUINT32BE(be);
    return 0;
}

int readMessage(int fd, void *buf, u32 cap, u32 *len)
{
    u32 n;
    if (readCode(fd, &n))
        return 1;
    // The length is refused before the body is read, so buf cannot overflow.
    if (n > cap)
        return 1;
    ssize_t r = fullRead(fd, buf, n);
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
