/*
 * Reads and writes the big-endian index and map files laid out in idxfile.h, leaving the shared
 * header checks, batched entry writes and windowed reads to the statefile helpers through the two
 * format records below. Header writers build the whole header in a stack buffer and write it in
 * one call. Header readers refuse a dirty file before taking its other fields, then check the
 * entry magic and the announced entry count. Entry writers collect entries and write them when
 * full, readers stream entries in file order, and getters fetch one entry at a computed offset
 * through a window. A map writer fills its whole entry region with 0xFF before any entry is
 * placed, which its constructor does.
 */
#include "agent/formats/idxfile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent/formats/statefile.h"
#include "runtime/log.h"

// Format record for the index: its three magics, header size 50, 14-byte entries and two names. It
// is handed to each statefile helper call below that checks, reads or rewrites an index file.
static const StateFileFormat IDX_FORMAT = {
    IDX_FILE_MAGIC, IDX_FILE_TYPE_MAGIC, IDX_ENTRY_MAGIC, IDX_HEADER_SIZE, IDX_ENTRY_BYTES, "idx", "IDX",
};

// The same for the map, whose header size field is 14 and whose entries take 8 bytes.
static const StateFileFormat MAP_FORMAT = {
    MAP_FILE_MAGIC, MAP_FILE_TYPE_MAGIC, MAP_ENTRY_MAGIC, MAP_HEADER_SIZE, MAP_ENTRY_BYTES, "map", "Map",
};

/* ---- index header ---- */

int writeIDXHeader(const IDXHeader *h, int fd)
{
    // Each pair's number is the offset where a field ends in the buffer built below, paired with
    // the message for a failed write of that field: the file magic ends at 4, the type magic at 8,
    // and so on up to the entry magic at 64.
    static const FieldMessage fields[] = {
        {4, "error writing magic number"},
        {8, "error writing magic number"},
        {10, "error writing idx file header (header size)"},
        {14, "error writing idx file header (version)"},
        {16, "error writing idx file header (dirty)"},
        {20, "error writing idx file header (setID)"},
        {22, "error writing idx file header (encType)"},
        {24, "error writing idx file header (compType)"},
        {44, "error writing idx file header (keyMsgSHA1)"},
        {46, "error writing idx file header (blockSize)"},
        {48, "error writing idx file header (IDXEntrySize)"},
        {52, "error writing idx file header (dirtyBlocks)"},
        {60, "error writing idx file header (dataFileSize)"},
        {64, "error writing magic number"},
    };
    // The whole 64-byte header is assembled in memory so it reaches the file through a single
    // writeRecords call.
    u8 b[IDX_HEADER_BYTES];
    putUINT32BE(b, IDX_FILE_MAGIC);
    putUINT32BE(b + 4, IDX_FILE_TYPE_MAGIC);
    putUINT16BE(b + 8, IDX_HEADER_SIZE);
    putUINT32BE(b + 10, STATE_FILE_VERSION);
    putUINT16BE(b + 14, h->dirty);
    putUINT32BE(b + 16, h->setID);
    putUINT16BE(b + 20, h->encType);
    putUINT16BE(b + 22, h->compType);
    memcpy(b + 24, h->keyMsgSHA1, 20);
    putUINT16BE(b + 44, h->blockSize);
    putUINT16BE(b + 46, IDX_ENTRY_SIZE_FIELD);
    putUINT32BE(b + 48, h->dirtyBlocks);
    putUINT64BE(b + 52, h->dataFileSize);
    putUINT32BE(b + 60, IDX_ENTRY_MAGIC);
    return writeRecords(fd, b, sizeof b, sizeof b, fields, sizeof fields / sizeof fields[0]);
}

int checkIDXHeaderStart(int fd)
{
    // readIDXHeader calls this first and reads the dirty field straight after it.
    return checkStateFileStart(fd, &IDX_FORMAT);
}

int readIDXHeader(IDXHeader *h, int fd)
{
    static const HeaderField fields[] = {
        {16, 4, "setID"},     {20, 2, "encType"},      {22, 2, "compType"},    {24, 20, "keyMsgSHA1"},
        {44, 2, "blockSize"}, {46, 2, "IDXEntrySize"}, {48, 4, "dirtyBlocks"}, {52, 8, "dataFileSize"},
    };
    u8 b[IDX_HEADER_BYTES];
    // Dirty is read on its own before anything else, so a dirty file is refused before its other
    // fields are read; on that refusal h holds only dirty.
    if (checkIDXHeaderStart(fd) || readStateFileField(fd, b + 14, 2, "dirty"))
        return 1;
    h->dirty = getUINT16BE(b + 14);
    if (h->dirty != 0) {
        logMessage(0, "backup dirty: unsaved changes detected");
        return 1;
    }
    // The remaining fields land in b at their header offsets, so the decoding below uses the same
    // offsets as writeIDXHeader.
    if (readStateFileFields(fd, b, fields, sizeof fields / sizeof fields[0]))
        return 1;
    h->setID = getUINT32BE(b + 16);
    h->encType = getUINT16BE(b + 20);
    h->compType = getUINT16BE(b + 22);
    memcpy(h->keyMsgSHA1, b + 24, 20);
    h->blockSize = getUINT16BE(b + 44);
    h->IDXEntrySize = getUINT16BE(b + 46);
    h->dirtyBlocks = getUINT32BE(b + 48);
    getUINT64BE(b + 52, &h->dataFileSize);
    if (readStateFileEntryMagic(fd, &IDX_FORMAT))
        return 1;
    // dirtyBlocks, just read, is the entry count checked against the file.
    return checkStateFileEntries(fd, &IDX_FORMAT, h->dirtyBlocks);
}

int setIDXDirty(int fd, const IDXHeader *h)
{
    u8 b[2];
    putUINT16BE(b, h->dirty);
    // Only the two dirty bytes change; every other field of h is ignored.
    return rewriteStateFileField(fd, &IDX_FORMAT, STATE_FILE_DIRTY_OFFSET, b, 2, "dirty");
}

int setIDXDirtyBlocks(int fd, const IDXHeader *h)
{
    u8 b[4];
    putUINT32BE(b, h->dirtyBlocks);
    // Offset 48 is dirtyBlocks; a count larger than the entries actually on disk makes a later
    // readIDXHeader refuse the file.
    return rewriteStateFileField(fd, &IDX_FORMAT, 48, b, 4, "dirtyBlocks");
}

int setIDXDataFileSize(int fd, const IDXHeader *h)
{
    u8 b[8];
    putUINT64BE(b, h->dataFileSize);
    return rewriteStateFileField(fd, &IDX_FORMAT, 52, b, 8, "dataFileSize");
}

int updateIDXHeader(int fd, const IDXHeader *h)
{
    // Short-circuit: when dirtyBlocks fails, dataFileSize is not attempted, and the generic
    // message follows whatever the failing setter logged.
    if (setIDXDirtyBlocks(fd, h) || setIDXDataFileSize(fd, h)) {
        logMessage(0, "error setting value in IDX header");
        return 1;
    }
    return 0;
}

/* ---- index entries ---- */

static u64 packIE(const void *entries, u32 i, u8 *dst)
{
    // Packs one 14-byte entry: blockNum at 0, dataFileOffset at 4, packedLength at 12. For
    // example, block 7 at offset 4096 with 300 bytes packs as 00000007, 0000000000001000, 012C.
    const IDXEntry *e = (const IDXEntry *)entries + i;
    putUINT32BE(dst, e->blockNum);
    putUINT64BE(dst + 4, e->dataFileOffset);
    putUINT16BE(dst + 12, e->packedLength);
    // Returns the batch position i; flushIEWriter passes no start and no position pointer, unlike
    // the map, whose pack returns blockNum as the entry's slot.
    return i;
}

static void unpackIE(const u8 *p, IDXEntry *e)
{
    e->blockNum = getUINT32BE(p);
    getUINT64BE(p + 4, &e->dataFileOffset);
    e->packedLength = getUINT16BE(p + 12);
}

int newIEWriter(IEWriter **out, u32 capacity, int fd)
{
    IEWriter *w = (IEWriter *)allocZeroedInstance(sizeof(IEWriter), "IDXEntry Writer");
    *out = w;
    if (!w)
        return 1;
    w->capacity = capacity;
    w->fd = fd;
    // The size_t cast widens capacity before the multiplication, so a large capacity does not wrap
    // in 32 bits.
    w->entries = (IDXEntry *)allocZeroedInstance((size_t)capacity * sizeof(IDXEntry), "IDXEntry Array");
    return w->entries ? 0 : 1;
}

int addIE(const IDXEntry *e, IEWriter *w)
{
    // count reaches capacity only after a failed flush, because a successful flush empties the
    // batch; from then on every add is refused until flushIEWriter succeeds. A capacity of 0
    // refuses every add.
    if (!e || !w || !w->entries || w->count >= w->capacity) {
        logMessage(0, "cannot add idx entry: no entry, no writer or writer full");
        return 1;
    }
    w->entries[w->count++] = *e;
    // The capacity-th add writes the batch at once; with capacity 512, the 512th add writes it and
    // the next add starts again at slot 0.
    if (w->count == w->capacity)
        return flushIEWriter(w) ? 1 : 0;
    return 0;
}

int flushIEWriter(IEWriter *w)
{
    static const FieldMessage fields[] = {
        {4, "error writing to IDX (blockNum)"},
        {12, "error writing IDX entry (dataFileOffset)"},
        {14, "error writing IDX entry (packedLength)"},
    };
    if (!w)
        return 1;
    // count is reset only after a successful write, so a failed batch stays in place for another
    // flush.
    if (writeEntryBatch(w->fd, 0, nullptr, w->entries, w->count, IDX_ENTRY_BYTES, packIE, fields, 3))
        return 1;
    w->count = 0;
    return 0;
}

int freeIEWriter(IEWriter *w)
{
    if (!w)
        return 1;
    // free(NULL) does nothing, so a writer whose entry array failed to allocate is released as
    // well.
    free(w->entries);
    free(w);
    return 0;
}

int newIEReader(IEReader **out, int fd, u32 n)
{
    return newEntryReader(out, fd, n, IDX_ENTRY_BYTES, "IDXEntry Reader");
}

int readIE(IDXEntry *e, IEReader *r)
{
    const u8 *p = nextEntry(r, IDX_ENTRY_BYTES, "tried to read idx entry and got EOF", "idx");
    // On end of file or failure, e is left untouched.
    if (!p)
        return 1;
    unpackIE(p, e);
    return 0;
}

int freeIEReader(IEReader *r)
{
    return freeEntryReader(r);
}

int newIEGetter(IEGetter **out, int fd, u32 windowSize)
{
    IEGetter *g = (IEGetter *)allocZeroedInstance(sizeof(IEGetter), "IDX Entry Getter");
    *out = g;
    if (!g)
        return 1;
    g->fd = fd;
    // The window is filled from the descriptor's position at creation. newMEGetter passes a
    // no-data message in the slot left nullptr here; an empty index is only noted at debug level
    // and still gives success.
    if (newBuffer(&g->window, windowSize) ||
        fillWindowHere(g->window, fd, &g->bufStart, &g->bufEnd, "lseek to idx file current position failed",
                       "error reading idx file", nullptr))
        return 1;
    if (g->bufEnd == g->bufStart)
        logDebug(1, "empty idx file found on IDX Getter create");
    return 0;
}

int getIE(IDXEntry *e, IEGetter *g, u32 offset, u32 blockNum)
{
    static const WindowMessages messages = {
        "lseek to IDX entry failed",
        "not enough data in idx file to read idx entry",
        nullptr,
        "not enough data in idx file to read idx entry",
    };
    // A null getter or window is refused and logged with the short-read message.
    if (!g || !g->window) {
        logMessage(0, "%s", messages.shortRead);
        return 1;
    }
    const u8 *p = windowBytes(g->window, g->fd, &g->bufStart, &g->bufEnd, offset, IDX_ENTRY_BYTES, 0, &messages);
    if (!p)
        return 1;
    IDXEntry found;
    unpackIE(p, &found);
    // offset comes from a map entry, so this check catches a map that points at another block's
    // entry; e is written only when the numbers agree.
    if (found.blockNum != blockNum) {
        logMessage(0, "map entry had invalid idx location: found blockNum (%u), expected (%u)", found.blockNum,
                   blockNum);
        return 1;
    }
    *e = found;
    return 0;
}

int freeIEGetter(IEGetter *g)
{
    if (!g)
        return 1;
    freeBuffer(g->window);
    free(g);
    return 0;
}

/* ---- map file ---- */

int writeMapHeader(const MapHeader *h, int fd)
{
    // End offsets matching the map layout: 4 and 8 for the magics, then header size, version,
    // dirty, setID and partitionSize, and 28 for the entry magic.
    static const FieldMessage fields[] = {
        {4, "error writing magic number"},
        {8, "error writing magic number"},
        {10, "error writing map file header (header size)"},
        {14, "error writing map file header (version)"},
        {16, "error writing map file header (dirty)"},
        {20, "error writing map file header (setID)"},
        {24, "error writing map file header (partitionSize)"},
        {28, "error writing magic number"},
    };
    u8 b[MAP_HEADER_BYTES];
    putUINT32BE(b, MAP_FILE_MAGIC);
    putUINT32BE(b + 4, MAP_FILE_TYPE_MAGIC);
    putUINT16BE(b + 8, MAP_HEADER_SIZE);
    putUINT32BE(b + 10, STATE_FILE_VERSION);
    putUINT16BE(b + 14, h->dirty);
    putUINT32BE(b + 16, h->setID);
    putUINT32BE(b + 20, h->partitionSize);
    putUINT32BE(b + 24, MAP_ENTRY_MAGIC);
    return writeRecords(fd, b, sizeof b, sizeof b, fields, sizeof fields / sizeof fields[0]);
}

int checkMapHeaderStart(int fd)
{
    return checkStateFileStart(fd, &MAP_FORMAT);
}

int readMapHeader(MapHeader *h, int fd)
{
    static const HeaderField fields[] = {{16, 4, "setID"}, {20, 4, "partitionSize"}};
    u8 b[MAP_HEADER_BYTES];
    // As in the index, dirty is read and refused alone before the other fields.
    if (checkMapHeaderStart(fd) || readStateFileField(fd, b + 14, 2, "dirty"))
        return 1;
    h->dirty = getUINT16BE(b + 14);
    if (h->dirty != 0) {
        logMessage(0, "backup dirty: unsaved changes detected in map file");
        return 1;
    }
    if (readStateFileFields(fd, b, fields, 2))
        return 1;
    h->setID = getUINT32BE(b + 16);
    h->partitionSize = getUINT32BE(b + 20);
    if (readStateFileEntryMagic(fd, &MAP_FORMAT))
        return 1;
    // partitionSize doubles as the entry count: one 8-byte entry per device block.
    return checkStateFileEntries(fd, &MAP_FORMAT, h->partitionSize);
}

int setMapDirty(int fd, const MapHeader *h)
{
    u8 b[2];
    putUINT16BE(b, h->dirty);
    return rewriteStateFileField(fd, &MAP_FORMAT, STATE_FILE_DIRTY_OFFSET, b, 2, "dirty");
}

int setMapPartitionSize(int fd, const MapHeader *h)
{
    u8 b[4];
    putUINT32BE(b, h->partitionSize);
    return rewriteStateFileField(fd, &MAP_FORMAT, 20, b, 4, "partitionSize");
}

/* Size of the 0xFF buffer a new map is filled from. */
static const u32 MAP_FILL_BYTES = 262144;

/* Writes bytes of 0xFF at the current position. */
static int fillMapFile(int fd, u64 bytes)
{
    static const FieldMessage field[] = {{MAP_FILL_BYTES, "error filling Map File"}};
    u8 *ones = (u8 *)allocInstance(MAP_FILL_BYTES, "MapFile fill buffer");
    if (!ones)
        return 1;
    // The buffer is filled once and reused for every piece.
    fillOnes(ones, MAP_FILL_BYTES);
    int rc = 0;
    // The fill goes in pieces of at most 256 KiB. For example, 100000 blocks need 800000 bytes:
    // three full pieces (786432 bytes), then one of 13568. The loop stops at the first failed
    // write.
    while (bytes && rc == 0) {
        u32 piece = bytes < MAP_FILL_BYTES ? (u32)bytes : MAP_FILL_BYTES;
        rc = writeRecords(fd, ones, piece, MAP_FILL_BYTES, field, 1);
        bytes -= piece;
    }
    // The fill buffer is released on success and failure alike.
    free(ones);
    return rc;
}

int newMEWriter(MEWriter **out, u32 capacity, int fd, u32 blockCount)
{
    MEWriter *w = (MEWriter *)allocZeroedInstance(sizeof(MEWriter), "MapEntry Writer");
    *out = w;
    if (!w)
        return 1;
    w->capacity = capacity;
    w->fd = fd;
    w->blockCount = blockCount;
    w->entries = (MapEntry *)allocZeroedInstance((size_t)capacity * sizeof(MapEntry), "MapEntry Array");
    if (!w->entries)
        return 1;
    // Entries are placed relative to the position the caller left fd at, so entry n lands at start
    // + 8n.
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) {
        logErrno(0, errno, "lseek failed");
        return 1;
    }
    // The u64 cast matters: 600,000,000 blocks times 8 is 4.8 billion bytes, beyond a u32.
    u64 bytes = (u64)blockCount * MAP_ENTRY_BYTES;
    w->start = (u64)here;
    w->pos = UINT64_MAX; /* unknown until the fill is done */
    if (fillMapFile(fd, bytes))
        return 1;
    // After the fill the file offset is start + bytes; pos records it so seekWriterTo can return
    // to start.
    w->pos = w->start + bytes;
    return seekWriterTo(fd, &w->pos, w->start);
}

int addME(const MapEntry *e, MEWriter *w)
{
    if (!e || !w || !w->entries || w->count >= w->capacity) {
        logMessage(0, "cannot add map entry: no entry, no writer or writer full");
        return 1;
    }
    // A block at or past blockCount would land outside the 0xFF-filled region.
    if (e->blockNum >= w->blockCount) {
        logMessage(0, "map entry for block (%u) is beyond the (%u) blocks of the map file", e->blockNum,
                   w->blockCount);
        return 1;
    }
    w->entries[w->count++] = *e;
    if (w->count == w->capacity)
        return flushMEWriter(w) ? 1 : 0;
    return 0;
}

static u64 packME(const void *entries, u32 i, u8 *dst)
{
    const MapEntry *e = (const MapEntry *)entries + i;
    putUINT32BE(dst, e->setID);
    putUINT32BE(dst + 4, e->idxFileOffset);
    // Returns blockNum as the slot, with start and &pos given to writeEntryBatch; block 5 goes to
    // start + 40. The entry bytes themselves carry no block number.
    return e->blockNum;
}

int flushMEWriter(MEWriter *w)
{
    static const FieldMessage fields[] = {
        {4, "error writing to Map (setID)"},
        {8, "error writing to Map (idxFileOffset)"},
    };
    if (!w)
        return 1;
    // pos carries the file offset from one flush to the next; count is reset only on success.
    if (writeEntryBatch(w->fd, w->start, &w->pos, w->entries, w->count, MAP_ENTRY_BYTES, packME, fields, 2))
        return 1;
    w->count = 0;
    return 0;
}

int freeMEWriter(MEWriter *w)
{
    if (!w)
        return 1;
    free(w->entries);
    free(w);
    return 0;
}

int newMEReader(MEReader **out, int fd, u32 n)
{
    return newEntryReader(out, fd, n, MAP_ENTRY_BYTES, "MapEntry Reader");
}

int readME(MapEntry *e, MEReader *r)
{
    const u8 *p = nextEntry(r, MAP_ENTRY_BYTES, "tried to read map entry and got EOF", "map");
    if (!p)
        return 1;
    e->setID = getUINT32BE(p);
    e->idxFileOffset = getUINT32BE(p + 4);
    return 0;
}

int freeMEReader(MEReader *r)
{
    return freeEntryReader(r);
}

int newMEGetter(MEGetter **out, int fd, u32 windowSize)
{
    MEGetter *g = (MEGetter *)allocZeroedInstance(sizeof(MEGetter), "Map Entry Getter");
    *out = g;
    if (!g)
        return 1;
    g->fd = fd;
    if (newBuffer(&g->window, windowSize) ||
        fillWindowHere(g->window, fd, &g->bufStart, &g->bufEnd, "lseek to map file current position failed",
                       "error reading map file", "no data left in map file to fill buffer on Map Getter create"))
        return 1;
    // start is the first byte the window read, so the getter must be created with fd at entry 0.
    g->start = g->bufStart;
    return 0;
}

int getME(MapEntry *e, MEGetter *g, u32 blockNum)
{
    static const WindowMessages messages = {
        "lseek to Map entry failed",
        "not enough data in map file to read map entry",
        nullptr,
        "not enough data in map file to read map entry",
    };
    if (!g || !g->window) {
        logMessage(0, "%s", messages.shortRead);
        return 1;
    }
    // With start 28 and block 10, the entry is at 28 + 80 = 108. The u64 cast keeps blockNum * 8
    // from wrapping for any blockNum above 536,870,911.
    u64 offset = g->start + (u64)blockNum * MAP_ENTRY_BYTES;
    const u8 *p = windowBytes(g->window, g->fd, &g->bufStart, &g->bufEnd, offset, MAP_ENTRY_BYTES, 1, &messages);
    if (!p)
        return 1;
    e->setID = getUINT32BE(p);
    e->idxFileOffset = getUINT32BE(p + 4);
    // blockNum comes from the argument, because the 8 stored bytes do not hold it.
    e->blockNum = blockNum;
    return 0;
}

int freeMEGetter(MEGetter *g)
{
    if (!g)
        return 1;
    freeBuffer(g->window);
    free(g);
    return 0;
}
