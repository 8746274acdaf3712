/*
 * What the fuzz targets share: quiet logs, the input as a file or as the
 * bytes waiting on a descriptor, and the server's side of a conversation
 * (plain words and encrypted messages) built from the input.
 *
 * Every target calls the product's own parsing functions; only the bytes
 * around them are made up here.
 */
#ifndef TESTS_RELIABILITY_FUZZ_FUZZRIG_H
#define TESTS_RELIABILITY_FUZZ_FUZZRIG_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/net.h"

typedef std::vector<u8> Bytes;

/* The product logs every line to standard output: the fuzzer's own report
 * goes to standard error, so the lines go nowhere unless FUZZ_VERBOSE is
 * set.  A write to a closed reader must fail, not end the process. */
inline void fuzzQuiet(void)
{
    signal(SIGPIPE, SIG_IGN);
    if (getenv("FUZZ_VERBOSE"))
        return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

/* A scratch directory of the process, removed at exit by the runner's
 * temporary directory (scripts/fuzz sets TMPDIR). */
inline std::string fuzzScratchDir(const char *name)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-" + name + "-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

/* The input as a file in memory: path() opens it again from the start. */
struct MemFile {
    int fd = -1;
    std::string path_;
    MemFile(const void *bytes, size_t n, u64 offset = 0)
    {
        fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd < 0)
            abort();
        if (n && pwrite(fd, bytes, n, (off_t)offset) != (ssize_t)n)
            abort();
        lseek(fd, 0, SEEK_SET);
        path_ = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() { close(fd); }
    const char *path() const { return path_.c_str(); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
};

/*
 * Bytes waiting on a pipe, its write end closed: a reader sees them and
 * then the end of the stream, as from a peer that sent them and hung up.
 * The pipe is grown to hold them all (a few hundred KiB at most).
 */
struct Feed {
    int fd = -1;
    explicit Feed(const Bytes &b) : Feed(b.data(), b.size()) {}
    Feed(const void *bytes, size_t n)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC))
            abort();
        if (n > 65536 && fcntl(p[1], F_SETPIPE_SZ, (int)(n < 1048576 ? n : 1048576)) < 0)
            abort();
        if (n > 1048576 || (n && write(p[1], bytes, n) != (ssize_t)n))
            abort();
        close(p[1]);
        fd = p[0];
    }
    ~Feed() { close(fd); }
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;
};

/*
 * Where the agent's answers go: a loopback TCP connection (the agent corks
 * its socket, which only TCP takes), whose far end this process empties
 * before every input, so that a write never waits.  Pipes to the
 * privileged side use it too.
 */
inline int fuzzSink(void)
{
    static int agentEnd = -1, farEnd = -1;
    if (agentEnd < 0) {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        agentEnd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l < 0 || agentEnd < 0 || bind(l, (struct sockaddr *)&sin, sizeof sin) || listen(l, 1) ||
            getsockname(l, (struct sockaddr *)&sin, &len) || connect(agentEnd, (struct sockaddr *)&sin, sizeof sin))
            abort();
        farEnd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (farEnd < 0)
            abort();
        close(l);
    }
    char buf[65536];
    while (read(farEnd, buf, sizeof buf) > 0)
        ;
    return agentEnd;
}

/* Takes bytes from the front of the input. */
struct InputCursor {
    const u8 *p;
    size_t left;
    InputCursor(const u8 *data, size_t n) : p(data), left(n) {}
    u8 byte() { return left ? (left--, *p++) : 0; }
    u32 u16be() { u32 v = (u32)byte() << 8; return v | byte(); }
    Bytes take(size_t n)
    {
        if (n > left)
            n = left;
        Bytes b(p, p + n);
        p += n;
        left -= n;
        return b;
    }
    Bytes rest() { return take(left); }
};

inline void appendUINT32(Bytes &b, u32 v)
{
    u8 be[4];
    putUINT32BE(be, v);
    b.insert(b.end(), be, be + 4);
}

#endif
