/*
 * Pairs the runtime's code and message framing with the pipe end each direction uses, and adds a
 * line naming the direction that failed. The child writes on childWrite and reads on childRead,
 * and the parent uses parentWrite and parentRead. Because each side closes and clears the other's
 * ends after the fork, each function here works in only one of the two processes.
 */
#include "agent/conn/pipes.h"

#include "agent/proto/protocol.h"
#include "runtime/log.h"
#include "runtime/net.h"

static const char TO_PARENT[] = "tell parent write failed";
static const char TO_CHILD[] = "tell child write failed";

/* A failed write to the other end adds the line naming it to the
 * runtime's own. */
static int told(int failed, const char *failure)
{
    // The runtime's writer gives its own reason; this adds which direction failed and turns any
    // failure into 1.
    if (failed) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

int tellParent(ChildPipes *pipes, u32 code)
{
    return told(writeCode(pipes->childWrite, code), TO_PARENT);
}

int tellChild(ChildPipes *pipes, u32 code)
{
    return told(writeCode(pipes->parentWrite, code), TO_CHILD);
}

int tellParentClosing(ChildPipes *pipes, u32 code)
{
    return told(writeClosingCode(pipes->childWrite, code), TO_PARENT);
}

int tellChildClosing(ChildPipes *pipes, u32 code)
{
    return told(writeClosingCode(pipes->parentWrite, code), TO_CHILD);
}

int tellParentMessage(ChildPipes *pipes, const void *bytes, u32 len)
{
    return told(writeMessage(pipes->childWrite, bytes, len), TO_PARENT);
}

int tellChildMessage(ChildPipes *pipes, const void *bytes, u32 len)
{
    return told(writeMessage(pipes->parentWrite, bytes, len), TO_CHILD);
}

// Encryption comes first, so a failure writes nothing to the pipe. If the code cannot be written
// the message is skipped, so the child never gets a message without its code.
int sendEncMsgToChild(EncMsg *m, ChildPipes *pipes)
{
    if (encryptEncMsg(m))
        return 1;
    if (tellChild(pipes, PROT_ENCRYPTED_MSG))
        return 1;
    return tellChildMessage(pipes, m->encMsgBuf, m->encLen);
}

static const char FROM_PARENT[] = "error reading data from parent";
static const char FROM_CHILD[] = "error reading data from child";

/* ended: the pipe's end of file is an answer too (readCodeOrEnd). */
static int readCodeNamed(int fd, u32 *code, int *ended, const char *failure)
{
    // A null ended selects plain readCode, so only readCodeFromGoneChild takes end of file as an
    // answer rather than a failure.
    if (ended ? readCodeOrEnd(fd, code, ended) : readCode(fd, code)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

static int readMessageNamed(int fd, void *buf, u32 cap, u32 *len, const char *failure)
{
    if (readMessage(fd, buf, cap, len)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

int readCodeFromParent(ChildPipes *pipes, u32 *code)
{
    return readCodeNamed(pipes->childRead, code, nullptr, FROM_PARENT);
}

int readCodeFromChild(ChildPipes *pipes, u32 *code)
{
    return readCodeNamed(pipes->parentRead, code, nullptr, FROM_CHILD);
}

int readCodeFromGoneChild(ChildPipes *pipes, u32 *code, int *ended)
{
    return readCodeNamed(pipes->parentRead, code, ended, FROM_CHILD);
}

int readMessageFromParent(ChildPipes *pipes, void *buf, u32 cap, u32 *len)
{
    return readMessageNamed(pipes->childRead, buf, cap, len, FROM_PARENT);
}

int readMessageFromChild(ChildPipes *pipes, void *buf, u32 cap, u32 *len)
{
    return readMessageNamed(pipes->parentRead, buf, cap, len, FROM_CHILD);
}
