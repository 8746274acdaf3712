/*
 * The per-block codec of backups and restores, one core, beside the bare
 * libraries doing the same work in a loop: the single-core limit.
 *
 *   encode/KIND/lN         encodeBackupBlock: MD5, deflate at level N with
 *                          reset, Blowfish-CBC from the IV
 *   limit_encode/KIND/lN   EVP MD5 of the block, one deflate of it, one
 *                          cipher pass over what would be sent, the key set
 *                          once
 *   decode/KIND/lN         what a restore does to a block: decryptKeyedBlock
 *                          (keyed once), inflateBlock, MD5
 *   limit_decode/KIND/lN   one cipher pass (key set once), one inflate, MD5
 *
 * KIND: text (lines of words), compressed (slices of a zlib stream: data
 * that does not shrink again), zero.  Each benchmark's iteration is one
 * 4 KiB block of a corpus of 256 different blocks; bytes are plain bytes,
 * so bytes_per_second of a pair compare the same work.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/engine/blockcodec.h"
#include "agent/proto/keys.h"
#include "runtime/buffer.h"

namespace {

// Block size in bytes: the plain size of every iteration and of every MD5.
const u32 BLOCK = 4096;
// Number of different blocks in a corpus. Iterations cycle through them, so consecutive iterations
// never see the same block.
const u32 CORPUS = 256;

typedef std::vector<u8> Bytes;

// The values index KIND_NAMES and the made array in corpus, so the three must stay in the same
// order.
enum Kind { TEXT, COMPRESSED, ZERO };
const char *const KIND_NAMES[] = {"text", "compressed", "zero"};

// Lines of a number from 0 to 99999 followed by 3 to 11 words, generated until there are at least
// n bytes, then cut to exactly n. The same seed always gives the same bytes.
Bytes textBytes(size_t n, unsigned seed)
{
    static const char *const words[] = {"backup", "block",  "device", "snapshot", "server", "restore", "the",
                                        "of",     "a",      "copy",   "write",    "cache",  "journal", "inode",
                                        "file",   "system", "agent",  "change",   "map",    "stream"};
    std::mt19937 rng(seed);
    std::string t;
    while (t.size() < n) {
        t += std::to_string(rng() % 100000);
        for (int w = 0, k = 3 + (int)(rng() % 9); w < k; w++) {
            t += ' ';
            t += words[rng() % (sizeof words / sizeof *words)];
        }
        t += '\n';
    }
    return Bytes(t.begin(), t.begin() + (long)n);
}

/* CORPUS blocks of the kind, back to back. */
Bytes makeCorpus(Kind kind)
{
    // 4096 × 256 = 1048576 bytes per corpus.
    const size_t n = (size_t)BLOCK * CORPUS;
    switch (kind) {
    case TEXT:
        return textBytes(n, 1);
    case ZERO:
        return Bytes(n, 0);
    case COMPRESSED: {
        /* Deflate of random-ish text: what a .gz or a JPEG looks like to deflate. */
        Bytes out;
        // Each round deflates 8n bytes of text at level 9, with a new seed and its bytes XORed
        // with seed*7 (14 for seed 2) so that rounds differ. Streams are appended until there are
        // n bytes, and the result is cut to n.
        for (unsigned seed = 2; out.size() < n; seed++) {
            Bytes in = textBytes(8 * n, seed);
            for (auto &x : in)
                x ^= (u8)(seed * 7);
            uLongf len = compressBound(in.size());
            Bytes z(len);
            compress2(z.data(), &len, in.data(), in.size(), 9);
            out.insert(out.end(), z.begin(), z.begin() + (long)len);
        }
        out.resize(n);
        return out;
    }
    }
    // Reached only for a value outside the three kinds.
    return Bytes();
}

/* Made once: the benchmark library calls each benchmark several times. */
const Bytes &corpus(Kind kind)
{
    // One corpus per Kind. Empty means not made yet; a made corpus is never empty, not even the
    // zero one.
    static Bytes made[3];
    if (made[kind].empty())
        made[kind] = makeCorpus(kind);
    return made[kind];
}

SessionKey *benchKey()
{
    SessionKey *k = nullptr;
    // Null on any failure, and each caller then skips its benchmark with an error.
    if (cryptoInit() || newSessionKey(&k, 1) || generateSessionKey(k, 128))
        return nullptr;
    return k;
}

Buffer *heapBuffer(u32 size)
{
    Buffer *b = nullptr;
    newBuffer(&b, size);
    return b;
}

/* ---- encode ---- */

void encodePipeline(benchmark::State &state, Kind kind, int level)
{
    const Bytes &plain = corpus(kind);
    SessionKey *key = benchKey();
    BlockCodec c;
    // Without a key or an open codec, the benchmark is marked as failed and measures nothing.
    if (!key || openBlockCodec(&c, nullptr, BLOCK, CORPUS, 1, (u32)level, 1, key)) {
        state.SkipWithError("codec cannot be opened");
        return;
    }
    u32 i = 0;
    u64 sent = 0;
    for (auto _ : state) {
        Block b;
        // Block i is encoded from the i-th 4 KiB slice of the corpus.
        if (encodeBackupBlock(&c, i, plain.data() + (size_t)i * BLOCK, BLOCK, &b)) {
            state.SkipWithError("encode failed");
            break;
        }
        // sent adds up the encoded lengths for wire_ratio.
        sent += b.length;
        benchmark::DoNotOptimize(b.data);
        // After the 256th block, the index wraps to 0 and the codec is reset before the corpus is
        // walked again.
        if (++i == CORPUS) {
            resetBlockCodec(&c);
            i = 0;
        }
    }
    // The rate counts plain bytes and not encoded ones, so an encode pair is compared over the
    // same work.
    state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
    // Encoded bytes per plain byte. For example, text averaging 1024 encoded bytes per 4096-byte
    // block gives 0.25. It is 0 when no iteration ran.
    state.counters["wire_ratio"] = state.iterations() ? (double)sent / ((double)state.iterations() * BLOCK) : 0;
    closeBlockCodec(&c);
    freeSessionKey(key);
}

void encodeLimit(benchmark::State &state, Kind kind, int level)
{
    const Bytes &plain = corpus(kind);
    SessionKey *key = benchKey();
    const EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (!key || !md5 || !ctx || deflateInit(&zs, level) != Z_OK ||
        EVP_EncryptInit_ex(ctx, blowfishCipher(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, key->keyLen) != 1 ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key->key, key->iv) != 1) {
        state.SkipWithError("libraries cannot be set up");
        return;
    }
    // enc has 8 bytes beyond the block for the padding block that Blowfish-CBC adds to the last
    // 8-byte block.
    Bytes z(BLOCK), enc(BLOCK + 8);
    u8 digest[16];
    u32 i = 0;
    for (auto _ : state) {
        const u8 *in = plain.data() + (size_t)i * BLOCK;
        unsigned int dl = 0;
        EVP_Digest(in, BLOCK, digest, &dl, md5, nullptr);
        zs.next_in = const_cast<u8 *>(in);
        zs.avail_in = BLOCK;
        zs.next_out = z.data();
        // With one byte less than the block as output room, a deflate that does not shrink the
        // block cannot reach Z_STREAM_END, and the raw block is sent instead, as with the
        // compressed corpus.
        zs.avail_out = BLOCK - 1;
        const u8 *send = in;
        int sendLen = BLOCK;
        if (deflate(&zs, Z_FINISH) == Z_STREAM_END) {
            send = z.data();
            sendLen = (int)(BLOCK - 1 - zs.avail_out);
        }
        // The reset makes every block deflate on its own, matching the codec's deflate with reset.
        deflateReset(&zs);
        int n1 = 0, n2 = 0;
        // Passing only the IV restarts CBC at key->iv for each block without setting the key
        // again.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, key->iv);
        EVP_EncryptUpdate(ctx, enc.data(), &n1, send, sendLen);
        EVP_EncryptFinal_ex(ctx, enc.data() + n1, &n2);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(enc.data());
        if (++i == CORPUS)
            i = 0;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
    deflateEnd(&zs);
    EVP_CIPHER_CTX_free(ctx);
    EVP_MD_free(const_cast<EVP_MD *>(md5));
    freeSessionKey(key);
}

/* ---- decode ---- */

/* The corpus as the backup sends it: each block's record, its bytes kept. */
struct Encoded {
    // Each record's data points into bytes once encodeCorpus has finished.
    std::vector<Block> blocks;
    Bytes bytes;
};

int encodeCorpus(Kind kind, int level, const SessionKey *key, Encoded *out)
{
    const Bytes &plain = corpus(kind);
    BlockCodec c;
    if (openBlockCodec(&c, nullptr, BLOCK, CORPUS, 1, (u32)level, 1, key))
        return 1;
    // Room for 256 encoded blocks of up to BLOCK+8 bytes each.
    out->bytes.resize((size_t)(BLOCK + 8) * CORPUS);
    size_t at = 0;
    for (u32 i = 0; i < CORPUS; i++) {
        Block b;
        if (encodeBackupBlock(&c, i, plain.data() + (size_t)i * BLOCK, BLOCK, &b)) {
            closeBlockCodec(&c);
            return 1;
        }
        // b.data is memory of the codec, which is closed below, so the bytes are copied and the
        // pointer is dropped until every block is stored.
        memcpy(out->bytes.data() + at, b.data, b.length);
        b.data = nullptr;
        out->blocks.push_back(b);
        at += b.length;
    }
    // A second pass points each record at its copy, laid out back to back in bytes.
    at = 0;
    for (auto &b : out->blocks) {
        b.data = out->bytes.data() + at;
        at += b.length;
    }
    closeBlockCodec(&c);
    return 0;
}

void decodePipeline(benchmark::State &state, Kind kind, int level)
{
    SessionKey *key = benchKey();
    Encoded e;
    Buffer *dec = heapBuffer(BLOCK + 8), *inf = heapBuffer(BLOCK);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (!key || !dec || !inf || !ctx || inflateInit(&zs) != Z_OK || encodeCorpus(kind, level, key, &e) ||
        keyBlockDecrypt(ctx, key)) {
        state.SkipWithError("decoder cannot be set up");
        return;
    }
    u32 i = 0;
    for (auto _ : state) {
        const Block &b = e.blocks[i];
        resetBuffer(dec);
        resetBuffer(inf);
        u8 md5[BLOCK_MD5_LEN];
        // Decrypt, then inflate only a block marked compressed, then take the MD5 of BLOCK plain
        // bytes and compare it with the sum recorded at encode. Any failure or mismatch stops the
        // benchmark with an error.
        if (decryptKeyedBlock(&b, dec, ctx, key->iv) ||
            (b.compressed && inflateBlock(dec->data, dec->used, inf, &zs)) ||
            computeBlockMD5(b.compressed ? inf->data : dec->data, BLOCK, md5) || memcmp(md5, b.md5Sum, 16)) {
            state.SkipWithError("decode failed");
            break;
        }
        if (++i == CORPUS)
            i = 0;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
    inflateEnd(&zs);
    EVP_CIPHER_CTX_free(ctx);
    freeBuffer(dec);
    freeBuffer(inf);
    freeSessionKey(key);
}

void decodeLimit(benchmark::State &state, Kind kind, int level)
{
    SessionKey *key = benchKey();
    Encoded e;
    const EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (!key || !md5 || !ctx || inflateInit(&zs) != Z_OK || encodeCorpus(kind, level, key, &e) ||
        EVP_DecryptInit_ex(ctx, blowfishCipher(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, key->keyLen) != 1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->key, key->iv) != 1) {
        state.SkipWithError("libraries cannot be set up");
        return;
    }
    // dec has room for the decrypted bytes of a padded block.
    Bytes dec(BLOCK + 8), inf(BLOCK);
    u8 digest[16];
    u32 i = 0;
    for (auto _ : state) {
        const Block &b = e.blocks[i];
        int n1 = 0, n2 = 0;
        // As in the encode limit, only the IV is set per block; the key was set once.
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, key->iv);
        EVP_DecryptUpdate(ctx, dec.data(), &n1, b.data, (int)b.length);
        EVP_DecryptFinal_ex(ctx, dec.data() + n1, &n2);
        const u8 *plain = dec.data();
        if (b.compressed) {
            zs.next_in = dec.data();
            // n1 + n2 is the decrypted length with the padding removed.
            zs.avail_in = (uInt)(n1 + n2);
            zs.next_out = inf.data();
            zs.avail_out = BLOCK;
            inflate(&zs, Z_FINISH);
            // The reset readies the stream for the next block.
            inflateReset(&zs);
            plain = inf.data();
        }
        unsigned int dl = 0;
        // The digest always covers BLOCK bytes, of the inflated block or of the decrypted raw one.
        EVP_Digest(plain, BLOCK, digest, &dl, md5, nullptr);
        benchmark::DoNotOptimize(digest);
        if (++i == CORPUS)
            i = 0;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
    inflateEnd(&zs);
    EVP_CIPHER_CTX_free(ctx);
    EVP_MD_free(const_cast<EVP_MD *>(md5));
    freeSessionKey(key);
}

void registerAll()
{
    typedef void (*Fn)(benchmark::State &, Kind, int);
    const struct {
        const char *name;
        Fn fn;
    } sets[] = {{"encode", encodePipeline},
                {"limit_encode", encodeLimit},
                {"decode", decodePipeline},
                {"limit_decode", decodeLimit}};
    // 3 kinds × 2 levels × 4 sets give 24 benchmarks, with names such as "limit_decode/zero/l6".
    for (int kind : {TEXT, COMPRESSED, ZERO})
        for (int level : {1, 6})
            for (const auto &s : sets) {
                std::string name = std::string(s.name) + "/" + KIND_NAMES[kind] + "/l" + std::to_string(level);
                // The kind and level are bound as extra arguments, passed to the function on each
                // run.
                benchmark::RegisterBenchmark(name.c_str(), s.fn, (Kind)kind, level);
            }
}

}  // namespace

int main(int argc, char **argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Any argument the library does not know ends the program with 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
