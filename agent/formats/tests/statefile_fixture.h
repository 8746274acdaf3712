/*
 * Small helpers for the state-file tests: a private temporary directory,
 * whole-file reads and byte patches, hex, and a table runner for files
 * that must be refused.
 */
#ifndef AGENT_TESTS_STATEFILE_FIXTURE_H
#define AGENT_TESTS_STATEFILE_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logcapture.h"
#include "runtime/types.h"

typedef std::vector<u8> Bytes;

/* A directory of its own under /tmp, removed with what it holds. */
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/statefileXXXXXX";
        const char *p = mkdtemp(tmpl);
        EXPECT_NE(nullptr, p);
        path = p ? p : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            (void)system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

/* "e6ec e4f4 ..." (spaces ignored) to bytes. */
inline Bytes fromHex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((u8)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

inline std::string toHex(const Bytes &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (u8 c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline Bytes readWholeFile(const std::string &path)
{
    Bytes out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    u8 buf[65536];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + r);
    close(fd);
    return out;
}

inline void writeWholeFile(const std::string &path, const Bytes &b)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)b.size(), write(fd, b.data(), b.size()));
    close(fd);
}

/* One way a file can be wrong: bytes put at an offset, or the file cut
 * at an offset (patch empty), and the message that must refuse it. */
struct BadFileCase {
    const char *what;
    size_t offset;
    const char *patchHex;  /* "" cuts the file at offset */
    const char *message;
};

/*
 * For each case, writes good with the case applied to path, runs read on
 * a descriptor of it and expects the result `refused` with the case's
 * message among the lines logged.
 */
inline void expectRefused(const std::string &path, const Bytes &good, const std::vector<BadFileCase> &cases,
                          const std::function<int(int fd)> &read, int refused = 1)
{
    for (const BadFileCase &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        Bytes patch = fromHex(c.patchHex);
        if (patch.empty())
            bad.resize(c.offset);
        else
            std::copy(patch.begin(), patch.end(), bad.begin() + c.offset);
        writeWholeFile(path, bad);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        LogCapture log;
        EXPECT_EQ(refused, read(fd));
        EXPECT_TRUE(log.contains(c.message)) << "last line: " << log.last();
        close(fd);
    }
}

/*
 * Runs write(fd) in a child process on a new file whose size is limited
 * to limit bytes, so that the write stops there; gives the child's last
 * log line and its write result through *result.
 */
inline std::string lastLineWithSizeLimit(const std::string &path, rlim_t limit,
                                         const std::function<int(int fd)> &write, int *result)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        std::string line = "no line";
        int rc = -1;
        if (fd >= 0 && setrlimit(RLIMIT_FSIZE, &rl) == 0) {
            LogCapture log;
            rc = write(fd);
            line = log.last();
        }
        std::string out = std::to_string(rc) + "\n" + line;
        (void)!::write(p[1], out.data(), out.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[1024];
    ssize_t r;
    while ((r = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)r);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    size_t nl = out.find('\n');
    *result = nl == std::string::npos ? -2 : atoi(out.substr(0, nl).c_str());
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

#endif
