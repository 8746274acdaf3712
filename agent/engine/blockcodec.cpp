/*
 * Encodes backup blocks for the wire and decodes them back. Each block gets an MD5 of its plain
 * bytes, then optional deflate, then optional Blowfish-CBC, where every block restarts from the
 * key's IV while the key schedule stays. A BlockCodec owns one pair of output buffers:
 * encodeDigestedBlock appends to them through Buffer cursors, while encodeBlockInto writes into
 * fixed slots the caller picks and reports faults without logging. Buffers come from the pool when
 * one is given and are never freed there. openBlockCodecArea and swapBlockCodecArea give a second
 * area of the same sizes so two batches can alternate.
 */
#include "agent/engine/blockcodec.h"

#include <mm.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

/* The cipher's block: what PKCS padding adds at most. */
static const u32 CIPHER_BLOCK = 8;

const EVP_MD *blockMD5(void)
{
    // The MD5 algorithm is fetched once and kept for the life of the process; a failed fetch
    // leaves it null, and every user checks for that.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

// Fails unless the digest comes out exactly BLOCK_MD5_LEN bytes long.
int computeBlockMD5(const void *data, size_t n, u8 *out)
{
    const EVP_MD *md = blockMD5();
    unsigned int len = 0;
    if (!md || EVP_Digest(data, n, out, &len, md, nullptr) != 1 || len != BLOCK_MD5_LEN) {
        logMessage(0, "error computing MD5 checksum");
        return 1;
    }
    return 0;
}

static u32 roomLeft(const Buffer *out)
{
    // Returns 0 rather than wrapping when used has reached or passed size.
    return out->used < out->size ? out->size - out->used : 0;
}

/* Appends n bytes written at the buffer's end (they are already there). */
static void advance(Buffer *out, u32 n)
{
    // The bytes must already be written at data + used; only the count and the cursor move.
    out->used += n;
    out->cur = out->data + out->used;
}

/* ---- deflate and inflate ---- */

/* One deflate call of the block into dst (at most cap bytes), the stream
 * reset afterwards; no log line, *fault names a failure. */
static int deflateInto(u32 length, const u8 *data, u8 *dst, u32 cap, Block *b, z_stream *zs, const char **fault)
{
    // The stream is reset on every path, so the next block starts a fresh deflate.
    zs->next_in = const_cast<Bytef *>(data);
    zs->avail_in = length;
    zs->next_out = dst;
    zs->avail_out = cap;
    int rc = deflate(zs, Z_FINISH);
    u32 produced = cap - zs->avail_out;

    *fault = nullptr;
    // Z_OK or Z_BUF_ERROR with the output full means the data did not fit within the cap, so the
    // block stays raw. A Z_BUF_ERROR that leaves room is a real fault.
    if (rc == Z_STREAM_END) {
        b->data = dst;
        b->length = produced;
        b->compressed = 1;
    } else if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs->avail_out == 0) {
        /* Saved no space: the block keeps its raw bytes. */
        b->data = const_cast<u8 *>(data);
        b->length = length;
        b->compressed = 0;
    } else if (rc == Z_STREAM_ERROR) {
        *fault = "compression stream data structure error during deflate";
    } else if (rc == Z_BUF_ERROR) {
        *fault = "buffer error during deflate";
    } else {
        *fault = "unknown error during deflate";
    }
    if (deflateReset(zs) != Z_OK && !*fault)
        *fault = "error during deflateReset";
    return *fault ? 1 : 0;
}

/* The output may take at most length - 1 bytes: a block that does not come
 * out shorter goes raw, and so does one that finds the buffer short (the
 * wire carries either form). */
static u32 deflateCap(u32 length, u32 room)
{
    // For example, a 4096-byte block with 10000 bytes of room gets a cap of 4095, and with 2000
    // bytes of room a cap of 2000; either way, output that does not finish within the cap stays
    // raw.
    u32 cap = length > 0 ? length - 1 : 0;
    return cap > room ? room : cap;
}

int deflateBlock(u32 length, const u8 *data, Buffer *out, Block *b, z_stream *zs)
{
    const char *fault = nullptr;
    if (deflateInto(length, data, out->data + out->used, deflateCap(length, roomLeft(out)), b, zs, &fault)) {
        logMessage(0, "%s", fault);
        return 1;
    }
    // Only compressed output is appended; a raw block keeps pointing at its caller's bytes.
    if (b->compressed)
        advance(out, b->length);
    else
        logDebug(4, "deflating block saved NO space!");
    return 0;
}

// Returns 0, 1 or INFLATE_CORRUPT. *written counts bytes only on success. *fault is set only on
// failure, so the caller must start it as null.
int inflateInto(z_stream *zs, const u8 *data, u32 length, u8 *dst, u32 cap, u32 *written, const char **fault)
{
    zs->next_in = const_cast<Bytef *>(data);
    zs->avail_in = length;
    zs->next_out = dst;
    zs->avail_out = cap;
    int rc = inflate(zs, Z_FINISH);

    int result = 1;
    *written = 0;
    switch (rc) {
    case Z_STREAM_END:
        *written = cap - zs->avail_out;
        result = 0;
        break;
    case Z_BUF_ERROR:
        *fault = "output buffer too small for inflated data";
        break;
    case Z_MEM_ERROR:
        *fault = "ran out of memory during inflate";
        break;
    case Z_DATA_ERROR:
        *fault = "corrupt data detected during inflate";
        result = INFLATE_CORRUPT;
        break;
    case Z_STREAM_ERROR:
        *fault = "compression stream data structure error during inflate";
        break;
    default:
        *fault = "unknown error during inflate";
        break;
    }
    // A failed reset turns an otherwise good inflate into a failure.
    if (inflateReset(zs) != Z_OK) {
        if (result == 0)
            *fault = "error during inflateReset";
        result = 1;
    }
    return result;
}

int inflateBlock(const u8 *data, u32 length, Buffer *out, z_stream *zs)
{
    u32 room = roomLeft(out);
    u8 *dst = out->data + out->used;
    u32 written = 0;
    const char *fault = nullptr;
    int result = inflateInto(zs, data, length, dst, room, &written, &fault);
    if (fault)
        logMessage(0, "%s", fault);
    // On corrupt data the whole remaining room is zeroed, so no partial output stays behind.
    if (result == 0)
        advance(out, written);
    else if (result == INFLATE_CORRUPT)
        memset(dst, 0, room);
    return result;
}

/* ---- Blowfish-CBC ---- */

/* Sets up ctx for Blowfish-CBC with key's key and IV. */
static int keyCipher(EVP_CIPHER_CTX *ctx, const SessionKey *key, int enc)
{
    const EVP_CIPHER *bf = blowfishCipher();
    // The key, the IV and both of their lengths must pass before any cipher call.
    if (!bf || !ctx || !key || !key->key || !key->iv || checkSessionKeyLengths(key->keyLen, key->ivLen)) {
        logMessage(0, "error in %s init: no usable cipher or key", enc ? "encrypt" : "decrypt");
        return 1;
    }
    // The cipher is chosen first, then the key length is set, and only then the key and IV are
    // loaded, because Blowfish takes a variable key length.
    if (EVP_CipherInit_ex(ctx, bf, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, key->keyLen) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key->key, key->iv, enc) != 1) {
        logMessage(0, "error in %s init", enc ? "encrypt" : "decrypt");
        return 1;
    }
    return 0;
}

/* One whole CBC message of n bytes at in into dst, which has room for it;
 * its length in *written.  No log line: *fault names a failure. */
static int cipherRaw(EVP_CIPHER_CTX *ctx, int enc, const u8 *in, u32 n, u8 *dst, u32 *written, const char **fault)
{
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx, dst, &n1, in, (int)n) != 1) {
        *fault = enc ? "error in encrypt update" : "error in decrypt update";
        return 1;
    }
    if (EVP_CipherFinal_ex(ctx, dst + n1, &n2) != 1) {
        *fault = enc ? "error in encrypt final" : "error in decrypt final";
        return 1;
    }
    *written = (u32)(n1 + n2);
    return 0;
}

/* The same appended to out; need is the most the cipher may write. */
static int cipherInto(EVP_CIPHER_CTX *ctx, int enc, const u8 *in, u32 n, Buffer *out, u32 need, u8 **start,
                      u32 *written)
{
    if (roomLeft(out) < need) {
        logMessage(0, "%s: (%u) bytes left in the buffer for (%u) bytes",
                   enc ? "error in encrypt update" : "error in decrypt update", roomLeft(out), need);
        return 1;
    }
    u8 *dst = out->data + out->used;
    const char *fault = nullptr;
    if (cipherRaw(ctx, enc, in, n, dst, written, &fault)) {
        logMessage(0, "%s", fault);
        return 1;
    }
    *start = dst;
    advance(out, *written);
    return 0;
}

/* Padded length of an n-byte message. */
static u32 paddedLength(u32 n)
{
    // PKCS padding always adds 1 to 8 bytes; for example, 4096 becomes 4104 and 13 becomes 16.
    return n + CIPHER_BLOCK - n % CIPHER_BLOCK;
}

/* Lengths the cipher's int arguments hold, padding included. */
static int cipherLengthOk(u32 length)
{
    // Keeps the padded length within the int that the EVP calls take.
    return length <= UINT32_MAX - CIPHER_BLOCK && length <= (u32)INT32_MAX - CIPHER_BLOCK;
}

static int encryptKeyed(EVP_CIPHER_CTX *ctx, u32 length, const u8 *data, Buffer *out, Block *b)
{
    if (!cipherLengthOk(length)) {
        logMessage(0, "error in encrypt update: block of (%u) bytes", length);
        return 1;
    }
    u8 *start = nullptr;
    u32 written = 0;
    // Room for the padded length is required before anything is written.
    if (cipherInto(ctx, 1, data, length, out, paddedLength(length), &start, &written))
        return 1;
    b->data = start;
    b->length = written;
    return 0;
}

int encryptBlock(u32 length, const u8 *data, Buffer *out, Block *b, EVP_CIPHER_CTX *ctx,
                 const SessionKey *key)
{
    if (keyCipher(ctx, key, 1))
        return 1;
    return encryptKeyed(ctx, length, data, out, b);
}

/* A CBC message with padding is a whole number of cipher blocks, at least
 * one; its plaintext is shorter than it. */
static int checkCipherText(const Block *b)
{
    // Must be a nonzero multiple of 8 that fits an int; for example, 4104 passes and 4100 fails.
    if (b->length == 0 || b->length % CIPHER_BLOCK != 0 || b->length > (u32)INT32_MAX) {
        logMessage(0, "error in decrypt update: (%u) bytes are no encrypted block", b->length);
        return 1;
    }
    return 0;
}

int decryptBlock(const Block *b, Buffer *out, EVP_CIPHER_CTX *ctx, const SessionKey *key)
{
    if (checkCipherText(b) || keyCipher(ctx, key, 0))
        return 1;
    u8 *start = nullptr;
    u32 written = 0;
    // The ciphertext length is enough room, because removing the padding makes the plaintext
    // shorter.
    return cipherInto(ctx, 0, b->data, b->length, out, b->length, &start, &written);
}

// Loads the key once; decryptKeyedBlock and decryptKeyedInto then only reset the IV for each
// block.
int keyBlockDecrypt(EVP_CIPHER_CTX *ctx, const SessionKey *key)
{
    return keyCipher(ctx, key, 0);
}

int decryptKeyedBlock(const Block *b, Buffer *out, EVP_CIPHER_CTX *ctx, const u8 *iv)
{
    if (checkCipherText(b))
        return 1;
    /* The key schedule stays; the message starts again from the IV. */
    if (!iv || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) != 1) {
        logMessage(0, "error in decrypt init");
        return 1;
    }
    u8 *start = nullptr;
    u32 written = 0;
    return cipherInto(ctx, 0, b->data, b->length, out, b->length, &start, &written);
}

// Faults are reported without logging, and dst must hold at least the ciphertext length.
int decryptKeyedInto(EVP_CIPHER_CTX *ctx, const u8 *iv, const u8 *data, u32 length, u8 *dst, u32 cap,
                     u32 *written, const char **fault)
{
    if (length == 0 || length % CIPHER_BLOCK != 0 || length > (u32)INT32_MAX) {
        *fault = "error in decrypt update: no encrypted block";
        return 1;
    }
    if (cap < length) {
        *fault = "error in decrypt update: no room for the block";
        return 1;
    }
    if (!iv || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) != 1) {
        *fault = "error in decrypt init";
        return 1;
    }
    return cipherRaw(ctx, 0, data, length, dst, written, fault);
}

/* ---- the backup's encoder ---- */

static void freeCodecBytes(BlockCodec *c, Buffer *buf)
{
    // Leaves the buffer empty either way, so closing twice does nothing more.
    if (!buf->data)
        return;
    /* Bytes in a pool stay there: OSSP mm's free lists in a pool shared
     * with the data child are not to be walked (backupshared.h). */
    if (!c->pool)
        free(buf->data);
    buf->data = nullptr;
    buf->cur = nullptr;
    buf->size = 0;
    buf->used = 0;
}

static int allocCodecBytes(BlockCodec *c, Buffer *buf, u64 size, const char *label)
{
    // Sizes are refused when they are 0 or above UINT32_MAX, because Buffer counts in u32.
    if (size == 0 || size > UINT32_MAX) {
        logMessage(0, "%s of (%llu) bytes cannot be made", label, (unsigned long long)size);
        return 1;
    }
    void *p = c->pool ? mm_malloc(c->pool, (size_t)size) : malloc((size_t)size);
    if (!p) {
        if (c->pool)
            logMessage(0, "error allocating (%llu) bytes shared memory (%p) for %s %s", (unsigned long long)size,
                       c->pool, label, mm_error() ? mm_error() : "");
        else
            logMessage(0, "couldn't allocate instance of %s", label);
        return 1;
    }
    buf->data = (u8 *)p;
    buf->cur = buf->data;
    buf->size = (u32)size;
    buf->used = 0;
    return 0;
}

int openCodecStreams(const BlockCodec *c, CodecStreams *s)
{
    // Zeroing first lets closeCodecStreams undo a partial open: zsOpen and ctx show what exists.
    memset(s, 0, sizeof *s);
    if (c->compress) {
        if (deflateInit(&s->zs, (int)c->zlevel) != Z_OK) {
            logMessage(0, "zip stream init failed");
            return 1;
        }
        s->zsOpen = 1;
    }
    if (c->encrypt && ((s->ctx = EVP_CIPHER_CTX_new()) == nullptr || keyCipher(s->ctx, c->key, 1))) {
        closeCodecStreams(s);
        return 1;
    }
    return 0;
}

void closeCodecStreams(CodecStreams *s)
{
    if (s->zsOpen)
        deflateEnd(&s->zs);
    s->zsOpen = 0;
    EVP_CIPHER_CTX_free(s->ctx);
    s->ctx = nullptr;
}

int openBlockCodec(BlockCodec *c, MM *pool, u32 blockSize, u32 blocksPerRun, u32 compress, u32 zlevel,
                   u32 encrypt, const SessionKey *key)
{
    // With every field zeroed first, closeBlockCodec can undo an open that stopped at any step.
    memset(c, 0, sizeof *c);
    c->pool = pool;
    c->compress = compress ? 1 : 0;
    c->encrypt = encrypt ? 1 : 0;
    c->zlevel = zlevel;
    c->key = key;
    c->blockSize = blockSize;
    c->blocksPerRun = blocksPerRun;
    if ((c->md = EVP_MD_CTX_new()) == nullptr || !blockMD5()) {
        logMessage(0, "error computing MD5 checksum: no digest");
        closeBlockCodec(c);
        return 1;
    }
    // The compression buffer holds blockSize bytes per block of a run. A zlevel above 9 is
    // refused.
    if (c->compress &&
        (zlevel > 9 || allocCodecBytes(c, &c->compBuf, (u64)blockSize * blocksPerRun, "compression buffer"))) {
        closeBlockCodec(c);
        return 1;
    }
    if (c->encrypt) {
        u64 ivLen = key ? key->ivLen : 0;
        // Each block gets ivLen + blockSize bytes; for example, with an 8-byte IV and 4096-byte
        // blocks, a padded 4104-byte block fits its share.
        if (allocCodecBytes(c, &c->encBuf, (ivLen + blockSize) * blocksPerRun, "encryption buffer")) {
            closeBlockCodec(c);
            return 1;
        }
    }
    if (openCodecStreams(c, &c->own)) {
        closeBlockCodec(c);
        return 1;
    }
    return 0;
}

// The second area copies the sizes of the codec's own buffers. It is made only in a pool, for
// sharing with the data child.
int openBlockCodecArea(BlockCodec *c, Buffer *comp, Buffer *enc)
{
    memset(comp, 0, sizeof *comp);
    memset(enc, 0, sizeof *enc);
    if (!c->pool) {
        logMessage(0, "a second batch area needs the codec's pool");
        return 1;
    }
    if (c->compress && allocCodecBytes(c, comp, c->compBuf.size, "compression buffer"))
        return 1;
    if (c->encrypt && allocCodecBytes(c, enc, c->encBuf.size, "encryption buffer"))
        return 1;
    return 0;
}

void swapBlockCodecArea(BlockCodec *c, Buffer *comp, Buffer *enc)
{
    // Exchanges the buffer records only, with no copying of bytes; the codec then writes into the
    // other area.
    Buffer t = c->compBuf;
    c->compBuf = *comp;
    *comp = t;
    t = c->encBuf;
    c->encBuf = *enc;
    *enc = t;
}

void closeBlockCodec(BlockCodec *c)
{
    closeCodecStreams(&c->own);
    EVP_MD_CTX_free(c->md);
    c->md = nullptr;
    freeCodecBytes(c, &c->compBuf);
    freeCodecBytes(c, &c->encBuf);
}

void resetBlockCodec(BlockCodec *c)
{
    resetBuffer(&c->compBuf);
    resetBuffer(&c->encBuf);
}

int encodeBackupBlock(BlockCodec *c, u32 blockNum, const u8 *plain, u32 length, Block *b)
{
    return digestBackupBlock(c, blockNum, plain, length, b) || encodeDigestedBlock(c, b) ? 1 : 0;
}

int digestBackupBlock(BlockCodec *c, u32 blockNum, const u8 *plain, u32 length, Block *b)
{
    // The MD5 covers the plain bytes before compression or encryption, and the block points at the
    // caller's data until it is encoded.
    b->blockNum = blockNum;
    b->data = const_cast<u8 *>(plain);
    b->length = length;
    b->compressed = 0;
    b->duplicateFlag = 0;
    unsigned int mdLen = 0;
    if (EVP_DigestInit_ex(c->md, blockMD5(), nullptr) != 1 || EVP_DigestUpdate(c->md, plain, length) != 1 ||
        EVP_DigestFinal_ex(c->md, b->md5Sum, &mdLen) != 1) {
        logMessage(0, "error computing MD5 checksum");
        return 1;
    }
    return 0;
}

int encodeDigestedBlock(BlockCodec *c, Block *b)
{
    // Deflate may point the block into compBuf, and encryption then reads whichever form is
    // current, so encrypted blocks carry compressed or raw bytes.
    const u8 *plain = b->data;
    u32 length = b->length;
    if (c->compress && deflateBlock(length, plain, &c->compBuf, b, &c->own.zs))
        return 1;
    if (c->encrypt) {
        /* The key schedule stays; every block starts again from the IV. */
        if (EVP_CipherInit_ex(c->own.ctx, nullptr, nullptr, nullptr, c->key->iv, 1) != 1) {
            logMessage(0, "error in encrypt init");
            return 1;
        }
        if (encryptKeyed(c->own.ctx, b->length, b->data, &c->encBuf, b))
            return 1;
    }
    return 0;
}

u32 codecCompSlot(const BlockCodec *c)
{
    return c->blockSize;
}

// The share of the encryption buffer for one block is ivLen + blockSize, as sized by
// openBlockCodec; with blocksPerRun 0 it is 0.
u32 codecEncSlot(const BlockCodec *c)
{
    return c->blocksPerRun ? c->encBuf.size / c->blocksPerRun : 0;
}

int encodeBlockInto(const BlockCodec *c, CodecStreams *s, Block *b, u8 *compSlot, u8 *encSlot, const char **fault)
{
    *fault = nullptr;
    // Deflate writes into the caller's slot, capped at one block minus a byte.
    if (c->compress &&
        deflateInto(b->length, b->data, compSlot, deflateCap(b->length, codecCompSlot(c)), b, &s->zs, fault))
        return 1;
    if (!c->encrypt)
        return 0;
    // For example, a 4096-byte raw block pads to 4104 and fits a 4104-byte slot; anything larger
    // is refused before the cipher runs.
    if (!cipherLengthOk(b->length) || paddedLength(b->length) > codecEncSlot(c)) {
        *fault = "error in encrypt update: the block does not fit its slot";
        return 1;
    }
    /* The key schedule stays; every block starts again from the IV. */
    if (EVP_CipherInit_ex(s->ctx, nullptr, nullptr, nullptr, c->key->iv, 1) != 1) {
        *fault = "error in encrypt init";
        return 1;
    }
    u32 written = 0;
    if (cipherRaw(s->ctx, 1, b->data, b->length, encSlot, &written, fault))
        return 1;
    b->data = encSlot;
    b->length = written;
    return 0;
}
