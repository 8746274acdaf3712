// The agent's calling order for one backup, through its driver client and
// the routing client, against the driver in the kernel host: ext3 mounted
// on the host's disk while a workload writes, renames, deletes and syncs.
// Every block read after the snapshot equals the golden image the host
// copied at the freeze; the golden image is a clean file system; a forked
// child reads the blocks its parent's reads put into the mapped region;
// the driver's statistics show blocks copied on write.
//
// Run by the harness (khharness.py run --preload libkhroute.so) with the
// host that carries the driver.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/driverclient.h"
#include "platform/kernel-host/tests/khenv.h"

namespace {

/* Files created, rewritten in place, grown, renamed, deleted and synced until stopped. */
class Workload {
public:
    explicit Workload(const std::string &dir) : dir_(dir), thread_([this] { run(); }) {}
    ~Workload() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long ops() const { return ops_; }

private:
    void run()
    {
        std::mt19937 rng(12);
        std::vector<std::string> names;
        std::vector<char> buf(64 * 1024);
        unsigned serial = 0;
        while (!stop_) {
            for (char &c : buf)
                c = (char)rng();
            unsigned op = rng() % 6;
            if (names.size() < 8 || (op == 0 && names.size() < 200)) {
                std::string name = dir_ + "/w" + std::to_string(serial++);
                int f = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (f >= 0) {
                    (void)!write(f, buf.data(), 4096 + rng() % (buf.size() - 4096));
                    if (rng() % 2)
                        fsync(f);
                    close(f);
                    names.push_back(name);
                }
            } else if (op <= 2) {
                // Blocks rewritten in place: what the snapshot must keep.
                const std::string &name = names[rng() % names.size()];
                int f = open(name.c_str(), O_WRONLY | O_CLOEXEC);
                if (f >= 0) {
                    (void)!pwrite(f, buf.data(), 4096 + rng() % 8192, (off_t)(rng() % 4) * 4096);
                    fdatasync(f);
                    close(f);
                }
            } else if (op == 3) {
                const std::string &name = names[rng() % names.size()];
                int f = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (f >= 0) {
                    (void)!write(f, buf.data(), 1 + rng() % 16384);
                    close(f);
                }
            } else if (op == 4) {
                size_t i = rng() % names.size();
                std::string to = dir_ + "/r" + std::to_string(serial++);
                if (rename(names[i].c_str(), to.c_str()) == 0)
                    names[i] = to;
            } else {
                size_t i = rng() % names.size();
                unlink(names[i].c_str());
                names.erase(names.begin() + (long)i);
            }
            ops_++;
        }
        sync();
    }

    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<long> ops_{0};
    std::thread thread_;
};

/* The file system's block count, from the superblock on the device. */
unsigned blocksOnDevice(const std::string &dev)
{
    unsigned char sb[1024];
    int f = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = f >= 0 && pread(f, sb, sizeof(sb), 1024) == (ssize_t)sizeof(sb);
    if (f >= 0)
        close(f);
    return ok ? (unsigned)sb[4] | (unsigned)sb[5] << 8 | (unsigned)sb[6] << 16 | (unsigned)sb[7] << 24 : 0;
}

/* A number the driver printed in its statistics ("<label>: N"), or -1. */
long statistic(const std::string &log, const std::string &label)
{
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    std::smatch m;
    std::string text = all.str();
    std::regex re(label + ": (-?[0-9]+)");
    long value = -1;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        value = std::stol((*it)[1]);
    return value;
}

struct Check {
    uint32_t first;
    uint32_t count;
};

/*
 * The data child: after each read into the block region the parent names
 * the blocks; the child compares them with the golden image and answers.
 */
int dataChild(int in, int out, const unsigned char *region, const std::vector<unsigned char> &golden, int bs)
{
    Check c;
    int bad = 0;
    while (read(in, &c, sizeof(c)) == (ssize_t)sizeof(c) && c.count) {
        bool same = memcmp(region, golden.data() + (size_t)c.first * bs, (size_t)c.count * bs) == 0;
        bad += !same;
        char answer = same ? 'y' : 'n';
        if (write(out, &answer, 1) != 1)
            return 2;
    }
    return bad ? 1 : 0;
}

TEST(CallingOrder, SnapshotUnderAWorkloadEqualsTheGoldenImage)
{
    KhEnv h;
    if (!h.ready() || h.golden.empty())
        GTEST_SKIP() << "runs under the kernel host harness with the driver";
    setDriverPaths(nullptr, (h.workdir + "/quillan").c_str());
    ASSERT_EQ(isModuleLoaded(), 0);
    unsigned totalBlocks = blocksOnDevice(h.loop);
    ASSERT_GT(totalBlocks, 0u);

    std::string dir = h.mount + "/work";
    mkdir(dir.c_str(), 0755);
    Workload work(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int fd = -1;
    ASSERT_EQ(openBackupApi(&fd), 0);
    BlockSize bs;
    ASSERT_EQ(apiGetBlockSize(fd, h.major, h.minor, &bs, h.loop.c_str()), 0);
    ASSERT_EQ(apiStartBackup(fd, h.major, h.minor, totalBlocks, 16384), 0);
    AutoMapState ams;
    ASSERT_EQ(apiGetAutoMapState(fd, &ams), 0);
    State state;
    ASSERT_EQ(apiGetState(fd, &state), 0);
    EXPECT_EQ(state.state, (unsigned)QU_STATE_STARTED);
    EXPECT_EQ(state.blockSize, bs.blockSize);
    const int blockSize = bs.blockSize;
    const unsigned perRead = (unsigned)state.mmapSize / (unsigned)blockSize;
    ASSERT_EQ(perRead, 256u);

    void *blockRegion = nullptr, *cacheRegion = nullptr;
    ASSERT_EQ(apiMapReadBlockRegion(fd, &state, &blockRegion), 0);
    // The data child is forked between the two mappings, as the agent forks it.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t child = fork();
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        // The golden image exists only after the snapshot: wait for the first check.
        Check first;
        if (read(toChild[0], &first, sizeof(first)) != (ssize_t)sizeof(first))
            _exit(3);
        std::ifstream g(h.golden, std::ios::binary);
        std::vector<unsigned char> golden((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
        const unsigned char *region = static_cast<const unsigned char *>(blockRegion);
        bool same = first.count && golden.size() >= (size_t)(first.first + first.count) * blockSize &&
                    memcmp(region, golden.data() + (size_t)first.first * blockSize,
                           (size_t)first.count * blockSize) == 0;
        char answer = same ? 'y' : 'n';
        if (write(fromChild[1], &answer, 1) != 1)
            _exit(2);
        _exit(dataChild(toChild[0], fromChild[1], region, golden, blockSize) | (same ? 0 : 1));
    }
    close(toChild[0]);
    close(fromChild[1]);
    ASSERT_EQ(apiMapReadCacheRegion(fd, &state, &cacheRegion), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(apiSync(fd), 0);

    AMSessionKey key;
    std::mt19937 rng(7);
    for (unsigned char &k : key.key)
        k = (unsigned char)rng();
    ASSERT_EQ(apiSnapShot(fd, &key), 0);
    ASSERT_EQ(apiGetState(fd, &state), 0);
    ASSERT_EQ(state.state, (unsigned)QU_STATE_SNAPSHOT);

    std::ifstream g(h.golden, std::ios::binary);
    std::vector<unsigned char> golden((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    ASSERT_GE(golden.size(), (size_t)totalBlocks * blockSize) << "no golden image from the freeze";

    long mismatches = 0, reads = 0;
    auto readInto = [&](unsigned first, unsigned count, void *region) {
        int r = issueReadBlocks(fd, first, count, region);
        EXPECT_EQ(r, 0) << "blocks " << first << "+" << count;
        reads++;
        if (memcmp(region, golden.data() + (size_t)first * blockSize, (size_t)count * blockSize) != 0)
            mismatches++;
        if (region == blockRegion) {
            Check c = {first, count};
            char answer = 0;
            EXPECT_EQ(write(toChild[1], &c, sizeof(c)), (ssize_t)sizeof(c));
            EXPECT_EQ(read(fromChild[0], &answer, 1), 1);
            EXPECT_EQ(answer, 'y') << "the data child saw other blocks " << first << "+" << count;
        }
    };

    // The file system's own blocks, in the snapshot state.
    readInto(0, std::min(perRead, totalBlocks), blockRegion);

    std::vector<unsigned char> map((totalBlocks + 7) / 8, 0xff);
    UserBlockMap ubm;
    memset(&ubm, 0, sizeof(ubm));
    ubm.map = map.data();
    ubm.mapLen = totalBlocks;
    ASSERT_EQ(apiLoadBlockMap(fd, &ubm), 0);
    ASSERT_EQ(apiGetState(fd, &state), 0);
    ASSERT_EQ(state.state, (unsigned)QU_STATE_MAP_LOADED);

    // As the agent's pass does: each block is read from the snapshot once,
    // by the pass or by a drain of the dirty blocks, whichever comes first
    // (a block handed out is no longer preserved).
    std::vector<bool> unread(totalBlocks, true);
    long dirty = 0, dirtyAgain = 0;
    auto drain = [&] {
        for (;;) {
            u32 block = 0;
            ASSERT_EQ(issueGetDirtyBlock(fd, &block), 0);
            if (block == QU_NO_DIRTY_BLOCK)
                return;
            ASSERT_LT(block, totalBlocks);
            if (!unread[block]) {
                dirtyAgain++;
                ASSERT_EQ(issueReadBlocks(fd, block, 1, cacheRegion), 0);
                continue;
            }
            unread[block] = false;
            readInto(block, 1, cacheRegion);
            dirty++;
        }
    };
    for (unsigned first = 0; first < totalBlocks;) {
        if (!unread[first]) {
            first++;
            continue;
        }
        unsigned n = 0;
        while (n < perRead && first + n < totalBlocks && unread[first + n])
            unread[first + n++] = false;
        readInto(first, n, blockRegion);
        drain();
        first += n;
    }
    drain();
    EXPECT_EQ(dirtyAgain, 0) << "dirty blocks reported after they were read";
    EXPECT_EQ(mismatches, 0) << "of " << reads << " reads (" << dirty << " of dirty blocks), some differ from the golden image";
    ASSERT_EQ(apiGetAutoMapState(fd, &ams), 0);
    EXPECT_EQ(ams.state, 1u) << "the change map is in sync after the backup";

    Check end = {0, 0};
    ASSERT_EQ(write(toChild[1], &end, sizeof(end)), (ssize_t)sizeof(end));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the data child's status " << status;
    munmap(blockRegion, (size_t)state.mmapSize);
    munmap(cacheRegion, (size_t)state.mmapSize);
    closeBackupApi(&fd);
    work.stop();
    EXPECT_GT(work.ops(), 0);

    // The session's statistics, printed when it ended.
    EXPECT_GT(statistic(h.log, "total cached blocks"), 0) << "no block was copied on write";
    EXPECT_EQ(statistic(h.log, "current cached blocks"), 0);
    std::string fsck = "e2fsck -fn " + h.golden + " >/dev/null 2>&1";
    EXPECT_EQ(system(fsck.c_str()), 0) << "the golden image is no clean file system";
    close(toChild[1]);
    close(fromChild[0]);
}

}  // namespace
