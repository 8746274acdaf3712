/*
 * The backup data child on the wire: the real child, forked through
 * forkPrivSepChild and confined, on a loopback socket to the scripted test
 * backup server, with the test as its privileged side.  The server decodes
 * every block with its own code and compares the agent's bytes with its
 * own encoding.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "agent/engine/tests/blocksamples.h"
#include "agent/engine/tests/childrig.h"
#include "pipepair.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

// The block size of every codec and read-region slot in these tests, 4 KiB; encodeRun lays one
// block per multiple of it.
const u32 BS = 4096;

// One block the scripted server must receive: its number, its plain bytes, and the compressed flag
// and wire length it expects, where -1 leaves that field to the server's own encoding of the plain
// bytes.
struct Expect {
    u32 num;
    Bytes plain;
    int compressed;  /* -1: whatever the server's own encoding says */
    int length;      /* -1: likewise */
};

// Builds the server's "batch" step; a level below zero is written as a null compress (a raw run),
// and compressed and length are written only when not -1, e.g. {1, text, 0, 4096} gives {"num": 1,
// "plain": ..., "compressed": 0, "length": 4096}.
std::string batchStep(const std::vector<Expect> &blocks, int level, int encrypt)
{
    std::vector<std::string> items;
    for (auto &e : blocks) {
        std::string item = "{\"num\": " + std::to_string(e.num) + ", \"plain\": " + jsonHex(e.plain);
        if (e.compressed >= 0)
            item += ", \"compressed\": " + std::to_string(e.compressed);
        if (e.length >= 0)
            item += ", \"length\": " + std::to_string(e.length);
        items.push_back(item + "}");
    }
    return step("batch", "\"compress\": " + (level < 0 ? std::string("null") : std::to_string(level)) +
                             ", \"encrypt\": " + std::to_string(encrypt) + ", \"blocks\": " + jsonList(items));
}

/* The plain blocks, put in the rig's read region one per 4 KiB as a read
 * run leaves them, encoded into the codec's buffers. */
std::vector<Block> encodeRun(BackupChildRig &rig, BlockCodec &codec, const std::vector<Expect> &blocks)
{
    // A reset codec per run, so each run is encoded from the same starting state whatever was
    // encoded before.
    resetBlockCodec(&codec);
    std::vector<Block> out;
    size_t off = 0;
    for (auto &e : blocks) {
        // The region must hold every block of the run at its rounded offset.
        memcpy(rig.region + off, e.plain.data(), e.plain.size());
        Block b;
        memset(&b, 0, sizeof b);
        EXPECT_EQ(0, encodeBackupBlock(&codec, e.num, rig.region + off, (u32)e.plain.size(), &b));
        out.push_back(b);
        // Rounds each block up to whole 4 KiB slots: a 1024-byte block still moves the offset by
        // 4096, so every block starts on a slot boundary.
        off += (e.plain.size() + BS - 1) / BS * BS;
    }
    return out;
}

// Bit n goes in byte n/8 at bit n%8, lowest bit first, and bits at or past count are dropped; {9}
// over 40 bits gives 5 bytes with byte 1 = 0x02, and any bit over 0 bits gives an empty map.
Bytes bitmapOf(const std::set<u32> &bits, u32 count)
{
    Bytes m((count + 7) / 8, 0);
    for (u32 n : bits)
        if (n < count)
            m[n / 8] |= (u8)(1 << (n % 8));
    return m;
}

// A null mount is written as JSON null, the step for a server that takes no mount point.
std::string infoStep(u32 bpr, u32 bs, u32 count, const char *mount)
{
    return step("backup_info", "\"blocks_per_buffer\": " + std::to_string(bpr) + ", \"block_size\": " +
                                   std::to_string(bs) + ", \"block_count\": " + std::to_string(count) +
                                   ", \"mount_point\": " + (mount ? "\"" + std::string(mount) + "\"" : "null"));
}

// The server's expected bitmap: which map, its bit count and its bytes.
std::string bitmapStep(const char *which, const Bytes &map, u32 bits)
{
    return step("bitmap", "\"which\": \"" + std::string(which) + "\", \"bits\": " + std::to_string(bits) +
                              ", \"map\": " + jsonHex(map));
}

/* The backup info and the file-system map (made before the fork) after it. */
void fillInfo(BackupChildRig &rig, u32 bs, u32 count, const char *mount, const UserBlockMap &map, const Bytes &fs)
{
    rig.shm->blockSize = bs;
    rig.shm->fsBlockCount = count;
    copyString(rig.shm->mountPoint, mount, sizeof rig.shm->mountPoint);
    // The map's memory is filled with the bits before it is published in the shared block, so the
    // child sees the map complete.
    BackupChildRig::fillMap(map, fs);
    rig.shm->fsMap = map;
}

/* A codec per run mode, made in the pool before the fork. */
struct Codecs {
    // One codec per mode, in the order of the runs that use them; each mode is {compress,
    // encrypt}, passed to openBlockCodec in that order.
    std::vector<BlockCodec> c;
    Codecs(BackupChildRig &rig, u32 bpr, u32 level, const std::vector<std::pair<u32, u32>> &modes) : c(modes.size())
    {
        for (size_t i = 0; i < modes.size(); i++)
            EXPECT_EQ(0, openBlockCodec(&c[i], rig.pool, BS, bpr, modes[i].first, level, modes[i].second,
                                        rig.backupKey));
    }
    // Closes every codec, whether or not its open succeeded.
    ~Codecs()
    {
        for (auto &x : c)
            closeBlockCodec(&x);
    }
};

TEST(BackupChild, GoldenBackupAsTheServerSeesIt)
{
    // 4 blocks per buffer over a 40-block file system.
    const u32 bpr = 4, count = 40;
    BackupChildRig rig(0x00010020, 3, bpr);
    ASSERT_TRUE(rig.ready());
    const Bytes zero = sampleBlock(SAMPLE_ZERO, BS), text = sampleBlock(SAMPLE_TEXT, BS, 3);
    // The raw run: no compression, so even the zero block goes at its full 4096 bytes.
    const std::vector<Expect> raw = {{1, text, 0, (int)BS}, {2, zero, 0, (int)BS}, {3, sampleBlock(SAMPLE_RANDOM, BS, 7), 0, (int)BS}};
    // The deflated run: the random block does not shrink and goes raw at 4096, while the text and
    // zero blocks are compressed to whatever length the server's deflate gives.
    const std::vector<Expect> deflated = {
        {5, sampleBlock(SAMPLE_TEXT, BS, 5), 1, -1}, {8, sampleBlock(SAMPLE_RANDOM, BS, 8), 0, (int)BS}, {10, zero, 1, -1}};
    // The sealed run: deflated then encrypted; the random block stays uncompressed and its 4096
    // bytes pad to 4104.
    const std::vector<Expect> sealed = {{20, sampleBlock(SAMPLE_TEXT, BS, 20), 1, -1},
                                        {33, sampleBlock(SAMPLE_RANDOM, BS, 33), 0, (int)BS + 8},
                                        {34, zero, 1, -1},
                                        {35, text, 1, -1}};
    // The file-system map holds the ten blocks sent plus block 9, which is not sent and is the dup
    // map's only bit.
    const Bytes fs = bitmapOf({1, 2, 3, 5, 8, 9, 10, 20, 33, 34, 35}, count);
    const Bytes dup = bitmapOf({9}, count);
    Bytes key(QUILLAN_KEY_LEN);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (u8)(0xA0 + i);

    ScriptedPeer peer;
    // The steps follow the order the child speaks in: backup info, the fs map, the three batches,
    // the response key, the dup map, the summary, completion, the finish code and the close.
    ASSERT_TRUE(peer.start({infoStep(bpr, BS, count, "/mnt/rig data"), bitmapStep("fs", fs, count),
                            batchStep(raw, -1, 0), batchStep(deflated, 6, 0), batchStep(sealed, 6, 1),
                            step("response", "\"key\": " + jsonHex(key)), bitmapStep("dup", dup, count),
                            step("mysql_summary", "\"flags\": [0, 1, 0]"), step("complete"),
                            step("code", "\"name\": \"BACKUP_FINISHED\""), step("closed")},
                           rig.conn->netKey, rig.backupKey));
    // Both maps and the codecs are made before the fork, so the child shares them with the test.
    const UserBlockMap fsMap = rig.newMap(count), dupMap = rig.newMap(count);
    // Modes in the order of the runs: raw, deflate, deflate and encrypt.
    Codecs codecs(rig, bpr, 6, {{0, 0}, {1, 0}, {1, 1}});
    ASSERT_TRUE(rig.forkChild(peer.sock));

    /* Everything the child sends is filled in after the fork, in the pool. */
    fillInfo(rig, BS, count, "/mnt/rig data", fsMap, fs);
    // The child's answer to each order comes back from order.
    EXPECT_EQ(PROT_REQUEST_OK, rig.order(PROT_BACKUP_INFO_RESPONSE));
    const std::vector<Expect> *runs[] = {&raw, &deflated, &sealed};
    // Each run is encoded by its own codec and must be acknowledged with PROT_BLOCKS_DONE.
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(PROT_BLOCKS_DONE, rig.sendBatch(encodeRun(rig, codecs.c[i], *runs[i])));

    memcpy(rig.shm->responseKey.key, key.data(), key.size());
    BackupChildRig::fillMap(dupMap, dup);
    rig.shm->dupMap = dupMap;
    // The server expects the summary flags [0, 1, 0]: only the second marked as failed.
    ASSERT_EQ(0, setSharedMySQLFailed(rig.shm, &rig.req, 1, 1));
    EXPECT_EQ(PROT_REQUEST_OK, rig.order(PROT_BACKUP_RESPONSE));
    // PROT_FIN_CLOSING lets the child end cleanly with status 0.
    EXPECT_EQ(0, tellChild(&rig.pipes, PROT_FIN_CLOSING));
    EXPECT_EQ(0, rig.exitStatus());
    // The test's side sends PROT_BACKUP_FINISHED, the code the server's next step expects before
    // the close.
    rig.closeConnection(PROT_BACKUP_FINISHED);
    EXPECT_EQ("ok", peer.finish());
    EXPECT_TRUE(peer.logged("backup successful closing connection"));
}

TEST(BackupChild, CodecTableDecodedByTheServer)
{
    struct KeyCase {
        size_t keyLen;
        u32 level;
    } keys[] = {{16, 1}, {56, 9}};
    for (const KeyCase &k : keys) {
        SCOPED_TRACE("key of " + std::to_string(k.keyLen) + " bytes");
        BackupChildRig rig(0x00010020, 0, 8);
        ASSERT_TRUE(rig.ready());
        Bytes keyBytes(k.keyLen);
        for (size_t i = 0; i < keyBytes.size(); i++)
            keyBytes[i] = (u8)(i * 37 + 11);
        // The key is replaced before the fork, in the request too, so the child and the server
        // decrypt with the same key.
        freeSessionKey(rig.backupKey);
        rig.backupKey = makeKey(keyBytes, fromHex("0f1e2d3c4b5a6978"));
        rig.req.backupKey = rig.backupKey;

        struct Mode {
            u32 compress, encrypt;
        } modes[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        const UserBlockMap fsMap = rig.newMap(64);
        Codecs codecs(rig, 8, k.level, {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
        std::vector<std::vector<Expect>> batches;
        std::vector<std::string> steps = {infoStep(8, BS, 64, "/"), bitmapStep("fs", Bytes(8, 0xFF), 64)};
        u32 num = 0;
        for (const Mode &m : modes) {
            std::vector<Expect> blocks;
            for (u32 size : {BS, 1024u}) {
                for (SampleKind kind : {SAMPLE_ZERO, SAMPLE_TEXT, SAMPLE_RANDOM}) {
                    // A braced list is evaluated left to right, so each block is numbered before
                    // num++ and seeded with the value after it; 7 blocks per mode give numbers 0
                    // to 27.
                    Expect e = {num++, sampleBlock(kind, size, num), -1, -1};
                    // Random bytes never shrink, so such a block goes uncompressed whatever the
                    // mode.
                    if (kind == SAMPLE_RANDOM) {
                        /* incompressible: raw, and encrypted when asked */
                        e.compressed = 0;
                        // Encryption pads a whole cipher block onto an exact multiple: 4096
                        // becomes 4104, 1024 becomes 1032.
                        e.length = (int)(m.encrypt ? size + 8 : size);
                    } else if (m.compress) {
                        // Compressible blocks under deflate: only the flag is fixed, the length is
                        // the server's.
                        e.compressed = 1;
                    } else if (m.encrypt) {
                        e.length = (int)size + 8;  /* 4096 -> 4104, 1024 -> 1032 */
                    }
                    blocks.push_back(e);
                }
            }
            /* 13 deflated bytes become 16 encrypted */
            blocks.push_back({num++, sampleBlock(SAMPLE_SHORT, 0), m.compress ? 1 : 0,
                              m.compress ? (m.encrypt ? 16 : 13) : (m.encrypt ? 32 : (int)SHORT_SAMPLE_SIZE)});
            // A level only for a compressing mode, otherwise a null compress.
            steps.push_back(batchStep(blocks, m.compress ? (int)k.level : -1, (int)m.encrypt));
            batches.push_back(blocks);
        }
        // No response or summary: the child is ended by PROT_FIN_CLOSING after the batches.
        steps.push_back(step("closed"));

        ScriptedPeer peer;
        ASSERT_TRUE(peer.start(steps, rig.conn->netKey, rig.backupKey));
        ASSERT_TRUE(rig.forkChild(peer.sock));
        fillInfo(rig, BS, 64, "/", fsMap, Bytes(8, 0xFF));
        EXPECT_EQ(PROT_REQUEST_OK, rig.order(PROT_BACKUP_INFO_RESPONSE));
        for (size_t i = 0; i < batches.size(); i++) {
            std::vector<Block> blocks = encodeRun(rig, codecs.c[i], batches[i]);
            for (size_t j = 0; j < blocks.size(); j++) {
                u8 md5[16];
                // Whatever the mode, the block's MD5 is taken over the plain bytes, not the wire
                // bytes.
                ASSERT_EQ(0, computeBlockMD5(batches[i][j].plain.data(), batches[i][j].plain.size(), md5));
                EXPECT_EQ(0, memcmp(md5, blocks[j].md5Sum, 16)) << "the MD5 is the plain block's";
            }
            EXPECT_EQ(PROT_BLOCKS_DONE, rig.sendBatch(blocks));
        }
        EXPECT_EQ(0, tellChild(&rig.pipes, PROT_FIN_CLOSING));
        EXPECT_EQ(0, rig.exitStatus());
        rig.closeConnection();
        EXPECT_EQ("ok", peer.finish());
    }
}

TEST(BackupChild, ServerVersionsGateTheMountPointAndTheSummary)
{
    struct Case {
        u32 version;
        bool mount, summary;
        u32 bits;
    } cases[] = {
        {0x00010005, false, false, 12}, {0x00010006, true, false, 12},
        {0x00010009, true, false, 0},   {0x0001000a, true, true, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        BackupChildRig rig(c.version, 0, 4);
        ASSERT_TRUE(rig.ready());
        // With 0 bits both maps are empty and bit 11 is dropped.
        const Bytes fs = bitmapOf({0, 11}, c.bits), dup = bitmapOf({}, c.bits);
        // The shared block always carries "/srv"; the server expects it only when the case says
        // so, so the child must leave it out for the oldest version.
        std::vector<std::string> steps = {infoStep(4, 1024, c.bits, c.mount ? "/srv" : nullptr),
                                          bitmapStep("fs", fs, c.bits),
                                          step("response", "\"key\": " + jsonHex(Bytes(QUILLAN_KEY_LEN, 0))),
                                          bitmapStep("dup", dup, c.bits)};
        // The summary step exists only for a server version that takes one.
        if (c.summary)
            steps.push_back(step("mysql_summary", "\"flags\": []"));
        steps.push_back(step("code", "\"name\": \"BACKUP_FINISHED\""));
        steps.push_back(step("closed"));
        ScriptedPeer peer;
        // No backup key: nothing in these steps is encrypted.
        ASSERT_TRUE(peer.start(steps, rig.conn->netKey, nullptr));
        const UserBlockMap fsMap = rig.newMap(c.bits), dupMap = rig.newMap(c.bits);
        ASSERT_TRUE(rig.forkChild(peer.sock));
        fillInfo(rig, 1024, c.bits, "/srv", fsMap, fs);
        rig.shm->dupMap = dupMap;
        EXPECT_EQ(PROT_REQUEST_OK, rig.order(PROT_BACKUP_INFO_RESPONSE));
        EXPECT_EQ(PROT_REQUEST_OK, rig.order(PROT_BACKUP_RESPONSE));
        EXPECT_EQ(0, tellChild(&rig.pipes, PROT_FIN_CLOSING));
        EXPECT_EQ(0, rig.exitStatus());
        rig.closeConnection(PROT_BACKUP_FINISHED);
        EXPECT_EQ("ok", peer.finish());
    }
}

TEST(BackupChild, ServerGoneMidBatchIsAnErrorBothWays)
{
    const u32 bpr = 256;
    // 256 blocks per buffer and a region of 256 x 4 KiB, 1 MiB.
    BackupChildRig rig(0x00010020, 0, bpr, (size_t)bpr * BS);
    ASSERT_TRUE(rig.ready());
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start({step("close_mid_batch", "\"bytes\": 100")}, rig.conn->netKey, nullptr, 4096));
    /* Small buffers on both ends: the batch (1 MiB) cannot all be in
     * flight when the server resets the connection. */
    ASSERT_EQ(0, setSendBufSize(peer.sock, 4096));
    Codecs codecs(rig, bpr, 0, {{0, 0}});
    ASSERT_TRUE(rig.forkChild(peer.sock));
    std::vector<Expect> blocks;
    // Random blocks so the run does not compress and stays near 1 MiB on the wire.
    for (u32 i = 0; i < bpr; i++)
        blocks.push_back({i, sampleBlock(SAMPLE_RANDOM, BS, i), -1, -1});
    // A server that resets mid-batch is answered with PROT_ERROR_CLOSING and ends the child with
    // status 1.
    EXPECT_EQ(PROT_ERROR_CLOSING, rig.sendBatch(encodeRun(rig, codecs.c[0], blocks)));
    EXPECT_EQ(1, rig.exitStatus());
    rig.closeConnection();
    EXPECT_EQ("ok", peer.finish());
}

TEST(BackupChild, IdleChildKeepsTheServerWaiting)
{
    BackupChildRig rig;
    ASSERT_TRUE(rig.ready());
    // A 50 ms idle time, set only for the fork: the child keeps its copy and the test restores the
    // global right after.
    DataChildTimes saved = dataChildTimes;
    dataChildTimes.idleMillis = 50;
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start({step("waits", "\"count\": 3"), step("closed")}, rig.conn->netKey, nullptr));
    ASSERT_TRUE(rig.forkChild(peer.sock));
    dataChildTimes = saved;
    /* No order: the child keeps the connection alive on its own. */
    EXPECT_TRUE(peer.waitFor("done 0 waits"));
    EXPECT_EQ(0, tellChild(&rig.pipes, PROT_FIN_CLOSING));
    EXPECT_EQ(0, rig.exitStatus());
    rig.closeConnection();
    EXPECT_EQ("ok", peer.finish());
    // At least the three keep-alives the server waited for reached it.
    EXPECT_GE(peer.waits, 3u);
}

TEST(BackupChild, OrdersThatEndTheChild)
{
    struct Case {
        const char *name;
        u32 order;
        // The answer the test expects to the order, 0 when the child closes the pipe without one.
        u32 answer;        /* 0: none (the pipe closes) */
        int status;
        const char *server;  /* what the server sees before the close */
    } cases[] = {
        {"error exit tells the server", PROT_ERROR_CLOSING, PROT_REQUEST_OK, 0, "ERROR_CLOSING"},
        {"unknown order fails the child", 0xE1E7ABCD, 0, 1, nullptr},
        {"a batch of nothing is refused", PROT_BLOCKS_READY, PROT_ERROR_CLOSING, 1, "ERROR_CLOSING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackupChildRig rig;
        ASSERT_TRUE(rig.ready());
        std::vector<std::string> steps;
        // A server step only where the child is expected to send a code before closing.
        if (c.server)
            steps.push_back(step("code", "\"name\": \"" + std::string(c.server) + "\""));
        steps.push_back(step("closed"));
        ScriptedPeer peer;
        ASSERT_TRUE(peer.start(steps, rig.conn->netKey, nullptr));
        ASSERT_TRUE(rig.forkChild(peer.sock));
        EXPECT_EQ(c.answer, rig.order(c.order));
        EXPECT_EQ(c.status, rig.exitStatus());
        rig.closeConnection();
        EXPECT_EQ("ok", peer.finish());
    }
}

TEST(DataChild, LongWaitForParentKeepsTheServerWaiting)
{
    // Writing to the closed socket below must fail with an error instead of killing the test.
    SignalDisposition ignorePipe(SIGPIPE, SIG_IGN);
    int server, agent;
    ASSERT_EQ(0, tcpPair(&server, &agent));
    Pipe down;
    // The only open descriptor is the read end of down, where the wait looks for the parent's
    // order.
    ChildPipes pipes = {nullptr, 0, -1, -1, down.r, -1};
    DataChildTimes saved = dataChildTimes;
    // 20 ms between keep-alives so two arrive quickly.
    dataChildTimes.parentWaitMillis = 20;
    int rc = -1;
    std::thread waiter([&] { rc = netLongWaitForParent(&pipes, agent); });
    u32 waits = 0;
    u8 be[4];
    // Counts 4-byte big-endian codes on the server end, stopping at the second PROT_WAIT or at
    // anything else.
    while (waits < 2 && readExactly(server, be, 4) && getUINT32BE(be) == PROT_WAIT)
        waits++;
    EXPECT_EQ(2u, waits);
    // An order from the parent ends the wait with 0.
    down.codes({PROT_BLOCKS_READY});
    waiter.join();
    EXPECT_EQ(0, rc);

    /* A server gone: the next keep-alive that cannot be sent ends the wait. */
    u32 code = 0;
    // The wait leaves the order in the pipe; it is read here so the next wait finds none.
    ASSERT_EQ(0, readCode(down.r, &code));
    close(server);
    // With the server closed, the keep-alive's send fails and the wait returns 1.
    EXPECT_EQ(1, netLongWaitForParent(&pipes, agent));
    dataChildTimes = saved;
    close(agent);
}

}  // namespace

/* An overflow aborts with its own status, apart from a child's clean 1. */
extern "C" const char *__asan_default_options()
{
    // 86 keeps a sanitizer abort apart from the child's exit statuses 0 and 1 that the tests
    // check.
    return "exitcode=86";
}
