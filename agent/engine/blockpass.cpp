#include "agent/engine/blockpass.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "agent/conn/pipes.h"
#include "agent/conn/waits.h"
#include "agent/config/config.h"
#include "agent/engine/backupshared.h"
#include "agent/fsmaps/bitmap.h"
#include "agent/engine/cachefiles.h"
#include "agent/engine/driverclient.h"
#include "agent/fsmaps/fsmap.h"
#include "agent/proto/codereader.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/clock.h"
#include "runtime/log.h"

BlockPassTimes blockPassTimes = {250000, 250};

namespace {

const u8 NO_SUM[BLOCK_MD5_LEN] = {0};

/* ---- map bits, a byte or a word at a time ---- */

inline bool bitAt(const UserBlockMap &m, u32 b)
{
    return (((const u8 *)m.map)[b >> 3] >> (b & 7)) & 1;
}

inline void clearAt(const UserBlockMap &m, u32 b)
{
    ((u8 *)m.map)[b >> 3] &= (u8)~(1u << (b & 7));
}

inline void setAt(const UserBlockMap &m, u32 b)
{
    ((u8 *)m.map)[b >> 3] |= (u8)(1u << (b & 7));
}

/* What a scan looks for, from the file-system bits f and the journal bits j. */
enum Scan {
    SCAN_USED,       /* f */
    SCAN_NOT_KEPT,   /* not (f and not j): the end of a stretch of used, unchanged blocks */
};

inline u64 scanWord(u64 f, u64 j, Scan s)
{
    return s == SCAN_USED ? f : ~(f & ~j);
}

/* The first block at or after from where the scan's bit is set, else len.
 * Bits past len are zero in both maps. */
u32 scanFrom(const UserBlockMap &fs, const UserBlockMap *journal, Scan s, u32 from)
{
    const u32 len = fs.mapLen;
    if (from >= len)
        return len;
    const u8 *f = (const u8 *)fs.map;
    const u8 *j = journal ? (const u8 *)journal->map : nullptr;
    const u64 bytes = ((u64)len + 7) / 8;
    u64 i = from / 8;
    u64 v = scanWord(f[i], j ? j[i] : 0, s) & 0xFF & (0xFFu << (from % 8));
    while (!v) {
        i++;
        for (; i + 8 <= bytes; i += 8) {
            u64 fw, jw = 0;
            memcpy(&fw, f + i, 8);
            if (j)
                memcpy(&jw, j + i, 8);
            if (scanWord(fw, jw, s))
                break;
        }
        if (i >= bytes)
            return len;
        v = scanWord(f[i], j ? j[i] : 0, s) & 0xFF;
    }
    u64 b = i * 8 + (u64)__builtin_ctzll(v);
    return b < len ? (u32)b : len;
}

/* Clears the file-system bits of blocks [from, to), all of them set. */
void clearRange(const UserBlockMap &fs, u32 from, u32 to)
{
    u8 *f = (u8 *)fs.map;
    while (from < to && (from & 7))
        clearAt(fs, from++);
    if (to - from >= 8) {
        memset(f + from / 8, 0, (to - from) / 8);
        from += (to - from) / 8 * 8;
    }
    while (from < to)
        clearAt(fs, from++);
}

/* The clock of the drains: never 0, which stands for none yet. */
static u64 drainClock(void)
{
    return (u64)monotonicMicros() + 1;
}

int recordDrain(AgentBUProp *p)
{
    p->lastDrainMicros = drainClock();
    return 0;
}

u32 blockBytes(const AgentBUProp *p)
{
    return p->blockSize.blockSize;
}

/* ---- reads ---- */

/* The driver's answer to a run read; 12 only warns (the driver zero-filled
 * the blocks it could not read) and is remembered for the response. */
int checkRead(AgentBUProp *p, int r, const char *refused)
{
    if (r == 0)
        return 0;
    if (r == -1) {
        logErrno(0, errno, "ioctl error doReadBlocks");
        return 1;
    }
    if (r == QU_ERR_UNREADABLE) {
        logMessage(1, "Some disk sectors could not be read. Check the system logs for details.");
        p->unreadableRead = 1;
        return 0;
    }
    logMessage(0, "%s", refused);
    return 1;
}

enum Verdict { BLOCK_SEND, BLOCK_DUPLICATE, BLOCK_ERROR };

/* The duplicate test against the previous backup's checksums: only for an
 * incremental backup without the change map. */
Verdict duplicateTest(AgentBUProp *p, const Block *b)
{
    if (p->useAutoMap || isSeedRequest(p->request))
        return BLOCK_SEND;
    if (b->blockNum >= p->sumFile.partitionSize) {
        logDebug(5, "block (%u) is new (past the previous backup's %u blocks)", b->blockNum,
                 p->sumFile.partitionSize);
        return BLOCK_SEND;
    }
    BlockSum prev;
    if (getBS(&prev, p->sumFile.getter, b->blockNum)) {
        logMessage(0, "failed to get map entry from last backup for duplicate block");
        return BLOCK_ERROR;
    }
    if (memcmp(prev.md5Sum, NO_SUM, BLOCK_MD5_LEN) == 0) {
        logDebug(5, "block (%u) is new", b->blockNum);
        return BLOCK_SEND;
    }
    if (memcmp(prev.md5Sum, b->md5Sum, BLOCK_MD5_LEN) == 0) {
        logDebug(5, "block (%u) is duplicate", b->blockNum);
        return BLOCK_DUPLICATE;
    }
    logDebug(5, "block (%u) is different", b->blockNum);
    return BLOCK_SEND;
}

/* Where the blocks of a run that are no duplicates go. */
typedef int (*BlockSink)(AgentBUProp *p, Block *blocks, u32 n);

/* Encoded, on the encoder's threads, into the slots of the batch being
 * filled, and added to it for the child.  Without encryption a block that
 * goes out raw would still point where it was read (the read region, or
 * the cache files' read window), which is overwritten while the child
 * sends: its bytes go into the area's copy, at the slot of its item. */
int blocksToNetwork(AgentBUProp *p, Block *blocks, u32 n)
{
    BlockWriter *w = p->netWriter;
    if (w->count > w->capacity || n > w->capacity - w->count) {
        logMessage(0, "(%u) blocks do not fit the batch after (%u) of (%u)", n, w->count, w->capacity);
        return 1;
    }
    if (encodeBatch(p->encoder, blocks, n, w->count, p->rawBytes[p->fillArea]))
        return 1;
    for (u32 i = 0; i < n; i++) {
        if (addWriterBlock(&blocks[i], w, nullptr, p)) {
            logMessage(0, "failed to write data block");
            return 1;
        }
    }
    return 0;
}

/* Raw into the cache files. */
int blocksToCache(AgentBUProp *p, Block *blocks, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (addCacheBlock(&p->cache, &blocks[i]))
            return 1;
    return 0;
}

/* Reads count blocks from first into region; each block's MD5 into
 * blocks, the duplicate test, and the blocks that are no duplicates to
 * sink.  A drain has its own blocks: it runs during the hand-over at the
 * end of a run's sink. */
int readRun(AgentBUProp *p, u32 first, u32 count, void *region, const char *refused, Block *blocks,
            BlockSink sink)
{
    const u32 bs = blockBytes(p);
    if (count > p->blocksPerRead) {
        logMessage(0, "run of (%u) blocks is longer than a read of (%u)", count, p->blocksPerRead);
        return 1;
    }
    int r = issueReadBlocks(p->driverFD, first, count, region);
    if (checkRead(p, r, refused))
        return 1;
    u32 n = 0;
    for (u32 k = 0; k < count; k++) {
        Block *b = &blocks[n];
        if (digestBackupBlock(&p->codec, first + k, (const u8 *)region + (size_t)k * bs, bs, b))
            return 1;
        Verdict v = duplicateTest(p, b);
        if (v == BLOCK_ERROR)
            return 1;
        if (v == BLOCK_DUPLICATE)
            setAt(p->dupMap, b->blockNum);
        else
            n++;
    }
    return sink(p, blocks, n);
}

/* The run of callReadBlocks: read into the block region, and the blocks
 * that are no duplicates encoded into the network batch. */
int readBUBlocks(AgentBUProp *p, u32 first, u32 count)
{
    return readRun(p, first, count, p->readBlockRegion, "Error reading blocks from snapshot.", p->runBlocks,
                   blocksToNetwork);
}

/* The run of callReadCachedBlocks: read into the cache region, and the
 * blocks that are no duplicates raw into the cache files. */
int readCachedBUBlocks(AgentBUProp *p, u32 first, u32 count)
{
    return readRun(p, first, count, p->readCacheRegion, "Error reading cached blocks from snapshot.",
                   p->runBlocks + p->blocksPerRead, blocksToCache);
}

typedef int (*RunReader)(AgentBUProp *p, u32 first, u32 count);

int checkDirtyBlock(const AgentBUProp *p, u32 d)
{
    if (d < p->fsMap.mapLen)
        return 0;
    logMessage(0, "driver reported dirty block (%u) outside the file system's (%u) blocks", d, p->fsMap.mapLen);
    return 1;
}

/*
 * Reads the run of blocks from s on that are still to be read (in the
 * file-system map, and in the journal with the change map), clearing
 * their bits, limit blocks per read.  A drain (cacheRead, or any reader
 * called with a limit) reads one run; the pass reads runs until the
 * stretch ends.  *end is the first block after what was read.  A block
 * that is not to be read any more (a dirty block already read) is read
 * again by itself, and its read must succeed like any other: the driver
 * keeps a dirty block on its list until a read of it succeeds, so a
 * failure passed over would have the drain poll the same block again
 * without end.
 */
int readBlocksLoop(AgentBUProp *p, u32 s, u32 limit, RunReader reader, int cacheRead, int wholeStretch, u32 *end)
{
    const UserBlockMap &fs = p->fsMap;
    bool inFs = bitAt(fs, s), inJournal = p->useAutoMap ? bitAt(p->journalMap, s) : true;
    if (!inFs || !inJournal) {
        logMessage(0,
                   "Call to readBlocksLoop with a block that is not in the file system map or not in the write "
                   "journal (isInFSMap=%d isInAutoMap=%d cacheRead=%d startBlock=%d)",
                   inFs ? 1 : 0, p->useAutoMap ? (inJournal ? 1 : 0) : 0, cacheRead, (int)s);
        *end = s + 1;
        return reader(p, s, 1);
    }
    u32 start = s, n = 0, i = s;
    for (; i < fs.mapLen && bitAt(fs, i) && (!p->useAutoMap || bitAt(p->journalMap, i)); i++) {
        clearAt(fs, i);
        if (++n < limit)
            continue;
        logDebug(3, "reading blocks cacheRead=%d startBlock=%d num_blocks=%d", cacheRead, (int)start, (int)n);
        if (reader(p, start, n))
            return 1;
        if (!wholeStretch) {
            *end = i + 1;
            return 0;
        }
        start = i + 1;
        n = 0;
    }
    *end = i;
    if (n == 0)
        return 0;
    logDebug(3, "reading blocks cacheRead=%d startBlock=%d num_blocks=%d", cacheRead, (int)start, (int)n);
    return reader(p, start, n);
}

/* One poll of the driver's list of dirty blocks into *d. */
int pollDirtyBlock(AgentBUProp *p, u32 *d)
{
    *d = QU_NO_DIRTY_BLOCK;
    int r = issueGetDirtyBlock(p->driverFD, d);
    if (r == 0)
        return *d == QU_NO_DIRTY_BLOCK ? 0 : checkDirtyBlock(p, *d);
    if (r == -1)
        logErrno(0, errno, "ioctl error doGetDirtyBlock: ");
    else
        logMessage(0, "ioctl error doGetDirtyBlock: driver answered (%d)", r);
    return 1;
}

/* The drain at a gap: at most every 250 ms, every dirty block's run goes
 * to the network.  Any failure ends the backup: the runs were already
 * taken out of the map. */
int cachedBlocksContinueToNet(AgentBUProp *p)
{
    const u64 now = drainClock();
    if (p->lastDrainMicros && now - p->lastDrainMicros <= blockPassTimes.gapDrainMicros)
        return 0;
    for (;;) {
        u32 d, end;
        if (pollDirtyBlock(p, &d))
            return 1;
        if (d == QU_NO_DIRTY_BLOCK)
            break;
        logDebug(4, "dirty block (%u) to the network", d);
        if (readBlocksLoop(p, d, p->blocksPerRead, callReadBlocks, 0, 0, &end))
            return 1;
    }
    logDebug(4, "no dirty blocks left at the gap");
    return recordDrain(p);
}

/* One step of the drain while the child sends: at most one dirty block,
 * into the cache files.  *found says whether there was one. */
int cachedBlocksOnceToFile(AgentBUProp *p, int *found)
{
    u32 d, end;
    *found = 0;
    if (pollDirtyBlock(p, &d))
        return 1;
    if (d != QU_NO_DIRTY_BLOCK) {
        *found = 1;
        if (readBlocksLoop(p, d, p->cacheBlocksPerRead, callReadCachedBlocks, 1, 0, &end))
            return 1;
    } else {
        logDebug(4, "no dirty blocks left while the child sends batch (%u)", p->batchesHandedOver);
    }
    return recordDrain(p);
}

/* ---- the pass ---- */

int processBUBlocks(AgentBUProp *p)
{
    const UserBlockMap &fs = p->fsMap;
    u32 b = 0;
    while (b < fs.mapLen) {
        if (bitAt(fs, b)) {
            if (readBlocksLoop(p, b, p->blocksPerRead, callReadBlocks, 0, 1, &b))
                return 1;
            continue;
        }
        if (cachedBlocksContinueToNet(p))
            return 1;
        b = scanFrom(fs, nullptr, SCAN_USED, b);
    }
    return 0;
}

int processAutoMapBUBlocks(AgentBUProp *p)
{
    const UserBlockMap &fs = p->fsMap, &journal = p->journalMap;
    u32 b = 0;
    while (b < fs.mapLen) {
        bool f = bitAt(fs, b), j = bitAt(journal, b);
        if (f && j) {
            if (readBlocksLoop(p, b, p->blocksPerRead, callReadBlocks, 0, 1, &b))
                return 1;
            continue;
        }
        if (!f && j)
            logDebug(6, "block (%u) was in write journal but not in filesystem map, block already backed up", b);
        if (cachedBlocksContinueToNet(p))
            return 1;
        if (f) {
            /* Used and unchanged: already in the duplicate map, never read. */
            u32 e = scanFrom(fs, &journal, SCAN_NOT_KEPT, b);
            clearRange(fs, b, e);
            b = e;
        } else {
            b = scanFrom(fs, nullptr, SCAN_USED, b + 1);
        }
    }
    return 0;
}

/* With the change map, the used blocks the journal does not mark are
 * unchanged: duplicate = file system AND NOT journal. */
void markUnchangedBlocks(AgentBUProp *p)
{
    u32 n = bitsToBytes(p->dupMap.mapLen);
    bitmapOr(&p->journalMap, &p->dupMap, n);
    bitmapNot((u8 *)p->dupMap.map, n);
    bitmapAnd(&p->fsMap, &p->dupMap, n);
}

int checkPassReady(const AgentBUProp *p)
{
    const char *missing = nullptr;
    if (!p->pipes || !p->request || !p->shm || !p->netWriter)
        missing = "its records";
    else if (p->blocksPerRead == 0 || blockBytes(p) == 0 || !p->runBlocks)
        missing = "a number of blocks per read";
    else if (!p->readBlockRegion || !p->readCacheRegion)
        missing = "the driver's regions";
    else if (!p->fsMap.map || !p->dupMap.map || p->dupMap.mapLen != p->fsMap.mapLen)
        missing = "its maps";
    else if (p->useAutoMap && (!p->journalMap.map || p->journalMap.mapLen != p->fsMap.mapLen))
        missing = "a change map of the file system's size";
    if (!missing)
        return 0;
    logMessage(0, "block pass cannot start without %s", missing);
    return 1;
}

/* The batch writer and the codec move to the other batch area. */
void switchBatchArea(AgentBUProp *p)
{
    p->fillArea ^= 1;
    p->netWriter->items = p->batchItems[p->fillArea];
    swapBlockCodecArea(&p->codec, &p->spareCompBuf, &p->spareEncBuf);
}

/* Whether a drain has been done and none since for longer than a
 * hand-over's drain period. */
int drainOverdue(AgentBUProp *p, int *overdue)
{
    const u64 now = drainClock();
    *overdue = p->lastDrainMicros && now - p->lastDrainMicros > (u64)blockPassTimes.batchDrainMillis * 1000u;
    return 0;
}

/* The driver's list drained completely into the cache files. */
int cachedBlocksAllToFile(AgentBUProp *p)
{
    int found = 1;
    while (found)
        if (cachedBlocksOnceToFile(p, &found))
            return 1;
    return 0;
}

/*
 * Reads the child's answer to the batch handed over last, if one is still
 * out.  With drain, while the child sends, dirty blocks go into the cache
 * files (this process touches only the cache region, the cache files and
 * the maps then); and since the child is often done before this process
 * has encoded the next batch, a drain that is overdue is done completely
 * first, so that long stretches of used blocks do not starve it.
 */
int awaitBatchDone(AgentBUProp *p, int drain)
{
    if (!p->batchOutstanding)
        return 0;
    u32 code = 0;
    /* A failed drain leaves the batch out: the pass's end still reads the
     * child's answer to it. */
    if (!drain) {
        p->batchOutstanding = 0;
        if (readChildCode(p->pipes, &code)) {
            logMessage(0, "child exit detected");
            return 1;
        }
    } else {
        int overdue = 0;
        if (drainOverdue(p, &overdue) || (overdue && cachedBlocksAllToFile(p)))
            return 1;
        /* The child sends the batch meanwhile: it has stalled only once
         * nothing has moved on the connection for too long (waits.h). */
        const long long start = monotonicMillis();
        long long mark = start;
        u32 wait = blockPassTimes.batchDrainMillis;
        for (;;) {
            if (checkChildExitPID(p->pipes)) {
                p->batchOutstanding = 0;
                logMessage(0, "child exit detected");
                return 1;
            }
            if (signalFlag) {
                logMessage(0, "Backup agent interrupted by signal");
                return 1;
            }
            int ready = pollInput(p->pipes->parentRead, wait);
            if (ready == 1) {
                if (readCodeFromChild(p->pipes, &code)) {
                    /* The child's end of the pipe closes only when it exits. */
                    p->batchOutstanding = 0;
                    logMessage(0, "child exit detected");
                    return 1;
                }
                /* An answer from a child that moves nothing does not count. */
                if (childSilenceLeft(p->pipes, &mark, start) == 0) {
                    p->batchOutstanding = 0;
                    return endSilentChild(p->pipes, childSilenceMillis());
                }
                break;
            }
            if (ready < 0) {
                p->batchOutstanding = 0;
                logErrno(0, errno, "select waiting for input from child failed in agentBUBW");
                return 1;
            }
            /* Its pipe read up to now, and still nothing. */
            if (childSilenceLeft(p->pipes, &mark, start) == 0) {
                p->batchOutstanding = 0;
                return endSilentChild(p->pipes, childSilenceMillis());
            }
            int found = 0;
            if (cachedBlocksOnceToFile(p, &found))
                return 1;
            wait = found ? 0 : blockPassTimes.batchDrainMillis;
        }
        p->batchOutstanding = 0;
    }
    if (code == PROT_ERROR_CLOSING) {
        logMessage(0, "child could not send a block batch to the server");
        return 1;
    }
    if (code != PROT_BLOCKS_DONE) {
        logMessage(0, "child answered (0x%x) to a block batch", code);
        return endUnexpectedChild(p->pipes, code);
    }
    return 0;
}

}  // namespace

int callReadBlocks(AgentBUProp *p, u32 first, u32 count)
{
    resetBlockCodec(&p->codec);
    if (readBUBlocks(p, first, count))
        return 1;
    if (flushBlockWriter(p->netWriter, p)) {
        logMessage(0, "error flushing block writer");
        return 1;
    }
    return 0;
}

int callReadCachedBlocks(AgentBUProp *p, u32 first, u32 count)
{
    if (readCachedBUBlocks(p, first, count))
        return 1;
    return flushCacheBlocks(&p->cache);
}

int agentBUBW(Block *items, u32 count, void *context)
{
    AgentBUProp *p = (AgentBUProp *)context;
    if (checkChildExitPID(p->pipes)) {
        logMessage(0, "child exit detected");
        return 1;
    }
    /* The other area is the child's until it has answered for it. */
    if (awaitBatchDone(p, !p->replaying))
        return 1;
    publishBackupBatch(p->shm, items, count);
    p->batchesHandedOver++;
    logDebug(4, "handing over batch (%u) of (%u) blocks", p->batchesHandedOver, count);
    if (tellChild(p->pipes, PROT_BLOCKS_READY))
        return 1;
    p->batchOutstanding = 1;
    switchBatchArea(p);
    /* The replay reads its blocks through a window that the next batch
     * moves: it waits for each batch; so does the single-threaded form,
     * draining meanwhile. */
    if (p->replaying || (agentOptions && agentOptions->singleThreaded))
        return awaitBatchDone(p, !p->replaying);
    return 0;
}

/*
 * The replay.  There is no BlockBufferReader on this road and so no
 * cachedBlocksToNetCallBack: each record is read from the data file's
 * window and goes through blocksToNetwork, which encodes it into its slot
 * of the network batch (a raw block is copied into the batch area), so a
 * replayed block is handed to the child the way a block of the pass is,
 * and a second copy of every record in a buffer of its own would buy
 * nothing.  A record is checked (length, flag, block number, MD5) before
 * it goes out: the cache files are this process's own, but a record that
 * does not hold what was stored ends the backup rather than reach the
 * server.
 */
int processCachedBlocks(AgentBUProp *p)
{
    CacheFiles *c = &p->cache;
    const u32 bs = blockBytes(p);
    if (closeCacheFilesWrite(c) || openCacheFilesRead(c, p->replayBatchSize))
        return 1;
    p->replaying = 1;
    const u32 total = c->header.dirtyBlocks;
    logDebug(3, "replaying (%u) cached blocks", total);
    u32 inBatch = 0;
    resetBlockCodec(&p->codec);
    for (u32 i = 0; i < total; i++) {
        IDXEntry e;
        Block b;
        u8 md5[BLOCK_MD5_LEN];
        if (readIE(&e, c->ieReader) || readBlock(&e, &b, c->reader)) {
            logMessage(0, "error reading cache block");
            return 1;
        }
        logDebug(4, "cache ie read: data file offset: %llu", (unsigned long long)e.dataFileOffset);
        if (b.length != bs || b.compressed || b.blockNum >= p->fsMap.mapLen ||
            computeBlockMD5(b.data, b.length, md5) || memcmp(md5, b.md5Sum, BLOCK_MD5_LEN) != 0) {
            logMessage(0, "cache record of block (%u) is corrupt", b.blockNum);
            return 1;
        }
        if (blocksToNetwork(p, &b, 1))
            return 1;
        if (++inBatch == p->blocksPerRead) {
            /* The writer handed the full batch over. */
            inBatch = 0;
            resetBlockCodec(&p->codec);
        }
    }
    if (flushBlockWriter(p->netWriter, p)) {
        logMessage(0, "error flushing block writer");
        return 1;
    }
    closeCacheFilesRead(c);
    return 0;
}

int prepareBlockPass(AgentBUProp *p)
{
    const u32 bs = blockBytes(p);
    MM *pool = p->pipes ? p->pipes->pool : nullptr;
    if (!pool || !p->request || !p->shm) {
        logMessage(0, "block pass needs the request's pool and records");
        return 1;
    }
    p->blocksPerRead = bs ? (u32)((s32)p->state.mmapSize / (s32)bs) : 0;
    if ((s32)p->blocksPerRead <= 0) {
        logMessage(0, "driver region of (%u) bytes holds no block of (%u) bytes", p->state.mmapSize, bs);
        p->blocksPerRead = 0;
        return 1;
    }
    p->cacheBlocksPerRead = 1;
    free(p->runBlocks);
    p->runBlocks = (Block *)calloc((size_t)p->blocksPerRead * 2, sizeof(Block));
    if (!p->runBlocks) {
        logMessage(0, "couldn't allocate instance of %s", "run's blocks");
        return 1;
    }
    p->replayBatchSize = p->blocksPerRead < REPLAY_BATCH_MAX ? p->blocksPerRead : REPLAY_BATCH_MAX;
    initCacheFiles(&p->cache);

    if (newBackupBatchWriter(pool, p->shm, p->blocksPerRead, agentBUBW, &p->netWriter))
        return 1;
    const BURequest *req = p->request;
    if (openBlockCodec(&p->codec, pool, bs, p->blocksPerRead, req->compress, req->ZLEVEL, req->encrypt,
                       req->backupKey))
        return 1;
    if (req->encrypt)
        logMessage(1, "using blowfish encryption");
    /* The second batch area. */
    p->fillArea = 0;
    p->batchOutstanding = 0;
    p->batchItems[0] = p->netWriter->items;
    p->batchItems[1] = (Block *)allocShmInstance(pool, sizeof(Block) * p->blocksPerRead, "Block Array");
    if (!p->batchItems[1] || openBlockCodecArea(&p->codec, &p->spareCompBuf, &p->spareEncBuf))
        return 1;
    if (!req->encrypt) {
        for (int a = 0; a < 2; a++) {
            p->rawBytes[a] = (u8 *)allocShmInstance(pool, (size_t)bs * p->blocksPerRead, "raw block buffer");
            if (!p->rawBytes[a])
                return 1;
        }
    }
    if (!p->fsMap.map && allocFsMap(pool, p->fsBlockCount, &p->fsMap))
        return 1;
    if (!p->dupMap.map) {
        p->dupMap.mapLen = p->fsBlockCount;
        p->dupMap.map = (decltype(p->dupMap.map))allocShmInstance(pool, bitsToBytes(p->fsBlockCount),
                                                                  "duplicate block bitmap");
        if (!p->dupMap.map)
            return 1;
    }
    p->shm->blocksPerBuffer = p->blocksPerRead;
    p->shm->blockSize = bs;
    p->shm->fsBlockCount = p->fsBlockCount;
    p->shm->fsMap = p->fsMap;
    p->shm->dupMap = p->dupMap;
    return 0;
}

int runBlockPass(AgentBUProp *p)
{
    if (checkPassReady(p))
        return 1;
    if (openCacheFilesWrite(&p->cache, agentOptions->cachedir, p->request->buDevice, blockBytes(p),
                            p->cacheBlocksPerRead)) {
        logMessage(0, "error opening cache files");
        return 1;
    }
    if (p->useAutoMap)
        markUnchangedBlocks(p);
    /* The threads exist for the pass only: the data child is forked. */
    const u32 threads = agentOptions->singleThreaded ? 1 : batchEncoderThreads();
    if (newBatchEncoder(&p->codec, threads, &p->encoder)) {
        deleteCacheFiles(&p->cache);
        return 1;
    }
    logDebug(2, "encoding on (%u) threads", threads);
    p->replaying = 0;
    p->lastDrainMicros = 0;
    int result = p->useAutoMap ? processAutoMapBUBlocks(p) : processBUBlocks(p);
    if (result)
        logMessage(0, "Reading blocks failed");
    else if (processCachedBlocks(p))
        result = 1;
    /* After a pass that went through, the child's answer to the last
     * batch is read before anything else is said to it.  After a failure
     * the child is only told to end (it finishes the batch it holds
     * first), and no answer is waited for, as when the hand-over fails. */
    if (result == 0 && awaitBatchDone(p, 0))
        result = 1;
    p->batchOutstanding = 0;
    freeBatchEncoder(p->encoder);
    p->encoder = nullptr;
    logDebug(2, "deleting cache files");
    if (deleteCacheFiles(&p->cache))
        result = 1;
    return result;
}

void closeBlockPass(AgentBUProp *p)
{
    freeBatchEncoder(p->encoder);
    p->encoder = nullptr;
    free(p->runBlocks);
    p->runBlocks = nullptr;
    deleteCacheFiles(&p->cache);
    freeBackupBatchWriter(p->netWriter);
    p->netWriter = nullptr;
    closeBlockCodec(&p->codec);
}
