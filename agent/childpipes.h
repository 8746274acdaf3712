/*
 * The pipes between a privileged process and its unprivileged child, and
 * their framing.
 *
 * A pipe carries codes (a big-endian u32) and messages (a big-endian u32
 * length and that many bytes).  A code and the message that follows it are
 * written separately: tellChild then tellChildMessage (or the parent
 * forms).  Readers wait for all the bytes of a code or a message, so a
 * message of any size (an encrypted message is up to 256 KiB, four times a
 * pipe's capacity) arrives whole.
 *
 * Results: 0 success, 1 failure, logged by the failing call.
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

#endif
