/*
 * Whether the peer of a connection is an allowed backup server: by its
 * address (before the handshake, when ipauthentication is on) or by the
 * public key it sends.  Each check loads the allowed-server lists afresh
 * into the connection's record.
 */
#ifndef AGENT_CONN_PEERCHECK_H
#define AGENT_CONN_PEERCHECK_H

#include <openssl/evp.h>

struct AgentProp;

/* 0 when the peer's address is the name of an allowed server, whose key
 * becomes prop->serverKey; else 1. */
int authorizeHostByIP(AgentProp *prop);
/* 0 when an allowed server holds key (prop->serverKey becomes its key); 1,
 * without a line of its own, when none does. */
int findAllowedServerByKey(AgentProp *prop, EVP_PKEY *key);

#endif
