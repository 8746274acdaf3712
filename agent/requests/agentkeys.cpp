#include <stdlib.h>

#include "agent/config/config.h"
#include "agent/proto/protocol.h"
#include "agent/requests/service.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/process.h"

/* Frees a file's bytes after wiping them. */
static void freeSecret(u8 *bytes, u32 len)
{
    if (bytes)
        cleanseMemory(bytes, len);
    free(bytes);
}

int sendAgentKeys(AgentProp *p, EncMsg *m)
{
    setProcTitle("%s", "[sending keys]");
    u8 *backup = nullptr, *rsa = nullptr;
    u32 backupLen = 0, rsaLen = 0;
    int rc = 1;
    if (readFileToBuffer(agentOptions->sessionkeypath, &backup, &backupLen)) {
        logMessage(0, "Error reading session key from file");
    } else if (readFileToBuffer(agentOptions->rsaprivatekeypath, &rsa, &rsaLen)) {
        logMessage(0, "Error reading rsa key from file");
    } else {
        encMsgClear(m);
        if (encMsgPutUINT32(m, PROT_AGENT_KEYS_RESPONSE) || encMsgPutUINT32(m, rsaLen) ||
            encMsgPutBytes(m, rsa, rsaLen) || encMsgPutUINT32(m, backupLen) || encMsgPutBytes(m, backup, backupLen))
            logMessage(0, "error building the agent keys answer");
        else if (!encMsgFits(m))
            logMessage(0, "agent key files of (%u) and (%u) bytes do not fit one message", rsaLen, backupLen);
        else
            rc = sendEncMsgToChild(m, &p->pipes);
        cleanseMemory(m->msgBuf, m->msgLen);
        encMsgClear(m);
    }
    freeSecret(rsa, rsaLen);
    freeSecret(backup, backupLen);
    return rc;
}

int agentKeysRequestHandler(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    ev->reader->done = 1;
    if (extraDataFromHost(m))
        return 0;
    if (!p->serverKeyAllowed) {
        /* Only disaster recovery mode on a machine with no allowed server
         * takes a server's key unchecked: its holder gets no keys. */
        logMessage(0, "agent keys are sent only to an allowed backup server; this one's key was not checked");
        return 1;
    }
    return sendAgentKeys(p, m);
}
