/*
 * Enforces a login deadline with SIGALRM. When the alarm fires while the deadline is armed, the
 * handler sets graceExpired and SIGKILLs the guarded pid if that pid is still in requestChildren.
 * Three sig_atomic_t flags are shared between the handler and the calls. Each signal handler
 * blocks the other's signal, so the table lookup never overlaps a removal.
 */
#include "agent/conn/logingrace.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "agent/conn/children.h"
#include "agent/conn/notices.h"
#include "runtime/log.h"

static volatile sig_atomic_t graceExpired = 0;
static volatile sig_atomic_t guardedPid = 0;
static volatile sig_atomic_t graceRunning = 0;

/* Async-signal-safe: a flag and a kill, only of a child not reaped yet. */
static void endGuardedChild(void)
{
    const int pid = guardedPid;
    if (pid > 0 && childTableHas(requestChildren, pid))
        kill((pid_t)pid, SIGKILL);
}

static void graceAlarm(int)
{
    // A SIGALRM delivered after stop or end cleared graceRunning does nothing.
    if (!graceRunning)
        return;
    graceExpired = 1;
    endGuardedChild();
}

void startLoginGrace(u32 seconds)
{
    // Flags are reset and any earlier alarm is cancelled before re-arming; seconds 0 leaves
    // nothing armed.
    graceExpired = 0;
    graceRunning = 0;
    alarm(0);
    if (seconds == 0)
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = graceAlarm;
    /* Not while the reaper takes a pid out of the table. */
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGCHLD);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    // Set before alarm(), so the first signal is not ignored.
    graceRunning = 1;
    alarm(seconds);
}

void guardNetworkChild(int pid)
{
    sigset_t alrm, saved;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    // With SIGALRM blocked, the deadline cannot pass between storing the pid and checking
    // graceExpired.
    sigprocmask(SIG_BLOCK, &alrm, &saved);
    guardedPid = pid;
    if (graceExpired)
        endGuardedChild();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void stopLoginGrace(void)
{
    graceRunning = 0;
    alarm(0);
    guardedPid = 0;
}

void endLoginGrace(void)
{
    graceRunning = 0;
    alarm(0);
    tellListener(NOTICE_AUTHENTICATED, nullptr);
}

int loginGraceExpired(void)
{
    return graceExpired;
}
