/*
 * Tests the helper pipe routines against a fake helper process that runs a line script and records
 * in a temporary file what it reads, plus a packet socket pair for checking how writes are split.
 * FakeHelper starts the helper with its script and record path; tests read codes, signed integers
 * and length-prefixed strings from its answer descriptor and write to its request descriptor. The
 * write test compares the record file with what was sent. Several tests then expect the helper's
 * END code and a zero exit status; others check the error text printed on stdout.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helperprocess.h"
#include "runtime/helperpipe.h"

namespace {

/* fake_tavrik running a script on real pipes, with its record file. */
struct FakeHelper {
    HelperGuard g;
    std::string recordPath;

    explicit FakeHelper(const std::string &script)
    {
        // mkstemp replaces the XXXXXX and creates the file; it is closed at once because the
        // helper opens the record file by name.
        char path[] = "/tmp/helperpipe-record-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        recordPath = path;
        EXPECT_EQ(0, spawnHelper(FAKE_TAVRIK_PATH,
                                 {"FAKE_TAVRIK_SCRIPT=" + script, "FAKE_TAVRIK_RECORD=" + recordPath},
                                 &g.hp));
    }
    ~FakeHelper() { unlink(recordPath.c_str()); }
    int ans() const { return g.hp.answer; }
    int req() const { return g.hp.request; }
    int status() { return waitHelper(&g.hp, 20); }
    // Each line of the record file is one item the helper read, such as "code:0x..." or "str:...",
    // in the order it read them.
    std::vector<std::string> recorded() const
    {
        std::ifstream in(recordPath);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
};

// Wraps pipeReadString so tests get a std::string and the malloc'd buffer is freed. A null buffer
// becomes "", and on failure the buffer must also have stayed null.
std::string readString(int fd, int *rc)
{
    char *s = nullptr;
    *rc = pipeReadString(fd, &s);
    std::string out = s ? s : "";
    if (*rc != 0) {
        EXPECT_EQ(nullptr, s);
    }
    free(s);
    return out;
}

}  // namespace

TEST(HelperPipe, ReadsEveryCodeAndSignedValues)
{
    static const u32 codes[] = {HELPER_READY,        HELPER_END,          HELPER_QUIT,
                                HELPER_LOCK,         HELPER_GET_INSTANCE_XML,
                                HELPER_QUERY,        HELPER_ROW_COUNT,    HELPER_GET_VARIABLE,
                                HELPER_FLUSH};
    EXPECT_EQ(0xedf9e8e7u, HELPER_READY);
    EXPECT_EQ(0xedf9e8f8u, HELPER_FLUSH);
    std::string script;
    for (u32 c : codes)
        script += "send " + std::to_string(c) + "\n";
    // sendsplit sends ROW_COUNT in two writes, so a read must join a partial word. INT32_MIN
    // checks that the top bit survives as a sign.
    script += "sendsplit ROW_COUNT\nsendint -1\nsendint -2147483648\nsendint 7\n"
              "send 0xedf9e8ef\nsend END\n";
    FakeHelper f(script);

    for (u32 c : codes) {
        u32 v = 0;
        ASSERT_EQ(0, pipeReadUINT32(f.ans(), &v));
        EXPECT_EQ(c, v);
    }
    EXPECT_EQ(0, pipeExpectCode(f.ans(), HELPER_ROW_COUNT)) << "a code sent in two pieces";
    s32 i = 0;
    ASSERT_EQ(0, pipeReadINT32(f.ans(), &i));
    EXPECT_EQ(-1, i);
    ASSERT_EQ(0, pipeReadINT32(f.ans(), &i));
    EXPECT_EQ(INT32_MIN, i);
    ASSERT_EQ(0, pipeReadINT32(f.ans(), &i));
    EXPECT_EQ(7, i);

    /* Another code than the expected one: 1, silent, and the word is gone. */
    testing::internal::CaptureStdout();
    // The unexpected code is consumed, so the next call sees END.
    EXPECT_EQ(1, pipeExpectCode(f.ans(), HELPER_END));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, pipeExpectCode(f.ans(), HELPER_END));
    EXPECT_EQ(0, f.status());
}

TEST(HelperPipe, StringsUpToTheCapArriveWhole)
{
    // Covers the empty string, 100000 bytes (more than one pipe write), and a body of exactly
    // HELPER_STRING_MAX, the largest length accepted.
    FakeHelper f("sendstr \nsendstr a\nsendstr TAVRIK: x y\nsendfill 100000 q\nsendfill " +
                 std::to_string(HELPER_STRING_MAX) + " z\nsend END\n");
    int rc;
    EXPECT_EQ("", readString(f.ans(), &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("a", readString(f.ans(), &rc));
    EXPECT_EQ("TAVRIK: x y", readString(f.ans(), &rc));
    EXPECT_EQ(std::string(100000, 'q'), readString(f.ans(), &rc));
    EXPECT_EQ(0, rc);
    std::string big = readString(f.ans(), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(HELPER_STRING_MAX, big.size());
    EXPECT_EQ(std::string::npos, big.find_first_not_of('z'));
    EXPECT_EQ(0, pipeExpectCode(f.ans(), HELPER_END));
    EXPECT_EQ(0, f.status());
}

TEST(HelperPipe, LengthsOverTheCapAreRefusedBeforeAllocating)
{
    // The cap plus one, a length with the top bit set, and the largest u32 must all be refused by
    // the length check alone.
    for (u32 len : {HELPER_STRING_MAX + 1, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(len);
        /* Nothing follows the length word: reading the body would hang. */
        FakeHelper f("sendlen " + std::to_string(len) + "\nsleep 5000\n");
        testing::internal::CaptureStdout();
        int rc;
        readString(f.ans(), &rc);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(1, rc);
        EXPECT_NE(std::string::npos, out.find("! ERROR: message length " + std::to_string(len)))
            << out;
    }
}

TEST(HelperPipe, HelperClosingMidStringFails)
{
    // The helper announces 10 bytes, sends 3 and exits, so the reader meets end of file inside the
    // body.
    FakeHelper f("sendlen 10\nsendraw abc\n");
    testing::internal::CaptureStdout();
    int rc;
    readString(f.ans(), &rc);
    EXPECT_EQ(1, rc);
    EXPECT_EQ("! ERROR: error reading from pipe (connection closed).\n",
              testing::internal::GetCapturedStdout());

    u32 v;
    testing::internal::CaptureStdout();
    // Once the pipe is closed, a plain word read fails with the same message.
    EXPECT_EQ(1, pipeReadUINT32(f.ans(), &v));
    EXPECT_EQ("! ERROR: error reading from pipe (connection closed).\n",
              testing::internal::GetCapturedStdout());
}

TEST(HelperPipe, WritesReachTheHelper)
{
    // The script reads in the same order as the writes below. The record then shows that the empty
    // string and the 100000-byte string arrived intact.
    FakeHelper f("expect QUERY\nreadstr\nreadstr\nreadint\nreadstr\nexpect QUIT\nsend END\n");
    ASSERT_EQ(0, pipeWriteUINT32(f.req(), HELPER_QUERY));
    ASSERT_EQ(0, pipeWriteString(f.req(), "SELECT 1"));
    ASSERT_EQ(0, pipeWriteString(f.req(), ""));
    ASSERT_EQ(0, pipeWriteINT32(f.req(), -5));
    ASSERT_EQ(0, pipeWriteString(f.req(), std::string(100000, 'w').c_str()));
    ASSERT_EQ(0, pipeWriteUINT32(f.req(), HELPER_QUIT));
    EXPECT_EQ(0, pipeExpectCode(f.ans(), HELPER_END));
    EXPECT_EQ(0, f.status());
    std::vector<std::string> want = {"code:0xedf9e8f5", "str:SELECT 1", "str:", "int:-5",
                                     "str:" + std::string(100000, 'w'), "code:0xedf9e8e9"};
    EXPECT_EQ(want, f.recorded());
}

/* Each write() is one record on a packet socket, so the pieces show. */
TEST(HelperPipe, WritesGoOutInPiecesOfAtMost64KiB)
{
    int sv[2];
    // SOCK_SEQPACKET keeps write boundaries, so each read returns exactly one write. The enlarged
    // buffers let a 64 KiB piece pass as one packet.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    std::vector<size_t> pieces;
    std::vector<u8> firstPiece;
    // Drains the socket at the same time as the writes, which could otherwise block on a full
    // buffer; it stops when sv[0] is closed.
    std::thread reader([&] {
        std::vector<u8> buf(200000);
        ssize_t n;
        while ((n = read(sv[1], buf.data(), buf.size())) > 0) {
            if (pieces.empty())
                firstPiece.assign(buf.begin(), buf.begin() + n);
            pieces.push_back((size_t)n);
        }
    });
    EXPECT_EQ(0, pipeWriteString(sv[0], std::string(100000, 'p').c_str()));
    EXPECT_EQ(0, pipeWriteString(sv[0], ""));
    /* Too long for any reader: refused before a byte goes out. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, pipeWriteString(sv[0], std::string(HELPER_STRING_MAX + 1, 'x').c_str()));
    EXPECT_NE("", testing::internal::GetCapturedStdout());
    close(sv[0]);
    reader.join();
    close(sv[1]);

    // 100000 bytes go out as the 4-byte length, then 65536, then 100000 - 65536 = 34464. The empty
    // string sends only its length, and the refused string sends nothing.
    EXPECT_EQ((std::vector<size_t>{4, 65536, 34464, 4}), pieces);
    // 100000 is 0x000186a0, sent most significant byte first.
    EXPECT_EQ((std::vector<u8>{0x00, 0x01, 0x86, 0xa0}), firstPiece) << "big-endian length";
}

namespace {
void onSignal(int) {}
}  // namespace

TEST(HelperPipe, SignalsDoNotBreakABlockedRead)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;   /* no SA_RESTART: blocked calls see EINTR */
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    // The sleeps keep both reads blocked while signals arrive. LOCK comes in two pieces, so a
    // signal can also land between them.
    FakeHelper f("sleep 300\nsendsplit LOCK\nsleep 100\nsendstr after signals\n");
    std::atomic<bool> done(false);
    pthread_t me = pthread_self();
    // Sends SIGUSR1 to the test thread every 5 ms until both reads have returned.
    std::thread pest([&] {
        while (!done) {
            pthread_kill(me, SIGUSR1);
            usleep(5000);
        }
    });
    u32 v = 0;
    int rc1 = pipeReadUINT32(f.ans(), &v);
    int rc2;
    std::string s = readString(f.ans(), &rc2);
    done = true;
    pest.join();
    // Restores the previous SIGUSR1 handler so later tests are unaffected.
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(0, rc1);
    EXPECT_EQ(HELPER_LOCK, v);
    EXPECT_EQ(0, rc2);
    EXPECT_EQ("after signals", s);
}
