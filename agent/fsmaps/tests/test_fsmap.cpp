/*
 * File-system block maps against real images: mke2fs and mkreiserfs on
 * plain files, some filled through a loop mount, compared bit for bit with
 * what dumpe2fs and debugreiserfs -m report.  The snapshot is read through
 * an image-file block source that can also fail chosen blocks the ways the
 * driver does.
 *
 * ReiserFS cannot be mounted on this kernel, so its images are mkreiserfs
 * output with bitmap bits changed by hand rather than file systems with
 * files written into them.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <mm.h>

#include "agent/fsmaps/bitmap.h"
#include "agent/fsmaps/ext2map.h"
#include "agent/fsmaps/reiserfsmap.h"
#include "agent/fsmaps/tests/fsimages.h"
#include "logcapture.h"
#include "runtime/shm.h"

namespace {

// Overwrites n bytes of the image in place, to corrupt superblock fields and descriptors. A failed
// ASSERT returns from this void helper early.
void patchBytes(const std::string &img, off_t at, const void *bytes, size_t n)
{
    int fd = open(img.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, at), (ssize_t)n);
    close(fd);
}

void patchLE32(const std::string &img, off_t at, u32 v)
{
    // Least significant byte first, as the on-disk fields are stored.
    u8 b[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
    patchBytes(img, at, b, 4);
}

u32 readLE32(const std::string &img, off_t at)
{
    u8 b[4] = {0, 0, 0, 0};
    int fd = open(img.c_str(), O_RDONLY);
    if (fd >= 0) {
        // A missing file or a short read yields 0 rather than a test failure.
        if (pread(fd, b, 4, at) != 4)
            memset(b, 0, 4);
        close(fd);
    }
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

/* A pool for the map, as the backup's request pool would hold it. */
struct Pool {
    MM *mm = nullptr;
    // 4 << 20 is a 4 MiB pool file in the test's scratch directory. The largest map here, 160M at
    // 4 KiB (40,960 blocks), takes 5,120 bytes.
    explicit Pool(const TempDir &dir) { mm = createShmPool(4 << 20, dir.file("request.shm").c_str()); }
    ~Pool() { destroyShmPool(mm); }
};

size_t countUsed(const std::vector<bool> &used)
{
    size_t n = 0;
    for (bool u : used)
        n += u;
    return n;
}

/* The lines logged begin with the expected texts, in order. */
void expectLines(const LogCapture &log, const std::vector<std::string> &lines)
{
    // The count is asserted first so that all()[i] below stays in range. rfind(text, 0) == 0 tests
    // for a prefix.
    ASSERT_EQ(log.count(), lines.size()) << log.last();
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(log.all()[i].second.rfind(lines[i], 0), 0u) << log.all()[i].second;
}

/* -------------------------------------------------------------------- */
/* What dumpe2fs says about an ext image. */

struct ExtGroup {
    // An inclusive block range, from the "Group n: (Blocks a-b)" line.
    u32 first = 0, last = 0;
    u32 blockBitmap = 0;
    bool blockUninit = false;
    // Inclusive ranges of the group's free blocks.
    std::vector<std::pair<u32, u32>> free;
};

struct ExtReport {
    u32 blockCount = 0;
    u32 blockSize = 0;
    u32 firstBlock = 0;
    std::vector<ExtGroup> groups;
    std::vector<bool> used;   /* block n used, for n below the block count */
};

ExtReport dumpe2fs(const std::string &img)
{
    ExtReport r;
    std::istringstream in(run("dumpe2fs '" + img + "' 2>/dev/null"));
    std::string line;
    std::smatch m;
    // range matches either a single number or a pair a-b in a free list.
    const std::regex count("^Block count: +(\\d+)"), size("^Block size: +(\\d+)"),
        first("^First block: +(\\d+)"), group("^Group (\\d+): \\(Blocks (\\d+)-(\\d+)\\)(.*)"),
        bitmap("^  Block bitmap at (\\d+)"), freeList("^  Free blocks: ?(.*)"), range("(\\d+)(?:-(\\d+))?");
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, count))
            r.blockCount = std::stoul(m[1]);
        else if (std::regex_search(line, m, size))
            r.blockSize = std::stoul(m[1]);
        else if (std::regex_search(line, m, first))
            r.firstBlock = std::stoul(m[1]);
        else if (std::regex_search(line, m, group)) {
            ExtGroup g;
            g.first = std::stoul(m[2]);
            g.last = std::stoul(m[3]);
            // BLOCK_UNINIT among the group's flags marks a group whose bitmap is not initialised
            // on disk.
            g.blockUninit = m[4].str().find("BLOCK_UNINIT") != std::string::npos;
            r.groups.push_back(g);
        } else if (!r.groups.empty() && std::regex_search(line, m, bitmap))
            r.groups.back().blockBitmap = std::stoul(m[1]);
        else if (!r.groups.empty() && std::regex_search(line, m, freeList)) {
            std::string list = m[1];
            for (std::sregex_iterator it(list.begin(), list.end(), range), end; it != end; ++it) {
                u32 a = std::stoul((*it)[1]);
                // A lone number is a one-block range: "5" gives (5, 5).
                u32 b = (*it)[2].matched ? std::stoul((*it)[2]) : a;
                r.groups.back().free.emplace_back(a, b);
            }
        }
    }
    // Every block starts as used and only listed free ranges are cleared. So blocks dumpe2fs never
    // lists as free count as used, such as block 0 when the first data block is 1.
    r.used.assign(r.blockCount, true);
    for (auto &g : r.groups)
        for (auto &f : g.free)
            for (u32 b = f.first; b <= f.second && b < r.blockCount; b++)
                r.used[b] = false;
    return r;
}

/* Fills an ext image through a loop mount in a private mount namespace:
 * a large file, many small ones, and every third small one deleted. */
void fillThroughLoopMount(const TempDir &dir, const std::string &img)
{
    std::string script = dir.file("fill.sh"), mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // set -e stops at the first failing step. The EXIT trap unmounts and detaches the loop device
    // on any way out, and INT or TERM reach it by exiting.
    std::ofstream(script) << R"(set -e
img=$1; mnt=$2
loop=$(losetup -f --show "$img")
trap 'umount "$mnt" 2>/dev/null || true; losetup -d "$loop" || true' EXIT
trap 'exit 1' INT TERM
mount "$loop" "$mnt"
head -c 1000000 /dev/urandom > "$mnt/big"
mkdir "$mnt/d"
i=0
while [ $i -lt 60 ]; do head -c $((i * 511 + 100)) /dev/urandom > "$mnt/d/f$i"; i=$((i + 1)); done
i=0
while [ $i -lt 60 ]; do rm "$mnt/d/f$i"; i=$((i + 3)); done
umount "$mnt"
)";
    // unshare -m runs the script in its own mount namespace, so the mount is not seen outside it.
    ASSERT_NO_FATAL_FAILURE(runOrFail("unshare -m sh '" + script + "' '" + img + "' '" + mnt + "'"));
}

struct ExtCase {
    const char *name;
    const char *mkfs;   /* mke2fs options */
    const char *size;
    bool fill;          /* fill through a loop mount */
    bool uninit;        /* has BLOCK_UNINIT groups that hold used blocks */
};

// The cases differ in block size, group size and features. uninit marks those where the check at
// the end of the test expects used blocks inside BLOCK_UNINIT groups.
const ExtCase EXT_CASES[] = {
    {"ext2_1k_filled", "-t ext2 -b 1024", "16M", true, false},
    {"ext2_4k_filled", "-t ext2 -b 4096", "160M", true, false},
    {"ext2_1k_no_sparse_super", "-t ext2 -b 1024 -g 1024 -O ^sparse_super,^resize_inode", "16M", false, false},
    {"ext3_1k_meta_bg", "-t ext3 -b 1024 -g 256 -O meta_bg,^resize_inode", "16M", false, false},
    {"ext3_1k_uninit_bg_filled", "-t ext3 -b 1024 -g 1024 -O uninit_bg", "16M", true, true},
    {"ext3_4k_uninit_bg", "-t ext3 -b 4096 -g 2048 -O uninit_bg", "96M", false, true},
    {"ext3_1k_uninit_bg_sparse_super2", "-t ext3 -b 1024 -g 1024 -O uninit_bg,sparse_super2", "16M", false, true},
    {"ext3_1k_uninit_bg_meta_bg", "-t ext3 -b 1024 -g 256 -O uninit_bg,meta_bg,^resize_inode", "16M", false, true},
    {"ext4_1k_flex_bg_uninit_bg_filled", "-t ext4 -b 1024 -g 1024 -O ^64bit,^metadata_csum,uninit_bg", "16M", true,
     true},
};

// gtest prints a parameter with PrintTo, so failures name the case rather than dumping its bytes.
void PrintTo(const ExtCase &c, std::ostream *os)
{
    *os << c.name;
}

class ExtMapTest : public ::testing::TestWithParam<ExtCase> {};

TEST_P(ExtMapTest, MapEqualsDumpe2fs)
{
    const ExtCase &c = GetParam();
    // Only filling needs a loop mount. The unfilled cases run without root.
    if (c.fill && geteuid() != 0)
        GTEST_SKIP() << "filling an image through a loop mount needs root";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string img = dir.file("fs.img");
    // c.size is mke2fs's size argument, for example 16M.
    ASSERT_NO_FATAL_FAILURE(runOrFail(std::string("mke2fs -q -F ") + c.mkfs + " '" + img + "' " + c.size));
    if (c.fill) {
        ASSERT_NO_FATAL_FAILURE(fillThroughLoopMount(dir, img));
    }

    ExtReport want = dumpe2fs(img);
    ASSERT_GT(want.blockCount, 0u);
    ASSERT_GT(countUsed(want.used), 0u);
    // Both bounds together ensure the image has used and free blocks, so an all-zero or all-one
    // map cannot pass.
    ASSERT_LT(countUsed(want.used), want.used.size());

    u32 fsBlocks = 0;
    // The image file serves both as the live device for the recogniser and as the snapshot behind
    // the source.
    ASSERT_EQ(getExtBlockCount(img.c_str(), &fsBlocks), 0);
    ASSERT_EQ(fsBlocks, want.blockCount);

    Pool pool(dir);
    ASSERT_NE(pool.mm, nullptr);
    ImageSource snap(img, want.blockSize);
    UserBlockMap map{};
    LogCapture log;
    // map starts with a null pointer, so the builder takes its memory from the pool.
    ASSERT_EQ(makeExt2Map(&snap.src, img.c_str(), fsBlocks, pool.mm, &map), 0) << log.last();
    // A successful build logs nothing.
    EXPECT_EQ(log.count(), 0u) << log.last();
    EXPECT_EQ(map.mapLen, fsBlocks);
    EXPECT_EQ(firstDifference(map, want.used), -1);
    // With a first data block of 1, block 0 lies before group 0 but must still be in the map as
    // used.
    if (want.firstBlock == 1) {
        EXPECT_TRUE(bitOf((const u8 *)map.map, 0));
    }

    /* A map allocated beforehand (as a backup does before it forks its
     * data child) is filled where it is, whatever it held: no pool is
     * needed, and nothing is allocated or freed. */
    UserBlockMap given{};
    ASSERT_EQ(allocFsMap(pool.mm, fsBlocks, &given), 0);
    // 0xA5 in every byte: nothing of it may show through, since the result must equal the first
    // map byte for byte.
    memset(given.map, 0xA5, bitsToBytes(fsBlocks));
    void *where = given.map;
    // A null pool: the builder may only fill the memory it was given.
    ASSERT_EQ(makeExt2Map(&snap.src, img.c_str(), fsBlocks, nullptr, &given), 0) << log.last();
    EXPECT_EQ((void *)given.map, where);
    EXPECT_EQ(memcmp(given.map, map.map, bitsToBytes(fsBlocks)), 0);

    /* Groups whose bitmap is uninitialised are not read, and the used
     * blocks they hold are in the map all the same. */
    size_t uninitUsed = 0;
    for (auto &g : want.groups) {
        if (!g.blockUninit)
            continue;
        // The source logs every read, so a read of an uninitialised group's bitmap would show
        // here.
        EXPECT_FALSE(snap.wasRead(g.blockBitmap)) << "group at " << g.first;
        for (u32 b = g.first; b <= g.last; b++)
            uninitUsed += want.used[b];
    }
    // Without used blocks in those groups the check above would prove nothing for the cases marked
    // uninit.
    if (c.uninit) {
        EXPECT_GT(uninitUsed, 0u);
    }
    // The test frees the map itself; the pool goes with Pool as well.
    mm_free(pool.mm, map.map);
}

// The name generator gives each instance its case name, such as ext2_1k_filled.
INSTANTIATE_TEST_SUITE_P(Images, ExtMapTest, ::testing::ValuesIn(EXT_CASES),
                         [](const ::testing::TestParamInfo<ExtCase> &i) { return std::string(i.param.name); });

/* One ext image shared by the refusal and read-failure tables. */
struct ExtFixture {
    // make() is separate from construction because gtest's ASSERT macros need a function returning
    // void.
    TempDir dir;
    std::string img;
    ExtReport report;
    void make()
    {
        img = dir.file("fs.img");
        // 1 KiB blocks and 1,024 blocks per group on 16 MiB give several groups, so group 1 exists
        // for the read-failure table.
        ASSERT_NO_FATAL_FAILURE(runOrFail("mke2fs -q -F -t ext3 -b 1024 -g 1024 '" + img + "' 16M"));
        report = dumpe2fs(img);
    }
};

// The superblock's byte offset; table fields are given as SB plus the field's offset.
const off_t SB = 1024;

struct ExtRefusal {
    const char *name;
    off_t field;        /* superblock field to change, or -1 */
    u32 orBits;         /* bits or-ed into it */
    bool setValue;      /* replace the field by value instead */
    u32 value;
    // The block size the source reports. 4096 on this 1 KiB image trips the size check.
    u32 sourceBlockSize;
    long blockDelta;    /* block count at the request minus the image's */
    // The expected answer of makeExt2Map.
    int result;
    const char *message;   /* the first line; "%s" gets the device, %u the block count */
    const char *detail;    /* the line that says which check failed, or null */
};

// The first line of every refusal that then names the failing check.
const char *const CORRUPT = "ext2 superblock corrupt";

// Each row changes one superblock field, the source's block size or the requested block count.
// Only bad_magic answers 2 (FSMAP_BAD_MAGIC); every other row answers 1.
const ExtRefusal EXT_REFUSALS[] = {
    {"bad_magic", SB + 0x38, 0, true, 0x1234, 1024, 0, 2, "ext2 superblock has bad magic number", nullptr},
    {"64bit", SB + 0x60, 0x80, false, 0, 1024, 0, 1, "ext filesystem has unsupported features (80)", nullptr},
    {"mmp", SB + 0x60, 0x100, false, 0, 1024, 0, 1, "ext filesystem has unsupported features (100)", nullptr},
    {"metadata_csum", SB + 0x64, 0x400, false, 0, 1024, 0, 1,
     "ext filesystem has unsupported read only features (400) (%x) (7f)", nullptr},
    {"driver_block_size", -1, 0, false, 0, 4096, 0, 1,
     "ext2 superblock corrupt found block size (1024) expected (4096)", nullptr},
    {"zero_blocks_per_group", SB + 0x20, 0, true, 0, 1024, 0, 1, CORRUPT,
     "ext2 superblock: blocks per group (0) not from 1 to 65528"},
    {"odd_blocks_per_group", SB + 0x20, 0, true, 1020, 1024, 0, 1, CORRUPT,
     "ext2 superblock: blocks per group (1020) not a multiple of 8"},
    {"small_inode", SB + 0x58, 0, true, 64, 1024, 0, 1, CORRUPT,
     "ext2 superblock: inode size (64) not from 128 to the block size (1024)"},
    {"inode_size_not_power_of_2", SB + 0x58, 0, true, 384, 1024, 0, 1, CORRUPT,
     "ext2 superblock: inode size (384) not a power of 2"},
    {"first_data_block_9", SB + 0x14, 0, true, 9, 1024, 0, 1, CORRUPT,
     "ext2 superblock: first data block (9) above 7"},
    {"no_blocks_after_first", SB + 0x04, 0, true, 1, 1024, 0, 1, CORRUPT,
     "ext2 superblock: first data block (1) not below the block count (1)"},
    {"huge_inode_table", SB + 0x28, 0, true, 0x100000, 1024, 0, 1, CORRUPT,
     nullptr /* the inode size is the image's: the test fills it in */},
    {"grown_since_request", -1, 0, false, 0, 1024, -1000, 1,
     "file system has (%u) blocks in the snapshot but had (%u) when the backup started", nullptr},
    {"shrunk_since_request", -1, 0, false, 0, 1024, 1000, 1,
     "file system has (%u) blocks in the snapshot but had (%u) when the backup started", nullptr},
};

void PrintTo(const ExtRefusal &c, std::ostream *os)
{
    *os << c.name;
}

class ExtRefusalTest : public ::testing::TestWithParam<ExtRefusal> {};

TEST_P(ExtRefusalTest, RefusedWithItsMessage)
{
    const ExtRefusal &c = GetParam();
    ExtFixture fx;
    ASSERT_NO_FATAL_FAILURE(fx.make());
    // Read before any patching, so the metadata_csum message can be built from the image's own
    // value with 0x400 added.
    u32 roCompat = readLE32(fx.img, SB + 0x64);
    if (c.field >= 0) {
        u32 v = c.setValue ? c.value : readLE32(fx.img, c.field) | c.orBits;
        // The magic row writes only two bytes, so the field after it stays as mke2fs made it.
        if (c.field == SB + 0x38)
            patchBytes(fx.img, c.field, &v, 2);
        else
            patchLE32(fx.img, c.field, v);
    }
    // A negative delta asks for fewer blocks than the snapshot has. With 16,384 blocks and -1000,
    // the request is 15,384 and the snapshot appears to have grown.
    u32 fsBlocks = (u32)(fx.report.blockCount + c.blockDelta);

    char first[256];
    // Rows with a delta fill two %u. Otherwise the one argument goes to the %x of metadata_csum,
    // and messages without a conversion ignore it.
    if (c.blockDelta)
        snprintf(first, sizeof first, c.message, fx.report.blockCount, fsBlocks);
    else
        snprintf(first, sizeof first, c.message, roCompat | 0x400);
    std::string detail = c.detail ? c.detail : "";
    // The limit depends on the image's inode size. With 256-byte inodes: 0x100000 x 256 / 1024 =
    // 262,144 table blocks, above 65536 - 1024 / 256 = 65,532.
    if (!strcmp(c.name, "huge_inode_table")) {
        // Only the low 16 bits of the 32-bit read hold the inode size.
        u32 inodeSize = readLE32(fx.img, SB + 0x58) & 0xFFFF;
        detail = "ext2 superblock: inode table blocks per group (" + std::to_string(0x100000ull * inodeSize / 1024) +
                 ") above " + std::to_string(65536 - 1024 / inodeSize);
    }
    Pool pool(fx.dir);
    ImageSource snap(fx.img, c.sourceBlockSize);
    UserBlockMap map{};
    LogCapture log;
    // /dev/vdz1 only appears in the messages; every read goes to the image.
    EXPECT_EQ(makeExt2Map(&snap.src, "/dev/vdz1", fsBlocks, pool.mm, &map), c.result);
    // Two lines without a detail line, the first message and the closing one; three with it.
    ASSERT_EQ(log.count(), detail.empty() ? 2u : 3u) << log.last();
    EXPECT_EQ(log.all()[0].second, first);
    if (!detail.empty()) {
        EXPECT_EQ(log.all()[1].second, detail);
    }
    EXPECT_EQ(log.all().back().second, "Couldn't find valid ext2 superblock: /dev/vdz1");
    // Every refusal leaves the map null.
    EXPECT_EQ(map.map, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Images, ExtRefusalTest, ::testing::ValuesIn(EXT_REFUSALS),
                         [](const ::testing::TestParamInfo<ExtRefusal> &i) { return std::string(i.param.name); });

/* Which block fails, how, and what is logged. */
struct ReadFailure {
    const char *name;
    int where;          /* 0 superblock, 1 first descriptor block, 2 group 1's bitmap */
    // What the source answers for that block.
    int code;
    int result;
    std::vector<std::string> lines;
};

std::vector<ReadFailure> extReadFailures()
{
    // Superblock and descriptor failures end with this line. Bitmap failures do not.
    const std::string nf = "Couldn't find valid ext2 superblock: /dev/vdz1";
    return {
        {"superblock_unreadable", 0, READ_BLOCKS_UNREADABLE, 1, {"IO Error while reading superblock from snapshot.", nf}},
        {"superblock_syscall", 0, -1, 1,
         {"ioctl error doReadBlocks while reading superblock: Input/output error (5)", nf}},
        {"superblock_refused", 0, 2, 1, {"Error while reading superblock from snapshot.", nf}},
        {"descriptor_unreadable", 1, READ_BLOCKS_UNREADABLE, 1,
         {"IO Error while reading ext2/3 descriptor blocks from snapshot", nf}},
        {"descriptor_syscall", 1, -1, 1,
         {"ioctl error doReadBlocks while reading ext2/3 descriptor blocks: Input/output error (5)", nf}},
        {"descriptor_refused", 1, 2, 1, {"Error while reading ext2/3 descriptor blocks from snapshot", nf}},
        {"bitmap_syscall", 2, -1, 1, {"ioctl error doReadBlocks while reading bitmap: Input/output error (5)"}},
        {"bitmap_refused", 2, 2, 1, {"Error reading ext2/3 bitmap blocks from snapshot"}},
        {"bitmap_unreadable", 2, READ_BLOCKS_UNREADABLE, 0,
         {"IO error reading block containing the ext2/3 file system bitmap, assuming all blocks in that range "
          "are allocated"}},
    };
}

void PrintTo(const ReadFailure &c, std::ostream *os)
{
    *os << c.name;
}

class ExtReadFailureTest : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ExtReadFailureTest, FailsOrTakesRangeAsUsed)
{
    const ReadFailure &c = GetParam();
    ExtFixture fx;
    ASSERT_NO_FATAL_FAILURE(fx.make());
    ASSERT_GE(fx.report.groups.size(), 2u);
    const ExtGroup &g1 = fx.report.groups[1];
    // Blocks 0 and 2 are where this table expects the superblock and first-descriptor reads to
    // start on the 1 KiB image. Group 1's bitmap block comes from dumpe2fs.
    u32 block = c.where == 0 ? 0 : c.where == 1 ? 2 : g1.blockBitmap;

    Pool pool(fx.dir);
    ImageSource snap(fx.img, 1024);
    // A read fails only when it starts at this block.
    snap.fail[block] = c.code;
    UserBlockMap map{};
    LogCapture log;
    EXPECT_EQ(makeExt2Map(&snap.src, "/dev/vdz1", fx.report.blockCount, pool.mm, &map), c.result);
    ASSERT_NO_FATAL_FAILURE(expectLines(log, c.lines));
    // On failure the map is null and there is nothing to compare or free.
    if (c.result) {
        EXPECT_EQ(map.map, nullptr);
        return;
    }
    /* An unreadable bitmap block makes its group's range used; the rest of
     * the map is unchanged. */
    std::vector<bool> want = fx.report.used;
    // Group 1's whole inclusive range becomes used, as the builder assumes for an unreadable
    // bitmap.
    for (u32 b = g1.first; b <= g1.last; b++)
        want[b] = true;
    // Group 1 must have had free blocks, or the unreadable case could not be told from a correct
    // read.
    ASSERT_LT(countUsed(fx.report.used), countUsed(want));
    EXPECT_EQ(firstDifference(map, want), -1);
    mm_free(pool.mm, map.map);
}

INSTANTIATE_TEST_SUITE_P(Images, ExtReadFailureTest, ::testing::ValuesIn(extReadFailures()),
                         [](const ::testing::TestParamInfo<ReadFailure> &i) { return std::string(i.param.name); });

/* Group 1's block bitmap moved to the device's last block: the map reads
 * that one block and nothing past the end of the device.  Then the same
 * descriptor with no bitmap block at all (corrupt): the group's blocks are
 * taken as used rather than dropped. */
TEST(ExtBitmapPlacement, BitmapInLastBlockAndNoBitmap)
{
    TempDir dir;
    std::string img = dir.file("fs.img");
    // 160 MiB at 4 KiB is 40,960 blocks, asserted below to be two groups.
    ASSERT_NO_FATAL_FAILURE(runOrFail("mke2fs -q -F -t ext2 -b 4096 '" + img + "' 160M"));
    ExtReport before = dumpe2fs(img);
    ASSERT_EQ(before.groups.size(), 2u);
    const u32 bs = 4096, groupStart = before.groups[1].first, last = before.blockCount - 1;
    // The last block is free, so the moved bitmap overwrites nothing in use.
    ASSERT_FALSE(before.used[last]);

    std::vector<u8> bitmap(bs);
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, bitmap.data(), bs, (off_t)before.groups[1].blockBitmap * bs), (ssize_t)bs);
    // The bitmap now lies in the last block, so that block's own bit is set in it. Its bit is last
    // - groupStart within group 1.
    bitmap[(last - groupStart) / 8] |= (u8)(1u << ((last - groupStart) % 8));
    ASSERT_EQ(pwrite(fd, bitmap.data(), bs, (off_t)last * bs), (ssize_t)bs);
    close(fd);
    // With 4 KiB blocks the descriptors start in block 1. Each is 32 bytes, so group 1's is at
    // 4096 + 32, and its first field is the block bitmap's block number.
    const off_t desc1 = bs + 32;
    patchLE32(img, desc1, last);

    ExtReport moved = dumpe2fs(img);
    // dumpe2fs confirms the move before the map is checked against it.
    ASSERT_EQ(moved.groups[1].blockBitmap, last);
    ASSERT_TRUE(moved.used[last]);

    Pool pool(dir);
    ImageSource snap(img, bs);
    UserBlockMap map{};
    LogCapture log;
    ASSERT_EQ(makeExt2Map(&snap.src, img.c_str(), moved.blockCount, pool.mm, &map), 0) << log.last();
    EXPECT_EQ(log.count(), 0u) << log.last();
    EXPECT_EQ(firstDifference(map, moved.used), -1);
    mm_free(pool.mm, map.map);

    // A bitmap block number of 0: the whole of group 1 must come out used.
    patchLE32(img, desc1, 0);
    std::vector<bool> want = moved.used;
    for (u32 b = groupStart; b <= last; b++)
        want[b] = true;
    // Cleared so that only() sees the single warning of this build.
    log.clear();
    ASSERT_EQ(makeExt2Map(&snap.src, img.c_str(), moved.blockCount, pool.mm, &map), 0);
    EXPECT_EQ(log.only(), "ext2/3 group (1) has no block bitmap, assuming all blocks in that range are allocated");
    EXPECT_EQ(firstDifference(map, want), -1);
    mm_free(pool.mm, map.map);
}

/* -------------------------------------------------------------------- */
/* ReiserFS. */

/* Moves a new-format image's superblock to the old place (byte 8,192),
 * with the old format's magic, and its bitmaps to the blocks right after
 * it, as the old format lays them out.  Only 4 KiB blocks had the old
 * format. */
void makeOldFormat(const std::string &img, const ReiserReport &r)
{
    // Only 4 KiB blocks had the old format.
    ASSERT_EQ(r.blockSize, 4096u);
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<u8> block(r.blockSize), zero(r.blockSize, 0);
    ASSERT_EQ(pread(fd, block.data(), block.size(), 65536), (ssize_t)block.size());
    // Ten bytes: the old magic, its terminator and one more zero, written over the new magic at
    // offset 52.
    memcpy(block.data() + 52, "ReIsErFs\0", 10);
    // The new place is zeroed so that only the old one is found.
    ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), 65536), (ssize_t)zero.size());
    // At 4 KiB, byte 8,192 is block 2, so the old layout's bitmaps follow in blocks 3, 4, 5.
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 8192), (ssize_t)block.size());
    for (size_t i = 0; i < r.bitmapBlocks.size(); i++) {
        ASSERT_EQ(pread(fd, block.data(), block.size(), (off_t)r.bitmapBlocks[i] * r.blockSize),
                  (ssize_t)block.size());
        ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), (off_t)r.bitmapBlocks[i] * r.blockSize),
                  (ssize_t)zero.size());
        // Bitmap i moves to block 3 + i, which is what fillReiserMap walks in the old format.
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), (off_t)(3 + i) * r.blockSize), (ssize_t)block.size());
    }
    close(fd);
}

struct ReiserCase {
    const char *name;
    const char *mkfs;
    u64 bytes;
    bool oldFormat;
    std::vector<u32> bitmapBlocks;   /* where the map must read them */
};

std::vector<ReiserCase> reiserCases()
{
    return {
        /* 70,000 blocks: three bitmaps, the last chunk 558 bytes.  A
         * small journal keeps the image small; it is a relocated journal
         * to mkreiserfs, whose magic is "ReIsEr3Fs". */
        {"format_3_6_4k", "--format 3.6 -s 513", 70000ull * 4096, false, {17, 32768, 65536}},
        {"format_3_5_4k", "--format 3.5 -s 513", 70000ull * 4096, false, {17, 32768, 65536}},
        /* Standard journals: "ReIsEr2Fs" and "ReIsErFs". */
        {"format_3_6_1k", "--format 3.6 -b 1024", 12288ull * 1024, false, {65, 8192}},
        {"format_3_5_1k", "--format 3.5 -b 1024", 20480ull * 1024, false, {65, 8192, 16384}},
        {"old_place_4k", "--format 3.5 -s 513", 70000ull * 4096, true, {3, 4, 5}},
    };
}

void PrintTo(const ReiserCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReiserMapTest : public ::testing::TestWithParam<ReiserCase> {};

TEST_P(ReiserMapTest, MapEqualsDebugreiserfs)
{
    const ReiserCase &c = GetParam();
    TempDir dir;
    std::string img = dir.file("fs.img");
    ASSERT_NO_FATAL_FAILURE(mkreiserfs(img, c.mkfs, c.bytes));
    ReiserReport made = debugreiserfs(img);
    ASSERT_GT(made.bitmapBlocks.size(), 1u);
    // A fixed seed makes the flipped bits the same on every run.
    ASSERT_NO_FATAL_FAILURE(flipBitmapBits(img, made, 14));
    if (c.oldFormat) {
        ASSERT_NO_FATAL_FAILURE(makeOldFormat(img, made));
    }

    ReiserReport want = debugreiserfs(img);
    ASSERT_EQ(want.bitmapBlocks, c.bitmapBlocks);
    // The flips must change the used set, so a map that merely matched a fresh mkreiserfs would
    // fail.
    ASSERT_NE(want.used, made.used);
    ASSERT_GT(countUsed(want.used), 0u);

    u32 fsBlocks = 0;
    ASSERT_EQ(getReiserBlockCount(img.c_str(), &fsBlocks), 0);
    ASSERT_EQ(fsBlocks, want.blockCount);

    TempDir poolDir;
    Pool pool(poolDir);
    // The source uses the file system's own block size, which the builder requires.
    ImageSource snap(img, want.blockSize);
    UserBlockMap map{};
    LogCapture log;
    ASSERT_EQ(makeReiserMap(&snap.src, img.c_str(), fsBlocks, pool.mm, &map), 0) << log.last();
    EXPECT_EQ(log.count(), 0u) << log.last();
    EXPECT_EQ(map.mapLen, fsBlocks);
    EXPECT_EQ(firstDifference(map, want.used), -1);
    for (u32 b : c.bitmapBlocks) {
        EXPECT_TRUE(snap.wasRead(b)) << b;
    }
    // One read for both superblock places, plus one per bitmap block; nothing else is read.
    EXPECT_EQ(snap.reads.size(), 1 + c.bitmapBlocks.size());
    mm_free(pool.mm, map.map);
}

INSTANTIATE_TEST_SUITE_P(Images, ReiserMapTest, ::testing::ValuesIn(reiserCases()),
                         [](const ::testing::TestParamInfo<ReiserCase> &i) { return std::string(i.param.name); });

struct ReiserFailure {
    const char *name;
    long failAt;        /* first block of the failing read, -1 for none */
    int code;
    u32 sourceBlockSize;
    // Added to the image's block count to make the request's count.
    long blockDelta;
    bool blank;         /* no superblock at all */
    int result;
    std::vector<std::string> lines;
};

std::vector<ReiserFailure> reiserFailures()
{
    // Every row but bitmap_unreadable answers 1 with a null map.
    const std::string nf = "Couldn't find valid reiser superblock: /dev/vdz2";
    return {
        {"no_superblock", -1, 0, 4096, 0, true, 1, {nf}},
        {"driver_block_size", -1, 0, 1024, 0, false, 1,
         {"ReiserFS block size (4096) differs from driver block size (1024)", nf}},
        {"grown_since_request", -1, 0, 4096, -5, false, 1,
         {"file system has (70000) blocks in the snapshot but had (69995) when the backup started", nf}},
        {"superblock_unreadable", 0, READ_BLOCKS_UNREADABLE, 4096, 0, false, 1,
         {"IO Error while reading superblock.", nf}},
        {"superblock_syscall", 0, -1, 4096, 0, false, 1,
         {"ioctl error doReadBlocks while reading superblock: Input/output error (5)", nf}},
        {"superblock_refused", 0, 2, 4096, 0, false, 1, {"Error while reading superblock.", nf}},
        {"bitmap_syscall", 65536, -1, 4096, 0, false, 1,
         {"ioctl error doReadBlocks while reading bitmap: Input/output error (5)"}},
        {"bitmap_refused", 65536, 2, 4096, 0, false, 1, {"Error reading ReiserFS bitmap blocks from snapshot"}},
        {"bitmap_unreadable", 32768, READ_BLOCKS_UNREADABLE, 4096, 0, false, 0,
         {"IO error reading block containing the ReiserFS file system bitmap, assuming all blocks in that range "
          "are allocated"}},
    };
}

void PrintTo(const ReiserFailure &c, std::ostream *os)
{
    *os << c.name;
}

class ReiserFailureTest : public ::testing::TestWithParam<ReiserFailure> {};

TEST_P(ReiserFailureTest, FailsOrTakesRangeAsUsed)
{
    const ReiserFailure &c = GetParam();
    TempDir dir;
    std::string img = dir.file("fs.img");
    // 70,000 blocks of 4 KiB, with bitmaps at 17, 32,768 and 65,536.
    ASSERT_NO_FATAL_FAILURE(mkreiserfs(img, "--format 3.6 -s 513", 70000ull * 4096));
    ReiserReport want = debugreiserfs(img);
    ASSERT_EQ(want.blockCount, 70000u);
    if (c.blank) {
        // The first 0x11000 bytes are zeroed, which covers both superblock places.
        std::vector<u8> zero(0x11000, 0);
        patchBytes(img, 0, zero.data(), zero.size());
    }

    Pool pool(dir);
    // A source size of 1024 against the superblock's 4096 gives the block-size message.
    ImageSource snap(img, c.sourceBlockSize);
    if (c.failAt >= 0)
        snap.fail[(u32)c.failAt] = c.code;
    UserBlockMap map{};
    LogCapture log;
    EXPECT_EQ(makeReiserMap(&snap.src, "/dev/vdz2", (u32)(want.blockCount + c.blockDelta), pool.mm, &map),
              c.result);
    ASSERT_NO_FATAL_FAILURE(expectLines(log, c.lines));
    if (c.result) {
        EXPECT_EQ(map.map, nullptr);
        return;
    }
    std::vector<bool> used = want.used;
    // The unreadable bitmap at 32,768 describes blocks 32,768 to 65,535. All of them are expected
    // to be used, and the rest of the map is unchanged.
    for (u32 b = 32768; b < 65536; b++)
        used[b] = true;
    EXPECT_EQ(firstDifference(map, used), -1);
    mm_free(pool.mm, map.map);
}

INSTANTIATE_TEST_SUITE_P(Images, ReiserFailureTest, ::testing::ValuesIn(reiserFailures()),
                         [](const ::testing::TestParamInfo<ReiserFailure> &i) { return std::string(i.param.name); });

/* -------------------------------------------------------------------- */
/* Recognisers on the live device. */

TEST(FsRecognise, TellsExtAndReiserAndCountsBlocks)
{
    TempDir dir;
    std::string ext = dir.file("ext.img"), reiser = dir.file("reiser.img"), old = dir.file("old.img"),
                jr = dir.file("jr.img"), blank = dir.file("blank.img"), tiny = dir.file("tiny.img");
    ASSERT_NO_FATAL_FAILURE(runOrFail("mke2fs -q -F -t ext3 -b 4096 '" + ext + "' 8M"));
    ASSERT_NO_FATAL_FAILURE(mkreiserfs(reiser, "--format 3.6 -b 1024", 12288ull * 1024));
    ASSERT_NO_FATAL_FAILURE(mkreiserfs(old, "--format 3.5 -s 513", 70000ull * 4096));
    ASSERT_NO_FATAL_FAILURE(makeOldFormat(old, debugreiserfs(old)));
    ASSERT_NO_FATAL_FAILURE(mkreiserfs(jr, "--format 3.6 -b 1024 -s 513", 12288ull * 1024));
    ASSERT_EQ(truncate(blank.c_str(), 0) == 0 || errno == ENOENT, true);
    // 100,000 zero bytes is long enough for reads at both file systems' superblock places, which
    // find no magic.
    std::ofstream(blank) << std::string(100000, '\0');
    // 4,000 bytes is too short for the ext superblock and for both ReiserFS places. That gives one
    // ext read error and two ReiserFS read errors.
    std::ofstream(tiny) << std::string(4000, '\0');

    struct Row {
        std::string path;
        bool ext, reiser, jr;
        u32 extBlocks, reiserBlocks;
    } rows[] = {
        {ext, true, false, false, 2048, 0},       {reiser, false, true, false, 0, 12288},
        {old, false, true, false, 0, 70000},      {jr, false, true, true, 0, 12288},
        {blank, false, false, false, 0, 0},
    };
    LogCapture log;
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(isExtFileSystem(r.path.c_str()), r.ext);
        EXPECT_EQ(isReiserFs(r.path.c_str()), r.reiser);
        EXPECT_EQ(isReiserJRFs(r.path.c_str()), r.jr);
        // 77 is preset so a failed count check proves that *count was set to 0.
        u32 n = 77;
        log.clear();
        EXPECT_EQ(getExtBlockCount(r.path.c_str(), &n), r.ext ? 0 : 1);
        EXPECT_EQ(n, r.extBlocks);
        if (!r.ext) {
            EXPECT_EQ(log.only(), "Could not find valid ext superblock on device (" + r.path + ").");
        }
        n = 77;
        log.clear();
        EXPECT_EQ(getReiserBlockCount(r.path.c_str(), &n), r.reiser ? 0 : 1);
        EXPECT_EQ(n, r.reiserBlocks);
        if (!r.reiser) {
            EXPECT_EQ(log.only(), "Could not find valid ReiserFS superblock on device (" + r.path + ").");
        }
    }

    /* A device too short for the superblock, and one that is missing. */
    log.clear();
    EXPECT_FALSE(isExtFileSystem(tiny.c_str()));
    EXPECT_EQ(log.only(), "error reading super block");
    log.clear();
    EXPECT_FALSE(isReiserFs(tiny.c_str()));
    EXPECT_EQ(log.count(), 2u);
    EXPECT_EQ(log.last(), "error reading reiser super block");
    std::string missing = dir.file("missing");
    log.clear();
    EXPECT_FALSE(isExtFileSystem(missing.c_str()));
    // The open error appears with its errno text and number.
    EXPECT_EQ(log.only(), "failed to open (" + missing + "): No such file or directory (2)");
}

/* -------------------------------------------------------------------- */
/* Bitmap operations. */

TEST(Bitmap, CopyShiftedMatchesBitByBitCopy)
{
    std::mt19937 rng(7);
    std::vector<u32> lengths = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200};
    for (int i = 0; i < 20; i++)
        lengths.push_back(1 + rng() % 5000);
    for (u32 bits : lengths) {
        std::vector<u8> src(bitsToBytes(bits));
        for (auto &b : src)
            b = (u8)rng();
        for (u32 shift = 0; shift <= 7; shift++) {
            for (int fill = 0; fill <= 1; fill++) {
                SCOPED_TRACE(::testing::Message() << "bits " << bits << " shift " << shift << " fill " << fill);
                // The bytes spanned by shift and bits: 9 bits shifted by 7 is (9 + 7 + 7) / 8 = 2
                // bytes.
                size_t need = ((size_t)bits + 7 + shift) / 8;
                // Four guard bytes of 0xA5 catch any write past the shifted map.
                std::vector<u8> dst(need + 4, 0xA5);
                ASSERT_EQ(bitmapCopyShifted(src.data(), dst.data(), bits, shift, fill), 0);
                // The first shift bits take the fill value.
                for (u32 k = 0; k < shift; k++)
                    ASSERT_EQ(bitOf(dst.data(), k), fill != 0) << k;
                for (u32 k = 0; k < bits; k++)
                    ASSERT_EQ(bitOf(dst.data(), k + shift), bitOf(src.data(), k)) << k;
                for (size_t k = need; k < dst.size(); k++)
                    ASSERT_EQ(dst[k], 0xA5) << "written past the shifted map at byte " << k;
            }
        }
    }
}

TEST(Bitmap, CopyShiftedRefusesShiftAbove7)
{
    u8 src[4] = {1, 2, 3, 4}, dst[6] = {9, 9, 9, 9, 9, 9};
    LogCapture log;
    // A shift of 8 is refused, and dst stays as it was.
    EXPECT_EQ(bitmapCopyShifted(src, dst, 32, 8, 1), 1);
    EXPECT_EQ(log.only(), "Bitmap copy offset too large: 8");
    for (u8 b : dst)
        EXPECT_EQ(b, 9);
}

/* The combination the backup makes of the file-system map and the change
 * map: used blocks outside the change map. */
TEST(Bitmap, UsedOutsideChangeMap)
{
    std::mt19937 rng(3);
    const u32 bits = 1003;
    std::vector<u8> fs(bitsToBytes(bits)), journal(fs.size()), dup(fs.size(), 0);
    for (size_t i = 0; i < fs.size(); i++) {
        fs[i] = (u8)rng();
        journal[i] = (u8)rng();
    }
    UserBlockMap fsMap{}, journalMap{}, dupMap{};
    fsMap.map = fs.data();
    journalMap.map = journal.data();
    dupMap.map = dup.data();
    fsMap.mapLen = journalMap.mapLen = dupMap.mapLen = bits;
    u32 n = bitmapByteCount(&dupMap);
    // 1003 bits round up to 126 bytes.
    EXPECT_EQ(n, 126u);
    // Starting from zero, the change map is or-ed in, inverted, then and-ed with the file-system
    // map. That leaves dup as fs & ~journal, checked byte by byte below.
    bitmapOr(&journalMap, &dupMap, n);
    bitmapNot(dup.data(), n);
    bitmapAnd(&fsMap, &dupMap, n);
    for (size_t i = 0; i < fs.size(); i++)
        EXPECT_EQ(dup[i], (u8)(fs[i] & ~journal[i])) << i;
    EXPECT_EQ(bitsToBytes(0), 0u);
    // The largest count, 2^32 - 1 bits, rounds up to 2^29 bytes.
    EXPECT_EQ(bitsToBytes(0xFFFFFFFFu), 0x20000000u);
}

}  // namespace
