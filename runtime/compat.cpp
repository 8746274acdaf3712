#include "runtime/compat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/log.h"

/* The programs' answer: the old ways only where the kernel lacks the new
 * calls.  Weak, so that the test programs' switch can stand in for it. */
__attribute__((weak)) bool compatOldKernelForced(void)
{
    return false;
}

/* The new call answered that the kernel lacks it (or the flag). */
static bool lacking(int rc, bool flagToo)
{
    return rc < 0 && (errno == ENOSYS || (flagToo && errno == EINVAL));
}

/* fd marked close-on-exec; 0, or -1 with errno (fd left open). */
static int setCloexec(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    return fl < 0 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) != 0 ? -1 : 0;
}

/* The descriptor fd (a failure passed on as it is), marked close-on-exec
 * when wanted; a descriptor that cannot be marked is closed: -1. */
static int cloexecIf(int fd, bool wanted)
{
    if (fd >= 0 && wanted && setCloexec(fd) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* Both ends closed, errno kept: -1. */
static int closeBoth(int fds[2])
{
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return -1;
}

/*
 * op() run with the working directory moved into dir, so that name (one
 * entry, no '/') is looked up there; the working directory is back after.
 * When the way back fails (the directory made unsearchable meanwhile, say)
 * the call fails (EIO) whatever op did, and the process moves to "/"
 * rather than stay in dir, where its relative names would land.  makesFd:
 * op's result is a descriptor, closed when the way back fails.
 */
template <typename Op> static int inDir(int dir, const char *name, bool makesFd, Op op)
{
    if (dir == AT_FDCWD)
        return op();
    if (strchr(name, '/') || name[0] == '\0') {
        errno = name[0] == '\0' ? ENOENT : EINVAL;
        return -1;
    }
    int back = cloexecIf(open(".", O_RDONLY | O_DIRECTORY), true);
    if (back < 0)
        return -1;
    if (fchdir(dir) != 0) {
        int e = errno;
        close(back);
        errno = e;
        return -1;
    }
    int rc = op();
    int e = errno;
    if (fchdir(back) != 0) {
        logErrno(0, errno, "could not return to the working directory");
        if (chdir("/") != 0)
            logErrno(0, errno, "could not move to the root directory instead");
        if (makesFd && rc >= 0)
            close(rc);
        close(back);
        errno = EIO;
        return -1;
    }
    close(back);
    errno = e;
    return rc;
}

int compatOpenAt(int dir, const char *name, int flags, mode_t mode)
{
    const bool cloexec = (flags & O_CLOEXEC) != 0;
    if (!compatOldKernelForced()) {
        int fd = openat(dir, name, flags, mode);
        if (!lacking(fd, false))
            return cloexecIf(fd, cloexec);
    }
    /* The flag the old kernel ignores is left to fcntl. */
    const int plain = compatOldKernelForced() ? flags & ~O_CLOEXEC : flags;
    int fd = inDir(dir, name, true, [&] { return open(name, plain, mode); });
    return cloexecIf(fd, cloexec);
}

int compatMkdirAt(int dir, const char *name, mode_t mode)
{
    if (!compatOldKernelForced()) {
        int rc = mkdirat(dir, name, mode);
        if (!lacking(rc, false))
            return rc;
    }
    return inDir(dir, name, false, [&] { return mkdir(name, mode); });
}

int compatUnlinkAt(int dir, const char *name, int flags)
{
    if (!compatOldKernelForced()) {
        int rc = unlinkat(dir, name, flags);
        if (!lacking(rc, false))
            return rc;
    }
    if (flags & ~AT_REMOVEDIR) {
        errno = EINVAL;
        return -1;
    }
    return inDir(dir, name, false, [&] { return (flags & AT_REMOVEDIR) ? rmdir(name) : unlink(name); });
}

int compatLstatAt(int dir, const char *name, struct stat *st)
{
    if (!compatOldKernelForced()) {
        int rc = fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
        if (!lacking(rc, false))
            return rc;
    }
    return inDir(dir, name, false, [&] { return lstat(name, st); });
}

int compatLchownAt(int dir, const char *name, uid_t uid, gid_t gid)
{
    if (!compatOldKernelForced()) {
        int rc = fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW);
        if (!lacking(rc, false))
            return rc;
    }
    return inDir(dir, name, false, [&] { return lchown(name, uid, gid); });
}

int compatSymlinkAt(const char *target, int dir, const char *name)
{
    if (!compatOldKernelForced()) {
        int rc = symlinkat(target, dir, name);
        if (!lacking(rc, false))
            return rc;
    }
    return inDir(dir, name, false, [&] { return symlink(target, name); });
}

int compatMknodAt(int dir, const char *name, mode_t mode, dev_t dev)
{
    const mode_t mask = umask(0);
    int rc = -1;
    if (!compatOldKernelForced())
        rc = mknodat(dir, name, mode, dev);
    if (compatOldKernelForced() || lacking(rc, false))
        rc = inDir(dir, name, false, [&] { return mknod(name, mode, dev); });
    int e = errno;
    umask(mask);
    errno = e;
    return rc;
}

int compatLutimesAt(int dir, const char *name, const struct timespec times[2])
{
    if (compatOldKernelForced()) {
        errno = ENOSYS;
        return -1;
    }
    return (int)syscall(SYS_utimensat, dir, name, times, AT_SYMLINK_NOFOLLOW);
}

int compatFutimens(int fd, const struct timespec times[2])
{
    if (!compatOldKernelForced()) {
        /* The kernel's own answer: a C library may stand in for the call
         * with one that fails otherwise on the kernels without it. */
        int rc = (int)syscall(SYS_utimensat, fd, nullptr, times, 0);
        if (!lacking(rc, false))
            return rc;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct timeval tv[2] = {{times[0].tv_sec, times[0].tv_nsec / 1000}, {times[1].tv_sec, times[1].tv_nsec / 1000}};
    /* /proc must show this very descriptor, not a file that took the
     * name: the link names the open file. */
    struct stat viaProc, held;
    if (fstat(fd, &held) != 0 || stat(path, &viaProc) != 0)
        return -1;
    if (viaProc.st_dev != held.st_dev || viaProc.st_ino != held.st_ino) {
        errno = EXDEV;
        return -1;
    }
    return utimes(path, tv);
}

ssize_t compatPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    if (!compatOldKernelForced()) {
        ssize_t w = pwritev(fd, iov, count, offset);
        if (!(w < 0 && errno == ENOSYS))
            return w;
    }
    if (lseek(fd, offset, SEEK_SET) != offset)
        return -1;
    return writev(fd, iov, count);
}

int compatPipeCloexec(int fds[2])
{
    if (!compatOldKernelForced()) {
        int rc = pipe2(fds, O_CLOEXEC);
        if (!lacking(rc, true))
            return rc;
    }
    if (pipe(fds) != 0)
        return -1;
    if (setCloexec(fds[0]) != 0 || setCloexec(fds[1]) != 0)
        return closeBoth(fds);
    return 0;
}

/* The flags socket() takes in type, set with fcntl on fd; 0 or -1. */
static int applySocketFlags(int fd, int flags)
{
    if ((flags & SOCK_CLOEXEC) && setCloexec(fd) != 0)
        return -1;
    if (flags & SOCK_NONBLOCK) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
            return -1;
    }
    return 0;
}

int compatSocket(int domain, int type, int protocol)
{
    const int flags = type & (SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!compatOldKernelForced() || flags == 0) {
        int fd = socket(domain, type, protocol);
        if (flags == 0 || !lacking(fd, true))
            return cloexecIf(fd, (flags & SOCK_CLOEXEC) != 0);
    }
    int fd = socket(domain, type & ~flags, protocol);
    if (fd >= 0 && applySocketFlags(fd, flags) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int compatSocketpair(int domain, int type, int protocol, int fds[2])
{
    const int flags = type & (SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!compatOldKernelForced() || flags == 0) {
        int rc = socketpair(domain, type, protocol, fds);
        if (flags == 0 || !lacking(rc, true)) {
            if (rc == 0 && (flags & SOCK_CLOEXEC) && (setCloexec(fds[0]) != 0 || setCloexec(fds[1]) != 0))
                return closeBoth(fds);
            return rc;
        }
    }
    if (socketpair(domain, type & ~flags, protocol, fds) != 0)
        return -1;
    if (applySocketFlags(fds[0], flags) != 0 || applySocketFlags(fds[1], flags) != 0)
        return closeBoth(fds);
    return 0;
}

int compatAcceptCloexec(int fd, struct sockaddr *addr, socklen_t *len)
{
    if (!compatOldKernelForced()) {
        int s = accept4(fd, addr, len, SOCK_CLOEXEC);
        if (!lacking(s, true))
            return s;
    }
    return cloexecIf(accept(fd, addr, len), true);
}

int compatDupCloexec(int fd)
{
    if (!compatOldKernelForced()) {
        int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (!lacking(d, true))
            return d;
    }
    return cloexecIf(fcntl(fd, F_DUPFD, 0), true);
}

/* From /proc/<pid>/stat: 1 when the child has exited (a zombie), 0 when it
 * runs, -1 with ECHILD when pid is not a child of ours. */
static int childStateFromProc(pid_t pid)
{
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    FILE *f = fopen(path, "re");
    if (!f) {
        if (errno == ENOENT)
            errno = ECHILD;
        return -1;
    }
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    /* "pid (name) state ppid ...": the name may hold anything, ')' too. */
    const char *close = got ? strrchr(line, ')') : nullptr;
    char state = 0;
    long ppid = 0;
    if (!close || sscanf(close + 1, " %c %ld", &state, &ppid) != 2) {
        errno = EIO;
        return -1;
    }
    if (ppid != (long)getpid()) {
        errno = ECHILD;
        return -1;
    }
    return state == 'Z' || state == 'X' ? 1 : 0;
}

int compatChildExited(pid_t pid)
{
    if (!compatOldKernelForced()) {
        for (;;) {
            siginfo_t info;
            memset(&info, 0, sizeof info);
            int rc = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc == 0)
                return info.si_pid == pid ? 1 : 0;
            if (errno == EINTR)
                continue;
            if (errno != ENOSYS)
                return -1;
            break;
        }
    }
    return childStateFromProc(pid);
}
