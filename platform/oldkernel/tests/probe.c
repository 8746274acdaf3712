/*
 * A static program (musl, non-PIE) that makes the calls the launcher's
 * filter judges, straight to the kernel, and prints one line per call:
 * its name and "ok" or the errno's number.  The last line is uname's
 * release.  With an argument it executes that program afterwards (the
 * filter goes with it).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void report(const char *name, long rc)
{
    if (rc < 0)
        printf("%s %d\n", name, errno);
    else
        printf("%s ok\n", name);
}

/* A call that returns a descriptor: reported, and the descriptor closed. */
static void reportFd(const char *name, long rc)
{
    report(name, rc);
    if (rc >= 0)
        close((int)rc);
}

int main(int argc, char **argv)
{
    struct timespec zero = {0, 0};
    int fds[2];
    siginfo_t si;
    unsigned char byte;
    struct utsname u;

    report("getpid", syscall(SYS_getpid));
    reportFd("open", syscall(SYS_open, "/", O_RDONLY | O_DIRECTORY));
    reportFd("openat", syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
    report("waitid", syscall(SYS_waitid, P_ALL, 0, &si, WEXITED | WNOHANG, NULL));
    reportFd("inotify_init", syscall(SYS_inotify_init));
    report("ppoll", syscall(SYS_ppoll, NULL, 0, &zero, NULL, 8));
    report("pselect6", syscall(SYS_pselect6, 0, NULL, NULL, NULL, &zero, NULL));
    report("splice", syscall(SYS_splice, -1, NULL, -1, NULL, 1, 0));
    report("pipe2", syscall(SYS_pipe2, fds, O_CLOEXEC));
    reportFd("eventfd2", syscall(SYS_eventfd2, 0, 0));
    report("getrandom", syscall(SYS_getrandom, &byte, 1, 0));
    reportFd("socket", syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
    reportFd("socket_cloexec", syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    report("socketpair_nonblock", syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
    report("fcntl_getfd", syscall(SYS_fcntl, 1, F_GETFD));
    reportFd("fcntl_dupfd_cloexec", syscall(SYS_fcntl, 1, F_DUPFD_CLOEXEC, 3));
    report("x32_getpid", syscall(SYS_getpid | 0x40000000));
    report("uname", uname(&u));
    printf("release %s\n", u.release);
    fflush(stdout);
    if (argc > 1) {
        execv(argv[1], argv + 1);
        perror("probe: execv");
        return 1;
    }
    return 0;
}
