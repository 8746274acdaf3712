/*
 * Answers a backup server's user-authentication request. It reads the name and password, asks
 * userAuth, builds the answer in m and hands it to the network child. A request that cannot be
 * read, a failed or incomplete authentication, or an answer too large to fit turns into a "not
 * valid" answer with result 1. The reader's done flag is set on every path, so the connection ends
 * either way.
 */
#include <stdlib.h>
#include <string.h>

#include "agent/machine/userauth.h"
#include "agent/requests/service.h"
#include "runtime/buffer.h"
#include "runtime/log.h"

/* The answer: the panel, whether the user is valid and, when it is, its
 * ids and directories. */
static int buildAnswer(EncMsg *m, const AuthResult *r)
{
    encMsgClear(m);
    // Each || stops at the first failed put, so no field is added after a failure and rc stays 1.
    int rc = encMsgPutUINT32(m, getControlPanelType()) || encMsgPutUINT8(m, r->authOk ? 1 : 0);
    if (!r->authOk)
        return rc || encMsgPutUINT32(m, 0) || encMsgPutUINT32(m, 0) || encMsgPutUINT32(m, 0);
    rc = rc || encMsgPutUINT32(m, (u32)r->uid) || encMsgPutUINT32(m, (u32)r->gid) ||
         encMsgPutUINT32(m, r->dirCount);
    for (u32 i = 0; i < r->dirCount && !rc; i++) {
        const UserDir &d = r->dirs[i];
        rc = encMsgPutString(m, d.name) || encMsgPutString(m, d.realPath) || encMsgPutString(m, d.devicePath) ||
             encMsgPutString(m, d.pathInDevice);
    }
    // The size is checked once the whole answer is built, because a user with many directories can
    // outgrow the message.
    if (!rc && !encMsgFits(m)) {
        logMessage(0, "user authentication answer of (%u) directories too large", r->dirCount);
        rc = 1;
    }
    return rc;
}

int userAuthenticateParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    char *user = nullptr, *password = nullptr;
    AuthResult r;
    memset(&r, 0, sizeof r);
    int rc = 0;
    if (encMsgReadPath(m, "username", &user) || encMsgReadStringNoLog(m, "password", &password)) {
        logMessage(0, "user authentication request without its user name and password");
        rc = 1;
    } else if (userAuth(user, password, &r) || !r.complete) {
        rc = 1;
    } else {
        logDebug(0, "auth_ok: %i", r.authOk);
        if (r.authOk) {
            logDebug(0, "uid: %i", r.uid);
            logDebug(0, "gid: %i", r.gid);
        }
    }
    if (rc) {
        logMessage(0, "Error during user authentication");
        r.authOk = 0;
    }
    // When the first build fails, it is retried with authOk cleared. The short "not valid" form
    // carries three zeros and no directories, so it fits where the long form did not.
    int unbuilt = buildAnswer(m, &r);
    if (unbuilt) {
        /* Too many directories to tell: the user is answered as not valid. */
        r.authOk = 0;
        rc = 1;
        unbuilt = buildAnswer(m, &r);
    }
    if (unbuilt || sendEncMsgToChild(m, &p->pipes))
        rc = 1;
    // The password bytes are overwritten before free, so they do not stay readable in freed heap
    // memory.
    if (password) {
        cleanseMemory(password, strlen(password));
        free(password);
    }
    free(user);
    clearAuthResult(&r);
    ev->reader->done = 1;
    return rc;
}
