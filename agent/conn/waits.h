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
    void (*exitSleep)(u32 ms); /* waitForChildExit between polls; null: a real sleep (tests drive it) */
};
extern ChildWaits childWaits;

/*
 * The connection the confined children of this process serve (-1: none).
 * A privileged process waiting for a data child measures the child's
 * silence on it: a child at work moves data there (from the server or to
 * it), one that has stopped does not, whatever it says on its pipe.
 */
void watchChildConnection(int sock);
/*
 * How long a privileged process waits for a data child while nothing
 * moves on the connection: the network time-out (runtime/net.h), within
 * which the child hears from the server or gives up on it, and a margin.
 * While the connection holds data the server has not taken (the child
 * waits on the server's reading, which its write bound judges: a server
 * whose kernel acknowledges in lumps may take nothing visible for a
 * while), three time-outs and the margin, as long as the write bound
 * (runtime/net.h) gives a server that has stopped.
 */
u32 childSilenceMillis(void);
/*
 * How long the connection process waits for its network child's next
 * word: `timeout`, within which the child's own wait for the server ends,
 * and the margin, so that a child whose wait ran out ends by itself with
 * its own lines and tells the server once; a child silent beyond it is
 * killed.
 */
u32 childWordMillis(void);
/*
 * Counts the time since *mark (monotonic ms), which it moves to now, as
 * spent waiting for the child of pipes, and gives the milliseconds of
 * waiting left before the child counts as stalled: the waits since data
 * last moved on the watched connection, across all the waits for that
 * child (a word on its pipe does not start them over), must stay under
 * childSilenceMillis.  Where the connection cannot tell (none watched, or
 * no TCP connection), the time since start, the current wait's beginning,
 * counts.  0 when the child counts as stalled.
 */
u32 childSilenceLeft(ChildPipes *pipes, long long *mark, long long start);
/*
 * A child silent for silentMillis is taken for stalled: "timeout after (%d)
 * seconds waiting for input from child" is logged and the child is killed
 * at once (SIGKILL).  Always 1.
 */
int endSilentChild(ChildPipes *pipes, u32 silentMillis);
/*
 * A child that answered its parent code where another answer was awaited:
 * after PROT_ERROR_CLOSING it ends by itself, and is left to; after a code
 * the exchange has no place for it is broken or turned against its parent,
 * and is killed at once (SIGKILL) and logged, not told to close and given
 * the time to end that waitForChildExit gives, while its request holds the
 * agent.  Always 1.
 */
int endUnexpectedChild(ChildPipes *pipes, u32 code);

/* What a wait for a child's input ended with. */
enum ChildInput {
    CHILD_INPUT,        /* parent-read is readable and the child alive */
    CHILD_EXITED,       /* the child has exited (readable or not) */
    CHILD_WAIT_FAILED,  /* poll() failed, errno tells why */
    CHILD_STALLED,      /* it stalled (childSilenceLeft) and was ended, logged */
    CHILD_INTERRUPTED,  /* a signal set the interrupt flag (runtime/net.h), logged */
};
/* The wait of waitForChild, which logs only a stall (endSilentChild) and
 * an interruption. */
ChildInput awaitChildInput(ChildPipes *pipes);
/* 0 when parent-read is readable and the child is alive; else 1, logged
 * (awaitChildInput). */
int waitForChild(ChildPipes *pipes);
/* The child's next code: waitForChild, then readCodeFromChild.  Failures
 * as theirs. */
int readChildCode(ChildPipes *pipes, u32 *code);
/* 0 when child-read is readable; no overall limit. */
int waitForParentInput(ChildPipes *pipes);
/* 1 when the child's pid is not positive or no longer in requestChildren,
 * else 0. */
int checkChildExitPID(ChildPipes *pipes);
/* Waits for the SIGCHLD handler to take pid out of requestChildren, polling
 * childWaits.exitPolls times; still there afterwards, pid gets SIGKILL.
 * Its lines give the wait a second shorter than the polls take (121 for
 * the 61 polls 2 seconds apart), as they always have.
 * Once a signal has set the interrupt flag (runtime/net.h) the wait lasts
 * 3 seconds at most, and a child still there after the first gets SIGTERM
 * too; once a child has let a
 * pipe read or write run out of time or broken the log queue there is
 * none: pid gets SIGKILL at once.  Always 0. */
int waitForChildExit(int pid);

/* poll() for input on fd for at most ms: 1 readable (or closed), 0 time-out,
 * -1 failure (errno set).  An interrupted poll counts as a time-out, so a
 * caller looks at its conditions again. */
int pollInput(int fd, u32 ms);

#endif
