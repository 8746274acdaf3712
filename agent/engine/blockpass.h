/*
 * The block pass of a backup: after the snapshot and the map load, the
 * privileged process walks the file-system map once, reads the blocks to
 * back up in runs through the driver's read block region, leaves out the
 * blocks that did not change since the previous backup, encodes the
 * others and hands each run to the data child as one batch through the
 * pool.  Meanwhile it drains the driver's list of dirty blocks (blocks of
 * the snapshot copied because they were about to be overwritten), so that
 * the driver's copy-on-write cache (maxcacheblocks) does not fill:
 *
 *   at a gap of the pass (at most every 250 ms)  dirty runs go to the
 *                                                network at once
 *   while the child sends a batch                dirty blocks go raw into
 *                                                the cache files
 *                                                (cachefiles.h), replayed
 *                                                after the pass
 *
 * A block leaves the file-system map when it is read, so it is read once.
 * What is left out: with the change map, every used block the driver saw
 * no write to (marked in the duplicate map up front, never read); without
 * it, for an incremental backup, every block whose MD5 equals the previous
 * backup's checksum (marked in the duplicate map when read).  A previous
 * checksum of 16 zero bytes, or a block at or past the end of the previous
 * checksum file (a grown file system), is new.  Every used block is sent
 * or marked duplicate; any failure of a read, a drain, a hand-over or the
 * replay ends the backup.
 *
 * The pass keeps both the processor and the child busy: the blocks of a
 * run are encoded on the encoder's threads (encodebatch.h), and the next
 * run is read and encoded into the second batch area while the child
 * sends the batch handed over last, so two batches are out at most (the
 * one the child sends, the one being filled).  An operator setting gives
 * the single-threaded form, one batch in flight, for an agent that is to
 * use one core.
 *
 * How the backup sequence uses it, in this order:
 *
 *   fill the AgentBUProp: pipes (with the pool), request, shm, driverFD,
 *     blockSize, state (its mmapSize), fsBlockCount, regions as they
 *     are mapped, useAutoMap, and sumFile when checksums decide;
 *   prepareBlockPass       before the data child is forked: every piece
 *                          of pool memory the pass needs (the maps too);
 *   fork the child, map the cache region, take the snapshot;
 *   build the file-system map into p->fsMap (it is already allocated:
 *     the builders fill a map given to them), with the change map fetch
 *     p->journalMap and AND it with the file-system map, load the map;
 *   send the backup info (the child reads shm->fsMap);
 *   runBlockPass           the pass, then the replay of the cache files;
 *                          0, or 1 when the backup failed (logged); then
 *                          p->unreadableRead says whether a read answered
 *                          that sectors were unreadable (the blocks went
 *                          out zero-filled);
 *   send the response (the child reads shm->dupMap), end the child;
 *   closeBlockPass         the heap parts (the pool goes whole).
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_BLOCKPASS_H
#define AGENT_ENGINE_BLOCKPASS_H

#include "agent/engine/buprop.h"
#include "agent/formats/block.h"
#include "runtime/types.h"

/*
 * How often the pass drains: a drain at a gap waits gapDrainMicros after
 * the last complete drain (250 ms); a hand-over drains once each time it
 * has waited batchDrainMillis for the child (250 ms) and at once again
 * after a drain that found a dirty block.  Set at their defaults; tests
 * change them.
 */
struct BlockPassTimes {
    u64 gapDrainMicros;
    u32 batchDrainMillis;
};
extern BlockPassTimes blockPassTimes;
/* The replay's read window holds at most this many records. */
#define REPLAY_BATCH_MAX 64

/* Before the fork: blocks per read from the driver's mmap size (refused
 * when 0), the network batch writer, the codec, the replay buffer, the
 * file-system and duplicate maps (kept when already given), and the
 * shared record's sizes and maps. */
int prepareBlockPass(AgentBUProp *p);

/* The pass and the replay.  The cache files are made in agentOptions'
 * cachedir at the start and deleted at the end, whatever happens. */
int runBlockPass(AgentBUProp *p);

/* Frees the pass's heap parts and deletes cache files left open. */
void closeBlockPass(AgentBUProp *p);

/* The pieces, for tests. */
/* One run read into the block region and handed to the child. */
int callReadBlocks(AgentBUProp *p, u32 first, u32 count);
/* One run read into the cache region and stored in the cache files. */
int callReadCachedBlocks(AgentBUProp *p, u32 first, u32 count);
/* The network batch writer's flush: one batch handed to the child. */
int agentBUBW(Block *items, u32 count, void *context);
/* The replay of the cache files to the network. */
int processCachedBlocks(AgentBUProp *p);

#endif
