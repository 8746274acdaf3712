/*
 * Exercises the block record formats end to end: data-file records are written through a batching
 * BlockWriter and read back through index entries by a windowed BlockReader. Further tests cover
 * the refusals each reader logs, and batches held in a shared-memory pool so that a forked process
 * can fill or read them. Tests pin exact bytes and check which message a failure logs. To tell
 * window reads from refills they swap descriptors, limit the file size or change the file under a
 * reader. Each pool test pairs a fork with two pipes carrying four-byte big-endian codes: the
 * filler announces a batch with READY and waits for DONE before reusing it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/formats/block.h"
#include "agent/formats/idxfile.h"
#include "logcapture.h"
#include "runtime/shm.h"
#include "statefile_fixture.h"

namespace {

// Zeroes the whole Block first so fields not set here, such as duplicateFlag, start at 0; data is
// only pointed at, so the caller's buffer must outlive the block.
Block makeBlock(u32 num, u8 *data, u32 length, u8 md5Fill, u8 compressed = 0)
{
    Block b;
    memset(&b, 0, sizeof b);
    b.blockNum = num;
    b.data = data;
    b.length = length;
    memset(b.md5Sum, md5Fill, 16);
    b.compressed = compressed;
    return b;
}

// Takes exactly length bytes from data, so embedded NULs are kept and no terminator is needed.
std::string blockText(const Block &b)
{
    return std::string((const char *)b.data, b.length);
}

/* A data file of records with 10 data bytes each, "rec0......", at
 * offsets 4, 35, 66 ...; gives the entries. */
std::vector<IDXEntry> writeDataFile(const std::string &path, u32 records)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(0, writeDataFileMagic(fd));
    std::vector<IDXEntry> entries;
    // Records follow the 4-byte magic; each is a 21-byte record header (blockNum, compressed flag,
    // md5Sum) plus 10 data bytes, so record i starts at 4 + 31 * i: 4, 35, 66.
    u64 at = 4;
    for (u32 i = 0; i < records; i++) {
        // Appends dots and cuts to 10 characters, so i = 0 gives "rec0......" and longer numbers
        // still give exactly 10 bytes.
        std::string data = ("rec" + std::to_string(i) + "..........").substr(0, 10);
        // blockNum is 100 + i and every md5Sum byte is i, so a record read from the wrong place
        // shows in its block number.
        Block b = makeBlock(100 + i, (u8 *)data.data(), 10, (u8)i);
        EXPECT_EQ(0, writeBlock(&b, fd));
        // The entry's length is the 10 data bytes, not the 31-byte record.
        entries.push_back({100 + i, at, 10});
        at += 31;
    }
    close(fd);
    return entries;
}

}  // namespace

/* Records are written byte for byte as the data file lays them out, and
 * read back through their index entries. */
TEST(DataFile, WritesExactRecordsAndReadsThemBack)
{
    TempDir dir;
    std::string path = dir.file("sda1.cache.data");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, writeDataFileMagic(fd));

    BlockWriter *w = nullptr;
    // A writer of two whose full batches go to writeBlockArray; the last argument of
    // addWriterBlock and flushBlockWriter (&fd here) is the context handed to that callback.
    ASSERT_EQ(0, newBlockWriter(&w, 2, writeBlockArray));
    u8 d1[] = {0xAA, 0xBB, 0xCC};
    u8 d2[] = {0x11};
    Block b1 = makeBlock(0x01020304, d1, 3, 0, 1);
    for (int i = 0; i < 16; i++)
        b1.md5Sum[i] = (u8)i;
    Block b2 = makeBlock(7, d2, 1, 0xFF);
    u32 recordSize = 0;
    // recordSize comes back as 21 header bytes plus 3 data bytes = 24, while the file still holds
    // only its 4-byte magic because the batch of two is not full yet.
    ASSERT_EQ(0, addWriterBlock(&b1, w, &recordSize, &fd));
    EXPECT_EQ(24u, recordSize);
    EXPECT_EQ(4u, readWholeFile(path).size()) << "a batch is written only when full or flushed";
    ASSERT_EQ(0, addWriterBlock(&b2, w, &recordSize, &fd));
    EXPECT_EQ(0, flushBlockWriter(w, &fd));
    freeBlockWriter(w);

    // After the magic each record is blockNum big-endian, a one-byte compressed flag, 16 md5Sum
    // bytes, then the data; record 2 therefore starts at 4 + 24 = 28, the offset in e2 below.
    EXPECT_EQ("e6ece4f4"
              "01020304" "01" "000102030405060708090a0b0c0d0e0f" "aabbcc"
              "00000007" "00" "ffffffffffffffffffffffffffffffff" "11",
              toHex(readWholeFile(path)));

    ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    // The reader's window starts where the magic check left the descriptor, which is why bufStart
    // is 4.
    ASSERT_EQ(0, checkDataFileMagic(fd));
    BlockReader *r = nullptr;
    ASSERT_EQ(0, newBlockReader(&r, fd, 64));
    EXPECT_EQ(4u, r->bufStart);
    IDXEntry e1 = {0x01020304, 4, 3}, e2 = {7, 28, 1};
    Block got;
    memset(&got, 0, sizeof got);
    // Set beforehand to show that readBlock leaves duplicateFlag untouched.
    got.duplicateFlag = 1;
    // e2 is read before e1, so entries need not come in file order.
    ASSERT_EQ(0, readBlock(&e2, &got, r));
    EXPECT_EQ(7u, got.blockNum);
    EXPECT_EQ(std::string("\x11", 1), blockText(got));
    EXPECT_EQ(0, got.compressed);
    EXPECT_EQ(1, got.duplicateFlag) << "left as the caller had it";
    ASSERT_EQ(0, readBlock(&e1, &got, r));
    EXPECT_EQ(0x01020304u, got.blockNum);
    EXPECT_EQ(std::string("\xAA\xBB\xCC", 3), blockText(got));
    EXPECT_EQ(1, got.compressed);
    EXPECT_EQ(0, memcmp(got.md5Sum, b1.md5Sum, 16));
    freeBlockReader(r);
    close(fd);
}

/* A record that ends exactly at the window's end comes from the window;
 * one byte further forces a refill that starts at the record.  The file
 * is changed under the reader to tell the two apart. */
TEST(DataFile, WindowServesRecordsEndingAtItsEnd)
{
    // Window sizes in bytes from offset 4: 62 ends at 66, exactly where record 1 (35..66) ends; 61
    // ends one byte short and forces a refill.
    struct Case {
        u32 window;
        bool fromWindow;
    } cases[] = {{62, true}, {61, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        TempDir dir;
        std::string path = dir.file("d.data");
        std::vector<IDXEntry> e = writeDataFile(path, 3);
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_EQ(0, checkDataFileMagic(fd));
        BlockReader *r = nullptr;
        ASSERT_EQ(0, newBlockReader(&r, fd, c.window));
        // Overwrites record 1's data on disk at 35 + 21 = 56 after the reader exists; the old text
        // can then come only from the window filled when the reader was made.
        ASSERT_EQ(10, pwrite(fd, "CHANGED...", 10, 35 + 21));
        Block b;
        ASSERT_EQ(0, readBlock(&e[1], &b, r));
        EXPECT_EQ(c.fromWindow ? "rec1......" : "CHANGED...", blockText(b));
        // A refill moves the window to start at the record itself, 35.
        EXPECT_EQ(c.fromWindow ? 4u : 35u, r->bufStart);
        /* reading goes on after either */
        ASSERT_EQ(0, readBlock(&e[2], &b, r));
        // Record 2 spans 66..97, beyond both the 4..66 window and the 35..96 one, so the read
        // above refilled in either case.
        EXPECT_EQ("rec2......", blockText(b));
        freeBlockReader(r);
        close(fd);
    }
}

TEST(DataFile, RefusesWhatCannotBeRead)
{
    // Files hold 0 or 2 records (ending at 66): window 30 is one byte short of a 31-byte record,
    // cutAt 60 stops inside record 1 (35..66), blockNum 105 meets record 101 at 35, and offset 66
    // is the end of file.
    struct Case {
        const char *what;
        u32 records;
        off_t cutAt; /* 0: keep the file whole */
        u32 window;
        IDXEntry entry;
        const char *message;
    } cases[] = {
        {"only the magic", 0, 0, 64, {100, 4, 10},
         "no data left in data file to fill buffer on Block Read request"},
        {"record longer than the window", 2, 0, 30, {100, 4, 10},
         "not enough data in data file to read block"},
        {"file cut inside the record", 2, 60, 64, {101, 35, 10},
         "not enough data in data file to read block"},
        {"record of another block", 2, 0, 64, {105, 35, 10},
         "data file record had invalid block: found blockNum (101), expected (105)"},
        {"entry past the end", 2, 0, 64, {100, 66, 10},
         "no data left in data file to fill buffer on Block Read request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("d.data");
        writeDataFile(path, c.records);
        if (c.cutAt) {
            ASSERT_EQ(0, truncate(path.c_str(), c.cutAt));
        }
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(0, checkDataFileMagic(fd));
        BlockReader *r = nullptr;
        ASSERT_EQ(0, newBlockReader(&r, fd, c.window));
        // With only the magic the first fill reads nothing, leaving an empty window at 4.
        if (c.records == 0) {
            EXPECT_EQ(4u, r->bufStart);
            EXPECT_EQ(4u, r->bufEnd);
        }
        LogCapture log;
        Block b;
        // readBlock reports every refusal as 1; only the logged message tells the cases apart.
        EXPECT_EQ(1, readBlock(&c.entry, &b, r));
        EXPECT_TRUE(log.contains(c.message)) << log.last();
        freeBlockReader(r);
        close(fd);
    }
}

TEST(DataFile, RefusesAWrongMagic)
{
    TempDir dir;
    std::string path = dir.file("d.data");
    // Only the fourth byte differs from the magic writeDataFileMagic writes, as seen in the golden
    // bytes above.
    writeWholeFile(path, fromHex("e6ece4f5 00000001"));
    int fd = open(path.c_str(), O_RDONLY);
    LogCapture log;
    EXPECT_EQ(1, checkDataFileMagic(fd));
    EXPECT_TRUE(log.contains("data file corrupt or invalid"));
    close(fd);
}

/* A refill whose seek fails reads nothing from wherever the descriptor
 * happens to be. */
TEST(DataFile, FailedSeekFailsTheReadWithoutReading)
{
    TempDir dir;
    std::string path = dir.file("d.data");
    std::vector<IDXEntry> e = writeDataFile(path, 3);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(0, checkDataFileMagic(fd));
    BlockReader *r = nullptr;
    // A 31-byte window from offset 4 holds record 0 only, so e[2] at 66 needs a refill.
    ASSERT_EQ(0, newBlockReader(&r, fd, 31));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(5, write(p[1], "bytes", 5));
    // lseek fails on a pipe; the five waiting bytes would be consumed by any read attempted after
    // the failed seek.
    r->fd = p[0];
    LogCapture log;
    Block b;
    EXPECT_EQ(1, readBlock(&e[2], &b, r));
    EXPECT_TRUE(log.contains("lseek to block failed"));
    char left[8];
    EXPECT_EQ(5, read(p[0], left, sizeof left)) << "nothing was read after the failed seek";
    // e[0] lay inside the old window, so failing now shows the window was not kept after the
    // failed refill.
    EXPECT_EQ(1, readBlock(&e[0], &b, r)) << "the window was emptied";
    freeBlockReader(r);
    close(fd);
    close(p[0]);
    close(p[1]);
}

/* A full write stops in the field where the file ends, and says which. */
TEST(DataFile, WriteFailureNamesTheField)
{
    TempDir dir;
    u8 data[] = {1, 2, 3, 4};
    Block b = makeBlock(9, data, 4, 0x11);
    // Limits are file sizes for one record at offset 0 with no magic: blockNum 0..4, flag at 4,
    // md5Sum 5..21, data 21..25; so 2 stops in blockNum, 4 at the flag, 12 in md5Sum and 23 in the
    // data, which the message names with no field.
    struct Case {
        rlim_t limit;
        const char *message;
    } cases[] = {
        {2, "error writing block to file (blockNum)"},
        {4, "error writing block to file (compressed flag)"},
        {12, "error writing block to file (md5Sum)"},
        {23, "error writing block to file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int rc = 0;
        std::string line = lastLineWithSizeLimit(dir.file("d.data"), c.limit,
                                                  [&](int fd) { return writeBlock(&b, fd); }, &rc);
        EXPECT_EQ(1, rc);
        // Only the message and the colon after it are compared; the rest of the line is not
        // checked.
        EXPECT_EQ(std::string(c.message) + ":", line.substr(0, strlen(c.message) + 1));
    }
}

namespace {

// What the batch callback received: how often it ran, each batch's block numbers, and the result
// it is to return.
struct Seen {
    int calls = 0;
    std::vector<std::vector<u32>> batches;
    int answer = 0;
};

// Batch callback for BlockWriter; context is the Seen given to addWriterBlock or flushBlockWriter.
int recordBatch(Block *items, u32 count, void *context)
{
    Seen *s = (Seen *)context;
    s->calls++;
    std::vector<u32> nums;
    for (u32 i = 0; i < count; i++)
        nums.push_back(items[i].blockNum);
    s->batches.push_back(nums);
    return s->answer;
}

}  // namespace

TEST(BlockWriter, FlushesWhenFullAndPassesFailuresUp)
{
    BlockWriter *w = nullptr;
    // Capacity 3; the adds below pass a null recordSize, which addWriterBlock accepts.
    ASSERT_EQ(0, newBlockWriter(&w, 3, recordBatch));
    Seen seen;
    Block b = makeBlock(0, nullptr, 0, 0);
    for (u32 n = 1; n <= 4; n++) {
        b.blockNum = n;
        ASSERT_EQ(0, addWriterBlock(&b, w, nullptr, &seen));
    }
    ASSERT_EQ(1, seen.calls) << "the third add flushes at once";
    EXPECT_EQ((std::vector<u32>{1, 2, 3}), seen.batches[0]);
    // After the flush the fourth block lands in a fresh batch, so count is 1.
    EXPECT_EQ(1u, w->count);
    EXPECT_EQ(4u, w->items[0].blockNum) << "a new batch starts at item 0";
    ASSERT_EQ(0, flushBlockWriter(w, &seen));
    EXPECT_EQ((std::vector<u32>{4}), seen.batches[1]);
    EXPECT_EQ(0, flushBlockWriter(w, &seen));
    EXPECT_EQ(2, seen.calls) << "an empty batch is never passed on";

    // From here the callback returns 5: the add that fills the batch reports 1, and the writer is
    // still emptied, so the failed batch is not kept for another try.
    seen.answer = 5;
    for (u32 n = 5; n <= 6; n++) {
        b.blockNum = n;
        ASSERT_EQ(0, addWriterBlock(&b, w, nullptr, &seen));
    }
    b.blockNum = 7;
    EXPECT_EQ(1, addWriterBlock(&b, w, nullptr, &seen));
    EXPECT_EQ(0u, w->count) << "emptied although the flush failed";
    // Block 7 goes into a fresh batch; flushBlockWriter then returns the callback's 5 unchanged,
    // where addWriterBlock turned it into 1.
    ASSERT_EQ(0, addWriterBlock(&b, w, nullptr, &seen));
    EXPECT_EQ(5, flushBlockWriter(w, &seen)) << "the flush's own result";
    EXPECT_EQ(0u, w->count);

    LogCapture log;
    // A null block is refused with a log line; freeBlockWriter likewise returns 1 for a null
    // writer.
    EXPECT_EQ(1, addWriterBlock(nullptr, w, nullptr, &seen));
    EXPECT_TRUE(log.contains("copy block error, src or dst is NULL"));
    freeBlockWriter(w);
    EXPECT_EQ(1, freeBlockWriter(nullptr));

    /* a writer with no room refuses instead of writing past its array */
    ASSERT_EQ(0, newBlockWriter(&w, 0, recordBatch));
    int calls = seen.calls;
    EXPECT_EQ(1, addWriterBlock(&b, w, nullptr, &seen));
    // The callback count is unchanged, so the zero-capacity writer does not try to flush either.
    EXPECT_EQ(calls, seen.calls);
    freeBlockWriter(w);
}

namespace {

// Gives each test a 1 MiB shared-memory pool whose path lies in the test's own temporary
// directory; TearDown destroys it before the TempDir member removes the directory.
class PoolTest : public ::testing::Test {
protected:
    TempDir dir;
    MM *pool = nullptr;
    void SetUp() override
    {
        pool = createShmPool(1 << 20, dir.file("request.shm").c_str());
        ASSERT_NE(nullptr, pool);
    }
    void TearDown() override { destroyShmPool(pool); }
};

// Filled by the buffer-batch callback: each block as "num:data", the call count, and the result to
// return.
struct Batches {
    int answer = 0;
    std::vector<std::string> seen; /* "num:data" of every block passed on */
    int calls = 0;
};

// Reads the batch in place through r->items, so the text is copied out before the reader empties
// the batch.
int copyOutBatch(BlockBufferReader *r, void *context)
{
    Batches *b = (Batches *)context;
    b->calls++;
    for (u32 i = 0; i < r->count; i++)
        b->seen.push_back(std::to_string(r->items[i].blockNum) + ":" + blockText(r->items[i]));
    return b->answer;
}

}  // namespace

/* The shared batch copies each block's data, refuses a block longer than
 * its slot before copying anything, and hands itself over when full. */
TEST_F(PoolTest, BufferBatchCopiesAndRefusesOversizedBlocks)
{
    BlockBufferReader *r = nullptr;
    // Two items of at most 8 bytes each.
    ASSERT_EQ(0, newBlockBufferReader(pool, &r, 2, 8, copyOutBatch));
    Batches seen;
    char big[] = "123456789";
    Block b = makeBlock(1, (u8 *)big, 9, 0);
    LogCapture log;
    // A 9-byte block is refused with count and used still 0, so none of it entered the batch.
    EXPECT_EQ(1, addBufferBlock(r, &b, &seen));
    EXPECT_TRUE(log.contains("exceeds the batch's block size limit of (8) bytes"));
    EXPECT_EQ(0u, r->count);
    EXPECT_EQ(0u, r->data->used);

    b.length = 8;
    // The 8-byte block fits; the next add fills both items and hands the batch over at once, after
    // which count, used and cur are reset.
    ASSERT_EQ(0, addBufferBlock(r, &b, &seen));
    memcpy(big, "XXXXXXXX", 8); /* the batch holds its own copy */
    b = makeBlock(2, (u8 *)"abc", 3, 0);
    ASSERT_EQ(0, addBufferBlock(r, &b, &seen));
    ASSERT_EQ(1, seen.calls);
    EXPECT_EQ((std::vector<std::string>{"1:12345678", "2:abc"}), seen.seen);
    EXPECT_EQ(0u, r->count);
    EXPECT_EQ(0u, r->data->used);
    EXPECT_EQ(r->data->data, r->data->cur) << "the next batch starts at buffer offset 0";

    /* in-place fill, as the restore child does it */
    u8 *dst = nullptr;
    // Reserving checks the same 8-byte limit: 9 fails, 4 yields a pointer to fill in place.
    EXPECT_EQ(1, reserveBufferBlock(r, 9, &dst));
    ASSERT_EQ(0, reserveBufferBlock(r, 4, &dst));
    memcpy(dst, "wxyz", 4);
    // Committed with data left null, since the bytes already sit at the reserved place; used grows
    // by the 4-byte length.
    b = makeBlock(3, nullptr, 4, 0);
    ASSERT_EQ(0, commitBufferBlock(r, &b));
    EXPECT_EQ(4u, r->data->used);
    EXPECT_EQ(1, seen.calls) << "a commit never hands the batch over";
    seen.answer = 3;
    // The flush returns the callback's own 3 and still empties the batch; flushing the empty batch
    // again returns 0 without a call.
    EXPECT_EQ(3, flushBlockBufferReader(r, &seen));
    EXPECT_EQ("3:wxyz", seen.seen.back());
    EXPECT_EQ(0u, r->count);
    EXPECT_EQ(0, flushBlockBufferReader(r, &seen));
    EXPECT_EQ(2, seen.calls);

    // Two commits fill both items without a hand-over, so the next reserve finds no free item.
    ASSERT_EQ(0, commitBufferBlock(r, &b));
    ASSERT_EQ(0, commitBufferBlock(r, &b));
    log.clear();
    EXPECT_EQ(1, reserveBufferBlock(r, 1, &dst)) << "no item left";
    EXPECT_TRUE(log.contains("block batch is full"));
    EXPECT_EQ(0, freeBlockBufferReader(pool, r));
}

namespace {

// Handshake codes sent as four big-endian bytes; handOver takes any answer other than DONE as a
// refusal.
const u32 READY = 0xE1E7E5E0;
const u32 DONE = 0xE1E7E5E1;

// toParent carries codes from the filler, toChild the consumer's answers; the writer test swaps
// these roles.
struct Pipes {
    int toParent[2];
    int toChild[2];
};

// putCode and waitCode return 1 on a short write or read, which is how the loops below notice the
// other side has closed its pipe end.
int putCode(int fd, u32 code)
{
    u8 be[4];
    putUINT32BE(be, code);
    return write(fd, be, 4) == 4 ? 0 : 1;
}

int waitCode(int fd, u32 *code)
{
    u8 be[4];
    if (read(fd, be, 4) != 4)
        return 1;
    *code = getUINT32BE(be);
    return 0;
}

/* Filler's callback: announce the batch and wait until it is consumed. */
int handOver(BlockBufferReader *, void *context)
{
    // Returns 0 only when the answer is DONE; a pipe failure or any other answer makes the
    // caller's add or flush fail.
    Pipes *p = (Pipes *)context;
    u32 code;
    if (putCode(p->toParent[1], READY) || waitCode(p->toChild[0], &code))
        return 1;
    return code == DONE ? 0 : 1;
}

// Adapts handOver to the BlockWriter callback; block array and count are ignored because the child
// reads the writer in the pool directly.
int handOverWriter(Block *, u32, void *context)
{
    return handOver(nullptr, context);
}

}  // namespace

/* A batch filled in a forked child is read by the parent between the
 * child's READY and the parent's DONE; the parent checks every batch as
 * untrusted and refuses one the child tampered with. */
TEST_F(PoolTest, BufferBatchCrossesToTheParent)
{
    BlockBufferReader *r = nullptr;
    // Four items of up to 16 bytes; the layout is recorded before the fork and the parent checks
    // each batch against it, reaching the child's writes through the same pool pointer.
    ASSERT_EQ(0, newBlockBufferReader(pool, &r, 4, 16, handOver));
    BlockBatchLayout layout;
    recordBlockBatchLayout(r, &layout);
    Pipes p;
    ASSERT_EQ(0, pipe(p.toParent));
    ASSERT_EQ(0, pipe(p.toChild));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p.toParent[0]);
        close(p.toChild[1]);
        // Every unexpected result is ORed into bad and reported through the exit status.
        int bad = 0;
        for (u32 n = 0; n < 4; n++) {
            std::string data = "block-" + std::to_string(n);
            Block b = makeBlock(n, (u8 *)data.data(), data.size(), (u8)n);
            // The fourth add fills the batch and waits in handOver for the parent's answer.
            bad |= addBufferBlock(r, &b, &p);
        }
        for (u32 n = 4; n < 6; n++) {
            u8 *dst;
            // Reserves 5 bytes for "fill" and its terminator but commits length 4, the bytes the
            // parent sees.
            bad |= reserveBufferBlock(r, 5, &dst);
            memcpy(dst, "fill", 5);
            Block b = makeBlock(n, nullptr, 4, (u8)n);
            bad |= commitBufferBlock(r, &b);
        }
        // Hands over the second batch of two.
        bad |= flushBlockBufferReader(r, &p);
        /* a third batch, tampered with before it is handed over */
        u8 *dst;
        bad |= reserveBufferBlock(r, 4, &dst);
        memcpy(dst, "evil", 4);
        Block b = makeBlock(6, nullptr, 4, 0);
        bad |= commitBufferBlock(r, &b);
        // The tampering comes after the commit, so the length reaches past the 4 data bytes;
        // handOver is called directly because the batch is not full.
        r->items[0].length = 12; /* longer than the data it stands on */
        // Passes only if the parent answers with something other than DONE.
        bad |= handOver(r, &p) == 1 ? 0 : 1; /* the parent refuses it */
        _exit(bad);
    }

    close(p.toParent[1]); /* so that the child's exit ends the loop */
    close(p.toChild[0]);
    std::vector<std::string> got;
    std::vector<int> checks;
    u32 code;
    // Each READY means the child is waiting in handOver, so the batch stays still until an answer
    // is sent.
    while (waitCode(p.toParent[0], &code) == 0 && code == READY) {
        LogCapture log;
        // Checks the batch against the pre-fork layout before reading any item; a failure is
        // answered with 0, which handOver refuses.
        int check = checkBlockBatch(r, &layout);
        checks.push_back(check);
        if (check == 0)
            for (u32 i = 0; i < r->count; i++)
                got.push_back(std::to_string(r->items[i].blockNum) + ":" + blockText(r->items[i]) + ":" +
                              std::to_string(r->items[i].md5Sum[0]));
        else
            EXPECT_TRUE(log.contains("shared block batch invalid")) << log.last();
        putCode(p.toChild[1], check == 0 ? DONE : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Two batches accepted (four added, two committed) and the tampered third refused; md5Sum[0]
    // carries n through the pool.
    EXPECT_EQ((std::vector<int>{0, 0, 1}), checks);
    EXPECT_EQ((std::vector<std::string>{"0:block-0:0", "1:block-1:1", "2:block-2:2", "3:block-3:3",
                                        "4:fill:4", "5:fill:5"}),
              got);
    close(p.toParent[0]);
    close(p.toChild[1]);
    freeBlockBufferReader(pool, r);
}

/* The network batch: Block records in the pool whose data lies in pool
 * buffers, filled by the parent and read by a forked child while the
 * parent waits in its flush. */
TEST_F(PoolTest, WriterBatchCrossesToTheChild)
{
    BlockWriter *w = nullptr;
    // The three Block records live in the pool and point into out, a pool buffer, so the child
    // sees bytes the parent packs after the fork.
    ASSERT_EQ(0, newMMBlockWriter(pool, &w, 3, handOverWriter));
    Buffer *out = nullptr;
    ASSERT_EQ(0, newShmBuffer(pool, &out, 256));
    Pipes p;
    ASSERT_EQ(0, pipe(p.toParent));
    ASSERT_EQ(0, pipe(p.toChild));
    int report[2];
    ASSERT_EQ(0, pipe(report));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* the child's role is swapped: it waits for READY from the parent */
        u32 code;
        // Reads count and items straight from the pool while the parent waits for DONE, and
        // reports the text through a plain pipe.
        while (waitCode(p.toChild[0], &code) == 0 && code == READY) {
            std::string text;
            for (u32 i = 0; i < w->count; i++)
                text += std::to_string(w->items[i].blockNum) + ":" + blockText(w->items[i]) + ";";
            (void)!write(report[1], text.data(), text.size());
            putCode(p.toParent[1], DONE);
        }
        _exit(0);
    }
    /* the parent fills; its flush sends READY to the child and waits */
    Pipes swapped = {{p.toChild[0], p.toChild[1]}, {p.toParent[0], p.toParent[1]}};
    // With the pipes swapped the parent's handOver writes READY into toChild and waits for DONE on
    // toParent.
    for (u32 n = 0; n < 4; n++) {
        std::string data = "net" + std::to_string(n);
        // Taken before packing, so each Block points at its own bytes in out.
        u8 *at = out->cur;
        ASSERT_EQ(0, bufPackBytes(out, data.data(), data.size()));
        Block b = makeBlock(10 + n, at, data.size(), 0);
        // The third add fills the batch of three and waits in the flush for the child; block 13
        // goes over with the explicit flush.
        ASSERT_EQ(0, addWriterBlock(&b, w, nullptr, &swapped));
    }
    ASSERT_EQ(0, flushBlockWriter(w, &swapped));
    // Any code other than READY ends the child's loop.
    putCode(p.toChild[1], 0);
    // Closing the parent's copy of the write end lets the read loop end when the child exits.
    close(report[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ("10:net0;11:net1;12:net2;13:net3;", text);
    for (int fd : {p.toParent[0], p.toParent[1], p.toChild[0], p.toChild[1], report[0]})
        close(fd);
    freeShmBuffer(pool, out);
    EXPECT_EQ(0, freeMMBlockWriter(pool, w));
}
