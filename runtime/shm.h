/*
 * OSSP mm pools.  mm_create silently caps a pool near 64 MiB, so every pool
 * the agent makes goes through createShmPool, which checks the space it
 * really got.
 *
 * Pools shared with a confined child
 * ----------------------------------
 * A privileged process shares a pool with children that run unprivileged
 * and parse what the network sends (the log queue with the network child,
 * the block batches with a data child).  Such a child may be subverted, and
 * then every byte of the pool is the attacker's: the data, and OSSP mm's
 * own records in the pool (its free lists, the descriptor and the file
 * name of its lock).  The privileged side therefore follows the rule of
 * OpenSSH's monitor:
 *
 *   - it keeps its own records of what it shares -- where a region lies,
 *     its capacity, cursors and counts -- in private memory; the pool holds
 *     only bytes (no pointer is ever stored there for the other side to
 *     follow);
 *   - every offset, length or count it reads from the pool is read once
 *     into private memory and checked against its own capacity before use
 *     (shmregion.h does both);
 *   - after a child has been given the pool, it neither allocates nor frees
 *     in it (OSSP mm would follow the free lists kept in the pool): what a
 *     transfer needs is allocated before the fork, and the whole pool goes
 *     at once with destroyShmPool;
 *   - the pool's lock and its destruction use what createShmPool recorded
 *     privately (the segment, the lock file's descriptor and name), never
 *     what mm keeps in the pool: lockShmPool and destroyShmPool, not
 *     mm_lock and mm_destroy.
 *
 * forkPrivSepChild marks every live pool shared in the parent
 * (markShmPoolsShared); from then on the allocators here refuse that pool
 * and the frees leave it alone.
 */
#ifndef RUNTIME_SHM_H
#define RUNTIME_SHM_H

#include "runtime/types.h"

/* A pool of at least size bytes backed by the file name (only its ".sem"
 * lock file is created), or null with the reason logged.  What the pool's
 * lock and destruction need is recorded in this process's memory. */
MM *createShmPool(size_t size, const char *file);
/* Detaches the pool's memory, closes and removes its lock file, all from
 * the private record; OSSP mm's own records in the pool are not read. */
void destroyShmPool(MM *pool);
/* How long lockShmPool waits at most, in milliseconds. */
#define SHM_LOCK_WAIT_MILLIS 5000
/*
 * The pool's lock (an exclusive fcntl lock on its lock file, the one
 * mm_lock takes), waited for at most the bound above: 0; 1 when it cannot
 * be had, or was held by another process past the bound (the holder is a
 * confined child that keeps it: the pool is then never waited for again
 * in this process); 2 when the wait was interrupted by a signal that set
 * the interrupt flag (net.h).
 */
int lockShmPool(MM *pool);
int unlockShmPool(MM *pool);
/* Replaces the bound on lock waits (tests). */
void setShmLockWait(u32 millis);
/* Every live pool of this process is from now on shared with a confined
 * child: no more allocation or freeing in it here. */
void markShmPoolsShared(void);
/* 1 when pool is marked shared in this process. */
int shmPoolIsShared(MM *pool);
/*
 * The descriptors OSSP mm holds for the live pools of this process (the
 * lock file of each): a child that closes the descriptors it does not need
 * must keep these to use the pools.  Fills fds (room for max) and gives how
 * many there are.
 */
u32 shmPoolDescriptors(int *fds, u32 max);
/*
 * For a forked child that keeps only what it was handed: closes every
 * descriptor of the process but the standard three, the n of keep and
 * those the runtime's logging goes on using (the pools' above; syslog's
 * connection is closed first and made afresh after, so the C library's
 * own descriptor is never closed behind its back).  1 when a descriptor
 * cannot be closed (errno set), else 0.
 */
int closeDescriptorsKeepingLog(const int *keep, u32 n);
/* Largest pool OSSP mm can give. */
size_t maxShmPoolSize(void);

/* What allocShmInstance (buffer.h) gave back to a pool that is not shared;
 * on a shared pool nothing is done (the memory goes with the pool). */
void freeShmInstance(MM *pool, void *p);

#endif
