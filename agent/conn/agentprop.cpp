/*
 * Keeps the per-connection agent state. Each AgentProp made by newAgentProp goes into a
 * process-wide list until freeAgentProp takes it out, so scrubPrivilegedSecrets can drop the RSA
 * key, backup session key, allowed-server list and lock file of every live record at once.
 * getRemoteHost stores the peer's address and port. The encrypt, decrypt and EncMsg helpers all
 * work through the record's netKey and netCtx, so those must be set before any of them is called.
 */
#include "agent/conn/agentprop.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "agent/conn/allowedservers.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* Every AgentProp made and not yet freed in this process. */
static std::vector<AgentProp *> &liveProps()
{
    static std::vector<AgentProp *> v;
    return v;
}

int newAgentProp(AgentProp **out)
{
    AgentProp *p = (AgentProp *)allocZeroedInstance(sizeof(AgentProp), "AgentProp");
    *out = p;
    if (!p)
        return 1;
    // -1 marks an unset descriptor or pid, since zeroed memory would read as descriptor 0;
    // scrubPrivilegedSecrets closes lockFd only when it is not negative.
    p->lockFd = -1;
    p->sockRead = -1;
    p->sockWrite = -1;
    p->pipes.pid = -1;
    p->pipes.parentRead = p->pipes.childWrite = p->pipes.childRead = p->pipes.parentWrite = -1;
    liveProps().push_back(p);
    return 0;
}

void freeAgentProp(AgentProp *prop)
{
    if (!prop)
        return;
    auto &live = liveProps();
    // The record leaves the live list before its fields are freed, so a later scrub never walks a
    // freed record.
    live.erase(std::remove(live.begin(), live.end(), prop), live.end());
    EVP_PKEY_free(prop->rsaKey);
    free(prop->publicKeyText);
    freeSessionKey(prop->backupKey);
    freeSessionKey(prop->netKey);
    EVP_CIPHER_CTX_free(prop->netCtx);
    EVP_PKEY_free(prop->serverKey);
    freeAllowedServers(prop->allowedServers);
    free(prop->peerAddress);
    // The whole struct is wiped before release, including fields not freed above.
    cleanseMemory(prop, sizeof *prop);
    free(prop);
}

void scrubPrivilegedSecrets(void)
{
    for (AgentProp *p : liveProps()) {
        /* Freeing the key wipes its private numbers. */
        EVP_PKEY_free(p->rsaKey);
        // Each pointer is nulled after freeing so that freeAgentProp, run later on the same
        // record, does not free it a second time.
        p->rsaKey = nullptr;
        freeSessionKey(p->backupKey);
        p->backupKey = nullptr;
        freeAllowedServers(p->allowedServers);
        p->allowedServers = nullptr;
        if (p->lockFd >= 0)
            closeFd(p->lockFd, "lock file");
        p->lockFd = -1;
    }
}

int getRemoteHost(AgentProp *prop, int sock)
{
    char *addr = getPeerIpAddress(sock);
    if (!addr) {
        logMessage(0, "dropping connection from remote host (UNKNOWN) port (UNKNOWN)");
        return 1;
    }
    int port;
    if (getPeerPort(sock, &port)) {
        logMessage(0, "dropping connection from remote host (%s) port (UNKNOWN)", addr);
        free(addr);
        return 1;
    }
    // The old address is replaced only once both address and port are known; on either failure the
    // record is left untouched.
    free(prop->peerAddress);
    prop->peerAddress = addr;
    prop->peerPort = (u32)port;
    return 0;
}

int encryptPropMessage(AgentProp *prop, const void *payload, u32 n, u8 *out, u32 *outLen, u32 room)
{
    return encryptMessage(prop->netKey, prop->netCtx, payload, n, out, outLen, room);
}

u8 *decryptPropMessage(AgentProp *prop, const u8 *ciphertext, u32 len, u8 *out, u32 *outLen, u32 room)
{
    return decryptMessage(prop->netKey, prop->netCtx, ciphertext, len, out, outLen, room);
}

int sendEncCodeToChild(AgentProp *prop, u32 code)
{
    u8 payload[4];
    putUINT32BE(payload, code);
    u8 out[64];
    u32 len = 0;
    if (encryptPropMessage(prop, payload, sizeof payload, out, &len, sizeof out)) {
        logMessage(0, "error encrypting message");
        return 1;
    }
    // The marker goes first; if sending it fails, the short-circuit skips the message.
    if (tellChild(&prop->pipes, PROT_ENCRYPTED_MSG) || tellChildMessage(&prop->pipes, out, len)) {
        logMessage(0, "error sending PROT_ENCRYPTED_MSG to child");
        return 1;
    }
    return 0;
}

int newPropEncMsg(AgentProp *prop, EncMsg **out)
{
    return newEncMsg(out, prop->netKey, prop->netCtx);
}

void freePropEncMsg(EncMsg *m)
{
    if (!m)
        return;
    freeEncMsg(m);
    free(m);
}
