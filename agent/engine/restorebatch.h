/*
 * The privileged side of a block restore, batch by batch: the batch the
 * data child handed over is taken out of the pool into this process's own
 * memory (takeRestoreBatch: every item checked against the layout recorded
 * before the fork, then the items and their bytes copied), after which the
 * child may receive the next batch into the pool while this one is decoded
 * (decodebatch.h) and written (writeRestoreBatch: one pwritev for each run
 * of consecutive blocks).
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_RESTOREBATCH_H
#define AGENT_ENGINE_RESTOREBATCH_H

#include "agent/engine/decodebatch.h"
#include "agent/formats/block.h"
#include "agent/proto/keys.h"
#include "runtime/types.h"

struct RestoreBatch {
    u32 blockSize;
    u32 capacity;          /* the shared batch's */
    Block *items;          /* capacity; the batch taken, data pointing into bytes */
    u8 *bytes;             /* size bytes */
    u32 size;              /* the layout's */
    u32 count;             /* items taken */
    DecodedBlock *decoded; /* capacity */
    BatchDecoder *decoder;
    struct iovec *iov;     /* a run's writes */
};

/* The copies, slots and decoding threads (threads, the caller's included)
 * for batches of layout l.  Undone by closeRestoreBatch, also after a
 * failure. */
int openRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l, u32 blockSize, u32 encrypt,
                     const SessionKey *key, u32 threads);
void closeRestoreBatch(RestoreBatch *b);

/* The shared batch checked against l and copied out: 1 ("shared block
 * batch invalid ...") when its record, count, lengths or data pointers do
 * not agree with the layout. */
int takeRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l);

/*
 * The batch taken, decoded and written onto fd (device is its name, size
 * its bytes).  A block that does not decode, lies past the end or is not
 * written is logged and skipped, the others still written; *failed grows
 * by the blocks skipped.
 */
void writeRestoreBatch(RestoreBatch *b, int fd, const char *device, u64 size, u32 *failed);

#endif
