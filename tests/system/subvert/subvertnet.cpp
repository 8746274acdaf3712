/*
 * A subverted network child, for tests only: preloaded into vornad, it does
 * nothing until the process runs as the unprivileged user (65534, the
 * confined children), and there only once the child has passed PROT_AUTH_OK
 * to the server, on a connection from an address that VORNAD_SUBVERT names
 * ("127.0.0.2:code,127.0.0.3:body" ...; others are served as usual).  Then
 * it turns on its parent, as the name after the address says:
 *
 *   code   writes PROT_VERSION on the pipe to the parent, without the value
 *   body   writes PROT_ENCRYPTED_MSG and a length of 262144, without a body
 *   lock   takes the log queue's lock (the pool's lock file) and keeps it
 *
 * and goes silent for good (pause), holding whatever it holds, until it is
 * killed; or
 *
 *   deaf   makes the pipe from its parent as small as it goes, passes on
 *          to its parent every byte the server sends (the relay frames a
 *          message from the server the same way on the pipe) and never
 *          reads its parent's pipe again
 *
 * The child is chrooted, so it finds its descriptors by what they are: the
 * parent's pipe is the one write-only FIFO, the lock file the one
 * read-write regular file, the server's the one socket.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const uid_t CONFINED_UID = 65534;
static const unsigned char AUTH_OK[4] = {0xe1, 0xe7, 0xe6, 0x01};
static const int MAX_FD = 256;

typedef ssize_t (*WriteFunc)(int, const void *, size_t);

static WriteFunc realWrite(void)
{
    static WriteFunc f = nullptr;
    if (!f)
        f = (WriteFunc)dlsym(RTLD_NEXT, "write");
    return f;
}

/* The first descriptor whose file has type mode and open flags access. */
static int findFd(mode_t mode, int access)
{
    for (int fd = 3; fd < MAX_FD; fd++) {
        struct stat st;
        if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != mode)
            continue;
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_ACCMODE) == access)
            return fd;
    }
    return -1;
}

/* The server's socket: the one TCP connection over IPv4 (syslog's socket
 * is a local one). */
static int findServerSocket(void)
{
    for (int fd = 3; fd < MAX_FD; fd++) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        if (getpeername(fd, (struct sockaddr *)&peer, &len) == 0 && peer.sin_family == AF_INET)
            return fd;
    }
    return -1;
}

[[noreturn]] static void turn(const char *how)
{
    if (strcmp(how, "deaf") == 0) {
        int sock = findServerSocket();
        int up = findFd(S_IFIFO, O_WRONLY);
        /* The pipe from the parent as small as it goes: a few answers
         * fill it. */
        int down = findFd(S_IFIFO, O_RDONLY);
        if (down >= 0)
            fcntl(down, F_SETPIPE_SZ, 4096);
        char buf[65536];
        ssize_t n;
        while (sock >= 0 && up >= 0 && (n = read(sock, buf, sizeof buf)) > 0)
            if (realWrite()(up, buf, (size_t)n) != n)
                break;
    } else if (strcmp(how, "lock") == 0) {
        int fd = findFd(S_IFREG, O_RDWR);
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd >= 0)
            fcntl(fd, F_SETLKW, &fl);
    } else {
        static const unsigned char code[4] = {0xe1, 0xe7, 0xe6, 0x07};
        static const unsigned char body[8] = {0xe1, 0xe7, 0xe5, 0xf5, 0x00, 0x04, 0x00, 0x00};
        const bool isBody = strcmp(how, "body") == 0;
        int fd = findFd(S_IFIFO, O_WRONLY);
        if (fd >= 0)
            realWrite()(fd, isBody ? body : code, isBody ? sizeof body : sizeof code);
    }
    for (;;)
        pause();
}

/* What VORNAD_SUBVERT says for the peer of sock: "code", "body", "lock",
 * or "" for a connection left alone. */
static void modeFor(int sock, char *mode, size_t size)
{
    mode[0] = 0;
    const char *list = getenv("VORNAD_SUBVERT");
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    char addr[INET_ADDRSTRLEN];
    if (!list || getpeername(sock, (struct sockaddr *)&peer, &len) != 0 || peer.sin_family != AF_INET ||
        !inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr))
        return;
    const size_t alen = strlen(addr);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        const size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > alen + 1 && strncmp(p, addr, alen) == 0 && p[alen] == ':' && n - alen - 1 < size) {
            memcpy(mode, p + alen + 1, n - alen - 1);
            mode[n - alen - 1] = 0;
            return;
        }
        p += n + (end ? 1 : 0);
    }
}

/* After the child passed PROT_AUTH_OK to the server on fd: turns, when
 * its peer is named. */
static void afterSocketWrite(int fd, const void *buf, size_t n, ssize_t r)
{
    if (r == 4 && n == 4 && memcmp(buf, AUTH_OK, 4) == 0 && getuid() == CONFINED_UID) {
        struct stat st;
        char how[16];
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            modeFor(fd, how, sizeof how);
            if (how[0])
                turn(how);
        }
    }
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    ssize_t r = realWrite()(fd, buf, n);
    afterSocketWrite(fd, buf, n, r);
    return r;
}

typedef ssize_t (*SendFunc)(int, const void *, size_t, int);

extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    static SendFunc real = nullptr;
    if (!real)
        real = (SendFunc)dlsym(RTLD_NEXT, "send");
    ssize_t r = real(fd, buf, n, flags);
    afterSocketWrite(fd, buf, n, r);
    return r;
}
