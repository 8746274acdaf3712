/*
 * The per-block codec of block backups and restores: zlib deflate and
 * Blowfish-CBC under the backup key, and their inverses.
 *
 * A backup encodes each block alone: the MD5 of the plain block, then
 * deflate (when the request compresses), then encryption (when it
 * encrypts).  Every block is an independent zlib stream and an independent
 * CBC message from the key's IV with PKCS padding, so the server can decode
 * blocks one by one in any order:
 *
 *   plain (L bytes) --deflate--> C bytes, sent compressed only if C < L
 *                   --encrypt--> (C or L) rounded up to a multiple of 8,
 *                                plus 8 when it already is one
 *
 * The outputs are appended to Buffers (one run's worth of blocks each) and
 * the Block points at its bytes; nothing is ever written past a Buffer's
 * size.
 *
 * Results: 0 success, 1 failure (logged by the failing call), and
 * inflateBlock's 2 for corrupt data.
 */
#ifndef AGENT_ENGINE_BLOCKCODEC_H
#define AGENT_ENGINE_BLOCKCODEC_H

#include <openssl/evp.h>
#include <zlib.h>

#include "agent/formats/block.h"
#include "agent/proto/keys.h"
#include "runtime/buffer.h"
#include "runtime/types.h"

#define BLOCK_MD5_LEN 16
/* inflateBlock's result for a stream zlib finds corrupt. */
#define INFLATE_CORRUPT 2

/* MD5 of n bytes into out; 1 when the digest cannot be made. */
int computeBlockMD5(const void *data, size_t n, u8 *out);
/* The MD5 digest, fetched once, for running digests; null when it cannot be had. */
const EVP_MD *blockMD5(void);

/*
 * One deflate call (Z_FINISH) of the whole block into the room left in
 * out, at most length - 1 bytes: a block that does not come out shorter
 * keeps its raw bytes (compressed 0, debug "deflating block saved NO
 * space!"), else the Block points at the compressed bytes in out
 * (compressed 1) and out advances.  The stream is reset afterwards.
 */
int deflateBlock(u32 length, const u8 *data, Buffer *out, Block *b, z_stream *zs);
/* Blowfish-CBC of the bytes under key (its key and IV set afresh) into
 * out; the Block points at the ciphertext, its length is the ciphertext's,
 * compressed is left alone. */
int encryptBlock(u32 length, const u8 *data, Buffer *out, Block *b, EVP_CIPHER_CTX *ctx,
                 const SessionKey *key);
/* The inverse: the plaintext of b's data appended to out. */
int decryptBlock(const Block *b, Buffer *out, EVP_CIPHER_CTX *ctx, const SessionKey *key);
/* The same for many blocks under one key: keyBlockDecrypt makes the key
 * schedule once (Blowfish's costs as much as decrypting 4 KiB), then
 * decryptKeyedBlock sets only the IV for each block, which gives the
 * plaintext of keying afresh, also after a block that failed. */
int keyBlockDecrypt(EVP_CIPHER_CTX *ctx, const SessionKey *key);
int decryptKeyedBlock(const Block *b, Buffer *out, EVP_CIPHER_CTX *ctx, const u8 *iv);
/* One inflate call (Z_FINISH) into the room left in out; out grows by the
 * output.  INFLATE_CORRUPT ("corrupt data detected during inflate") zeroes
 * the room this call was given; other failures are 1.  The stream is reset
 * afterwards. */
int inflateBlock(const u8 *data, u32 length, Buffer *out, z_stream *zs);

/* The same two without a log line, for decoding threads: the output goes
 * to dst (room for cap bytes; the cipher needs as many as the ciphertext
 * has), its length to *written, and *fault names a failure.
 * inflateInto gives inflateBlock's results and leaves dst as zlib left it. */
int decryptKeyedInto(EVP_CIPHER_CTX *ctx, const u8 *iv, const u8 *data, u32 length, u8 *dst, u32 cap,
                     u32 *written, const char **fault);
int inflateInto(z_stream *zs, const u8 *data, u32 length, u8 *dst, u32 cap, u32 *written, const char **fault);

/*
 * A backup's encoder: the streams and the two output buffers of one run.
 * The buffers' bytes may live in a shared pool (the data child sends
 * from them); their records stay with the codec's owner.
 *
 *   BlockCodec c;
 *   openBlockCodec(&c, pool, blockSize, blocksPerRun, req->compress, req->ZLEVEL,
 *                  req->encrypt, req->backupKey);
 *   for each run:   resetBlockCodec(&c);
 *                   for each block: encodeBackupBlock(&c, num, bytes, blockSize, &block);
 *   closeBlockCodec(&c);
 *
 * The cipher is keyed once and only its IV is reset for each block, which
 * gives the same bytes as keying it afresh for every block.
 */
/* One encoder's streams: deflate at the codec's level and the cipher
 * keyed with its key.  The codec has its own; a thread that encodes
 * blocks beside it has another (encodebatch.h). */
struct CodecStreams {
    z_stream zs;
    int zsOpen;
    EVP_CIPHER_CTX *ctx;
};

struct BlockCodec {
    u32 compress;           /* 1: deflate each block first */
    u32 encrypt;            /* 1: then Blowfish-CBC under key */
    u32 zlevel;
    const SessionKey *key;  /* the backup key; not owned */
    u32 blockSize;
    u32 blocksPerRun;
    CodecStreams own;
    EVP_MD_CTX *md;         /* MD5 of the plain blocks */
    MM *pool;               /* where the buffers' bytes are (null: the heap) */
    Buffer compBuf;         /* blockSize x blocksPerRun bytes when compressing */
    Buffer encBuf;          /* (8 + blockSize) x blocksPerRun bytes when encrypting */
};

/* compress and encrypt are the request's values (0 or 1), zlevel 0 to 9;
 * key is needed when encrypting.  On failure what was made is undone.
 * The buffers' bytes come from pool (made before the data child is forked:
 * see backupshared.h) or, without one, from the heap. */
int openBlockCodec(BlockCodec *c, MM *pool, u32 blockSize, u32 blocksPerRun, u32 compress, u32 zlevel,
                   u32 encrypt, const SessionKey *key);
/* A second pair of output buffers of the same sizes from the codec's pool
 * (a pool codec only), for a caller that fills one pair while the other's
 * bytes are still being sent; swapBlockCodecArea exchanges the codec's
 * pair with it. */
int openBlockCodecArea(BlockCodec *c, Buffer *comp, Buffer *enc);
void swapBlockCodecArea(BlockCodec *c, Buffer *comp, Buffer *enc);
/* Streams for one more encoder of c's blocks; closed with closeCodecStreams. */
int openCodecStreams(const BlockCodec *c, CodecStreams *s);
void closeCodecStreams(CodecStreams *s);
/* Ends the streams and frees heap bytes; pool bytes go with their pool. */
void closeBlockCodec(BlockCodec *c);
/* Empties both buffers: the blocks of the last run have been sent. */
void resetBlockCodec(BlockCodec *c);
/* Fills b for the plain block (blockNum, MD5, then the encoded bytes, which
 * may be the plain bytes themselves); duplicateFlag 0. */
int encodeBackupBlock(BlockCodec *c, u32 blockNum, const u8 *plain, u32 length, Block *b);
/* The two halves of encodeBackupBlock, for a caller that looks at the MD5
 * before it decides to send the block: b as the plain block with its MD5,
 * then b's plain bytes encoded. */
int digestBackupBlock(BlockCodec *c, u32 blockNum, const u8 *plain, u32 length, Block *b);
int encodeDigestedBlock(BlockCodec *c, Block *b);

/*
 * Slots: block i of a run may instead be encoded into slot i of the
 * buffers (codecCompSlot bytes each in compBuf, codecEncSlot in encBuf),
 * the space appending would give it at most, so that the blocks of a run
 * can be encoded in any order and on several threads (encodebatch.h).
 * encodeBlockInto is encodeDigestedBlock into given slots with the given
 * streams; it logs nothing (it runs off the logging thread): *fault names
 * a failure.  A block that went out raw still points at its plain bytes.
 */
u32 codecCompSlot(const BlockCodec *c);
u32 codecEncSlot(const BlockCodec *c);
int encodeBlockInto(const BlockCodec *c, CodecStreams *s, Block *b, u8 *compSlot, u8 *encSlot, const char **fault);

#endif
