/*
 * What the driver's tests in the kernel host share: the file system's
 * size, the driver's statistics in the host's log (which the harness
 * shows when a test fails), a clean-up that runs however a test ends, and
 * the check a restore makes of a snapshot's image.
 */
#ifndef TESTS_KERNELHOST_KHCHECK_H
#define TESTS_KERNELHOST_KHCHECK_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

/* The file system's block count, from the ext2/ext3 superblock on the device. */
inline unsigned blocksOnDevice(const std::string &dev)
{
    unsigned char sb[1024];
    int f = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = f >= 0 && pread(f, sb, sizeof(sb), 1024) == (ssize_t)sizeof(sb);
    if (f >= 0)
        close(f);
    return ok ? (unsigned)sb[4] | (unsigned)sb[5] << 8 | (unsigned)sb[6] << 16 | (unsigned)sb[7] << 24 : 0;
}

inline std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

/* A whole file's bytes (none when it cannot be read). */
inline std::vector<unsigned char> readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<unsigned char> bytes(in ? (size_t)in.tellg() : 0);
    if (!in.seekg(0) || !in.read(reinterpret_cast<char *>(bytes.data()), (std::streamsize)bytes.size()))
        bytes.clear();
    return bytes;
}

/* The last number the driver printed in its statistics ("<label>: N"), or -1. */
inline long statistic(const std::string &log, const std::string &label)
{
    std::string text = readText(log);
    std::regex re(label + ": (-?[0-9]+)");
    long value = -1;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        value = std::stol((*it)[1]);
    return value;
}

/* data, filled with bytes of rng. */
inline const std::vector<char> &randomBytes(std::vector<char> &data, std::mt19937 &rng)
{
    for (char &c : data)
        c = (char)rng();
    return data;
}

/* Writes data as the file's start and syncs it: 0, or the failing call's errno. */
inline int writeFile(const std::string &path, const std::vector<char> &data)
{
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (f < 0)
        return errno;
    int err = 0;
    ssize_t put = pwrite(f, data.data(), data.size(), 0);
    if (put != (ssize_t)data.size())
        err = put < 0 ? errno : EIO;
    else if (fdatasync(f) != 0)
        err = errno;
    close(f);
    return err;
}

/* Runs a function once: at run(), or when the scope ends, however the test ends. */
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> f) : f_(std::move(f)) {}
    ~AtScopeEnd() { run(); }
    void run()
    {
        if (f_)
            f_();
        f_ = nullptr;
    }

private:
    std::function<void()> f_;
};

/* Runs a shell command line: its exit status (-1 when it did not end normally) and its output. */
inline int shellOutput(const std::string &command, std::string *output)
{
    output->clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/*
 * Checks a snapshot's image of ext2/ext3 as a restore would: a copy goes
 * through "e2fsck -fy", which must only release what a live file system
 * may hold (exit 0: an inode on the orphan list is released without a
 * repair, while any repair exits 1 or more), and then "e2fsck -fn" must
 * find it clean.  A frozen, mounted ext3 may carry orphans: a file
 * deleted while a process still has it open stays allocated, on the
 * orphan list, until its last close, and a freeze does not wait for that.
 * Answers "" when clean, else what e2fsck said.
 */
inline std::string fsckAsRestored(const std::string &image, const std::string &scratchDir)
{
    std::string copy = scratchDir + "/restored.img", out, report;
    int rc = shellOutput("cp --sparse=always '" + image + "' '" + copy + "'", &out);
    if (rc != 0)
        return "cannot copy " + image + ": " + out;
    int fixed = shellOutput("e2fsck -fy '" + copy + "'", &out);
    std::string repairs = out;
    int clean = fixed == 0 ? shellOutput("e2fsck -fn '" + copy + "'", &out) : -1;
    unlink(copy.c_str());
    if (fixed == 0 && clean == 0)
        return "";
    report = "e2fsck -fy exited " + std::to_string(fixed) + ":\n" + repairs;
    if (fixed == 0)
        report += "then e2fsck -fn exited " + std::to_string(clean) + ":\n" + out;
    shellOutput("dumpe2fs -h '" + image + "'", &out);
    return report + "dumpe2fs -h of the image:\n" + out;
}

#endif
