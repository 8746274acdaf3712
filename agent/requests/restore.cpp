#include "agent/requests/restore.h"

#include "agent/conn/authparent.h"
#include "agent/conn/requesttable.h"
#include "agent/conn/waits.h"
#include "agent/engine/restore.h"
#include "agent/proto/protocol.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

/* Refused by its checks before the socket was taken: the network child,
 * still there, closes the connection with PROT_REQUEST_INVALID_CLOSING. */
static int refuse(CodeEvent *ev, AgentProp *p)
{
    tellChild(&p->pipes, PROT_REQUEST_INVALID_CLOSING);
    p->childEnding = 1;
    ev->reader->done = 1;
    return 1;
}

int restoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    RestoreRequest *req = nullptr;
    if (newRestoreRequest(&req)) {
        ev->reader->done = 1;
        return 1;
    }
    /* A key the request carries replaces the connection's backup key. */
    if (!p->backupKey && newSessionKey(&p->backupKey, 1)) {
        freeRestoreRequestAll(req);
        ev->reader->done = 1;
        return 1;
    }
    if (readRestoreRequest(m, req, p->backupKey)) {
        /* The network child ends the connection with PROT_ERROR_CLOSING. */
        freeRestoreRequestAll(req);
        ev->reader->done = 1;
        return 1;
    }
    if (validateRestoreRequest(req)) {
        logMessage(0, "restore request parameters invalid");
        freeRestoreRequestAll(req);
        return refuse(ev, p);
    }
    if (sendEncCodeToChild(p, PROT_REQUEST_OK)) {
        freeRestoreRequestAll(req);
        ev->reader->done = 1;
        return 1;
    }
    logMessage(2, "Restore request accepted.  Starting restore.");
    setProcTitle("%s", "[restore]");
    req->backupKey = p->backupKey;
    req->rsaKey = p->rsaKey;
    req->childCallBack = netRestoreBlocksCallBack;

    /* The network child relays our answer and ends: the socket is ours. */
    int pid = p->pipes.pid;
    endNetworkChild(p, 0);
    waitForChildExit(pid);

    int rc = restoreRequest(req, p);
    if (rc)
        logMessage(0, "Restore failed.");
    freeRestoreRequestAll(req);
    releaseAgentLock(p);
    sendCode(p->sockWrite, rc ? PROT_ERROR_CLOSING : PROT_RESTORE_FINISHED);
    ev->reader->done = 1;
    return rc;
}
