/*
 * A batch of a restore's blocks decoded on several threads: decrypted,
 * inflated and checked against their MD5.
 *
 * Every block was encoded alone (its own zlib stream, its own CBC message
 * from the key's IV), so the blocks of a batch can be shared out among
 * threads: each thread has its own streams and takes a few blocks at a
 * time until none is left, and each block is decoded into a slot of its
 * own.  What comes out for each block, its bytes or its fault, is that of
 * decoding the blocks one after another.
 *
 *   BatchDecoder *d;
 *   newBatchDecoder(blockSize, capacity, encrypt, key, threads, &d);  -- after any fork
 *   for each batch:  decodeBatch(d, blocks, n, decoded);
 *                    for each fault: logDecodeFault(...)
 *   freeBatchDecoder(d);
 *
 * The blocks handed in must lie in the caller's own memory: their bytes are
 * read while they are decoded and checked.  The extra threads block every
 * signal and never log: a fault is kept in the block's DecodedBlock and
 * logged by the caller.  Nothing may fork while they exist.
 */
#ifndef AGENT_ENGINE_DECODEBATCH_H
#define AGENT_ENGINE_DECODEBATCH_H

#include "agent/engine/blockcodec.h"
#include "agent/formats/block.h"
#include "agent/proto/keys.h"
#include "runtime/types.h"

/* Why a block was not decoded. */
enum DecodeFault {
    DECODE_OK = 0,
    DECODE_DECRYPT,          /* detail: the cipher's failure */
    DECODE_INFLATE_CORRUPT,  /* detail: zlib found the data corrupt */
    DECODE_INFLATE,          /* detail: another inflate failure */
    DECODE_COMPRESSION,      /* a compressed flag other than 0 or 1 */
    DECODE_LENGTH,           /* the plain block is not blockSize bytes (plainLength) */
    DECODE_MD5,              /* md5: the digest of the plain block, not the one sent */
    DECODE_DIGEST,           /* no digest could be made */
};

struct DecodedBlock {
    const u8 *plain;         /* the plain block (blockSize bytes) when fault is DECODE_OK */
    u32 plainLength;
    u32 fault;               /* a DecodeFault */
    const char *detail;      /* static text, or null */
    u8 md5[BLOCK_MD5_LEN];   /* for DECODE_MD5 */
};

struct BatchDecoder;

/* How many threads decode a restore, the caller's included: a core is left
 * each for the data child that receives and the thread that writes, and
 * no more than four decode (three below six cores, as many as encode). */
u32 batchDecoderThreads(void);

/*
 * threads decoders (1: the caller alone, no thread is started) for
 * batches of at most capacity blocks of blockSize bytes; with encrypt, of
 * Blowfish-CBC under key (keyed once here; key must outlive the decoder).
 * 0 on success, 1 logged.
 */
int newBatchDecoder(u32 blockSize, u32 capacity, u32 encrypt, const SessionKey *key, u32 threads,
                    BatchDecoder **out);
void freeBatchDecoder(BatchDecoder *d);

/*
 * Decodes blocks[0..n) (n at most the capacity) into decoded[0..n).  A
 * block that went over raw and unencrypted is checked where it lies and
 * its plain pointer is its own data; any other block's plain bytes are in
 * the decoder's slot for it, valid until the next decodeBatch.  1 (logged)
 * only for a batch over the capacity.
 */
int decodeBatch(BatchDecoder *d, const Block *blocks, u32 n, DecodedBlock *decoded);
/* The same into slot area 0 or 1: a batch decoded into one area stays
 * valid while the next is decoded into the other. */
int decodeBatchArea(BatchDecoder *d, u32 area, const Block *blocks, u32 n, DecodedBlock *decoded);

/* The log lines of a block that was not decoded (index: its place in the
 * batch). */
void logDecodeFault(const Block *b, const DecodedBlock *r, u32 index, u32 blockSize);

#endif
