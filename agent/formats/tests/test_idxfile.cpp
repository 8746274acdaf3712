/*
 * Pins the index and map file formats byte for byte and checks how their readers fail. Golden
 * files are built through the normal writers, compared as hex, then read back with the header
 * readers, the sequential entry readers and the random-access getters. Table cases patch or cut a
 * golden file inside each field and expect that field's message. A round trip writes a whole cache
 * set with a dirty header, then a clean one, and replays every block through its index entry into
 * the data file. Write failures are forced with a file-size limit in a child process so each
 * message names where the file stopped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/formats/block.h"
#include "agent/formats/idxfile.h"
#include "logcapture.h"
#include "statefile_fixture.h"

namespace {

// Offsets: file magic 0, type magic 4, header size 8 (0x32 = 50, the bytes after the first 14),
// version 10, dirty 14, setID 16, encType 20, compType 22, keyMsgSHA1 24..44, blockSize 44,
// IDXEntrySize 46, dirtyBlocks 48, dataFileSize 52..60, entry magic 60..64.
const char *GOLDEN_IDX_HEADER =
    "e9e4f8e6 e9e4f8e8 0032 00010000 0000 01020304 0506 0708"
    " 101112131415161718191a1b1c1d1e1f20212223"
    " 1000 0018 00000003 0000000100000004 e9e5f3f4";
// Each entry is 14 bytes, blockNum (4), dataFileOffset (8) and packedLength (2), so three entries
// end at 64 + 42 = 106.
const char *GOLDEN_IDX_ENTRIES =
    "00000005 0000000000000004 1000"
    " 00000009 0000000000001019 1000"
    " fffffffe 0000000100000000 ffff";

IDXHeader goldenHeader()
{
    IDXHeader h;
    memset(&h, 0, sizeof h);
    h.setID = 0x01020304;
    h.encType = 0x0506;
    h.compType = 0x0708;
    for (int i = 0; i < 20; i++)
        h.keyMsgSHA1[i] = (u8)(0x10 + i);
    h.blockSize = 0x1000;
    h.IDXEntrySize = 14; /* written as 24 whatever the record holds */
    h.dirtyBlocks = 3;
    // Larger than 32 bits, so all 8 bytes of the field carry data.
    h.dataFileSize = 0x100000004ull;
    return h;
}

// The third entry's offset needs more than 32 bits and its length is the largest 16-bit value.
const IDXEntry GOLDEN_ENTRIES[] = {
    {5, 4, 0x1000},
    {9, 0x1019, 0x1000},
    {0xFFFFFFFE, 0x100000000ull, 0xFFFF},
};

/* The golden index: header, then the entries through a writer of two. */
void writeGoldenIndex(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    IDXHeader h = goldenHeader();
    ASSERT_EQ(0, writeIDXHeader(&h, fd));
    IEWriter *w = nullptr;
    ASSERT_EQ(0, newIEWriter(&w, 2, fd));
    for (const IDXEntry &e : GOLDEN_ENTRIES)
        ASSERT_EQ(0, addIE(&e, w));
    ASSERT_EQ(0, flushIEWriter(w));
    freeIEWriter(w);
    close(fd);
}

bool sameEntry(const IDXEntry &a, const IDXEntry &b)
{
    return a.blockNum == b.blockNum && a.dataFileOffset == b.dataFileOffset && a.packedLength == b.packedLength;
}

}  // namespace

TEST(IndexFile, WritesExactBytesAndReadsThemBack)
{
    TempDir dir;
    std::string path = dir.file("sda1.cache.idx");
    writeGoldenIndex(path);
    // Going through fromHex drops the spaces of the golden strings.
    EXPECT_EQ(toHex(fromHex(std::string(GOLDEN_IDX_HEADER) + GOLDEN_IDX_ENTRIES)), toHex(readWholeFile(path)));

    int fd = open(path.c_str(), O_RDONLY);
    IDXHeader h;
    ASSERT_EQ(0, readIDXHeader(&h, fd));
    IDXHeader want = goldenHeader();
    EXPECT_EQ(0, h.dirty);
    EXPECT_EQ(want.setID, h.setID);
    EXPECT_EQ(want.encType, h.encType);
    EXPECT_EQ(want.compType, h.compType);
    EXPECT_EQ(0, memcmp(want.keyMsgSHA1, h.keyMsgSHA1, 20));
    EXPECT_EQ(want.blockSize, h.blockSize);
    // Reads back as the 24 written, not the 14 set in goldenHeader.
    EXPECT_EQ(24, h.IDXEntrySize);
    EXPECT_EQ(3u, h.dirtyBlocks);
    EXPECT_EQ(want.dataFileSize, h.dataFileSize);
    // readIDXHeader leaves the descriptor at 64, the first entry, where newIEReader begins.
    EXPECT_EQ(64, lseek(fd, 0, SEEK_CUR));

    IEReader *r = nullptr;
    ASSERT_EQ(0, newIEReader(&r, fd, 2));
    for (const IDXEntry &e : GOLDEN_ENTRIES) {
        IDXEntry got;
        ASSERT_EQ(0, readIE(&got, r));
        EXPECT_TRUE(sameEntry(e, got)) << got.blockNum;
    }
    LogCapture log;
    IDXEntry got;
    EXPECT_EQ(1, readIE(&got, r));
    EXPECT_TRUE(log.contains("tried to read idx entry and got EOF"));
    freeIEReader(r);
    close(fd);

    /* whatever the header says the entry size is, it is taken as it is */
    Bytes bytes = readWholeFile(path);
    // Byte 47 is the low byte of IDXEntrySize (46..48).
    bytes[47] = 14;
    writeWholeFile(path, bytes);
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(0, readIDXHeader(&h, fd));
    EXPECT_EQ(14, h.IDXEntrySize);
    close(fd);
}

/* Every field that can be wrong refuses the file with its own message. */
TEST(IndexFile, RefusesDirtyTruncatedAndCorruptFiles)
{
    TempDir dir;
    std::string path = dir.file("x.idx");
    writeGoldenIndex(path);
    Bytes good = readWholeFile(path);
    // Each cut lands inside the named field, e.g. 40 in keyMsgSHA1 (24..44), 59 in dataFileSize
    // (52..60); an empty file fails at the magic. The count check takes dirtyBlocks entries of 14
    // bytes, not the header's 24: cutting at 64 + 28 + 13 = 105 is one byte short of 106, and
    // raising the count to 4 at offset 48 asks for 120.
    std::vector<BadFileCase> cases = {
        {"file magic", 0, "e9e4f8e7", "idx file not correct type or corrupt"},
        {"type magic", 4, "e9e4f8e6", "idx file not correct type or corrupt"},
        {"header size", 8, "0033", "error IDX file header has invalid, found (51) expecting (50)"},
        {"version", 10, "00020000", "unknown IDX file version found"},
        {"dirty", 14, "0001", "backup dirty: unsaved changes detected"},
        {"entry magic", 60, "e9e5f3f5", "idx file corrupt or invalid: idx entry magic number not found"},
        {"empty", 0, "", "idx file not correct type or corrupt"},
        {"cut in header size", 9, "", "error reading header (header size)"},
        {"cut in version", 12, "", "error reading header (header version)"},
        {"cut in dirty", 15, "", "error reading header (dirty)"},
        {"cut in setID", 18, "", "error reading header (setID)"},
        {"cut in encType", 21, "", "error reading header (encType)"},
        {"cut in compType", 23, "", "error reading header (compType)"},
        {"cut in keyMsgSHA1", 40, "", "error reading header (keyMsgSHA1)"},
        {"cut in blockSize", 45, "", "error reading header (blockSize)"},
        {"cut in IDXEntrySize", 47, "", "error reading header (IDXEntrySize)"},
        {"cut in dirtyBlocks", 50, "", "error reading header (dirtyBlocks)"},
        {"cut in dataFileSize", 59, "", "error reading header (dataFileSize)"},
        {"cut in entry magic", 62, "", "idx file corrupt or invalid: idx entry magic number not found"},
        {"fewer entries than announced", 64 + 2 * 14 + 13, "",
         "idx file corrupt or invalid: header announces (3) entries, file holds (105) of (106) bytes"},
        {"more entries announced", 48, "00000004",
         "idx file corrupt or invalid: header announces (4) entries"},
    };
    expectRefused(path, good, cases, [](int fd) {
        IDXHeader h;
        return readIDXHeader(&h, fd);
    });
}

/* A file that ends inside an entry is refused, not decoded from stale
 * buffer bytes. */
TEST(IndexFile, RefusesATrailingPartialEntry)
{
    TempDir dir;
    std::string path = dir.file("x.idx");
    writeGoldenIndex(path);
    // Keeps two whole entries (64..92) and 5 bytes of the third.
    ASSERT_EQ(0, truncate(path.c_str(), 64 + 2 * 14 + 5));
    int fd = open(path.c_str(), O_RDONLY);
    // Positioned at the first entry by hand, since no header is read here.
    ASSERT_EQ(64, lseek(fd, 64, SEEK_SET));
    IEReader *r = nullptr;
    ASSERT_EQ(0, newIEReader(&r, fd, 8));
    IDXEntry e;
    ASSERT_EQ(0, readIE(&e, r));
    ASSERT_EQ(0, readIE(&e, r));
    LogCapture log;
    EXPECT_EQ(1, readIE(&e, r));
    EXPECT_TRUE(log.contains("idx file ends inside an entry: (5) bytes left of (14)"));
    freeIEReader(r);
    close(fd);
}

/* A failed write stops in the field where the file ends and says which. */
TEST(IndexFile, WriteFailureNamesTheField)
{
    TempDir dir;
    std::string path = dir.file("x.idx");
    IDXHeader h = goldenHeader();
    // Cuts: file magic at 2, header size (8..10) at 9, keyMsgSHA1 at 30, dataFileSize at 55; the
    // second entry starts at 78, so 80 stops in its blockNum, 89 in its dataFileOffset (82..90)
    // and 91 in its packedLength (90..92).
    struct Case {
        rlim_t limit;
        bool entries;
        const char *message;
    } cases[] = {
        {2, false, "error writing magic number"},
        {9, false, "error writing idx file header (header size)"},
        {30, false, "error writing idx file header (keyMsgSHA1)"},
        {55, false, "error writing idx file header (dataFileSize)"},
        {64 + 14 + 2, true, "error writing to IDX (blockNum)"},
        {64 + 14 + 11, true, "error writing IDX entry (dataFileOffset)"},
        {64 + 14 + 13, true, "error writing IDX entry (packedLength)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int rc = 0;
        std::string line = lastLineWithSizeLimit(path, c.limit,
                                                  [&](int fd) {
                                                      // Header cases fail inside writeIDXHeader; entry
                                                      // cases write the 64-byte header and then depend on
                                                      // flushIEWriter reporting the failure, since the
                                                      // results of newIEWriter and addIE are ignored.
                                                      if (writeIDXHeader(&h, fd) == 1 || !c.entries)
                                                          return 1;
                                                      IEWriter *w = nullptr;
                                                      newIEWriter(&w, 8, fd);
                                                      for (const IDXEntry &e : GOLDEN_ENTRIES)
                                                          addIE(&e, w);
                                                      int r = flushIEWriter(w);
                                                      freeIEWriter(w);
                                                      return r;
                                                  },
                                                  &rc);
        EXPECT_EQ(1, rc);
        EXPECT_EQ(std::string(c.message) + ":", line.substr(0, strlen(c.message) + 1));
    }
}

namespace {

// Eight-byte blocks keep 70000 records small: 21 + 8 = 29 bytes each.
const u32 CACHE_BLOCK = 8;

std::string cacheBlockData(u32 i)
{
    char d[CACHE_BLOCK + 1];
    // Eight lowercase hex digits of i times a fixed multiplier wrapped to 32 bits; the 9-byte
    // buffer leaves room for snprintf's terminator.
    snprintf(d, sizeof d, "%08x", i * 2654435761u);
    return std::string(d, CACHE_BLOCK);
}

}  // namespace

/* The life of a copy-on-write cache set: created dirty, filled with
 * records and entries, closed clean, then replayed in file order. */
TEST(IndexFile, CacheSetLifeRoundTrip)
{
    // Zero blocks gives an empty set; 70000 is more than either capacity argument (65536 and 100)
    // passed to the writers below.
    for (u32 blocks : {0u, 70000u}) {
        SCOPED_TRACE(blocks);
        TempDir dir;
        std::string idxPath = dir.file("sda1.cache.idx"), dataPath = dir.file("sda1.cache.data");
        int idxFd = open(idxPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        int dataFd = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(0, writeDataFileMagic(dataFd));
        IDXHeader h;
        memset(&h, 0, sizeof h);
        // Written dirty first, with dataFileSize counting just the 4-byte magic; afterwards it
        // tracks where the next record starts.
        h.dirty = 1;
        h.setID = IDX_NO_SET;
        h.blockSize = CACHE_BLOCK;
        h.IDXEntrySize = 14;
        h.dataFileSize = 4;
        ASSERT_EQ(0, writeIDXHeader(&h, idxFd));
        IEWriter *ie = nullptr;
        ASSERT_EQ(0, newIEWriter(&ie, 65536, idxFd));
        BlockWriter *bw = nullptr;
        ASSERT_EQ(0, newBlockWriter(&bw, 100, writeBlockArray));
        // Holds each block's bytes for the whole test: the blocks only point at them, and the
        // replay compares against them.
        std::vector<std::string> keep(blocks);
        for (u32 i = 0; i < blocks; i++) {
            keep[i] = cacheBlockData(i);
            // Each entry points at its record's start, the data file size before it is added: 4,
            // 33, 62 ...
            IDXEntry e = {i * 3, h.dataFileSize, (u16)CACHE_BLOCK};
            Block b;
            memset(&b, 0, sizeof b);
            b.blockNum = i * 3;
            b.data = (u8 *)keep[i].data();
            b.length = CACHE_BLOCK;
            ASSERT_EQ(0, addIE(&e, ie));
            ASSERT_EQ(0, addWriterBlock(&b, bw, nullptr, &dataFd));
            h.dirtyBlocks++;
            h.dataFileSize += BLOCK_RECORD_HEADER_SIZE + CACHE_BLOCK;
        }
        ASSERT_EQ(0, flushBlockWriter(bw, &dataFd));
        ASSERT_EQ(0, flushIEWriter(ie));
        off_t end = lseek(idxFd, 0, SEEK_CUR);
        // Counts are rewritten while the header still says dirty, and dirty is cleared only
        // afterwards, so a file left between the two steps still reads as dirty.
        ASSERT_EQ(0, updateIDXHeader(idxFd, &h));
        h.dirty = 0;
        ASSERT_EQ(0, setIDXDirty(idxFd, &h));
        EXPECT_EQ(end, lseek(idxFd, 0, SEEK_CUR)) << "the rewrites return to the caller's position";
        freeIEWriter(ie);
        freeBlockWriter(bw);
        close(idxFd);
        close(dataFd);
        // 14 bytes per entry on disk: 64 + 14 * 70000 = 980064.
        EXPECT_EQ(64u + 14u * blocks, readWholeFile(idxPath).size());
        EXPECT_EQ(h.dataFileSize, readWholeFile(dataPath).size());

        idxFd = open(idxPath.c_str(), O_RDONLY);
        dataFd = open(dataPath.c_str(), O_RDONLY);
        IDXHeader got;
        ASSERT_EQ(0, readIDXHeader(&got, idxFd));
        EXPECT_EQ(blocks, got.dirtyBlocks);
        // 29 bytes per record after the magic: 4 + 29 * 70000 = 2030004.
        EXPECT_EQ(4u + 29ull * blocks, got.dataFileSize);
        EXPECT_EQ(IDX_NO_SET, got.setID);
        IEReader *ir = nullptr;
        ASSERT_EQ(0, newIEReader(&ir, idxFd, 917504));
        ASSERT_EQ(0, checkDataFileMagic(dataFd));
        BlockReader *br = nullptr;
        // A window of 64 records, 64 * 29 = 1856 bytes, so the replay refills many times.
        ASSERT_EQ(0, newBlockReader(&br, dataFd, 64 * (CACHE_BLOCK + BLOCK_RECORD_HEADER_SIZE)));
        u32 bad = 0;
        for (u32 i = 0; i < got.dirtyBlocks; i++) {
            IDXEntry e;
            Block b;
            // Counts failures rather than asserting so 70000 blocks yield one result.
            if (readIE(&e, ir) || readBlock(&e, &b, br) || b.blockNum != i * 3 ||
                std::string((char *)b.data, b.length) != keep[i])
                bad++;
        }
        EXPECT_EQ(0u, bad);
        LogCapture log;
        IDXEntry e;
        EXPECT_EQ(1, readIE(&e, ir));
        EXPECT_TRUE(log.contains("tried to read idx entry and got EOF"));
        freeIEReader(ir);
        freeBlockReader(br);
        close(idxFd);
        close(dataFd);
    }
}

/* Random access by entry offset checks the block number the caller
 * expects; the window serves an entry ending at its end. */
TEST(IndexFile, GetterChecksBlockNumbersAndWindow)
{
    TempDir dir;
    std::string path = dir.file("x.idx");
    writeGoldenIndex(path);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(64, lseek(fd, 64, SEEK_SET));
    IEGetter *g = nullptr;
    // A 28-byte window holds two entries; entry 1 occupies 78..92.
    ASSERT_EQ(0, newIEGetter(&g, fd, 28));
    IDXEntry e;
    ASSERT_EQ(0, getIE(&e, g, 64 + 14, 9));
    EXPECT_TRUE(sameEntry(GOLDEN_ENTRIES[1], e));
    /* entry 1 ends at the window's end: still served from it */
    ASSERT_EQ(4, pwrite(fd, "\0\0\0\x0b", 4, 64 + 14));
    // Entry 1's blockNum on disk is now 11, yet asking for 9 succeeds, so the answer came from the
    // window filled before the change.
    ASSERT_EQ(0, getIE(&e, g, 64 + 14, 9));

    LogCapture log;
    // getIE compares the stored blockNum with the one asked for; entry 0 holds 5.
    EXPECT_EQ(1, getIE(&e, g, 64, 6));
    EXPECT_TRUE(log.contains("map entry had invalid idx location: found blockNum (5), expected (6)"));
    // 92 lies beyond the window, so it refills from there; reading 78 afterwards has to refill
    // again and sees the 11.
    ASSERT_EQ(0, getIE(&e, g, 64 + 28, 0xFFFFFFFE)) << "refilled past the window";
    ASSERT_EQ(0, getIE(&e, g, 64 + 14, 11)) << "the refill saw the change";
    log.clear();
    // 106 is the end of the file, so no 14 bytes follow.
    EXPECT_EQ(1, getIE(&e, g, 64 + 42, 0));
    EXPECT_TRUE(log.contains("not enough data in idx file to read idx entry"));

    int p[2];
    ASSERT_EQ(0, pipe(p));
    // With a pipe in place of the index, the refill's lseek fails.
    g->fd = p[0];
    log.clear();
    EXPECT_EQ(1, getIE(&e, g, 64, 5));
    EXPECT_TRUE(log.contains("lseek to IDX entry failed"));
    freeIEGetter(g);
    close(p[0]);
    close(p[1]);
    close(fd);

    /* an empty index is no error for the getter */
    writeWholeFile(path, Bytes());
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(0, newIEGetter(&g, fd, 28));
    // Making the getter succeeds on an empty file; only the read returns 1.
    EXPECT_EQ(1, getIE(&e, g, 0, 0));
    freeIEGetter(g);
    close(fd);
}

namespace {

// Header: file magic, type magic, header size 14 (the bytes after the first 14), version, dirty,
// setID 7, partitionSize 5, entry magic, 28 bytes; then one 8-byte entry (setID, idxFileOffset)
// per block at 28 + 8 * blockNum, with never-added blocks 0 and 2 all ones.
const char *GOLDEN_MAP =
    "e6ecedf0 e6ecede8 000e 00010000 0000 00000007 00000005 ede1f3f4"
    " ffffffff ffffffff"
    " 00000001 0000004e"
    " ffffffff ffffffff"
    " 00000002 00000040"
    " 00000003 00000048";

/* A map of five blocks with entries added out of order. */
void writeGoldenMap(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Fields dirty, setID, partitionSize: written dirty, cleared by setMapDirty at the end.
    MapHeader h = {1, 7, 5};
    ASSERT_EQ(0, writeMapHeader(&h, fd));
    MEWriter *w = nullptr;
    // Entries are placed by block number, so adding them out of order still gives the ordered
    // bytes.
    ASSERT_EQ(0, newMEWriter(&w, 2, fd, 5));
    MapEntry entries[] = {{2, 0x40, 3}, {1, 0x4E, 1}, {3, 0x48, 4}};
    for (const MapEntry &e : entries)
        ASSERT_EQ(0, addME(&e, w));
    ASSERT_EQ(0, flushMEWriter(w));
    // Block 5 is past the last block, 4, of a five-block map.
    MapEntry beyond = {1, 1, 5};
    LogCapture log;
    EXPECT_EQ(1, addME(&beyond, w));
    EXPECT_TRUE(log.contains("map entry for block (5) is beyond the (5) blocks of the map file"));
    freeMEWriter(w);
    h.dirty = 0;
    ASSERT_EQ(0, setMapDirty(fd, &h));
    close(fd);
}

}  // namespace

TEST(MapFile, WritesExactBytesAndReadsThemBack)
{
    TempDir dir;
    std::string path = dir.file("sda1.map");
    writeGoldenMap(path);
    EXPECT_EQ(toHex(fromHex(GOLDEN_MAP)), toHex(readWholeFile(path)));

    int fd = open(path.c_str(), O_RDONLY);
    MapHeader h;
    ASSERT_EQ(0, readMapHeader(&h, fd));
    EXPECT_EQ(0, h.dirty);
    EXPECT_EQ(7u, h.setID);
    EXPECT_EQ(5u, h.partitionSize);
    MEGetter *g = nullptr;
    // A 16-byte window holds two entries; getME takes a block number and sets e.blockNum from it.
    ASSERT_EQ(0, newMEGetter(&g, fd, 16));
    // MAP_NO_SET reads back for the holes, whose bytes are all ones in GOLDEN_MAP.
    u32 sets[] = {MAP_NO_SET, 1, MAP_NO_SET, 2, 3};
    u32 offsets[] = {0xFFFFFFFF, 0x4E, 0xFFFFFFFF, 0x40, 0x48};
    for (u32 n = 0; n < 5; n++) {
        MapEntry e;
        ASSERT_EQ(0, getME(&e, g, n));
        EXPECT_EQ(sets[n], e.setID);
        EXPECT_EQ(offsets[n], e.idxFileOffset);
        EXPECT_EQ(n, e.blockNum);
    }
    LogCapture log;
    MapEntry e;
    EXPECT_EQ(1, getME(&e, g, 5));
    EXPECT_TRUE(log.contains("not enough data in map file to read map entry"));
    freeMEGetter(g);

    // The sequential reader needs the descriptor moved to the first entry, 28, by hand.
    ASSERT_EQ(28, lseek(fd, 28, SEEK_SET));
    MEReader *r = nullptr;
    ASSERT_EQ(0, newMEReader(&r, fd, 3));
    for (u32 n = 0; n < 5; n++) {
        ASSERT_EQ(0, readME(&e, r));
        EXPECT_EQ(sets[n], e.setID);
        EXPECT_EQ(offsets[n], e.idxFileOffset);
    }
    log.clear();
    EXPECT_EQ(1, readME(&e, r));
    EXPECT_TRUE(log.contains("tried to read map entry and got EOF"));
    freeMEReader(r);

    /* partitionSize rewritten in place */
    close(fd);
    fd = open(path.c_str(), O_RDWR);
    // Confirms the map is 68 bytes (28 + 5 * 8) and leaves the descriptor at its end.
    ASSERT_EQ(0, lseek(fd, 0, SEEK_END) - 68);
    h.partitionSize = 4;
    // setMapPartitionSize returns the descriptor to 68; readMapHeader still succeeds from there,
    // so it does not depend on the current offset.
    ASSERT_EQ(0, setMapPartitionSize(fd, &h));
    EXPECT_EQ(68, lseek(fd, 0, SEEK_CUR));
    ASSERT_EQ(0, readMapHeader(&h, fd));
    EXPECT_EQ(4u, h.partitionSize);
    close(fd);
}

TEST(MapFile, RefusesDirtyTruncatedAndCorruptFiles)
{
    TempDir dir;
    std::string path = dir.file("x.map");
    writeGoldenMap(path);
    Bytes good = readWholeFile(path);
    // Offsets: file magic 0, type magic 4, header size 8, version 10, dirty 14, setID 16..20,
    // partitionSize 20..24, entry magic 24..28; cutting at 28 + 4 * 8 = 60 leaves four of the five
    // announced entries.
    std::vector<BadFileCase> cases = {
        {"file magic", 0, "e6ecedf1", "map file not correct type or corrupt"},
        {"type magic", 4, "00000000", "map file not correct type or corrupt"},
        {"header size", 8, "000f", "error Map file header has invalid, found (15) expecting (14)"},
        {"version", 10, "00010001", "unknown Map file version found"},
        {"dirty", 14, "0001", "backup dirty: unsaved changes detected in map file"},
        {"entry magic", 24, "ede1f3f3", "map file corrupt or invalid: map entry magic number not found"},
        {"cut in setID", 17, "", "error reading header (setID)"},
        {"cut in partitionSize", 22, "", "error reading header (partitionSize)"},
        {"fewer entries than announced", 28 + 4 * 8, "", "map file corrupt or invalid: header announces (5) entries"},
    };
    expectRefused(path, good, cases, [](int fd) {
        MapHeader h;
        return readMapHeader(&h, fd);
    });
}
