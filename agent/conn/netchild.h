/*
 * The network child: the unprivileged process that holds the backup
 * server's socket from the start of a connection until a request takes the
 * socket over.
 *
 * It speaks the clear opening of the protocol (versions, operating
 * systems, the recovery notice, the public keys), passes everything that
 * needs a key to the privileged process over the pipes, and then relays
 * the challenges and every PROT_ENCRYPTED_MSG unchanged in both
 * directions.  It holds no private key and decrypts nothing; it relays the
 * server's encrypted messages only after the privileged side has told it
 * PROT_AUTH_OK.
 *
 * Every failure is logged and ends through the error exit: PROT_ERROR_CLOSING
 * to the server and to the privileged process, then a wait (at most the
 * configured time-out) for the privileged process to answer or go.
 */
#ifndef AGENT_CONN_NETCHILD_H
#define AGENT_CONN_NETCHILD_H

#include "agent/conn/agentprop.h"
#include "runtime/types.h"

/* What the agent tells the server about itself. */
#define AGENT_OS_LINUX 1
/* The server's operating system when its protocol is too old to say. */
#define REMOTE_OS_NOT_TOLD 2
/* Servers above this version exchange operating systems. */
#define OS_INFO_MIN_VERSION 0x00010007u
/* Servers above this version send their public key and wait for its check. */
#define PUBLIC_KEY_MIN_VERSION 0x0001000Eu
/* Largest challenge or response message. */
#define AUTH_CHALLENGE_MAX 1024u
/* Largest public key a server may send (the privileged side's limit). */
#define HOST_PUBLIC_KEY_MAX 262144u

/* Forks the network child on prop's pipes: 0 in the connection process (1
 * when the fork failed); the child never returns. */
int forkHandleRequestChild(AgentProp *prop);
/* The child's conversation: the handshake, then the relay; its exit
 * status. */
int handleRequestChild(AgentProp *prop);
/* Reads the server's public key (after asking for it unless in recovery
 * mode) and passes it to the parent; 0 or 1. */
int getPublicKey(AgentProp *prop, int recovery);
/* The error exit; its result is not used. */
int closeAndWaitForParent(AgentProp *prop);

#endif
