// Partition tables on images that sfdisk writes, read as plain files (no
// sector size from the kernel: 512) and through loop devices, sent to the
// server's end of a loopback connection; restores onto blank loop devices
// and files, compared sector by sector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include "agent/machine/parttable.h"
#include "connrig.h"
#include "loopdevice.h"
#include "logcapture.h"

namespace {

/* An image of mib MiB with the table sfdisk makes of script. */
bool makeImage(const std::string &path, int mib, const std::string &script)
{
    // Builds a fresh image with one shell pipeline. It removes any old file, makes a sparse file
    // of mib MiB with truncate, and pipes the script into sfdisk through printf, which turns each
    // literal backslash-n of the script into a newline. --no-reread and --no-tell-kernel keep
    // sfdisk away from the kernel, since the target is a plain file. Output is discarded, so the
    // result says only whether every step exited 0.
    std::string cmd = "rm -f '" + path + "' && truncate -s " + std::to_string(mib) + "M '" + path +
                      "' && printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel '" + path + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Reads sector lba as size bytes at byte offset lba * size; lba 4096 at 512 is offset 2097152.
// Returns an empty Bytes when the open fails or the read is short, so such a sector never equals a
// real record.
Bytes sectorOf(const std::string &path, u64 lba, u32 size = 512)
{
    Bytes b(size);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, b.data(), size, (off_t)(lba * size)) != (ssize_t)size)
        b.clear();
    if (fd >= 0)
        close(fd);
    return b;
}

// Overwrites bytes at a byte offset in place, so a valid table can be turned into a crafted one.
void patch(const std::string &path, off_t at, const Bytes &bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), at));
    close(fd);
}

// What backupOf gathered from the server's end. rc stays -1 until the agent's result arrives, and
// records keep the order the agent sent them.
struct Sent {
    int rc = -1;
    u32 sectorSize = 0, numSectors = 0;
    std::vector<std::pair<u64, Bytes>> records;
};

/* A partition backup of device as the server sees it. */
Sent backupOf(const std::string &device)
{
    // The agent runs the request on its own side while this side reads. Closing the agent's end
    // when it returns lets the server reads below end instead of blocking.
    ConnRig rig;
    Sent s;
    EXPECT_TRUE(rig.ready());
    PartBackupRequest req = {7, 8, (char *)device.c_str(), netWritePartitionRecordsCallBack};
    auto done = agentSide([&] {
        int rc = partitionBackupRequest(&req, rig.prop);
        rig.closeAgentEnd();
        return rc;
    });
    // The first message is encrypted and holds 12 bytes: the info code, the sector size and the
    // record count, each big-endian. Each record then follows unencrypted as a u32 code, a u64 LBA
    // and sectorSize bytes.
    Bytes info = rig.readEncrypted();
    if (info.size() == 12 && getUINT32BE(info.data()) == PROT_PART_INFO) {
        s.sectorSize = getUINT32BE(info.data() + 4);
        s.numSectors = getUINT32BE(info.data() + 8);
        // Stops at the first read that fails or carries another code, so records can be fewer than
        // numSectors. The tests catch that through lbas().
        for (u32 i = 0; i < s.numSectors; i++) {
            u32 code;
            u64 lba;
            Bytes sector(s.sectorSize);
            if (!rig.readU32(&code) || code != PROT_PART_DATA || !rig.readU64(&lba) ||
                !rig.readBytes(sector.data(), sector.size()))
                break;
            s.records.emplace_back(lba, sector);
        }
        // After numSectors records the agent's end is closed, so this read must fail. A successful
        // read means the agent sent more records than it announced.
        u32 extra;
        EXPECT_FALSE(rig.readU32(&extra)) << "more than numSectors records";
    }
    // When the info message is missing or malformed, no record is read, so a refused backup shows
    // up as an empty records list.
    s.rc = done.get();
    return s;
}

std::vector<u64> lbas(const Sent &s)
{
    std::vector<u64> v;
    for (auto &r : s.records)
        v.push_back(r.first);
    return v;
}

// Inclusive on both ends. range(1, 0) is empty because the loop test 1 <= 0 fails at once.
std::vector<u64> range(u64 first, u64 last)
{
    std::vector<u64> v;
    for (u64 i = first; i <= last; i++)
        v.push_back(i);
    return v;
}

// Each test gets a fresh temporary directory. The alarm ends the process if a socket read or the
// agent hangs, and TearDown cancels it.
class PartitionTables : public testing::Test {
protected:
    TempDir work{"parttable"};
    void SetUp() override { alarm(120); }
    void TearDown() override { alarm(0); }
};

// Each case gives the sfdisk script and the number of gap sectors expected after the MBR. The
// expected counts are taken as given: start 63 gives 62, the lower of the starts 4096 and 2048
// gives 2047 whatever their order, a lone start of 4096 gives 62, and an empty table or a start of
// 1 gives none.
TEST_F(PartitionTables, GapSectorsFollowTheLowestStart)
{
    struct Case {
        const char *script;
        u32 gaps;
    } cases[] = {
        {"label: dos\\nstart=63, size=100, type=83\\n", 62},
        {"label: dos\\nstart=4096, size=100, type=83\\nstart=2048, size=100, type=83\\n", 2047},
        {"label: dos\\nstart=4096, size=100, type=83\\n", 62},
        {"label: dos\\n", 0},
        {"label: dos\\nstart=1, size=100, type=83\\n", 0},
    };
    const std::string img = work / "disk.img";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // The same path is rebuilt for every case, and makeImage removes the old file first.
        ASSERT_TRUE(makeImage(img, 8, c.script));
        LogCapture log;
        Sent s = backupOf(img);
        ASSERT_EQ(0, s.rc);
        // A plain file has no kernel sector size, so the agent logs the fallback and uses 512.
        EXPECT_TRUE(log.contains("Was unable to get sector size for device from kernel, using: 512"));
        EXPECT_EQ(512u, s.sectorSize);
        // The MBR plus the gap. For start 63 that is 1 + 62 = 63 records at LBAs 0 through 62.
        EXPECT_EQ(1 + c.gaps, s.numSectors);
        std::vector<u64> want = {0};
        if (c.gaps) {
            std::vector<u64> g = range(1, c.gaps);
            want.insert(want.end(), g.begin(), g.end());
        }
        EXPECT_EQ(want, lbas(s));
        // Each record must carry the exact bytes at its LBA in the image.
        for (auto &r : s.records)
            ASSERT_EQ(sectorOf(img, r.first), r.second) << "sector " << r.first;
    }
}

// One primary partition at 2048 and an extended partition from 4096 to the end of the disk,
// holding three logical partitions of 2048 sectors each.
const char *const CHAIN = "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, type=5\\n"
                          "size=2048, type=83\\nsize=2048, type=83\\nsize=2048, type=83\\n";

TEST_F(PartitionTables, ExtendedChainSendsTheGapAgainPerRecord)
{
    const std::string img = work / "chain.img";
    ASSERT_TRUE(makeImage(img, 16, CHAIN));
    // Goes through a loop device, so the kernel supplies the sector size and no fallback is
    // logged.
    LoopDevice loop(img);
    ASSERT_FALSE(loop.path.empty());
    LogCapture log;
    Sent s = backupOf(loop.path);
    ASSERT_EQ(0, s.rc);
    EXPECT_FALSE(log.contains("unable to get sector size"));
    // sfdisk puts each EBR 2048 sectors before its logical partition.
    std::vector<u64> want;
    // Four table records, the MBR and three EBRs, each followed by its own 2047 gap sectors. That
    // makes 4 + 4 * 2047 = 8192 records, and 8188 = 4 * 2047 is the extra-sector count in the log.
    for (u64 record : {0, 4096, 8192, 12288}) {
        want.push_back(record);
        std::vector<u64> g = range(1, 2047);
        want.insert(want.end(), g.begin(), g.end());
    }
    EXPECT_EQ(4u + 4 * 2047, s.numSectors);
    EXPECT_EQ(want, lbas(s));
    for (auto &r : s.records)
        ASSERT_EQ(sectorOf(img, r.first), r.second) << "sector " << r.first;
    EXPECT_TRUE(log.contains("Found 4 partition(s), 1 extended partition(s) and 8188 extra sector(s)"));
    EXPECT_TRUE(log.contains("Need to back up 8192 sectors"));
}

// Each case patches a fresh CHAIN image. Offset 462 is the second 16-byte entry of a 446-based
// partition table, and + 8 is its little-endian start-LBA field, which in an EBR is the link to
// the next record. Bytes 510 and 511 hold the 0x55 0xAA signature.
TEST_F(PartitionTables, CraftedTablesFail)
{
    const std::string img = work / "bad.img";
    struct Case {
        const char *what;
        off_t at;
        Bytes bytes;
        const char *message;
    } cases[] = {
        // The first EBR's link entry pointing at itself (extBase + 0).
        {"self-linked EBR", 4096 * 512 + 462 + 8, {0, 0, 0, 0}, "links back to a record already read"},
        // The second EBR links to the MBR's start again (4096 + 0xFFFFF000 wraps).
        {"wrapping link", 8192 * 512 + 462 + 8, {0x00, 0xF0, 0xFF, 0xFF}, "Extended partition record beyond sector"},
        {"MBR without signature", 510, {0}, "Invalid partition record signature (0 aa)"},
        {"EBR without signature", 8192 * 512 + 511, {0}, "Invalid partition record signature (55 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for each case so that patches do not pile up.
        ASSERT_TRUE(makeImage(img, 16, CHAIN));
        patch(img, c.at, c.bytes);
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        Sent s = backupOf(img);
        // A chain that loops back on itself must be rejected well before the fixture's 120-second
        // alarm.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // A crafted table fails the whole backup, and no record reaches the server.
        EXPECT_EQ(1, s.rc);
        EXPECT_TRUE(s.records.empty());
        EXPECT_TRUE(log.contains(c.message));
    }
    ASSERT_TRUE(makeImage(img, 16, CHAIN));
    // The same check without a connection: 0 for the intact chain, 1 once signature byte 510 is
    // zeroed.
    EXPECT_EQ(0, isValidPartTable(img.c_str()));
    patch(img, 510, {0});
    EXPECT_EQ(1, isValidPartTable(img.c_str()));
}

/* A restore of records onto target, as the server sends them; unread: the
 * bytes the agent left on its socket when it was done. */
int restoreOnto(const std::string &target, u32 sectorSize, u32 numSectors, const Bytes &stream,
                int *unread = nullptr)
{
    // The agent reads sectorSize and numSectors from the request, not from the stream. The stream
    // carries records only.
    ConnRig rig;
    EXPECT_TRUE(rig.ready());
    PartRestoreRequest req = {(char *)target.c_str(), sectorSize, numSectors, 2, (char *)"/dev/sda", 1, 1,
                              (char *)"now", netReadPartitionRecordsCallBack};
    // The agent starts before the stream is sent. Shutting down the server's write side gives the
    // agent end-of-stream, so a short stream makes its reads fail instead of wait.
    auto done = agentSide([&] { return partitionRestoreRequest(&req, rig.prop); });
    rig.sendRaw(stream);
    shutdown(rig.server, SHUT_WR);
    int rc = done.get();
    // FIONREAD counts the bytes still queued on the agent's read socket after it returns, and 0
    // means it consumed the whole stream. The value is -1 if the ioctl fails.
    if (unread && ioctl(rig.prop->sockRead, FIONREAD, unread) != 0)
        *unread = -1;
    return rc;
}

// Rebuilds the wire form backupOf took apart, one code, LBA and sector per record, without the
// info message.
Bytes streamOf(const Sent &s)
{
    Bytes b;
    for (auto &r : s.records) {
        putU32(b, PROT_PART_DATA);
        putU64(b, r.first);
        b.insert(b.end(), r.second.begin(), r.second.end());
    }
    return b;
}

TEST_F(PartitionTables, RoundTripOntoABlankDevice)
{
    const std::string img = work / "chain.img", blank = work / "blank.img";
    ASSERT_TRUE(makeImage(img, 16, CHAIN));
    // The backup comes from the plain image, so its sector size is the 512 fallback.
    Sent s = backupOf(img);
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, system(("truncate -s 16M '" + blank + "'").c_str()));
    {
        LoopDevice loop(blank, true);
        ASSERT_FALSE(loop.path.empty());
        LogCapture log;
        const int level = getDebugLevel();
        // Level 2 makes the agent log one debug line per record. The earlier level is put back
        // right after the restore.
        setDebugLevel(2);
        const int rc = restoreOnto(loop.path, s.sectorSize, s.numSectors, streamOf(s));
        setDebugLevel(level);
        ASSERT_EQ(0, rc);
        EXPECT_TRUE(log.contains("The partition table has been re-read and updated."));
        // Each record's debug line goes by the request's callback.
        EXPECT_TRUE(log.contains(") netReadPartitionRecordsCallBack: receiving partition record sector #" +
                                 std::to_string(s.numSectors - 1)));
    }
    // Every backed-up LBA on the blank file now matches the image.
    for (auto &r : s.records)
        ASSERT_EQ(sectorOf(img, r.first), sectorOf(blank, r.first)) << "sector " << r.first;
    // The sectors between were not touched.
    EXPECT_EQ(Bytes(512, 0), sectorOf(blank, 2048));
}

TEST_F(PartitionTables, RefusedDestinationAfterEveryRecordIsRead)
{
    // Every record is read off the socket first (nothing is left there for
    // the server's error code to be lost behind), then the device rule
    // refuses the destination and nothing is written to it.
    const std::string file = work / "file.img", disk = work / "disk.img";
    ASSERT_EQ(0, system(("truncate -s 1M '" + file + "' '" + disk + "'").c_str()));
    LoopDevice loop(disk);
    ASSERT_FALSE(loop.path.empty());
    Bytes stream;
    // Three records at LBAs 0, 1 and 5, filled with 0x55 so that any write shows against the
    // zeroed files. Each record is 4 + 8 + 512 = 524 bytes, 1572 in all.
    for (u64 lba : {0, 1, 5}) {
        putU32(stream, PROT_PART_DATA);
        putU64(stream, lba);
        stream.insert(stream.end(), 512, 0x55);
    }
    struct Case {
        const char *what;
        std::string target, backing;
        bool hold;  /* the test holds the device exclusively meanwhile */
        const char *message;
    } cases[] = {
        {"plain file", file, file, false, "is not a valid block device"},
        {"held by another", loop.path, disk, true, "is mounted or in use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An O_EXCL open of a block device claims it exclusively, so the agent's own claim must
        // fail while the test holds it.
        int held = c.hold ? open(c.target.c_str(), O_RDONLY | O_EXCL) : -1;
        ASSERT_EQ(c.hold, held >= 0);
        LogCapture log;
        int unread = -1;
        EXPECT_EQ(1, restoreOnto(c.target, 512, 3, stream, &unread));
        if (held >= 0)
            close(held);
        // All 1572 bytes were read before the refusal.
        EXPECT_EQ(0, unread);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_TRUE(log.contains("could not open partition restore device"));
        EXPECT_TRUE(log.contains("reading partition records from network failed"));
        // Read from the backing file, which must still be all zeros.
        for (u64 lba : {0, 1, 5})
            EXPECT_EQ(Bytes(512, 0), sectorOf(c.backing, lba)) << "sector " << lba;
    }
}

TEST_F(PartitionTables, RestoreRefusesBeforeWriting)
{
    const std::string target = work / "target.img";
    Bytes good;
    putU32(good, PROT_PART_DATA);
    putU64(good, 0);
    good.insert(good.end(), 512, 0x55);
    Bytes wrongCode = good;
    // Flips the low bit of the code's fourth byte, so the code no longer matches.
    wrongCode[3] ^= 1;
    Bytes farSector = good;
    // Writes LBA 2^32 big-endian just after the 4-byte code, one past the largest 32-bit sector.
    putUINT64BE(farSector.data() + 4, 0x100000000ull);
    struct Case {
        const char *what;
        u32 sectorSize, numSectors;
        Bytes stream;
        const char *message;
    } cases[] = {
        {"sector size", 513, 1, good, "Invalid sector size (513)"},
        {"no sectors", 512, 0, good, "no partition records to restore"},
        {"too many", 4096, 0x10000000, good, "is above the limit"},
        {"code word", 512, 1, wrongCode, "does not match actual value (0xe1e7ecf0)"},
        {"sector above 2^32-1", 512, 1, farSector, "Partition record for sector (4294967296)"},
        {"second record short", 512, 2, good, "reading partition records from network failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh zeroed target for each case.
        ASSERT_EQ(0, system(("rm -f '" + target + "' && truncate -s 1M '" + target + "'").c_str()));
        LoopDevice loop(target);
        ASSERT_FALSE(loop.path.empty());
        LogCapture log;
        EXPECT_EQ(1, restoreOnto(loop.path, c.sectorSize, c.numSectors, c.stream));
        EXPECT_TRUE(log.contains(c.message));
        // Even in the short-stream case, whose first record is valid, sector 0 stays zero. Nothing
        // is written until every record has been read.
        EXPECT_EQ(Bytes(512, 0), sectorOf(target, 0));
    }
}

}  // namespace
