/*
 * Checks request tables and dispatches each code from the network child through them. A plain code
 * is looked up in the handshake table and an encrypted one in the request table. The code is
 * checked against the connection's stage and once-only marks, then passed to its handler.
 * Encrypted rows without REQUEST_WHILE_BACKUP run under the agent lock. Every result passes
 * through unlessChildCorrupted, so a corrupt shared log queue ends the child whatever the handler
 * returned.
 */
#include "agent/conn/requesttable.h"

#include <signal.h>

#include "agent/config/config.h"
#include "agent/conn/waits.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/process.h"

static AgentProp *propOf(void *userData)
{
    return (AgentProp *)userData;
}

static const char *stageName(ConnStage stage)
{
    switch (stage) {
    case CONN_START:
        return "start";
    case CONN_VERSION:
        return "version";
    case CONN_OS:
        return "operating system";
    case CONN_CHALLENGE:
        return "challenge";
    case CONN_AUTHENTICATED:
        return "authentication";
    }
    return "unknown";
}

/* Logs why a row is unsound. */
static int badRow(const PrivRequest &r, const char *why)
{
    logMessage(0, "request table row (%s) (0x%.8x) refused: %s", r.name ? r.name : "unnamed", r.code, why);
    return 1;
}

int checkRequestTable(const RequestTable *table, int encrypted)
{
    // A count of zero with null rows is an empty table and passes.
    if (!table || (table->count && !table->rows)) {
        logMessage(0, "request table missing");
        return 1;
    }
    if (table->count > REQUEST_TABLE_MAX_ROWS) {
        logMessage(0, "request table has (%u) rows, at most (%d) are served", table->count,
                   REQUEST_TABLE_MAX_ROWS);
        return 1;
    }
    for (u32 i = 0; i < table->count; i++) {
        const PrivRequest &r = table->rows[i];
        if (!r.name)
            return badRow(r, "no name");
        // In an encrypted table a row must set encrypted and leave plain null, so a row with both
        // handlers or only plain is refused. The reverse holds for a plain table.
        if (encrypted ? (!r.encrypted || r.plain) : (!r.plain || r.encrypted))
            return badRow(r, encrypted ? "an encrypted request needs its one encrypted handler"
                                       : "a plain code needs its one plain handler");
        if (encrypted && r.needs != CONN_AUTHENTICATED)
            return badRow(r, "an encrypted request needs authentication");
        // Only dispatchEncryptedRequest ever takes the agent lock, so a plain row must declare
        // that it runs without it.
        if (!encrypted && !(r.rules & REQUEST_WHILE_BACKUP))
            return badRow(r, "a plain code cannot take the agent lock");
        if (r.rules & ~(REQUEST_ONCE | REQUEST_WHILE_BACKUP))
            return badRow(r, "unknown rule");
        // permitted returns the first matching row, so a later duplicate would never run; each row
        // is compared with every earlier one.
        for (u32 j = 0; j < i; j++)
            if (table->rows[j].code == r.code)
                return badRow(r, "code already in the table");
    }
    return 0;
}

void reachStage(AgentProp *prop, ConnStage stage)
{
    // This compares the enum's values, so the stages' declared order is their order here:
    // reachStage(CONN_OS) after CONN_AUTHENTICATED changes nothing.
    if (stage > prop->stage)
        prop->stage = stage;
}

void releaseAgentLock(AgentProp *prop)
{
    if (prop->lockFd >= 0)
        unlockFile(prop->lockFd);
}

/*
 * The row of code in table when the connection may send it now, else null
 * (with a debug line saying why).  A once-only row is marked used here.
 */
static const PrivRequest *permitted(AgentProp *p, const RequestTable *table, u64 *used, u32 code)
{
    if (!table)
        return nullptr;
    for (u32 i = 0; i < table->count; i++) {
        const PrivRequest &r = table->rows[i];
        if (r.code != code)
            continue;
        if (p->stage < r.needs) {
            logDebug(0, "%s refused: it needs the %s stage", r.name, stageName(r.needs));
            return nullptr;
        }
        if (r.rules & REQUEST_ONCE) {
            // Row index i owns bit i: row 2 tests and sets 1ull<<2 = 4, so its second use finds 4
            // set and is refused. For a table that passed checkRequestTable, the 64-row limit
            // keeps i within the u64.
            if (*used & (1ull << i)) {
                logDebug(0, "%s refused: once per connection", r.name);
                return nullptr;
            }
            *used |= 1ull << i;
        }
        return &r;
    }
    return nullptr;
}

int InvalidRequestParent(CodeEvent *ev, void *userData)
{
    /* Queued first, so the child's next send carries the reason. */
    logMessage(0, "invalid request from child (0x%.8x)", ev->code);
    tellChild(&propOf(userData)->pipes, PROT_REQUEST_INVALID_CLOSING);
    return 1;
}

int InvalidEncRequestParent(CodeEvent *ev, EncMsg *, void *userData)
{
    logMessage(0, "invalid encrypted request from host (0x%.8x)", ev->code);
    tellChild(&propOf(userData)->pipes, PROT_REQUEST_INVALID_CLOSING);
    return 1;
}

/*
 * A child that wrote nonsense into memory it shares with this process (the
 * log queue, runtime/logqueue.h) is ended at once, and the connection with
 * it: rc, or 1 after such a fault.
 */
static int unlessChildCorrupted(AgentProp *p, int rc)
{
    if (!logQueueFaulted())
        return rc;
    if (!checkChildExitPID(&p->pipes))
        kill(p->pipes.pid, SIGKILL);
    p->childEnding = 1;
    logMessage(0, "unprivileged child (%d) corrupted shared memory: connection ended", p->pipes.pid);
    return 1;
}

int dispatchPlainCode(CodeEvent *ev, void *userData)
{
    AgentProp *p = propOf(userData);
    // The check also runs before the handler, so a queue already found corrupt gets no handler
    // run.
    if (unlessChildCorrupted(p, 0))
        return 1;
    // The two tables keep separate once-only marks, usedOnce[0] and usedOnce[1], because row
    // indexes in each start at zero.
    const PrivRequest *r = permitted(p, p->handshake, &p->usedOnce[0], ev->code);
    if (!r)
        return unlessChildCorrupted(p, InvalidRequestParent(ev, p));
    return unlessChildCorrupted(p, r->plain(ev, p));
}

int dispatchEncryptedRequest(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = propOf(userData);
    if (unlessChildCorrupted(p, 0))
        return 1;
    const PrivRequest *r = permitted(p, p->requests, &p->usedOnce[1], ev->code);
    if (!r)
        return unlessChildCorrupted(p, InvalidEncRequestParent(ev, m, p));
    if (r->rules & REQUEST_WHILE_BACKUP)
        return unlessChildCorrupted(p, r->encrypted(ev, m, p));

    /* A data request: one at a time in the whole agent.  Busy or not, the
     * connection ends with it. */
    int locked = lockFileAt(agentOptions->lockfile, &p->lockFd);
    // Result 2 means the lock is held elsewhere: the server gets PROT_AGENT_BUSY and that send's
    // result is returned. Any other nonzero is a locking error.
    if (locked != 0) {
        ev->reader->done = 1;
        if (locked == 2)
            return sendEncCodeToChild(p, PROT_AGENT_BUSY);
        logMessage(0, "error locking lock file");
        return 1;
    }
    int rc = r->encrypted(ev, m, p);
    // The lock is released as soon as the handler returns, whether it failed or not.
    releaseAgentLock(p);
    return unlessChildCorrupted(p, rc);
}
