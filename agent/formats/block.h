/*
 * Blocks in memory, their batches, and the block data file.
 *
 * A Block carries one device block as it travels now (raw, compressed, or
 * compressed and encrypted); it points at its bytes and never owns them.
 *
 * BlockWriter: a fixed-capacity batch of Blocks that calls its flush
 *   callback when full.  On the heap (the cache data file's writer) or in
 *   an OSSP mm pool (the batch the privileged process hands to the backup
 *   data child); only references to the data are kept, so a pool writer's
 *   data must lie where the consuming process can read it too.
 * BlockBufferReader: a batch in the pool that holds its own copy of the
 *   data, so one process can fill it and the other consume it.  Ownership
 *   passes by the pipe codes (PROT_BLOCKS_READY from the filler's callback,
 *   PROT_BLOCKS_DONE from the consumer); no lock guards it.
 * BlockReader: a read window over a data file that turns an index entry
 *   into a Block whose data points into the window.
 *
 * Data file, big-endian, no padding:
 *    0  u32  magic 0xE6ECE4F4
 *    4       records, back to back; each record is
 *              0  u32  blockNum
 *              4  u8   compressed flag
 *              5  16   MD5 of the plain block
 *             21  ...  the block's data
 * A record carries no length and the file no directory: the index entry
 * (IDXEntry, idxfile.h) gives each record's offset and data length.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_FORMATS_BLOCK_H
#define AGENT_FORMATS_BLOCK_H

#include "runtime/buffer.h"
#include "runtime/types.h"

#define DATA_FILE_MAGIC 0xE6ECE4F4u
#define BLOCK_RECORD_HEADER_SIZE 21

struct IDXEntry;

struct Block {
    u32 blockNum;      /* block number on the device, in file-system blocks */
    u8 *data;          /* the bytes as carried now; not owned */
    u32 length;        /* bytes at data */
    u8 md5Sum[16];     /* MD5 of the plain block */
    u8 compressed;     /* 1 when data is zlib-deflated */
    u8 duplicateFlag;  /* 1: equal to the previous backup's copy, no data */
};

/* Called with the batch's items when it is full or flushed; 0 success. */
typedef int (*BlockWriterFlush)(Block *items, u32 count, void *context);

struct BlockWriter {
    BlockWriterFlush flush;
    Block *items;
    u32 capacity;
    u32 count;
};

struct BlockBufferReader;
/* Called with the batch when it is full or flushed; 0 success. */
typedef int (*BlockBufferCallback)(BlockBufferReader *reader, void *context);

struct BlockBufferReader {
    BlockBufferCallback callback;
    Block *items;
    u32 capacity;
    u32 count;
    /* capacity x slot bytes; item i's data lies here, in item order, and
     * data->used is the sum of the items' lengths */
    Buffer *data;
    u32 slot;  /* largest length one block may have */
};

struct BlockReader {
    Buffer *window;
    u64 bufStart;  /* file offset of the window's first byte */
    u64 bufEnd;    /* file offset just past the last byte read */
    u16 headerSize;
    int fd;        /* the caller's */
};

/* Writers.  The create functions leave in *out whatever record they made
 * before a failure; the free functions accept such a record. */
int newBlockWriter(BlockWriter **out, u32 capacity, BlockWriterFlush flush);
int newMMBlockWriter(MM *pool, BlockWriter **out, u32 capacity, BlockWriterFlush flush);
int freeBlockWriter(BlockWriter *w);
int freeMMBlockWriter(MM *pool, BlockWriter *w);
/* Copies the Block (not its data) into the next item; *recordSize (when
 * not null) becomes its data-file record size.  The capacity-th add runs
 * the flush and empties the batch, whatever the flush answered. */
int addWriterBlock(const Block *b, BlockWriter *w, u32 *recordSize, void *context);
/* Flushes a non-empty batch and empties it: the flush's own result.  An
 * empty batch calls nothing and gives 0. */
int flushBlockWriter(BlockWriter *w, void *context);
/* The cache data writer's flush: writeBlock for each item; context points
 * at the data file's descriptor. */
int writeBlockArray(Block *items, u32 count, void *context);
/* Appends one record at the file's current position. */
int writeBlock(const Block *b, int fd);
int writeDataFileMagic(int fd);
int copyBlock(const Block *src, Block *dst);

/* Shared batches.  slot is the longest block the batch accepts. */
int newBlockBufferReader(MM *pool, BlockBufferReader **out, u32 capacity, u32 slot,
                         BlockBufferCallback callback);
int freeBlockBufferReader(MM *pool, BlockBufferReader *r);
/* Copies the Block and its data into the batch; refused, with nothing
 * copied, when the batch is full or the block longer than the slot.  The
 * capacity-th add runs the callback and empties the batch. */
int addBufferBlock(BlockBufferReader *r, const Block *b, void *context);
int flushBlockBufferReader(BlockBufferReader *r, void *context);
void resetBlockBufferReader(BlockBufferReader *r);

/*
 * Filling a batch in place (the restore child reads each block's data
 * straight from the socket): reserveBufferBlock checks that a block of
 * length bytes fits and gives where its data goes; commitBufferBlock then
 * adds the item for the Block (its data pointer is ignored) and advances
 * the batch.  Neither runs the callback.
 */
int reserveBufferBlock(BlockBufferReader *r, u32 length, u8 **dst);
int commitBufferBlock(BlockBufferReader *r, const Block *b);

/*
 * The consuming side of a shared batch treats it as untrusted: the layout
 * is recorded, in the creator's own memory, when the batch is made, and
 * checkBlockBatch refuses a batch whose record, count, lengths or data
 * pointers do not agree with it.
 */
struct BlockBatchLayout {
    const BlockBufferReader *reader;
    const Block *items;
    const Buffer *data;
    const u8 *bytes;
    u32 capacity;
    u32 slot;
    u32 size;
};
void recordBlockBatchLayout(const BlockBufferReader *r, BlockBatchLayout *layout);
int checkBlockBatch(const BlockBufferReader *r, const BlockBatchLayout *layout);

/* Data-file reading. */
int checkDataFileMagic(int fd);
/* Window of windowSize bytes starting at the descriptor's position. */
int newBlockReader(BlockReader **out, int fd, u32 windowSize);
/* Fills b from the record the entry addresses; b->data stays valid until
 * the next readBlock on the same reader.  duplicateFlag is left alone.
 * A record whose block number is not the entry's is refused. */
int readBlock(const IDXEntry *entry, Block *b, BlockReader *r);
int freeBlockReader(BlockReader *r);

#endif
