/*
 * The privileged side of a block restore, batch by batch: the batch the
 * data child handed over is taken out of the pool into this process's own
 * memory (takeRestoreBatch: every item checked against the layout recorded
 * before the fork, then the items and their bytes copied), after which the
 * child may receive the next batch into the pool while this one is decoded
 * (decodebatch.h) and written: one pwritev for each run of consecutive
 * blocks, and the batch's range then started to the disk.  A run whose
 * pwritev fails or comes up short is written again block by block from
 * the block where it stopped, so that each block that cannot be written is known,
 * kept with its own figures, and logged on its own line, and every other
 * block of the run is still written.
 *
 * There are two sets of copies and slots.  writeRestoreBatch decodes and
 * writes the batch taken, all before it returns; queueRestoreBatch decodes
 * it and hands its writes to a writer thread, and the next batch is taken
 * into the other set and decoded while they are made.  The writer writes
 * one batch at a time, in order, and logs nothing: its failures are logged
 * by the caller once the batch is done (finishRestoreWrites), in block
 * order.  Both forms write and log the same.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_RESTOREBATCH_H
#define AGENT_ENGINE_RESTOREBATCH_H

#include "agent/engine/decodebatch.h"
#include "agent/formats/block.h"
#include "agent/proto/keys.h"
#include "runtime/types.h"

struct RestoreRun {
    u32 first;             /* its first block */
    u32 count;             /* blocks */
    u32 iovAt;             /* its first entry in the set's iov */
};

/* A block that could not be written whole: kept by whoever writes the
 * set, logged by the caller. */
struct RestoreWriteFault {
    u32 blockNum;
    int err;               /* the failed write's errno; 0 when one wrote nothing */
    u32 written;           /* its bytes on the device */
    u32 expected;          /* its bytes */
};

/* One batch out of the pool and its writes. */
struct RestoreSet {
    Block *items;          /* capacity; data pointing into bytes */
    u8 *bytes;             /* the layout's size */
    u32 count;             /* items taken */
    DecodedBlock *decoded; /* capacity */
    struct iovec *iov;     /* capacity: the runs' blocks, in order */
    RestoreRun *runs;      /* capacity */
    u32 runCount;
    RestoreWriteFault *faults; /* capacity: the blocks not written, in the order tried */
    u32 faultCount;
};

struct RestoreWriter;

struct RestoreBatch {
    u32 blockSize;
    u32 capacity;          /* the shared batch's */
    u32 size;              /* its bytes */
    RestoreSet sets[2];
    u32 cur;               /* the set the batch is taken into */
    BatchDecoder *decoder;
    RestoreWriter *writer; /* made by the first queueRestoreBatch */
};

/* The copies, slots and decoding threads (threads, the caller's included)
 * for batches of layout l.  Undone by closeRestoreBatch, also after a
 * failure; closeRestoreBatch waits for the writer first. */
int openRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l, u32 blockSize, u32 encrypt,
                     const SessionKey *key, u32 threads);
void closeRestoreBatch(RestoreBatch *b);

/* The shared batch checked against l and copied out into the current set:
 * 1 ("shared block batch invalid ...") when its record, count, lengths or
 * data pointers do not agree with the layout. */
int takeRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l);
/* The current set: the batch taken last. */
RestoreSet *takenRestoreBatch(RestoreBatch *b);

/*
 * The batch taken, decoded and written onto fd (device is its name, size
 * its bytes).  A block that does not decode, lies past the end or is not
 * written is logged and skipped, the others still written; *failed grows
 * by the blocks skipped.  A block not written has a line of its own: the
 * device, the errno, its bytes written and its bytes expected.
 */
void writeRestoreBatch(RestoreBatch *b, int fd, const char *device, u64 size, u32 *failed);
/* The same, the writes left to the writer thread (after those of the
 * batch before, whose failures are then logged and counted); the next
 * batch is taken into the other set. */
void queueRestoreBatch(RestoreBatch *b, int fd, const char *device, u64 size, u32 *failed);
/* Waits for the writer's batch, if any, and logs and counts its failures. */
void finishRestoreWrites(RestoreBatch *b, const char *device, u32 *failed);

#endif
