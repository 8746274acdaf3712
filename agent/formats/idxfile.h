/*
 * Index (.idx) and map (.map) files.
 *
 * An index file is the directory of a data file (block.h): one entry per
 * stored block.  The agent keeps one per backup for its copy-on-write
 * cache; the set fields (setID, encType, compType, keyMsgSHA1) and the map
 * file describe stored backup sets for the server emulator.
 *
 * Index file, big-endian (header scheme in statefile.h):
 *    0  u32  magic 0xE9E4F8E6
 *    4  u32  type magic 0xE9E4F8E8
 *    8  u16  header size 50
 *   10  4    version 00 01 00 00
 *   14  u16  dirty
 *   16  u32  setID (0xFFFFFFFF in the cache index)
 *   20  u16  encType
 *   22  u16  compType
 *   24  20   keyMsgSHA1
 *   44  u16  blockSize
 *   46  u16  IDXEntrySize: always written as 24 (not the 14 an entry
 *            takes); read back and never checked
 *   48  u32  dirtyBlocks: number of entries
 *   52  u64  dataFileSize: length of the data file
 *   60  u32  entry magic 0xE9E5F3F4
 *   64       entries of 14 bytes: u32 blockNum, u64 dataFileOffset (of the
 *            block's record in the data file), u16 packedLength (its data
 *            length, without the 21-byte record header)
 *
 * Map file, big-endian:
 *    0  u32  magic 0xE6ECEDF0
 *    4  u32  type magic 0xE6ECEDE8
 *    8  u16  header size 14
 *   10  4    version 00 01 00 00
 *   14  u16  dirty
 *   16  u32  setID
 *   20  u32  partitionSize: blocks of the device
 *   24  u32  entry magic 0xEDE1F3F4
 *   28       entry n at 28 + 8n: u32 setID of the set holding block n
 *            (0xFFFFFFFF: none), u32 idxFileOffset of its IDXEntry there
 *
 * Block n of a stored chain: getME gives the set and index offset, getIE
 * on that set's index (expecting n) the record, readBlock the block.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_FORMATS_IDXFILE_H
#define AGENT_FORMATS_IDXFILE_H

#include "agent/formats/statefile.h"
#include "runtime/buffer.h"
#include "runtime/types.h"

#define IDX_FILE_MAGIC 0xE9E4F8E6u
#define IDX_FILE_TYPE_MAGIC 0xE9E4F8E8u
#define IDX_ENTRY_MAGIC 0xE9E5F3F4u
#define IDX_HEADER_SIZE 50
#define IDX_HEADER_BYTES 64
#define IDX_ENTRY_BYTES 14
#define IDX_ENTRY_SIZE_FIELD 24
#define IDX_NO_SET 0xFFFFFFFFu

#define MAP_FILE_MAGIC 0xE6ECEDF0u
#define MAP_FILE_TYPE_MAGIC 0xE6ECEDE8u
#define MAP_ENTRY_MAGIC 0xEDE1F3F4u
#define MAP_HEADER_SIZE 14
#define MAP_HEADER_BYTES 28
#define MAP_ENTRY_BYTES 8
#define MAP_NO_SET 0xFFFFFFFFu

struct IDXEntry {
    u32 blockNum;
    u64 dataFileOffset;
    u16 packedLength;
};

struct IDXHeader {
    u16 dirty;
    u32 setID;
    u16 encType;
    u16 compType;
    u8 keyMsgSHA1[20];
    u16 blockSize;
    u16 IDXEntrySize;
    u32 dirtyBlocks;
    u64 dataFileSize;
};

struct MapEntry {
    u32 setID;
    u32 idxFileOffset;
    u32 blockNum;
};

struct MapHeader {
    u16 dirty;
    u32 setID;
    u32 partitionSize;
};

/* Appends entries in batches at the file's position. */
struct IEWriter {
    IDXEntry *entries;
    u32 capacity;
    u32 count;
    int fd;
};

/* Reads entries in file order, n at a time. */
typedef EntryReader IEReader;

/* Random access to entries by offset through a window. */
struct IEGetter {
    Buffer *window;
    u64 bufStart;
    u64 bufEnd;
    int fd;
};

/* Writes entry n at start + 8n, batching and seeking only between runs. */
struct MEWriter {
    MapEntry *entries;
    u32 capacity;
    u32 count;
    int fd;
    u64 start;
    u64 pos;
    u32 blockCount;
};

typedef EntryReader MEReader;

struct MEGetter {
    Buffer *window;
    int fd;
    u64 bufStart;
    u64 bufEnd;
    u64 start;
};

/* Index header.  writeIDXHeader writes the 64 header bytes at the current
 * position; readIDXHeader refuses a dirty file or one that holds fewer
 * entries than its header announces, and leaves the position at entry 0.
 * The set* operations rewrite one field in place and return to the
 * caller's position. */
int writeIDXHeader(const IDXHeader *h, int fd);
int checkIDXHeaderStart(int fd);
int readIDXHeader(IDXHeader *h, int fd);
int setIDXDirty(int fd, const IDXHeader *h);
int setIDXDirtyBlocks(int fd, const IDXHeader *h);
int setIDXDataFileSize(int fd, const IDXHeader *h);
int updateIDXHeader(int fd, const IDXHeader *h);

/* Index entries.  The create functions leave in *out whatever record they
 * made before a failure; the free functions accept it. */
int newIEWriter(IEWriter **out, u32 capacity, int fd);
int addIE(const IDXEntry *e, IEWriter *w);
int flushIEWriter(IEWriter *w);
int freeIEWriter(IEWriter *w);
int newIEReader(IEReader **out, int fd, u32 n);
int readIE(IDXEntry *e, IEReader *r);
int freeIEReader(IEReader *r);
int newIEGetter(IEGetter **out, int fd, u32 windowSize);
/* The entry at file offset `offset`, which must belong to blockNum. */
int getIE(IDXEntry *e, IEGetter *g, u32 offset, u32 blockNum);
int freeIEGetter(IEGetter *g);

/* Map file. */
int writeMapHeader(const MapHeader *h, int fd);
int checkMapHeaderStart(int fd);
int readMapHeader(MapHeader *h, int fd);
int setMapDirty(int fd, const MapHeader *h);
int setMapPartitionSize(int fd, const MapHeader *h);
/* Fills blockCount entries with 0xFF from the current position (every
 * block reads as held by no set) and comes back to their start. */
int newMEWriter(MEWriter **out, u32 capacity, int fd, u32 blockCount);
/* Entry e->blockNum; a block beyond the writer's block count is refused. */
int addME(const MapEntry *e, MEWriter *w);
int flushMEWriter(MEWriter *w);
int freeMEWriter(MEWriter *w);
int newMEReader(MEReader **out, int fd, u32 n);
/* The next entry; its blockNum is left to the caller's count. */
int readME(MapEntry *e, MEReader *r);
int freeMEReader(MEReader *r);
int newMEGetter(MEGetter **out, int fd, u32 windowSize);
int getME(MapEntry *e, MEGetter *g, u32 blockNum);
int freeMEGetter(MEGetter *g);

#endif
