/*
 * The restore's batch decoder and writer: blocks shared out among threads,
 * each decoded into its own slot, must come out as the plain blocks the
 * backup encoded one after another, whatever the number of threads, and a
 * bad block among them must be the only one refused, for its own reason;
 * the writer then puts every good block at its place, in runs, and skips
 * the bad ones; a block the device does not take is reported on its own,
 * with its own figures, and the rest of its run still written.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent/engine/blockcodec.h"
#include "agent/engine/decodebatch.h"
#include "agent/engine/encodebatch.h"
#include "agent/engine/restorebatch.h"
#include "agent/engine/tests/blocksamples.h"
#include "agent/proto/tests/cryptotest.h"
#include "faultyfile.h"
#include "logcapture.h"
#include "namespaces.h"
#include "tempdir.h"

namespace {

const u32 BS = 4096;

std::vector<Bytes> plainBlocks(u32 n)
{
    const SampleKind kinds[] = {SAMPLE_TEXT, SAMPLE_RANDOM, SAMPLE_ZERO, SAMPLE_RANDOM, SAMPLE_TEXT};
    std::vector<Bytes> out;
    for (u32 i = 0; i < n; i++) {
        Bytes b = sampleBlock(kinds[i % 5], BS);
        b[i % BS] ^= (u8)(i + 1); /* no two blocks alike */
        out.push_back(b);
    }
    return out;
}

/* What the server sends: each block encoded by the backup's codec, one after
 * another, the bytes kept. */
struct Encoded {
    std::vector<Bytes> data;
    std::vector<Block> blocks;
};

Encoded encodeAll(const std::vector<Bytes> &plains, u32 compress, u32 encrypt, const SessionKey *key)
{
    BlockCodec codec;
    Encoded e;
    EXPECT_EQ(0, openBlockCodec(&codec, nullptr, BS, (u32)plains.size(), compress, 1, encrypt, key));
    for (u32 i = 0; i < plains.size(); i++) {
        Block b;
        EXPECT_EQ(0, encodeBackupBlock(&codec, 1000 + i, plains[i].data(), BS, &b));
        e.data.push_back(Bytes(b.data, b.data + b.length));
        e.blocks.push_back(b);
    }
    closeBlockCodec(&codec);
    for (u32 i = 0; i < plains.size(); i++)
        e.blocks[i].data = e.data[i].data();
    return e;
}

/* The faults a bad server can put into the blocks of one kind of stream,
 * at their index, with the reason each must be refused for. */
std::map<u32, u32> spoil(Encoded &e, u32 compress, u32 encrypt)
{
    std::map<u32, u32> bad;
    /* A digest that is not the block's. */
    e.blocks[9].md5Sum[3] ^= 0x40;
    bad[9] = DECODE_MD5;
    /* A compressed flag the restore does not know. */
    e.blocks[17].compressed = 2;
    bad[17] = DECODE_COMPRESSION;
    if (encrypt) {
        /* No whole cipher block. */
        e.blocks[23].length = 7;
        bad[23] = DECODE_DECRYPT;
    } else if (compress) {
        /* A text block deflates: its stream broken at the start. */
        EXPECT_EQ(1, e.blocks[25].compressed);
        e.data[25][0] ^= 0xFF;
        bad[25] = DECODE_INFLATE_CORRUPT;
    } else {
        e.blocks[23].length = BS - 1;
        bad[23] = DECODE_LENGTH;
    }
    return bad;
}

TEST(BatchDecoder, EveryThreadCountGivesThePlainBlocksAndRefusesOnlyTheBadOnes)
{
    ASSERT_EQ(0, cryptoInit());
    const u32 n = 57;
    SessionKey *key = makeKey(fromHex("00112233445566778899aabbccddeeff"), fromHex("8899aabbccddeeff"));
    const std::vector<Bytes> plains = plainBlocks(n);
    for (u32 compress : {0u, 1u}) {
        for (u32 encrypt : {0u, 1u}) {
            Encoded e = encodeAll(plains, compress, encrypt, key);
            const std::map<u32, u32> bad = spoil(e, compress, encrypt);
            for (u32 threads : {1u, 2u, 3u, 4u, 8u}) {
                SCOPED_TRACE("compress " + std::to_string(compress) + " encrypt " + std::to_string(encrypt) +
                             " threads " + std::to_string(threads));
                BatchDecoder *d = nullptr;
                ASSERT_EQ(0, newBatchDecoder(BS, 64, encrypt, key, threads, &d));
                /* Twice, so that the threads take a second batch, then a
                 * batch too small to share out. */
                for (int round = 0; round < 3; round++) {
                    const u32 count = round < 2 ? n : 3;
                    std::vector<DecodedBlock> out(count);
                    ASSERT_EQ(0, decodeBatch(d, e.blocks.data(), count, out.data()));
                    for (u32 i = 0; i < count; i++) {
                        auto it = bad.find(i);
                        if (it != bad.end()) {
                            EXPECT_EQ(it->second, out[i].fault) << "block " << i;
                            continue;
                        }
                        ASSERT_EQ((u32)DECODE_OK, out[i].fault) << "block " << i;
                        ASSERT_TRUE(out[i].plain);
                        EXPECT_EQ(0, memcmp(plains[i].data(), out[i].plain, BS)) << "block " << i;
                        if (!encrypt && !e.blocks[i].compressed) {
                            EXPECT_EQ(e.blocks[i].data, out[i].plain) << "checked where it lies";
                        }
                    }
                }
                LogCapture log;
                std::vector<DecodedBlock> out(65);
                std::vector<Block> many(65, e.blocks[0]);
                EXPECT_EQ(1, decodeBatch(d, many.data(), 65, out.data()));
                EXPECT_TRUE(log.contains("does not fit a decoder of (64)")) << log.last();
                freeBatchDecoder(d);
            }
        }
    }
    freeSessionKey(key);
}

/* Decoders and encoders by the cores the process may use: the restore
 * leaves a core each to its data child and its writer, the backup one to
 * its data child.  Rows beyond this machine's cores are skipped. */
TEST(BatchDecoder, ThreadsLeaveCoresToTheChildAndTheWriter)
{
    cpu_set_t mine;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
    const int have = CPU_COUNT(&mine);
    struct Row {
        int cores;
        u32 decoders, encoders;
    } rows[] = {{1, 1, 1}, {2, 2, 2}, {3, 2, 2}, {4, 3, 3}, {5, 3, 3}, {6, 4, 3}, {8, 4, 3}, {16, 4, 3}};
    int tried = 0;
    for (const Row &r : rows) {
        if (r.cores > have)
            continue;
        SCOPED_TRACE("cores " + std::to_string(r.cores));
        cpu_set_t some;
        CPU_ZERO(&some);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < r.cores; c++)
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &some);
                taken++;
            }
        ASSERT_EQ(0, sched_setaffinity(0, sizeof some, &some));
        EXPECT_EQ(r.decoders, batchDecoderThreads());
        EXPECT_EQ(r.encoders, batchEncoderThreads());
        tried++;
    }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof mine, &mine));
    EXPECT_GE(tried, 1);
}

TEST(BatchDecoder, FaultsAreLoggedAsTheRestoreLogsThem)
{
    Block b;
    memset(&b, 0, sizeof b);
    b.blockNum = 32;
    b.compressed = 2;
    memset(b.md5Sum, 0xAB, sizeof b.md5Sum);
    DecodedBlock r;
    memset(&r, 0, sizeof r);
    const struct {
        u32 fault;
        const char *detail;
        std::vector<std::string> lines;
    } cases[] = {
        {DECODE_DECRYPT, "error in decrypt final", {"error in decrypt final", "error decrypting block (32)"}},
        {DECODE_INFLATE_CORRUPT,
         "corrupt data detected during inflate",
         {"corrupt data detected during inflate", "Could not inflate block 5", "error inflating block (32)"}},
        {DECODE_INFLATE, "output buffer too small for inflated data", {"error inflating block (32)"}},
        {DECODE_COMPRESSION, nullptr, {"block (32) has an unknown compression (2)"}},
        {DECODE_LENGTH, nullptr, {"block (32) of (4095) bytes is not a block of (4096) bytes"}},
        {DECODE_MD5,
         nullptr,
         {"md5 checksum failed on restored blockNum (32) found (00000000000000000000000000000000) expected "
          "(abababababababababababababababab)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines.back());
        r.fault = c.fault;
        r.detail = c.detail;
        r.plainLength = BS - 1;
        LogCapture log;
        logDecodeFault(&b, &r, 5, BS);
        for (const std::string &l : c.lines)
            EXPECT_TRUE(log.contains(l)) << log.last();
    }
}

/* The writer: blocks out of order, with gaps, a block given twice, a bad
 * one inside a run and one past the end; the file must read as the same
 * blocks written one by one in order, and only the bad ones be counted,
 * whether the writes are made at once or by the writer thread while the
 * next batch is taken and decoded. */
/* The batches, in order, through a restore's batch of capacity blocks
 * onto fd (a device of size bytes), written at once or queued to the
 * writer thread; the blocks not written counted in *failed.  False when
 * the batch cannot be opened. */
bool writeBatches(int fd, u64 size, u32 capacity, u32 threads, bool queued, const std::vector<const Encoded *> &batches,
                  u32 *failed)
{
    BlockBatchLayout l;
    memset(&l, 0, sizeof l);
    l.capacity = capacity;
    l.size = capacity * BS;
    RestoreBatch b;
    if (openRestoreBatch(&b, &l, BS, 0, nullptr, threads))
        return false;
    for (const Encoded *batch : batches) {
        RestoreSet *s = takenRestoreBatch(&b);
        memcpy(s->items, batch->blocks.data(), batch->blocks.size() * sizeof(Block));
        s->count = (u32)batch->blocks.size();
        if (queued)
            queueRestoreBatch(&b, fd, "device", size, failed);
        else
            writeRestoreBatch(&b, fd, "device", size, failed);
    }
    finishRestoreWrites(&b, "device", failed);
    closeRestoreBatch(&b);
    return true;
}

TEST(RestoreBatch, RunsLandWhereSingleWritesWouldAndBadBlocksAreSkipped)
{
    ASSERT_EQ(0, cryptoInit());
    const u32 nums[] = {4, 5, 6, 7, 8, 2, 3, 20, 21, 5, 40, 41, 42, 43, 200, 44};
    const u32 n = sizeof nums / sizeof nums[0];
    const u32 badAt = 11;  /* block 41: the run 40..43 is cut there */
    const u64 deviceBlocks = 64;
    std::vector<Bytes> plains = plainBlocks(n);
    Encoded e = encodeAll(plains, 1, 0, nullptr);
    for (u32 i = 0; i < n; i++)
        e.blocks[i].blockNum = nums[i];
    e.blocks[badAt].md5Sum[0] ^= 1;
    /* A second batch: the first's blocks again, all sound, a block further on. */
    std::vector<Bytes> later = plainBlocks(n + 1);
    Encoded e2 = encodeAll(later, 1, 0, nullptr);
    for (u32 i = 0; i < n; i++)
        e2.blocks[i].blockNum = nums[i] == 200 ? 50 : nums[i];
    e2.blocks[n].blockNum = 63;

    for (u32 threads : {1u, 3u}) {
        for (bool queued : {false, true}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + (queued ? " queued" : " at once"));
            TempDir dir("decodebatch");
            const std::string path = dir / "device";
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, ftruncate(fd, (off_t)(deviceBlocks * BS)));

            LogCapture log;
            u32 failed = 0;
            ASSERT_TRUE(writeBatches(fd, deviceBlocks * BS, 32, threads, queued, {&e, &e2}, &failed));
            EXPECT_EQ(2u, failed);
            EXPECT_TRUE(log.contains("md5 checksum failed on restored blockNum (41)")) << log.last();
            EXPECT_TRUE(log.contains("block (200) lies beyond the end of restore destination (device)"))
                << log.last();

            /* What writing the good blocks one by one, in order, gives. */
            std::vector<u8> want(deviceBlocks * BS, 0);
            for (u32 i = 0; i < n; i++)
                if (i != badAt && nums[i] < deviceBlocks)
                    memcpy(want.data() + (size_t)nums[i] * BS, plains[i].data(), BS);
            for (u32 i = 0; i <= n; i++)
                memcpy(want.data() + (size_t)e2.blocks[i].blockNum * BS, later[i].data(), BS);
            std::vector<u8> got(deviceBlocks * BS);
            ASSERT_EQ((ssize_t)got.size(), pread(fd, got.data(), got.size(), 0));
            close(fd);
            for (u64 k = 0; k < deviceBlocks; k++)
                EXPECT_EQ(0, memcmp(want.data() + k * BS, got.data() + k * BS, BS)) << "block " << k;
        }
    }
}

/* A device with three bad places, each in a run of its own: a block that
 * takes nothing (the run's pwritev stops short before it), the last block
 * of a run taking 512 bytes, the first of a run taking 1024 (the run's
 * pwritev stops short inside it).  Each is logged on a line of its own
 * with its own errno and bytes, by the calling thread, a batch's lines in
 * block order whatever the order of its runs; each is counted once; every
 * other block, those after a bad one in its run included, is written.  In
 * both forms: the writes made at once, or by the writer thread. */
TEST(RestoreBatch, EachBlockNotWrittenHasItsOwnLineAndTheRestOfItsRunIsWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a FUSE mount)";
    ASSERT_TRUE(enterPrivateMounts());
    ASSERT_EQ(0, cryptoInit());
    const u64 deviceBlocks = 64;
    const u8 FILL = 0x5A;
    /* Batch 1: runs 30..33, 4..7 and 12..13, in that order; batch 2: 20..22 and 40. */
    const std::vector<std::vector<u32>> nums = {{30, 31, 32, 33, 4, 5, 6, 7, 12, 13}, {20, 21, 22, 40}};
    const struct {
        u32 block, takes;
        int err;
    } bad[] = {{33, 512, EFBIG}, {5, 0, EIO}, {20, 1024, ENOSPC}};
    const std::vector<std::string> lines = {
        "error writing block to device (device) error (5) 0 of 4096 bytes written",
        "error writing block to device (device) error (27) 512 of 4096 bytes written",
        "error writing block to device (device) error (28) 1024 of 4096 bytes written",
    };
    const std::vector<Bytes> all = plainBlocks((u32)(nums[0].size() + nums[1].size()));
    std::vector<Bytes> plains[2];
    Encoded enc[2];
    for (u32 k = 0; k < 2; k++) {
        auto from = all.begin() + (k ? nums[0].size() : 0);
        plains[k].assign(from, from + nums[k].size());
        enc[k] = encodeAll(plains[k], 1, 0, nullptr);
        for (u32 i = 0; i < nums[k].size(); i++)
            enc[k].blocks[i].blockNum = nums[k][i];
    }

    for (u32 threads : {1u, 3u}) {
        for (bool queued : {false, true}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + (queued ? " queued" : " at once"));
            TempDir dir("writefail");
            ASSERT_EQ(0, mkdir((dir / "mnt").c_str(), 0700));
            FaultyFile device(dir / "mnt", deviceBlocks * BS, FILL);
            ASSERT_TRUE(device.ready()) << "cannot mount FUSE: " << strerror(errno);
            for (const auto &b : bad)
                device.failAt((u64)b.block * BS + b.takes, b.err);
            int fd = open(device.path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);

            LogCapture log;
            u32 failed = 0;
            ASSERT_TRUE(writeBatches(fd, deviceBlocks * BS, 16, threads, queued, {&enc[0], &enc[1]}, &failed));
            close(fd);

            EXPECT_EQ(3u, failed);
            EXPECT_EQ(lines, log.atLevel(0));

            /* What the device holds: every block sent but the bad ones,
             * of which only what they took; the fill elsewhere. */
            std::vector<u8> want(deviceBlocks * BS, FILL);
            for (u32 k = 0; k < 2; k++)
                for (u32 i = 0; i < nums[k].size(); i++) {
                    size_t n = BS;
                    for (const auto &x : bad)
                        if (x.block == nums[k][i])
                            n = x.takes;
                    memcpy(want.data() + (size_t)nums[k][i] * BS, plains[k][i].data(), n);
                }
            std::vector<u8> got = device.contents();
            ASSERT_EQ(want.size(), got.size());
            for (u64 k = 0; k < deviceBlocks; k++)
                EXPECT_EQ(0, memcmp(want.data() + k * BS, got.data() + k * BS, BS)) << "block " << k;
        }
    }
}

}  // namespace
