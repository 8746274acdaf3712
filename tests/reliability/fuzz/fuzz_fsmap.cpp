// links: fz_agent
/*
 * The file-system maps of a backup: the superblock recognisers on the
 * live device and the map builders over the snapshot (ext2/ext3: the
 * superblock, group descriptors and block bitmaps; ReiserFS: the
 * superblock and its bitmap blocks).
 *
 * Input: one byte choosing the file system, the snapshot's block size and
 * whether some blocks read as unreadable, then the device's bytes: from
 * byte 0 for ext2/ext3, from the superblock (byte 65,536 or, in the old
 * format, 8,192) for ReiserFS.  Everything else of the device reads zero.
 */
#include "agent/fsmaps/ext2map.h"
#include "agent/fsmaps/fsmap.h"
#include "agent/fsmaps/reiserfsmap.h"
#include "fuzzrig.h"

namespace {

struct Image {
    const u8 *bytes;
    size_t size;
    u64 offset;        /* device byte of bytes[0] */
    u32 blockSize;
    bool unreadable;   /* every seventh block past the superblock cannot be read */
};

int readImage(void *ctx, u32 first, u32 count, u8 *dst)
{
    const Image *im = (const Image *)ctx;
    int rc = 0;
    for (u32 i = 0; i < count; i++) {
        u8 *out = dst + (size_t)i * im->blockSize;
        memset(out, 0, im->blockSize);
        const u64 start = (u64)(first + i) * im->blockSize;
        if (im->unreadable && first + i >= 16 && (first + i) % 7 == 3) {
            rc = READ_BLOCKS_UNREADABLE;
            continue;
        }
        /* The part of the block the input covers. */
        const u64 end = start + im->blockSize, from = start > im->offset ? start : im->offset,
                  to = end < im->offset + im->size ? end : im->offset + im->size;
        if (from < to)
            memcpy(out + (from - start), im->bytes + (from - im->offset), (size_t)(to - from));
    }
    return rc;
}

const u32 BLOCK_SIZES[] = {1024, 4096, 2048, 512, 8192, 65536, 1000, 0};

/* The most blocks a map is built for here: the map is fsBlocks bits. */
const u32 MAX_FS_BLOCKS = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const u8 mode = data[0];
    const bool reiser = mode & 1;
    Image im;
    im.bytes = data + 1;
    im.size = size - 1;
    im.offset = reiser ? ((mode & 2) ? 8192 : 65536) : 0;
    im.blockSize = BLOCK_SIZES[(mode >> 2) & 7];
    im.unreadable = mode & 0x20;

    MemFile device(im.bytes, im.size, im.offset);
    u32 fsBlocks = 0;
    u8 sb[1024];
    if (reiser) {
        readReiserSuperBlock(device.path(), sb);
        isReiserJRFs(device.path());
        if (!isReiserFs(device.path()) || getReiserBlockCount(device.path(), &fsBlocks))
            return 0;
    } else {
        readExtSuperBlock(device.path(), sb);
        if (!isExtFileSystem(device.path()) || getExtBlockCount(device.path(), &fsBlocks))
            return 0;
    }
    if (fsBlocks == 0 || fsBlocks > MAX_FS_BLOCKS)
        return 0;

    BlockSource src = {im.blockSize, readImage, &im};
    UserBlockMap map;
    map.map = (unsigned char *)calloc((fsBlocks + 7) / 8, 1);
    map.mapLen = fsBlocks;
    map.pad = 0;
    unsigned char *mem = map.map;
    if (reiser)
        makeReiserMap(&src, "fuzzdisk", fsBlocks, nullptr, &map);
    else
        makeExt2Map(&src, "fuzzdisk", fsBlocks, nullptr, &map);
    free(mem);
    return 0;
}
