/*
 * The record of one connection (AgentProp).
 *
 * The daemon makes one AgentProp before its accept loop, loads the agent's
 * keys into it, and every connection process inherits it and fills in its
 * peer, its network child and, during the handshake, the server's key and
 * the network session key.
 *
 * Every live AgentProp of a process is known to forkPrivSepChild, which
 * wipes its secrets in each unprivileged child before the child drops
 * root (scrubPrivilegedSecrets).
 *
 * Results: 0 success, 1 failure (logged), unless noted.
 */
#ifndef AGENT_CONN_AGENTPROP_H
#define AGENT_CONN_AGENTPROP_H

#include <openssl/evp.h>

#include "agent/conn/pipes.h"
#include "agent/proto/keys.h"
#include "runtime/types.h"

struct AllowedServers;
struct RequestTable;

/*
 * How far a connection's handshake has come; each stage includes the ones
 * before it.  The request table (requesttable.h) opens each code at its
 * stage; the handshake's handlers move the connection on.
 */
enum ConnStage {
    CONN_START = 0,       /* nothing received yet */
    CONN_VERSION,         /* the server's protocol version was accepted */
    CONN_OS,              /* its operating system is known */
    CONN_CHALLENGE,       /* the agent's challenge went out */
    CONN_AUTHENTICATED,   /* the server answered it: encrypted requests open */
};

struct AgentProp {
    SessionKey *backupKey;          /* key of the block data; owned */
    EVP_PKEY *rsaKey;               /* the agent's key pair; owned */
    u8 *publicKeyText;              /* PEM of its public half, sent to servers; owned */
    u32 publicKeyLen;
    u32 keysGenerated;              /* initAgentKeys had to make a key */
    AllowedServers *allowedServers; /* loaded by the peer checks; owned */
    int lockFd;                     /* the agent lock file, -1 when not open */
    int sockRead;                   /* the accepted socket, -1 when none */
    int sockWrite;
    char *peerAddress;              /* numeric text; owned */
    u32 peerPort;
    EVP_PKEY *serverKey;            /* the backup server's public key; owned reference */
    int serverKeyAllowed;           /* 1 when serverKey is an allowed server's (not one taken
                                       unchecked in disaster recovery mode) */
    ChildPipes pipes;               /* to the current network or data child */
    SessionKey *netKey;             /* key of PROT_ENCRYPTED_MSG; owned */
    EVP_CIPHER_CTX *netCtx;         /* its cipher context; owned */
    int authenticated;              /* 1 after PROT_AUTH_OK */
    u32 remoteVersion;              /* the server's protocol version */
    u32 remoteOS;                   /* 0 Windows, 1 Linux, 2 not told */
    int childEnding;                /* the network child is ending by itself, or was told to */
    int childSilent;                /* nothing came from it within the time-out */
    ConnStage stage;                /* how far the handshake has come */
    const RequestTable *handshake;  /* the plain codes served (requesttable.h); not owned */
    const RequestTable *requests;   /* the encrypted requests served; not owned */
    u64 usedOnce[2];                /* once-only rows already served: [0] handshake, [1] requests */
};

/* Zeroed record with every descriptor -1. */
int newAgentProp(AgentProp **out);
/* Frees everything the record owns, then the record; null allowed.  It
 * closes no descriptor. */
void freeAgentProp(AgentProp *prop);

/* The peer's numeric address and port on sock into prop. */
int getRemoteHost(AgentProp *prop, int sock);

/*
 * In an unprivileged child, before it drops root: wipes and frees the RSA
 * key pair, the backup key and the allowed-server list of every live
 * AgentProp, and closes its lock file.  The network session key stays: a
 * data child speaks encrypted messages to the server with it.
 */
void scrubPrivilegedSecrets(void);

/* encryptMessage and decryptMessage (see encmsg.h) under the connection's
 * network session key and cipher context. */
int encryptPropMessage(AgentProp *prop, const void *payload, u32 n, u8 *out, u32 *outLen, u32 room);
u8 *decryptPropMessage(AgentProp *prop, const u8 *ciphertext, u32 len, u8 *out, u32 *outLen, u32 room);
/* A new EncMsg under the connection's network session key (newEncMsg);
 * freePropEncMsg frees it whole (null allowed). */
int newPropEncMsg(AgentProp *prop, EncMsg **out);
void freePropEncMsg(EncMsg *m);
/* An encrypted message whose payload is code alone, told to the child as
 * PROT_ENCRYPTED_MSG (an answer such as PROT_AGENT_BUSY). */
int sendEncCodeToChild(AgentProp *prop, u32 code);

#endif
