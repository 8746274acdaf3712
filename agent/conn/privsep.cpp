#include "agent/conn/privsep.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/conn/children.h"
#include "runtime/compat.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/shm.h"

/* Pieces the time zone file is copied in. */
static const size_t LOCALTIME_PIECE = 4096;

int checkSafeDir(const char *dir)
{
    struct stat st;
    if (lstat(dir, &st) != 0) {
        logErrno(0, errno, "unprivileged child directory (%s) not usable", dir);
        return 1;
    }
    /* A directory the child (or anyone but root) can write would let it
     * plant files that root later opens there.  Only the directory itself
     * is looked at (lstat: a symbolic link to one is refused). */
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IWOTH) ||
        ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
        logMessage(0, "unprivileged child directory (%s) must be a directory (not a symbolic link to one) owned "
                      "by root, writable by no user but root and no group but root's",
                   dir);
        return 1;
    }
    return 0;
}

/* Logs a failed confinement step and ends the child. */
[[noreturn]] static void confinementFailed(const char *what)
{
    logErrno(0, errno, "%s", what);
    _exit(1);
}

/* chroot, one group, the ids for good, then no longer dumpable; the child
 * ends when any step fails or the old ids can be had back. */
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
    /* Every confined child runs as the same uid: not dumpable, no other
     * one can ptrace this one or read its memory, whatever
     * fs.suid_dumpable made of the id change. */
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        confinementFailed("prctl(PR_SET_DUMPABLE, 0)");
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

/* Closes every descriptor but the standard three, the child's pipe ends,
 * keep and the shared pools' own; the child ends when one cannot be
 * closed. */
static void closeOtherDescriptors(const ChildPipes *pipes, const int *keep, u32 keepCount)
{
    std::vector<int> kept = {pipes->childRead, pipes->childWrite};
    kept.insert(kept.end(), keep, keep + keepCount);
    if (closeDescriptorsKeepingLog(kept.data(), (u32)kept.size())) {
        logErrno(0, errno, "closing the descriptors of the unprivileged child failed");
        _exit(1);
    }
}

/* The child's side of forkPrivSepChild. */
static void becomeConfinedChild(ChildPipes *pipes, const int *keep, u32 keepCount, const AgentOptions *o,
                                bool privileged)
{
    /* The system's own message, typo included. */
    closeFd(pipes->parentRead, "read fd of pipe child wrotes to");
    closeFd(pipes->parentWrite, "write fd of pipe child reads from");
    pipes->parentRead = -1;
    pipes->parentWrite = -1;
    pipes->pid = 0;
    scrubPrivilegedSecrets();
    closeOtherDescriptors(pipes, keep, keepCount);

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

int forkPrivSepChild(ChildPipes *pipes, const int *keep, u32 keepCount)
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

    installPrivSepSIGCHLDHandler();
    int up[2], down[2];
    if (compatPipeCloexec(up) != 0) {
        logErrno(0, errno, "error creating pipe");
        return -1;
    }
    if (compatPipeCloexec(down) != 0) {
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
        becomeConfinedChild(pipes, keep, keepCount, o, privileged);
        return 0;
    }
    addChildPid(requestChildren, (int)pid);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    /* The child may write every pool this process has: from now on they
     * hold only bytes for this side (runtime/shm.h). */
    markShmPoolsShared();
    closeFd(pipes->childWrite, "write fd of pipe parent reads from");
    closeFd(pipes->childRead, "read fd of pipe parent writes to");
    pipes->childWrite = -1;
    pipes->childRead = -1;
    pipes->pid = (int)pid;
    logDebug(0, "Network child is on pid %ld", (long)pid);
    return 1;
}
