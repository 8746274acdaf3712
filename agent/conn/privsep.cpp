#include "agent/conn/privsep.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "agent/conn/agentprop.h"
#include "agent/config/config.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

volatile sig_atomic_t signalFlag = 0;

ChildTable *requestChildren = nullptr;

ChildWaits childWaits = {61, 2000, 1000};

/* Pieces the time zone file is copied in. */
static const size_t LOCALTIME_PIECE = 4096;

/* ---- tables of child processes ---- */

int newChildTable(ChildTable **out, u32 size, const char *label)
{
    *out = nullptr;
    ChildTable *t = (ChildTable *)allocZeroedInstance(sizeof(ChildTable), label);
    if (!t)
        return 1;
    t->pids = (volatile int *)allocZeroedInstance((size ? size : 1) * sizeof(int), label);
    if (!t->pids) {
        free(t);
        return 1;
    }
    for (u32 i = 0; i < size; i++)
        t->pids[i] = -1;
    t->size = size;
    *out = t;
    return 0;
}

void freeChildTable(ChildTable *table)
{
    if (!table)
        return;
    free((void *)table->pids);
    free(table);
}

int addChildPid(ChildTable *table, int pid)
{
    for (u32 i = 0; i < table->size; i++) {
        if (table->pids[i] == -1) {
            table->pids[i] = pid;
            table->count = table->count + 1;
            return 0;
        }
    }
    return 1;
}

int childTableHas(const ChildTable *table, int pid)
{
    if (!table || pid <= 0)
        return 0;
    for (u32 i = 0; i < table->size; i++)
        if (table->pids[i] == pid)
            return 1;
    return 0;
}

int reapChild(ChildTable *table)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return 0;
        for (u32 i = 0; table && i < table->size; i++) {
            if (table->pids[i] == pid) {
                table->pids[i] = -1;
                table->count = table->count - 1;
                break;
            }
        }
        return (int)pid;
    }
}

int initRequestChildren(u32 maxclients)
{
    freeRequestChildren();
    return newChildTable(&requestChildren, maxclients + 1, "requestChildren");
}

void freeRequestChildren(void)
{
    freeChildTable(requestChildren);
    requestChildren = nullptr;
}

void privSepSIGCHLDHandler(int)
{
    int saved = errno;
    while (reapChild(requestChildren) > 0)
        ;
    errno = saved;
}

/* ---- confined children ---- */

int checkSafeDir(const char *dir)
{
    struct stat st;
    if (lstat(dir, &st) != 0) {
        logErrno(0, errno, "unprivileged child directory (%s) not usable", dir);
        return 1;
    }
    /* A directory the child (or anyone but root) can write would let it
     * plant files that root later opens there. */
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IWOTH) ||
        ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
        logMessage(0, "unprivileged child directory (%s) must be a directory owned by root and "
                      "writable by no one else",
                   dir);
        return 1;
    }
    return 0;
}

static void installSigchldHandler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = privSepSIGCHLDHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

/* Logs a failed confinement step and ends the child. */
[[noreturn]] static void confinementFailed(const char *what)
{
    logErrno(0, errno, "%s", what);
    _exit(1);
}

/* chroot, one group, then the ids for good; the child ends when any step
 * fails or the old ids can be had back. */
static void dropPrivileges(const AgentOptions *o)
{
    const uid_t uid = (uid_t)o->childuid;
    const gid_t gid = (gid_t)o->childgid;
    char what[CONFIG_PATH_SIZE + 16];

    snprintf(what, sizeof what, "chroot(\"%s\")", o->safedir);
    if (chroot(o->safedir) != 0)
        confinementFailed(what);
    if (chdir("/") != 0)
        confinementFailed("chdir(\"/\")");
    gid_t groups[1] = {gid};
    if (setgroups(1, groups) != 0)
        confinementFailed("setgroups");
    if (setresgid(gid, gid, gid) != 0)
        confinementFailed("setresgid");
    if (setresuid(uid, uid, uid) != 0)
        confinementFailed("setresuid");

    gid_t rg, eg, sg;
    uid_t ru, eu, su;
    if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) {
        logMessage(0, "egid incorrect after dropping privileges gid:%u egid:%u (should be %u)",
                   (unsigned)getgid(), (unsigned)getegid(), (unsigned)gid);
        _exit(1);
    }
    if (getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid) {
        logMessage(0, "euid incorrect after dropping privileges uid:%u euid:%u (should be %u)",
                   (unsigned)getuid(), (unsigned)geteuid(), (unsigned)uid);
        _exit(1);
    }
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        logMessage(0, "root privileges could be regained after dropping them");
        _exit(1);
    }
    logDebug(0, "privilege user:group %u:%u", (unsigned)uid, (unsigned)gid);
}

/*
 * Copies the machine's time zone file (opened before the chroot) into the
 * new root.  The zone is already loaded (tzset before the chroot), so this
 * is only for the copy's later readers; a root the child cannot write is
 * the normal case, and nothing here is worth a line to the peer.
 */
static void copyLocaltime(int in)
{
    if (mkdir("/etc", 0700) != 0 && errno != EEXIST)
        logDebug(0, "mkdir failed for etc in chroot, log messages may not have the correct time: %s",
                 strerror(errno));
    int out = open("/etc/localtime", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0)
        logDebug(0, "opening localtime for writing failed, log messages may not have the correct time: %s",
                 strerror(errno));
    if (in >= 0 && out >= 0) {
        char buf[LOCALTIME_PIECE];
        ssize_t r;
        while ((r = safeRead(in, buf, sizeof buf)) > 0)
            if (writeAll(out, buf, (size_t)r) != r)
                break;
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

/* The child's side of forkPrivSepChild. */
static void becomeConfinedChild(ChildPipes *pipes, const AgentOptions *o, bool privileged)
{
    closeFd(pipes->parentRead, "read fd of pipe child wrotes to");
    closeFd(pipes->parentWrite, "write fd of pipe child reads from");
    pipes->parentRead = -1;
    pipes->parentWrite = -1;
    pipes->pid = 0;
    scrubPrivilegedSecrets();

    /* Log times keep the machine's zone after the chroot. */
    tzset();
    int in = open("/etc/localtime", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        logDebug(0, "opening localtime for reading failed, log messages may not have the correct time: %s",
                 strerror(errno));
    if (privileged)
        dropPrivileges(o);
    copyLocaltime(in);
}

int forkPrivSepChild(ChildPipes *pipes)
{
    if (!requestChildren || requestChildren->count >= requestChildren->size) {
        logMessage(0, "max priv sep children (%u) reached", requestChildren ? requestChildren->size : 0);
        return -1;
    }
    const AgentOptions *o = agentOptions;
    if (!o) {
        logMessage(0, "fork of unprivileged child failed: agent options not loaded");
        return -1;
    }
    const bool privileged = getuid() == 0 || geteuid() == 0;
    if (privileged && checkSafeDir(o->safedir))
        return -1;

    installSigchldHandler();
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) {
        logErrno(0, errno, "error creating pipe");
        return -1;
    }
    if (pipe2(down, O_CLOEXEC) != 0) {
        logErrno(0, errno, "error creating pipe");
        close(up[0]);
        close(up[1]);
        return -1;
    }
    pipes->parentRead = up[0];
    pipes->childWrite = up[1];
    pipes->childRead = down[0];
    pipes->parentWrite = down[1];

    /* SIGCHLD waits until the pid is in the table, so a child that dies at
     * once is still taken out of it. */
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &saved);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        logErrno(0, e, "fork of unprivileged child failed");
        for (int fd : {up[0], up[1], down[0], down[1]})
            close(fd);
        pipes->parentRead = pipes->childWrite = pipes->childRead = pipes->parentWrite = -1;
        return -1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        becomeConfinedChild(pipes, o, privileged);
        return 0;
    }
    addChildPid(requestChildren, (int)pid);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    closeFd(pipes->childWrite, "write fd of pipe parent reads from");
    closeFd(pipes->childRead, "read fd of pipe parent writes to");
    pipes->childWrite = -1;
    pipes->childRead = -1;
    pipes->pid = (int)pid;
    logDebug(0, "Network child is on pid %ld", (long)pid);
    return 1;
}

/* ---- pipe framing ---- */

static int tell(int fd, u32 code, const char *failure)
{
    if (writeCode(fd, code)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

static int tellMessage(int fd, const void *bytes, u32 len, const char *failure)
{
    if (writeMessage(fd, bytes, len)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

int tellParent(ChildPipes *pipes, u32 code)
{
    return tell(pipes->childWrite, code, "tell parent write failed");
}

int tellChild(ChildPipes *pipes, u32 code)
{
    return tell(pipes->parentWrite, code, "tell child write failed");
}

int tellParentMessage(ChildPipes *pipes, const void *bytes, u32 len)
{
    return tellMessage(pipes->childWrite, bytes, len, "tell parent write failed");
}

int tellChildMessage(ChildPipes *pipes, const void *bytes, u32 len)
{
    return tellMessage(pipes->parentWrite, bytes, len, "tell child write failed");
}

int readCode(int fd, u32 *code)
{
    u8 be[4];
    ssize_t r = fullRead(fd, be, 4);
    if (r < 0) {
        logErrno(0, errno, "read error while reading integer");
        return 1;
    }
    if (r != 4) {
        logMessage(0, "reading integer did not complete (expected %d) (read %d)", 4, (int)r);
        return 1;
    }
    *code = getUINT32BE(be);
    return 0;
}

int readMessage(int fd, void *buf, u32 cap, u32 *len)
{
    u32 n;
    if (readCode(fd, &n))
        return 1;
    if (n > cap)
        return 1;
    ssize_t r = fullRead(fd, buf, n);
    if (r < 0) {
        logErrno(0, errno, "read error while reading message");
        return 1;
    }
    if ((u32)r != n) {
        logMessage(0, "reading message did not complete (expected %d) (read %d)", (int)n, (int)r);
        return 1;
    }
    *len = n;
    return 0;
}

static const char FROM_PARENT[] = "error reading data from parent";
static const char FROM_CHILD[] = "error reading data from child";

static int readCodeNamed(int fd, u32 *code, const char *failure)
{
    if (readCode(fd, code)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

static int readMessageNamed(int fd, void *buf, u32 cap, u32 *len, const char *failure)
{
    if (readMessage(fd, buf, cap, len)) {
        logMessage(0, "%s", failure);
        return 1;
    }
    return 0;
}

int readCodeFromParent(ChildPipes *pipes, u32 *code)
{
    return readCodeNamed(pipes->childRead, code, FROM_PARENT);
}

int readCodeFromChild(ChildPipes *pipes, u32 *code)
{
    return readCodeNamed(pipes->parentRead, code, FROM_CHILD);
}

int readMessageFromParent(ChildPipes *pipes, void *buf, u32 cap, u32 *len)
{
    return readMessageNamed(pipes->childRead, buf, cap, len, FROM_PARENT);
}

int readMessageFromChild(ChildPipes *pipes, void *buf, u32 cap, u32 *len)
{
    return readMessageNamed(pipes->parentRead, buf, cap, len, FROM_CHILD);
}

/* ---- waits ---- */

/* poll() for input on fd for at most ms: 1 readable (or closed), 0 time-out,
 * -1 failure (errno set).  An interrupted poll counts as a time-out, so the
 * callers look at the child table again. */
static int pollInput(int fd, u32 ms)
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

int waitForChild(ChildPipes *pipes)
{
    for (;;) {
        if (checkChildExitPID(pipes))
            return childGone(pipes);
        int rc = pollInput(pipes->parentRead, childWaits.inputPollMillis);
        if (rc < 0) {
            logErrno(0, errno, "select waiting for input from child failed in waitForChild");
            return 1;
        }
        if (rc > 0)
            return checkChildExitPID(pipes) ? childGone(pipes) : 0;
    }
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

/* Sleeps ms, waking early only when pid has left the table. */
static void sleepWhileAlive(int pid, u32 ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        if (!childTableHas(requestChildren, pid))
            return;
}

int waitForChildExit(int pid)
{
    if (pid <= 0 || !childTableHas(requestChildren, pid))
        return 0;
    const int seconds = (int)(((u64)childWaits.exitPolls * childWaits.exitPollMillis + 999) / 1000);
    logDebug(0, "parent done, waiting (%d) seconds for child to exit", seconds);
    for (u32 i = 0; i < childWaits.exitPolls; i++) {
        if (!childTableHas(requestChildren, pid))
            return 0;
        sleepWhileAlive(pid, childWaits.exitPollMillis);
    }
    if (childTableHas(requestChildren, pid)) {
        logMessage(1, "timed out waiting for child to exit after (%d) seconds", seconds);
        logMessage(1, "killing child (%u)", (unsigned)pid);
        kill(pid, SIGKILL);
    }
    return 0;
}

/* ---- keep-alive process ---- */

[[noreturn]] static void runKeepAlive(int readFd, int sock, u32 seconds)
{
    setProcTitle("%s", "[keep alive]");
    u64 ms = (u64)seconds * 1000;
    for (;;) {
        int rc = pollInput(readFd, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)ms);
        if (rc != 0)
            _exit(0);
        if (sendCode(sock, PROT_WAIT))
            _exit(0);
    }
}

int startKeepAlive(KeepAlive *ka, int sock, u32 seconds)
{
    ka->writeFd = 0;
    ka->pid = 0;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        logErrno(0, errno, "Could not create pipe for KeepAlive.");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        logErrno(0, errno, "Could not create pipe for KeepAlive.");
        close(p[0]);
        close(p[1]);
        return 1;
    }
    if (pid == 0) {
        close(p[1]);
        runKeepAlive(p[0], sock, seconds);
    }
    close(p[0]);
    ka->writeFd = p[1];
    ka->pid = (int)pid;
    return 0;
}

int stopKeepAlive(KeepAlive *ka)
{
    int rc = 0;
    if (ka->pid > 0) {
        if (close(ka->writeFd) != 0) {
            logErrno(0, errno, "Could not stop KeepAlive on fd %d.", ka->writeFd);
            /* It would never see the end of the pipe. */
            kill(ka->pid, SIGKILL);
            rc = 1;
        }
        /* A SIGCHLD handler may have reaped it already (ECHILD). */
        while (waitpid(ka->pid, nullptr, 0) < 0 && errno == EINTR)
            ;
    }
    ka->writeFd = 0;
    ka->pid = 0;
    return rc;
}
