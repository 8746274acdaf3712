#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hexbytes.h"
#include "logcapture.h"
#include "runtime/buffer.h"
#include "runtime/net.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

/* Everything readable on fd within a short while, as hex. */
std::string drainHex(int fd, size_t n)
{
    std::vector<u8> v(n);
    if (!readExactly(fd, v.data(), n))
        return "short";
    return toHex(v.data(), n);
}

struct Pair {
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(0, tcpPair(&a, &b)); }
    ~Pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
};

class NetTest : public ::testing::Test {
protected:
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    void SetUp() override { setNetTimeout(120); }
    void TearDown() override { setNetTimeout(120); }
};

}  // namespace

TEST_F(NetTest, FramingGoldenBytes)
{
    Pair p;
    ASSERT_EQ(0, writeCode(p.a, 0xE1E7E5F1));
    EXPECT_EQ("e1e7e5f1", drainHex(p.b, 4));
    ASSERT_EQ(0, writeMessage(p.a, "abc", 3));
    EXPECT_EQ("00000003616263", drainHex(p.b, 7));
    ASSERT_EQ(0, writeMessage(p.a, "", 0));
    EXPECT_EQ("00000000", drainHex(p.b, 4));
    ASSERT_EQ(0, sendUINT64(p.a, 1));
    EXPECT_EQ("0000000000000001", drainHex(p.b, 8));
    ASSERT_EQ(0, sendCode(p.a, 0xE1E7E5F4));
    EXPECT_EQ("e1e7e5f4", drainHex(p.b, 4));
    ASSERT_EQ(0, sendMessage(p.a, 0xE1E7E5F2, "\x01\x02", 2));
    EXPECT_EQ("e1e7e5f2000000020102", drainHex(p.b, 10));
    ASSERT_EQ(0, sendCodeNoLogFlush(p.a, 0xE1E7E5F5));
    EXPECT_EQ("e1e7e5f5", drainHex(p.b, 4));
    ASSERT_EQ(0, writeMagic(p.a, 0x11223344));
    EXPECT_EQ(0, readMagic(p.b, 0x11223344));

    /* A length of 0xFFFFFFFF is refused before anything is written. */
    LogCapture log;
    EXPECT_EQ(1, writeMessage(p.a, "x", 0xFFFFFFFFu));
    EXPECT_EQ("message length is -1", log.only());
    ASSERT_EQ(0, writeCode(p.a, 0x01020304));
    EXPECT_EQ("01020304", drainHex(p.b, 4));

    log.clear();
    ASSERT_EQ(0, writeMagic(p.a, 0xAABBCCDD));
    EXPECT_EQ(1, readMagic(p.b, 0xE1E7E5F1));
    EXPECT_EQ("expected magic file number (0xe1e7e5f1) did not match (0xaabbccdd)", log.only());
}

/* Corked sends need TCP: on a pipe the cork fails and nothing is sent. */
TEST_F(NetTest, CorkedSendOnNonTcpFailsWithoutSending)
{
    LogCapture log;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(1, sendCode(fds[1], 7));
    EXPECT_TRUE(log.contains("error setsockopt(" + std::to_string(fds[1]) +
                             ", SO_TCP, TCP_CORK, 1)"));
    setNonBlock(fds[0]);
    u8 x;
    EXPECT_EQ(-1, read(fds[0], &x, 1));
    close(fds[0]);
    close(fds[1]);
}

/* A message larger than one write piece crosses a pipe whole even when the
 * reader takes it slowly. */
TEST_F(NetTest, LargeMessageThroughPipeWithSlowReader)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::vector<u8> msg(200 * 1024);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (u8)(i * 7 + 3);
    std::thread writer([&] { EXPECT_EQ(0, writeMessage(fds[1], msg.data(), (u32)msg.size())); });
    usleep(100000);
    std::vector<u8> got(msg.size() + 16);
    u32 len = 0;
    ASSERT_EQ(0, netSafeReadMessage(fds[0], got.data(), (u32)got.size(), &len));
    writer.join();
    ASSERT_EQ(msg.size(), len);
    EXPECT_EQ(0, memcmp(msg.data(), got.data(), len));
    close(fds[0]);
    close(fds[1]);
}

/* The time-out limits the wait for each piece, not the whole read. */
TEST_F(NetTest, TimeoutPerPieceAndPeerClose)
{
    LogCapture log;
    setNetTimeout(1);
    {
        Pair p;
        std::thread slow([&] {
            for (int i = 0; i < 4; i++) {
                usleep(500000);
                EXPECT_EQ(1, write(p.a, "\x10", 1));
            }
        });
        u32 v = 0;
        EXPECT_EQ(0, netSafeReadUINT32(p.b, &v));
        EXPECT_EQ(0x10101010u, v);
        slow.join();
    }
    {
        Pair p;
        ASSERT_EQ(2, write(p.a, "ab", 2));
        u8 buf[8];
        log.clear();
        EXPECT_EQ(1, netSafeRead(p.b, buf, 8));
        EXPECT_EQ("timeout after (1) seconds reading from network", log.only());
    }
    {
        Pair p;
        ASSERT_EQ(3, write(p.a, "abc", 3));
        close(p.a);
        p.a = -1;
        u8 buf[8];
        log.clear();
        EXPECT_EQ(1, netSafeRead(p.b, buf, 8));
        EXPECT_EQ("error reading from network socket (connection has been closed)", log.only());
    }
}

/* Pieces are filled whole and in order, whatever the writes' sizes, on a
 * socket and on a pipe alike; an empty piece takes nothing. */
TEST_F(NetTest, ReadvFillsPiecesInOrderAcrossWrites)
{
    const size_t sizes[] = {4096, 0, 29, 8192, 29};
    std::vector<u8> sent(4096 + 29 + 8192 + 29);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = (u8)(i * 13 + 5);
    /* A read that comes short fails soon instead of hanging the test. */
    setNetTimeout(10);
    for (int onPipe = 0; onPipe < 2; onPipe++) {
        SCOPED_TRACE(onPipe ? "pipe" : "socket");
        int rd = -1, wr = -1;
        if (onPipe) {
            int fds[2];
            ASSERT_EQ(0, pipe(fds));
            rd = fds[0];
            wr = fds[1];
        } else {
            ASSERT_EQ(0, tcpPair(&wr, &rd));
        }
        /* Writes of 1000 bytes, each crossing the pieces' edges somewhere. */
        std::thread writer([&] {
            for (size_t at = 0; at < sent.size(); at += 1000) {
                size_t n = std::min<size_t>(1000, sent.size() - at);
                EXPECT_EQ((ssize_t)n, write(wr, sent.data() + at, n));
                usleep(2000);
            }
        });
        std::vector<u8> got(sent.size() + 1, 0xEE);
        struct iovec iov[5];
        size_t at = 0;
        for (int i = 0; i < 5; i++) {
            iov[i].iov_base = got.data() + at;
            iov[i].iov_len = sizes[i];
            at += sizes[i];
        }
        EXPECT_EQ(0, netSafeReadv(rd, iov, 5));
        writer.join();
        EXPECT_EQ(0, memcmp(sent.data(), got.data(), sent.size()));
        EXPECT_EQ(0xEE, got[sent.size()]);
        for (const struct iovec &v : iov)
            EXPECT_EQ(0u, v.iov_len);
        close(rd);
        close(wr);
    }
}

TEST_F(NetTest, ReadMessageLimits)
{
    struct Row {
        u32 len;
        int rc;
    };
    for (Row r : {Row{100, 0}, Row{101, 1}, Row{0, 0}}) {
        SCOPED_TRACE(r.len);
        LogCapture log;
        Pair p;
        std::vector<u8> body(r.len, 'm');
        u8 be[4];
        putUINT32BE(be, r.len);
        ASSERT_EQ(4, write(p.a, be, 4));
        if (r.len) {
            ASSERT_EQ((ssize_t)r.len, write(p.a, body.data(), r.len));
        }
        ASSERT_EQ(0, writeCode(p.a, 0x0A0B0C0D));
        u8 dst[100];
        u32 len = 77;
        EXPECT_EQ(r.rc, netSafeReadMessage(p.b, dst, 100, &len));
        if (r.rc == 0) {
            EXPECT_EQ(r.len, len);
            u32 next;
            ASSERT_EQ(0, netSafeReadUINT32(p.b, &next));
            EXPECT_EQ(0x0A0B0C0Du, next);
        } else {
            /* No line of its own; the body is still there to read. */
            EXPECT_EQ(0u, log.count());
            u32 next;
            ASSERT_EQ(0, netSafeReadUINT32(p.b, &next));
            EXPECT_EQ(0x6d6d6d6du, next);
        }
    }
}

/* Descriptors past FD_SETSIZE are read like any other. */
TEST_F(NetTest, HighDescriptorReads)
{
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_max < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = rl;
    raised.rlim_cur = 2100;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    Pair p;
    int high = dup2(p.b, 2000);
    ASSERT_EQ(2000, high);
    ASSERT_EQ(0, writeCode(p.a, 0xDEADBEEF));
    u32 v = 0;
    EXPECT_EQ(0, netSafeReadUINT32(high, &v));
    EXPECT_EQ(0xDEADBEEFu, v);
    close(high);
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(NetTest, AddressesAndPorts)
{
    Pair p;
    char *peer = getPeerIpAddress(p.b);
    EXPECT_STREQ("127.0.0.1", peer);
    free(peer);
    char *local = getLocalIpAddress(p.b);
    EXPECT_STREQ("127.0.0.1", local);
    free(local);
    int lport = 0, pport = 0;
    ASSERT_EQ(0, getLocalPort(p.a, &lport));
    ASSERT_EQ(0, getPeerPort(p.b, &pport));
    EXPECT_EQ(lport, pport);
    EXPECT_EQ(pport, getPeerPortCached(p.b));

    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    char *unknown = getPeerIpAddress(unconnected);
    EXPECT_STREQ("UNKNOWN", unknown);
    free(unknown);
    LogCapture log;
    int port;
    EXPECT_EQ(1, getPeerPort(unconnected, &port));
    EXPECT_TRUE(log.contains("getpeername failed"));
    close(unconnected);
}

TEST_F(NetTest, SocketOptionsAndNonBlock)
{
    Pair p;
    EXPECT_EQ(0, setReuseAddr(p.a));
    EXPECT_EQ(0, setKeepAlive(p.a));
    EXPECT_EQ(0, setNoDelay(p.a));
    EXPECT_EQ(0, setRecvBufSize(p.a, 65536));
    EXPECT_EQ(0, setSendBufSize(p.a, 65536));
    EXPECT_EQ(0, setNonBlock(p.a));
    EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, setNonBlock(p.a));
    EXPECT_EQ(0, unsetNonBlock(p.a));
    EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    LogCapture log;
    EXPECT_EQ(1, setNoDelay(-1));
    EXPECT_TRUE(log.contains("error setsockopt(-1, SO_TCP, TCP_NODELAY, 1)"));
}

/* A client that sends IP options is refused, each option byte listed. */
TEST_F(NetTest, IpOptionsAreRefused)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t slen = sizeof sin;
    ASSERT_EQ(0, bind(l, (struct sockaddr *)&sin, sizeof sin));
    ASSERT_EQ(0, listen(l, 2));
    ASSERT_EQ(0, getsockname(l, (struct sockaddr *)&sin, &slen));

    int plain = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(plain, (struct sockaddr *)&sin, sizeof sin));
    int s1 = accept(l, nullptr, nullptr);
    EXPECT_EQ(0, checkIpOptions(s1, "127.0.0.1"));

    int opt = socket(AF_INET, SOCK_STREAM, 0);
    u8 rr[8] = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0};  // record route
    ASSERT_EQ(0, setsockopt(opt, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr));
    ASSERT_EQ(0, connect(opt, (struct sockaddr *)&sin, sizeof sin));
    int s2 = accept(l, nullptr, nullptr);
    LogCapture log;
    EXPECT_EQ(1, checkIpOptions(s2, "127.0.0.1"));
    EXPECT_EQ("Connection from 127.0.0.1 dropped. Bad IP options:  07 07 08 7f 00 00 01 00",
              log.only());
    for (int fd : {l, plain, s1, opt, s2})
        close(fd);
}

TEST_F(NetTest, FullReadAndWriteAll)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::vector<u8> data(150000, 0x5a);
    std::thread w([&] { EXPECT_EQ((ssize_t)data.size(), writeAll(fds[1], data.data(), data.size())); close(fds[1]); });
    std::vector<u8> got(200000);
    EXPECT_EQ((ssize_t)data.size(), fullRead(fds[0], got.data(), got.size()));
    w.join();
    EXPECT_EQ(0, fullRead(fds[0], got.data(), 0));
    EXPECT_EQ(0, safeRead(fds[0], got.data(), 10));
    close(fds[0]);
}

/*
 * A writer that stops half way through a code or a message holds a pipe
 * reader only until the pipe read time-out; what arrives in pieces within
 * it, or a clean end of the pipe, is read as before.
 */
TEST_F(NetTest, PipeReadsEndAtTheirDeadline)
{
    struct Case {
        const char *name;
        std::vector<u8> sent;
        bool message;
        bool timesOut;
    };
    const std::vector<Case> cases = {
        {"half a code", {0xe1, 0xe7}, false, true},
        {"a message's length and no body", {0x00, 0x04, 0x00, 0x00}, true, true},
        {"a message's length and part of its body", {0x00, 0x00, 0x00, 0x08, 1, 2, 3}, true, true},
        {"a whole code", {0xe1, 0xe7, 0xe6, 0x07}, false, false},
        {"a whole message", {0x00, 0x00, 0x00, 0x02, 7, 9}, true, false},
    };
    std::vector<u8> buf(262144);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ((ssize_t)c.sent.size(), write(fds[1], c.sent.data(), c.sent.size()));
        LogCapture log;
        setPipeReadTimeout(1);
        u32 code = 0, len = 0;
        int rc = c.message ? readMessage(fds[0], buf.data(), (u32)buf.size(), &len) : readCode(fds[0], &code);
        setPipeReadTimeout(0);
        EXPECT_EQ(c.timesOut ? 1 : 0, rc);
        EXPECT_EQ(c.timesOut, log.contains("timeout after (1) seconds reading from pipe"));
        EXPECT_EQ(c.timesOut ? 1 : 0, pipeReadTimedOut());
        if (!c.timesOut) {
            EXPECT_EQ(c.message ? 2u : 0xe1e7e607u, c.message ? len : code);
        }
        close(fds[1]);
        close(fds[0]);
    }

    /* Pieces that arrive within the time-out make one message. */
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::thread w([&] {
        const u8 head[4] = {0, 0, 0, 3};
        const u8 body[3] = {1, 2, 3};
        EXPECT_EQ(4, write(fds[1], head, 4));
        usleep(100000);
        EXPECT_EQ(3, write(fds[1], body, 3));
    });
    setPipeReadTimeout(30);
    u32 len = 0;
    EXPECT_EQ(0, readMessage(fds[0], buf.data(), (u32)buf.size(), &len));
    setPipeReadTimeout(0);
    w.join();
    EXPECT_EQ(3u, len);
    close(fds[0]);
    close(fds[1]);
}

namespace {
volatile sig_atomic_t stopFlag = 0;
void setStop(int)
{
    stopFlag = 1;
}
}  // namespace

/*
 * Once a signal has set the interrupt flag, reads that it interrupts are
 * not retried, and the pipe readers stop however long their deadline; with
 * the flag clear a signal is retried over as before.
 */
TEST_F(NetTest, InterruptFlagStopsReads)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = setStop;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    setInterruptFlag(&stopFlag);
    const pthread_t reader = pthread_self();

    struct Case {
        const char *name;
        std::function<bool(int)> readFails;
    };
    u8 buf[16];
    const std::vector<Case> cases = {
        {"fullRead", [&](int fd) { return fullRead(fd, buf, sizeof buf) < 0 && errno == EINTR; }},
        {"safeRead", [&](int fd) { return safeRead(fd, buf, sizeof buf) < 0 && errno == EINTR; }},
        {"readCode without a deadline", [&](int fd) { u32 c; return readCode(fd, &c) == 1; }},
        {"readMessage with a long deadline",
         [&](int fd) {
             setPipeReadTimeout(600);
             u32 len;
             int rc = readMessage(fd, buf, sizeof buf, &len);
             setPipeReadTimeout(0);
             return rc == 1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        stopFlag = 0;
        std::atomic<bool> done(false);
        /* Signalled until the read returns, so a signal that comes before
         * the read blocks is followed by one that interrupts it. */
        std::thread s([&] {
            while (!done) {
                usleep(20000);
                pthread_kill(reader, SIGUSR1);
            }
        });
        EXPECT_TRUE(c.readFails(fds[0]));
        done = true;
        s.join();
        close(fds[0]);
        close(fds[1]);
    }
    setInterruptFlag(nullptr);
    stopFlag = 0;
    sigaction(SIGUSR1, &old, nullptr);
}

namespace {

/* Fills the pipe or socket whose write end is fd until it takes no more. */
void fillUp(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    std::vector<u8> junk(65536, 0x5a);
    while (write(fd, junk.data(), junk.size()) > 0 || errno == EINTR)
        ;
    fcntl(fd, F_SETFL, fl);
}

/* Reads and drops everything on fd until it closes. */
void drain(int fd)
{
    u8 buf[65536];
    while (read(fd, buf, sizeof buf) > 0)
        ;
}

}  // namespace

/*
 * A write to a pipe or a socket whose reader stops ends at its deadline,
 * however much of it fits; later bounded writes to that file fail at once,
 * even once there is room; a reader that keeps up gets every byte in
 * order.
 */
TEST_F(NetTest, WritesEndAtTheirDeadline)
{
    std::vector<u8> big(1 << 20);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (u8)(i * 7 + i / 251);
    struct Case {
        const char *name;
        bool socket;
        bool fillFirst;
        size_t size;  /* 0: a code */
        const char *line;
    };
    const std::vector<Case> cases = {
        {"a code into a full pipe", false, true, 0, "timeout after (1) seconds writing to pipe"},
        {"a message larger than a pipe, no one reading", false, false, 200000,
         "timeout after (1) seconds writing to pipe"},
        {"a code into a socket whose peer does not read", true, true, 0,
         "timeout after (1) seconds writing to network"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        if (c.socket)
            ASSERT_EQ(0, tcpPair(&fds[0], &fds[1]));
        else
            ASSERT_EQ(0, pipe(fds));
        if (c.fillFirst)
            fillUp(fds[1]);
        LogCapture log;
        setWriteTimeout(1);
        int rc = c.size ? writeMessage(fds[1], big.data(), (u32)c.size) : writeCode(fds[1], 0xe1e7e607u);
        EXPECT_EQ(1, rc);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(1, writeTimedOut());
        /* Room again, and all the time in the world: still refused. */
        std::thread reader([&] { drain(fds[0]); });
        setWriteTimeout(600);
        errno = 0;
        EXPECT_LT(writeAll(fds[1], big.data(), 16), 0);
        EXPECT_EQ(ETIMEDOUT, errno);
        EXPECT_EQ(1, writeTimedOut());
        setWriteTimeout(0);
        close(fds[1]);
        reader.join();
        close(fds[0]);
    }

    /* A reader that keeps up, slowly: the whole message, byte for byte. */
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        if (socket)
            ASSERT_EQ(0, tcpPair(&fds[0], &fds[1]));
        else
            ASSERT_EQ(0, pipe(fds));
        std::vector<u8> got;
        std::thread reader([&] {
            u8 buf[3000];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) {
                got.insert(got.end(), buf, buf + n);
                if (got.size() < 100000)
                    usleep(1000);
            }
        });
        setWriteTimeout(600);
        EXPECT_EQ(0, writeMessage(fds[1], big.data(), (u32)big.size()));
        setWriteTimeout(0);
        close(fds[1]);
        reader.join();
        close(fds[0]);
        ASSERT_EQ(big.size() + 4, got.size());
        EXPECT_EQ(std::vector<u8>({0x00, 0x10, 0x00, 0x00}), std::vector<u8>(got.begin(), got.begin() + 4));
        EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 4));
    }

}

namespace {

/*
 * A loopback TCP pair whose writer has a send buffer of about sndbuf bytes
 * (forced, as root; the machine's cap otherwise) and whose reader keeps
 * what it has not read in a small buffer, so that what the writer waits
 * for is the reading itself.
 */
bool slowReaderPair(int *writer, int *reader, int sndbuf, int rcvbuf = 65536)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    /* Forced, as a server may set it beyond the machine's cap; 0 leaves
     * it to the kernel. */
    bool ok = l >= 0 && *reader >= 0 && bind(l, (struct sockaddr *)&sin, sizeof sin) == 0 && listen(l, 1) == 0 &&
              getsockname(l, (struct sockaddr *)&sin, &len) == 0 &&
              (rcvbuf == 0 || setsockopt(*reader, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) == 0 ||
               setsockopt(*reader, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0) &&
              connect(*reader, (struct sockaddr *)&sin, sizeof sin) == 0;
    *writer = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (l >= 0)
        close(l);
    if (*writer < 0)
        return false;
    if (setsockopt(*writer, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(*writer, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    return true;
}

/* Seconds since start. */
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* How much of cap a reader at bytesPerSecond since start (catching up
 * after a pause) that has read got may read now: 0 when nothing yet, after
 * a short sleep. */
size_t pacedRoom(double bytesPerSecond, std::chrono::steady_clock::time_point start, u64 got, size_t cap)
{
    const double allowed = bytesPerSecond * secondsSince(start) - (double)got;
    if (allowed < 1) {
        usleep(5000);
        return 0;
    }
    return std::min(cap, (size_t)allowed);
}

/* Reads fd to its end at about bytesPerSecond (catching up after a
 * pause) until fast is set, then at full speed. */
std::vector<u8> readPaced(int fd, double bytesPerSecond, const std::atomic<bool> &fast)
{
    std::vector<u8> got;
    std::vector<u8> buf(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const size_t room = fast ? buf.size() : pacedRoom(bytesPerSecond, start, got.size(), buf.size());
        if (room == 0)
            continue;
        ssize_t n = read(fd, buf.data(), room);
        if (n <= 0)
            return got;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
}

/*
 * A reader at a pace of its own that keeps its own count: reads fd at
 * about bytesPerSecond (catching up after a pause) for slowSeconds, noting
 * when each read ended and what it had read by then, then stops reading
 * (stopAfter) or reads the rest at full speed.
 */
struct CountedReader {
    std::vector<std::pair<double, u64>> marks;  /* seconds since start, bytes read */
    std::atomic<bool> slowOver{false};
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void run(int fd, double bytesPerSecond, double slowSeconds, bool stopAfter)
    {
        std::vector<u8> buf(1 << 16);
        start = std::chrono::steady_clock::now();
        u64 got = 0;
        for (;;) {
            if (secondsSince(start) >= slowSeconds && !slowOver) {
                slowOver = true;
                if (stopAfter) {
                    while (!done)
                        usleep(10000);
                    return;
                }
            }
            const size_t room = slowOver ? buf.size() : pacedRoom(bytesPerSecond, start, got, buf.size());
            if (room == 0)
                continue;
            ssize_t n = read(fd, buf.data(), room);
            if (n <= 0)
                return;
            got += (u64)n;
            if (!slowOver)
                marks.push_back({secondsSince(start), got});
        }
    }

    /* 1 when, by its own count, the reader read need bytes in every span
     * of seconds within its slow phase up to until (seconds). */
    bool keptPace(double seconds, u64 need, double until) const
    {
        auto readBy = [this](double t) {
            u64 n = 0;
            for (const auto &m : marks)
                if (m.first <= t)
                    n = m.second;
            return n;
        };
        for (double t = seconds; t <= until; t += 0.05)
            if (readBy(t) - readBy(t - seconds) < need)
                return false;
        return true;
    }
};

}  // namespace

/*
 * A socket's peer is held to the pace, not to its kernel's lumps: with a
 * full receive buffer the peer's kernel acknowledges what its server read
 * only once a good part of that buffer is free, so for a while nothing is
 * acknowledged although the server reads steadily.  A server reading a
 * little faster than 256 KiB per time-out is never cut, whatever its
 * receive buffer, unless by its own count it fell under that pace (a
 * machine too busy to let it read); one that stops reading is cut within
 * three time-outs.
 */
TEST_F(NetTest, ASocketPeerIsHeldToThePaceNotToItsKernelsLumps)
{
    const int timeout = 1;
    const u64 need = 262144;
    const double rate = 1.1 * (double)need / timeout;
    const double slowSeconds = 6;
    std::vector<u8> piece(262144, 0x5a);
    for (int rcvbuf : {4096, 65536, 1 << 20, 0}) {
        SCOPED_TRACE(rcvbuf);
        int writer, reader;
        ASSERT_TRUE(slowReaderPair(&writer, &reader, 4 << 20, rcvbuf));
        CountedReader r;
        std::thread t([&] { r.run(reader, rate, slowSeconds, false); });
        LogCapture log;
        setWriteTimeout(timeout);
        bool cut = false;
        while (!r.slowOver && !cut)
            cut = writeMessage(writer, piece.data(), (u32)piece.size()) != 0;
        setWriteTimeout(0);
        close(writer);
        t.join();
        close(reader);
        if (cut) {
            const double at = r.marks.empty() ? 0 : r.marks.back().first;
            EXPECT_FALSE(r.keptPace(timeout, need, at)) << "cut while the reader kept its pace: " << log.last();
        }
    }

    /* It stops after a while at the pace: cut within three time-outs (and
     * a few seconds for a busy machine). */
    int writer, reader;
    ASSERT_TRUE(slowReaderPair(&writer, &reader, 4 << 20, 1 << 20));
    CountedReader r;
    std::thread t([&] { r.run(reader, rate, 3, true); });
    LogCapture log;
    setWriteTimeout(timeout);
    int rc = 0;
    while (rc == 0)
        rc = writeMessage(writer, piece.data(), (u32)piece.size());
    const double sinceStop = secondsSince(r.start) - 3;
    setWriteTimeout(0);
    EXPECT_TRUE(log.contains("timeout after (1) seconds writing to network")) << log.last();
    EXPECT_LE(sinceStop, 3.0 * timeout + 5);
    if (sinceStop < 0) {
        EXPECT_FALSE(r.keptPace(timeout, need, r.marks.empty() ? 0 : r.marks.back().first))
            << "cut while the reader kept its pace";
    }
    r.done = true;
    close(writer);
    t.join();
    close(reader);
}

/*
 * Only the time a write waits counts against its reader: a writer back
 * from a long while of other work (its reader, keeping up, had nothing
 * to take) that fills the socket at once has a reader that has not fallen
 * behind, however much the pace would have asked of it meanwhile.
 */
TEST_F(NetTest, TheTimeBetweenWaitsCostsTheReaderNothing)
{
    int writer, reader;
    ASSERT_TRUE(slowReaderPair(&writer, &reader, 512 * 1024));
    std::atomic<bool> reading{false}, done{false};
    std::atomic<u64> got{0};
    std::thread t([&] {
        std::vector<u8> buf(1 << 16);
        while (!done) {
            struct pollfd p = {reader, POLLIN, 0};
            if (!reading || poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = read(reader, buf.data(), buf.size());
            if (n <= 0)
                return;
            got += (u64)n;
        }
    });
    /* The reader starts half a second late: the writer waits on it. */
    const std::vector<u8> piece(262144, 0x33);
    auto pausedWrite = [&]() {
        reading = false;
        std::thread late([&] {
            usleep(500000);
            reading = true;
        });
        int rc = 0;
        for (int i = 0; i < 6 && rc == 0; i++)
            rc = writeMessage(writer, piece.data(), (u32)piece.size());
        late.join();
        return rc;
    };
    const u64 each = 6 * (4 + piece.size());
    LogCapture log;
    setWriteTimeout(1);
    EXPECT_EQ(0, pausedWrite()) << log.last();
    for (int i = 0; i < 6000 && got < each; i++)
        usleep(10000);
    EXPECT_EQ(each, got);
    /* Away for a while, as the pace would have its reader take far more
     * than the surplus and all there was: back, it waits again. */
    sleep(10);
    EXPECT_EQ(0, pausedWrite()) << log.last();
    setWriteTimeout(0);
    for (int i = 0; i < 6000 && got < 2 * each; i++)
        usleep(10000);
    done = true;
    close(writer);
    t.join();
    close(reader);
    EXPECT_EQ(2 * each, got);
}

/*
 * What a write waits for is its reader's progress, not the room a call
 * sees: a reader that takes well over 256 KiB every time-out is never cut,
 * though the socket's send buffer frees room only in large steps and many
 * calls go by; a reader that takes a byte now and then is.
 */
TEST_F(NetTest, WritesWaitForAReaderThatKeepsUp)
{
    std::vector<u8> big(10 << 20);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (u8)(i * 13 + i / 4093);
    {
        int writer, reader;
        ASSERT_TRUE(slowReaderPair(&writer, &reader, 4 << 20));
        std::atomic<bool> fast{false};
        std::vector<u8> got;
        /* 640 KiB a second: two and a half times 256 KiB for each of the
         * time-out's two seconds. */
        std::thread t([&] { got = readPaced(reader, 640 * 1024, fast); });
        LogCapture log;
        setWriteTimeout(2);
        /* In calls of a message each, as the agent writes. */
        const size_t piece = 262144;
        for (size_t at = 0; at < big.size(); at += piece)
            ASSERT_EQ(0, writeMessage(writer, big.data() + at, (u32)piece)) << log.last();
        setWriteTimeout(0);
        fast = true;
        close(writer);
        t.join();
        close(reader);
        ASSERT_EQ(big.size() + 4 * (big.size() / piece), got.size());
        for (size_t at = 0, g = 0; at < big.size(); at += piece, g += piece + 4)
            ASSERT_TRUE(std::equal(big.begin() + at, big.begin() + at + piece, got.begin() + g + 4)) << at;
    }
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        if (socket)
            ASSERT_TRUE(slowReaderPair(&fds[1], &fds[0], 65536));
        else
            ASSERT_EQ(0, pipe(fds));
        std::atomic<bool> done{false};
        /* A byte every 50 ms. */
        std::thread t([&] {
            u8 b;
            while (!done && read(fds[0], &b, 1) == 1)
                usleep(50000);
        });
        LogCapture log;
        setWriteTimeout(1);
        EXPECT_EQ(1, writeMessage(fds[1], big.data(), (u32)big.size()));
        setWriteTimeout(0);
        EXPECT_TRUE(log.contains(socket ? "timeout after (1) seconds writing to network"
                                        : "timeout after (1) seconds writing to pipe"))
            << log.last();
        done = true;
        close(fds[1]);
        t.join();
        close(fds[0]);
    }
}

/* Once the agent is asked to stop, a write that fits still goes out; one
 * that would wait fails at once. */
TEST_F(NetTest, AStopEndsOnlyWritesThatWouldWait)
{
    static volatile sig_atomic_t stopping = 1;
    setInterruptFlag(&stopping);
    setWriteTimeout(600);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    {
        LogCapture log;
        EXPECT_EQ(0, writeCode(fds[1], 0xe1e7e5f8u));
        EXPECT_EQ("", log.last());
        u8 be[4];
        EXPECT_EQ(4, read(fds[0], be, 4));
        EXPECT_EQ(0xe1e7e5f8u, getUINT32BE(be));
    }
    fillUp(fds[1]);
    errno = 0;
    EXPECT_EQ(1, writeCode(fds[1], 1));
    EXPECT_EQ(0, writeTimedOut());
    setWriteTimeout(0);
    setInterruptFlag(nullptr);
    close(fds[0]);
    close(fds[1]);
}

/*
 * writeTimedOut() and pipeReadTimedOut() tell why the last write to a
 * pipe or a socket, and the last pipe read, failed: a later one that fails
 * for another cause (a stop, a writer gone) is not taken for a reader or a
 * writer that fell behind, and a forked child starts with neither mark.
 */
TEST_F(NetTest, TheTimedOutMarksTellTheLastOperationsCause)
{
    static volatile sig_atomic_t stopping = 0;
    setInterruptFlag(&stopping);
    int stalled[2], other[2];
    ASSERT_EQ(0, pipe(stalled));
    ASSERT_EQ(0, pipe(other));
    fillUp(stalled[1]);
    /* Whether a child forked now finds the marks clear. */
    auto childFindsThemClear = [] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(writeTimedOut() == 0 && pipeReadTimedOut() == 0 ? 0 : 1);
        int status = -1;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    struct Step {
        const char *name;
        std::function<int()> write;
        int rc;
        int timedOut;
    };
    const std::vector<Step> writes = {
        {"its reader stopped", [&] { return writeCode(stalled[1], 1); }, 1, 1},
        {"another pipe that takes it", [&] { return writeCode(other[1], 2); }, 0, 0},
        {"the stalled pipe again, refused at once", [&] { return writeCode(stalled[1], 3); }, 1, 1},
        {"a full pipe once the agent is asked to stop",
         [&] {
             stopping = 1;
             fillUp(other[1]);
             int rc = writeCode(other[1], 4);
             stopping = 0;
             return rc;
         },
         1, 0},
    };
    {
        LogCapture log;
        setWriteTimeout(1);
        for (const Step &s : writes) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(s.rc, s.write());
            EXPECT_EQ(s.timedOut, writeTimedOut());
            if (s.timedOut) {
                EXPECT_TRUE(childFindsThemClear());
            }
        }
        setWriteTimeout(0);
    }
    close(stalled[0]);
    close(stalled[1]);
    close(other[0]);
    close(other[1]);

    /* Half a code and a writer that stays, then half a code and a writer
     * gone. */
    const std::vector<std::pair<const char *, int>> reads = {{"its writer stopped", 1}, {"its writer went", 0}};
    LogCapture log;
    setPipeReadTimeout(1);
    for (const auto &r : reads) {
        SCOPED_TRACE(r.first);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const u8 half[2] = {0xe1, 0xe7};
        ASSERT_EQ(2, write(fds[1], half, 2));
        if (!r.second)
            close(fds[1]);
        u32 code = 0;
        EXPECT_EQ(1, readCode(fds[0], &code));
        EXPECT_EQ(r.second, pipeReadTimedOut());
        if (r.second) {
            EXPECT_TRUE(childFindsThemClear());
            close(fds[1]);
        }
        close(fds[0]);
    }
    setPipeReadTimeout(0);
    setInterruptFlag(nullptr);
}

/* The debug lines of a read from the host carry the name of the reads'
 * family, whichever function does the read. */
TEST_F(NetTest, ReadDebugLinesAreNamedNetSafeRead)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    u8 buf[4] = {0, 0, 0, 9};
    ASSERT_EQ(4, write(p[1], buf, 4));
    const int before = getDebugLevel();
    setDebugLevel(7);
    LogCapture log;
    u32 v = 0;
    EXPECT_EQ(0, netSafeReadUINT32(p[0], &v));
    setDebugLevel(before);
    EXPECT_EQ(9u, v);
    EXPECT_TRUE(log.contains(") netSafeRead: (1) file descriptors active after select")) << log.last();
    EXPECT_TRUE(log.contains(") netSafeRead: received message from host"));
    close(p[0]);
    close(p[1]);
}
