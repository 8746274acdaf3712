// The partition-table file: header and records written and read back, and
// each part of the header checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "agent/emulator/partfile.h"
#include "logcapture.h"
#include "tempdir.h"

namespace {

typedef std::vector<u8> Bytes;

TEST(PartFile, HeaderAndRecordsRoundTrip)
{
    TempDir work{"partfile"};
    const std::string path = work / "t.part";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // In field order: dirty 1, safeSetID 11, incrementalID 12, sectorSize 512, numSectors 2.
    PartFileHeader h = {1, 11, 12, 512, 2};
    Bytes a(512, 0xAB), b(512, 0xCD), got(512);
    ASSERT_EQ(0, writePartHeader(fd, &h));
    ASSERT_EQ(0, writeAddressAndSectors(fd, 0, a.data(), 512));
    ASSERT_EQ(0, writeAddressAndSectors(fd, 4096, b.data(), 512));
    ASSERT_EQ(0, setPartFileDirty(fd, 0));
    // Clearing the dirty flag must keep the position: 36 + 2 × (12 + 512) = 1084.
    EXPECT_EQ(PART_FILE_RECORDS_OFFSET + 2 * (12 + 512), lseek(fd, 0, SEEK_CUR));

    PartFileHeader r;
    // readPartHeader seeks to 0 by itself, so no rewind is needed after the writes.
    ASSERT_EQ(0, readPartHeader(fd, &r));
    EXPECT_EQ(0, r.dirty);
    EXPECT_EQ(11u, r.safeSetID);
    EXPECT_EQ(12u, r.incrementalID);
    EXPECT_EQ(2u, r.numSectors);
    u64 lba;
    ASSERT_EQ(0, readAddressAndSectors(fd, &lba, got.data(), 512));
    EXPECT_EQ(0u, lba);
    EXPECT_EQ(a, got);
    ASSERT_EQ(0, readAddressAndSectors(fd, &lba, got.data(), 512));
    EXPECT_EQ(4096u, lba);
    EXPECT_EQ(b, got);
    LogCapture log;
    // A third read past the two records hits end of file and must fail.
    EXPECT_EQ(1, readAddressAndSectors(fd, &lba, got.data(), 512));

    // Each part of the header is checked.
    struct Case {
        off_t at;
        Bytes bytes;
        const char *message;
    } cases[] = {
        {4, {0}, "part file not correct type or corrupt"},
        {9, {21}, "error part file header has invalid, found (21) expecting (22)"},
        {11, {2}, "unknown part file version found"},
        {27, {1}, "invalid sector size"},
        {35, {0}, "part entry magic number not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The header is rewritten each round, so only the one byte of this case is wrong.
        ASSERT_EQ(0, writePartHeader(fd, &h));
        // Offset 4 clears the first type-magic byte, offset 9 turns header size 22 into 21, offset
        // 11 turns version 0x00010000 into 0x00020000, offset 27 turns sector size 512 into 513,
        // and offset 35 breaks the entry magic.
        ASSERT_EQ(1, pwrite(fd, c.bytes.data(), 1, c.at));
        // Cleared so that only this case's messages are searched.
        log.clear();
        EXPECT_EQ(1, readPartHeader(fd, &r));
        EXPECT_TRUE(log.contains(c.message));
    }
    close(fd);
}

}  // namespace
