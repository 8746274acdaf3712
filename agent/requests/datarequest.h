/*
 * What every data request does around its engine work.  A data request
 * moves data in bulk on the connection's socket: the request table takes
 * the agent lock before its handler runs (conn/requesttable.h), and the
 * handler then
 *
 *   1. reads and checks the request; a request refused here is answered
 *      through the network child (refuseDataRequest: bare
 *      PROT_REQUEST_INVALID_CLOSING), a request that cannot be read ends
 *      with PROT_ERROR_CLOSING;
 *   2. accepts it (acceptDataRequest): an encrypted PROT_REQUEST_OK through
 *      the network child, the accept line, the process title;
 *   3. takes the socket over (takeSocketFromNetChild): the network child is
 *      told PROT_CLOSE_CHILD and waited for; from here only this process
 *      and the data child it may fork talk to the server;
 *   4. runs the engine;
 *   5. ends (endDataRequest): the agent lock is released, then the bare end
 *      code on success, or the failure line and, for requests that send
 *      one, a bare PROT_ERROR_CLOSING; the connection ends.
 *
 * Handlers take the connection's AgentProp as user data.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_REQUESTS_DATAREQUEST_H
#define AGENT_REQUESTS_DATAREQUEST_H

#include "agent/conn/agentprop.h"
#include "agent/proto/codereader.h"
#include "runtime/types.h"

/* Logs why, tells the network child PROT_REQUEST_INVALID_CLOSING; 1. */
int refuseDataRequest(AgentProp *prop, const char *why);

/* The encrypted PROT_REQUEST_OK through the network child, then the
 * accept line (information) and the title. */
int acceptDataRequest(AgentProp *prop, const char *acceptLine, const char *title);

/* PROT_CLOSE_CHILD to the network child and its exit waited for; its pipes
 * are closed, so that the channel is free for a data child.  1 (logged)
 * when the child had to be killed: the socket may not be this process's
 * alone. */
int takeSocketFromNetChild(AgentProp *prop);
/* The same, for a request whose stream may begin with earlyCode before
 * the hand-over: *earlySeen is 1 when the network child already took it
 * off the socket and passed it up; a child that passed nothing up before
 * it went is no fault and logs nothing. */
int takeSocketFromNetChildEarly(AgentProp *prop, u32 earlyCode, int *earlySeen);

/*
 * The end of every data request: the agent lock released; after success
 * the bare endCode on the socket, after a failure failLine (when not
 * null) and, with errorClosing, a bare PROT_ERROR_CLOSING on the socket.
 * The code reader is marked done.  Answers failed.
 */
int endDataRequest(CodeEvent *ev, AgentProp *prop, int failed, u32 endCode, const char *failLine,
                   int errorClosing);

#endif
