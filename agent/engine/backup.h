/*
 * One block backup of a mounted ext2/ext3 (or ReiserFS) device: the
 * request's checks, its pool and shared records, the driver session and
 * the snapshot sequence around the block pass (blockpass.h).
 *
 *   backupRequest          pool, records, startBackup, the data child's end
 *   startBackup            the driver session around doBackup
 *   doBackup               the steps below, then the clean-up
 *     openBackupSession    block size, session, change map or checksums,
 *                          the pass's memory, the block region
 *     startBackupChild     the data child's fork, the cache region
 *     (restoreSumFileFromServer, when checksums decide)
 *     freezeSnapshot       MySQL flush and lock around the snapshot, the
 *                          file-system map, the journal, the map load
 *     sendBUInfo           the backup info
 *     runBlockPass         the block pass (blockpass.h)
 *     finishBackup         the response and its change-map key
 *
 * The change map (the driver's "write journal") is used only when the
 * request is not a seed, the server allows it (noLoadFromAutoMap clear),
 * the request keeps a change map going (noStartAutoMap clear), the driver
 * reports it in sync under the request's key, and its length still equals
 * the file system's after the snapshot.  Otherwise an incremental backup
 * fetches the previous backup's checksums, so that every incremental
 * either reads only changed blocks or compares every used block.
 *
 * The response key is the driver's key after the pass when the journal is
 * still in sync and every read gave real data; 56 bytes of 0xFF (the
 * next backup compares checksums) when the journal fell out of sync or
 * some block came back unreadable; 56 zero bytes under noStartAutoMap.
 *
 * Memory.  The pool ("request.shm" in the cache directory, a fixed
 * BACKUP_POOL_SIZE bytes) holds the shared record, the batch items and the
 * codec's buffers; the file-system and duplicate maps, a bit per block
 * each, lie in one anonymous shared mapping (OSSP mm caps a pool near 64
 * MiB, far below the maps of a large file system).  Both are made before
 * the data child is forked, and nothing is allocated in them afterwards.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_BACKUP_H
#define AGENT_ENGINE_BACKUP_H

#include "agent/conn/agentprop.h"
#include "agent/engine/buprop.h"
#include "agent/engine/burequest.h"
#include "runtime/types.h"

/* The request's pool: batches and buffers; the maps are outside it. */
#define BACKUP_POOL_SIZE 0xA03000u

/* The whole backup for the request handler, which has accepted the
 * request, ended the network child and filled the request's keys,
 * callbacks and maxcacheblocks.  conn gives the socket, the network key
 * and the channel (its pipes become the data child's). */
int backupRequest(BURequest *req, AgentProp *conn);

/* The parts of the sequence, for backupRequest. */
int startBackup(AgentBUProp *p);
int doBackup(AgentBUProp *p);

/*
 * doBackup's steps in their order, for it and for tests that run the
 * block pass between them.  p holds the driver session (driverFD, major,
 * minor), the request, the pool (p->pipes->pool), the shared record and
 * the child record; ams is the change-map state the session began with.
 */
int openBackupSession(AgentBUProp *p, AutoMapState *ams);
int startBackupChild(AgentBUProp *p);
int freezeSnapshot(AgentBUProp *p, const AutoMapState *ams);
int sendBUInfo(AgentBUProp *p);
int finishBackup(AgentBUProp *p);
/* Closes or deletes the checksum file, ends the pass, unmaps the regions
 * and frees the journal copy; the driver session stays open. */
void doBackupCleanup(AgentBUProp *p);
/* The data child fetches the previous backup's checksums; the file is
 * then opened for the duplicate test. */
int restoreSumFileFromServer(AgentBUProp *p);

/*
 * The file-system glue of the sequence, by the request's deviceType
 * (BU_DEVICE_EXT or BU_DEVICE_REISERFS): the block count from the
 * superblock of the device open as devPath, and the file-system map of
 * the snapshot, read through src, into p->fsMap (p->fsBlockCount bits,
 * already allocated).  Any other type fails, logged.
 */
struct BlockSource;
int fileSystemBlockCount(const BURequest *req, const char *devPath, u32 *count);
int makeFileSystemMap(AgentBUProp *p, const BlockSource *src);

#endif
