/*
 * The pipes between a privileged process and one unprivileged child, and
 * their framing.
 *
 * A pipe carries codes (a big-endian u32) and messages (a big-endian u32
 * length and that many bytes).  A code and the message that follows it are
 * written separately: tellChild then tellChildMessage (or the parent
 * forms).  Readers wait for all the bytes of a code or a message, so a
 * message of any size (an encrypted message is up to 256 KiB, four times a
 * pipe's capacity) arrives whole.  The bare readers of a descriptor
 * (readCode, readMessage) are the runtime's (runtime/net.h).
 *
 * Results: 0 success, 1 failure, logged by the failing call, unless noted.
 */
#ifndef AGENT_CONN_PIPES_H
#define AGENT_CONN_PIPES_H

#include "agent/proto/encmsg.h"
#include "runtime/types.h"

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
/* tellParent / tellChild for the last word of a conversation: an other
 * end that has closed its end of the pipe (it has ended the conversation
 * itself and is on its way out) is no fault, 0 and only a debugging line
 * (writeClosingCode). */
int tellParentClosing(ChildPipes *pipes, u32 code);
int tellChildClosing(ChildPipes *pipes, u32 code);
/* Length and bytes (no code) on child-write / parent-write. */
int tellParentMessage(ChildPipes *pipes, const void *bytes, u32 len);
int tellChildMessage(ChildPipes *pipes, const void *bytes, u32 len);

/* Encrypts the payload built in m and tells the child PROT_ENCRYPTED_MSG
 * and the encrypted message.  The payload is kept. */
int sendEncMsgToChild(EncMsg *m, ChildPipes *pipes);

/* One code or one message from child-read (from the parent) / parent-read
 * (from the child); a failure adds "error reading data from parent" /
 * "... child".  A message longer than cap fails and leaves its body
 * unread. */
int readCodeFromParent(ChildPipes *pipes, u32 *code);
int readCodeFromChild(ChildPipes *pipes, u32 *code);
int readMessageFromParent(ChildPipes *pipes, void *buf, u32 cap, u32 *len);
int readMessageFromChild(ChildPipes *pipes, void *buf, u32 cap, u32 *len);
/* What a child that has exited passed up before it went: its next code,
 * *ended 0; or, when it passed nothing more, 0 with *ended 1 and no line
 * (the pipe's end of file, which poll reports readable as well).  A code
 * cut short fails as readCodeFromChild does. */
int readCodeFromGoneChild(ChildPipes *pipes, u32 *code, int *ended);

#endif
