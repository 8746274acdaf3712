// A backup whose copy-on-write cache fills up, through the agent's driver
// client and the routing client against the driver in the kernel host,
// on ext3: after the snapshot a writer overwrites four times as many
// blocks of a file as the cache may hold.  The driver ends the snapshot
// and says so (its state, a read's answer, its log and statistics), the
// change map is out of sync, and every write reaches the device.
//
// Run by the harness (khharness.py run --preload libkhroute.so) with the
// host that carries the driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "agent/engine/driverclient.h"
#include "platform/kernel-host/tests/khenv.h"
#include "tests/kernelhost/khcheck.h"

namespace {

/* Where a file's bytes lie on its device. */
struct Extent {
    uint64_t logical, physical, length;
};

/* The file's extents, from FIEMAP after a sync of the file; false when they cannot be had whole. */
bool extentsOf(const std::string &path, std::vector<Extent> *out)
{
    const unsigned most = 1024;
    std::vector<char> buf(sizeof(struct fiemap) + most * sizeof(struct fiemap_extent), 0);
    struct fiemap *fm = reinterpret_cast<struct fiemap *>(buf.data());
    fm->fm_start = 0;
    fm->fm_length = FIEMAP_MAX_OFFSET;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = most;
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = f >= 0 && ioctl(f, FS_IOC_FIEMAP, fm) == 0 && fm->fm_mapped_extents > 0 &&
              (fm->fm_extents[fm->fm_mapped_extents - 1].fe_flags & FIEMAP_EXTENT_LAST);
    if (f >= 0)
        close(f);
    out->clear();
    for (unsigned i = 0; ok && i < fm->fm_mapped_extents; i++)
        out->push_back({fm->fm_extents[i].fe_logical, fm->fm_extents[i].fe_physical, fm->fm_extents[i].fe_length});
    return ok;
}

TEST(CacheFull, AWriterOverwritingMoreThanTheCacheHoldsEndsTheSnapshot)
{
    KhEnv h;
    if (!h.ready())
        GTEST_SKIP() << "runs under the kernel host harness with the driver";
    setDriverPaths(nullptr, (h.workdir + "/quillan").c_str());
    ASSERT_EQ(isModuleLoaded(), 0);
    const unsigned totalBlocks = blocksOnDevice(h.loop);
    ASSERT_GT(totalBlocks, 0u);
    const u32 limit = 64;

    int fd = -1;
    State state;
    memset(&state, 0, sizeof(state));
    void *region = nullptr;
    // However the test ends, the session ends: the driver prints its
    // statistics into the host's log (the harness shows it on failure).
    AtScopeEnd endSession([&] {
        if (fd >= 0 && ::testing::Test::HasFailure()) {
            State now;
            if (apiGetState(fd, &now) == 0)
                std::cout << "the driver's state at the end: " << now.state << std::endl;
        }
        if (region)
            munmap(region, (size_t)state.mmapSize);
        region = nullptr;
        closeBackupApi(&fd);
    });

    ASSERT_EQ(openBackupApi(&fd), 0);
    BlockSize bs;
    ASSERT_EQ(apiGetBlockSize(fd, h.major, h.minor, &bs, h.loop.c_str()), 0);
    const size_t blockSize = bs.blockSize;

    // The file is on the device before the snapshot.
    std::mt19937 rng(18);
    std::vector<char> data(4 * limit * blockSize);
    const std::string path = h.mount + "/overwritten";
    ASSERT_EQ(writeFile(path, randomBytes(data, rng)), 0);

    ASSERT_EQ(apiStartBackup(fd, h.major, h.minor, totalBlocks, limit), 0);
    ASSERT_EQ(apiGetState(fd, &state), 0);
    ASSERT_EQ(apiMapReadBlockRegion(fd, &state, &region), 0);
    AMSessionKey key;
    memset(&key, 0x5a, sizeof(key));
    ASSERT_EQ(apiSnapShot(fd, &key), 0);
    ASSERT_EQ(apiGetState(fd, &state), 0);
    ASSERT_EQ(state.state, (unsigned)QU_STATE_SNAPSHOT);
    AutoMapState ams;
    ASSERT_EQ(apiGetAutoMapState(fd, &ams), 0);
    ASSERT_EQ(ams.state, 1u) << "a new change map starts in sync";
    ASSERT_EQ(issueReadBlocks(fd, 0, 1, region), 0) << "the snapshot reads before the writer";

    // Every block of the file overwritten, and synced: the writes go on
    // after the cache is full, and none fails.
    ASSERT_EQ(writeFile(path, randomBytes(data, rng)), 0);

    ASSERT_EQ(apiGetState(fd, &state), 0);
    EXPECT_EQ(state.state, (unsigned)QU_STATE_CACHE_FULL);
    EXPECT_EQ(issueReadBlocks(fd, 0, 1, region), 2) << "the snapshot still reads after it ended";
    ASSERT_EQ(apiGetAutoMapState(fd, &ams), 0);
    EXPECT_EQ(ams.state, 0u) << "the change map missed writes, yet says it is in sync";

    // Every write reached the device: the file's blocks in the disk's image
    // hold what was written last.
    std::vector<Extent> extents;
    ASSERT_TRUE(extentsOf(path, &extents)) << "FIEMAP of " << path;
    int image = open(h.image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0) << h.image;
    uint64_t covered = 0;
    long differ = 0;
    for (const Extent &e : extents) {
        ASSERT_LE(e.logical + e.length, data.size() + blockSize);
        uint64_t n = std::min<uint64_t>(e.length, data.size() - std::min<uint64_t>(e.logical, data.size()));
        std::vector<char> onDevice(n);
        ASSERT_EQ(pread(image, onDevice.data(), n, (off_t)e.physical), (ssize_t)n);
        differ += memcmp(onDevice.data(), data.data() + e.logical, n) != 0;
        covered += n;
    }
    close(image);
    EXPECT_EQ(covered, data.size());
    EXPECT_EQ(differ, 0) << "of " << extents.size() << " extents, some do not hold the last write";

    endSession.run();
    // Exactly as many blocks saved as the cache holds, and none left.
    EXPECT_EQ(statistic(h.log, "printStats: state"), (long)QU_STATE_CACHE_FULL);
    EXPECT_EQ(statistic(h.log, "total cached blocks"), (long)limit);
    EXPECT_EQ(statistic(h.log, "current cached blocks"), 0);
    EXPECT_NE(readText(h.log).find("configured max cache memory reached (64 blocks)"), std::string::npos);
}

}  // namespace
