#include "agent/conn/netchild.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/config/config.h"
#include "agent/conn/privsep.h"
#include "agent/conn/waits.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

/* How a step of the conversation ended. */
enum Step { STEP_ON, STEP_FAILED, STEP_DONE };

/* The child's state beside its AgentProp. */
struct NetChild {
    AgentProp *prop;
    int in;          /* socket, read side */
    int out;         /* socket, write side */
    u8 *encMsgBuf;   /* an encrypted message in transit */
    int status;      /* exit status when the conversation is done */
    int hostHeld;    /* a stream began early: the socket is the parent's */
};

/* Logs why a step failed: the caller then takes the error exit. */
static Step failed(const char *why)
{
    logMessage(0, "%s", why);
    return STEP_FAILED;
}

static int readHost(NetChild *c, u32 *v, const char *why)
{
    if (netSafeReadUINT32(c->in, v)) {
        logMessage(0, "%s", why);
        return 1;
    }
    return 0;
}

static Step fromParent(NetChild *c);

/*
 * The host has ended the conversation well: the parent is told.  A parent
 * that has ended it first (an answered request, PROT_CLOSE_CHILD on its
 * way here) has closed its end of the pipe; the word then finds no reader,
 * and that is the same good end.
 */
static Step endedByHost(NetChild *c)
{
    c->status = 0;
    if (tellParentClosing(&c->prop->pipes, PROT_FIN_CLOSING)) {
        logMessage(0, "error sending PROT_FIN_CLOSING to parent");
        c->status = 1;
    }
    return STEP_DONE;
}

/*
 * Passing something up failed: the parent has ended the conversation, and
 * what it told the child first -- a refusal for the host, an answer --
 * waits in the pipe.  It is passed on, so the host hears why, whichever
 * of the two wrote first.
 */
static Step parentGone(NetChild *c, const char *why)
{
    logMessage(0, "%s", why);
    Step s = STEP_ON;
    while (s == STEP_ON && pollInput(c->prop->pipes.childRead, 0) > 0)
        s = fromParent(c);
    return s == STEP_ON ? STEP_FAILED : s;
}

/* A code from the host, then a message of at most max bytes passed to the
 * parent under the same code. */
static Step relayHostMessage(NetChild *c, u32 code, u32 max, u8 *buf, const char *readWhy,
                             const char *codeWhy, const char *msgWhy)
{
    u32 len = 0;
    if (netSafeReadMessage(c->in, buf, max, &len))
        return failed(readWhy);
    if (tellParent(&c->prop->pipes, code))
        return parentGone(c, codeWhy);
    if (tellParentMessage(&c->prop->pipes, buf, len))
        return parentGone(c, msgWhy);
    return STEP_ON;
}

/* ---- the handshake ---- */

static Step exchangeVersions(NetChild *c)
{
    AgentProp *p = c->prop;
    if (sendCode(c->out, PROT_VERSION) || sendCodeNoLogFlush(c->out, AGENT_PROTOCOL_VERSION))
        return failed("error sending protocol version to host");
    u32 code;
    if (readHost(c, &code, "error reading from host"))
        return STEP_FAILED;
    if (code != PROT_VERSION)
        return failed("Protocol version mismatch with connecting host.");
    if (readHost(c, &p->remoteVersion, "error reading from host"))
        return STEP_FAILED;
    if (tellParent(&p->pipes, PROT_VERSION) || tellParent(&p->pipes, p->remoteVersion))
        return STEP_FAILED;

    p->remoteOS = REMOTE_OS_NOT_TOLD;
    if (p->remoteVersion > OS_INFO_MIN_VERSION) {
        if (sendCode(c->out, PROT_OS_INFO))
            return failed("Error sending OS code info to host");
        /* The value right behind its code: no log line between them. */
        if (sendCodeNoLogFlush(c->out, AGENT_OS_LINUX))
            return failed("Error sending OS to host");
        if (readHost(c, &code, "error reading OS info from host"))
            return STEP_FAILED;
        if (code != PROT_OS_INFO)
            return failed("Protocol version mismatch with connecting host.");
        if (readHost(c, &p->remoteOS, "error reading from host"))
            return STEP_FAILED;
    }
    if (tellParent(&p->pipes, PROT_OS_INFO) || tellParent(&p->pipes, p->remoteOS))
        return STEP_FAILED;
    return STEP_ON;
}

int getPublicKey(AgentProp *prop, int recovery)
{
    const int in = prop->sockRead;
    if (!recovery && sendCode(prop->sockWrite, PROT_AUTH_PUBLIC_KEY_REQUESTED)) {
        logMessage(0, "error sending PROT_AUTH_PUBLIC_KEY_REQUESTED to host");
        return 1;
    }
    u32 code;
    if (netSafeReadUINT32(in, &code)) {
        logMessage(0, "error reading public key from host");
        return 1;
    }
    if (code == PROT_ERROR_CLOSING) {
        logMessage(2, "host is not sending further requests because we are in recovery mode");
        return 1;
    }
    if (code != PROT_AUTH_PUBLIC_KEY) {
        logMessage(0, "unexpected response while reading public key from host");
        return 1;
    }
    u32 len;
    if (netSafeReadUINT32(in, &len))
        return 1;
    /* Nothing is allocated for a peer that is not authenticated beyond
     * what the privileged side would take. */
    if (len == 0 || len > HOST_PUBLIC_KEY_MAX) {
        logMessage(0, "public key from host has invalid length (%u)", len);
        return 1;
    }
    u8 *key = (u8 *)allocZeroedInstance(len, "host public key");
    if (!key)
        return 1;
    int rc = netSafeRead(in, key, len) || tellParent(&prop->pipes, PROT_AUTH_PUBLIC_KEY) ||
             tellParentMessage(&prop->pipes, key, len);
    free(key);
    return rc ? 1 : 0;
}

static Step exchangeKeys(NetChild *c)
{
    AgentProp *p = c->prop;
    const int recovery = agentOptions->recovery;
    const bool keyCheck = p->remoteVersion > PUBLIC_KEY_MIN_VERSION;

    if (recovery && sendCode(c->out, PROT_AUTH_RECOVERY_MODE))
        return failed("error sending PROT_AUTH_RECOVERY_MODE to host");
    if (recovery || keyCheck) {
        if (!recovery)
            logDebug(0, "Remote protocol version is recent enough to request public key");
        if (getPublicKey(p, recovery))
            return STEP_FAILED;
    }
    if (keyCheck) {
        u32 code;
        if (readCodeFromParent(&p->pipes, &code))
            return failed("error reading public key check from parent");
        if (code == PROT_ERROR_CLOSING) {
            logDebug(0, "parent's closing, must've failed keycheck");
            return STEP_FAILED;
        }
        if (code != PROT_AUTH_PUBLIC_KEY_OK)
            return failed("error expected request PROT_AUTH_PUBLIC_KEY_OK from parent");
    }

    if (sendMessage(c->out, PROT_AUTH_PUBLIC_KEY, p->publicKeyText, p->publicKeyLen))
        return failed("error sending PROT_AUTH_PUBLIC_KEY to host");
    u32 answer;
    if (readHost(c, &answer, "error reading public key response from host"))
        return STEP_FAILED;
    if (answer == PROT_HOST_INIT_COMPLETE) {
        /* A server that only wanted the agent's key. */
        logMessage(2, "Host initialization complete");
        return endedByHost(c);
    }
    if (answer != PROT_AUTH_PUBLIC_KEY_OK)
        return failed("protocol error");
    return STEP_ON;
}

static Step relayChallenge(NetChild *c)
{
    AgentProp *p = c->prop;
    u32 code;
    if (tellParent(&p->pipes, PROT_GET_AUTH_CHALLENGE) || readCodeFromParent(&p->pipes, &code))
        return failed("error reading request from parent");
    if (code == PROT_ERROR_CLOSING) {
        logDebug(0, "Parent told us to close, probably tried to use key-only verification on an old NVX server");
        return STEP_FAILED;
    }
    if (code != PROT_AUTH_CHALLENGE)
        return failed("error expected request PROT_AUTH_CHALLENGE from parent");
    u8 *buf = (u8 *)allocZeroedInstance(AUTH_CHALLENGE_MAX, "authChallengeBuf");
    if (!buf)
        return STEP_FAILED;
    u32 len = 0;
    Step s = STEP_ON;
    if (readMessageFromParent(&p->pipes, buf, AUTH_CHALLENGE_MAX, &len))
        s = failed("error reading PROT_AUTH_CHALLENGE from parent");
    else if (sendMessage(c->out, PROT_AUTH_CHALLENGE, buf, len))
        s = failed("error sending authentication challenge to host");
    free(buf);
    return s;
}

/* ---- the relay ---- */

/* A message of at most max bytes from the parent, sent to the host under
 * code. */
static Step relayParentMessage(NetChild *c, u32 code, u32 max, u8 *buf, const char *readWhy,
                               const char *sendWhy)
{
    u32 len = 0;
    if (readMessageFromParent(&c->prop->pipes, buf, max, &len))
        return failed(readWhy);
    if (sendMessage(c->out, code, buf, len))
        return failed(sendWhy);
    return STEP_ON;
}

static Step fromParent(NetChild *c)
{
    AgentProp *p = c->prop;
    u32 code;
    if (readCodeFromParent(&p->pipes, &code))
        return failed("error reading from parent");
    char readWhy[64], sendWhy[64];
    switch (code) {
    case PROT_AUTH_RESPONSE: {
        snprintf(readWhy, sizeof readWhy, "error reading code (%x) from parent", code);
        snprintf(sendWhy, sizeof sendWhy, "error sending msg (%x) to host", code);
        u8 *buf = (u8 *)allocZeroedInstance(AUTH_CHALLENGE_MAX, "authChallengeBuf");
        if (!buf)
            return STEP_FAILED;
        Step s = relayParentMessage(c, code, AUTH_CHALLENGE_MAX, buf, readWhy, sendWhy);
        free(buf);
        return s;
    }
    case PROT_AUTH_OK:
        logMessage(2, "host (%s) port (%d) authentication successful", p->peerAddress, (int)p->peerPort);
        if (sendCode(c->out, PROT_AUTH_OK))
            return STEP_FAILED;
        p->authenticated = 1;
        setWriteTimeout((int)agentOptions->timeout);
        return STEP_ON;
    case PROT_AUTH_FAILED:
        logMessage(0, "host (%s) port (%d) failed authentication", p->peerAddress, (int)p->peerPort);
        sendCode(c->out, PROT_AUTH_FAILED);
        return STEP_FAILED;
    case PROT_ENCRYPTED_MSG:
        return relayParentMessage(c, code, ENC_MSG_MAX, c->encMsgBuf,
                                  "error reading PROT_ENCRYPTED_MSG from parent",
                                  "error sending PROT_ENCRYPTED_MSG to host");
    case PROT_CLOSE_CHILD:
        /* The parent takes the socket over: not a byte more from here. */
        c->status = 0;
        return STEP_DONE;
    case PROT_ERROR_CLOSING:
        sendCode(c->out, PROT_ERROR_CLOSING);
        c->status = 1;
        return STEP_DONE;
    case PROT_REQUEST_INVALID_CLOSING:
        sendCode(c->out, PROT_REQUEST_INVALID_CLOSING);
        return STEP_FAILED;
    default:
        logMessage(0, "invalid request from parent (%u)", code);
        return STEP_FAILED;
    }
}

static Step fromHost(NetChild *c)
{
    AgentProp *p = c->prop;
    u32 code;
    if (readHost(c, &code, "error reading from host"))
        return STEP_FAILED;
    switch (code) {
    case PROT_AUTH_CHALLENGE:
    case PROT_AUTH_RESPONSE: {
        const bool challenge = code == PROT_AUTH_CHALLENGE;
        u8 *buf = (u8 *)allocZeroedInstance(AUTH_CHALLENGE_MAX, "authChallengeBuf");
        if (!buf)
            return STEP_FAILED;
        Step s = relayHostMessage(
            c, code, AUTH_CHALLENGE_MAX, buf,
            challenge ? "error reading PROT_AUTH_CHALLENGE from host" : "error reading PROT_AUTH_RESPONSE from host",
            challenge ? "error sending PROT_AUTH_CHALLENGE to parent" : "error sending PROT_AUTH_RESPONSE to parent",
            challenge ? "error sending PROT_AUTH_CHALLENGE to parent" : "error sending PROT_AUTH_RESPONSE to parent");
        free(buf);
        return s;
    }
    case PROT_ENCRYPTED_MSG:
        if (!p->authenticated)
            return failed("protocol error");
        return relayHostMessage(c, code, ENC_MSG_MAX, c->encMsgBuf, "error reading PROT_ENCRYPTED_MSG from host",
                                "error sending PROT_ENCRYPTED_MSG request to parent",
                                "error sending PROT_ENCRYPTED_MSG msg to parent");
    case PROT_AUTH_OK:
        return STEP_ON;
    case PROT_AUTH_FAILED:
        return STEP_FAILED;
    case PROT_ERROR_CLOSING:
        logDebug(0, "child (%d) got exit command from host, reason (error)", (int)getpid());
        return STEP_FAILED;
    case PROT_FILE_STRM_HEADER:
        /* A file restore's stream may follow its request at once, before
         * the parent has taken the socket over.  The code goes up, and not
         * a byte more is read here: the rest is the parent's. */
        if (!p->authenticated)
            return failed("protocol error");
        if (tellParent(&p->pipes, PROT_FILE_STRM_HEADER))
            return failed("error sending PROT_FILE_STRM_HEADER to parent");
        c->hostHeld = 1;
        return STEP_ON;
    case PROT_FIN_CLOSING:
        return endedByHost(c);
    default:
        logMessage(0, "invalid request from host (%u)", code);
        return STEP_FAILED;
    }
}

static Step relay(NetChild *c)
{
    const int timeout = (int)agentOptions->timeout;
    for (;;) {
        struct pollfd fds[2] = {{c->prop->pipes.childRead, POLLIN, 0}, {c->in, POLLIN, 0}};
        long long ms = (long long)timeout * 1000;
        int rc = waitInterrupted() ? -1 : poll(fds, c->hostHeld ? 1 : 2, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms);
        if (rc < 0 && waitInterrupted()) {
            logMessage(0, "Backup agent interrupted by signal");
            return STEP_FAILED;
        }
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            logErrno(0, errno, "select waiting for input from host failed");
            return STEP_FAILED;
        }
        if (rc == 0) {
            logMessage(0, "timeout after (%d) seconds waiting for response from host", timeout);
            return STEP_FAILED;
        }
        /* The parent's word first: it may end the conversation. */
        if (fds[0].revents) {
            Step s = fromParent(c);
            if (s != STEP_ON)
                return s;
        }
        if (!c->hostHeld && fds[1].revents) {
            Step s = fromHost(c);
            if (s != STEP_ON)
                return s;
        }
    }
}

int closeAndWaitForParent(AgentProp *prop)
{
    sendCode(prop->sockWrite, PROT_ERROR_CLOSING);
    /* A parent that has ended the conversation itself has nothing more to
     * hear: the failure that brought the child here is logged already. */
    tellParentClosing(&prop->pipes, PROT_ERROR_CLOSING);
    const int timeout = (int)agentOptions->timeout;
    struct pollfd p = {prop->pipes.childRead, POLLIN, 0};
    long long ms = (long long)timeout * 1000;
    int rc;
    do {
        rc = poll(&p, 1, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms);
    } while (rc < 0 && errno == EINTR && !waitInterrupted());
    if (rc < 0 && waitInterrupted())
        return 1;
    if (rc < 0) {
        logErrno(0, errno, "select waiting for input from parent failed");
        return 1;
    }
    if (rc == 0) {
        logMessage(0, "timeout after (%d) seconds waiting for parent to exit", timeout);
        return 1;
    }
    return 0;
}

int handleRequestChild(AgentProp *prop)
{
    NetChild c = {prop, prop->sockRead, prop->sockWrite, nullptr, 1, 0};
    logMessage(2, "%s", AGENT_RELEASE);
    c.encMsgBuf = (u8 *)allocZeroedInstance(ENC_MSG_MAX, "encMsgBuf");
    Step s = c.encMsgBuf ? exchangeVersions(&c) : STEP_FAILED;
    if (s == STEP_ON)
        s = exchangeKeys(&c);
    if (s == STEP_ON)
        s = relayChallenge(&c);
    if (s == STEP_ON)
        s = relay(&c);
    if (s == STEP_FAILED) {
        closeAndWaitForParent(prop);
        c.status = 1;
    }
    free(c.encMsgBuf);
    return c.status;
}

int forkHandleRequestChild(AgentProp *prop)
{
    /* The socket is all the child takes along. */
    const int keep[] = {prop->sockRead, prop->sockWrite};
    int r = forkPrivSepChild(&prop->pipes, keep, 2);
    if (r < 0)
        return 1;
    if (r == 1) {
        logDebug(4, "Parent pipe reads on fd (%d) and writes on fd (%d)", prop->pipes.parentRead,
                 prop->pipes.parentWrite);
        return 0;
    }
    openSyslog();
    setProcTitle("%s", "[net]");
    /* What it writes to the server goes within the login grace time until
     * the server has authenticated, then within the time-out. */
    const AgentOptions *o = agentOptions;
    setWriteTimeout((int)(o->loginGraceTime ? o->loginGraceTime : o->timeout));
    logDebug(4, "Child pipe reads on fd (%d) and writes on fd (%d)", prop->pipes.childRead, prop->pipes.childWrite);
    int status = handleRequestChild(prop);
    logDebug(6, "child (%u) exited status=%d", (unsigned)getpid(), status);
    _exit(status);
}
