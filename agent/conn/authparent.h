/*
 * The privileged side of a connection: it runs the conversation that the
 * network child relays, and authenticates the backup server.
 *
 * The handlers registered on the pipe from the network child follow the
 * handshake stage by stage:
 *
 *   start                    PROT_ERROR_CLOSING, PROT_FIN_CLOSING, PROT_VERSION
 *   after the version        + PROT_OS_INFO
 *   after the OS             + PROT_AUTH_PUBLIC_KEY (recovery mode, or a
 *                              server above 0x0001000E), + PROT_GET_AUTH_CHALLENGE
 *   after the key check      - PROT_AUTH_PUBLIC_KEY
 *   after the challenge      - PROT_GET_AUTH_CHALLENGE, + PROT_AUTH_RESPONSE
 *   server passed            - PROT_AUTH_RESPONSE, + PROT_AUTH_CHALLENGE (once),
 *                              encryption on, + the encrypted request handlers
 *
 * A code with no handler at its stage ends the connection
 * (PROT_REQUEST_INVALID_CLOSING through the child).  A server that fails a
 * challenge, in either direction, ends the connection at once: no request
 * handler is ever registered for it.
 *
 * The reader waits at most the configured time-out for the child's next
 * code.  Handlers take the AgentProp as user data; 0 lets the reader go on.
 */
#ifndef AGENT_AUTHPARENT_H
#define AGENT_AUTHPARENT_H

#include "agent/conn/agentprop.h"
#include "agent/proto/codereader.h"

/* The network session key made for each connection. */
#define NETWORK_KEY_BITS 128

/*
 * Runs the connection in prop (socket set, admission done): the log queue
 * on the socket, the network child, the lock file, the reader.  0 when it
 * ended cleanly, 1 otherwise; either way the network child has been told
 * to end unless it is ending by itself.
 */
int handleRequestParent(AgentProp *prop);

/*
 * The end of a conversation with a network child that may still run: after
 * a failure it is told PROT_ERROR_CLOSING, after a clean end that it did
 * not announce itself (a request that ended the connection) PROT_CLOSE_CHILD,
 * so that it never waits out a time-out.  Then the pipes are closed.
 */
void endNetworkChild(AgentProp *prop, int failed);

/* The reader of the pipe from the network child at its first stage (what
 * handleRequestParent runs); 1 when it cannot be made. */
int newConnectionReader(AgentProp *prop, CodeReader **out);

int parentTimeoutCallBack(CodeReader *reader, void *prop);
int InvalidRequestParent(CodeEvent *ev, void *prop);
int InvalidEncRequestParent(CodeEvent *ev, EncMsg *m, void *prop);
int ErrorClosingParent(CodeEvent *ev, void *prop);
int FinClosingParent(CodeEvent *ev, void *prop);
int AuthVersionParent(CodeEvent *ev, void *prop);
int AuthOperatingSystemParent(CodeEvent *ev, void *prop);
int AuthPublicKeyParent(CodeEvent *ev, void *prop);
int GetAuthChallengeParent(CodeEvent *ev, void *prop);
int AuthResponseParent(CodeEvent *ev, void *prop);
int AuthChallengeParent(CodeEvent *ev, void *prop);

#endif
