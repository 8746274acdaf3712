#include "agent/conn/authparent.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "agent/conn/allowedservers.h"
#include "agent/conn/logingrace.h"
#include "agent/config/config.h"
#include "agent/conn/netchild.h"
#include "agent/conn/peercheck.h"
#include "agent/conn/requesttable.h"
#include "agent/conn/waits.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "runtime/process.h"

static AgentProp *propOf(void *userData)
{
    return (AgentProp *)userData;
}

/* Logs why and fails the handler. */
static int fail(const char *why)
{
    logMessage(0, "%s", why);
    return 1;
}

/* ---- defaults and ends ---- */

int parentTimeoutCallBack(CodeReader *, void *userData)
{
    logMessage(0, "timeout after (%d) seconds waiting for response from child", (int)((childWordMillis() + 999) / 1000));
    if (userData)
        propOf(userData)->childSilent = 1;
    return 1;
}

int ErrorClosingParent(CodeEvent *, void *userData)
{
    logDebug(0, "parent (%d) got exit command from child, reason (error)", (int)getpid());
    propOf(userData)->childEnding = 1;
    return 1;
}

int FinClosingParent(CodeEvent *ev, void *userData)
{
    logDebug(0, "parent (%d) got exit command from child, reason (finished)", (int)getpid());
    propOf(userData)->childEnding = 1;
    ev->reader->done = 1;
    return 0;
}

/* ---- the handshake ---- */

int AuthVersionParent(CodeEvent *, void *userData)
{
    AgentProp *p = propOf(userData);
    if (readCodeFromChild(&p->pipes, &p->remoteVersion))
        return 1;
    logDebug(0, "Host is using protocol version %i.%i", (int)(p->remoteVersion >> 16),
             (int)(p->remoteVersion & 0xFFFF));
    if (p->remoteVersion < MIN_SERVER_PROTOCOL_VERSION)
        return fail("NVX Server protocol version is incompatible.  The NVX Server will need to be upgraded to "
                    "the latest version.");
    reachStage(p, CONN_VERSION);
    return 0;
}

int AuthOperatingSystemParent(CodeEvent *, void *userData)
{
    AgentProp *p = propOf(userData);
    if (readCodeFromChild(&p->pipes, &p->remoteOS))
        return 1;
    if (p->remoteOS == 0)
        logDebug(0, "Remote host is on Windows");
    else if (p->remoteOS == 1)
        logDebug(0, "Remote host is on Linux");
    else
        logDebug(0, "Remote host OS is Unknown");
    reachStage(p, CONN_OS);
    return 0;
}

static void takeServerKey(AgentProp *p, EVP_PKEY *key)
{
    EVP_PKEY_free(p->serverKey);
    p->serverKey = key;
}

static int refuseUnknownHost(AgentProp *p)
{
    logMessage(0, "dropping connection from unknown remote host (%s) port (%d)", p->peerAddress, (int)p->peerPort);
    return 1;
}

/*
 * In disaster recovery mode the server's key is taken as it is only on a
 * machine that has no allowed server at all (a rescue system); where
 * servers are installed, the key must be one of theirs.
 */
static int checkRecoveryKey(AgentProp *p, EVP_PKEY *key)
{
    u32 count = 0;
    if (countAllowedServers(agentOptions, &count))
        return 1;
    if (count == 0) {
        logMessage(1, "no allowed backup servers installed: taking the host's public key unchecked in disaster "
                      "recovery mode");
        EVP_PKEY_up_ref(key);
        takeServerKey(p, key);
        return 0;
    }
    if (findAllowedServerByKey(p, key))
        return refuseUnknownHost(p);
    p->serverKeyAllowed = 1;
    return 0;
}

/* Checks the received key against what this connection must accept. */
static int checkServerKey(AgentProp *p, EVP_PKEY *key)
{
    if (agentOptions->recovery)
        return checkRecoveryKey(p, key);
    if (!p->serverKey) {
        logDebug(0, "Checking to see if the public key is allowed");
        if (findAllowedServerByKey(p, key))
            return refuseUnknownHost(p);
    } else if (!comparePublicKeys(p->serverKey, key)) {
        return fail("public key received from server does not match stored key");
    }
    p->serverKeyAllowed = 1;
    return 0;
}

int AuthPublicKeyParent(CodeEvent *, void *userData)
{
    AgentProp *p = propOf(userData);
    u8 *text = (u8 *)allocZeroedInstance(HOST_PUBLIC_KEY_MAX, "host public key");
    if (!text)
        return 1;
    u32 len = 0;
    EVP_PKEY *key = nullptr;
    int rc = 1;
    if (readMessageFromChild(&p->pipes, text, HOST_PUBLIC_KEY_MAX, &len))
        logMessage(0, "error reading public key from child");
    else if (readPublicKeyText(text, len, &key))
        logMessage(0, "error reading server public key");
    else
        rc = checkServerKey(p, key);
    free(text);
    EVP_PKEY_free(key);
    if (rc)
        return 1;
    if (p->remoteVersion > PUBLIC_KEY_MIN_VERSION && tellChild(&p->pipes, PROT_AUTH_PUBLIC_KEY_OK))
        return fail("error sending public key check to child");
    return 0;
}

/* Wraps key for the server and tells the child code and the KeyMsg (of
 * *len bytes); 1 after the line of the step that failed. */
static int tellChildKeyMsg(AgentProp *p, const SessionKey *key, u32 code, const char *codeWhy, const char *msgWhy,
                           u16 *len)
{
    u8 *msg = nullptr;
    if (encryptSessionKey(p->serverKey, key, &msg, len))
        return fail("error encrypting authentication challenge to child");
    int rc = 1;
    if (tellChild(&p->pipes, code))
        logMessage(0, "%s", codeWhy);
    else if (tellChildMessage(&p->pipes, msg, *len))
        logMessage(0, "%s", msgWhy);
    else
        rc = 0;
    free(msg);
    return rc;
}

int GetAuthChallengeParent(CodeEvent *, void *userData)
{
    AgentProp *p = propOf(userData);
    logDebug(0, "checking public key");
    if (!p->serverKey)
        return fail("You must upgrade your NVX server to support setting VerifyRemoteAddress to no.");
    freeSessionKey(p->netKey);
    p->netKey = nullptr;
    if (!p->netCtx)
        p->netCtx = EVP_CIPHER_CTX_new();
    if (!p->netCtx || newSessionKey(&p->netKey, 1))
        return fail("error allocating network encryption key");
    if (generateSessionKey(p->netKey, NETWORK_KEY_BITS))
        return fail("error generating network encryption key");
    u16 len;
    if (tellChildKeyMsg(p, p->netKey, PROT_AUTH_CHALLENGE, "error sending authentication challenge code to child",
                        "error sending authentication challenge message to child", &len))
        return 1;
    reachStage(p, CONN_CHALLENGE);
    return 0;
}

/* Reads a challenge or response message from the child and unwraps it
 * with the agent's private key into a new *key (freed by the caller).
 * 1 when it cannot be read, 2 when it does not unwrap. */
static int readKeyMsg(AgentProp *p, SessionKey **key)
{
    u8 msg[AUTH_CHALLENGE_MAX];
    u32 len = 0;
    *key = nullptr;
    if (readMessageFromChild(&p->pipes, msg, sizeof msg, &len))
        return fail("error reading PROT_AUTH_RESPONSE from child");
    if (newSessionKey(key, 0))
        return fail("error allocating KeyMsg");
    return decryptSessionKey(p->rsaKey, *key, msg, (u16)len) ? 2 : 0;
}

/* The server sent back exactly the key of the challenge. */
static bool sameKey(const SessionKey *a, const SessionKey *b)
{
    return a->keyType == b->keyType && a->keyLen == b->keyLen && a->ivLen == b->ivLen &&
           CRYPTO_memcmp(a->iv, b->iv, a->ivLen) == 0 && CRYPTO_memcmp(a->key, b->key, a->keyLen) == 0;
}

int AuthResponseParent(CodeEvent *ev, void *userData)
{
    AgentProp *p = propOf(userData);
    SessionKey *answer = nullptr;
    int rc = readKeyMsg(p, &answer);
    const bool passed = rc == 0 && sameKey(answer, p->netKey);
    freeSessionKey(answer);
    if (rc == 1)
        return 1;
    if (!passed) {
        /* Nothing more for a server that did not prove its key. */
        tellChild(&p->pipes, PROT_AUTH_FAILED);
        return 1;
    }
    endLoginGrace();
    setPipeReadTimeout((int)agentOptions->timeout);
    setWriteTimeout((int)agentOptions->timeout);
    if (tellChild(&p->pipes, PROT_AUTH_OK))
        return 1;
    p->authenticated = 1;
    setProcTitle("%s", "[authenticated]");
    if (enableCodeReaderEncryption(ev->entry, p->netKey, p->netCtx))
        return 1;
    reachStage(p, CONN_AUTHENTICATED);
    return 0;
}

int AuthChallengeParent(CodeEvent *, void *userData)
{
    AgentProp *p = propOf(userData);
    SessionKey *key = nullptr;
    u16 len = 0;
    int rc = readKeyMsg(p, &key);
    if (rc == 2)
        tellChild(&p->pipes, PROT_AUTH_FAILED);
    if (rc == 0)
        rc = tellChildKeyMsg(p, key, PROT_AUTH_RESPONSE, "error sending authentication response code to child",
                             "error sending authentication response message to child", &len);
    freeSessionKey(key);
    if (rc)
        return 1;
    logDebug(0, "sent PROT_AUTH_RESPONSE to child of size (%d)", (int)len);
    return 0;
}

/* ---- the handshake's table ---- */

/*
 * The plain codes the network child passes up, each open from the stage
 * the handshake has reached (the handlers above move it on).  The version
 * and the operating system may come again; the key, the two challenges and
 * the answer once.  The public key is looked at only from servers that send
 * it, those above protocol 0x0001000E: every server whose version was
 * accepted is one of them.
 */
static const PrivRequest handshakeRows[] = {
    {PROT_ERROR_CLOSING, "PROT_ERROR_CLOSING", ErrorClosingParent, nullptr, CONN_START, REQUEST_WHILE_BACKUP},
    {PROT_FIN_CLOSING, "PROT_FIN_CLOSING", FinClosingParent, nullptr, CONN_START, REQUEST_WHILE_BACKUP},
    {PROT_VERSION, "PROT_VERSION", AuthVersionParent, nullptr, CONN_START, REQUEST_WHILE_BACKUP},
    {PROT_OS_INFO, "PROT_OS_INFO", AuthOperatingSystemParent, nullptr, CONN_VERSION, REQUEST_WHILE_BACKUP},
    {PROT_AUTH_PUBLIC_KEY, "PROT_AUTH_PUBLIC_KEY", AuthPublicKeyParent, nullptr, CONN_OS,
     REQUEST_ONCE | REQUEST_WHILE_BACKUP},
    {PROT_GET_AUTH_CHALLENGE, "PROT_GET_AUTH_CHALLENGE", GetAuthChallengeParent, nullptr, CONN_OS,
     REQUEST_ONCE | REQUEST_WHILE_BACKUP},
    {PROT_AUTH_RESPONSE, "PROT_AUTH_RESPONSE", AuthResponseParent, nullptr, CONN_CHALLENGE,
     REQUEST_ONCE | REQUEST_WHILE_BACKUP},
    {PROT_AUTH_CHALLENGE, "PROT_AUTH_CHALLENGE", AuthChallengeParent, nullptr, CONN_AUTHENTICATED,
     REQUEST_ONCE | REQUEST_WHILE_BACKUP},
};

const RequestTable handshakeRequests = {handshakeRows, sizeof handshakeRows / sizeof handshakeRows[0]};

/* ---- the conversation ---- */

void endNetworkChild(AgentProp *prop, int failed)
{
    ChildPipes *pipes = &prop->pipes;
    /* A child may exit between the look and the word: then its end of the
     * pipe is closed, which is no fault. */
    if (!prop->childEnding && pipes->parentWrite >= 0 && !checkChildExitPID(pipes)) {
        tellChildClosing(pipes, failed ? PROT_ERROR_CLOSING : PROT_CLOSE_CHILD);
        prop->childEnding = 1;
    }
    /* A child waiting for its parent sees the end of the pipe at once. */
    closeFd(pipes->parentWrite, "write fd of pipe parent writes to");
    closeFd(pipes->parentRead, "read fd of pipe parent reads from");
    pipes->parentWrite = -1;
    pipes->parentRead = -1;
}

int newConnectionReader(AgentProp *prop, const RequestTable *requests, CodeReader **out)
{
    *out = nullptr;
    if (checkRequestTable(&handshakeRequests, 0) || checkRequestTable(requests, 1))
        return 1;
    prop->handshake = &handshakeRequests;
    prop->requests = requests;
    CodeReader *r = nullptr;
    CodeReaderFd *e = nullptr;
    if (newCodeReader(&r))
        return 1;
    *out = r;
    setCodeReaderUserData(r, prop);
    const u32 wordMillis = childWordMillis();
    setCodeReaderTimeout(r, CODE_READER_TIMEOUT_EACH_WAIT, (int)(wordMillis / 1000), (int)(wordMillis % 1000) * 1000,
                         parentTimeoutCallBack);
    if (addCodeReaderFd(r, prop->pipes.parentRead, CODE_READER_PIPE, &e))
        return 1;
    setDefaultCodeHandler(e, dispatchPlainCode);
    setDefaultEncCodeHandler(e, dispatchEncryptedRequest);
    return 0;
}

/* Once the network child is gone the host is told the connection ends,
 * without waiting on a host that does not read. */
static void tellHostAfterChild(AgentProp *prop)
{
    waitForChildExit(prop->pipes.pid);
    if (checkChildExitPID(&prop->pipes) && prop->sockWrite >= 0 && setNonBlock(prop->sockWrite) == 0)
        sendCode(prop->sockWrite, PROT_ERROR_CLOSING);
}

/* The server did not authenticate in time: its network child was ended at
 * the deadline. */
static void endUnauthenticated(AgentProp *prop)
{
    const AgentOptions *o = agentOptions;
    logMessage(0, "host (%s) port (%d) did not authenticate within (%u) seconds", prop->peerAddress,
               (int)prop->peerPort, o->loginGraceTime);
    tellHostAfterChild(prop);
}

/*
 * A child that let a read or a write of its pipe, or the wait for its next
 * word, or its hold on the log queue's lock run out of time is ended at
 * once, not given the time a child that is told to close has.  (A
 * connection asked to stop by a signal tells its child to close and gives
 * it a moment: waitForChildExit.)  1 when it was ended.
 */
static int endStalledChild(AgentProp *prop)
{
    const char *why = pipeReadTimedOut() ? "it stopped in the middle of a code or a message"
                      : writeTimedOut()   ? "it stopped reading its pipe"
                      : logQueueFaulted() ? "it broke or kept the log queue in shared memory"
                      : prop->childSilent ? "nothing came from it within the time-out"
                                          : nullptr;
    ChildPipes *pipes = &prop->pipes;
    if (!why || pipes->pid <= 0 || checkChildExitPID(pipes))
        return 0;
    logMessage(0, "ending unprivileged child (%d) at once: %s", pipes->pid, why);
    kill(pipes->pid, SIGKILL);
    prop->childEnding = 1;
    return 1;
}

int handleRequestParent(AgentProp *prop, const RequestTable *requests)
{
    const AgentOptions *o = agentOptions;
    CodeReader *reader = nullptr;
    bool forked = false;
    int rc = 1;
    startLoginGrace(o->loginGraceTime);
    watchChildConnection(prop->sockRead);
    if (createLogBuffer(prop->sockWrite, o->cachedir))
        goto out;
    if (forkHandleRequestChild(prop))
        goto out;
    forked = true;
    guardNetworkChild(prop->pipes.pid);
    /* The child's pipe is read and written within the login grace time
     * until the server has authenticated, then within the time-out. */
    setPipeReadTimeout((int)(o->loginGraceTime ? o->loginGraceTime : o->timeout));
    setWriteTimeout((int)(o->loginGraceTime ? o->loginGraceTime : o->timeout));
    if (createFile(o->lockfile, &prop->lockFd))
        goto out;
    setProcTitle("%s", "[auth]");
    if (newConnectionReader(prop, requests, &reader))
        goto out;
    rc = readCodes(reader);
out:
    setProcTitle("%s", "[shutting down]");
    freeCodeReader(reader);
    const bool stalled = forked && rc && endStalledChild(prop);
    if (forked)
        endNetworkChild(prop, rc);
    if (forked && loginGraceExpired())
        endUnauthenticated(prop);
    else if (stalled && prop->childSilent)
        tellHostAfterChild(prop);
    stopLoginGrace();
    return rc;
}
