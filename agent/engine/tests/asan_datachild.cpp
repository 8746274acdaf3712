/*
 * The privileged side's wait for a data child has an end, measured on the
 * connection the child serves: a child whose transfer moves data is waited
 * for however long it takes, while one that moves nothing is killed once
 * nothing has moved for its network time-out and a margin, whatever it
 * says on its pipe meanwhile.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/conn/pipes.h"
#include "agent/conn/privsep.h"
#include "agent/conn/tests/privsepoptions.h"
#include "agent/conn/waits.h"
#include "agent/proto/protocol.h"
#include "logcapture.h"
#include "runtime/clock.h"
#include "runtime/net.h"
#include "sigdisposition.h"
#include "tcppair.h"
#include "tempdir.h"

namespace {

/* The bytes a child at work reads, one at a time, far apart enough that
 * all of them take longer than the silence allows. */
const u32 TRICKLE_BYTES = 50;
const u32 TRICKLE_GAP_MILLIS = 100;

struct Silence {
    int savedTimeout = getNetTimeout();
    u32 savedMargin = childWaits.silenceMarginMillis;
    Silence()
    {
        /* One second of network time-out and two of margin: three in all,
         * against five of trickle. */
        setNetTimeout(1);
        childWaits.silenceMarginMillis = 2000;
    }
    ~Silence()
    {
        setNetTimeout(savedTimeout);
        childWaits.silenceMarginMillis = savedMargin;
        watchChildConnection(-1);
    }
};

/* True once pred holds, within a minute. */
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 6000 && !pred(); i++)
        usleep(10000);
    return pred();
}

/*
 * A confined data child (root only: it needs a chroot) holding one end of
 * a loopback connection, whose other end is the server's; the parent
 * watches the connection as the connection process watches the server's.
 */
class DataChildSilence : public ::testing::Test {
protected:
    SignalDisposition keepChld{SIGCHLD};  /* forkPrivSepChild installs the privileged side's */
    TempDir root{"datachild"};
    PrivSepOptions opts{root.path};
    Silence silence;
    int serverEnd = -1, childEnd = -1;
    ChildPipes cp{nullptr, 0, -1, -1, -1, -1};

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (chroot)";
    }
    void TearDown() override { closeAll(); }

    /* forkPrivSepChild's result: 0 in the child, which keeps childEnd. */
    int forkChild()
    {
        if (tcpPair(&serverEnd, &childEnd))
            return -1;
        watchChildConnection(childEnd);
        const int keep[] = {childEnd};
        return forkPrivSepChild(&cp, keep, 1);
    }
    void closeAll()
    {
        for (int *fd : {&cp.parentRead, &cp.parentWrite})
            if (*fd >= 0)
                closeFd(*fd, "test");
        cp.parentRead = cp.parentWrite = -1;
        for (int *fd : {&serverEnd, &childEnd})
            if (*fd >= 0)
                close(*fd);
        serverEnd = childEnd = -1;
    }
};

}  // namespace

TEST_F(DataChildSilence, AChildAtWorkIsWaitedFor)
{
    /* Reading from the server a byte at a time, then done. */
    int r = forkChild();
    if (r == 0) {
        u8 b;
        for (u32 i = 0; i < TRICKLE_BYTES; i++)
            if (netSafeRead(childEnd, &b, 1))
                _exit(1);
        /* As a data child does, it stays until its parent is done. */
        tellParent(&cp, PROT_REQUEST_OK);
        waitForParentInput(&cp);
        _exit(0);
    }
    ASSERT_EQ(1, r);
    std::thread server([&] {
        const u8 b = 0x5a;
        for (u32 i = 0; i < TRICKLE_BYTES; i++) {
            usleep(TRICKLE_GAP_MILLIS * 1000);
            if (write(serverEnd, &b, 1) != 1)
                return;
        }
    });
    u32 code = 0;
    {
        LogCapture log;
        EXPECT_EQ(0, readChildCode(&cp, &code)) << log.last();
        EXPECT_EQ(PROT_REQUEST_OK, code);
    }
    server.join();
    tellChild(&cp, PROT_FIN_CLOSING);
    EXPECT_TRUE(eventually([&] { return checkChildExitPID(&cp) == 1; }));
}

/*
 * Moving nothing, with the server there and after shutting the socket
 * down, a child that keeps saying PROT_WAIT on its pipe (a word the parent
 * takes for nothing but a code it did not expect) or says nothing is
 * killed once the connection has been still for the bound, across the
 * parent's waits.
 */
TEST_F(DataChildSilence, AChildThatMovesNothingIsKilledWhateverItSays)
{
    struct Case {
        const char *what;
        bool ticks;
        bool shutDown;
    };
    for (const Case &c : {Case{"silent", false, false}, Case{"ticking", true, false},
                          Case{"ticking, its socket shut down", true, true}}) {
        SCOPED_TRACE(c.what);
        int r = forkChild();
        if (r == 0) {
            if (c.shutDown)
                shutdown(childEnd, SHUT_RDWR);
            for (;;) {
                if (c.ticks)
                    tellParent(&cp, PROT_WAIT);
                usleep(100000);
            }
        }
        ASSERT_EQ(1, r);
        LogCapture log;
        /* The parent reads each word and waits again, as the restore's
         * loop would for a code it takes for nothing. */
        u32 code = 0;
        int waits = 0;
        while (readChildCode(&cp, &code) == 0 && code == PROT_WAIT)
            waits++;
        EXPECT_TRUE(log.contains("timeout after (3) seconds waiting for input from child")) << log.last();
        EXPECT_EQ(c.ticks, waits > 0);
        EXPECT_TRUE(eventually([&] { return checkChildExitPID(&cp) == 1; })) << "the child was not killed";
        closeAll();
    }
}

/*
 * A child that filled the connection, which the server does not read, is
 * waiting on the server's reading: it is given three time-outs and the
 * margin, as long as its own write bound gives a server that stopped,
 * then killed all the same when it moves nothing.
 */
TEST_F(DataChildSilence, AChildWaitingOnTheServersReadingIsGivenThreeTimeouts)
{
    int r = forkChild();
    if (r == 0) {
        static u8 block[65536];
        while (send(childEnd, block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
            ;
        for (;;)
            pause();
    }
    ASSERT_EQ(1, r);
    u32 unacknowledged = 0;
    EXPECT_TRUE(eventually([&] {
        return connectionUnacknowledged(childEnd, &unacknowledged) == 0 && unacknowledged > 0;
    }));
    EXPECT_EQ(3 * 1000u + 2000u, childSilenceMillis());
    LogCapture log;
    const long long start = monotonicMillis();
    u32 code = 0;
    EXPECT_EQ(1, readChildCode(&cp, &code));
    EXPECT_GE(monotonicMillis() - start, 4000);
    EXPECT_TRUE(log.contains("timeout after (5) seconds waiting for input from child")) << log.last();
    EXPECT_TRUE(eventually([&] { return checkChildExitPID(&cp) == 1; })) << "the child was not killed";
}
