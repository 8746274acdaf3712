// A block restore through the real restoreRequest and the real data child,
// fed over a socket by a server played in a thread of the test: while the
// privileged side holds a batch it has taken (before it writes a block of
// it), the child must receive the next batch and hand it over; and every
// block must land once, at its place, in both forms (two batches in flight
// on several threads, and `singlethreaded`).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "agent/engine/blockcodec.h"
#include "agent/engine/restore.h"
#include "agent/requests/restoreread.h"
#include "agent/machine/tests/loopdevice.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "emurig.h"
#include "logcapture.h"
#include "runtime/buffer.h"
#include "runtime/net.h"
#include "tcppair.h"

namespace {

const u32 BS = 4096;
const u32 PER_BATCH = 16;
const u32 BATCHES = 3;
const u32 DEVICE_BLOCKS = 64;
const u8 SENTINEL = 0xA5;

std::vector<u8> plainOf(u32 n)
{
    std::vector<u8> b(BS);
    for (u32 i = 0; i < BS; i++)
        b[i] = (u8)(n * 31 + i / 16 + (n % 3 ? i * 7 : 0));
    return b;
}

std::vector<u8> readBlock(const std::string &dev, u32 n)
{
    std::vector<u8> b(BS);
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, b.data(), BS, (off_t)n * BS) != (ssize_t)BS)
        b.clear();
    if (fd >= 0)
        close(fd);
    return b;
}

/* The server's side of the restore after the request: every stream, then
 * the response; the agent's answers are left unread (they fit the socket). */
bool serveStreams(int sock, SessionKey *netKey, const SessionKey *backupKey)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EncMsg *m = nullptr;
    BlockCodec codec;
    bool ok = ctx && newEncMsg(&m, netKey, ctx) == 0 &&
              openBlockCodec(&codec, nullptr, BS, PER_BATCH, 1, 1, 1, backupKey) == 0;
    for (u32 k = 0; ok && k < BATCHES; k++) {
        resetBlockCodec(&codec);
        std::vector<u8> body;
        for (u32 i = 0; i < PER_BATCH; i++) {
            const u32 n = k * PER_BATCH + i;
            std::vector<u8> plain = plainOf(n);
            Block b;
            if (encodeBackupBlock(&codec, n, plain.data(), BS, &b)) {
                ok = false;
                break;
            }
            u8 head[8 + 1 + 16 + 4];
            putUINT64BE(head, n);
            head[8] = b.compressed;
            memcpy(head + 9, b.md5Sum, 16);
            putUINT32BE(head + 25, b.length);
            body.insert(body.end(), head, head + sizeof head);
            body.insert(body.end(), b.data, b.data + b.length);
        }
        u8 md5[16];
        encMsgClear(m);
        ok = ok && encMsgPutUINT32(m, PROT_BLOCK_HEADER) == 0 && encMsgPutUINT16(m, (u16)PER_BATCH) == 0 &&
             sendEncMsg(m, sock) == 0 && sendCode(sock, PROT_BLOCK_STRM_HEADER) == 0 &&
             computeBlockMD5(body.data(), body.size(), md5) == 0 &&
             writeAll(sock, body.data(), body.size()) == (ssize_t)body.size() &&
             sendCode(sock, PROT_BLOCK_STRM_FOOTER) == 0 && writeAll(sock, md5, sizeof md5) == (ssize_t)sizeof md5;
    }
    if (ok) {
        encMsgClear(m);
        ok = encMsgPutUINT32(m, PROT_RESTORE_RESPONSE) == 0 && encMsgPutUINT32(m, 0) == 0 && sendEncMsg(m, sock) == 0;
    }
    closeBlockCodec(&codec);
    if (m) {
        freeEncMsg(m);
        free(m);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

/* What the held privileged side saw. */
struct Held {
    std::string device;
    std::vector<u32> batches;       /* each batch taken, in order */
    bool nextWhileHeld = false;     /* batch 2 was handed over while batch 1 was held */
    bool unwrittenWhileHeld = false; /* no block of batch 1 was on the device then */
} held;

void holdFirstBatch(AgentRParentProp *p, u32 batch)
{
    held.batches.push_back(batch);
    if (batch != 1)
        return;
    /* Bounded: a child that waits for batch 1's writes never answers. */
    struct pollfd pf = {p->pipes.parentRead, POLLIN, 0};
    held.nextWhileHeld = poll(&pf, 1, 30000) == 1;
    held.unwrittenWhileHeld = true;
    for (u32 n = 0; n < PER_BATCH; n++)
        if (readBlock(held.device, n) != std::vector<u8>(BS, SENTINEL))
            held.unwrittenWhileHeld = false;
}

TEST(RestorePipeline, ChildReceivesTheNextBatchWhileOneIsHeldAndEveryBlockLandsOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (chroot, losetup)";
    /* The cipher's provider is loaded before the child is confined. */
    ASSERT_EQ(0, cryptoInit());
    for (u8 single : {0, 1}) {
        SCOPED_TRACE(single ? "singlethreaded" : "two batches in flight");
        EmuWorld w;
        ASSERT_TRUE(w.ready());
        w.opts.opts.singleThreaded = single;
        /* The agent's sends are corked: a TCP pair in place of the rig's. */
        close(w.peer);
        close(w.conn->sockRead);
        int agentEnd = -1, serverEnd = -1;
        ASSERT_EQ(0, tcpPair(&agentEnd, &serverEnd));
        w.conn->sockRead = w.conn->sockWrite = agentEnd;
        w.peer = serverEnd;
        const std::string file = w.dir / "target.img";
        {
            std::vector<u8> fill((size_t)DEVICE_BLOCKS * BS, SENTINEL);
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ((ssize_t)fill.size(), write(fd, fill.data(), fill.size()));
            close(fd);
        }
        LoopDevice loop(file);
        ASSERT_FALSE(loop.path.empty());
        held = Held();
        held.device = loop.path;

        RestoreRequest *r = nullptr;
        ASSERT_EQ(0, newRestoreRequest(&r));
        r->toBUDevice = strdup(loop.path.c_str());
        r->blockSize = BS;
        r->blocksPerRequest = PER_BATCH;
        r->dirtyBlocks = PER_BATCH * BATCHES;
        r->encrypt = 1;
        r->backupKey = w.backupKey;
        ASSERT_EQ(0, validateRestoreRequest(r));

        bool served = false;
        std::thread server([&] { served = serveStreams(w.peer, w.conn->netKey, w.backupKey); });
        restoreBatchTakenHook = holdFirstBatch;
        LogCapture log;
        int rc = restoreRequest(r, w.conn);
        restoreBatchTakenHook = nullptr;
        server.join();
        freeRestoreRequestAll(r);

        ASSERT_TRUE(served);
        EXPECT_EQ(0, rc);
        EXPECT_FALSE(log.contains("expected to restore")) << "blocks handled more or fewer times than sent";
        if (single) {
            EXPECT_TRUE(held.batches.empty()) << "the single-threaded form answers only after the writes";
        } else {
            EXPECT_EQ((std::vector<u32>{1, 2, 3}), held.batches) << "each batch taken once, in order";
            EXPECT_TRUE(held.unwrittenWhileHeld) << "batch 1 was written before the child was answered";
            EXPECT_TRUE(held.nextWhileHeld) << "the child did not receive batch 2 while batch 1 was held";
        }
        for (u32 n = 0; n < DEVICE_BLOCKS; n++) {
            std::vector<u8> want = n < PER_BATCH * BATCHES ? plainOf(n) : std::vector<u8>(BS, SENTINEL);
            EXPECT_TRUE(readBlock(loop.path, n) == want) << "block " << n;
        }
    }
}

}  // namespace
