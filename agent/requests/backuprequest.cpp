#include "agent/requests/backuprequest.h"

#include <stdlib.h>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/engine/backup.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/driverclient.h"
#include "agent/machine/mysql.h"
#include "agent/proto/protocol.h"
#include "agent/requests/backupread.h"
#include "agent/requests/datarequest.h"
#include "runtime/log.h"

/* The instances' descriptions, after the acceptance (servers above
 * BU_MYSQL_XML_MIN_VERSION).  An instance that cannot describe itself is
 * marked failed and sent "<ERROR/>". */
static int sendMySQLInstanceXML(AgentProp *prop, BURequest *req)
{
    EncMsg *m = nullptr;
    if (newEncMsg(&m, prop->netKey, prop->netCtx))
        return 1;
    int rc = 0;
    encMsgClear(m);
    // A negative mysqlCount is sent as 0, matching the loop below, which then runs no times.
    if (encMsgPutUINT32(m, req->mysqlCount > 0 ? (u32)req->mysqlCount : 0) || sendEncMsg(m, prop->sockWrite))
        rc = 1;
    // The loop stops at the first failed put or send.
    for (s32 i = 0; rc == 0 && i < req->mysqlCount; i++) {
        char *xml = nullptr;
        // The return value is not used; a null xml alone selects "<ERROR/>".
        getMySQLInstanceXML(req->mysqlInstances[i], &xml, prop->sockWrite);
        encMsgClear(m);
        if (encMsgPutString(m, xml ? xml : "<ERROR/>") || sendEncMsg(m, prop->sockWrite))
            rc = 1;
        free(xml);
    }
    freeEncMsg(m);
    free(m);
    if (rc)
        logMessage(0, "error sending MySQL instance descriptions to host");
    return rc;
}

/* Reading and checking, before anything is accepted: 0 to go on. */
static int readAndCheck(AgentProp *prop, EncMsg *m, BURequest *req)
{
    logDebug(3, "reading backup request (readBackupRequest)");
    if (readBackupRequest(m, prop->remoteVersion, req)) {
        logMessage(0, "error reading backup request from server");
        return 1;
    }
    // These are set after reading and before validation, since the Blowfish rule checks backupKey.
    req->rsaKey = prop->rsaKey;
    req->backupKey = prop->backupKey;
    req->maxcacheblocks = agentOptions->maxcacheblocks;
    if (validateBackupRequest(req))
        return refuseDataRequest(prop, "backup request parameters invalid");
    // This is only a warning: the backup still goes on with no instances configured.
    if (req->mysqlCount <= 0 && findRunningMySQL(req->buDevice)) {
        logMessage(1, "Running MySQL instance detected.  MySQL data will be inconsistent!");
        logMessage(1, "Please configure MySQL instances in NVX Server");
    }
    return 0;
}

int backupRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    BURequest *req = nullptr;
    int failed = 1;
    int socketTaken = 0;
    if (loadModuleIfNeeded(agentOptions))
        goto out;
    if (newBURequest(&req) || readAndCheck(prop, m, req))
        goto out;
    if (acceptDataRequest(prop, "Backup request accepted.  Starting backup.", "[backup]"))
        goto out;
    setBackupChildCallBacks(req);
    // Set before the hand-over, so a failed takeSocketFromNetChild also ends with
    // PROT_ERROR_CLOSING.
    socketTaken = 1;
    if (takeSocketFromNetChild(prop))
        goto out;
    if (prop->remoteVersion > BU_MYSQL_XML_MIN_VERSION && sendMySQLInstanceXML(prop, req))
        goto out;
    // failed stays 1 on every goto above.
    failed = backupRequest(req, prop) ? 1 : 0;
out:
    freeBURequest(req);
    /* The failure line on every path; PROT_ERROR_CLOSING from here only
     * once the socket is ours: before, the network child ends the
     * connection with it itself. */
    return endDataRequest(ev, prop, failed, PROT_BACKUP_FINISHED, "Backup failed.", socketTaken);
}
