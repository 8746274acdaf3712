/*
 * The backup sequence's glue to the file-system readers, against a real
 * mkreiserfs image read as the snapshot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/engine/backup.h"
#include "agent/fsmaps/bitmap.h"
#include "agent/fsmaps/tests/fsimages.h"
#include "logcapture.h"

namespace {

/* The backup sequence's glue, by the request's device type: a ReiserFS
 * backup (type 6) counts its blocks, passes the file-system check and
 * builds its map of a mkreiserfs image read as the snapshot; the type
 * decides which reader runs. */

TEST(BackupGlue, DeviceTypeChoosesTheReaders)
{
    TempDir dir;
    std::string img = dir.file("reiser.img");
    ASSERT_NO_FATAL_FAILURE(mkreiserfs(img, "--format 3.6 -s 513", 70000ull * 4096));
    ReiserReport made = debugreiserfs(img);
    ASSERT_NO_FATAL_FAILURE(flipBitmapBits(img, made, 6));
    ReiserReport want = debugreiserfs(img);
    ASSERT_EQ(70000u, want.blockCount);

    BURequest req{};
    req.buDevice = (char *)img.c_str();
    req.deviceType = BU_DEVICE_REISERFS;
    LogCapture log;
    u32 count = 0;
    ASSERT_EQ(0, fileSystemBlockCount(&req, img.c_str(), &count)) << log.last();
    EXPECT_EQ(want.blockCount, count);
    EXPECT_EQ(0, checkBUFileSystem(&req, img.c_str())) << log.last();

    std::vector<u8> bits(bitsToBytes(count), 0xA5);
    AgentBUProp p{};
    p.request = &req;
    p.fsBlockCount = count;
    p.fsMap.map = bits.data();
    p.fsMap.mapLen = count;
    ImageSource snap(img, want.blockSize);
    ASSERT_EQ(0, makeFileSystemMap(&p, &snap.src)) << log.last();
    EXPECT_EQ(firstDifference(p.fsMap, want.used), -1);
    EXPECT_TRUE(snap.wasRead(17));
    EXPECT_EQ(0u, log.count()) << log.last();

    /* The same image asked for as ext, or as a type the agent does not
     * know: refused with the sequence's own lines. */
    struct Row {
        u32 type;
        const char *countLine, *checkLine;
    } rows[] = {
        {BU_DEVICE_EXT, "Failed to get block count from super block",
         "Requested to backup ext file system but did not find a ext file  system."},
        {7, "Failed to get block count from super block",
         "Unknown or unsupported file system found in backup request."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        req.deviceType = r.type;
        log.clear();
        EXPECT_EQ(1, fileSystemBlockCount(&req, img.c_str(), &count));
        EXPECT_EQ(r.countLine, log.last());
        if (r.type == 7) {
            EXPECT_TRUE(log.contains("We did not know how to get the block count. This should not happen: fsType = 7"));
        }
        log.clear();
        EXPECT_EQ(1, checkBUFileSystem(&req, img.c_str()));
        EXPECT_EQ(r.checkLine, log.only());
    }
    req.deviceType = 7;
    log.clear();
    EXPECT_EQ(1, makeFileSystemMap(&p, &snap.src));
    EXPECT_EQ("Failed to make device block map", log.only());
}

}  // namespace
