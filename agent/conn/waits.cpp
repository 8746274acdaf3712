#include "agent/conn/waits.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include "agent/conn/children.h"
#include "agent/config/config.h"
#include "agent/proto/protocol.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"

ChildWaits childWaits = {61, 2000, 1000, 10000, nullptr};


int pollInput(int fd, u32 ms)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int rc = poll(&p, 1, (int)ms);
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

static int childGone(ChildPipes *pipes)
{
    logDebug(1, "detected child exit flag pid=%d", pipes->pid);
    logMessage(0, "child exited while parent waiting for input");
    return 1;
}

/* The watched connection, and the silence of the current data child on
 * it: when data last moved there (as far as the waits saw) and how long
 * this process has waited for the child since. */
static int watchedConnection = -1;
static struct {
    int pid;
    long long moved;
    long long waited;
} silence = {0, 0, 0};

/* The kernel tells when data last moved in its own ticks: a time that
 * differs by less than this from the last one seen is the same. */
static const long long MOVED_SLACK_MILLIS = 1000;

void watchChildConnection(int sock)
{
    watchedConnection = sock;
}

u32 childWordMillis(void)
{
    const int t = agentOptions ? (int)agentOptions->timeout : getNetTimeout();
    const u64 ms = (u64)(t > 0 ? t : 0) * 1000 + childWaits.silenceMarginMillis;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)ms;
}

/* The time-outs of the network that a child waiting on the server's
 * reading is given (the write bound's surplus, runtime/net.h). */
static const u32 WAITING_ON_SERVER_TIMEOUTS = 3;

u32 childSilenceMillis(void)
{
    const int t = getNetTimeout();
    u32 unacknowledged = 0;
    const bool waitingOnServer = watchedConnection >= 0 &&
                                 connectionUnacknowledged(watchedConnection, &unacknowledged) == 0 &&
                                 unacknowledged > 0;
    const u64 ms = (u64)(t > 0 ? t : 0) * 1000 * (waitingOnServer ? WAITING_ON_SERVER_TIMEOUTS : 1) +
                   childWaits.silenceMarginMillis;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)ms;
}

u32 childSilenceLeft(ChildPipes *pipes, long long *mark, long long start)
{
    const long long now = monotonicMillis();
    if (silence.pid != pipes->pid) {
        silence.pid = pipes->pid;
        silence.moved = now;
        silence.waited = 0;
    }
    u32 idle = 0;
    long long moved = start, slack = 0;
    if (watchedConnection >= 0 && connectionIdleMillis(watchedConnection, &idle) == 0) {
        moved = now - idle;
        slack = MOVED_SLACK_MILLIS;
    }
    if (moved > silence.moved + slack) {
        silence.moved = moved;
        silence.waited = 0;
    }
    const long long from = *mark > silence.moved ? *mark : silence.moved;
    if (now > from)
        silence.waited += now - from;
    *mark = now;
    const long long bound = childSilenceMillis();
    return silence.waited >= bound ? 0 : (u32)(bound - silence.waited);
}

int endSilentChild(ChildPipes *pipes, u32 silentMillis)
{
    logMessage(0, "timeout after (%d) seconds waiting for input from child", (int)((silentMillis + 999) / 1000));
    if (!checkChildExitPID(pipes))
        kill(pipes->pid, SIGKILL);
    return 1;
}

int endUnexpectedChild(ChildPipes *pipes, u32 code)
{
    if (code != PROT_ERROR_CLOSING && !checkChildExitPID(pipes)) {
        logMessage(0, "ending unprivileged child (%d) at once: it answered (0x%.8x) out of turn", pipes->pid, code);
        kill(pipes->pid, SIGKILL);
    }
    return 1;
}

ChildInput awaitChildInput(ChildPipes *pipes)
{
    const long long start = monotonicMillis();
    long long mark = start;
    for (;;) {
        if (waitInterrupted()) {
            logMessage(0, "Backup agent interrupted by signal");
            return CHILD_INTERRUPTED;
        }
        if (checkChildExitPID(pipes))
            return CHILD_EXITED;
        const u32 left = childSilenceLeft(pipes, &mark, start);
        if (left == 0) {
            endSilentChild(pipes, childSilenceMillis());
            return CHILD_STALLED;
        }
        const u32 poll = left < childWaits.inputPollMillis ? left : childWaits.inputPollMillis;
        int rc = pollInput(pipes->parentRead, poll);
        if (rc < 0)
            return CHILD_WAIT_FAILED;
        if (rc == 0)
            continue;
        if (checkChildExitPID(pipes))
            return CHILD_EXITED;
        /* A word of a child that moves nothing does not count. */
        if (childSilenceLeft(pipes, &mark, start) == 0) {
            endSilentChild(pipes, childSilenceMillis());
            return CHILD_STALLED;
        }
        return CHILD_INPUT;
    }
}

int waitForChild(ChildPipes *pipes)
{
    switch (awaitChildInput(pipes)) {
    case CHILD_INPUT:
        return 0;
    case CHILD_EXITED:
        return childGone(pipes);
    case CHILD_WAIT_FAILED:
        logErrno(0, errno, "select waiting for input from child failed in waitForChild");
        return 1;
    default:
        return 1;
    }
}

int readChildCode(ChildPipes *pipes, u32 *code)
{
    if (waitForChild(pipes) || readCodeFromChild(pipes, code))
        return 1;
    return 0;
}

int waitForParentInput(ChildPipes *pipes)
{
    for (;;) {
        int rc = pollInput(pipes->childRead, childWaits.inputPollMillis);
        if (rc < 0) {
            logErrno(0, errno, "select waiting for input from parent failed");
            return 1;
        }
        if (rc > 0)
            return 0;
    }
}

int checkChildExitPID(ChildPipes *pipes)
{
    return (pipes->pid <= 0 || !childTableHas(requestChildren, pipes->pid)) ? 1 : 0;
}

/* A child that stalled in the middle of a message or kept the log queue's
 * lock is given no time to end. */
static bool childStalled(void)
{
    return pipeReadTimedOut() || writeTimedOut() || logQueueFaulted();
}

/* What a child told to close has to end when its parent was asked to stop
 * by a signal. */
static const u32 STOPPING_WAIT_MILLIS = 3000;
static const u32 STOPPING_TELL_MILLIS = 1000;
static const u32 STOPPING_POLL_MILLIS = 100;

/* Sleeps ms, waking early only when pid has left the table. */
static void sleepWhileAlive(int pid, u32 ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        if (!childTableHas(requestChildren, pid) || childStalled())
            return;
}

static void killChild(int pid)
{
    logMessage(1, "killing child (%u)", (unsigned)pid);
    kill(pid, SIGKILL);
}

int waitForChildExit(int pid)
{
    if (pid <= 0 || !childTableHas(requestChildren, pid))
        return 0;
    if (childStalled()) {
        killChild(pid);
        return 0;
    }
    const u64 polled = (u64)childWaits.exitPolls * childWaits.exitPollMillis / 1000;
    const int seconds = polled > 0 ? (int)(polled - 1) : 0;
    logDebug(0, "parent done, waiting (%d) seconds for child to exit", seconds);
    for (u32 i = 0; i < childWaits.exitPolls && !waitInterrupted(); i++) {
        if (!childTableHas(requestChildren, pid))
            return 0;
        if (childWaits.exitSleep)
            childWaits.exitSleep(childWaits.exitPollMillis);
        else
            sleepWhileAlive(pid, childWaits.exitPollMillis);
    }
    if (waitInterrupted()) {
        /* Told to close, the child ends by itself at once as a rule, and
         * tells the host.  One that does not (a write to a host that does
         * not read, say) gets SIGTERM: it stops its own waits as this
         * process did and ends through its error exit. */
        bool told = false;
        for (u32 ms = 0; ms < STOPPING_WAIT_MILLIS && childTableHas(requestChildren, pid) && !childStalled();
             ms += STOPPING_POLL_MILLIS) {
            if (!told && ms >= STOPPING_TELL_MILLIS) {
                kill(pid, SIGTERM);
                told = true;
            }
            sleepWhileAlive(pid, STOPPING_POLL_MILLIS);
        }
        if (childTableHas(requestChildren, pid))
            killChild(pid);
        return 0;
    }
    if (childTableHas(requestChildren, pid)) {
        logMessage(1, "timed out waiting for child to exit after (%d) seconds", seconds);
        killChild(pid);
    }
    return 0;
}
