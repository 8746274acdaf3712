// The partition list from fed files: a partitions file, a swaps file, a
// mount table and a device directory of the test's own, the whole-disk
// test through its seam, lvdisplay's stand-in, and file-system images (one
// behind a loop device, so that the mount table can name it).
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <tuple>

#include "agent/machine/partlist.h"
#include "connrig.h"
#include "loopdevice.h"
#include "logcapture.h"

namespace {

// Overwrites path with text.
void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

/* Whole disks of the fed device directory: sda, sdb and sdc. */
int wholeDiskByName(const char *path)
{
    // Seam for the whole-disk test: true for sda, sdb and sdc judged by the last path component,
    // so "/x/sdc1" gives 0.
    std::string p(path);
    std::string name = p.substr(p.rfind('/') + 1);
    return name == "sda" || name == "sdb" || name == "sdc";
}

// devicePath, parentName, wholeDisk, mounted, canBackUp, major, minor, sizeKB and type, in the
// order rowOf fills them.
typedef std::tuple<std::string, std::string, int, int, int, u32, u32, u32, u32> Row;

Row rowOf(const PartListEntry &e)
{
    return Row(e.devicePath, e.parentName, e.wholeDisk, e.mounted, e.canBackUp, e.major, e.minor, e.sizeKB, e.type);
}

class PartitionList : public testing::Test {
protected:
    StandInLibDir lib;
    TempDir work{"partlist"};
    std::string dev;
    std::unique_ptr<LoopDevice> loop;

    void SetUp() override
    {
        ASSERT_NE('\0', lib.opts.libdir[0]);
        dev = work / "dev";
        mkdir(dev.c_str(), 0755);
        mkdir((work / "lv").c_str(), 0755);
        writeFile(work / "lv/root", "");
        writeFile(work / "lv/home", "");
        // Group, volume path and major:minor per line; 253:0 matches the dm-0 line of the
        // partitions file, so lv/root is listed with its 1000 blocks.
        writeFile(work / "groups", "vg0 " + work / "lv/root" + " 253:0\nvg0 " + work / "lv/home" + " 253:1\n");
        setenv("LVDISPLAY_GROUPS", (work / "groups").c_str(), 1);
        // sda holds a partition table; the others are plain files or images.
        ASSERT_EQ(0, system(("truncate -s 1M " + dev + "/sda && printf 'label: dos\\nstart=63, size=100, type=83\\n' | "
                             "sfdisk -q --no-reread --no-tell-kernel " + dev + "/sda >/dev/null 2>&1").c_str()));
        // Empty files: these devices need only exist in the directory.
        for (const char *f : {"sda1", "sda2", "sdb", "dm-0", "dm-1", "md0", "loop3"})
            writeFile(dev + "/" + f, "");
        // sdc1 holds an ext3 file system that is not mounted.
        ASSERT_EQ(0, system(("truncate -s 4M " + dev + "/sdc1 && mkfs.ext3 -q -F " + dev + "/sdc1 >/dev/null 2>&1")
                                .c_str()));
        // sdc2 holds a swap signature and is listed in the swaps file.
        ASSERT_EQ(0, system(("truncate -s 1M " + dev + "/sdc2 && mkswap " + dev + "/sdc2 >/dev/null 2>&1").c_str()));
        ASSERT_EQ(0, system(("truncate -s 4M " + work / "mounted.img" + " && mkfs.ext3 -q -F " + work / "mounted.img" +
                             " >/dev/null 2>&1").c_str()));
        // A loop device over the image, so the mount table can name a real device.
        loop.reset(new LoopDevice(work / "mounted.img"));
        ASSERT_FALSE(loop->path.empty());
        // sdc3 links to the loop device; the list reports it under the mount table's name.
        ASSERT_EQ(0, symlink(loop->path.c_str(), (dev + "/sdc3").c_str()));
        // Twelve devices and a line that is not part of the table, which yields no entry.
        writeFile(work / "partitions", "major minor  #blocks  name\n\n"
                                       "   8        0       1024 sda\n"
                                       "   8        1        512 sda1\n"
                                       "   8        2        512 sda2\n"
                                       "   8       16       2048 sdb\n"
                                       " 253        0       1000 dm-0\n"
                                       " 253        1       2000 dm-1\n"
                                       "   9        0       3000 md0\n"
                                       "   7        3       4000 loop3\n"
                                       "   8       32      12288 sdc\n"
                                       "   8       33       4096 sdc1\n"
                                       "   8       34       1024 sdc2\n"
                                       "   8       35       4096 sdc3\n"
                                       "not a line of the table\n");
        // Header line, then sdc2 as a swap in use.
        writeFile(work / "swaps", "Filename\tType\tSize\tUsed\tPriority\n" + dev + "/sdc2 partition 1020 0 -2\n");
        // The loop device is the only mounted device.
        writeFile(work / "mounts", loop->path + " /mnt/somewhere ext3 rw 0 0\n");
    }
    void TearDown() override
    {
        unsetenv("LVDISPLAY_GROUPS");
        // Releases the loop device before work is removed.
        loop.reset();
    }

    // Runs listPartitions over the fed files and seam and turns each entry into a Row; no entry
    // may carry a target path.
    std::vector<Row> list(u8 diskAsPartition, int *rc)
    {
        std::string p = work / "partitions", s = work / "swaps", m = work / "mounts";
        PartListSources src = {p.c_str(), s.c_str(), m.c_str(), dev.c_str(), wholeDiskByName};
        PartListEntry *entries = nullptr;
        u32 count = 0;
        *rc = listPartitions(&entries, &count, diskAsPartition, &src);
        std::vector<Row> rows;
        for (u32 i = 0; i < count; i++) {
            rows.push_back(rowOf(entries[i]));
            EXPECT_EQ('\0', entries[i].targetPath[0]);
        }
        free(entries);
        return rows;
    }
    // Resolved path, or "" if it cannot be resolved.
    std::string real(const std::string &p)
    {
        char buf[PATH_MAX];
        return realpath(p.c_str(), buf) ? buf : "";
    }
};

TEST_F(PartitionList, EveryKindOfDevice)
{
    int rc;
    std::vector<Row> rows = list(1, &rc);
    ASSERT_EQ(0, rc);
    const std::string d = dev + "/";
    // The twelve devices of the partitions file plus four entries made by the listing itself, 16
    // rows; the made entries carry major, minor and size 0.
    std::vector<Row> want = {
        Row(d + "sda", "", 1, 0, 1, 8, 0, 1024, 2),
        Row(d + "sda1", d + "sda", 0, 0, 0, 8, 1, 512, 3),
        Row(d + "sda2", d + "sda", 0, 0, 0, 8, 2, 512, 3),
        // diskaspartition: the bare disk under a placeholder of its own.
        Row(d + "sdb-", "", 1, 0, 1, 0, 0, 0, 5),
        Row(d + "sdb", d + "sdb-", 0, 0, 0, 8, 16, 2048, 3),
        // Two volumes of one group: one group entry.
        Row("vg0", "", 1, 0, 1, 0, 0, 0, 4),
        Row(real(work / "lv/root"), "vg0", 0, 0, 0, 253, 0, 1000, 3),
        Row(real(work / "lv/home"), "vg0", 0, 0, 0, 253, 1, 2000, 3),
        Row(d + "md0_config", "", 1, 0, 1, 0, 0, 0, 3),
        Row(d + "md0", d + "md0_config", 0, 0, 0, 9, 0, 3000, 3),
        Row("loop", "", 1, 0, 0, 0, 0, 0, 5),
        Row(d + "loop3", "loop", 0, 0, 0, 7, 3, 4000, 3),
        Row(d + "sdc", "", 1, 0, 0, 8, 32, 12288, 2),
        // An unmounted ext3, a swap in use, a mounted ext3 under the mount
        // table's name.
        Row(d + "sdc1", d + "sdc", 0, 0, 0, 8, 33, 4096, 1),
        Row(d + "sdc2", d + "sdc", 0, 0, 1, 8, 34, 1024, 5),
        Row(loop->path, d + "sdc", 0, 1, 1, 8, 35, 4096, 1),
    };
    // Checked for size first, so the loop below never indexes past rows.
    ASSERT_EQ(want.size(), rows.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(want[i], rows[i]) << "entry " << i;

    // Without diskaspartition the bare disk is a disk.
    rows = list(0, &rc);
    ASSERT_EQ(0, rc);
    // sdb now sits at index 3 as a disk of its own, and no placeholder precedes it, so the group
    // moves to index 4.
    EXPECT_EQ(Row(d + "sdb", "", 1, 0, 0, 8, 16, 2048, 2), rows.at(3));
    EXPECT_EQ(Row("vg0", "", 1, 0, 1, 0, 0, 0, 4), rows.at(4));
}

// Each failure gives rc 1 and an empty list, with a message naming the path.
TEST_F(PartitionList, Failures)
{
    LogCapture log;
    int rc;
    // A volume whose path does not exist fails the list.
    writeFile(work / "groups", "vg0 " + work / "lv/gone" + " 253:0\n");
    EXPECT_TRUE(list(1, &rc).empty());
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(log.contains("Could not find real path for " + work / "lv/gone" + "."));
    // No partitions file.
    unlink((work / "partitions").c_str());
    // Without the partitions file nothing is listed.
    EXPECT_TRUE(list(1, &rc).empty());
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(log.contains("Could not open " + work / "partitions" + " for read!"));
}

TEST(PartitionListSwaps, OnlyTheFirstFieldCounts)
{
    TempDir work{"swaps"};
    // A header, sdb2, a 5000-character name whose later fields include partition, and sdb3 with a
    // short line.
    std::ofstream(work / "swaps") << "Filename Type Size Used Priority\n/dev/sdb2 partition 1 0 -2\n"
                                  << std::string(5000, 'x') << " partition 1 0 -2\n/dev/sdb3 file\n";
    // 0 means found in the swaps file; 1 means not found.
    EXPECT_EQ(0, isSwap("/dev/sdb2", (work / "swaps").c_str()));
    EXPECT_EQ(1, isSwap("/dev/sdb3", (work / "swaps").c_str()));
    // A word from a later field of a line does not match.
    EXPECT_EQ(1, isSwap("partition", (work / "swaps").c_str()));
    LogCapture log;
    // A swaps file that cannot be opened gives 1 and logs it.
    EXPECT_EQ(1, isSwap("/dev/sdb2", (work / "none").c_str()));
    EXPECT_TRUE(log.contains("Unable to open"));
}

}  // namespace
