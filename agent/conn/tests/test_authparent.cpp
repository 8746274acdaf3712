/*
 * The privileged side of the handshake against a network child that does
 * not behave: the test plays the child on real pipes while the connection
 * reader runs, and checks what the privileged side refuses to do after a
 * failed challenge, and what a network child is told when a connection
 * ends.  (The well-behaved conversation runs end to end in the system
 * tests.)
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/authparent.h"
#include "agent/conn/children.h"
#include "agent/conn/requesttable.h"
#include "agent/config/config.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"
#include "pipepair.h"
#include "runtime/files.h"
#include "runtime/text.h"
#include "runtime/logqueue.h"
#include "runtimesettings.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

/* The parent's side of the pipes runs the connection reader in a thread;
 * the test is the network child. */
class MisbehavingChild : public ::testing::Test {
protected:
    /* The reader sets the connection process's time-outs. */
    RuntimeSettings keptSettings;
    ScratchDir dir;
    AgentOptions *opts = nullptr;
    AgentOptions *saved = nullptr;
    AgentProp *prop = nullptr;
    EVP_PKEY *serverKey = nullptr;
    Pipe up, down;   /* child to parent, parent to child */
    CodeReader *reader = nullptr;
    std::thread runner;
    int result = -1;
    std::atomic<int> ended{0};

    void SetUp() override
    {
        ASSERT_EQ(0, newAgentOptions(&opts));
        copyString(opts->confdir, dir.path().c_str(), sizeof opts->confdir);
        copyString(opts->cachedir, dir.path().c_str(), sizeof opts->cachedir);
        copyString(opts->dbdir, dir.path().c_str(), sizeof opts->dbdir);
        opts->timeout = 10;
        ASSERT_EQ(0, setDefaultAgentOptions(opts));
        ASSERT_EQ(0, mkdir(opts->serverallowdir, 0700));
        saved = agentOptions;
        agentOptions = opts;

        ASSERT_EQ(0, readRSAPrivateKey(fixturePath("rsa1024_other.key").c_str(), &serverKey));
        std::string pem = publicKeyPem(serverKey);
        FILE *f = fopen((std::string(opts->serverallowdir) + "/backupsrv").c_str(), "w");
        fputs(pem.c_str(), f);
        fclose(f);

        ASSERT_EQ(0, newAgentProp(&prop));
        ASSERT_EQ(0, readRSAPrivateKey(fixturePath("rsa1024.key").c_str(), &prop->rsaKey));
        prop->peerAddress = strdup("127.0.0.1");
        prop->peerPort = 4000;
        prop->pipes.parentRead = up.r;
        prop->pipes.parentWrite = down.w;
        prepare();
        ASSERT_EQ(0, newConnectionReader(prop, requests(), &reader));
        runner = std::thread([this] {
            result = readCodes(reader);
            ended = 1;
        });
    }

    void TearDown() override
    {
        up.closeWrite();
        if (runner.joinable())
            runner.join();
        freeCodeReader(reader);
        prop->pipes.parentRead = prop->pipes.parentWrite = -1;
        freeAgentProp(prop);
        EVP_PKEY_free(serverKey);
        agentOptions = saved;
        freeAgentOptions(opts);
    }

    /* The encrypted requests served, and what the connection needs for
     * them before the reader starts. */
    virtual const RequestTable *requests() { return &noRequests; }
    virtual void prepare() {}
    const RequestTable noRequests = {nullptr, 0};

    void send(u32 code) { ASSERT_EQ(0, writeCode(up.w, code)); }
    void sendMessage(u32 code, const void *bytes, u32 len)
    {
        send(code);
        ASSERT_EQ(0, writeMessage(up.w, bytes, len));
    }
    /* The next code the parent tells the child (0 after 10 s of nothing). */
    u32 told()
    {
        struct pollfd p = {down.r, POLLIN, 0};
        u32 code = 0;
        if (poll(&p, 1, 10000) != 1 || readCode(down.r, &code))
            return 0;
        return code;
    }
    Bytes toldMessage()
    {
        Bytes b(1024);
        u32 len = 0;
        if (readMessage(down.r, b.data(), (u32)b.size(), &len))
            return Bytes();
        b.resize(len);
        return b;
    }
    /* The steps up to the challenge; the network key it carries. */
    SessionKey *challenged()
    {
        send(PROT_VERSION);
        send(AGENT_PROTOCOL_VERSION);
        send(PROT_OS_INFO);
        send(1);
        std::string pem = publicKeyPem(serverKey);
        sendMessage(PROT_AUTH_PUBLIC_KEY, pem.data(), (u32)pem.size());
        EXPECT_EQ(PROT_AUTH_PUBLIC_KEY_OK, told());
        send(PROT_GET_AUTH_CHALLENGE);
        EXPECT_EQ(PROT_AUTH_CHALLENGE, told());
        Bytes msg = toldMessage();
        SessionKey *k = nullptr;
        newSessionKey(&k, 0);
        EXPECT_EQ(0, decryptSessionKey(serverKey, k, msg.data(), (u16)msg.size()));
        return k;
    }
    void sendKeyMsg(u32 code, const SessionKey *key)
    {
        u8 *msg = nullptr;
        u16 len = 0;
        ASSERT_EQ(0, encryptSessionKey(prop->rsaKey, key, &msg, &len));
        sendMessage(code, msg, len);
        free(msg);
    }
    void sendRequest(SessionKey *key, u32 inner)
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        u8 payload[4], out[64];
        putUINT32BE(payload, inner);
        u32 n = 0;
        ASSERT_EQ(0, encryptMessage(key, ctx, payload, 4, out, &n, sizeof out));
        EVP_CIPHER_CTX_free(ctx);
        sendMessage(PROT_ENCRYPTED_MSG, out, n);
    }
    int finish()
    {
        up.closeWrite();
        runner.join();
        return result;
    }
    /* The whole handshake; the network key. */
    SessionKey *authenticated()
    {
        SessionKey *net = challenged();
        if (net)
            sendKeyMsg(PROT_AUTH_RESPONSE, net);
        EXPECT_EQ(PROT_AUTH_OK, told());
        return net;
    }
};

TEST_F(MisbehavingChild, WrongAnswerArmsNoRequestHandler)
{
    LogCapture log;
    SessionKey *net = challenged();
    ASSERT_NE(nullptr, net);
    SessionKey *wrong = makeKey(Bytes(net->key, net->key + net->keyLen), fromHex("0102030405060708"));
    sendKeyMsg(PROT_AUTH_RESPONSE, wrong);
    /* A child that relays anyway, with the right key. */
    sendRequest(net, PROT_ECHO_REQUEST);
    EXPECT_EQ(PROT_AUTH_FAILED, told());
    EXPECT_EQ(1, finish());
    EXPECT_EQ(0, prop->authenticated);
    EXPECT_FALSE(log.contains("invalid encrypted request")) << "the request reached the dispatcher";
    freeSessionKey(wrong);
    freeSessionKey(net);
}

TEST_F(MisbehavingChild, ChallengeThatDoesNotUnwrapIsAnsweredWithFailureOnly)
{
    SessionKey *net = challenged();
    ASSERT_NE(nullptr, net);
    sendKeyMsg(PROT_AUTH_RESPONSE, net);
    EXPECT_EQ(PROT_AUTH_OK, told());
    Bytes garbage(128, 0x5a);
    sendMessage(PROT_AUTH_CHALLENGE, garbage.data(), (u32)garbage.size());
    EXPECT_EQ(PROT_AUTH_FAILED, told());
    EXPECT_EQ(1, finish());
    struct pollfd p = {down.r, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "something followed the failure";
    freeSessionKey(net);
}

TEST_F(MisbehavingChild, ChallengeBeforeTheAnswerIsInvalid)
{
    SessionKey *net = challenged();
    ASSERT_NE(nullptr, net);
    sendKeyMsg(PROT_AUTH_CHALLENGE, net);
    EXPECT_EQ(PROT_REQUEST_INVALID_CLOSING, told());
    EXPECT_EQ(1, finish());
    freeSessionKey(net);
}

/*
 * A network child that wrote nonsense into the log queue it shares with
 * the privileged side (a subverted child would): at the privileged side's
 * next line the queue is found corrupt and the connection ends, although
 * the handler that logged it did its part.  (What the privileged side does
 * with the numbers themselves is the runtime's test, under
 * AddressSanitizer.)
 */
class CorruptingChild : public MisbehavingChild {
protected:
    int peer = -1, sock = -1;
    void prepare() override
    {
        ASSERT_EQ(0, tcpPair(&peer, &sock));
        ASSERT_EQ(0, createLogBuffer(sock, dir.path().c_str()));
    }
    void TearDown() override
    {
        MisbehavingChild::TearDown();
        destroyLogBuffer();
        close(peer);
        close(sock);
    }
};

TEST_F(CorruptingChild, ConnectionEndsAtThePrivilegedSidesNextLine)
{
    LogCapture log;
    u32 hostile = 0xFFFFFFF0u;
    memcpy(logQueueRegion() + LOG_QUEUE_USED, &hostile, 4);
    send(PROT_VERSION);
    send(AGENT_PROTOCOL_VERSION);
    send(PROT_OS_INFO);
    send(1);
    /* The key is allowed: the privileged side says so in a warning line,
     * and answers the child. */
    std::string pem = publicKeyPem(serverKey);
    sendMessage(PROT_AUTH_PUBLIC_KEY, pem.data(), (u32)pem.size());
    EXPECT_EQ(PROT_AUTH_PUBLIC_KEY_OK, told());
    /* The reader ends by itself, the pipe still open. */
    for (int i = 0; i < 1000 && !ended; i++)
        usleep(10000);
    EXPECT_TRUE(ended) << "the connection went on";
    /* Nothing more was told the child, and it is heard no more. */
    struct pollfd p = {down.r, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));
    EXPECT_EQ(1, finish());
    EXPECT_EQ(1, logQueueFaulted());
    EXPECT_TRUE(log.contains("log queue in shared memory is corrupt")) << log.last();
    EXPECT_TRUE(log.contains("corrupted shared memory: connection ended")) << log.last();
}

/* ---- the encrypted requests' rules ---- */

/* What the test's request handlers saw. */
struct Served {
    int count;
    int lockHeld;   /* the agent lock was held while a handler ran */
} served;
std::string lockPath;

/* 1 when another open file description of the lock file cannot lock it. */
int lockHeldElsewhere()
{
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    int held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

int answerOk(CodeEvent *, EncMsg *, void *prop)
{
    served.count++;
    served.lockHeld |= lockHeldElsewhere();
    return tellChild(&((AgentProp *)prop)->pipes, PROT_REQUEST_OK);
}

/* A data request ends the connection when it is done. */
int dataRequest(CodeEvent *ev, EncMsg *m, void *prop)
{
    ev->reader->done = 1;
    return answerOk(ev, m, prop);
}

const PrivRequest testRows[] = {
    {PROT_SERVER_INFO_REQUEST, "PROT_SERVER_INFO_REQUEST", nullptr, answerOk, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_ECHO_REQUEST, "PROT_ECHO_REQUEST", nullptr, answerOk, CONN_AUTHENTICATED,
     REQUEST_ONCE | REQUEST_WHILE_BACKUP},
    {PROT_BACKUP_REQUEST, "PROT_BACKUP_REQUEST", nullptr, dataRequest, CONN_AUTHENTICATED, 0},
};
const RequestTable testRequests = {testRows, 3};

/* A connection serving testRows, with its lock file. */
class RequestRules : public MisbehavingChild {
protected:
    const RequestTable *requests() override { return &testRequests; }
    void prepare() override
    {
        served = Served{0, 0};
        lockPath = dir.file("vornad.lock");
        copyString(agentOptions->lockfile, lockPath.c_str(), sizeof agentOptions->lockfile);
        ASSERT_EQ(0, createFile(lockPath.c_str(), &prop->lockFd));
    }
    /* The connection's lock file goes with it, as at the process's end. */
    void TearDown() override
    {
        if (prop && prop->lockFd >= 0)
            close(prop->lockFd);
        if (prop)
            prop->lockFd = -1;
        MisbehavingChild::TearDown();
    }
    /* Holds the agent lock as another request would. */
    int holdLock()
    {
        int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
        return fd;
    }
    /* The payload of the next encrypted message told to the child. */
    Bytes toldEncrypted(SessionKey *net)
    {
        if (told() != PROT_ENCRYPTED_MSG)
            return Bytes();
        Bytes msg = toldMessage();
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        Bytes out(1024);
        u32 n = 0;
        u8 *p = decryptMessage(net, ctx, msg.data(), (u32)msg.size(), out.data(), &n, (u32)out.size());
        EVP_CIPHER_CTX_free(ctx);
        return p ? Bytes(p, p + n) : Bytes();
    }
};

TEST_F(RequestRules, RepeatableAndOnceOnlyRequestsRunWhileABackupHoldsTheLock)
{
    SessionKey *net = authenticated();
    ASSERT_NE(nullptr, net);
    int other = holdLock();
    for (u32 code : {PROT_SERVER_INFO_REQUEST, PROT_SERVER_INFO_REQUEST, PROT_ECHO_REQUEST}) {
        sendRequest(net, code);
        EXPECT_EQ(PROT_REQUEST_OK, told());
    }
    LogCapture log;
    sendRequest(net, PROT_ECHO_REQUEST);
    EXPECT_EQ(PROT_REQUEST_INVALID_CLOSING, told());
    EXPECT_EQ(1, finish());
    EXPECT_EQ(3, served.count);
    char line[64];
    snprintf(line, sizeof line, "invalid encrypted request from host (0x%.8x)", PROT_ECHO_REQUEST);
    EXPECT_TRUE(log.contains(line)) << log.last();
    close(other);
    freeSessionKey(net);
}

TEST_F(RequestRules, DataRequestRunsHoldingTheAgentLockAndReleasesIt)
{
    SessionKey *net = authenticated();
    ASSERT_NE(nullptr, net);
    sendRequest(net, PROT_BACKUP_REQUEST);
    EXPECT_EQ(PROT_REQUEST_OK, told());
    EXPECT_EQ(0, finish());
    EXPECT_EQ(1, served.count);
    EXPECT_EQ(1, served.lockHeld);
    EXPECT_EQ(0, lockHeldElsewhere());
    freeSessionKey(net);
}

TEST_F(RequestRules, DataRequestWhileAnotherRunsIsAnsweredBusy)
{
    SessionKey *net = authenticated();
    ASSERT_NE(nullptr, net);
    int other = holdLock();
    sendRequest(net, PROT_BACKUP_REQUEST);
    Bytes busy(4);
    putUINT32BE(busy.data(), PROT_AGENT_BUSY);
    Bytes answer = toldEncrypted(net);
    EXPECT_EQ(toHex(busy.data(), 4), toHex(answer.data(), answer.size()));
    EXPECT_EQ(0, finish());
    EXPECT_EQ(0, served.count);
    close(other);
    EXPECT_EQ(0, lockHeldElsewhere()) << "the busy answer took the lock";
    freeSessionKey(net);
}

/* A table with an unsound row serves nothing. */
TEST(RequestTables, UnsoundRowsAreRefused)
{
    const PrivRequest ok = testRows[0];
    struct Case {
        const char *name;
        PrivRequest row;
        int encrypted;
        const char *why;
    } cases[] = {
        {"before authentication", {ok.code, ok.name, nullptr, answerOk, CONN_CHALLENGE, REQUEST_WHILE_BACKUP}, 1,
         "an encrypted request needs authentication"},
        {"no handler", {ok.code, ok.name, nullptr, nullptr, CONN_AUTHENTICATED, 0}, 1,
         "an encrypted request needs its one encrypted handler"},
        {"plain handler", {ok.code, ok.name, ErrorClosingParent, nullptr, CONN_AUTHENTICATED, 0}, 1,
         "an encrypted request needs its one encrypted handler"},
        {"plain code taking the lock", {PROT_VERSION, "PROT_VERSION", AuthVersionParent, nullptr, CONN_START, 0}, 0,
         "a plain code cannot take the agent lock"},
        {"unknown rule", {ok.code, ok.name, nullptr, answerOk, CONN_AUTHENTICATED, 0x80}, 1, "unknown rule"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RequestTable t = {&c.row, 1};
        LogCapture log;
        EXPECT_EQ(1, checkRequestTable(&t, c.encrypted));
        EXPECT_TRUE(log.contains(c.why)) << log.last();
    }
    const PrivRequest twice[] = {ok, ok};
    const RequestTable dup = {twice, 2};
    EXPECT_EQ(1, checkRequestTable(&dup, 1));
    EXPECT_EQ(0, checkRequestTable(&testRequests, 1));
    EXPECT_EQ(0, checkRequestTable(&handshakeRequests, 0));

    /* A connection is not even started on one. */
    AgentProp *prop = nullptr;
    ASSERT_EQ(0, newAgentProp(&prop));
    CodeReader *reader = nullptr;
    EXPECT_EQ(1, newConnectionReader(prop, &dup, &reader));
    EXPECT_EQ(nullptr, reader);
    freeAgentProp(prop);
}

/* What a network child hears at the end of a connection: told to close
 * after a clean end, to fail after a failure, nothing (the end of the
 * pipe) when it is ending by itself. */
TEST(NetworkChildEnd, ToldWhatFitsAndThenThePipeCloses)
{
    struct Case {
        int failed;
        int ending;
        u32 heard;   /* 0: the end of the pipe */
    } cases[] = {{0, 0, PROT_CLOSE_CHILD}, {1, 0, PROT_ERROR_CLOSING}, {0, 1, 0}, {1, 1, 0}};
    /* The test waits for its children itself: no handler left by an
     * earlier test (forkPrivSepChild installs one) may reap them first. */
    SignalDisposition reaping(SIGCHLD, SIG_DFL);
    ASSERT_TRUE(reaping.set);
    ChildTable *savedTable = requestChildren;
    requestChildren = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "failed " << c.failed << " ending " << c.ending);
        ASSERT_EQ(0, initRequestChildren(2));
        Pipe up, down, report;
        pid_t pid = fork();
        if (pid == 0) {
            close(up.r);
            close(down.w);
            close(report.r);
            u32 code = 0;
            if (readCode(down.r, &code))
                code = 0;
            _exit(writeCode(report.w, code));
        }
        report.closeWrite();
        addChildPid(requestChildren, pid);
        AgentProp *prop = nullptr;
        ASSERT_EQ(0, newAgentProp(&prop));
        prop->pipes.pid = pid;
        prop->pipes.parentRead = up.r;
        prop->pipes.parentWrite = down.w;
        prop->childEnding = c.ending;
        endNetworkChild(prop, c.failed);
        up.r = down.w = -1;  /* closed by endNetworkChild */
        EXPECT_EQ(-1, prop->pipes.parentWrite);
        u32 heard = 1;
        EXPECT_EQ(0, readCode(report.r, &heard));
        EXPECT_EQ(c.heard, heard);
        int status;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        freeAgentProp(prop);
        freeRequestChildren();
    }
    requestChildren = savedTable;
}

/*
 * A network child that is still in the table when the parent tells it to
 * close, but whose pipe cannot take the word: the child closed its end on
 * its way out (it exits between the parent's look and its write), which is
 * the end of a good connection and logs nothing above debugging; or the
 * parent's end cannot be written at all, a fault logged as any failed
 * write to a child.
 */
TEST(NetworkChildEnd, ClosingWordThatCannotBeWritten)
{
    struct Case {
        const char *name;
        bool childClosedItsEnd;   /* else the parent's end is open for reading only */
        std::vector<std::string> errors;
    } cases[] = {
        {"the child closed its end", true, {}},
        {"the parent's end is not writable", false,
         {"write error while sending code: Bad file descriptor (9)", "tell child write failed"}},
    };
    SignalDisposition reaping(SIGCHLD, SIG_DFL);
    SignalDisposition brokenPipes(SIGPIPE, SIG_IGN);   /* as in the daemon */
    ASSERT_TRUE(reaping.set && brokenPipes.set);
    ChildTable *savedTable = requestChildren;
    requestChildren = nullptr;
    RuntimeSettings keptSettings;
    setDebugLevel(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, initRequestChildren(2));
        Pipe down, ready, hold;
        pid_t pid = fork();
        if (pid == 0) {
            /* Alive until the parent lets go of hold, its end of down
             * closed before it says it is ready. */
            close(down.r);
            close(down.w);
            close(ready.r);
            close(hold.w);
            char b;
            if (write(ready.w, "r", 1) != 1)
                _exit(1);
            while (read(hold.r, &b, 1) > 0)
                ;
            _exit(0);
        }
        ready.closeWrite();
        close(hold.r);
        hold.r = -1;
        char b = 0;
        ASSERT_EQ(1, read(ready.r, &b, 1));
        addChildPid(requestChildren, pid);
        AgentProp *prop = nullptr;
        ASSERT_EQ(0, newAgentProp(&prop));
        prop->pipes.pid = pid;
        if (c.childClosedItsEnd) {
            close(down.r);
            down.r = -1;
            prop->pipes.parentWrite = down.w;
            down.w = -1;   /* closed by endNetworkChild */
        } else {
            prop->pipes.parentWrite = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(prop->pipes.parentWrite, 0);
        }
        {
            LogCapture log;
            endNetworkChild(prop, 0);
            std::vector<std::string> above;
            for (auto &l : log.all())
                if (l.first < LOG_LEVEL_DEBUG)
                    above.push_back(l.second);
            EXPECT_EQ(c.errors, above);
            if (c.childClosedItsEnd) {
                EXPECT_TRUE(log.contains("the reader has gone (EPIPE)")) << "the closing word was not tried";
            }
        }
        EXPECT_EQ(-1, prop->pipes.parentWrite);
        EXPECT_EQ(1, prop->childEnding);
        /* The child was alive throughout: it ends only now. */
        hold.closeWrite();
        int status;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        freeAgentProp(prop);
        freeRequestChildren();
    }
    requestChildren = savedTable;
}

} // namespace
