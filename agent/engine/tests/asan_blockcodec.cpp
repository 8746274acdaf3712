/*
 * The block codec on its own: the keyed-once encoder and decrypter against
 * keying per block, the deflate room rule, and the inverse functions'
 * refusals.
 * (The server's decoding of the same blocks is the data child's tests.)
 */
#include <gtest/gtest.h>

#include <string.h>
#include <zlib.h>

#include <vector>

#include "agent/engine/blockcodec.h"
#include "agent/engine/tests/blocksamples.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"

namespace {

/* A heap Buffer of size bytes (freeBuffer it). */
Buffer *buffer(u32 size)
{
    Buffer *b = nullptr;
    // newBuffer's return value is not checked; b stays null if it sets nothing.
    newBuffer(&b, size);
    return b;
}

// A level-6 deflate stream, an inflate stream and a cipher context for the per-block path and the
// inverse functions.
struct Streams {
    z_stream def, inf;
    EVP_CIPHER_CTX *ctx;
    Streams()
    {
        memset(&def, 0, sizeof def);
        memset(&inf, 0, sizeof inf);
        deflateInit(&def, 6);
        inflateInit(&inf);
        ctx = EVP_CIPHER_CTX_new();
    }
    ~Streams()
    {
        deflateEnd(&def);
        inflateEnd(&inf);
        EVP_CIPHER_CTX_free(ctx);
    }
};

/* The plain block of an encoded one, through the inverse functions. */
Bytes decode(const Block &b, const SessionKey *key, Streams &s, u32 plainSize)
{
    // 8 bytes over the block length for decryption, 64 over the plain size for inflation.
    Buffer *dec = buffer(b.length + 8), *out = buffer(plainSize + 64);
    Block in = b;
    // A null key means the block is not encrypted; otherwise it is decrypted first, undoing
    // encryption, the last step of encoding.
    if (key) {
        EXPECT_EQ(0, decryptBlock(&b, dec, s.ctx, key));
        in.data = dec->data;
        in.length = dec->used;
    }
    Bytes plain;
    // The block's compressed flag decides between inflating and taking the bytes as they are.
    if (b.compressed) {
        EXPECT_EQ(0, inflateBlock(in.data, in.length, out, &s.inf));
        plain.assign(out->data, out->data + out->used);
    } else {
        plain.assign(in.data, in.data + in.length);
    }
    freeBuffer(dec);
    freeBuffer(out);
    return plain;
}

TEST(BlockCodec, KeyedOnceGivesTheBytesOfKeyingEachBlock)
{
    ASSERT_EQ(0, cryptoInit());
    const u32 bs = 4096, run = 6;
    // Key lengths of 4, 16 and 56 bytes.
    for (size_t keyLen : {4, 16, 56}) {
        Bytes k(keyLen);
        for (size_t i = 0; i < k.size(); i++)
            k[i] = (u8)(i * 13 + 5);
        SessionKey *key = makeKey(k, fromHex("8899aabbccddeeff"));
        for (u32 compress : {0u, 1u}) {
            SCOPED_TRACE("key " + std::to_string(keyLen) + " compress " + std::to_string(compress));
            BlockCodec codec;
            // No pool, a run of 6 blocks, deflate level 6, encryption on.
            ASSERT_EQ(0, openBlockCodec(&codec, nullptr, bs, run, compress, 6, 1, key));
            Streams s;
            // Room for a whole run of deflated blocks, and of encrypted ones with 8 bytes of
            // padding each.
            Buffer *comp = buffer(bs * run), *enc = buffer((bs + 8) * run);
            // Six blocks: 4 KiB of zeros, text and random bytes, the short sample, a 1-byte text
            // and 1 KiB of random bytes.
            const Bytes blocks[] = {sampleBlock(SAMPLE_ZERO, bs), sampleBlock(SAMPLE_TEXT, bs),
                                    sampleBlock(SAMPLE_RANDOM, bs), sampleBlock(SAMPLE_SHORT, 0),
                                    sampleBlock(SAMPLE_TEXT, 1), sampleBlock(SAMPLE_RANDOM, 1024)};
            for (u32 i = 0; i < run; i++) {
                const Bytes &plain = blocks[i];
                Block fast, slow;
                memset(&fast, 0, sizeof fast);
                memset(&slow, 0, sizeof slow);
                ASSERT_EQ(0, encodeBackupBlock(&codec, i, plain.data(), (u32)plain.size(), &fast));
                /* The same block the way the codec describes it, keyed afresh. */
                slow.data = const_cast<u8 *>(plain.data());
                slow.length = (u32)plain.size();
                if (compress) {
                    // The per-block path: deflateBlock and encryptBlock keyed afresh for each
                    // block must give exactly the codec's bytes, length and flag.
                    ASSERT_EQ(0, deflateBlock(slow.length, slow.data, comp, &slow, &s.def));
                }
                ASSERT_EQ(0, encryptBlock(slow.length, slow.data, enc, &slow, s.ctx, key));
                ASSERT_EQ(slow.length, fast.length);
                EXPECT_EQ(0, memcmp(slow.data, fast.data, fast.length)) << "block " << i;
                EXPECT_EQ(slow.compressed, fast.compressed);
                EXPECT_EQ(i, fast.blockNum);
                u8 md5[16];
                ASSERT_EQ(0, computeBlockMD5(plain.data(), plain.size(), md5));
                EXPECT_EQ(0, memcmp(md5, fast.md5Sum, 16));
                // And those bytes decode back to the plain block.
                EXPECT_TRUE(decode(fast, key, s, (u32)plain.size()) == plain) << "block " << i;
            }
            /* Lengths: the short block deflates to 13 bytes and pads to 16
             * (24 raw bytes pad to 32); a raw 4 KiB block grows by a whole
             * cipher block. */
            resetBlockCodec(&codec);
            Block shortBlock, raw;
            ASSERT_EQ(0, encodeBackupBlock(&codec, 9, blocks[3].data(), (u32)blocks[3].size(), &shortBlock));
            // Worked: 13 deflated bytes pad to 16, 24 raw bytes pad to 32.
            EXPECT_EQ(compress ? 16u : 32u, shortBlock.length);
            ASSERT_EQ(0, encodeBackupBlock(&codec, 10, blocks[2].data(), bs, &raw));
            EXPECT_EQ(0, raw.compressed);
            // A random 4 KiB block stays uncompressed, and 4096 padded by a whole 8-byte cipher
            // block gives 4104.
            EXPECT_EQ(4104u, raw.length);
            freeBuffer(comp);
            freeBuffer(enc);
            closeBlockCodec(&codec);
        }
        freeSessionKey(key);
    }
}

TEST(BlockCodec, KeyedOnceDecryptGivesThePlaintextOfKeyingEachBlock)
{
    ASSERT_EQ(0, cryptoInit());
    const u32 bs = 4096;
    for (size_t keyLen : {4, 56}) {
        SCOPED_TRACE("key " + std::to_string(keyLen));
        Bytes k(keyLen);
        for (size_t i = 0; i < k.size(); i++)
            k[i] = (u8)(i * 29 + 3);
        SessionKey *key = makeKey(k, fromHex("0102030405060708"));
        BlockCodec codec;
        // A run of 8 blocks, deflate level 6 and encryption, so each sent block is the one the
        // server would get.
        ASSERT_EQ(0, openBlockCodec(&codec, nullptr, bs, 8, 1, 6, 1, key));
        const Bytes plains[] = {sampleBlock(SAMPLE_TEXT, bs), sampleBlock(SAMPLE_RANDOM, bs),
                                sampleBlock(SAMPLE_ZERO, bs), sampleBlock(SAMPLE_SHORT, 0)};
        std::vector<Bytes> sent;
        for (u32 i = 0; i < 4; i++) {
            Block b;
            ASSERT_EQ(0, encodeBackupBlock(&codec, i, plains[i].data(), (u32)plains[i].size(), &b));
            sent.push_back(Bytes(b.data, b.data + b.length));
        }
        /* In between, blocks that fail: a flipped last byte (bad padding
         * under this key), a length no cipher gives, and an empty one.
         * The blocks after each must still decrypt. */
        Bytes flipped = sent[0];
        flipped.back() ^= 0x5A;
        // Good, flipped, good, cut by 3 bytes, good, empty, the short block, then the first block
        // again: each failure is followed by a block that must still decrypt.
        const Bytes order[] = {sent[0], flipped, sent[1], Bytes(sent[2].begin(), sent[2].end() - 3), sent[2],
                               Bytes(), sent[3], sent[0]};
        Streams once, fresh;
        // Keyed once for the whole sequence; fresh is keyed inside each decryptBlock call.
        ASSERT_EQ(0, keyBlockDecrypt(once.ctx, key));
        Buffer *a = buffer(bs + 8), *b = buffer(bs + 8);
        for (const Bytes &in : order) {
            Block e;
            memset(&e, 0, sizeof e);
            e.data = const_cast<u8 *>(in.data());
            e.length = (u32)in.size();
            resetBuffer(a);
            resetBuffer(b);
            const int rcOnce = decryptKeyedBlock(&e, a, once.ctx, key->iv);
            const int rcFresh = decryptBlock(&e, b, fresh.ctx, key);
            // The two paths must agree on success or failure and, on success, give the same bytes.
            EXPECT_EQ(rcFresh, rcOnce);
            if (rcFresh == 0) {
                EXPECT_TRUE(Bytes(a->data, a->data + a->used) == Bytes(b->data, b->data + b->used));
            }
        }
        /* And what a good block decrypts to is what was encoded. */
        resetBuffer(a);
        Block e;
        memset(&e, 0, sizeof e);
        e.data = sent[1].data();
        e.length = (u32)sent[1].size();
        ASSERT_EQ(0, decryptKeyedBlock(&e, a, once.ctx, key->iv));
        // An incompressible block is sent uncompressed, so decrypting alone gives the plain bytes.
        EXPECT_TRUE(Bytes(a->data, a->data + a->used) == plains[1]) << "a random block goes raw";
        freeBuffer(a);
        freeBuffer(b);
        closeBlockCodec(&codec);
        freeSessionKey(key);
    }
}

TEST(BlockCodec, DeflateSendsRawWhatFindsNoRoomOrDoesNotShrink)
{
    Streams s;
    const Bytes zero = sampleBlock(SAMPLE_ZERO, 4096), random = sampleBlock(SAMPLE_RANDOM, 4096);
    // The deflated length that fixes the exact-room and one-byte-short cases.
    const u32 zeroDeflated = 26;  /* 4 KiB of zeros at level 6 */
    struct Case {
        const char *name;
        const Bytes *block;
        u32 room;
        u8 compressed;
    } cases[] = {
        {"incompressible, plenty of room", &random, 8192, 0},
        {"incompressible, less room than its stored form", &random, 100, 0},
        {"compressible into exactly the room left", &zero, zeroDeflated, 1},
        {"compressible, one byte short of room", &zero, zeroDeflated - 1, 0},
        {"no room at all", &zero, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer *out = buffer(8192);
        /* Earlier blocks of the run used all but c.room bytes. */
        out->used = out->size - c.room;
        out->cur = out->data + out->used;
        const u32 usedBefore = out->used;
        Block b;
        memset(&b, 0, sizeof b);
        ASSERT_EQ(0, deflateBlock(4096, c.block->data(), out, &b, &s.def));
        EXPECT_EQ(c.compressed, b.compressed);
        if (c.compressed) {
            // The deflated block lands at the end of what was used and moves used by its length.
            EXPECT_EQ(zeroDeflated, b.length);
            EXPECT_EQ(usedBefore + zeroDeflated, out->used);
            /* the wire form is the plain zlib stream */
            Bytes z(64);
            uLongf zlen = z.size();
            // compress2 at the same level must give the same bytes; 64 bytes hold the 26.
            ASSERT_EQ(Z_OK, compress2(z.data(), &zlen, zero.data(), zero.size(), 6));
            EXPECT_EQ(zlen, b.length);
            EXPECT_EQ(0, memcmp(z.data(), b.data, zlen));
        } else {
            // A block sent uncompressed points at the caller's bytes and writes nothing into the
            // buffer.
            EXPECT_EQ(c.block->data(), b.data) << "a raw block is the plain bytes";
            EXPECT_EQ(4096u, b.length);
            EXPECT_EQ(usedBefore, out->used);
        }
        freeBuffer(out);
    }
}

TEST(BlockCodec, InverseFunctionsRefuseWhatTheyCannotDecode)
{
    ASSERT_EQ(0, cryptoInit());
    Streams s;
    SessionKey *key = goldenKey();
    const Bytes text = sampleBlock(SAMPLE_TEXT, 4096);
    Buffer *comp = buffer(4096), *enc = buffer(4200);
    Block b;
    memset(&b, 0, sizeof b);
    // Text deflates, so b is compressed and there is a stream to invert.
    ASSERT_EQ(0, deflateBlock(4096, text.data(), comp, &b, &s.def));
    ASSERT_EQ(1, b.compressed);

    /* inflate: whole, too little room, corrupt */
    Buffer *out = buffer(4096);
    EXPECT_EQ(0, inflateBlock(b.data, b.length, out, &s.inf));
    EXPECT_TRUE(Bytes(out->data, out->data + out->used) == text);
    Buffer *small = buffer(100);
    {
        LogCapture log;
        // 100 bytes cannot hold 4096 inflated ones: 1 and a log line.
        EXPECT_EQ(1, inflateBlock(b.data, b.length, small, &s.inf));
        EXPECT_TRUE(log.contains("output buffer too small for inflated data"));
    }
    Bytes bad(b.data, b.data + b.length);
    bad[0] ^= 0xFF;  /* not a zlib header */
    resetBuffer(out);
    // Filled with 0x55 first, so the zeroing checked below can be seen.
    memset(out->data, 0x55, out->size);
    {
        LogCapture log;
        // A corrupt stream has its own return, INFLATE_CORRUPT, distinct from the 1 for lack of
        // room.
        EXPECT_EQ(INFLATE_CORRUPT, inflateBlock(bad.data(), (u32)bad.size(), out, &s.inf));
        EXPECT_TRUE(log.contains("corrupt data detected during inflate"));
    }
    EXPECT_EQ(0u, out->used);
    EXPECT_TRUE(Bytes(out->data, out->data + out->size) == Bytes(4096, 0)) << "the room is zeroed";

    /* encrypt: refused without room for the padded length, nothing written */
    Buffer *tight = buffer(4096 + 7);
    Block e = b;
    EXPECT_EQ(1, encryptBlock(4096, text.data(), tight, &e, s.ctx, key));
    EXPECT_EQ(0u, tight->used);

    /* decrypt: whole cipher blocks only, and the right key */
    ASSERT_EQ(0, encryptBlock(b.length, b.data, enc, &e, s.ctx, key));
    Buffer *dec = buffer(4200);
    EXPECT_EQ(0, decryptBlock(&e, dec, s.ctx, key));
    EXPECT_EQ(b.length, dec->used);
    EXPECT_EQ(0, memcmp(dec->data, b.data, b.length));
    Block cut = e;
    // Cut by 3, the length is no longer whole cipher blocks, and is refused; so is length 0.
    cut.length -= 3;
    EXPECT_EQ(1, decryptBlock(&cut, dec, s.ctx, key));
    cut.length = 0;
    EXPECT_EQ(1, decryptBlock(&cut, dec, s.ctx, key));
    // Another key may fail or give other bytes, but must not give the plaintext back.
    SessionKey *other = makeKey(fromHex("ffeeddccbbaa99887766554433221100"), fromHex("0001020304050607"));
    resetBuffer(dec);
    const bool gaveItBack =
        decryptBlock(&e, dec, s.ctx, other) == 0 && dec->used == b.length && memcmp(dec->data, b.data, b.length) == 0;
    EXPECT_FALSE(gaveItBack) << "another key gave the plaintext back";

    for (Buffer *x : {comp, enc, out, small, tight, dec})
        freeBuffer(x);
    freeSessionKey(other);
    freeSessionKey(key);
}

}  // namespace
