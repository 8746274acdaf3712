/*
 * A privileged process and its unprivileged children: the table of live
 * children, the fork that confines a child, the pipes between them and
 * their framing, the waits, and the keep-alive process.
 *
 * A pipe carries codes (a big-endian u32) and messages (a big-endian u32
 * length and that many bytes).  A code and the message that follows it are
 * written separately: tellChild then tellChildMessage (or the parent
 * forms).  Readers wait for all the bytes of a code or a message, so a
 * message of any size (an encrypted message is up to 256 KiB, four times a
 * pipe's capacity) arrives whole.
 *
 * A child counts as alive while its pid is in requestChildren; only the
 * SIGCHLD handler takes pids out (after reaping them), so every wait below
 * only reads the table.
 *
 * Results: 0 success, 1 failure, logged by the failing call, unless noted.
 */
#ifndef AGENT_CHILDPIPES_H
#define AGENT_CHILDPIPES_H

#include <signal.h>

#include "runtime/types.h"

/* The number of the last signal caught by the agent's handlers, 0 while
 * none was; long-running loops end when it is set. */
extern volatile sig_atomic_t signalFlag;

struct ChildPipes {
    MM *pool;         /* shared pool of a bulk transfer; null for the relay child */
    int pid;          /* the child's pid, in the parent */
    int parentRead;   /* child-to-parent pipe: the parent's end */
    int childWrite;   /* child-to-parent pipe: the child's end */
    int childRead;    /* parent-to-child pipe: the child's end */
    int parentWrite;  /* parent-to-child pipe: the parent's end */
};

/* ---- tables of child processes ---- */

/*
 * Process ids of live children: -1 in a free slot.  Entries are added by
 * the forking process with SIGCHLD blocked and removed only by its SIGCHLD
 * handler.
 */
struct ChildTable {
    volatile int *pids;
    u32 size;
    volatile u32 count;
};

/* A table of size free slots, allocated under label. */
int newChildTable(ChildTable **out, u32 size, const char *label);
void freeChildTable(ChildTable *table);
/* Puts pid in the first free slot; 1 when the table is full. */
int addChildPid(ChildTable *table, int pid);
/* 1 when pid is in the table. */
int childTableHas(const ChildTable *table, int pid);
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

/* ---- confined children ---- */

/*
 * Forks an unprivileged child with the two pipes of pipes.  In the parent
 * the child is recorded in requestChildren and pipes->pid set; result 1.
 * In the child the result is 0 and the child is already confined: the
 * privileged secrets of the process (every live AgentProp's RSA key pair,
 * backup key and lock file) are wiped and closed, and when it runs as root
 * it is chrooted to the configured safedir and runs as childuid:childgid
 * with that one group, for good.  A child that cannot be confined exits
 * with status 1.  -1 when nothing was forked: the table is full, pipes or
 * the fork failed, or safedir is not a directory owned by root that no one
 * else may write.
 *
 * A caller holding other privileged descriptors (the driver, state files)
 * closes them in the child on return.
 */
int forkPrivSepChild(ChildPipes *pipes);
/* 0 when dir is a directory owned by root that neither others nor a
 * non-root group can write; else 1, logged. */
int checkSafeDir(const char *dir);

/* ---- pipe framing ---- */

/* A code on child-write / parent-write. */
int tellParent(ChildPipes *pipes, u32 code);
int tellChild(ChildPipes *pipes, u32 code);
/* Length and bytes (no code) on child-write / parent-write. */
int tellParentMessage(ChildPipes *pipes, const void *bytes, u32 len);
int tellChildMessage(ChildPipes *pipes, const void *bytes, u32 len);

/* One code from fd. */
int readCode(int fd, u32 *code);
/* One message from fd into buf (capacity cap); its length in *len.  A
 * length above cap fails without a line of its own and leaves the body
 * unread. */
int readMessage(int fd, void *buf, u32 cap, u32 *len);

/* The same on child-read (from the parent) / parent-read (from the
 * child); a failure adds "error reading data from parent" / "... child". */
int readCodeFromParent(ChildPipes *pipes, u32 *code);
int readCodeFromChild(ChildPipes *pipes, u32 *code);
int readMessageFromParent(ChildPipes *pipes, void *buf, u32 cap, u32 *len);
int readMessageFromChild(ChildPipes *pipes, void *buf, u32 cap, u32 *len);

/* ---- waits ---- */

/* How long the waits poll; the defaults are set, tests shorten them. */
struct ChildWaits {
    u32 exitPolls;        /* waitForChildExit: polls before the kill (61) */
    u32 exitPollMillis;   /* ... apart (2000) */
    u32 inputPollMillis;  /* waitForChild, waitForParentInput: one select (1000) */
};
extern ChildWaits childWaits;

/* 0 when parent-read is readable and the child is alive; 1 when the child
 * has exited (readable or not) or the wait fails. */
int waitForChild(ChildPipes *pipes);
/* 0 when child-read is readable; no overall limit. */
int waitForParentInput(ChildPipes *pipes);
/* 1 when the child's pid is not positive or no longer in requestChildren,
 * else 0. */
int checkChildExitPID(ChildPipes *pipes);
/* Waits for the SIGCHLD handler to take pid out of requestChildren, polling
 * childWaits.exitPolls times; still there afterwards, pid gets SIGKILL.
 * Always 0. */
int waitForChildExit(int pid);

/* ---- keep-alive process ---- */

/*
 * While its parent is busy (in a MySQL helper call, say), a keep-alive
 * process sends PROT_WAIT on the socket every `seconds` seconds without
 * other input; it ends when the parent closes the pipe.
 */
struct KeepAlive {
    int writeFd;   /* the parent's end of the pipe; 0 when none runs */
    int pid;       /* 0 when none runs */
};

/* 1 when the pipe cannot be made (or the fork fails). */
int startKeepAlive(KeepAlive *ka, int sock, u32 seconds);
/* Closes the pipe and reaps the process; 1 when the close fails. */
int stopKeepAlive(KeepAlive *ka);

#endif
