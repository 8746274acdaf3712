/*
 * The keep-alive process: while its parent is busy (in a MySQL helper
 * call, say), it sends PROT_WAIT on the socket every `seconds` seconds
 * without other input; it ends when the parent closes the pipe.
 */
#ifndef AGENT_CONN_KEEPALIVE_H
#define AGENT_CONN_KEEPALIVE_H

#include "runtime/types.h"

struct KeepAlive {
    int writeFd;   /* the parent's end of the pipe; 0 when none runs */
    int pid;       /* 0 when none runs */
};

/* 1 when the pipe cannot be made (or the fork fails). */
int startKeepAlive(KeepAlive *ka, int sock, u32 seconds);
/* Closes the pipe and reaps the process; 1 when the close fails. */
int stopKeepAlive(KeepAlive *ka);

#endif
