// The agent's calling order for one backup, through its driver client and
// the routing client, against the driver in the kernel host: ext3 mounted
// on the host's disk while a workload writes, renames, deletes and syncs.
// Every block read after the snapshot equals the golden image the host
// copied at the freeze; the golden image is a file system a restore finds
// clean; a forked child reads the blocks its parent's reads put into the
// mapped region; the driver's statistics show blocks copied on write.
// The workload's seed is printed, and KH_SEED chooses it.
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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/driverclient.h"
#include "platform/kernel-host/tests/khenv.h"
#include "tests/kernelhost/khcheck.h"

namespace {

/*
 * Files created, rewritten in place, grown, renamed, deleted and synced
 * until stopped.  Each operation holds the files lock from its open to its
 * close: a process forked meanwhile would keep a copy of the descriptor
 * (O_CLOEXEC acts only at exec) until it ends, and a file deleted while
 * that copy is open stays on ext3's orphan list, in the snapshot too.
 * Once paced, it makes no more operations than it is allowed: a pass that
 * a loaded machine slows down then has no more blocks to chase.
 */
class Workload {
public:
    Workload(const std::string &dir, unsigned seed) : dir_(dir), seed_(seed), thread_([this] { run(); }) {}
    ~Workload() { stop(); }
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(pace_);
            stop_ = true;
        }
        allowed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    long ops() const { return ops_; }
    /* From now on, operations up to the total n at the most. */
    void allowUpTo(long n)
    {
        {
            std::lock_guard<std::mutex> hold(pace_);
            limit_ = n;
        }
        allowed_.notify_all();
    }
    /* No file of the workload is open while this is held. */
    std::unique_lock<std::mutex> holdFiles() { return std::unique_lock<std::mutex>(files_); }

private:
    void run()
    {
        std::mt19937 rng(seed_);
        std::vector<std::string> names;
        std::vector<char> buf(64 * 1024);
        unsigned serial = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> paced(pace_);
                allowed_.wait(paced, [this] { return stop_ || ops_ < limit_; });
                if (stop_)
                    break;
            }
            for (char &c : buf)
                c = (char)rng();
            std::lock_guard<std::mutex> hold(files_);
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
    unsigned seed_;
    std::mutex files_;
    std::mutex pace_;
    std::condition_variable allowed_;
    bool stop_ = false;                             /* under pace_ */
    long limit_ = std::numeric_limits<long>::max(); /* under pace_ */
    std::atomic<long> ops_{0};
    std::thread thread_;
};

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

/* The workload's seed: KH_SEED, else a new one each run. */
unsigned workloadSeed()
{
    const char *s = getenv("KH_SEED");
    return s && *s ? (unsigned)strtoul(s, nullptr, 0) : std::random_device()();
}

TEST(CallingOrder, SnapshotUnderAWorkloadEqualsTheGoldenImage)
{
    KhEnv h;
    if (!h.ready() || h.golden.empty())
        GTEST_SKIP() << "runs under the kernel host harness with the driver";
    const unsigned seed = workloadSeed();
    std::cout << "workload seed " << seed << " (KH_SEED=" << seed << " uses it again)" << std::endl;
    SCOPED_TRACE("workload seed " + std::to_string(seed));
    setDriverPaths(nullptr, (h.workdir + "/quillan").c_str());
    ASSERT_EQ(isModuleLoaded(), 0);
    unsigned totalBlocks = blocksOnDevice(h.loop);
    ASSERT_GT(totalBlocks, 0u);

    // A file the test rewrites after the snapshot itself: whatever the
    // workload manages, blocks of the snapshot are written while it lasts.
    std::mt19937 rng(seed);
    std::vector<char> rewritten(16384);
    const std::string rewrittenPath = h.mount + "/rewritten";
    ASSERT_EQ(writeFile(rewrittenPath, randomBytes(rewritten, rng)), 0);

    std::string dir = h.mount + "/work";
    mkdir(dir.c_str(), 0755);
    Workload work(dir, seed);
    for (int waited = 0; work.ops() < 20; waited++) {
        ASSERT_LT(waited, 3000) << "the workload made " << work.ops() << " operations in 300 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    int fd = -1;
    State state;
    memset(&state, 0, sizeof(state));
    void *blockRegion = nullptr, *cacheRegion = nullptr;
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    pid_t child = -1;
    // However the test ends, the data child and the mappings let go of the
    // driver's file and the file is closed: the session ends and the
    // driver prints its statistics into the host's log (the harness shows
    // it when the test fails).
    AtScopeEnd endSession([&] {
        if (fd >= 0 && ::testing::Test::HasFailure()) {
            State now;
            if (apiGetState(fd, &now) == 0)
                std::cout << "the driver's state at the end: " << now.state << std::endl;
        }
        if (toChild[1] >= 0)
            close(toChild[1]);
        if (child > 0)
            waitpid(child, nullptr, 0);
        if (blockRegion)
            munmap(blockRegion, (size_t)state.mmapSize);
        if (cacheRegion)
            munmap(cacheRegion, (size_t)state.mmapSize);
        closeBackupApi(&fd);
        for (int f : {toChild[0], fromChild[0], fromChild[1]})
            if (f >= 0)
                close(f);
        toChild[0] = toChild[1] = fromChild[0] = fromChild[1] = -1;
        child = -1;
        blockRegion = cacheRegion = nullptr;
    });

    ASSERT_EQ(openBackupApi(&fd), 0);
    BlockSize bs;
    ASSERT_EQ(apiGetBlockSize(fd, h.major, h.minor, &bs, h.loop.c_str()), 0);
    // The cache may hold every block: a block is saved at most once before
    // the pass hands it out.  A cache that fills is its own test.
    ASSERT_EQ(apiStartBackup(fd, h.major, h.minor, totalBlocks, totalBlocks), 0);
    AutoMapState ams;
    ASSERT_EQ(apiGetAutoMapState(fd, &ams), 0);
    ASSERT_EQ(apiGetState(fd, &state), 0);
    EXPECT_EQ(state.state, (unsigned)QU_STATE_STARTED);
    EXPECT_EQ(state.blockSize, bs.blockSize);
    const int blockSize = bs.blockSize;
    const unsigned perRead = (unsigned)state.mmapSize / (unsigned)blockSize;
    ASSERT_EQ(perRead, 256u);

    ASSERT_EQ(apiMapReadBlockRegion(fd, &state, &blockRegion), 0);
    // The data child is forked between the two mappings, as the agent forks
    // it; no file of the workload is open in it.
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    {
        auto noWorkloadFile = work.holdFiles();
        child = fork();
    }
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        // The golden image exists only after the snapshot: wait for the first check.
        Check first;
        if (read(toChild[0], &first, sizeof(first)) != (ssize_t)sizeof(first))
            _exit(3);
        std::vector<unsigned char> golden = readBytes(h.golden);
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
    toChild[0] = fromChild[1] = -1;
    ASSERT_EQ(apiMapReadCacheRegion(fd, &state, &cacheRegion), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(apiSync(fd), 0);

    AMSessionKey key;
    std::mt19937 keyRng(7);
    for (unsigned char &k : key.key)
        k = (unsigned char)keyRng();
    ASSERT_EQ(apiSnapShot(fd, &key), 0);
    // From here the workload keeps pace with the pass: about 2048
    // operations spread over its reads, however fast the machine is.
    const long perStep = std::max(1L, 2048L / (long)((totalBlocks + perRead - 1) / perRead));
    long allowed = work.ops() + perStep;
    work.allowUpTo(allowed);
    ASSERT_EQ(apiGetState(fd, &state), 0);
    ASSERT_EQ(state.state, (unsigned)QU_STATE_SNAPSHOT);
    ASSERT_EQ(writeFile(rewrittenPath, randomBytes(rewritten, rng)), 0);

    std::vector<unsigned char> golden = readBytes(h.golden);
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
        work.allowUpTo(allowed += perStep);
        first += n;
    }
    drain();
    std::cout << "the pass: " << reads << " reads, " << dirty << " of dirty blocks; the workload: " << work.ops()
              << " operations" << std::endl;
    EXPECT_EQ(dirtyAgain, 0) << "dirty blocks reported after they were read";
    EXPECT_EQ(mismatches, 0) << "of " << reads << " reads (" << dirty << " of dirty blocks), some differ from the golden image";
    ASSERT_EQ(apiGetAutoMapState(fd, &ams), 0);
    EXPECT_EQ(ams.state, 1u) << "the change map is in sync after the backup";
    ASSERT_EQ(apiGetState(fd, &state), 0);
    EXPECT_EQ(state.state, (unsigned)QU_STATE_MAP_LOADED);

    Check end = {0, 0};
    ASSERT_EQ(write(toChild[1], &end, sizeof(end)), (ssize_t)sizeof(end));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the data child's status " << status;
    endSession.run();
    work.stop();

    // The session's statistics, printed when it ended: the rewritten
    // file's blocks at least were copied on write, and nothing is left.
    EXPECT_GE(statistic(h.log, "total cached blocks"), (long)rewritten.size() / blockSize);
    EXPECT_EQ(statistic(h.log, "current cached blocks"), 0);
    std::string fsck = fsckAsRestored(h.golden, h.workdir);
    EXPECT_EQ(fsck, "") << "the golden image is no file system a restore finds clean";
}

}  // namespace
