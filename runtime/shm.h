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
/* Largest pool OSSP mm can give. */
size_t maxShmPoolSize(void);

#endif
