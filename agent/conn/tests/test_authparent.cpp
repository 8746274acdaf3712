/*
 * The privileged side of the handshake against a network child that does
 * not behave: the test plays the child on real pipes while the connection
 * reader runs, and checks what the privileged side refuses to do after a
 * failed challenge, and what a network child is told when a connection
 * ends.  (The well-behaved conversation runs end to end in the system
 * tests.)
 */
#include <poll.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/authparent.h"
#include "agent/config/config.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/protocol.h"
#include "cryptotest.h"
#include "logcapture.h"
#include "pipepair.h"
#include "runtime/files.h"

namespace {

/* The parent's side of the pipes runs the connection reader in a thread;
 * the test is the network child. */
class MisbehavingChild : public ::testing::Test {
protected:
    ScratchDir dir;
    AgentOptions *opts = nullptr;
    AgentOptions *saved = nullptr;
    AgentProp *prop = nullptr;
    EVP_PKEY *serverKey = nullptr;
    Pipe up, down;   /* child to parent, parent to child */
    CodeReader *reader = nullptr;
    std::thread runner;
    int result = -1;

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
        ASSERT_EQ(0, newConnectionReader(prop, &reader));
        runner = std::thread([this] { result = readCodes(reader); });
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

} // namespace
