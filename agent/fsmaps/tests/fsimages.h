/*
 * Images of real file systems for the tests of the file-system readers
 * and of the code above them: a scratch directory, mkreiserfs and
 * debugreiserfs, and the snapshot as an image file.
 */
#ifndef AGENT_FSMAPS_TESTS_FSIMAGES_H
#define AGENT_FSMAPS_TESTS_FSIMAGES_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/fsmaps/fsmap.h"
#include "runtime/types.h"

/* A private scratch directory, removed with everything in it. */
struct TempDir {
    std::string path;
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fsmap.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

/* Runs a shell command; its standard output, and its exit status in *status. */
inline std::string run(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

inline void runOrFail(const std::string &cmd)
{
    int st = 0;
    std::string out = run(cmd + " 2>&1", &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
}

/*
 * The snapshot as an image file.  A read that starts at a block listed in
 * fail answers as the driver would: READ_BLOCKS_UNREADABLE with that block
 * zero-filled, -1 with errno EIO, or another result code.  A read past the
 * end of the image is refused with 2, as the driver refuses a bad range.
 * Every read is logged.
 */
struct ImageSource {
    int fd = -1;
    std::map<u32, int> fail;
    std::vector<std::pair<u32, u32>> reads;
    BlockSource src{};

    ImageSource(const std::string &img, u32 blockSize)
    {
        fd = open(img.c_str(), O_RDONLY);
        src.blockSize = blockSize;
        src.readBlocks = &ImageSource::read;
        src.ctx = this;
    }
    ~ImageSource()
    {
        if (fd >= 0)
            close(fd);
    }
    ImageSource(const ImageSource &) = delete;
    ImageSource &operator=(const ImageSource &) = delete;

    bool wasRead(u32 block) const
    {
        for (auto &r : reads)
            if (block >= r.first && block - r.first < r.second)
                return true;
        return false;
    }

    static int read(void *ctx, u32 first, u32 count, u8 *dst)
    {
        ImageSource *s = (ImageSource *)ctx;
        u32 bs = s->src.blockSize;
        s->reads.emplace_back(first, count);
        auto f = s->fail.find(first);
        if (f != s->fail.end() && f->second == -1) {
            errno = EIO;
            return -1;
        }
        if (f != s->fail.end() && f->second != READ_BLOCKS_UNREADABLE) {
            errno = 0;
            return f->second;
        }
        size_t n = (size_t)count * bs;
        if (pread(s->fd, dst, n, (off_t)first * bs) != (ssize_t)n)
            return 2;
        if (f == s->fail.end())
            return 0;
        memset(dst, 0, bs);
        return READ_BLOCKS_UNREADABLE;
    }
};

inline bool bitOf(const u8 *map, u32 b)
{
    return map[b / 8] >> (b % 8) & 1;
}

/* The first block where the map and the expected used set differ, or -1. */
inline long firstDifference(const UserBlockMap &map, const std::vector<bool> &used)
{
    for (u32 b = 0; b < used.size(); b++)
        if (bitOf((const u8 *)map.map, b) != used[b])
            return b;
    return -1;
}

/* ReiserFS. */

struct ReiserReport {
    u32 blockCount = 0;
    u32 blockSize = 0;
    std::vector<u32> bitmapBlocks;
    std::vector<bool> used;
};

inline ReiserReport debugreiserfs(const std::string &img)
{
    ReiserReport r;
    std::istringstream in(run("debugreiserfs -m '" + img + "' 2>/dev/null"));
    std::string line;
    std::smatch m;
    const std::regex count("^Count of blocks on the device: (\\d+)"), size("^Blocksize: (\\d+)"),
        bitmap("^#\\d+: block (\\d+):"), range("(Busy|Free) ?\\((\\d+)-(\\d+)\\)");
    std::vector<std::pair<u32, u32>> busy;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, count))
            r.blockCount = std::stoul(m[1]);
        else if (std::regex_search(line, m, size))
            r.blockSize = std::stoul(m[1]);
        else if (std::regex_search(line, m, bitmap)) {
            r.bitmapBlocks.push_back(std::stoul(m[1]));
            for (std::sregex_iterator it(line.begin(), line.end(), range), end; it != end; ++it)
                if ((*it)[1] == "Busy")
                    busy.emplace_back(std::stoul((*it)[2]), std::stoul((*it)[3]));
        }
    }
    r.used.assign(r.blockCount, false);
    for (auto &b : busy)
        for (u32 i = b.first; i <= b.second && i < r.blockCount; i++)
            r.used[i] = true;
    return r;
}

/* Changes bits by hand in every bitmap block: some free blocks become
 * busy and some busy ones free, none past the block count. */
inline void flipBitmapBits(const std::string &img, const ReiserReport &r, unsigned seed)
{
    std::mt19937 rng(seed);
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    u32 perBitmap = r.blockSize * 8;
    for (size_t i = 0; i < r.bitmapBlocks.size(); i++) {
        std::vector<u8> bits(r.blockSize);
        off_t at = (off_t)r.bitmapBlocks[i] * r.blockSize;
        ASSERT_EQ(pread(fd, bits.data(), bits.size(), at), (ssize_t)bits.size());
        u32 base = (u32)i * perBitmap;
        u32 span = std::min(perBitmap, r.blockCount - base);
        for (int k = 0; k < 40; k++) {
            u32 bit = rng() % span;
            bits[bit / 8] ^= (u8)(1u << (bit % 8));
        }
        ASSERT_EQ(pwrite(fd, bits.data(), bits.size(), at), (ssize_t)bits.size());
    }
    close(fd);
}

inline void mkreiserfs(const std::string &img, const std::string &options, u64 bytes)
{
    ASSERT_EQ(truncate(img.c_str(), 0) == 0 || errno == ENOENT, true);
    int fd = open(img.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)bytes), 0);
    close(fd);
    ASSERT_NO_FATAL_FAILURE(runOrFail("mkreiserfs -q -f -f " + options + " '" + img + "' </dev/null"));
}

#endif
