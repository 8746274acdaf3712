#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

const u32 FIN_CLOSING = 0xE1E7E5F4;

struct Frame {
    u32 code;
    std::string text;
};

LogQueueCounts counts()
{
    LogQueueCounts c = {};
    EXPECT_EQ(0, readLogQueueCounts(&c));
    return c;
}

/* Reads n frames from a stream in which every code carries a message. */
std::vector<Frame> readFramed(int fd, size_t n)
{
    std::vector<Frame> out;
    while (out.size() < n) {
        u8 be[8];
        if (!readExactly(fd, be, 8))
            break;
        std::string text(getUINT32BE(be + 4), '\0');
        if (!text.empty() && !readExactly(fd, &text[0], text.size()))
            break;
        out.push_back({getUINT32BE(be), text});
    }
    return out;
}

/* Reads frames from the peer end until the bare code `last` arrives. */
std::vector<Frame> readFramesUntil(int fd, u32 last)
{
    std::vector<Frame> out;
    for (;;) {
        u8 be[4];
        if (!readExactly(fd, be, 4))
            break;
        u32 code = getUINT32BE(be);
        if (code == last) {
            out.push_back({code, ""});
            break;
        }
        if (!readExactly(fd, be, 4))
            break;
        u32 len = getUINT32BE(be);
        std::string text(len, '\0');
        if (len && !readExactly(fd, &text[0], len))
            break;
        out.push_back({code, text});
    }
    return out;
}

class LogQueueTest : public ::testing::Test {
protected:
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    void SetUp() override
    {
        ASSERT_EQ(0, tcpPair(&peer, &sock));
        strcpy(dir, "/tmp/logqXXXXXX");
        ASSERT_NE(nullptr, mkdtemp(dir));
        ASSERT_EQ(0, createLogBuffer(sock, dir));
    }
    void TearDown() override
    {
        EXPECT_EQ(0, destroyLogBuffer());
        close(peer);
        close(sock);
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup failed";
        setDebugLevel(0);
    }
    int peer = -1, sock = -1;
    char dir[32];
};

}  // namespace

/* Lines logged by a forked child reach the peer ahead of the parent's next
 * code: 200 of them, then the notice, then the code. */
TEST_F(LogQueueTest, ChildLinesDrainedAheadOfCodeWithCap)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 250; i++)
            logMessage(0, "child line %d", i);
        _exit(0);
    }
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_EQ(0, sendCode(sock, FIN_CLOSING));
    std::vector<Frame> frames = readFramesUntil(peer, FIN_CLOSING);
    ASSERT_EQ(202u, frames.size());
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(0xE1E7EFEEu, frames[i].code);
        EXPECT_EQ("child line " + std::to_string(i), frames[i].text);
    }
    EXPECT_EQ(0xE1E7EFEEu, frames[200].code);
    EXPECT_EQ("Further agent log messages are being suppressed.  Please check the agent's log "
              "file for further logs.",
              frames[200].text);
    EXPECT_EQ(FIN_CLOSING, frames[201].code);
    EXPECT_EQ(201u, counts().appendedTotal);  // the notice counts too

    /* Capped for the rest of the connection. */
    logMessage(0, "after the cap");
    ASSERT_EQ(0, sendCode(sock, FIN_CLOSING));
    frames = readFramesUntil(peer, FIN_CLOSING);
    ASSERT_EQ(1u, frames.size());
}

/* Levels map to their codes; debug lines never enter the queue; lines lose
 * their trailing CR and LF; the code's own message follows the log lines. */
TEST_F(LogQueueTest, LevelsDebugAndLineEnds)
{
    LogCapture log;
    setDebugLevel(9);
    logMessage(0, "err\r\n\n");
    logMessage(1, "warn");
    logMessage(2, "info");
    logDebug(0, "debug line");
    logMessage(3, "plain level 3");
    logErrno(0, 2, "open %s", "x");
    EXPECT_TRUE(log.contains("debug line"));
    EXPECT_EQ("err", log.all()[0].second);
    ASSERT_EQ(0, sendMessage(sock, 0xE1E7E5F1, "abc", 3));
    std::vector<Frame> frames = readFramed(peer, 5);
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(0xE1E7EFEEu, frames[0].code);
    EXPECT_EQ("err", frames[0].text);
    EXPECT_EQ(0xE1E7EFEFu, frames[1].code);
    EXPECT_EQ("warn", frames[1].text);
    EXPECT_EQ(0xE1E7EFF0u, frames[2].code);
    EXPECT_EQ("info", frames[2].text);
    EXPECT_EQ(0xE1E7EFEEu, frames[3].code);
    EXPECT_EQ("open x: No such file or directory (2)", frames[3].text);
    EXPECT_EQ(0xE1E7E5F1u, frames[4].code);
    EXPECT_EQ("abc", frames[4].text);
}

/* Lines that do not fit are counted and announced at the next emptying. */
TEST_F(LogQueueTest, FullBufferCountsLostLines)
{
    std::string text(1000, 'q');
    int fit = 0;
    for (int i = 0; i < 320; i++)
        ASSERT_EQ(0, appendLogBuffer(1, text.c_str()));
    fit = (int)counts().stored;
    EXPECT_EQ(LOG_QUEUE_BUFFER_SIZE / 1008, fit);
    EXPECT_EQ(320u - (u32)fit, counts().lost);

    /* Read on a second thread of control: the frames exceed the socket
     * buffers. */
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<Frame> frames = readFramesUntil(peer, FIN_CLOSING);
        bool ok = frames.size() == (size_t)fit + 2;
        for (int i = 0; ok && i < fit; i++)
            ok = frames[i].code == 0xE1E7EFEF && frames[i].text == text;
        ok = ok && frames[fit].code == 0xE1E7EFEE &&
             frames[fit].text == "Lost (" + std::to_string(320 - fit) +
                                     ") log message(s) due to the log buffer being full";
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(0, sendCode(sock, FIN_CLOSING));
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0u, counts().stored);
    EXPECT_EQ(0u, counts().lost);
    EXPECT_EQ(0u, counts().full);
}

/* A send on another socket leaves the queue alone. */
TEST_F(LogQueueTest, OtherSocketLeavesQueue)
{
    int a = -1, b = -1;
    ASSERT_EQ(0, tcpPair(&a, &b));
    logMessage(0, "queued");
    EXPECT_EQ(0, flushLogBuffer(b));
    ASSERT_EQ(0, sendCode(b, FIN_CLOSING));
    u8 be[4];
    ASSERT_TRUE(readExactly(a, be, 4));
    EXPECT_EQ(FIN_CLOSING, getUINT32BE(be));
    EXPECT_EQ(1u, counts().stored);
    close(a);
    close(b);
}
