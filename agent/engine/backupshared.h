/*
 * What one block backup's privileged process shares with its data child:
 * the AgentBU_SHM_Prop record in the request's OSSP mm pool
 * ("request.shm"), the network batch's items, and the bitmaps.
 *
 * The child is forked before the privileged process fills any of it; it
 * reads each part only after the order that goes with it:
 *   PROT_BACKUP_INFO_RESPONSE  blocksPerBuffer, blockSize, fsBlockCount,
 *                              mountPoint, fsMap
 *   PROT_BLOCKS_READY          batch, batchCount (and the blocks' data)
 *   PROT_BACKUP_RESPONSE       responseKey, dupMap, the MySQL flags
 * and the privileged process does not touch a part again until the child
 * has answered.  Batches alternate between two areas (items and the bytes
 * they point at): while the child sends one, the privileged process fills
 * the other, and it hands the next over only after the child's answer to
 * the last, so the pipe still carries PROT_BLOCKS_READY and
 * PROT_BLOCKS_DONE strictly in turn.
 *
 * Privilege separation.  The child parses the server's input and can write
 * the whole pool.  So the privileged process keeps in its own memory every
 * address, capacity, cursor and count it writes through (this record's
 * address, the batch writer with its items, the codec's buffers, the maps'
 * addresses and lengths, the number of MySQL instances), writes here only
 * the values and bytes the child reads, and never takes a pointer, length
 * or count back from the pool.  The child in turn checks what it reads
 * against what it knows (a batch's count against its capacity, the mount
 * point against its field).
 *
 * Allocation.  OSSP mm keeps its own free lists in the pool, where the
 * child can write them too.  So the privileged process makes everything it
 * shares (this record, the batch's items, the codec's buffers, the maps)
 * before it forks the child, allocates nothing from the pool after the
 * fork, and frees nothing in it one by one: the pool goes whole
 * (destroyShmPool) once the child has exited.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_BACKUPSHARED_H
#define AGENT_ENGINE_BACKUPSHARED_H

#include "agent/engine/burequest.h"
#include "agent/formats/block.h"
#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

/* Room for the backup device's mount point, its NUL included. */
#define BU_MOUNT_POINT_SIZE 20480

struct AgentBU_SHM_Prop {
    u32 blocksPerBuffer;               /* most blocks one batch holds */
    u32 blockSize;                     /* bytes */
    u32 fsBlockCount;                  /* blocks of the file system */
    char mountPoint[BU_MOUNT_POINT_SIZE];
    AMSessionKey responseKey;          /* the change-map key for the response; zero until set */
    Block *batch;                      /* the items of the batch handed over, in the pool */
    u32 batchCapacity;                 /* items at batch */
    u32 batchCount;                    /* items of the batch handed over with PROT_BLOCKS_READY */
    UserBlockMap fsMap;                /* file-system map: set bit = block in use */
    UserBlockMap dupMap;               /* duplicate map: set bit = used block left out as unchanged */
    /* followed by one u32 failed flag (1 or 0) per MySQL instance of the request */
};

/* The record, zeroed, with a failed flag for each of the request's MySQL
 * instances after it; "error allocating (%d) bytes shared memory (%p) for
 * AgentBU_SHM_Prop %s" when the pool refuses. */
int newAgentBUShmProp(MM *pool, const BURequest *req, AgentBU_SHM_Prop **out);

/* The failed flag of the request's instance index: the privileged process
 * sets it (1 when the instance's XML could not be fetched or a helper step
 * failed), the child reads it for the summary.  An index outside the
 * request's instances is refused. */
int setSharedMySQLFailed(AgentBU_SHM_Prop *shm, const BURequest *req, u32 index, u32 failed);
int getSharedMySQLFailed(const AgentBU_SHM_Prop *shm, const BURequest *req, u32 index, u32 *failed);

/*
 * The network batch: a BlockWriter whose record (items address, capacity,
 * count) lives in the privileged process's heap and whose items live in
 * the pool, published in the shared record for the child.  Its flush
 * callback hands a batch over: publishBackupBatch, then PROT_BLOCKS_READY,
 * then wait for PROT_BLOCKS_DONE.
 */
int newBackupBatchWriter(MM *pool, AgentBU_SHM_Prop *shm, u32 capacity, BlockWriterFlush flush,
                         BlockWriter **out);
/* Frees the writer's record; its items go with the pool. */
void freeBackupBatchWriter(BlockWriter *w);
/* The items and count of the batch about to be handed over (the items are
 * already in place: the writer wrote them there).  The privileged process
 * has two batch areas of the same capacity and hands them over in turn. */
void publishBackupBatch(AgentBU_SHM_Prop *shm, Block *items, u32 count);

#endif
