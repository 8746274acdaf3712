/*
 * The privileged request table: every code the connection process answers
 * on the pipe from its network child, with the rules of when it may come.
 *
 * A row names the code, its handler and its rules:
 *   needs                 the stage the connection must have reached
 *                         (ConnStage, agentprop.h): CONN_AUTHENTICATED is
 *                         "needs authentication", and every encrypted
 *                         request needs it;
 *   REQUEST_ONCE          once per connection: refused after its first use;
 *   REQUEST_WHILE_BACKUP  allowed while a backup (any data request, of any
 *                         connection) runs: the row takes no agent lock.
 * A row without REQUEST_WHILE_BACKUP is a data request: the table takes the
 * agent lock (lockFile on the connection's lock file) before its handler
 * runs, and releases it when the handler returns; the handler may release
 * it earlier with releaseAgentLock, before it sends its end code, so that
 * the server's next request finds it free.  When another request holds the
 * lock the server gets an encrypted PROT_AGENT_BUSY instead and the
 * connection ends cleanly.
 *
 * A code without a row, or one its rules refuse now, ends the connection
 * with PROT_REQUEST_INVALID_CLOSING through the network child.
 *
 * Two tables feed a connection (prop->handshake and prop->requests): the
 * handshake's, of plain codes, which is the connection's own
 * (authparent.cpp), and the table of encrypted requests, which the caller
 * of handleRequestParent hands in (the daemon assembles it).  A new request
 * is a new row there.
 *
 * Handlers take the connection's AgentProp as user data (codereader.h).
 */
#ifndef AGENT_CONN_REQUESTTABLE_H
#define AGENT_CONN_REQUESTTABLE_H

#include "agent/conn/agentprop.h"
#include "agent/proto/codereader.h"
#include "runtime/types.h"

#define REQUEST_ONCE 0x1u
#define REQUEST_WHILE_BACKUP 0x2u

/* Rows one table may hold (the once-only marks are bits of a u64). */
#define REQUEST_TABLE_MAX_ROWS 64

struct PrivRequest {
    u32 code;
    const char *name;              /* the code's name, for the log */
    CodeHandleFunc plain;          /* a plain code on the pipe, or */
    EncCodeHandleFunc encrypted;   /* the inner code of an encrypted request */
    ConnStage needs;
    u32 rules;                     /* REQUEST_ONCE, REQUEST_WHILE_BACKUP */
};

struct RequestTable {
    const PrivRequest *rows;
    u32 count;
};

/*
 * 0 when every row of table is sound for its kind: one handler, of the
 * kind (encrypted or plain) the table serves; a code in one row only; an
 * encrypted request that needs authentication; a plain code that needs no
 * agent lock; at most REQUEST_TABLE_MAX_ROWS rows.  Else 1, logged: a table
 * that fails this serves nothing.
 */
int checkRequestTable(const RequestTable *table, int encrypted);

/*
 * The dispatchers: the default handlers of the pipe's entry in the code
 * reader, with the AgentProp as user data.  The code of ev (for an
 * encrypted request its inner code, with m just after it) is looked up in
 * prop->handshake or prop->requests, its rules checked against the
 * connection's stage, its once-only mark (prop->usedOnce) and the agent
 * lock, and its handler called; the result is the handler's (0 goes on).
 * A code refused goes to InvalidRequestParent or InvalidEncRequestParent.
 * When this process has found the shared log queue corrupt (a subverted
 * child), the child is ended at once and the result is 1, whatever the
 * handler answered.
 */
int dispatchPlainCode(CodeEvent *ev, void *prop);
int dispatchEncryptedRequest(CodeEvent *ev, EncMsg *m, void *prop);

/* The refusals: log "invalid request from child (0x%.8x)" or "invalid
 * encrypted request from host (0x%.8x)", tell the child
 * PROT_REQUEST_INVALID_CLOSING, and fail. */
int InvalidRequestParent(CodeEvent *ev, void *prop);
int InvalidEncRequestParent(CodeEvent *ev, EncMsg *m, void *prop);

/* Moves the connection on to stage (never back). */
void reachStage(AgentProp *prop, ConnStage stage);

/* Releases the agent lock a data request holds; harmless when it holds
 * none. */
void releaseAgentLock(AgentProp *prop);

#endif
