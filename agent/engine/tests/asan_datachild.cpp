/*
 * The privileged side's wait for a data child's word has an end: a child
 * that stops is killed once it has said nothing for its network time-out
 * and a margin, while a child at work, however long its transfer, tells
 * its parent so on its pipe (PROT_WAIT) and is waited for.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/conn/pipes.h"
#include "agent/conn/privsep.h"
#include "agent/conn/tests/privsepoptions.h"
#include "agent/conn/waits.h"
#include "agent/engine/datachild.h"
#include "agent/proto/protocol.h"
#include "logcapture.h"
#include "runtime/net.h"
#include "tcppair.h"
#include "tempdir.h"

namespace {

/* The bytes a child at work reads, one at a time, far apart enough that
 * all of them take longer than the silence allows. */
const u32 TRICKLE_BYTES = 50;
const u32 TRICKLE_GAP_MILLIS = 100;

struct Silence {
    DataChildTimes savedTimes = dataChildTimes;
    int savedTimeout = getNetTimeout();
    Silence()
    {
        /* One second of network time-out and two of margin: three in all,
         * against five of trickle. */
        setNetTimeout(1);
        childWaits.silenceMarginMillis = 2000;
        dataChildTimes.tickMillis = 50;
    }
    ~Silence()
    {
        dataChildTimes = savedTimes;
        setNetTimeout(savedTimeout);
    }
};

/* True once pred holds, within a minute. */
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 6000 && !pred(); i++)
        usleep(10000);
    return pred();
}

}  // namespace

TEST(DataChildSilence, AChildAtWorkIsWaitedForAndAStoppedOneIsKilled)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (chroot)";
    TempDir root("datachild");
    PrivSepOptions opts(root.path);
    Silence silence;

    /* At work: reading from the server a byte at a time, then done. */
    int serverEnd, childEnd;
    ASSERT_EQ(0, tcpPair(&serverEnd, &childEnd));
    ChildPipes cp;
    const int keep[] = {childEnd};
    int r = forkPrivSepChild(&cp, keep, 1);
    if (r == 0) {
        startParentTicks(&cp);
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
    close(childEnd);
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
    closeFd(cp.parentRead, "test");
    closeFd(cp.parentWrite, "test");
    close(serverEnd);

    /* Stopped: not a word.  Its parent gives up and kills it. */
    ChildPipes stopped;
    r = forkPrivSepChild(&stopped, nullptr, 0);
    if (r == 0) {
        for (;;)
            pause();
    }
    ASSERT_EQ(1, r);
    LogCapture log;
    EXPECT_EQ(1, readChildCode(&stopped, &code));
    EXPECT_TRUE(log.contains("timeout after (3) seconds waiting for input from child")) << log.last();
    EXPECT_TRUE(eventually([&] { return checkChildExitPID(&stopped) == 1; })) << "the child was not killed";
    closeFd(stopped.parentRead, "test");
    closeFd(stopped.parentWrite, "test");
}
