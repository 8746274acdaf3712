/*
 * Code dispatch over real pipes and loopback sockets: handler traces for
 * code sequences, changes to the tables while the loop runs, encrypted
 * dispatch, time-outs at second scale, signals and limits.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/proto/codereader.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"
#include "pipepair.h"
#include "runtime/net.h"
#include "tcppair.h"

namespace {

// Each handler records one entry here, and each test clears it first. HandlerTraces also passes
// its address as user data, which onFirst checks against.
std::vector<std::string> trace;

// Formats a code as eight zero-padded lower-case hex digits, so that expected traces can spell
// codes the way the log does, such as e1e7e610.
std::string hex(u32 v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

/* A reader that is freed whatever the test's outcome. */
struct Reader {
    CodeReader *r = nullptr;
    // A failed newCodeReader leaves r null, and every later call in the test then gets that null.
    Reader() { newCodeReader(&r); }
    ~Reader() { freeCodeReader(r); }
    // Returns the entry that later addCodeHandler and setDefault calls attach to; it is null when
    // the add fails.
    CodeReaderFd *add(int fd, int type)
    {
        CodeReaderFd *e = nullptr;
        addCodeReaderFd(r, fd, type, &e);
        return e;
    }
};

int onFin(CodeEvent *ev, void *)
{
    trace.push_back("fin");
    // Setting done is how a handler ends readCodes with 0; returning non-zero ends it with 1
    // instead.
    ev->reader->done = 1;
    return 0;
}

int onError(CodeEvent *, void *)
{
    trace.push_back("error");
    return 1;
}

// The default handler gets any code that has no registered handler at the moment it is read.
int onUnknown(CodeEvent *ev, void *)
{
    trace.push_back("unknown:" + hex(ev->code));
    return 0;
}

int onSecond(CodeEvent *, void *)
{
    trace.push_back("second");
    return 0;
}

/* The first stage: moves the conversation on to the second. */
int onFirst(CodeEvent *ev, void *user)
{
    trace.push_back("first");
    EXPECT_EQ(&trace, user);
    // Handler tables may change from inside a running handler. The new PROT_OS_INFO handler serves
    // the next code read, and removing PROT_VERSION sends a second PROT_VERSION to the default
    // handler.
    addCodeHandler(ev->entry, PROT_OS_INFO, onSecond);
    removeCodeHandler(ev->entry, PROT_VERSION);
    return 0;
}

int onWait(CodeEvent *, void *)
{
    trace.push_back("wait");
    return 0;
}

/* Removes the (doubly registered) PROT_WAIT handler. */
int onPercent(CodeEvent *ev, void *)
{
    trace.push_back("percent");
    // PROT_WAIT was registered twice, yet one code traced "wait" only once. This call clears both
    // registrations, because the later PROT_WAIT reaches the default handler.
    removeCodeHandler(ev->entry, PROT_WAIT);
    return 0;
}

TEST(CodeReaderTest, HandlerTraces)
{
    struct Case {
        const char *name;
        std::initializer_list<u32> codes;
        bool withDefault;
        std::vector<std::string> trace;
        int rc;
        // When lastLine is null, the case expects the log to stay empty for the whole run.
        const char *lastLine; /* null: no line (a failing handler adds none) */
    } cases[] = {
        {"stages in order", {PROT_VERSION, PROT_OS_INFO, PROT_FIN_CLOSING}, true,
         {"first", "second", "fin"}, 0, nullptr},
        {"second stage too early",
         {PROT_OS_INFO, PROT_VERSION, PROT_OS_INFO, PROT_FIN_CLOSING}, true,
         {"unknown:e1e7e610", "first", "second", "fin"}, 0, nullptr},
        {"first stage removed itself", {PROT_VERSION, PROT_VERSION, PROT_FIN_CLOSING}, true,
         {"first", "unknown:e1e7e607", "fin"}, 0, nullptr},
        {"both registrations removed",
         {PROT_WAIT, PROT_PERCENT_DONE, PROT_WAIT, PROT_FIN_CLOSING}, true,
         {"wait", "percent", "unknown:e1e7e5f9", "fin"}, 0, nullptr},
        {"failing handler stops the loop", {PROT_ERROR_CLOSING, PROT_FIN_CLOSING}, true,
         {"error"}, 1, nullptr},
        {"no default handler", {PROT_OS_INFO, PROT_FIN_CLOSING}, false, {}, 1,
         "Unable to handle code (0xe1e7e610)"},
        {"end of input", {PROT_VERSION}, true, {"first"}, 1,
         "error reading from file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        Pipe p;
        // All the codes are written and the write end is closed before reading starts. So "end of
        // input" reaches end of file right after PROT_VERSION, and readCodes reports a read error.
        p.codes(c.codes);
        p.closeWrite();
        Reader rd;
        // The user data reaches every handler as its last argument.
        setCodeReaderUserData(rd.r, &trace);
        CodeReaderFd *e = rd.add(p.r, CODE_READER_PIPE);
        addCodeHandler(e, PROT_VERSION, onFirst);
        addCodeHandler(e, PROT_WAIT, onWait);
        addCodeHandler(e, PROT_WAIT, onWait);
        addCodeHandler(e, PROT_PERCENT_DONE, onPercent);
        addCodeHandler(e, PROT_ERROR_CLOSING, onError);
        addCodeHandler(e, PROT_FIN_CLOSING, onFin);
        // Without a default handler, an unregistered code fails the loop and logs "Unable to
        // handle code" with the code.
        if (c.withDefault)
            setDefaultCodeHandler(e, onUnknown);
        // The capture starts after setup, so it holds only what readCodes logs.
        LogCapture log;
        EXPECT_EQ(c.rc, readCodes(rd.r));
        EXPECT_EQ(c.trace, trace);
        if (c.lastLine)
            EXPECT_EQ(c.lastLine, log.last());
        else
            EXPECT_EQ(0u, log.count());
        // The failing case returns 1 with no line. Here the test checks that the loop stopped
        // right after the failing code: PROT_FIN_CLOSING is still the next code in the pipe.
        if (c.rc == 1 && !c.lastLine) {
            /* Nothing after the failing handler's code was read. */
            u32 left = 0;
            EXPECT_EQ(0, readCode(p.r, &left));
            EXPECT_EQ(PROT_FIN_CLOSING, left);
        }
    }
}

int onCodeA(CodeEvent *ev, void *)
{
    trace.push_back("A:" + hex(ev->code));
    return 0;
}

int onCodeB(CodeEvent *ev, void *)
{
    trace.push_back("B:" + hex(ev->code));
    return 0;
}

TEST(CodeReaderTest, OneCodePerReadyDescriptorInRegistrationOrder)
{
    trace.clear();
    Pipe a, b;
    // Both pipes are ready from the start. Each pass reads one code from each ready descriptor in
    // the order they were added, so the trace alternates A and B.
    a.codes({PROT_WAIT, PROT_PERCENT_DONE});
    b.codes({PROT_WAIT, PROT_PERCENT_DONE, PROT_FIN_CLOSING});
    Reader rd;
    CodeReaderFd *ea = rd.add(a.r, CODE_READER_PIPE), *eb = rd.add(b.r, CODE_READER_PIPE);
    setDefaultCodeHandler(ea, onCodeA);
    setDefaultCodeHandler(eb, onCodeB);
    addCodeHandler(eb, PROT_FIN_CLOSING, onFin);
    EXPECT_EQ(0, readCodes(rd.r));
    EXPECT_EQ((std::vector<std::string>{"A:e1e7e5f9", "B:e1e7e5f9", "A:e1e7e5fa", "B:e1e7e5fa", "fin"}),
              trace);

    /* The done flag waits for the end of the pass. */
    trace.clear();
    // Here c's PROT_FIN_CLOSING sets done first, but d is still served in the same pass. The loop
    // checks done only after every ready descriptor has had its code.
    Pipe c, d;
    c.codes({PROT_FIN_CLOSING});
    d.codes({PROT_WAIT});
    Reader rd2;
    CodeReaderFd *ec = rd2.add(c.r, CODE_READER_PIPE), *ed = rd2.add(d.r, CODE_READER_PIPE);
    addCodeHandler(ec, PROT_FIN_CLOSING, onFin);
    setDefaultCodeHandler(ed, onCodeB);
    EXPECT_EQ(0, readCodes(rd2.r));
    EXPECT_EQ((std::vector<std::string>{"fin", "B:e1e7e5f9"}), trace);
    // Descriptors are looked up by number. The second one added sits at fds[1], and a number never
    // added gives null.
    EXPECT_EQ(rd2.r->fds[1], findCodeReaderFd(rd2.r, d.r));
    EXPECT_EQ(nullptr, findCodeReaderFd(rd2.r, 12345));
}

TEST(CodeReaderTest, DescriptorAboveSelectLimit)
{
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // The descriptor is numbered above FD_SETSIZE to show that the reader still waits on and
    // serves it.
    const int high = FD_SETSIZE + 500;
    if (rl.rlim_cur <= (rlim_t)high) {
        rlimit raised = rl;
        // Descriptor numbers run from 0, so using number high needs a soft limit of at least high
        // + 1. The test is skipped when the hard limit or setrlimit does not allow that.
        raised.rlim_cur = high + 1;
        if (raised.rlim_max < raised.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptor " << high;
    }
    trace.clear();
    Pipe p;
    // The code is written through p's write end and read through the duplicate at high.
    ASSERT_EQ(high, dup2(p.r, high));
    p.codes({PROT_FIN_CLOSING});
    Reader rd;
    addCodeHandler(rd.add(high, CODE_READER_PIPE), PROT_FIN_CLOSING, onFin);
    EXPECT_EQ(0, readCodes(rd.r));
    EXPECT_EQ(std::vector<std::string>{"fin"}, trace);
    close(high);
    // The original limit is restored so that later tests run under it.
    setrlimit(RLIMIT_NOFILE, &rl);
}

/* Encrypted dispatch over a loopback socket. */
class EncryptedDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, cryptoInit());
        trace.clear();
        key = goldenKey();
        ctx = EVP_CIPHER_CTX_new();
        // The peer's sends use their own cipher context, so the agent's receiving context in ctx
        // never shares state with the sending side, though both use the golden key.
        sendCtx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(0, newEncMsg(&out, key, sendCtx));
        ASSERT_EQ(0, tcpPair(&peer, &agent));
    }
    void TearDown() override
    {
        close(peer);
        close(agent);
        // freeEncMsg releases what the message holds, and free then releases the record that
        // newEncMsg allocated.
        freeEncMsg(out);
        free(out);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_CTX_free(sendCtx);
        freeSessionKey(key);
    }
    /* The peer sends an encrypted payload: an inner code and fields. */
    void send(u32 inner, u32 value = 0, const char *text = nullptr)
    {
        // Clearing first keeps each payload to just this call's fields. Without text only the
        // inner code goes out, so handlers then find nothing left to read.
        encMsgClear(out);
        encMsgPutUINT32(out, inner);
        if (text) {
            encMsgPutUINT32(out, value);
            encMsgPutString(out, text);
        }
        ASSERT_EQ(0, sendEncMsg(out, peer));
    }
    SessionKey *key = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr, *sendCtx = nullptr;
    EncMsg *out = nullptr;
    int peer = -1, agent = -1;
};

int onEcho(CodeEvent *ev, EncMsg *m, void *)
{
    u32 v = 0;
    char *s = nullptr;
    if (encMsgReadUINT32(m, "value", &v) || encMsgReadString(m, "text", &s))
        return 1;
    // The trailing number is encMsgAtEnd after both fields are read. In the expected trace it is
    // 1, meaning the payload held exactly value and text.
    trace.push_back("echo:" + hex(ev->code) + ":" + std::to_string(v) + ":" + s + ":" +
                    std::to_string(encMsgAtEnd(m)));
    free(s);
    return 0;
}

int onEncUnknown(CodeEvent *ev, EncMsg *m, void *)
{
    // Records the bytes still unread after the inner code. A payload sent without fields gives 0.
    trace.push_back("encunknown:" + hex(ev->code) + ":" + std::to_string(m->avail));
    return 0;
}

int onPlainEncrypted(CodeEvent *ev, void *)
{
    trace.push_back("plain:" + hex(ev->code));
    ev->reader->done = 1;
    return 0;
}

TEST_F(EncryptedDispatch, HandlersByInnerCode)
{
    Reader rd;
    CodeReaderFd *e = rd.add(agent, CODE_READER_SOCKET);
    // Encryption is turned on per descriptor with a key and a receiving context. Enabling it a
    // second time fails and logs, as the end of this test checks.
    ASSERT_EQ(0, enableCodeReaderEncryption(e, key, ctx));
    addEncCodeHandler(e, PROT_ECHO_REQUEST, onEcho);
    setDefaultEncCodeHandler(e, onEncUnknown);
    addCodeHandler(e, PROT_FIN_CLOSING, onFin);
    /* A plain code without a plain default handler still fails. */
    send(PROT_ECHO_REQUEST, 42, "hi");
    send(PROT_BACKUP_REQUEST);
    ASSERT_EQ(0, sendCode(peer, PROT_FIN_CLOSING));
    EXPECT_EQ(0, readCodes(rd.r));
    // The echo payload reaches onEcho by its inner code. The bare PROT_BACKUP_REQUEST has no
    // encrypted handler, so it reaches the encrypted default. The plain PROT_FIN_CLOSING then ends
    // the loop.
    EXPECT_EQ((std::vector<std::string>{"echo:e1e7e63e:42:hi:1", "encunknown:e1e7e8ee:0", "fin"}),
              trace);

    LogCapture log;
    EXPECT_EQ(1, enableCodeReaderEncryption(e, key, ctx));
    EXPECT_EQ("Encryption is already enabled for code reader", log.only());
}

TEST_F(EncryptedDispatch, PlainHandlerForEncryptedCodeComesFirst)
{
    Reader rd;
    CodeReaderFd *e = rd.add(agent, CODE_READER_SOCKET);
    ASSERT_EQ(0, enableCodeReaderEncryption(e, key, ctx));
    setDefaultEncCodeHandler(e, onEncUnknown);
    // A plain handler registered for PROT_ENCRYPTED_MSG takes the message before any decryption.
    // So the encrypted default never runs, and the trace shows only the outer code.
    addCodeHandler(e, PROT_ENCRYPTED_MSG, onPlainEncrypted);
    send(PROT_ECHO_REQUEST, 1, "x");
    EXPECT_EQ(0, readCodes(rd.r));
    EXPECT_EQ(std::vector<std::string>{"plain:e1e7e5f5"}, trace);
}

TEST_F(EncryptedDispatch, Refusals)
{
    Bytes tampered = [&] {
        Bytes plain = fromHex("00000004e1e7e63e");
        // The plaintext is a length-4 field holding the echo code, followed by 20 bytes of 0x55
        // where its SHA-1 should be. Blowfish encryption under the right key then yields a message
        // that decrypts but fails the digest check.
        plain.insert(plain.end(), 20, 0x55);
        return blowfishRaw(key, plain);
    }();
    struct Case {
        const char *name;
        bool encryption;
        bool withDefault;
        std::function<void()> peerSends;
        std::vector<const char *> lines;
    } cases[] = {
        {"unknown inner code, no default", true, false, [&] { send(PROT_BACKUP_REQUEST); },
         {"Unable to handle encrypted code (0xe1e7e8ee)"}},
        {"encryption not enabled", false, true, [&] { send(PROT_ECHO_REQUEST, 1, "x"); },
         {"Unable to handle encrypted messages"}},
        {"digest mismatch", true, true,
         [&] {
             writeCode(peer, PROT_ENCRYPTED_MSG);
             writeMessage(peer, tampered.data(), (u32)tampered.size());
         },
         {"encrypted message form host invalid, failed sha1 checksum", "Error decrypting message"}},
        {"empty payload", true, true,
         [&] {
             encMsgClear(out);
             sendEncMsg(out, peer);
         },
         {"enc code not found in request, ran out of input"}},
        {"message too long", true, true,
         [&] {
             writeCode(peer, PROT_ENCRYPTED_MSG);
             // A length field too large for the reader to accept. It fails while the message is
             // being read, before any decryption.
             writeCode(peer, 262145);
         },
         {"error reading from file descriptor"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        // Each case gets a fresh socket pair, so bytes left unread by an earlier case never reach
        // a later one.
        close(peer);
        close(agent);
        ASSERT_EQ(0, tcpPair(&peer, &agent));
        Reader rd;
        CodeReaderFd *e = rd.add(agent, CODE_READER_SOCKET);
        if (c.encryption) {
            ASSERT_EQ(0, enableCodeReaderEncryption(e, key, ctx));
        }
        addEncCodeHandler(e, PROT_ECHO_REQUEST, onEcho);
        if (c.withDefault)
            setDefaultEncCodeHandler(e, onEncUnknown);
        c.peerSends();
        LogCapture log;
        EXPECT_EQ(1, readCodes(rd.r));
        EXPECT_TRUE(trace.empty());
        ASSERT_GE(log.count(), c.lines.size());
        // Only the last lines are compared, the count the case names, in order. Earlier lines from
        // the refusal may come before them.
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(c.lines[i], log.all()[log.count() - c.lines.size() + i].second);
        if (!c.encryption) {
            /* Nothing after the code was read. */
            u32 len = 0;
            ASSERT_EQ(0, netSafeReadUINT32(agent, &len));
            // Without encryption the reader stops after the outer code, so the next u32 is the
            // message length. The payload is 13 bytes: inner code 4, value 4, and for "x" a 4-byte
            // length plus 1 byte.
            EXPECT_EQ(encryptedLength(4 + 4 + 4 + 1), len);
        }
    }
}

/* Time-outs. */

int timeouts;
int onTimeoutCount(CodeReader *, void *)
{
    timeouts++;
    // Returns 0 on the first two time-outs, which keeps the loop waiting, and non-zero on the
    // third, which ends readCodes with 1.
    return timeouts >= 3;
}

int onTimeoutDone(CodeReader *r, void *)
{
    timeouts++;
    // Ends the loop cleanly. readCodes returns 0 and the tests count how many times this ran.
    r->done = 1;
    return 0;
}

int waitsSeen;
int onWaitCount(CodeEvent *, void *)
{
    waitsSeen++;
    return 0;
}

/* Writes count PROT_WAIT codes apart by gap, then (when fin) PROT_FIN_CLOSING. */
std::thread paced(int fd, int count, std::chrono::milliseconds gap, bool fin)
{
    // The thread captures its arguments by value, so it stays valid after paced returns. The
    // caller must join it.
    return std::thread([=] {
        for (int i = 0; i < count; i++) {
            std::this_thread::sleep_for(gap);
            writeCode(fd, PROT_WAIT);
        }
        if (fin)
            writeCode(fd, PROT_FIN_CLOSING);
    });
}

TEST(CodeReaderTimeouts, ArmedBeforeEveryWait)
{
    /* Codes every half second, for longer than the time-out, never let a
     * two-second time-out expire. */
    Pipe p;
    Reader rd;
    CodeReaderFd *e = rd.add(p.r, CODE_READER_PIPE);
    addCodeHandler(e, PROT_WAIT, onWaitCount);
    addCodeHandler(e, PROT_FIN_CLOSING, onFin);
    // With EACH_WAIT the two-second time-out is set again before every wait. The writer's
    // half-second gaps, three seconds in all, never let it expire.
    setCodeReaderTimeout(rd.r, CODE_READER_TIMEOUT_EACH_WAIT, 2, 0, onTimeoutDone);
    timeouts = 0;
    waitsSeen = 0;
    std::thread t = paced(p.w, 6, std::chrono::milliseconds(500), true);
    EXPECT_EQ(0, readCodes(rd.r));
    t.join();
    EXPECT_EQ(0, timeouts);
    EXPECT_EQ(6, waitsSeen);
}

TEST(CodeReaderTimeouts, ArmedOnce)
{
    /* Traffic does not hold off a time-out armed once: it expires while
     * codes still arrive. */
    Pipe p;
    Reader rd;
    CodeReaderFd *e = rd.add(p.r, CODE_READER_PIPE);
    addCodeHandler(e, PROT_WAIT, onWaitCount);
    setCodeReaderTimeout(rd.r, CODE_READER_TIMEOUT_ONCE, 1, 0, onTimeoutDone);
    timeouts = 0;
    waitsSeen = 0;
    // Five codes 400 ms apart take two seconds in all. A one-second time-out armed once fires
    // while they are still coming, so at most the first few are seen. The writer finishes into the
    // pipe after the loop has ended.
    std::thread t = paced(p.w, 5, std::chrono::milliseconds(400), false);
    EXPECT_EQ(0, readCodes(rd.r));
    t.join();
    EXPECT_EQ(1, timeouts);
    EXPECT_LE(waitsSeen, 3);
}

TEST(CodeReaderTimeouts, HandlerDecides)
{
    Pipe p;
    {
        /* No handler: the time-out fails the loop. */
        Reader rd;
        rd.add(p.r, CODE_READER_PIPE);
        // With no handler, an expired time-out fails the loop and logs its length in seconds.
        // Nothing is ever written to p, so only the time-out can end it.
        setCodeReaderTimeout(rd.r, CODE_READER_TIMEOUT_EACH_WAIT, 1, 0, nullptr);
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, readCodes(rd.r));
        // 950 ms rather than a full second leaves room for timer granularity.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
        EXPECT_EQ("timeout after (1) seconds waiting for response from file descriptor", log.only());
    }
    {
        /* A handler that gives 0 keeps the loop waiting; non-zero ends it. */
        Reader rd;
        rd.add(p.r, CODE_READER_PIPE);
        // Zero seconds with a non-zero fourth argument gives a time-out shorter than a second.
        // onTimeoutCount lets it fire three times before ending the loop, and no line is logged.
        setCodeReaderTimeout(rd.r, CODE_READER_TIMEOUT_EACH_WAIT, 0, 200000, onTimeoutCount);
        timeouts = 0;
        LogCapture log;
        EXPECT_EQ(1, readCodes(rd.r));
        EXPECT_EQ(3, timeouts);
        EXPECT_EQ(0u, log.count());
    }
}

void catchSignal(int sig)
{
    // The handler only stores the signal number. The reader sees signalFlag and ends its loop with
    // a logged line.
    signalFlag = sig;
}

TEST(CodeReaderTimeouts, SignalEndsTheLoop)
{
    struct sigaction sa = {}, old;
    // sa_flags stays 0, so there is no SA_RESTART. The wait blocked inside readCodes is therefore
    // interrupted instead of restarted.
    sa.sa_handler = catchSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    Pipe p;
    Reader rd;
    rd.add(p.r, CODE_READER_PIPE);
    // The signal is sent to this test thread, the one blocked in readCodes, and not to the helper
    // thread.
    pthread_t self = pthread_self();
    std::thread t([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGUSR1);
    });
    LogCapture log;
    EXPECT_EQ(1, readCodes(rd.r));
    t.join();
    EXPECT_EQ(SIGUSR1, signalFlag);
    EXPECT_EQ("Backup agent interrupted by signal", log.only());
    // The flag and the old disposition are restored, so later tests start with no pending signal.
    signalFlag = 0;
    sigaction(SIGUSR1, &old, nullptr);
}

int onNothing(CodeEvent *, void *)
{
    return 0;
}

int onNothingEnc(CodeEvent *, EncMsg *, void *)
{
    return 0;
}

TEST(CodeReaderTest, Limits)
{
    Reader rd;
    // Descriptors 100 and up are never read. They only fill the table up to CODE_READER_MAX_FDS.
    for (int i = 0; i < CODE_READER_MAX_FDS; i++)
        ASSERT_EQ(0, addCodeReaderFd(rd.r, 100 + i, CODE_READER_PIPE, nullptr));
    CodeReaderFd *e = rd.r->fds[0];
    for (int i = 0; i < CODE_READER_MAX_HANDLERS; i++) {
        // Handler codes 0 to the maximum minus one fill both the plain and the encrypted tables of
        // the first descriptor.
        ASSERT_EQ(0, addCodeHandler(e, (u32)i, onNothing));
        ASSERT_EQ(0, addEncCodeHandler(e, (u32)i, onNothingEnc));
    }
    struct Case {
        std::function<int()> add;
        const char *message;
    } cases[] = {
        {[&] { return addCodeReaderFd(rd.r, 5, CODE_READER_PIPE, nullptr); },
         "Code reader has reached maximum file descriptors"},
        {[&] { return addCodeHandler(e, 1000, onNothing); },
         "Code reader file descriptor has reached maximum code handlers"},
        {[&] { return addEncCodeHandler(e, 1000, onNothingEnc); },
         "Code reader file descriptor has reached maximum encrypted code handlers"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(1, c.add());
        EXPECT_EQ(c.message, log.only());
    }
    // Refused adds change nothing. With a maximum of 99, the table holds descriptors 100 to 198,
    // so maxFd is 100 + 98 = 198.
    EXPECT_EQ(99, rd.r->numFds);
    EXPECT_EQ(198, rd.r->maxFd);
    EXPECT_EQ(99, e->numHandlers);
    EXPECT_EQ(99, e->numEncHandlers);
    // Handlers are kept in the order they were added, so slot 98 holds code 98. The refused code
    // 1000 has no entry in either table.
    EXPECT_EQ(98u, e->handlers[98].code);
    EXPECT_EQ(nullptr, findCodeHandleFunc(e, 1000));
    EXPECT_EQ(nullptr, findEncCodeHandleFunc(e, 1000));
}

} // namespace
