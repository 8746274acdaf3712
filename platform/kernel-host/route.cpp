/*
 * libkhroute.so: the routing client, preloaded (LD_PRELOAD) into a
 * process that uses the kernel host's character devices, such as the
 * agent.  With QUILLAN_HOST_SOCKET naming the host's socket:
 *
 * - open of a character device node whose major has no driver in this
 *   kernel (the open fails with ENXIO or ENODEV) opens it in the host
 *   instead: the descriptor is a connection to the host (one open file);
 * - ioctl, mmap, munmap and close on such a descriptor go to the host;
 *   the mapped pages are the host's own pages, mapped from its page arena;
 * - /proc/modules (fopen or open) reads the host's modules list, empty
 *   when the host does not run.
 *
 * Everything else goes to the system unchanged, and without the variable
 * nothing is routed.  A descriptor is recognised by its peer, the host's
 * socket, so copies made by dup and fork are routed too.  What is not
 * modelled: read, write and poll on a routed descriptor (they reach the
 * socket), fstat (it shows a socket), and munmap of part of a mapping.
 *
 * Built with KHROUTE_LINKED, the same client is linked into a static
 * program (which nothing can preload): its open, openat, fopen, ioctl,
 * mmap, munmap and close are found before the C library's (musl, whose
 * own calls to the kernel do not go through these names), and it reaches
 * the system with its own system calls, as preloaded.  Such a program runs
 * on old kernels (the launcher of platform/oldkernel imitates them), so the
 * client's own calls are ones 2.6.8 has: open and stat rather than openat
 * and fstatat for a path from the working folder or the root, a file in the
 * temporary folder where memfd_create is missing.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/kernel-host/khwire.h"

namespace {

#define PAGE 4096UL
#define MODULES_LIST "/proc/modules"
#define MAX_MAPPINGS 64

struct Mapping {
    unsigned long addr;
    unsigned long len;
    pid_t creator;
    int lease; /* held while this process maps the pages */
    int conn;  /* the mapping's own reference on the open file */
};

Mapping mappings[MAX_MAPPINGS];
pthread_mutex_t mappingsLock = PTHREAD_MUTEX_INITIALIZER;

/* The system calls themselves: never through this library again. */
int rawOpenat(int dirfd, const char *path, int flags, mode_t mode)
{
    if (dirfd == AT_FDCWD || (path && path[0] == '/'))
        return (int)syscall(SYS_open, path, flags, mode);
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

int rawStatat(int dirfd, const char *path, struct stat *st)
{
    if (dirfd == AT_FDCWD || (path && path[0] == '/'))
        return (int)syscall(SYS_stat, path, st);
    return (int)syscall(SYS_newfstatat, dirfd, path, st, 0);
}

int rawClose(int fd)
{
    return (int)syscall(SYS_close, fd);
}

void *rawMmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
    return r < 0 && r > -4096 ? MAP_FAILED : (void *)r;
}

int rawMunmap(void *addr, size_t len)
{
    return (int)syscall(SYS_munmap, addr, len);
}

const char *hostSocket(void)
{
    const char *s = getenv(KH_SOCKET_ENV);
    return s && *s && strlen(s) < sizeof(((struct sockaddr_un *)nullptr)->sun_path) ? s : nullptr;
}

/* A descriptor connected to the host: one of its open files. */
bool isRouted(int fd)
{
    const char *host = hostSocket();
    if (!host || fd < 0)
        return false;
    int saved = errno;
    struct sockaddr_un a;
    socklen_t len = sizeof(a);
    memset(&a, 0, sizeof(a));
    bool routed = getpeername(fd, (struct sockaddr *)&a, &len) == 0 && a.sun_family == AF_UNIX &&
                  strncmp(a.sun_path, host, sizeof(a.sun_path)) == 0;
    errno = saved;
    return routed;
}

/* A new connection to the host, or -1 with errno. */
int connectHost(bool cloexec)
{
    const char *host = hostSocket();
    int s = socket(AF_UNIX, SOCK_SEQPACKET | (cloexec ? SOCK_CLOEXEC : 0), 0);
    if (s < 0)
        return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, host, strlen(host));
    if (connect(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
        int e = errno;
        rawClose(s);
        errno = e;
        return -1;
    }
    return s;
}

struct Answer {
    KhReply head;
    int64_t offsets[KH_MAX_PAGES];
    char text[KH_MAX_TEXT + 1];
    int fds[KH_MAX_FDS];
    int nfds;
};

/* Reads one reply from sock into a: 0, or -1 (the host is gone). */
int readAnswer(int sock, Answer *a)
{
    static thread_local char buf[KH_MAX_MESSAGE];
    ssize_t n = khRecv(sock, buf, sizeof(buf), a->fds, &a->nfds, nullptr);
    if (n < (ssize_t)sizeof(KhReply)) {
        for (int i = 0; i < a->nfds; i++)
            rawClose(a->fds[i]);
        a->nfds = 0;
        return -1;
    }
    memcpy(&a->head, buf, sizeof(a->head));
    size_t offBytes = (size_t)a->head.count * sizeof(int64_t);
    if (a->head.count > KH_MAX_PAGES || sizeof(KhReply) + offBytes + a->head.textLen > (size_t)n ||
        a->head.textLen > KH_MAX_TEXT)
        return -1;
    memcpy(a->offsets, buf + sizeof(KhReply), offBytes);
    memcpy(a->text, buf + sizeof(KhReply) + offBytes, a->head.textLen);
    a->text[a->head.textLen] = 0;
    return 0;
}

/*
 * One request on an open file, answered on a socket of its own (so that
 * processes sharing the connection never read each other's answers):
 * 0 with the answer in *a, or -1 with errno.
 */
int ask(int conn, uint32_t op, const uint64_t *args, int nargs, Answer *a)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    KhRequest req;
    memset(&req, 0, sizeof(req));
    req.op = op;
    for (int i = 0; i < nargs; i++)
        req.arg[i] = args[i];
    int rc = khSend(conn, &req, sizeof(req), &pair[1], 1);
    rawClose(pair[1]);
    if (rc == 0)
        rc = readAnswer(pair[0], a);
    rawClose(pair[0]);
    if (rc != 0)
        errno = EIO;
    return rc;
}

/* A new file of the temporary folder that no name reaches, for a kernel without memfd_create. */
int unlinkedFile(bool cloexec)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/khroute.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    // The mark by fcntl: an open flag would be ignored before 2.6.23.
    if (cloexec && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        rawClose(fd);
        return -1;
    }
    return fd;
}

/* The host's modules list, as a descriptor that reads it. */
int modulesList(int flags)
{
    std::string text;
    int s = connectHost(true);
    if (s >= 0) {
        KhRequest req;
        memset(&req, 0, sizeof(req));
        req.op = KH_CTL;
        req.textLen = 7;
        char msg[sizeof(req) + 7];
        memcpy(msg, &req, sizeof(req));
        memcpy(msg + sizeof(req), "modules", 7);
        Answer *a = new Answer;
        if (khSend(s, msg, sizeof(msg), nullptr, 0) == 0 && readAnswer(s, a) == 0)
            text = a->text;
        delete a;
        rawClose(s);
    }
    int fd = memfd_create("modules", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0 && errno == ENOSYS)
        fd = unlinkedFile(flags & O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size() || lseek(fd, 0, SEEK_SET) != 0) {
        rawClose(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

bool isModulesList(const char *path)
{
    return hostSocket() && path && strcmp(path, MODULES_LIST) == 0;
}

/* The open of a device node that this kernel has no driver for, in the host. */
int openInHost(int dirfd, const char *path, int flags, int failedErrno)
{
    struct stat st;
    if (!hostSocket() || rawStatat(dirfd, path, &st) != 0 || !S_ISCHR(st.st_mode)) {
        errno = failedErrno;
        return -1;
    }
    int conn = connectHost(flags & O_CLOEXEC);
    if (conn < 0) {
        errno = ENXIO; /* no host: no driver */
        return -1;
    }
    KhRequest req;
    memset(&req, 0, sizeof(req));
    req.op = KH_OPEN;
    req.arg[0] = major(st.st_rdev);
    req.arg[1] = minor(st.st_rdev);
    req.arg[2] = (uint64_t)(flags & O_ACCMODE);
    Answer *a = new Answer;
    int rc = khSend(conn, &req, sizeof(req), nullptr, 0) == 0 ? readAnswer(conn, a) : -1;
    int64_t result = rc == 0 ? a->head.result : -ENXIO;
    delete a;
    if (result < 0) {
        rawClose(conn);
        errno = (int)-result;
        return -1;
    }
    return conn;
}

int doOpenat(int dirfd, const char *path, int flags, mode_t mode)
{
    if (isModulesList(path))
        return modulesList(flags);
    int fd = rawOpenat(dirfd, path, flags, mode);
    if (fd >= 0 || (errno != ENXIO && errno != ENODEV))
        return fd;
    return openInHost(dirfd, path, flags, errno);
}

/* Closes a connection to the host, and waits until the host has seen it go when it was the last. */
int closeRouted(int fd)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return rawClose(fd);
    KhRequest req;
    memset(&req, 0, sizeof(req));
    req.op = KH_CLOSE;
    int sent = khSend(fd, &req, sizeof(req), &pair[1], 1);
    rawClose(pair[1]);
    int rc = rawClose(fd);
    if (sent == 0) {
        char buf[sizeof(KhReply)];
        int fds[KH_MAX_FDS], nfds = 0;
        khRecv(pair[0], buf, sizeof(buf), fds, &nfds, nullptr);
        for (int i = 0; i < nfds; i++)
            rawClose(fds[i]);
    }
    rawClose(pair[0]);
    return rc;
}

mode_t modeArg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

void *mmapRouted(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    unsigned long size = (len + PAGE - 1) & ~(PAGE - 1);
    if (!size || (off & (off_t)(PAGE - 1))) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // The addresses first: the host makes its mapping there.
    void *at = rawMmap(addr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (flags & MAP_FIXED),
                       -1, 0);
    if (at == MAP_FAILED)
        return MAP_FAILED;
    uint64_t args[5] = {(uint64_t)(unsigned long)at, size,
                        (uint64_t)((prot & PROT_READ ? 1 : 0) | (prot & PROT_WRITE ? 2 : 0)),
                        (uint64_t)((flags & MAP_SHARED ? 1 : 0) | (flags & MAP_PRIVATE ? 2 : 0)),
                        (uint64_t)off / PAGE};
    Answer *a = new Answer;
    int rc = ask(fd, KH_MMAP, args, 5, a);
    if (rc != 0 || a->head.result < 0 || a->nfds != 2 || a->head.count != size / PAGE) {
        int e = rc == 0 && a->head.result < 0 ? (int)-a->head.result : EIO;
        bool made = rc == 0 && a->head.result >= 0;
        for (int i = 0; i < a->nfds; i++)
            rawClose(a->fds[i]);
        if (made) {
            uint64_t undo[2] = {(uint64_t)(unsigned long)at, size};
            ask(fd, KH_VMCLOSE, undo, 2, a);
            for (int i = 0; i < a->nfds; i++)
                rawClose(a->fds[i]);
        }
        delete a;
        rawMunmap(at, size);
        errno = e;
        return MAP_FAILED;
    }
    int arena = a->fds[0], lease = a->fds[1];
    // Private mappings of the arena: they show the host's pages as kernel code changes them.
    int mapProt = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
    bool ok = true;
    for (unsigned long i = 0; ok && i < a->head.count;) {
        if (a->offsets[i] < 0) {
            i++;
            continue;
        }
        unsigned long run = 1;
        while (i + run < a->head.count && a->offsets[i + run] == a->offsets[i] + (int64_t)(run * PAGE))
            run++;
        ok = rawMmap((char *)at + i * PAGE, run * PAGE, mapProt, MAP_PRIVATE | MAP_FIXED, arena,
                     (off_t)a->offsets[i]) != MAP_FAILED;
        i += run;
    }
    rawClose(arena);
    delete a;
    int conn = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    pthread_mutex_lock(&mappingsLock);
    int slot = -1;
    for (int i = 0; i < MAX_MAPPINGS && slot < 0; i++)
        if (!mappings[i].addr)
            slot = i;
    if (ok && conn >= 0 && slot >= 0)
        mappings[slot] = {(unsigned long)at, size, getpid(), lease, conn};
    pthread_mutex_unlock(&mappingsLock);
    if (!ok || conn < 0 || slot < 0) {
        // Undone as the caller's munmap would undo it.
        uint64_t undo[2] = {(uint64_t)(unsigned long)at, size};
        Answer *u = new Answer;
        ask(fd, KH_VMCLOSE, undo, 2, u);
        delete u;
        rawMunmap(at, size);
        rawClose(lease);
        if (conn >= 0)
            rawClose(conn);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return at;
}

}  // namespace

/* ioctl's request: glibc's unsigned long, musl's int. */
#ifdef __GLIBC__
typedef unsigned long IoctlRequest;
#else
typedef int IoctlRequest;
#endif

#ifdef KHROUTE_LINKED
/* fopen's flags for open, as the C library has them. */
static int fopenFlags(const char *mode)
{
    int flags = strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    return flags;
}
#endif

extern "C" {

/* The opens with a mode argument: it is there only with O_CREAT or O_TMPFILE. */
#define OPEN_WITH_MODE(dirfd)                          \
    va_list ap;                                        \
    va_start(ap, flags);                               \
    mode_t mode = modeArg(flags, ap);                  \
    va_end(ap);                                        \
    return doOpenat((dirfd), path, flags, mode)

int open(const char *path, int flags, ...)
{
    OPEN_WITH_MODE(AT_FDCWD);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_WITH_MODE(dirfd);
}

#ifndef KHROUTE_LINKED
int open64(const char *path, int flags, ...)
{
    OPEN_WITH_MODE(AT_FDCWD);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    OPEN_WITH_MODE(dirfd);
}

int __open_2(const char *path, int flags)
{
    return doOpenat(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return doOpenat(AT_FDCWD, path, flags, 0);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return doOpenat(dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return doOpenat(dirfd, path, flags, 0);
}
#endif

static FILE *fopenWith(const char *name, const char *path, const char *mode)
{
    if (isModulesList(path) && mode[0] == 'r') {
        int fd = modulesList(strchr(mode, 'e') ? O_CLOEXEC : 0);
        FILE *f = fd < 0 ? nullptr : fdopen(fd, mode);
        if (!f && fd >= 0)
            rawClose(fd);
        return f;
    }
#ifdef KHROUTE_LINKED
    // As the C library's own: the file opened, then a stream on it (with
    // 'e', fdopen sets FD_CLOEXEC, which an old kernel's open ignores).
    (void)name;
    if (!strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = rawOpenat(AT_FDCWD, path, fopenFlags(mode), 0666);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, mode);
    if (!f && fd >= 0) {
        int e = errno;
        rawClose(fd);
        errno = e;
    }
    return f;
#else
    typedef FILE *(*Fopen)(const char *, const char *);
    Fopen next = (Fopen)dlsym(RTLD_NEXT, name);
    if (!next) {
        errno = ENOSYS;
        return nullptr;
    }
    return next(path, mode);
#endif
}

FILE *fopen(const char *path, const char *mode)
{
    return fopenWith("fopen", path, mode);
}

#ifndef KHROUTE_LINKED
FILE *fopen64(const char *path, const char *mode)
{
    return fopenWith("fopen64", path, mode);
}
#endif

int ioctl(int fd, IoctlRequest request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // The descriptor's own flags are the system's business, as the VFS's are.
    if (request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC || !isRouted(fd))
        return (int)syscall(SYS_ioctl, fd, (unsigned long)(unsigned)request, arg);
    uint64_t args[2] = {(uint32_t)request, (uint64_t)(unsigned long)arg};
    Answer *a = new Answer;
    int rc = ask(fd, KH_IOCTL, args, 2, a);
    int64_t result = rc == 0 ? a->head.result : -EIO;
    delete a;
    if (result < 0) {
        errno = (int)-result;
        return -1;
    }
    return (int)result;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (!(flags & MAP_ANONYMOUS) && isRouted(fd))
        return mmapRouted(addr, len, prot, flags, fd, off);
    return rawMmap(addr, len, prot, flags, fd, off);
}

#ifndef KHROUTE_LINKED
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap(addr, len, prot, flags, fd, off);
}
#endif

int munmap(void *addr, size_t len)
{
    unsigned long a = (unsigned long)addr, size = (len + PAGE - 1) & ~(PAGE - 1);
    Mapping m = {0, 0, 0, -1, -1};
    pthread_mutex_lock(&mappingsLock);
    for (int i = 0; i < MAX_MAPPINGS; i++) {
        if (mappings[i].addr && mappings[i].addr == a && mappings[i].len == size) {
            m = mappings[i];
            mappings[i] = {0, 0, 0, -1, -1};
            break;
        }
    }
    pthread_mutex_unlock(&mappingsLock);
    if (!m.addr)
        return rawMunmap(addr, len);
    // The process that made the mapping closes the kernel's mapping; a
    // copy inherited by fork only lets its pages go.
    if (m.creator == getpid()) {
        uint64_t args[2] = {a, size};
        Answer *ans = new Answer;
        ask(m.conn, KH_VMCLOSE, args, 2, ans);
        delete ans;
    }
    int rc = rawMunmap(addr, len);
    rawClose(m.lease);
    closeRouted(m.conn);
    return rc;
}

int close(int fd)
{
    if (isRouted(fd))
        return closeRouted(fd);
    return (int)syscall(SYS_close, fd);
}

}  // extern "C"
