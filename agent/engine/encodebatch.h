/*
 * A batch of digested blocks encoded on several threads.
 *
 * Every block is encoded alone (its own zlib stream, its own CBC message
 * from the key's IV), so the blocks of a batch can be shared out among
 * threads: each thread has its own streams and takes a stretch of the
 * batch, and each block's output goes to its own slot of the codec's
 * buffers (blockcodec.h).  The bytes that go out are those of encoding the
 * blocks one after another; only where they lie in the buffers differs.
 *
 *   BatchEncoder *e;
 *   newBatchEncoder(&codec, batchEncoderThreads(), &e);  -- after any fork
 *   for each batch:  encodeBatch(e, blocks, n, firstSlot, raw);
 *   freeBatchEncoder(e);                                  -- before the next
 *
 * The extra threads block every signal and never log: a failure is
 * logged by the calling thread once the batch is done.  Nothing may fork
 * while they exist (the child would have none of them).
 */
#ifndef AGENT_ENGINE_ENCODEBATCH_H
#define AGENT_ENGINE_ENCODEBATCH_H

#include "agent/engine/blockcodec.h"
#include "agent/formats/block.h"
#include "runtime/types.h"

struct BatchEncoder;

/* How many threads encode, the caller's included: one core is left for
 * the data child that sends, and no more than three encode (the reads,
 * digests and sends then keep up); two already on a machine of two cores. */
u32 batchEncoderThreads(void);

/* threads encoders for codec's blocks (1: the caller alone, no thread is
 * started); the codec must outlive it.  0 on success. */
int newBatchEncoder(BlockCodec *codec, u32 threads, BatchEncoder **out);
void freeBatchEncoder(BatchEncoder *e);

/*
 * Encodes blocks[0..n) (each the plain block with its MD5, from
 * digestBackupBlock) into slots firstSlot.. of the codec's current
 * buffers; afterwards each Block points at what goes out.  With raw, a
 * block that goes out raw is copied into its slot there (blockSize bytes
 * each), so that its plain bytes may be overwritten while it is sent.
 * The slots must lie within the run.  0 on success; 1 after logging the
 * first block that failed.
 */
int encodeBatch(BatchEncoder *e, Block *blocks, u32 n, u32 firstSlot, u8 *raw);

#endif
