/*
 * Tables of child processes: the daemon's connection processes and each
 * connection process's unprivileged children (requestChildren).
 *
 * A child counts as alive while its pid is in its table; only the SIGCHLD
 * handler takes pids out (after reaping them), so every wait only reads
 * the table.
 *
 * Results: 0 success, 1 failure, unless noted.
 */
#ifndef AGENT_CONN_CHILDREN_H
#define AGENT_CONN_CHILDREN_H

#include "runtime/types.h"

/*
 * Process ids of live children: -1 in a free slot.  Entries are added by
 * the forking process with SIGCHLD blocked and removed only by its SIGCHLD
 * handler.
 */
struct ChildTable {
    volatile int *pids;
    u32 size;
    volatile u32 count;
    /* Per slot, the last child reaped from it and its wait status, kept
     * until the slot takes a new child. */
    volatile int *gonePids;
    volatile int *goneStatus;
};

/* A table of size free slots, allocated under label. */
int newChildTable(ChildTable **out, u32 size, const char *label);
void freeChildTable(ChildTable *table);
/* Puts pid in the first free slot; 1 when the table is full. */
int addChildPid(ChildTable *table, int pid);
/* 1 when pid is in the table. */
int childTableHas(const ChildTable *table, int pid);
/* 1 with *status set to pid's wait status when pid was reaped from the
 * table and its slot has not been taken since; else 0. */
int childExitStatus(const ChildTable *table, int pid, int *status);
/*
 * One step of a SIGCHLD handler: reaps one exited child (waitpid(-1,
 * WNOHANG), retried on EINTR) and frees its slot when it is in the table
 * (a child that is not is only reaped).  Returns its pid, or 0 when no
 * child was waiting to be reaped.  Async-signal-safe.
 */
int reapChild(ChildTable *table);

/* The unprivileged children of this connection process (maxclients + 1
 * slots); made by the daemon before any fork, so each connection process
 * starts with its own empty copy. */
extern ChildTable *requestChildren;
/* 1 when the allocation fails. */
int initRequestChildren(u32 maxclients);
void freeRequestChildren(void);
/* Reaps every exited child and frees its requestChildren slot. */
void privSepSIGCHLDHandler(int sig);
/* privSepSIGCHLDHandler for SIGCHLD (SA_RESTART). */
void installPrivSepSIGCHLDHandler(void);

#endif
