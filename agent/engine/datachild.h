/*
 * What every data child (of a block backup and of a block restore) does on
 * its two sides: wait for the server's answer on the socket, and wait for
 * its privileged parent without letting the server's connection go idle.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_DATACHILD_H
#define AGENT_ENGINE_DATACHILD_H

#include "agent/conn/pipes.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

/* The periods of a data child's keep-alives; the defaults are set, tests
 * shorten them. */
struct DataChildTimes {
    u32 idleMillis;        /* runBackupChild: PROT_WAIT after this long without an order (10000) */
    u32 parentWaitMillis;  /* netLongWaitForParent: one round (13000) */
};
extern DataChildTimes dataChildTimes;

/* 0 when sock is readable within the network time-out (getNetTimeout,
 * the configured `timeout`); else 1, logged as "timeout after (%d)
 * seconds waiting for response from host" or the failure of the wait. */
int waitForHost(int sock);

/*
 * The server's next code on sock within the network time-out
 * (getNetTimeout, the configured `timeout`).  A PROT_ENCRYPTED_MSG is read
 * (at most ENC_MSG_BUF_SIZE bytes) and decrypted into m, and its inner code
 * is the answer, with m's cursor just after it; any other code is the
 * answer as it is.  PROT_ERROR_CLOSING from the server, a time-out, a
 * failed read, a message that does not decrypt or holds no code: 1.
 */
int waitForReply(int sock, EncMsg *m, u32 *code);

/*
 * Waits for input from the parent (on pipes->childRead) in rounds of
 * dataChildTimes.parentWaitMillis, sending a bare PROT_WAIT to the server
 * on sock after each round that passes without it.  0 when input (or the
 * parent's end of the pipe) is there; 1 when the wait or a PROT_WAIT
 * fails.
 */
int netLongWaitForParent(ChildPipes *pipes, int sock);

#endif
