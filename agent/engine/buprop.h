/*
 * The privileged process's record of one block backup (AgentBUProp): what
 * the backup sequence learns and makes, and what the block pass
 * (blockpass.h) and its cache files (cachefiles.h) work with.
 *
 * It lives in the privileged process's own memory.  Every address, size,
 * cursor and count through which the privileged process writes is kept
 * here (the network batch writer, the codec's buffers, the maps' addresses
 * and lengths, the regions); the pool holds only the bytes and items the
 * data child reads (backupshared.h), and nothing is taken back from it.
 */
#ifndef AGENT_ENGINE_BUPROP_H
#define AGENT_ENGINE_BUPROP_H

#include "agent/conn/pipes.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/backupshared.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/encodebatch.h"
#include "agent/engine/burequest.h"
#include "agent/formats/block.h"
#include "agent/formats/idxfile.h"
#include "agent/formats/sumfile.h"
#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

/* Room for a cache file's path, its NUL included. */
#define CACHE_FILE_PATH_MAX 1024

/* The backup's pair of copy-on-write cache files (cachefiles.h). */
struct CacheFiles {
    int isOpen;                      /* 1 from the creation of the files until their deletion */
    char idxPath[CACHE_FILE_PATH_MAX];
    char dataPath[CACHE_FILE_PATH_MAX];
    int idxFD;                       /* -1 when closed */
    int dataFD;
    IDXHeader header;                /* dirtyBlocks records; dataFileSize: offset of the next one */
    IEWriter *ieWriter;              /* while written */
    BlockWriter *writer;             /* heap: raw blocks onto the data file, flushed after each run */
    IEReader *ieReader;              /* while replayed */
    BlockReader *reader;
};

struct AgentBUProp {
    ChildPipes *pipes;               /* the request's channel; pipes->pool is the request's pool */
    BURequest *request;
    AgentBU_SHM_Prop *shm;           /* in the pool */
    AgentBUChildProp *child;         /* until the fork; the parent drops it */

    UserBlockMap journalMap;         /* heap ("journal blockmap"): the change map, & the file-system map */
    int driverFD;
    BlockSize blockSize;             /* as the driver last filled them */
    State state;
    u32 blocksPerRead;               /* mmap size / block size: a run, a batch */
    u32 cacheBlocksPerRead;          /* run limit of a drain into the cache files (1) */
    u32 replayBatchSize;             /* records of the replay's read window: min(blocksPerRead, 64) */
    char mountPoint[BU_MOUNT_POINT_SIZE];
    void *readBlockRegion;           /* the driver's regions, blocksPerRead blocks each; the */
    void *readCacheRegion;           /* child inherits the first, only this process maps the second */
    u32 fsBlockCount;                /* from the superblock */
    u32 useAutoMap;                  /* 1: the change map decides what is read */
    u32 needSumFile;                 /* 1: the previous backup's checksums decide */
    u32 major;                       /* the backup device */
    u32 minor;

    BlockCodec codec;                /* deflate, cipher, and the output buffers of the batch being filled */
    BatchEncoder *encoder;           /* the codec's threads, during the pass only (encodebatch.h) */
    Block *runBlocks;                /* heap, 2 x blocksPerRead: the run read last, digested, then a drain's */
    SumFileReadState sumFile;        /* the previous backup's checksums */
    CacheFiles cache;
    u32 replaying;                   /* 1 during the replay: the batch hand-over does not drain */
    u64 lastDrainMicros;             /* monotonic time of the last complete drain; 0: never */
    u32 batchesHandedOver;

    /*
     * Two batch areas in the pool, used in turn, so that this process reads
     * and encodes one batch while the child sends the other.  An area is
     * the batch's items, the codec's two output buffers and a copy of the
     * raw blocks (only without encryption: a raw block would otherwise be
     * sent from the read region, which the next run overwrites).  The
     * writer's items, the codec's buffers and rawBytes[fillArea] are the
     * area being filled; the other is the child's until its
     * PROT_BLOCKS_DONE has been read (batchOutstanding 0).
     */
    BlockWriter *netWriter;          /* heap record, items in the pool: the batch for the child */
    Block *batchItems[2];            /* pool */
    Buffer spareCompBuf;             /* the other area's codec buffers (pool bytes) */
    Buffer spareEncBuf;
    u8 *rawBytes[2];                 /* pool, blocksPerRead blocks each; null when encrypting */
    u32 fillArea;                    /* 0 or 1 */
    u32 batchOutstanding;            /* 1: a batch was handed over and its answer is not read yet */
    UserBlockMap fsMap;              /* pool bytes: set = still to be read */
    UserBlockMap dupMap;             /* pool bytes: set = used and unchanged, not sent */

    u32 unreadableRead;              /* 1 once a block read answered that sectors were unreadable */
};

#endif
