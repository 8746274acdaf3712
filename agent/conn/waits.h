/*
 * The waits of a privileged process for a child's input and exit, and of a
 * child for its parent's input.  A child counts as alive while its pid is
 * in requestChildren (children.h).
 */
#ifndef AGENT_CONN_WAITS_H
#define AGENT_CONN_WAITS_H

#include "agent/conn/pipes.h"
#include "runtime/types.h"

/* How long the waits poll; the defaults are set, tests shorten them. */
struct ChildWaits {
    u32 exitPolls;            /* waitForChildExit: polls before the kill (61) */
    u32 exitPollMillis;       /* ... apart (2000) */
    u32 inputPollMillis;      /* waitForChild, waitForParentInput: one select (1000) */
    u32 silenceMarginMillis;  /* childSilenceMillis beyond the network time-out (10000) */
};
extern ChildWaits childWaits;

/*
 * How long a privileged process waits for a word from a child: the network
 * time-out (runtime/net.h), within which the child hears from the server
 * or gives up on it, and a margin.  A data child at work says PROT_WAIT on
 * its pipe now and then (datachild.h), so only a child that has stopped,
 * or stopped answering, stays silent that long.
 */
u32 childSilenceMillis(void);
/*
 * A child silent for silentMillis is taken for stalled: "timeout after (%d)
 * seconds waiting for input from child" is logged and the child is killed
 * at once (SIGKILL).  Always 1.
 */
int endSilentChild(ChildPipes *pipes, u32 silentMillis);

/* 0 when parent-read is readable and the child is alive; 1 when the child
 * has exited (readable or not), the wait fails, a signal set the interrupt
 * flag (runtime/net.h), or nothing came for childSilenceMillis (the child
 * is then ended, endSilentChild). */
int waitForChild(ChildPipes *pipes);
/*
 * The child's next code other than PROT_WAIT: waitForChild, then
 * readCodeFromChild, again for as long as the child says only PROT_WAIT
 * (each starts the silence over).  Failures as theirs.
 */
int readChildCode(ChildPipes *pipes, u32 *code);
/* 0 when child-read is readable; no overall limit. */
int waitForParentInput(ChildPipes *pipes);
/* 1 when the child's pid is not positive or no longer in requestChildren,
 * else 0. */
int checkChildExitPID(ChildPipes *pipes);
/* Waits for the SIGCHLD handler to take pid out of requestChildren, polling
 * childWaits.exitPolls times; still there afterwards, pid gets SIGKILL.
 * Once a signal has set the interrupt flag (runtime/net.h) the child gets
 * SIGTERM too and the wait lasts 3 seconds at most; once a child has let a
 * pipe read or write run out of time or broken the log queue there is
 * none: pid gets SIGKILL at once.  Always 0. */
int waitForChildExit(int pid);

/* poll() for input on fd for at most ms: 1 readable (or closed), 0 time-out,
 * -1 failure (errno set).  An interrupted poll counts as a time-out, so a
 * caller looks at its conditions again. */
int pollInput(int fd, u32 ms);

#endif
