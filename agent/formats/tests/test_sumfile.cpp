/*
 * Exercises the block checksum file from end to end: writers fill a pre-sized file of a 24-byte
 * header plus 16 bytes per block, getters and sequential readers read it back, and closing the
 * reader deletes it. The tests check exact bytes on disk, header and truncation checks, the dirty
 * state left when a close finds unflushed sums, the getter's cached window, sparse pre-sizing, and
 * path handling. Each write sequence must run open, add, flush, close in that order; skipping the
 * flush makes the close fail and leaves the file dirty.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/formats/block.h"
#include "agent/formats/sumfile.h"
#include "logcapture.h"
#include "statefile_fixture.h"

namespace {

// Builds a checksum whose byte i is (seed * 31 + i + 1) truncated to u8, so seed 1 gives bytes 32
// to 47. Sixteen consecutive values can never all be zero, so a written entry can always be told
// from an unwritten one.
BlockSum sumOf(u32 block, u32 seed)
{
    BlockSum s;
    s.blockNum = block;
    for (int i = 0; i < 16; i++)
        s.md5Sum[i] = (u8)(seed * 31 + i + 1);
    return s;
}

std::string md5Hex(const u8 *md5)
{
    // Gives 32 hex characters for the 16 checksum bytes.
    return toHex(Bytes(md5, md5 + 16));
}

/* A complete checksum file of n entries, entry i holding sumOf(i, i). */
void writeFullSumFile(const TempDir &dir, const char *name, u32 n)
{
    SumFileWriteState w;
    memset(&w, 0, sizeof w);
    // n is the file's block count; only block numbers 0 to n - 1 are accepted later.
    ASSERT_EQ(0, openSumFileWrite(&w, dir.path.c_str(), name, n));
    for (u32 i = 0; i < n; i++) {
        BlockSum s = sumOf(i, i);
        ASSERT_EQ(0, addBS(&s, w.writer));
    }
    // The flush comes before the close because closing with sums still buffered returns 1 and
    // marks the file dirty.
    ASSERT_EQ(0, flushBSWriter(w.writer));
    ASSERT_EQ(0, closeSumFileWriter(&w));
}

}  // namespace

/* The fetch sequence of one backup: written out of order by the data
 * child, read by block number by the privileged process, deleted when it
 * is closed. */
TEST(SumFile, RoundTripWithExactBytes)
{
    TempDir dir;
    SumFileWriteState w;
    memset(&w, 0, sizeof w);
    ASSERT_EQ(0, openSumFileWrite(&w, dir.path.c_str(), "vg0-root", 10));
    std::string path = dir.file("vg0-root.sums");
    EXPECT_EQ(path, w.path);
    // Blocks are added out of order, 7 then 2 then 9, so the writer must place each entry by its
    // block number.
    BlockSum written[] = {sumOf(7, 1), sumOf(2, 2), sumOf(9, 3)};
    ASSERT_EQ(0, addBS(&written[0], w.writer));
    ASSERT_EQ(0, addBS(&written[1], w.writer));
    Block b;
    memset(&b, 0, sizeof b);
    b.blockNum = 9;
    memcpy(b.md5Sum, written[2].md5Sum, 16);
    // addBlockBS takes a Block rather than a BlockSum; only its number and checksum are set here.
    ASSERT_EQ(0, addBlockBS(&b, w.writer));
    ASSERT_EQ(0, flushBSWriter(w.writer));
    ASSERT_EQ(0, closeSumFileWriter(&w));

    // Holds the header as exact bytes, with fields at offsets 0, 4, 8, 10, 14, 16 and 20 as the
    // refusal cases below name them. The header is followed by ten zeroed 16-byte entries for
    // blocks never written.
    Bytes want = fromHex("f3f5edf3 f3e6e8e4 000a 00010000 0000 0000000a f3e6f3f4");
    want.resize(24 + 160);
    for (const BlockSum &s : written)
        memcpy(&want[24 + 16 * s.blockNum], s.md5Sum, 16);
    EXPECT_EQ(toHex(want), toHex(readWholeFile(path)));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    SumFileReadState r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(0, openSumFileRead(&r, dir.path.c_str(), "vg0-root"));
    for (u32 n = 0; n < 10; n++) {
        BlockSum got;
        // Lookups by number cover the seven unwritten blocks too; they must match the zeros in
        // want.
        ASSERT_EQ(0, getBS(&got, r.getter, n));
        EXPECT_EQ(n, got.blockNum);
        EXPECT_EQ(toHex(Bytes(want.begin() + 24 + 16 * n, want.begin() + 40 + 16 * n)), md5Hex(got.md5Sum));
    }

    /* the sequential reader gives the same entries */
    int fd = open(path.c_str(), O_RDONLY);
    // The sequential reader reads from the current offset, so the descriptor is first moved past
    // the 24-byte header.
    ASSERT_EQ(24, lseek(fd, 24, SEEK_SET));
    BSReader *sr = nullptr;
    ASSERT_EQ(0, newBSReader(&sr, fd, 4));
    BlockSum got;
    for (u32 n = 0; n < 10; n++) {
        ASSERT_EQ(0, readBS(&got, sr));
        EXPECT_EQ(0, memcmp(&want[24 + 16 * n], got.md5Sum, 16));
    }
    LogCapture log;
    // After the ten entries the next read reaches EOF and returns 1 with a log line rather than
    // returning a zero entry.
    EXPECT_EQ(1, readBS(&got, sr));
    EXPECT_TRUE(log.contains("tried to read block sum entry and got EOF"));
    freeBSReader(sr);
    close(fd);

    ASSERT_EQ(0, closeSumFileRead(&r));
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "closing the reader deletes the file";
    EXPECT_EQ(0, deleteSumFile(dir.path.c_str(), "vg0-root")) << "a missing file is no error";
}

TEST(SumFile, RefusesDirtyTruncatedAndCorruptFiles)
{
    TempDir dir;
    writeFullSumFile(dir, "sda", 4);
    std::string path = dir.file("sda.sums");
    Bytes good = readWholeFile(path);
    // Each case changes the file at an offset or, with an empty replacement, cuts it there. In the
    // last case the file is cut at 24 + 3 * 16 + 15 = 87 bytes, while four entries need 24 + 4 *
    // 16 = 88.
    std::vector<BadFileCase> cases = {
        {"file magic", 0, "f3f5edf4", "sum file not correct type or corrupt"},
        {"type magic", 4, "f3e6e8e5", "sum file not correct type or corrupt"},
        {"header size", 8, "000b", "error sum file header has invalid, found (11) expecting (10)"},
        {"version", 10, "00000001", "unknown sum file version found"},
        {"entry magic", 20, "00000000", "sum file corrupt or invalid: sum entry magic number not found"},
        {"cut in header size", 9, "", "error reading header (header size)"},
        {"cut in version", 13, "", "error reading header (header version)"},
        {"cut in dirty", 15, "", "error reading header (dirty)"},
        {"cut in partitionSize", 19, "", "error reading header (partitionSize)"},
        {"fewer entries than announced", 24 + 3 * 16 + 15, "",
         "sum file corrupt or invalid: header announces (4) entries, file holds (87) of (88) bytes"},
    };
    expectRefused(path, good, cases, [](int fd) {
        SumFileHeader h;
        return readSumFileHeader(&h, fd);
    });

    /* a dirty file is a warning and its own result, and cannot be opened */
    std::vector<BadFileCase> dirty = {{"dirty", 14, "0001", "backup dirty: unsaved changes detected in sum file"}};
    expectRefused(path, good, dirty, [](int fd) {
        SumFileHeader h;
        return readSumFileHeader(&h, fd);
    }, SUM_FILE_DIRTY);
    LogCapture log;
    SumFileReadState r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(1, openSumFileRead(&r, dir.path.c_str(), "sda"));
    EXPECT_TRUE(log.contains("error reading sum file header"));
    EXPECT_EQ(0, r.isOpen);
}

/* A transfer that broke off leaves the file dirty, and it is refused;
 * so is closing with checksums still in the writer. */
TEST(SumFile, InterruptedTransferIsRefused)
{
    TempDir dir;
    SumFileWriteState w;
    memset(&w, 0, sizeof w);
    ASSERT_EQ(0, openSumFileWrite(&w, dir.path.c_str(), "sdb", 8));
    BlockSum s = sumOf(3, 3);
    ASSERT_EQ(0, addBS(&s, w.writer));
    LogCapture log;
    // The close fails because one sum is still buffered, yet w.isOpen stays 1, so the same writer
    // can still be flushed and closed below.
    EXPECT_EQ(1, closeSumFileWriter(&w));
    EXPECT_TRUE(log.contains("has (1) block sums not written: left dirty"));
    EXPECT_EQ(1, w.isOpen);

    SumFileReadState r;
    memset(&r, 0, sizeof r);
    log.clear();
    EXPECT_EQ(1, openSumFileRead(&r, dir.path.c_str(), "sdb"));
    EXPECT_TRUE(log.contains("backup dirty: unsaved changes detected in sum file"));

    /* flushed, it closes clean and opens */
    ASSERT_EQ(0, flushBSWriter(w.writer));
    // A clean close clears the dirty mark set by the failed close, so the read open that follows
    // succeeds.
    ASSERT_EQ(0, closeSumFileWriter(&w));
    ASSERT_EQ(0, openSumFileRead(&r, dir.path.c_str(), "sdb"));
    BlockSum got;
    ASSERT_EQ(0, getBS(&got, r.getter, 3));
    EXPECT_EQ(0, memcmp(s.md5Sum, got.md5Sum, 16));
    ASSERT_EQ(0, getBS(&got, r.getter, 4));
    // Block 4 was never written; the pre-sized file gives zeros for it.
    EXPECT_EQ(std::string(32, '0'), md5Hex(got.md5Sum)) << "a block without a checksum reads as zeros";
    EXPECT_EQ(0, closeSumFileRead(&r));

    /* a block the file has no room for is refused before it is written */
    ASSERT_EQ(0, openSumFileWrite(&w, dir.path.c_str(), "sdb", 8));
    s.blockNum = 8;
    log.clear();
    // With 8 blocks the valid numbers are 0 to 7, so block 8 is refused and the file stays at 24 +
    // 8 * 16 = 152 bytes.
    EXPECT_EQ(1, addBS(&s, w.writer));
    EXPECT_TRUE(log.contains("block sum for block (8) is beyond the (8) blocks of the sum file"));
    EXPECT_EQ(0, closeSumFileWriter(&w));
    EXPECT_EQ(24u + 128u, readWholeFile(dir.file("sdb.sums")).size());
}

/* Lookups in block order, across many windows; an entry that ends
 * exactly at the window's end is read again from the file. */
TEST(SumFile, GetterWindowEdges)
{
    TempDir dir;
    const u32 n = 10000;
    writeFullSumFile(dir, "sdc", n);
    SumFileReadState r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(0, openSumFileRead(&r, dir.path.c_str(), "sdc"));
    u32 wrong = 0;
    for (u32 i = 0; i < n; i++) {
        BlockSum got, want = sumOf(i, i);
        // Mismatches are counted rather than asserted one by one so that 10,000 lookups give a
        // single result.
        if (getBS(&got, r.getter, i) || got.blockNum != i || memcmp(got.md5Sum, want.md5Sum, 16))
            wrong++;
    }
    EXPECT_EQ(0u, wrong);
    LogCapture log;
    BlockSum got;
    EXPECT_EQ(1, getBS(&got, r.getter, n));
    EXPECT_TRUE(log.contains("not enough data in sum file to read BlockSum"));
    closeSumFileRead(&r);

    writeFullSumFile(dir, "sdd", 4);
    std::string path = dir.file("sdd.sums");
    int fd = open(path.c_str(), O_RDWR);
    SumFileHeader h;
    ASSERT_EQ(0, readSumFileHeader(&h, fd));
    BSGetter *g = nullptr;
    // With a window of 32, entries 0 and 1 occupy bytes 24 to 56. The overwrite below shows that
    // entry 0 comes from the copy held in memory, while entry 1 ends exactly at byte 56 and is
    // read again.
    ASSERT_EQ(0, newBSGetter(&g, fd, 32));
    Bytes changed(32, 0xEE);
    ASSERT_EQ(32, pwrite(fd, changed.data(), 32, 24));
    ASSERT_EQ(0, getBS(&got, g, 0));
    EXPECT_EQ(md5Hex(sumOf(0, 0).md5Sum), md5Hex(got.md5Sum)) << "inside the window";
    ASSERT_EQ(0, getBS(&got, g, 1));
    EXPECT_EQ(std::string(32, 'e'), md5Hex(got.md5Sum)) << "ends at the window's end: read again";

    int p[2];
    ASSERT_EQ(0, pipe(p));
    // A pipe cannot be seeked, so pointing the getter at one forces the lseek failure path.
    g->fd = p[0];
    log.clear();
    EXPECT_EQ(1, getBS(&got, g, 3));
    EXPECT_TRUE(log.contains("lseek to BlockSum failed"));
    freeBSGetter(g);
    close(p[0]);
    close(p[1]);
    close(fd);
}

TEST(SumFile, SizesAndSparseness)
{
    TempDir dir;
    writeFullSumFile(dir, "empty", 0);
    // A zero-block file is the bare 24-byte header.
    EXPECT_EQ(24u, readWholeFile(dir.file("empty.sums")).size()) << "no pre-sizing byte for no blocks";

    SumFileWriteState w;
    memset(&w, 0, sizeof w);
    const u32 n = 10000000;
    ASSERT_EQ(0, openSumFileWrite(&w, dir.path.c_str(), "big", n));
    ASSERT_EQ(0, closeSumFileWriter(&w));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("big.sums").c_str(), &st));
    // 10,000,000 blocks give 24 + 160,000,000 bytes of apparent size, while the allocated blocks
    // stay under 1 MiB.
    EXPECT_EQ(24 + 16ll * n, st.st_size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "pre-sizing writes one byte, not the file";

    SumFileReadState r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(0, openSumFileRead(&r, dir.path.c_str(), "big"));
    BlockSum got;
    ASSERT_EQ(0, getBS(&got, r.getter, n - 1));
    EXPECT_EQ(std::string(32, '0'), md5Hex(got.md5Sum));
    closeSumFileRead(&r);
}

/* The child's directory is open to it, so neither side follows a link
 * put in the file's place; an over-long path is refused. */
TEST(SumFile, PathsAreCheckedAndLinksNotFollowed)
{
    TempDir dir;
    std::string target = dir.file("target");
    writeWholeFile(target, fromHex("01020304"));
    // A symlink sits where the sum file would be created.
    ASSERT_EQ(0, symlink(target.c_str(), dir.file("sde.sums").c_str()));

    SumFileWriteState w;
    memset(&w, 0, sizeof w);
    LogCapture log;
    EXPECT_EQ(1, openSumFileWrite(&w, dir.path.c_str(), "sde", 4));
    EXPECT_TRUE(log.contains("failed to open (" + dir.file("sde.sums") + ")"));
    EXPECT_EQ("01020304", toHex(readWholeFile(target))) << "the link's target is untouched";
    SumFileReadState r;
    memset(&r, 0, sizeof r);
    log.clear();
    EXPECT_EQ(1, openSumFileRead(&r, dir.path.c_str(), "sde"));
    EXPECT_TRUE(log.contains("failed to open(" + dir.file("sde.sums") + ")"));
    EXPECT_EQ(0, deleteSumFile(dir.path.c_str(), "sde"));
    EXPECT_EQ("01020304", toHex(readWholeFile(target))) << "deleting removes the link only";

    /* <dir>/<name>.sums of exactly 1023 bytes fits, 1024 do not */
    std::string longDir = dir.path;
    // Each "/." adds two characters and resolves to the same directory, so the loop stops with the
    // directory at 1003 or 1004 characters.
    while (longDir.size() + 20 < 1023)
        longDir += "/.";
    // The 6 covers the "/" and ".sums" around the name, which makes the full path exactly 1023
    // characters and leaves room for the terminating NUL in the 1024-byte buffer.
    std::string name(1023 - longDir.size() - 6, 'n');
    ASSERT_EQ(0, openSumFileWrite(&w, longDir.c_str(), name.c_str(), 4));
    EXPECT_EQ(1023u, strlen(w.path));
    EXPECT_EQ(0, closeSumFileWriter(&w));
    name += "n";
    log.clear();
    EXPECT_EQ(1, openSumFileWrite(&w, longDir.c_str(), name.c_str(), 4));
    EXPECT_EQ(0u, log.last().find("new sum file path (" + longDir.substr(0, 100)));
    EXPECT_TRUE(log.contains(") exceeds buffer length (1024)"));
}
