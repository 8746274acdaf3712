/*
 * Decides whether a connection's peer is an allowed backup server, either by matching its address
 * against server names that are addresses or by matching the public key it presented. Both checks
 * first reload the allowed-server list into prop through loadForPeer. On a match, rememberServer
 * gives prop->serverKey its own reference to that server's key.
 */
#include "agent/conn/peercheck.h"

#include <string.h>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/conn/allowedservers.h"
#include "runtime/log.h"

/* The first two steps of both checks: a known peer, and a fresh non-empty
 * list in prop. */
static int loadForPeer(AgentProp *prop)
{
    if (!prop->peerAddress || prop->peerPort == 0) {
        logMessage(0, "Unable to determine host's IP or port");
        return 1;
    }
    // The old list is freed and the pointer nulled before reloading, so a failed load leaves prop
    // without the previous list rather than a stale one.
    freeAllowedServers(prop->allowedServers);
    prop->allowedServers = nullptr;
    if (loadAllowedServers(agentOptions, &prop->allowedServers))
        return 1;
    if (prop->allowedServers->count == 0) {
        logMessage(0, "error no backup servers found in (%s)", agentOptions->serverallowdir);
        return 1;
    }
    return 0;
}

/* Makes s the connection's server. */
static void rememberServer(AgentProp *prop, Server *s)
{
    // Taking the new reference before freeing the old one keeps the key alive when s->key already
    // is prop->serverKey, as on a second check of the same peer.
    EVP_PKEY_up_ref(s->key);
    EVP_PKEY_free(prop->serverKey);
    prop->serverKey = s->key;
    logMessage(1, "sending auth challenge for allowed host at (%s) port (%d)", prop->peerAddress,
               (int)prop->peerPort);
}

int authorizeHostByIP(AgentProp *prop)
{
    if (loadForPeer(prop))
        return 1;
    AllowedServers *list = prop->allowedServers;
    for (u32 i = 0; i < list->count; i++) {
        Server *s = list->servers[i];
        if (isServerAddressName(s->name) && strncmp(s->name, prop->peerAddress, SERVER_NAME_MAX) == 0) {
            rememberServer(prop, s);
            return 0;
        }
    }
    logMessage(0, "dropping connection from unknown remote host (%s) port (%d)", prop->peerAddress,
               (int)prop->peerPort);
    return 1;
}

int findAllowedServerByKey(AgentProp *prop, EVP_PKEY *key)
{
    if (loadForPeer(prop))
        return 1;
    AllowedServers *list = prop->allowedServers;
    for (u32 i = 0; i < list->count; i++) {
        if (comparePublicKeys(list->servers[i]->key, key)) {
            rememberServer(prop, list->servers[i]);
            return 0;
        }
    }
    return 1;
}
