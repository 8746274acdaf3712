/*
 * The unauthenticated phase of a connection: its deadline, and the word
 * to the listener that it is over.
 *
 * A backup server has the login grace time (the setting logingracetime)
 * from the start of the connection to pass the agent's challenge: the
 * versions, the keys and the challenge, however slowly each piece comes.
 * At the deadline the connection process ends its network child at once
 * (SIGKILL, from the timer's signal handler, so that nothing the child
 * does or holds -- a read it is stuck in, the log queue's lock -- can put
 * it off), which ends the conversation; the connection then says why.
 * Afterwards the configured time-out alone limits each wait, as before.
 *
 * The listener counts the connections of each address that have not
 * authenticated; a connection process tells it when its server has
 * (notices.h).
 */
#ifndef AGENT_CONN_LOGINGRACE_H
#define AGENT_CONN_LOGINGRACE_H

#include "runtime/types.h"

/* Arms the deadline seconds from now (0: none), with SIGALRM. */
void startLoginGrace(u32 seconds);
/* The network child the deadline ends; 0 for none.  A deadline already
 * past ends it at once. */
void guardNetworkChild(int pid);
/* The server has authenticated: the deadline is off and the listener is
 * told. */
void endLoginGrace(void);
/* The connection is over: no deadline, no child to end. */
void stopLoginGrace(void);
/* 1 when the deadline passed before the server authenticated. */
int loginGraceExpired(void);

#endif
