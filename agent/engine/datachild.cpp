/*
 * Two waits of a data child. waitForHost and waitForReply wait up to the configured network
 * time-out for the server, turn a PROT_ENCRYPTED_MSG into its decrypted inner code, and treat
 * PROT_ERROR_CLOSING as a failure. netLongWaitForParent waits on the parent's pipe in fixed rounds
 * and sends the server a PROT_WAIT after each empty round. It has no limit on the number of
 * rounds.
 */
#include "agent/engine/datachild.h"

#include <errno.h>
#include <poll.h>

#include "agent/conn/waits.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

DataChildTimes dataChildTimes = {10000, 13000};

/* The network time-out in milliseconds, for one poll. */
static u32 hostTimeoutMillis(void)
{
    int s = getNetTimeout();
    if (s <= 0)
        return 0;
    // The product is formed in 64 bits so a large setting cannot overflow, then capped at the
    // largest int. For example, 3,000,000 seconds gives 3,000,000,000 ms, which is capped to
    // 2147483647.
    u64 ms = (u64)s * 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)ms;
}

int waitForHost(int sock)
{
    int rc = pollInput(sock, hostTimeoutMillis());
    if (rc < 0) {
        logErrno(0, errno, "select waiting for input from host failed");
        return 1;
    }
    if (rc == 0) {
        logMessage(0, "timeout after (%d) seconds waiting for response from host", getNetTimeout());
        return 1;
    }
    return 0;
}

int waitForReply(int sock, EncMsg *m, u32 *code)
{
    if (waitForHost(sock))
        return 1;
    if (netSafeReadUINT32(sock, code)) {
        logMessage(0, "error reading from host");
        return 1;
    }
    if (*code == PROT_ERROR_CLOSING) {
        logMessage(0, "child (%d) got exit command from host, reason (error)", (int)getpid());
        return 1;
    }
    if (*code != PROT_ENCRYPTED_MSG)
        return 0;

    // The read is bounded by the smaller of the message's own size and the fixed buffer.
    u32 room = m->encSize < ENC_MSG_BUF_SIZE ? m->encSize : ENC_MSG_BUF_SIZE;
    u32 len = 0;
    if (netSafeReadMessage(sock, m->encMsgBuf, room, &len)) {
        logMessage(0, "error reading PROT_ENCRYPTED_MSG from host");
        return 1;
    }
    m->encLen = len;
    if (decryptEncMsg(m)) {
        logMessage(0, "error decrypting message from host");
        return 1;
    }
    // A decrypted message shorter than 4 bytes has no code to read.
    if (m->avail < 4) {
        logMessage(0, "error empty encrypted message received");
        return 1;
    }
    *code = getUINT32BE(m->cur);
    m->cur += 4;
    m->avail -= 4;
    return 0;
}

int netLongWaitForParent(ChildPipes *pipes, int sock)
{
    for (;;) {
        int rc = pollInput(pipes->childRead, dataChildTimes.parentWaitMillis);
        // Input or a closed pipe both make the pipe readable and end the wait; a round that times
        // out (rc 0) sends the keep-alive and loops.
        if (rc > 0)
            return 0;
        if (rc < 0) {
            logErrno(0, errno, "select waiting for input from parent failed");
            return 1;
        }
        if (sendCode(sock, PROT_WAIT)) {
            logMessage(0, "error sending PROT_WAIT to host");
            return 1;
        }
    }
}
