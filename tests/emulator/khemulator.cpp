// The whole engine with no server: the real backupRequest, its driver in
// the kernel host and its confined data child with the emulator's
// handlers, makes a seed and incremental 1 of the mounted ext3 while a
// writer works on it; the incremental takes its change-map key from
// ams.key.  The real restoreRequest then writes incremental 1 back from
// the stored files onto the host's second disk: its used blocks are the
// golden image of the incremental's freeze, and e2fsck finds it clean.
//
// Run by the harness (khharness.py run --restore-disk-mb N --preload
// libkhroute.so) with the host that carries the driver.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/emulator/emulator.h"
#include "agent/engine/backup.h"
#include "agent/engine/driverclient.h"
#include "emurig.h"
#include "platform/kernel-host/tests/khenv.h"
#include "tests/kernelhost/khcheck.h"

namespace {

/* Rewrites files below dir until stop, each write synced: the workload. */
void writer(const std::string &dir, std::atomic<bool> *stop, unsigned seed, std::atomic<long> *writes)
{
    std::mt19937 rng(seed);
    std::vector<char> data(64 << 10);
    while (!*stop) {
        for (char &c : data)
            c = (char)rng();
        std::string path = dir + "/work" + std::to_string(rng() % 16);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        if (pwrite(fd, data.data(), data.size(), (off_t)(rng() % 8) * (off_t)data.size()) > 0)
            (*writes)++;
        fdatasync(fd);
        close(fd);
    }
}

class EmulatorKernelHost : public ::testing::Test {
protected:
    KhEnv h;
    std::string restoreLoop = KhEnv::var("KH_RESTORE_LOOP");
    void SetUp() override
    {
        if (!h.ready() || restoreLoop.empty())
            GTEST_SKIP() << "runs under the kernel host harness with the driver and a second disk";
    }
};

TEST_F(EmulatorKernelHost, SeedIncrementalAndRestoreUnderAWriter)
{
    EmuWorld w;
    ASSERT_TRUE(w.ready());
    ASSERT_TRUE(w.prepare());
    AgentOptions &o = w.opts.opts;
    copyString(o.childsumfiledir, "sums", sizeof o.childsumfiledir);
    copyString(o.sumfiledir, (w.dir / "sums").c_str(), sizeof o.sumfiledir);
    setDriverPaths(nullptr, (h.workdir + "/quillan").c_str());
    const std::string device = "/dev/" + h.loop.substr(h.loop.rfind('/') + 1);
    const std::string name = device.substr(5);
    ASSERT_EQ(system(("mkdir -p '" + h.mount + "/files' && cp -r /usr/include/linux '" + h.mount + "/files/'").c_str()),
              0);
    sync();
    // The writer may overwrite more blocks before the pass reads them than
    // any smaller copy-on-write cache holds, the more so the slower the
    // pass: the cache may hold every block of the file system.
    const unsigned fsBlocks = blocksOnDevice(h.loop);
    ASSERT_GT(fsBlocks, 0u);

    auto backup = [&](u32 setID, const AMSessionKey &key) {
        BURequest req;
        memset(&req, 0, sizeof req);
        req.setID = setID;
        req.buDevice = strdup(device.c_str());
        req.compress = 1;
        req.ZLEVEL = 1;
        req.encrypt = 1;
        req.deviceType = BU_DEVICE_EXT;
        req.backupKey = w.backupKey;
        req.amSessionKey = key;
        req.maxcacheblocks = fsBlocks;
        setEmulatorBackupCallBacks(&req);
        std::atomic<bool> stop{false};
        std::atomic<long> writes{0};
        std::thread t(writer, h.mount, &stop, 100 + setID, &writes);
        // The backup starts once the writer is under way.
        while (writes == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int rc = backupRequest(&req, w.conn);
        w.closeChildPipes();
        stop = true;
        t.join();
        free(req.buDevice);
        return rc;
    };

    AMSessionKey none;
    memset(&none, 0, sizeof none);
    ASSERT_EQ(backup(0, none), 0);
    std::vector<unsigned char> seedImage = fileBytes(h.golden);
    ASSERT_FALSE(seedImage.empty());
    AMSessionKey key;
    ASSERT_EQ(readAMSessionKey(&key), 0);

    StdoutToFile log(w.dir / "backup.log");
    ASSERT_EQ(backup(1, key), 0);
    EXPECT_FALSE(log.contains("journal key mismatch")) << "the change map was not used";
    EXPECT_FALSE(log.contains("write journal not in sync"));
    const std::string incrementalLog = log.text();
    log.restore();
    std::vector<unsigned char> image = fileBytes(h.golden);
    ASSERT_EQ(image.size(), seedImage.size());

    s32 highest = -1;
    int seed = 0;
    ASSERT_EQ(scanDirIncremental(name.c_str(), &highest, &seed), 0);
    EXPECT_EQ(highest, 1);
    EXPECT_EQ(seed, 1);

    // The incremental's map: unchanged blocks point at the seed set, and
    // hold the same bytes in both freezes; the rest are its own.
    std::vector<unsigned char> map = fileBytes(w.data(name + ".1.map"));
    const u32 total = be32at(map, 20);
    ASSERT_EQ(map.size(), (size_t)MAP_HEADER_BYTES + (size_t)total * MAP_ENTRY_BYTES);
    const size_t bs = image.size() / total;
    ASSERT_TRUE(bs == 1024 || bs == 4096) << bs;
    u32 toSeed = 0, own = 0, used = 0;
    for (u32 b = 0; b < total; b++) {
        u32 set = be32at(map, MAP_HEADER_BYTES + (size_t)b * 8);
        if (set == MAP_NO_SET)
            continue;
        used++;
        if (set == 0) {
            toSeed++;
            EXPECT_EQ(be32at(map, MAP_HEADER_BYTES + (size_t)b * 8 + 4), 0xFFFFFFFFu);
            ASSERT_TRUE(std::equal(image.begin() + b * bs, image.begin() + (b + 1) * bs, seedImage.begin() + b * bs))
                << "block " << b << " changed since the seed but points at it";
        } else {
            ASSERT_EQ(set, 1u) << "block " << b;
            own++;
        }
    }
    std::cout << "incremental 1: " << own << " blocks stored, " << toSeed << " from the seed" << std::endl;
    EXPECT_GT(toSeed, 0u) << "no block points at the seed; the incremental's log:\n" << incrementalLog;
    EXPECT_GT(own, 0u) << "the writer changed nothing";

    ASSERT_EQ(emulatorRestore(w, restoreLoop, device.c_str(), 1, (u32)bs, 1, used, 64, 1), 0);
    std::vector<unsigned char> restored = fileBytes(restoreLoop);
    ASSERT_GE(restored.size(), image.size());
    for (u32 b = 0; b < total; b++) {
        if (be32at(map, MAP_HEADER_BYTES + (size_t)b * 8) == MAP_NO_SET)
            continue;
        ASSERT_TRUE(std::equal(image.begin() + b * bs, image.begin() + (b + 1) * bs, restored.begin() + b * bs))
            << "restored block " << b << " is not the incremental's";
    }
    EXPECT_EQ(system(("e2fsck -fn '" + restoreLoop + "' >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
