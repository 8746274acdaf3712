/*
 * Mount-table lookups against a real ext3 image on a loop device.
 *
 * The test runs in a private mount namespace of its own, so its mount is
 * seen by nobody else and goes away with the process.  The loop device is
 * taken with losetup -f and detached as soon as it is mounted: the kernel
 * then frees it by itself when the file system is unmounted, even when the
 * test dies half-way.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "logcapture.h"
#include "runtime/files.h"

namespace {

std::string shell(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    *status = pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class MountTest : public ::testing::Test {
protected:
    std::string dir, image, mountDir, loop;
    bool mounted = false;

    void SetUp() override
    {
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
        char t[] = "/tmp/mount-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        dir = t;
        image = dir + "/ext3.img";
        mountDir = dir + "/mnt";
        ASSERT_EQ(0, mkdir(mountDir.c_str(), 0700));
        int st;
        shell("truncate -s 8M '" + image + "' && mkfs.ext3 -q -F '" + image + "' 2>&1", &st);
        ASSERT_EQ(0, st) << "mkfs.ext3 failed";
        loop = shell("losetup -f --show '" + image + "'", &st);
        ASSERT_EQ(0, st) << "losetup failed";
        ASSERT_EQ(0u, loop.find("/dev/loop")) << loop;
        int rc = mount(loop.c_str(), mountDir.c_str(), "ext3", 0, nullptr);
        int err = errno;
        /* mounted or not, the device is ours no longer: a busy one goes
         * when its mount does */
        shell("losetup -d '" + loop + "'", &st);
        ASSERT_EQ(0, rc) << strerror(err);
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted)
            umount(mountDir.c_str());
        if (!dir.empty()) {
            int st;
            shell("rm -rf '" + dir + "'", &st);
        }
    }
};

}  // namespace

TEST_F(MountTest, LookupsFindTheLoopMount)
{
    struct stat st;
    ASSERT_EQ(0, stat(loop.c_str(), &st));

    struct mntent *m = nullptr;
    ASSERT_EQ(0, getMountEntryFromDevNum(st.st_rdev, &m));
    EXPECT_EQ(loop, m->mnt_fsname);
    EXPECT_EQ(mountDir, m->mnt_dir);
    EXPECT_STREQ("ext3", m->mnt_type);

    m = nullptr;
    ASSERT_EQ(0, getMountEntryForPath(loop.c_str(), &m));
    EXPECT_EQ(mountDir, m->mnt_dir);
    EXPECT_EQ(1, isMounted(loop.c_str()));

    char point[4096];
    ASSERT_EQ(0, getMountPoint(loop.c_str(), point, sizeof point));
    EXPECT_EQ(mountDir, point);
    EXPECT_EQ(1, getMountPoint(loop.c_str(), point, mountDir.size()));   /* no room for the NUL */

    EXPECT_EQ(0, notBlockDevice(loop.c_str()));
    EXPECT_EQ(1, notBlockDevice(image.c_str()));
    /* a loop device reports no geometry */
    EXPECT_EQ(0, isWholeDisk(loop.c_str()));
    EXPECT_EQ(0, isWholeDisk((dir + "/absent").c_str()));
    /* Geometry as a disk reports it, by a stand-in probe: a device that
     * starts at sector 0 is a whole disk, a partition starts further on. */
    struct Probe {
        int rc;
        unsigned long start;
        int whole;
    } probes[] = {{0, 0, 1}, {0, 2048, 0}, {0, 63, 0}, {1, 0, 0}};
    static const Probe *current;
    int (*saved)(int, unsigned long *) = geometryStartProbe;
    geometryStartProbe = [](int, unsigned long *start) {
        *start = current->start;
        return current->rc;
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(p.start);
        current = &p;
        EXPECT_EQ(p.whole, isWholeDisk(loop.c_str()));
    }
    EXPECT_EQ(0, isWholeDisk((dir + "/absent").c_str()));
    geometryStartProbe = saved;

    /* A device number that no mount uses. */
    EXPECT_EQ(1, getMountEntryFromDevNum(makedev(4095, 1048575), &m));

    ASSERT_EQ(0, umount(mountDir.c_str()));
    mounted = false;
    EXPECT_EQ(0, isMounted(loop.c_str()));
    EXPECT_EQ(1, getMountPoint(loop.c_str(), point, sizeof point));
}

TEST_F(MountTest, DebugLinesAndBadPaths)
{
    LogCapture log;
    setDebugLevel(4);
    struct mntent *m;
    EXPECT_EQ(0, getMountEntryForPath(loop.c_str(), &m));
    setDebugLevel(0);
    std::string stat = "getMountEntryFromDevNum: doing stat on " + loop;
    bool sawStat = false, sawFound = false;
    for (auto &l : log.all()) {
        sawStat |= l.second.find(stat) != std::string::npos;
        sawFound |= l.second.find("getMountEntryFromDevNum: searching for dev found: mode=") != std::string::npos;
    }
    EXPECT_TRUE(sawStat);
    EXPECT_TRUE(sawFound);

    log.clear();
    std::string absent = dir + "/absent";
    EXPECT_EQ(0, isMounted(absent.c_str()));
    EXPECT_EQ("error could not stat path for device (" + absent + "): No such file or directory (2)", log.only());
    log.clear();
    EXPECT_EQ(1, notBlockDevice(absent.c_str()));
    EXPECT_EQ("failed to stat " + absent + ": No such file or directory (2)", log.only());
}
