/*
 * Taking the socket over from the network child: only a child that
 * finished its part (exit 0) hands it over; one that was killed or failed
 * may not have passed on what it was told last, so the request fails.  A
 * request whose stream may have begun learns whether the child passed its
 * first code up, and a child that passed nothing is no fault.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/children.h"
#include "agent/proto/protocol.h"
#include "agent/requests/datarequest.h"
#include "logcapture.h"
#include "pipepair.h"
#include "runtime/net.h"

namespace {

TEST(TakeSocket, OnlyFromAChildThatFinishedItsPart)
{
    struct Case {
        const char *what;
        int killed;    /* the child dies by SIGKILL once told to close */
        int code;      /* else its exit code */
        int rc;
        const char *line;  /* null: no error line */
        int early;     /* -1: the plain take-over; else the early one, and
                        * whether the child passed the early code up */
    } cases[] = {
        {"closed in order", 0, 0, 0, nullptr, -1},
        {"killed before it closed", 1, 0, 1, "network child ended by signal (9) before it gave up the socket", -1},
        {"failed", 0, 1, 1, "network child failed (status 1) before it gave up the socket", -1},
        {"early, nothing passed up", 0, 0, 0, nullptr, 0},
        {"early, the stream's first code passed up", 0, 0, 0, nullptr, 1},
    };
    ChildTable *savedTable = requestChildren;
    requestChildren = nullptr;
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    installPrivSepSIGCHLDHandler();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, initRequestChildren(2));
        Pipe up, down;
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &old);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(up.r);
            close(down.w);
            u32 code = 0;
            if (readCode(down.r, &code) || code != PROT_CLOSE_CHILD)
                _exit(7);
            if (c.early == 1 && writeCode(up.w, PROT_FILE_STRM_HEADER))
                _exit(7);
            if (c.killed)
                raise(SIGKILL);
            _exit(c.code);
        }
        ASSERT_EQ(0, addChildPid(requestChildren, pid));
        sigprocmask(SIG_SETMASK, &old, nullptr);
        up.closeWrite();  /* the child's end is the child's alone */
        AgentProp *prop = nullptr;
        ASSERT_EQ(0, newAgentProp(&prop));
        prop->pipes.pid = pid;
        prop->pipes.parentRead = up.r;
        prop->pipes.parentWrite = down.w;
        up.r = down.w = -1;  /* closed by the take-over */
        LogCapture log;
        int earlySeen = -1;
        EXPECT_EQ(c.rc, c.early < 0 ? takeSocketFromNetChild(prop)
                                    : takeSocketFromNetChildEarly(prop, PROT_FILE_STRM_HEADER, &earlySeen));
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.last();
        } else {
            EXPECT_EQ(std::vector<std::string>(), log.atLevel(0));
        }
        if (c.early >= 0) {
            EXPECT_EQ(c.early, earlySeen);
        }
        EXPECT_EQ(0, prop->pipes.pid);
        EXPECT_FALSE(childTableHas(requestChildren, pid));
        freeAgentProp(prop);
        freeRequestChildren();
    }
    sigaction(SIGCHLD, &saved, nullptr);
    requestChildren = savedTable;
}

} // namespace
