/*
 * System calls that came late to Linux, with a way of doing without them
 * that is as safe, for the oldest kernels the programs run on (2.6.8).
 *
 * Each wrapper first makes the new call; where the kernel answers that it
 * lacks it (ENOSYS, or EINVAL for a flag it does not know) it does the
 * same with calls every 2.6 kernel has, and logs nothing for that.  The
 * answer is the new call's: 0 or a descriptor, -1 with errno set; the
 * caller logs with its own words, as it would for the new call.
 *
 * The *At wrappers name one entry of an open directory.  Without the *at
 * calls they move the process's working directory into that directory
 * (fchdir), use the name relative to it and move back, so the name is
 * looked up in the directory held open and nowhere else: a name holding
 * '/' is refused there (EINVAL), ".." alone is taken.  The working
 * directory is back where it was when the wrapper returns, or, where the
 * way back fails (the directory made unsearchable meanwhile), at "/" with
 * an error line and the wrapper failing (EIO): never left in the other
 * directory.  A process whose working directory it cannot open (O_RDONLY)
 * gets the error.  The working directory and (compatMknodAt) the umask
 * belong to the whole process: no other thread may be running meanwhile.
 *
 * Descriptors made here are close-on-exec whenever O_CLOEXEC (or
 * SOCK_CLOEXEC) is asked for, also on kernels that take the flag and
 * ignore it (before 2.6.23): the mark is set with fcntl as well.
 *
 * The test programs alone can force the old ways: linked with the test
 * switch (runtime/tests/compatswitch.cpp), whose compatOldKernelForced
 * stands in for this file's weak one, they read VORNAD_TEST_OLD_KERNEL,
 * and =1 makes every wrapper take the old way at once, as on 2.6.8,
 * without trying the new call, and open and socket then leave the new
 * flags to fcntl alone, as a kernel that ignores them would.  No program
 * that is installed links the switch, in any configuration: they never
 * read the variable.
 */
#ifndef RUNTIME_COMPAT_H
#define RUNTIME_COMPAT_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

/* True when the old ways are forced: never in the programs; in a test
 * program linked with the test switch, as its environment says. */
bool compatOldKernelForced(void);

/* openat(dir, name, flags, mode); never follows a link where flags hold
 * O_NOFOLLOW. */
int compatOpenAt(int dir, const char *name, int flags, mode_t mode);
/* mkdirat(dir, name, mode). */
int compatMkdirAt(int dir, const char *name, mode_t mode);
/* unlinkat(dir, name, flags): 0 or AT_REMOVEDIR. */
int compatUnlinkAt(int dir, const char *name, int flags);
/* fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW): the link itself. */
int compatLstatAt(int dir, const char *name, struct stat *st);
/* fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW): the link itself. */
int compatLchownAt(int dir, const char *name, uid_t uid, gid_t gid);
/* symlinkat(target, dir, name). */
int compatSymlinkAt(const char *target, int dir, const char *name);
/* mknodat(dir, name, mode, dev) with exactly the permission bits of mode
 * (the umask is out of the way for the call), so that they need not be
 * set afterwards: setting them by name follows a link or opens the node. */
int compatMknodAt(int dir, const char *name, mode_t mode, dev_t dev);
/* utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW).  Before 2.6.22 no call
 * sets a file's times by name without following a link: -1 with ENOSYS. */
int compatLutimesAt(int dir, const char *name, const struct timespec times[2]);
/* futimens(fd, times); before 2.6.22 utimes (to the microsecond) on
 * /proc/self/fd/<fd>, checked to be the open file itself; -1 where /proc
 * is missing (a chroot). */
int compatFutimens(int fd, const struct timespec times[2]);

/* pwritev(fd, iov, count, offset); before 2.6.30 lseek and writev, so
 * only for a descriptor whose file offset nothing else uses meanwhile. */
ssize_t compatPwritev(int fd, const struct iovec *iov, int count, off_t offset);

/* pipe2(fds, O_CLOEXEC). */
int compatPipeCloexec(int fds[2]);
/* socket() and socketpair() with SOCK_CLOEXEC and SOCK_NONBLOCK in type
 * honoured also where the kernel refuses them (before 2.6.27). */
int compatSocket(int domain, int type, int protocol);
int compatSocketpair(int domain, int type, int protocol, int fds[2]);
/* accept4(fd, addr, len, SOCK_CLOEXEC). */
int compatAcceptCloexec(int fd, struct sockaddr *addr, socklen_t *len);
/* fcntl(fd, F_DUPFD_CLOEXEC, 0). */
int compatDupCloexec(int fd);

/* Whether the child pid has exited, without reaping it (waitid with
 * WNOWAIT; before 2.6.9 its state in /proc/<pid>/stat): 1 exited, 0
 * running, -1 when that cannot be told (errno; ECHILD when pid is no
 * child of this process waiting to be reaped). */
int compatChildExited(pid_t pid);

#endif
