/*
 * The fork that confines an unprivileged child: the network child of every
 * connection and the data child of a bulk transfer.
 *
 * Results: as each operation says.
 */
#ifndef AGENT_CONN_PRIVSEP_H
#define AGENT_CONN_PRIVSEP_H

#include "agent/conn/pipes.h"
#include "runtime/types.h"

/*
 * Forks an unprivileged child with the two pipes of pipes.  In the parent
 * the child is recorded in requestChildren and pipes->pid set; result 1.
 * In the child the result is 0 and the child is already confined:
 *   - it holds no descriptor but its standard input, output and error, its
 *     two pipe ends, the keepCount descriptors of keep (the socket, say)
 *     and those the runtime's shared pools need (shmPoolDescriptors); a
 *     syslog connection is made afresh;
 *   - the privileged secrets of the process (every live AgentProp's RSA key
 *     pair, backup key and lock file) are wiped;
 *   - when it runs as root it is chrooted to the configured safedir and
 *     runs as childuid:childgid with that one group, for good, and is not
 *     dumpable (no other child of that uid may trace it or read its
 *     memory).
 * In the parent every live shared pool is from then on marked shared with
 * the child (runtime/shm.h): no more allocation or freeing in it there.
 * A child that cannot be confined exits with status 1.  -1 when nothing
 * was forked: the table is full, pipes or the fork failed, or safedir is
 * not a directory owned by root that no one else may write.
 */
int forkPrivSepChild(ChildPipes *pipes, const int *keep, u32 keepCount);
/* 0 when dir is a directory (not a symbolic link to one) owned by root
 * that neither others nor a group other than root's can write; else 1,
 * logged.  Its parents are not looked at. */
int checkSafeDir(const char *dir);

#endif
