/*
 * A subverted confined child, for tests only: preloaded into vornad, it
 * does nothing until the process runs as the unprivileged user (65534, the
 * confined children), and there only on a connection from an address that
 * VORNAD_SUBVERT names ("127.0.0.2:code,127.0.0.3:mute" ...; others are
 * served as usual).  What it turns and when depends on the name after the
 * address.
 *
 * The network child, once it has passed PROT_AUTH_OK to the server:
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
 * The data child of a block restore or backup, where it would start moving
 * data: the restore's child instead of sending PROT_RESTORE_READY to the
 * server, the backup's child once it has read its first order
 * (PROT_BACKUP_INFO_RESPONSE) from its parent.  From then on it touches the
 * server's socket no more, never reads its parent's pipe again, and
 *
 *   mute   says nothing to its parent either (pause)
 *   tick   writes PROT_WAIT on the pipe to its parent every half second
 *   shut   shuts the server's socket down (SHUT_RDWR) first, then as mute
 *
 * until it is killed.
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
#include <time.h>
#include <unistd.h>

static const uid_t CONFINED_UID = 65534;
static const unsigned char AUTH_OK[4] = {0xe1, 0xe7, 0xe6, 0x01};
static const unsigned char RESTORE_READY[4] = {0xe1, 0xe7, 0xe7, 0x81};
static const unsigned char BACKUP_INFO_ORDER[4] = {0xe1, 0xe7, 0xe8, 0xef};
static const unsigned char WAIT[4] = {0xe1, 0xe7, 0xe5, 0xf9};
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

/* What VORNAD_SUBVERT says for the peer of sock: one of the names above,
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

static bool isDataMode(const char *how)
{
    return strcmp(how, "mute") == 0 || strcmp(how, "tick") == 0 || strcmp(how, "shut") == 0;
}

/* The data child's turn: the server's socket is left alone (or shut down
 * first), the parent's pipe never read again; the child says nothing, or
 * PROT_WAIT every half second, until it is killed. */
[[noreturn]] static void turnData(int sock, const char *how)
{
    if (strcmp(how, "shut") == 0)
        shutdown(sock, SHUT_RDWR);
    if (strcmp(how, "tick") == 0) {
        const int up = findFd(S_IFIFO, O_WRONLY);
        const struct timespec half = {0, 500 * 1000 * 1000};
        for (;;) {
            if (up >= 0)
                realWrite()(up, WAIT, sizeof WAIT);
            nanosleep(&half, nullptr);
        }
    }
    for (;;)
        pause();
}

/* How the connection's confined child on socket fd turns: "" when it is
 * left alone. */
static void confinedMode(int fd, char *how, size_t size)
{
    how[0] = 0;
    struct stat st;
    if (getuid() == CONFINED_UID && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
        modeFor(fd, how, size);
}

/* After the network child passed PROT_AUTH_OK to the server on fd: turns,
 * when its peer is named for a network child. */
static void afterSocketWrite(int fd, const void *buf, size_t n, ssize_t r)
{
    if (r == 4 && n == 4 && memcmp(buf, AUTH_OK, 4) == 0) {
        char how[16];
        confinedMode(fd, how, sizeof how);
        if (how[0] && !isDataMode(how))
            turn(how);
    }
}

/* Before the restore's data child tells the server it is ready on fd:
 * turns instead, when its peer is named for a data child. */
static void beforeSocketWrite(int fd, const void *buf, size_t n)
{
    if (n == 4 && memcmp(buf, RESTORE_READY, 4) == 0) {
        char how[16];
        confinedMode(fd, how, sizeof how);
        if (isDataMode(how))
            turnData(fd, how);
    }
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    beforeSocketWrite(fd, buf, n);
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
    beforeSocketWrite(fd, buf, n);
    ssize_t r = real(fd, buf, n, flags);
    afterSocketWrite(fd, buf, n, r);
    return r;
}

typedef ssize_t (*ReadFunc)(int, void *, size_t);

/* After the backup's data child read its first order from its parent's
 * pipe: turns, when its peer is named for a data child. */
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    static ReadFunc real = nullptr;
    if (!real)
        real = (ReadFunc)dlsym(RTLD_NEXT, "read");
    ssize_t r = real(fd, buf, n);
    if (r == 4 && memcmp(buf, BACKUP_INFO_ORDER, 4) == 0 && getuid() == CONFINED_UID) {
        struct stat st;
        const int sock = findServerSocket();
        char how[16];
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && sock >= 0) {
            confinedMode(sock, how, sizeof how);
            if (isDataMode(how))
                turnData(sock, how);
        }
    }
    return r;
}
