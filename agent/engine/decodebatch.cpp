#include "agent/engine/decodebatch.h"

#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "agent/engine/encodebatch.h"
#include "agent/engine/workcrew.h"
#include "runtime/log.h"

/* What Blowfish-CBC with padding adds at most to a block. */
static const u32 CIPHER_PAD = 8;

/* One decoder's streams and its room for a decrypted block that is still
 * to be inflated. */
struct DecodeStreams {
    z_stream zs;
    int zsOpen;
    EVP_CIPHER_CTX *ctx;
    EVP_MD_CTX *md;
    std::vector<u8> scratch;
};

struct BatchDecoder {
    u32 blockSize;
    u32 capacity;
    u32 encrypt;
    const SessionKey *key;
    u32 stride;                          /* bytes of a slot */
    std::vector<u8> slots[2];            /* capacity x stride each, area 1 made when first used */
    u32 threads;                         /* decoders, the caller's included */
    std::vector<DecodeStreams> streams;  /* one a decoder */
    WorkCrew *crew;
    /* The batch being decoded. */
    const Block *blocks;
    DecodedBlock *decoded;
    u8 *area;
    u32 count;
    std::atomic<u32> next;               /* the first block no decoder has taken */
};

static void closeStreams(DecodeStreams *s)
{
    if (s->zsOpen)
        inflateEnd(&s->zs);
    s->zsOpen = 0;
    EVP_CIPHER_CTX_free(s->ctx);
    s->ctx = nullptr;
    EVP_MD_CTX_free(s->md);
    s->md = nullptr;
    if (!s->scratch.empty())
        OPENSSL_cleanse(s->scratch.data(), s->scratch.size());
}

static int openStreams(BatchDecoder *d, DecodeStreams *s)
{
    memset(&s->zs, 0, sizeof s->zs);
    if (inflateInit(&s->zs) != Z_OK) {
        logMessage(0, "zip stream init failed");
        return 1;
    }
    s->zsOpen = 1;
    s->md = EVP_MD_CTX_new();
    if (!s->md || !blockMD5()) {
        logMessage(0, "error computing MD5 checksum: no digest");
        return 1;
    }
    if (d->encrypt) {
        s->ctx = EVP_CIPHER_CTX_new();
        if (!s->ctx) {
            logMessage(0, "error creating cipher context");
            return 1;
        }
        if (keyBlockDecrypt(s->ctx, d->key))
            return 1;
        s->scratch.resize((size_t)d->blockSize + CIPHER_PAD);
    }
    return 0;
}

/* One block: into its slot (or checked where it lies), its outcome in r. */
static void decodeOne(BatchDecoder *d, DecodeStreams *s, const Block *b, u8 *slot, DecodedBlock *r)
{
    const u32 bs = d->blockSize;
    memset(r, 0, sizeof *r);
    const u8 *plain = b->data;
    u32 len = b->length;
    if (d->encrypt) {
        /* A block to be inflated is decrypted aside, a raw one into its slot. */
        u8 *dst = b->compressed == 1 ? s->scratch.data() : slot;
        u32 cap = b->compressed == 1 ? (u32)s->scratch.size() : d->stride;
        if (decryptKeyedInto(s->ctx, d->key->iv, b->data, b->length, dst, cap, &len, &r->detail)) {
            r->fault = DECODE_DECRYPT;
            return;
        }
        plain = dst;
    }
    if (b->compressed == 1) {
        int rc = inflateInto(&s->zs, plain, len, slot, bs, &len, &r->detail);
        if (rc) {
            r->fault = rc == INFLATE_CORRUPT ? DECODE_INFLATE_CORRUPT : DECODE_INFLATE;
            return;
        }
        plain = slot;
    } else if (b->compressed != 0) {
        r->fault = DECODE_COMPRESSION;
        return;
    }
    r->plainLength = len;
    if (len != bs) {
        r->fault = DECODE_LENGTH;
        return;
    }
    unsigned int mdLen = 0;
    if (EVP_DigestInit_ex(s->md, blockMD5(), nullptr) != 1 || EVP_DigestUpdate(s->md, plain, len) != 1 ||
        EVP_DigestFinal_ex(s->md, r->md5, &mdLen) != 1 || mdLen != BLOCK_MD5_LEN) {
        r->fault = DECODE_DIGEST;
        return;
    }
    if (memcmp(r->md5, b->md5Sum, BLOCK_MD5_LEN) != 0) {
        r->fault = DECODE_MD5;
        return;
    }
    r->plain = plain;
}

/* Blocks a decoder takes at a time from the batch's shared count. */
static const u32 DECODE_TAKE = 4;

/*
 * Decoder t's share: the blocks are taken a few at a time from a shared
 * count, so a decoder given blocks that inflate quickly (zeros, text)
 * takes more of them than one given incompressible ones, and none waits
 * for another at the end of the batch.  Each block has its own slot, so
 * the bytes are those of decoding them one after another.
 */
static void decodeStretch(BatchDecoder *d, u32 t)
{
    DecodeStreams *s = &d->streams[t];
    for (;;) {
        u32 from = d->next.fetch_add(DECODE_TAKE, std::memory_order_relaxed);
        if (from >= d->count)
            return;
        u32 to = from + DECODE_TAKE < d->count ? from + DECODE_TAKE : d->count;
        for (u32 i = from; i < to; i++)
            decodeOne(d, s, &d->blocks[i], d->area + (size_t)i * d->stride, &d->decoded[i]);
    }
}

static void decodeWork(void *context, u32 index)
{
    decodeStretch((BatchDecoder *)context, index);
}

u32 batchDecoderThreads(void)
{
    return usableCores() >= 6 ? 4 : batchEncoderThreads();
}

void freeBatchDecoder(BatchDecoder *d)
{
    if (!d)
        return;
    freeWorkCrew(d->crew);
    for (DecodeStreams &s : d->streams)
        closeStreams(&s);
    for (std::vector<u8> &slots : d->slots)
        if (!slots.empty())
            OPENSSL_cleanse(slots.data(), slots.size());
    delete d;
}

int newBatchDecoder(u32 blockSize, u32 capacity, u32 encrypt, const SessionKey *key, u32 threads,
                    BatchDecoder **out)
{
    *out = nullptr;
    if (encrypt && (!key || !key->key || !key->iv)) {
        logMessage(0, "restoring with encryption and session key is null");
        return 1;
    }
    BatchDecoder *d = new (std::nothrow) BatchDecoder();
    if (!d) {
        logMessage(0, "couldn't allocate instance of %s", "batch decoder");
        return 1;
    }
    d->blockSize = blockSize;
    d->capacity = capacity;
    d->encrypt = encrypt ? 1 : 0;
    d->key = key;
    d->stride = blockSize + (d->encrypt ? CIPHER_PAD : 0);
    d->threads = threads ? threads : 1;
    d->crew = nullptr;
    try {
        d->slots[0].resize((size_t)capacity * d->stride);
        d->streams.resize(d->threads);
    } catch (const std::bad_alloc &) {
        logMessage(0, "couldn't allocate instance of %s", "decoding slots");
        freeBatchDecoder(d);
        return 1;
    }
    for (DecodeStreams &s : d->streams) {
        memset(&s.zs, 0, sizeof s.zs);
        s.zsOpen = 0;
        s.ctx = nullptr;
        s.md = nullptr;
    }
    for (u32 i = 0; i < d->threads; i++) {
        if (openStreams(d, &d->streams[i])) {
            freeBatchDecoder(d);
            return 1;
        }
    }
    if (newWorkCrew(d->threads, decodeWork, d, "a decoding thread", &d->crew)) {
        freeBatchDecoder(d);
        return 1;
    }
    *out = d;
    return 0;
}

int decodeBatch(BatchDecoder *d, const Block *blocks, u32 n, DecodedBlock *decoded)
{
    return decodeBatchArea(d, 0, blocks, n, decoded);
}

int decodeBatchArea(BatchDecoder *d, u32 area, const Block *blocks, u32 n, DecodedBlock *decoded)
{
    if (n > d->capacity || area > 1) {
        logMessage(0, "batch of (%u) blocks does not fit a decoder of (%u)", n, d->capacity);
        return 1;
    }
    if (n == 0)
        return 0;
    std::vector<u8> &slots = d->slots[area];
    if (slots.empty()) {
        try {
            slots.resize((size_t)d->capacity * d->stride);
        } catch (const std::bad_alloc &) {
            logMessage(0, "couldn't allocate instance of %s", "decoding slots");
            return 1;
        }
    }
    d->area = slots.data();
    d->blocks = blocks;
    d->decoded = decoded;
    d->count = n;
    d->next.store(0, std::memory_order_relaxed);
    /* No more decoders than there are takes. */
    u32 takes = (n + DECODE_TAKE - 1) / DECODE_TAKE;
    runWorkCrew(d->crew, takes < d->threads ? takes : d->threads);
    return 0;
}

static std::string hexDigest(const u8 *md5)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < BLOCK_MD5_LEN; i++) {
        s += digits[md5[i] >> 4];
        s += digits[md5[i] & 15];
    }
    return s;
}

void logDecodeFault(const Block *b, const DecodedBlock *r, u32 index, u32 blockSize)
{
    switch (r->fault) {
    case DECODE_OK:
        return;
    case DECODE_DECRYPT:
        if (r->detail)
            logMessage(0, "%s", r->detail);
        logMessage(0, "error decrypting block (%u)", b->blockNum);
        return;
    case DECODE_INFLATE_CORRUPT:
    case DECODE_INFLATE:
        if (r->detail)
            logMessage(0, "%s", r->detail);
        if (r->fault == DECODE_INFLATE_CORRUPT)
            logMessage(1, "Could not inflate block %lu", (unsigned long)index);
        logMessage(0, "error inflating block (%u)", b->blockNum);
        return;
    case DECODE_COMPRESSION:
        logMessage(0, "block (%u) has an unknown compression (%u)", b->blockNum, b->compressed);
        return;
    case DECODE_LENGTH:
        logMessage(0, "block (%u) of (%u) bytes is not a block of (%u) bytes", b->blockNum, r->plainLength,
                   blockSize);
        return;
    case DECODE_DIGEST:
        logMessage(0, "error computing MD5 checksum");
        return;
    case DECODE_MD5:
    default:
        logMessage(0, "md5 checksum failed on restored blockNum (%u) found (%s) expected (%s)", b->blockNum,
                   hexDigest(r->md5).c_str(), hexDigest(b->md5Sum).c_str());
        return;
    }
}
