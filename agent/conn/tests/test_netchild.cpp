/*
 * The network child's last word to the privileged side when a connection
 * ends.  The child's conversation runs in a thread on real pipes and a
 * loopback socket; the test is the server on the socket and the parent on
 * the pipes, and it spoils the child's pipe at a chosen moment of the
 * conversation, after the child's last write before the end and before the
 * server's closing word, so the race between the two ends is settled the
 * same way every run.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/conn/netchild.h"
#include "agent/proto/protocol.h"
#include "logcapture.h"
#include "pipepair.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/text.h"
#include "runtimesettings.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

/* A server too old for the operating system exchange and the key check:
 * the shortest handshake. */
const u32 OLD_SERVER = 0x00010005u;
const char AGENT_KEY[] = "-----BEGIN PUBLIC KEY-----\ntest\n-----END PUBLIC KEY-----\n";

/* The server's reads are its own, not the runtime's, which the child's
 * thread uses meanwhile. */
bool readU32(int fd, u32 *v)
{
    u8 be[4];
    if (!readExactly(fd, be, 4))
        return false;
    *v = getUINT32BE(be);
    return true;
}

/* The next code from the child on the server's socket must be code. */
bool expectCode(int fd, u32 code)
{
    u32 got = 0;
    return readU32(fd, &got) && got == code;
}

/* The next frame must be code and a message; the message is skipped. */
bool expectMessage(int fd, u32 code)
{
    u32 len = 0;
    if (!expectCode(fd, code) || !readU32(fd, &len) || len > 65536)
        return false;
    std::vector<u8> body(len);
    return len == 0 || readExactly(fd, body.data(), len);
}

/* How the server ends the conversation, and where. */
enum Ending {
    FIN_AFTER_AUTH,    /* authenticated, then PROT_FIN_CLOSING (the echo's end) */
    INIT_COMPLETE,     /* PROT_HOST_INIT_COMPLETE in place of accepting the key */
    ERROR_AFTER_AUTH,  /* authenticated, then PROT_ERROR_CLOSING */
};

/* What became of the child's end of the pipe to its parent. */
enum Fault {
    PARENT_CLOSED_ITS_END,   /* the parent has ended the conversation and gone */
    CHILD_END_NOT_WRITABLE,  /* the child's end cannot be written at all */
};

struct Case {
    const char *name;
    Ending ending;
    Fault fault;
    int status;
    std::vector<std::string> errors;   /* every error and warning line, in order */
};

TEST(NetworkChildEnd, LastWordToAParentThatHasGoneOrCannotBeWritten)
{
    const std::vector<std::string> finFailed = {"write error while sending code: Bad file descriptor (9)",
                                                "tell parent write failed", "error sending PROT_FIN_CLOSING to parent"};
    const Case cases[] = {
        {"the server's closing word, the parent gone", FIN_AFTER_AUTH, PARENT_CLOSED_ITS_END, 0, {}},
        {"the server's closing word, the pipe not writable", FIN_AFTER_AUTH, CHILD_END_NOT_WRITABLE, 1, finFailed},
        {"the server only wanted the key, the parent gone", INIT_COMPLETE, PARENT_CLOSED_ITS_END, 0, {}},
        {"the server only wanted the key, the pipe not writable", INIT_COMPLETE, CHILD_END_NOT_WRITABLE, 1,
         finFailed},
        {"the server's error close, the parent gone", ERROR_AFTER_AUTH, PARENT_CLOSED_ITS_END, 1, {}},
    };
    SignalDisposition brokenPipes(SIGPIPE, SIG_IGN);   /* as in the daemon */
    ASSERT_TRUE(brokenPipes.set);
    RuntimeSettings keptSettings;   /* the relay sets the write time-out */
    setDebugLevel(1);
    AgentOptions *opts = nullptr;
    ASSERT_EQ(0, newAgentOptions(&opts));
    opts->timeout = 60;
    AgentOptions *savedOptions = agentOptions;
    agentOptions = opts;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int server = -1, sock = -1;
        ASSERT_EQ(0, tcpPair(&server, &sock));
        Pipe up, down;   /* child to parent, parent to child */
        AgentProp *prop = nullptr;
        ASSERT_EQ(0, newAgentProp(&prop));
        prop->sockRead = prop->sockWrite = sock;
        prop->pipes.childWrite = up.w;
        prop->pipes.parentRead = up.r;
        prop->pipes.childRead = down.r;
        prop->pipes.parentWrite = down.w;
        prop->publicKeyText = (u8 *)strdup(AGENT_KEY);
        prop->publicKeyLen = sizeof AGENT_KEY - 1;
        prop->peerAddress = strdup("192.0.2.1");
        prop->peerPort = 4000;

        /* What the server and the parent say before the moment. */
        writeCode(server, PROT_VERSION);
        writeCode(server, OLD_SERVER);
        if (c.ending != INIT_COMPLETE) {
            writeCode(server, PROT_AUTH_PUBLIC_KEY_OK);
            u8 challenge[16];
            memset(challenge, 0xC1, sizeof challenge);
            writeCode(down.w, PROT_AUTH_CHALLENGE);
            writeMessage(down.w, challenge, sizeof challenge);
            writeCode(down.w, PROT_AUTH_OK);
        }

        LogCapture log;
        int status = -1;
        std::thread child([&] { status = handleRequestChild(prop); });

        /* The child's last write to the parent before the end comes before
         * what the server reads here: its key (and the challenge, and
         * PROT_AUTH_OK, once the parent passed them on). */
        bool reached = expectCode(server, PROT_VERSION) && expectCode(server, AGENT_PROTOCOL_VERSION) &&
                       expectMessage(server, PROT_AUTH_PUBLIC_KEY);
        if (c.ending != INIT_COMPLETE)
            reached = reached && expectMessage(server, PROT_AUTH_CHALLENGE) && expectCode(server, PROT_AUTH_OK);
        EXPECT_TRUE(reached) << "the conversation did not reach its end";

        if (c.fault == PARENT_CLOSED_ITS_END) {
            close(up.r);
            up.r = -1;
        } else {
            int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(readOnly, 0);
            ASSERT_EQ(up.w, dup2(readOnly, up.w));
            close(readOnly);
        }
        writeCode(server, c.ending == INIT_COMPLETE ? PROT_HOST_INIT_COMPLETE
                                                   : c.ending == ERROR_AFTER_AUTH ? PROT_ERROR_CLOSING
                                                                                  : PROT_FIN_CLOSING);
        if (c.ending == ERROR_AFTER_AUTH) {
            /* The error exit tells the server, then waits for the parent
             * to answer or go: it has gone, and its other end closes too. */
            EXPECT_TRUE(expectCode(server, PROT_ERROR_CLOSING));
            down.closeWrite();
        }
        child.join();

        EXPECT_EQ(c.status, status);
        std::vector<std::string> above;
        for (auto &l : log.all())
            if (l.first <= LOG_LEVEL_WARNING)
                above.push_back(l.second);
        EXPECT_EQ(c.errors, above);
        if (c.fault == PARENT_CLOSED_ITS_END) {
            EXPECT_TRUE(log.contains("the reader has gone (EPIPE)")) << "the last word was not tried";
        }
        close(server);
        close(sock);
        freeAgentProp(prop);
    }
    agentOptions = savedOptions;
    freeAgentOptions(opts);
}

} // namespace
