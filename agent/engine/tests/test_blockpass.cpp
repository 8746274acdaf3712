/*
 * The parts of the block pass that need no driver: what it refuses before
 * it starts, and how it makes its cache files.  The pass itself runs
 * against the driver in the kernel host (tests/kernelhost/blockpass.cpp).
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/engine/blockpass.h"
#include "agent/engine/cachefiles.h"
#include "hexbytes.h"
#include "logcapture.h"
#include "runtime/shm.h"
#include "tempdir.h"

namespace {

TEST(BlockPassSetUp, ARegionSmallerThanABlockIsRefusedBeforeThePass)
{
    TempDir dir("blockpass");
    MM *pool = createShmPool(1 << 20, (dir / "request.shm").c_str());
    ASSERT_NE(pool, nullptr);
    BURequest req;
    memset(&req, 0, sizeof req);
    ChildPipes pipes;
    memset(&pipes, 0, sizeof pipes);
    pipes.pool = pool;
    AgentBUProp p;
    memset(&p, 0, sizeof p);
    p.pipes = &pipes;
    p.request = &req;
    p.fsBlockCount = 64;
    ASSERT_EQ(newAgentBUShmProp(pool, &req, &p.shm), 0);
    p.blockSize.blockSize = 4096;
    // With 2048 bytes mapped and 4096-byte blocks, 2048 / 4096 gives 0 blocks per read, so the
    // pass must be refused before it sets up its network writer.
    p.state.mmapSize = 2048;
    LogCapture log;
    EXPECT_EQ(prepareBlockPass(&p), 1);
    EXPECT_EQ(p.blocksPerRead, 0u);
    EXPECT_EQ(p.netWriter, nullptr);
    EXPECT_TRUE(log.contains("holds no block")) << log.last();
    // runBlockPass also checks blocksPerRead and refuses to run when it is 0, even after
    // prepareBlockPass has failed.
    EXPECT_EQ(runBlockPass(&p), 1) << "a pass without blocks per read";
    EXPECT_TRUE(log.contains("block pass cannot start")) << log.last();

    // 16384 bytes hold exactly 4 blocks; the replay batch takes the same size, and the shared
    // record's maps must match the pass's own, with 64 bits for the 64 blocks.
    p.state.mmapSize = 4096 * 4;
    EXPECT_EQ(prepareBlockPass(&p), 0) << log.last();
    EXPECT_EQ(p.blocksPerRead, 4u);
    EXPECT_EQ(p.replayBatchSize, 4u);
    EXPECT_EQ(p.shm->fsMap.map, p.fsMap.map);
    EXPECT_EQ(p.shm->dupMap.mapLen, 64u);
    // Closed before the pool goes, as the shared record was allocated from that pool.
    closeBlockPass(&p);
    destroyShmPool(pool);
}

TEST(CacheFiles, MadeAfreshNeverThroughALinkAndGoneAtTheEnd)
{
    TempDir dir("cachefiles");
    // The cache names come from the device path "/dev/vdq/1", so these are the paths
    // openCacheFilesWrite must replace.
    const std::string idx = dir / "vdq-1.cache.idx", data = dir / "vdq-1.cache.data";
    const std::string victim = dir / "victim";
    {
        // The victim holds 4 bytes; if it is still 4 bytes after the open, the link at the index
        // path was not written through.
        int f = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "keep", 4), 4);
        close(f);
    }
    // A link left where the index goes, and a stale data file.
    ASSERT_EQ(symlink(victim.c_str(), idx.c_str()), 0);
    {
        // Made 0666 here, so a 0600 mode after the open shows the data file was made again.
        int f = open(data.c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(f, 0);
        close(f);
    }

    CacheFiles c;
    initCacheFiles(&c);
    ASSERT_EQ(openCacheFilesWrite(&c, dir.path.c_str(), "/dev/vdq/1", 1024, 1), 0);
    for (const std::string &path : {idx, data}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4) << "the link was followed";

    // Two raw blocks in, closed, read back in order.
    Bytes a(1024, 0x11), b(1024, 0x22);
    Block blk;
    memset(&blk, 0, sizeof blk);
    blk.length = 1024;
    blk.blockNum = 9;
    blk.data = a.data();
    ASSERT_EQ(addCacheBlock(&c, &blk), 0);
    blk.blockNum = 3;
    blk.data = b.data();
    ASSERT_EQ(addCacheBlock(&c, &blk), 0);
    ASSERT_EQ(flushCacheBlocks(&c), 0);
    // The flag is set after the flush, so the refused block cannot reach the files already
    // written.
    blk.compressed = 1;
    LogCapture log;
    EXPECT_EQ(addCacheBlock(&c, &blk), 1) << "the cache holds raw blocks only";
    // 4 bytes come before the blocks, then 21 + 1024 bytes for each of the two blocks: 2094 in
    // all.
    EXPECT_EQ(c.header.dataFileSize, 4u + 2 * (21 + 1024));
    ASSERT_EQ(closeCacheFilesWrite(&c), 0);
    ASSERT_EQ(openCacheFilesRead(&c, 2), 0);
    IDXEntry e;
    Block got;
    ASSERT_EQ(readIE(&e, c.ieReader), 0);
    ASSERT_EQ(readBlock(&e, &got, c.reader), 0);
    EXPECT_EQ(got.blockNum, 9u);
    EXPECT_EQ(memcmp(got.data, a.data(), 1024), 0);
    ASSERT_EQ(readIE(&e, c.ieReader), 0);
    // The second block starts right after the first: 4 + 21 + 1024 = 1049.
    EXPECT_EQ(e.dataFileOffset, 4u + 21 + 1024);
    ASSERT_EQ(readBlock(&e, &got, c.reader), 0);
    EXPECT_EQ(got.blockNum, 3u);

    // Both cache files are removed, but the victim the link pointed to stays.
    EXPECT_EQ(deleteCacheFiles(&c), 0);
    EXPECT_NE(access(idx.c_str(), F_OK), 0);
    EXPECT_NE(access(data.c_str(), F_OK), 0);
    EXPECT_EQ(access(victim.c_str(), F_OK), 0);
}

}  // namespace
