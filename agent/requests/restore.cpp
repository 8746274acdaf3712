#include "agent/requests/restore.h"

#include "agent/engine/restore.h"
#include "agent/requests/restoreread.h"
#include "agent/proto/protocol.h"
#include "agent/requests/datarequest.h"
#include "runtime/log.h"

/* Reading and checking, before anything is accepted: 0 to go on. */
static int readAndCheck(AgentProp *p, EncMsg *m, RestoreRequest *req)
{
    /* A key the request carries replaces the connection's backup key. */
    if (!p->backupKey && newSessionKey(&p->backupKey, 1))
        return 1;
    /* A request that cannot be read: the network child ends the
     * connection with PROT_ERROR_CLOSING. */
    if (readRestoreRequest(m, req, p->backupKey))
        return 1;
    if (validateRestoreRequest(req))
        return refuseDataRequest(p, "restore request parameters invalid");
    return 0;
}

int restoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    RestoreRequest *req = nullptr;
    int failed = 1;
    int socketTaken = 0;
    if (newRestoreRequest(&req) || readAndCheck(p, m, req))
        goto out;
    if (acceptDataRequest(p, "Restore request accepted.  Starting restore.", "[restore]"))
        goto out;
    req->backupKey = p->backupKey;
    req->rsaKey = p->rsaKey;
    req->childCallBack = netRestoreBlocksCallBack;
    /* The network child relays our answer and ends: the socket is ours. */
    socketTaken = 1;
    if (takeSocketFromNetChild(p))
        goto out;
    failed = restoreRequest(req, p) ? 1 : 0;
out:
    freeRestoreRequestAll(req);
    /* As for the backup: the failure line always, PROT_ERROR_CLOSING from
     * here only once the socket is ours. */
    return endDataRequest(ev, p, failed, PROT_RESTORE_FINISHED, "Restore failed.", socketTaken);
}
