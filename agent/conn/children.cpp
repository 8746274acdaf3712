/*
 * Keeps fixed-size tables of child pids that the forking code fills and a SIGCHLD handler empties,
 * recording in each slot the pid and wait status of the last child reaped from it. The table is
 * three parallel arrays of size slots: addChildPid takes the first free slot, reapChild moves a
 * reaped pid from pids into gonePids, and childTableHas and childExitStatus each read one side.
 * requestChildren is the process-wide table that initRequestChildren remakes and
 * privSepSIGCHLDHandler empties, with SIGALRM blocked while the handler runs.
 */
#include "agent/conn/children.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "runtime/buffer.h"

ChildTable *requestChildren = nullptr;

int newChildTable(ChildTable **out, u32 size, const char *label)
{
    *out = nullptr;
    ChildTable *t = (ChildTable *)allocZeroedInstance(sizeof(ChildTable), label);
    if (!t)
        return 1;
    // A size of 0 still allocates one element per array; size stays 0, so no loop ever reads it.
    t->pids = (volatile int *)allocZeroedInstance((size ? size : 1) * sizeof(int), label);
    t->gonePids = (volatile int *)allocZeroedInstance((size ? size : 1) * sizeof(int), label);
    t->goneStatus = (volatile int *)allocZeroedInstance((size ? size : 1) * sizeof(int), label);
    // One failed allocation frees the whole partial table; the other members are either null (free
    // ignores them) or allocated.
    if (!t->pids || !t->gonePids || !t->goneStatus) {
        freeChildTable(t);
        return 1;
    }
    // -1 marks a free slot in pids and "nothing reaped" in gonePids.
    for (u32 i = 0; i < size; i++)
        t->pids[i] = t->gonePids[i] = -1;
    t->size = size;
    *out = t;
    return 0;
}

void freeChildTable(ChildTable *table)
{
    if (!table)
        return;
    free((void *)table->pids);
    free((void *)table->gonePids);
    free((void *)table->goneStatus);
    free(table);
}

int addChildPid(ChildTable *table, int pid)
{
    for (u32 i = 0; i < table->size; i++) {
        if (table->pids[i] == -1) {
            // The old exit record is cleared before the new pid goes in, so childExitStatus cannot
            // report an earlier child's status for this slot.
            table->gonePids[i] = -1;
            table->pids[i] = pid;
            table->count = table->count + 1;
            return 0;
        }
    }
    // The table is left unchanged; such a child is still reaped by reapChild, but it leaves no
    // exit record.
    return 1;
}

int childTableHas(const ChildTable *table, int pid)
{
    if (!table || pid <= 0)
        return 0;
    for (u32 i = 0; i < table->size; i++)
        if (table->pids[i] == pid)
            return 1;
    return 0;
}

int childExitStatus(const ChildTable *table, int pid, int *status)
{
    if (!table || pid <= 0)
        return 0;
    for (u32 i = 0; i < table->size; i++) {
        if (table->gonePids[i] == pid) {
            *status = table->goneStatus[i];
            return 1;
        }
    }
    return 0;
}

int reapChild(ChildTable *table)
{
    for (;;) {
        int status;
        // waitpid(-1) also reaps children that were never added, so a later waitpid on such a
        // child fails.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        // 0 means children remain but none has exited; -1 (ECHILD) means there are no children.
        // Either one ends the handler's loop.
        if (pid <= 0)
            return 0;
        for (u32 i = 0; table && i < table->size; i++) {
            if (table->pids[i] == pid) {
                // The status is stored before the pid leaves pids, so a reader that sees the pid
                // gone finds its status.
                table->gonePids[i] = pid;
                table->goneStatus[i] = status;
                table->pids[i] = -1;
                table->count = table->count - 1;
                break;
            }
        }
        // The pid is returned even when it is not in the table, so the handler keeps reaping.
        return (int)pid;
    }
}

int initRequestChildren(u32 maxclients)
{
    freeRequestChildren();
    return newChildTable(&requestChildren, maxclients + 1, "requestChildren");
}

void freeRequestChildren(void)
{
    freeChildTable(requestChildren);
    requestChildren = nullptr;
}

void privSepSIGCHLDHandler(int)
{
    // waitpid may change errno under the code the signal interrupted.
    int saved = errno;
    while (reapChild(requestChildren) > 0)
        ;
    errno = saved;
}

void installPrivSepSIGCHLDHandler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = privSepSIGCHLDHandler;
    /* The login grace's alarm looks a pid up in the table: never between
     * a reap and the pid's removal. */
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGALRM);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}
