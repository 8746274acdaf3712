/*
 * Holds what the privileged process shares with the data child in the request's OSSP mm pool. The
 * record is allocated with one u32 failed flag per MySQL instance directly after it, and the flags
 * are reached as shm + 1. Every index is checked against the request's own instance count, not a
 * count in the pool. The batch writer keeps its record in the heap but its items in the pool, and
 * it publishes their address and count in the record for the child.
 */
#include "agent/engine/backupshared.h"

#include <mm.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/buffer.h"
#include "runtime/log.h"

/* Instances of a request as a count (a negative count holds none). */
static u32 instanceCount(const BURequest *req)
{
    return req && req->mysqlCount > 0 ? (u32)req->mysqlCount : 0;
}

// The flags start right after the record; newAgentBUShmProp sizes the allocation to hold them.
static u32 *mysqlFlags(AgentBU_SHM_Prop *shm)
{
    return (u32 *)(shm + 1);
}

// Every shared allocation is zeroed, so fields the child reads early hold 0 until they are set.
static void *poolZeroed(MM *pool, size_t size, const char *label)
{
    void *p = pool ? mm_malloc(pool, size) : nullptr;
    if (!p) {
        const char *why = pool ? mm_error() : "no pool";
        logMessage(0, "error allocating (%d) bytes shared memory (%p) for %s %s", (int)size, pool, label,
                   why ? why : "");
        return nullptr;
    }
    memset(p, 0, size);
    return p;
}

// For example, a request with 3 instances gets sizeof(AgentBU_SHM_Prop) + 12 bytes; a negative or
// zero count adds nothing.
int newAgentBUShmProp(MM *pool, const BURequest *req, AgentBU_SHM_Prop **out)
{
    size_t size = sizeof(AgentBU_SHM_Prop) + (size_t)instanceCount(req) * sizeof(u32);
    *out = (AgentBU_SHM_Prop *)poolZeroed(pool, size, "AgentBU_SHM_Prop");
    return *out ? 0 : 1;
}

int setSharedMySQLFailed(AgentBU_SHM_Prop *shm, const BURequest *req, u32 index, u32 failed)
{
    if (!shm || index >= instanceCount(req)) {
        logMessage(0, "no MySQL instance (%u) in the backup request", index);
        return 1;
    }
    mysqlFlags(shm)[index] = failed ? 1 : 0;
    return 0;
}

int getSharedMySQLFailed(const AgentBU_SHM_Prop *shm, const BURequest *req, u32 index, u32 *failed)
{
    if (!shm || index >= instanceCount(req)) {
        logMessage(0, "no MySQL instance (%u) in the backup request", index);
        return 1;
    }
    *failed = mysqlFlags(const_cast<AgentBU_SHM_Prop *>(shm))[index] ? 1 : 0;
    return 0;
}

// A capacity of 0 still allocates one item. *out is set before the items are made, so on failure
// the caller still holds the record to free.
int newBackupBatchWriter(MM *pool, AgentBU_SHM_Prop *shm, u32 capacity, BlockWriterFlush flush,
                         BlockWriter **out)
{
    BlockWriter *w = (BlockWriter *)allocZeroedInstance(sizeof(BlockWriter), "Block Writer");
    *out = w;
    if (!w)
        return 1;
    w->flush = flush;
    w->capacity = capacity;
    w->items = (Block *)poolZeroed(pool, (size_t)(capacity ? capacity : 1) * sizeof(Block), "Block Array");
    if (!w->items)
        return 1;
    shm->batch = w->items;
    shm->batchCapacity = capacity;
    shm->batchCount = 0;
    return 0;
}

void freeBackupBatchWriter(BlockWriter *w)
{
    free(w);
}

void publishBackupBatch(AgentBU_SHM_Prop *shm, Block *items, u32 count)
{
    shm->batch = items;
    shm->batchCount = count;
}
