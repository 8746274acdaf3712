// links: fz_agent
/*
 * A stored chain as the server emulator reads it: the map file (.map)
 * gives each block's set and index offset, the set's index (.idx) the
 * record, the data file the block.
 *
 * Input: u16 length of the map file, the map file, u16 length of the index
 * file, the index file, the data file.
 */
#include <fcntl.h>

#include "agent/formats/block.h"
#include "agent/formats/idxfile.h"
#include "fuzzrig.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputCursor in(data, size);
    Bytes mapBytes = in.take(in.u16be());
    Bytes idxBytes = in.take(in.u16be());
    Bytes dataBytes = in.rest();
    MemFile map(mapBytes.data(), mapBytes.size());
    MemFile idx(idxBytes.data(), idxBytes.size());
    MemFile dat(dataBytes.data(), dataBytes.size());

    MapHeader mh;
    IDXHeader ih;
    if (readMapHeader(&mh, map.fd) || readIDXHeader(&ih, idx.fd) || checkDataFileMagic(dat.fd))
        return 0;

    /* The entries in file order, then by block number. */
    MEReader *mr = nullptr;
    if (newMEReader(&mr, map.fd, 64) == 0) {
        MapEntry me;
        for (u32 n = 0; n < mh.partitionSize && n < 4096; n++)
            if (readME(&me, mr))
                break;
        freeMEReader(mr);
    }
    /* The getters start where the header ends. */
    if (lseek(map.fd, MAP_HEADER_BYTES, SEEK_SET) < 0)
        abort();
    MEGetter *mg = nullptr;
    IEGetter *ig = nullptr;
    BlockReader *br = nullptr;
    if (newMEGetter(&mg, map.fd, 256) == 0 && newIEGetter(&ig, idx.fd, 256) == 0 &&
        newBlockReader(&br, dat.fd, 4096 + BLOCK_RECORD_HEADER_SIZE) == 0) {
        for (u32 n = 0; n < mh.partitionSize && n < 4096; n++) {
            MapEntry me;
            IDXEntry ie;
            Block b;
            if (getME(&me, mg, n))
                break;
            if (me.setID == MAP_NO_SET)
                continue;
            if (getIE(&ie, ig, me.idxFileOffset, n) || readBlock(&ie, &b, br))
                break;
        }
    }
    freeBlockReader(br);
    freeIEGetter(ig);
    freeMEGetter(mg);
    return 0;
}
