#include <stdlib.h>
#include <string.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/requesttable.h"
#include "agent/machine/filerestore.h"
#include "agent/machine/userauth.h"
#include "agent/proto/protocol.h"
#include "agent/requests/datarequest.h"
#include "agent/requests/partcfgfile.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

/*
 * Accepted, then the socket taken over.  There is no ready code: a server
 * may send the stream right behind the request or the acceptance, before
 * the hand-over; the network child then passes the stream header up
 * (conn/netchild) and reads no further.
 */
static int acceptAndTakeSocket(AgentProp *prop, const char *line, const char *title, int *headerRead)
{
    if (sendEncCodeToChild(prop, PROT_REQUEST_OK))
        return 1;
    logMessage(2, "%s", line);
    setProcTitle("%s", title);
    return takeSocketFromNetChildEarly(prop, PROT_FILE_STRM_HEADER, headerRead);
}

/*
 * A restore that failed once the socket was ours ends with
 * PROT_ERROR_CLOSING, which carries the log lines that say why before
 * the connection ends: the server can tell a refusal from a network fault.
 */
static void refusedAfterAcceptance(AgentProp *prop)
{
    sendCode(prop->sockWrite, PROT_ERROR_CLOSING);
}

/* The root file restore once its request is read: accepted, the socket
 * taken over, the restore run.  After success the lock is released and
 * the connection ends; after a failure the lock goes with the connection
 * process. */
static int fileRestoreRequestParent(CodeEvent *ev, AgentProp *prop, FileRestoreRequest *req)
{
    int headerRead = 0;
    if (acceptAndTakeSocket(prop, "File Restore request accepted.  Starting restore.", "[file restore]",
                            &headerRead) != 0) {
        logMessage(0, "File restore failed.");
        return 1;
    }
    if (fileRestoreRequest(req, prop, headerRead) != 0) {
        logMessage(0, "File restore failed.");
        refusedAfterAcceptance(prop);
        return 1;
    }
    releaseAgentLock(prop);
    ev->reader->done = 1;
    return 0;
}

int fileRestoreRequestHandler(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    FileRestoreRequest *req = nullptr;
    int rc = 1;
    logDebug(1, "Reading %d bytes of encrypted data", (int)m->avail);
    if (newFileRestoreRequest(&req))
        return 1;
    if (readFileRestoreRequest(m, req))
        logMessage(0, "error reading file restore request from server");
    else if (m->avail)
        logMessage(0, "(%u) bytes of unexpected input found in server file restore request", m->avail);
    else
        rc = fileRestoreRequestParent(ev, prop, req);
    freeFileRestoreRequest(req);
    return rc;
}

int userFileRestoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    FileRestoreRequest *req = nullptr;
    char *user = nullptr, *password = nullptr;
    int rc = 1;
    int headerRead = 0;
    if (newFileRestoreRequest(&req))
        return 1;
    if (readFileRestoreRequest(m, req)) {
        logMessage(0, "error reading file restore request from server");
        goto out;
    }
    req->userRestore = 1;
    if (encMsgReadPath(m, "username", &user) || encMsgReadStringNoLog(m, "password", &password) ||
        !encMsgAtEnd(m))
        goto out;
    if (userAuth(user, password, &req->auth) || !req->auth.complete) {
        logMessage(0, "Error during user authentication");
        goto out;
    }
    logDebug(1, "auth_ok: %i", (int)req->auth.authOk);
    if (req->auth.authOk != 1) {
        logMessage(0, "User failed authentication during file restore");
        goto out;
    }
    if (acceptAndTakeSocket(prop, "User file Restore request accepted.  Starting restore.", "[user file restore]",
                            &headerRead))
        goto out;
    if (fileRestoreRequest(req, prop, headerRead)) {
        logMessage(0, "User file restore failed.");
        refusedAfterAcceptance(prop);
        goto out;
    }
    ev->reader->done = 1;
    rc = 0;
out:
    if (password) {
        cleanseMemory(password, strlen(password));
        free(password);
    }
    free(user);
    freeFileRestoreRequest(req);
    return rc;
}
