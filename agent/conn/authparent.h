/*
 * The privileged side of a connection: it runs the conversation that the
 * network child relays, and authenticates the backup server.
 *
 * What the child may pass up, and when, is the handshake's request table
 * (requesttable.h, rows in authparent.cpp); its handlers move the
 * connection from stage to stage:
 *
 *   start                    PROT_ERROR_CLOSING, PROT_FIN_CLOSING, PROT_VERSION
 *   version accepted         + PROT_OS_INFO
 *   operating system known   + PROT_AUTH_PUBLIC_KEY (once), PROT_GET_AUTH_CHALLENGE (once)
 *   challenge sent           + PROT_AUTH_RESPONSE (once)
 *   server passed            + PROT_AUTH_CHALLENGE (once), encryption on, and the
 *                              encrypted requests of the table handed in
 *
 * A code its rules refuse ends the connection (PROT_REQUEST_INVALID_CLOSING
 * through the child).  A server that fails a challenge, in either
 * direction, ends the connection at once: it never reaches a request.
 *
 * The reader waits at most the configured time-out for the child's next
 * code; until the server has authenticated, the whole conversation has at
 * most the login grace time (logingrace.h), at which the network child is
 * ended at once.  Handlers take the AgentProp as user data; 0 lets the
 * reader go on.
 */
#ifndef AGENT_CONN_AUTHPARENT_H
#define AGENT_CONN_AUTHPARENT_H

#include "agent/conn/agentprop.h"
#include "agent/conn/requesttable.h"
#include "agent/proto/codereader.h"

/* The network session key made for each connection. */
#define NETWORK_KEY_BITS 128

/*
 * Runs the connection in prop (socket set, admission done): the log queue
 * on the socket, the network child, the lock file, the reader.  0 when it
 * ended cleanly, 1 otherwise; either way the network child has been told
 * to end unless it is ending by itself.
 */
int handleRequestParent(AgentProp *prop, const RequestTable *requests);

/*
 * The end of a conversation with a network child that may still run: after
 * a failure it is told PROT_ERROR_CLOSING, after a clean end that it did
 * not announce itself (a request that ended the connection) PROT_CLOSE_CHILD,
 * so that it never waits out a time-out.  A child that exits before it
 * hears it (its end of the pipe closed) is no fault: nothing is logged
 * above the debugging level.  Then the pipes are closed.
 */
void endNetworkChild(AgentProp *prop, int failed);

/* The handshake's plain codes and their rules. */
extern const RequestTable handshakeRequests;

/* The reader of the pipe from the network child at its first stage, serving
 * the handshake and then requests (what handleRequestParent runs); 1 when
 * it cannot be made or a table is unsound (checkRequestTable). */
int newConnectionReader(AgentProp *prop, const RequestTable *requests, CodeReader **out);

int parentTimeoutCallBack(CodeReader *reader, void *prop);
int ErrorClosingParent(CodeEvent *ev, void *prop);
int FinClosingParent(CodeEvent *ev, void *prop);
int AuthVersionParent(CodeEvent *ev, void *prop);
int AuthOperatingSystemParent(CodeEvent *ev, void *prop);
int AuthPublicKeyParent(CodeEvent *ev, void *prop);
int GetAuthChallengeParent(CodeEvent *ev, void *prop);
int AuthResponseParent(CodeEvent *ev, void *prop);
int AuthChallengeParent(CodeEvent *ev, void *prop);

#endif
