// links: fz_agent
/*
 * The copy-on-write cache files a block pass replays: the index (.idx)
 * and the block data file, read back through the product's readers and
 * checked record by record as the replay checks them.
 *
 * Input: u16 length of the index file, the index file, the data file.
 * The index header's counts are taken as the ones written, so the replay
 * gets past its first comparison and reads the entries.
 */
#include <fcntl.h>

#include "agent/engine/cachefiles.h"
#include "agent/formats/idxfile.h"
#include "agent/engine/blockcodec.h"
#include "fuzzrig.h"

static std::string dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    dir = fuzzScratchDir("cachefiles");
    return 0;
}

static void writeFile(const char *path, const Bytes &b)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (!b.empty() && write(fd, b.data(), b.size()) != (ssize_t)b.size()))
        abort();
    close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputCursor in(data, size);
    Bytes idx = in.take(in.u16be());
    Bytes dat = in.rest();

    CacheFiles c;
    initCacheFiles(&c);
    if (cacheFilePaths(&c, dir.c_str(), "/dev/fuzzdisk"))
        abort();
    writeFile(c.idxPath, idx);
    writeFile(c.dataPath, dat);
    c.isOpen = 1;

    int fd = open(c.idxPath, O_RDONLY | O_CLOEXEC);
    IDXHeader h;
    if (fd >= 0 && readIDXHeader(&h, fd) == 0)
        c.header = h;
    if (fd >= 0)
        close(fd);

    if (openCacheFilesRead(&c, CACHE_REPLAY_WINDOW_RECORDS) == 0) {
        /* As the replay reads them: every entry, every record, its MD5. */
        const u32 total = c.header.dirtyBlocks < 100000 ? c.header.dirtyBlocks : 100000;
        for (u32 i = 0; i < total; i++) {
            IDXEntry e;
            Block b;
            u8 md5[BLOCK_MD5_LEN];
            if (readIE(&e, c.ieReader) || readBlock(&e, &b, c.reader))
                break;
            if (b.length != c.header.blockSize || b.compressed || computeBlockMD5(b.data, b.length, md5) ||
                memcmp(md5, b.md5Sum, BLOCK_MD5_LEN) != 0)
                break;
        }
        closeCacheFilesRead(&c);
    }
    deleteCacheFiles(&c);
    return 0;
}
