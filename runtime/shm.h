/*
 * OSSP mm pools.  mm_create silently caps a pool near 64 MiB, so every pool
 * the agent makes goes through createShmPool, which checks the space it
 * really got.
 */
#ifndef RUNTIME_SHM_H
#define RUNTIME_SHM_H

#include "runtime/types.h"

/* A pool of at least size bytes backed by the file name (only its ".sem"
 * lock file is created), or null with the reason logged. */
MM *createShmPool(size_t size, const char *file);
void destroyShmPool(MM *pool);
/*
 * The descriptors OSSP mm holds for the live pools of this process (the
 * lock file of each): a child that closes the descriptors it does not need
 * must keep these to use the pools.  Fills fds (room for max) and gives how
 * many there are.
 */
u32 shmPoolDescriptors(int *fds, u32 max);
/* Largest pool OSSP mm can give. */
size_t maxShmPoolSize(void);

#endif
