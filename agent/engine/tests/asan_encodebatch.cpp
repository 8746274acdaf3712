/*
 * The batch encoder: blocks shared out among threads, each into its own
 * slot, must give for every block the bytes of encoding the blocks one
 * after another, whatever the number of threads; raw blocks are copied
 * into the raw slots; a batch that does not fit the run is refused.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "agent/engine/blockcodec.h"
#include "agent/engine/encodebatch.h"
#include "agent/engine/tests/blocksamples.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"

namespace {

struct Sent {
    Bytes bytes;
    u32 compressed;
    u32 blockNum;
};

/* The batch's blocks: every kind, in an order that gives each thread's
 * stretch a mix (the last ones shorter than a block). */
std::vector<Bytes> plainBlocks(u32 bs, u32 n)
{
    const SampleKind kinds[] = {SAMPLE_TEXT, SAMPLE_RANDOM, SAMPLE_ZERO, SAMPLE_RANDOM, SAMPLE_TEXT};
    std::vector<Bytes> out;
    for (u32 i = 0; i < n; i++) {
        Bytes b = sampleBlock(kinds[i % 5], bs);
        b[i % bs] ^= (u8)(i + 1); /* no two blocks alike */
        out.push_back(b);
    }
    return out;
}

std::vector<Sent> serial(const std::vector<Bytes> &plains, u32 bs, u32 run, u32 compress, u32 encrypt,
                         const SessionKey *key)
{
    BlockCodec codec;
    EXPECT_EQ(0, openBlockCodec(&codec, nullptr, bs, run, compress, 1, encrypt, key));
    std::vector<Sent> out;
    for (u32 i = 0; i < plains.size(); i++) {
        Block b;
        EXPECT_EQ(0, encodeBackupBlock(&codec, 100 + i, plains[i].data(), bs, &b));
        out.push_back(Sent{Bytes(b.data, b.data + b.length), b.compressed, b.blockNum});
    }
    closeBlockCodec(&codec);
    return out;
}

TEST(BatchEncoder, EveryThreadCountGivesTheBytesOfEncodingOneAfterAnother)
{
    ASSERT_EQ(0, cryptoInit());
    const u32 bs = 4096, run = 64, first = 3, n = 57;
    SessionKey *key = makeKey(fromHex("00112233445566778899aabbccddeeff"), fromHex("8899aabbccddeeff"));
    const std::vector<Bytes> plains = plainBlocks(bs, n);
    for (u32 compress : {0u, 1u}) {
        for (u32 encrypt : {0u, 1u}) {
            const std::vector<Sent> want = serial(plains, bs, run, compress, encrypt, key);
            for (u32 threads : {1u, 2u, 3u, 8u}) {
                SCOPED_TRACE("compress " + std::to_string(compress) + " encrypt " + std::to_string(encrypt) +
                             " threads " + std::to_string(threads));
                BlockCodec codec;
                ASSERT_EQ(0, openBlockCodec(&codec, nullptr, bs, run, compress, 1, encrypt, key));
                BatchEncoder *e = nullptr;
                ASSERT_EQ(0, newBatchEncoder(&codec, threads, &e));
                std::vector<u8> raw((size_t)bs * run, 0xEE);
                /* Twice, so that the threads take a second batch. */
                for (int round = 0; round < 2; round++) {
                    std::vector<Bytes> plainCopy = plains;
                    std::vector<Block> blocks(n);
                    for (u32 i = 0; i < n; i++)
                        ASSERT_EQ(0, digestBackupBlock(&codec, 100 + i, plainCopy[i].data(), bs, &blocks[i]));
                    ASSERT_EQ(0, encodeBatch(e, blocks.data(), n, first, raw.data()));
                    /* The plain bytes may now be overwritten: what goes out
                     * no longer lies there. */
                    for (Bytes &p : plainCopy)
                        memset(p.data(), 0x5A, p.size());
                    for (u32 i = 0; i < n; i++) {
                        const Block &b = blocks[i];
                        ASSERT_EQ(want[i].bytes.size(), b.length) << "block " << i;
                        EXPECT_EQ(0, memcmp(want[i].bytes.data(), b.data, b.length)) << "block " << i;
                        EXPECT_EQ(want[i].compressed, b.compressed) << "block " << i;
                        EXPECT_EQ(want[i].blockNum, b.blockNum);
                        u8 md5[16];
                        ASSERT_EQ(0, computeBlockMD5(plains[i].data(), bs, md5));
                        EXPECT_EQ(0, memcmp(md5, b.md5Sum, 16));
                        if (!encrypt && !b.compressed) {
                            EXPECT_EQ(raw.data() + (size_t)(first + i) * bs, b.data) << "block " << i;
                        }
                    }
                }
                /* Slots past the run are refused, before anything is encoded. */
                LogCapture log;
                std::vector<Block> more(run);
                for (u32 i = 0; i < run; i++)
                    ASSERT_EQ(0, digestBackupBlock(&codec, i, plains[i % n].data(), bs, &more[i]));
                EXPECT_EQ(1, encodeBatch(e, more.data(), run, 1, raw.data()));
                EXPECT_TRUE(log.contains("does not fit a run")) << log.last();
                EXPECT_EQ(0, encodeBatch(e, more.data(), run, 0, raw.data())) << "a whole run fits";
                freeBatchEncoder(e);
                closeBlockCodec(&codec);
            }
        }
    }
    freeSessionKey(key);
}

}  // namespace
