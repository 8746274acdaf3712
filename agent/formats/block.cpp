/*
 * Handles block records in batches. BlockWriter gathers block descriptors, either on the heap or
 * in an MM pool, and passes each full batch to its flush callback; writeBlockArray and writeBlock
 * serialize them to a data file as a header of big-endian block number, compressed flag and MD5,
 * followed by the block's bytes. BlockBufferReader lives in a pool and keeps descriptors together
 * with one data buffer in which block bytes are packed end to end, through reserve then commit; a
 * full batch goes to its callback and is then reset. recordBlockBatchLayout snapshots a batch's
 * shape, and checkBlockBatch later checks the shared batch against it. BlockReader reads single
 * records back at index offsets through a window buffer.
 */
#include "agent/formats/block.h"

#include <mm.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "agent/formats/idxfile.h"
#include "agent/formats/statefile.h"
#include "runtime/log.h"
#include "runtime/net.h"

// One message is shared by every null-pointer check in this file, so the log reads the same
// whichever check fails.
static const char *NULL_BLOCK_MSG = "copy block error, src or dst is NULL";

/* Zeroed block from the pool, logged as the batches' allocations are. */
static void *poolAlloc(MM *pool, size_t size, const char *label)
{
    // A zero size is raised to 1 byte for both the allocation and the memset, so a zero-capacity
    // array still gets a block.
    void *p = pool ? mm_malloc(pool, size ? size : 1) : nullptr;
    if (!p) {
        // The pool's error text is asked for only when there is a pool; a null pool logs "no pool"
        // instead.
        const char *why = pool ? mm_error() : "no pool";
        logMessage(0, "error allocating (%d) bytes shared memory (%p) (%s) %s", (int)size, pool, label,
                   why ? why : "");
        return nullptr;
    }
    memset(p, 0, size ? size : 1);
    logDebug(2, "allocated (%d) bytes from shared memory shm=%p", (int)size, pool);
    return p;
}

int newBlockWriter(BlockWriter **out, u32 capacity, BlockWriterFlush flush)
{
    // The writer is stored in *out before the item array is allocated, so when that second
    // allocation fails the caller still holds a writer to free.
    BlockWriter *w = (BlockWriter *)allocZeroedInstance(sizeof(BlockWriter), "Block Writer");
    *out = w;
    if (!w)
        return 1;
    w->flush = flush;
    w->capacity = capacity;
    w->items = (Block *)allocZeroedInstance((size_t)capacity * sizeof(Block), "Block Array");
    return w->items ? 0 : 1;
}

int newMMBlockWriter(MM *pool, BlockWriter **out, u32 capacity, BlockWriterFlush flush)
{
    // A writer built here lives in the pool and must be released with freeMMBlockWriter on the
    // same pool, never with freeBlockWriter's free().
    BlockWriter *w = (BlockWriter *)poolAlloc(pool, sizeof(BlockWriter), "Block Writer");
    *out = w;
    if (!w)
        return 1;
    w->flush = flush;
    w->capacity = capacity;
    w->items = (Block *)poolAlloc(pool, (size_t)capacity * sizeof(Block), "Block Array");
    return w->items ? 0 : 1;
}

int freeBlockWriter(BlockWriter *w)
{
    if (!w)
        return 1;
    free(w->items);
    free(w);
    return 0;
}

int freeMMBlockWriter(MM *pool, BlockWriter *w)
{
    if (!w)
        return 1;
    if (w->items)
        mm_free(pool, w->items);
    mm_free(pool, w);
    return 0;
}

// Only the descriptor is copied, not the bytes it points to, so those bytes must outlive the
// batch's flush. recordSize reports the block's size in the data file: its length plus the record
// header.
int addWriterBlock(const Block *b, BlockWriter *w, u32 *recordSize, void *context)
{
    if (!b || !w || !w->items) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    // The count goes back to 0 whenever it reaches capacity, so this refusal only happens with a
    // capacity of 0.
    if (w->count >= w->capacity) {
        logMessage(0, "block batch is full (%u of %u blocks)", w->count, w->capacity);
        return 1;
    }
    w->items[w->count++] = *b;
    if (recordSize)
        *recordSize = b->length + BLOCK_RECORD_HEADER_SIZE;
    if (w->count < w->capacity)
        return 0;
    // The add that fills the batch flushes it at once; with capacity 4, the fourth add hands all 4
    // blocks to flush. The count is reset even when flush fails, so those blocks are dropped
    // either way.
    int rc = w->flush(w->items, w->count, context);
    w->count = 0;
    return rc ? 1 : 0;
}

int flushBlockWriter(BlockWriter *w, void *context)
{
    if (!w)
        return 1;
    if (w->count == 0)
        return 0;
    int rc = w->flush(w->items, w->count, context);
    w->count = 0;
    // Returns the callback's own result unchanged, whereas addWriterBlock folds any nonzero result
    // into 1.
    return rc;
}

int writeBlockArray(Block *items, u32 count, void *context)
{
    // The context must point at an int holding the descriptor. Writing stops at the first failing
    // block, and the blocks before it stay written.
    int fd = *(int *)context;
    for (u32 i = 0; i < count; i++)
        if (writeBlock(&items[i], fd))
            return 1;
    return 0;
}

int writeBlock(const Block *b, int fd)
{
    // Each entry pairs a field's end offset in the header with the message that names that field.
    static const FieldMessage headerFields[] = {
        {4, "error writing block to file (blockNum)"},
        {5, "error writing block to file (compressed flag)"},
        {BLOCK_RECORD_HEADER_SIZE, "error writing block to file (md5Sum)"},
    };
    static const FieldMessage dataField[] = {{UINT32_MAX, "error writing block to file"}};
    // A block of length 0 may carry a null data pointer; it still gets a full header.
    if (!b || (b->length && !b->data)) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    u8 header[BLOCK_RECORD_HEADER_SIZE];
    putUINT32BE(header, b->blockNum);
    header[4] = b->compressed;
    memcpy(header + 5, b->md5Sum, 16);
    if (writeRecords(fd, header, sizeof header, sizeof header, headerFields, 3))
        return 1;
    return writeRecords(fd, b->data, b->length, 0, dataField, 1);
}

int writeDataFileMagic(int fd)
{
    return writeMagic(fd, DATA_FILE_MAGIC);
}

int copyBlock(const Block *src, Block *dst)
{
    if (!src || !dst) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    *dst = *src;
    return 0;
}

int newBlockBufferReader(MM *pool, BlockBufferReader **out, u32 capacity, u32 slot,
                         BlockBufferCallback callback)
{
    logDebug(2, "started BlockBufferReader");
    BlockBufferReader *r =
        (BlockBufferReader *)poolAlloc(pool, sizeof(BlockBufferReader), "BlockBufferReader");
    *out = r;
    if (!r)
        return 1;
    r->callback = callback;
    r->capacity = capacity;
    r->slot = slot;
    // The reader is already in *out, so on any later failure the caller must release the partly
    // built reader with freeBlockBufferReader.
    r->items = (Block *)poolAlloc(pool, (size_t)capacity * sizeof(Block), "Block Array");
    if (!r->items)
        return 1;
    // The product is computed in 64 bits so it cannot wrap before the check: 1024 blocks of a
    // 4,194,304-byte slot make 4,294,967,296 bytes, one more than UINT32_MAX, and are refused.
    u64 bytes = (u64)capacity * slot;
    if (bytes > UINT32_MAX) {
        logMessage(0, "block batch of (%u) blocks of (%u) bytes is too large", capacity, slot);
        return 1;
    }
    if (newShmBuffer(pool, &r->data, (u32)bytes))
        return 1;
    logDebug(2, "finished BlockBufferReader");
    return 0;
}

int freeBlockBufferReader(MM *pool, BlockBufferReader *r)
{
    if (!r)
        return 1;
    if (r->items)
        mm_free(pool, r->items);
    if (r->data)
        freeShmBuffer(pool, r->data);
    mm_free(pool, r);
    return 0;
}

/* Whether one more block of length bytes may go into the batch. */
static int checkBatchRoom(const BlockBufferReader *r, u32 length)
{
    // Besides null pointers and the count limit, this checks that the buffer's fill state is
    // consistent and that the block fits in what is left.
    if (!r || !r->items || !r->data || !r->data->data) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    const Buffer *d = r->data;
    if (r->count >= r->capacity) {
        logMessage(0, "block batch is full (%u of %u blocks)", r->count, r->capacity);
        return 1;
    }
    if (length > r->slot) {
        logMessage(0, "block of (%u) bytes exceeds the batch's block size limit of (%u) bytes", length,
                   r->slot);
        return 1;
    }
    // used is checked against size before size - used is taken, so the subtraction cannot wrap.
    // cur must sit exactly at data + used. With size 64, used 60 and length 8, 8 > 4 is refused.
    if (d->used > d->size || d->cur != d->data + d->used || length > d->size - d->used) {
        logMessage(0, "block of (%u) bytes does not fit in the batch's data buffer (used=%u size=%u)",
                   length, d->used, d->size);
        return 1;
    }
    return 0;
}

// Hands out the spot where the next block's bytes go without counting the block. The caller writes
// at most length bytes there and then commits; nothing else may add to the batch in between.
int reserveBufferBlock(BlockBufferReader *r, u32 length, u8 **dst)
{
    if (checkBatchRoom(r, length))
        return 1;
    *dst = r->data->cur;
    return 0;
}

int commitBufferBlock(BlockBufferReader *r, const Block *b)
{
    if (!b) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    // Room is checked again with the committed length, which may differ from the one reserved.
    if (checkBatchRoom(r, b->length))
        return 1;
    Block *item = &r->items[r->count];
    *item = *b;
    // The stored descriptor points into the batch's buffer, whatever b->data held, and cur and
    // used advance together to keep checkBatchRoom's rule that cur == data + used.
    item->data = r->data->cur;
    r->data->cur += b->length;
    r->data->used += b->length;
    r->count++;
    return 0;
}

int addBufferBlock(BlockBufferReader *r, const Block *b, void *context)
{
    if (!b || (b->length && !b->data)) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    u8 *dst;
    if (reserveBufferBlock(r, b->length, &dst))
        return 1;
    if (b->length)
        memcpy(dst, b->data, b->length);
    // Commit's result goes unchecked: it repeats checks that reserve has just passed for the same
    // length.
    commitBufferBlock(r, b);
    if (r->count < r->capacity)
        return 0;
    int rc = r->callback(r, context);
    // Reset whether or not the callback succeeded, so a failed batch is dropped, not retried.
    resetBlockBufferReader(r);
    return rc ? 1 : 0;
}

int flushBlockBufferReader(BlockBufferReader *r, void *context)
{
    if (!r)
        return 1;
    if (r->count == 0)
        return 0;
    int rc = r->callback(r, context);
    resetBlockBufferReader(r);
    return rc;
}

void resetBlockBufferReader(BlockBufferReader *r)
{
    r->count = 0;
    // The next add relies on resetBuffer bringing cur and used back in step, as checkBatchRoom
    // requires.
    if (r->data)
        resetBuffer(r->data);
}

void recordBlockBatchLayout(const BlockBufferReader *r, BlockBatchLayout *layout)
{
    // Only pointers and sizes are saved, not block contents; checkBlockBatch compares them against
    // the live record.
    layout->reader = r;
    layout->items = r->items;
    layout->data = r->data;
    layout->bytes = r->data ? r->data->data : nullptr;
    layout->capacity = r->capacity;
    layout->slot = r->slot;
    layout->size = r->data ? r->data->size : 0;
}

int checkBlockBatch(const BlockBufferReader *r, const BlockBatchLayout *layout)
{
    // The fixed fields must match the snapshot exactly. After this, every bound is taken from the
    // snapshot, not from r.
    if (r != layout->reader || !r || r->items != layout->items || r->data != layout->data ||
        !r->data || r->data->data != layout->bytes || r->capacity != layout->capacity ||
        r->slot != layout->slot || r->data->size != layout->size) {
        logMessage(0, "shared block batch invalid: its record was changed");
        return 1;
    }
    // count and used are read once, so the bounds test and the loop below work on the same values.
    u32 count = r->count;
    u32 used = r->data->used;
    if (count > layout->capacity || used > layout->size) {
        logMessage(0, "shared block batch invalid: (%u) blocks and (%u) bytes, room for (%u) and (%u)",
                   count, used, layout->capacity, layout->size);
        return 1;
    }
    u64 at = 0;
    for (u32 i = 0; i < count; i++) {
        const Block *item = &layout->items[i];
        // Each block must start right where the previous one ended, and no block may exceed the
        // slot: with lengths 10 and 20, block 0 sits at bytes + 0, block 1 at bytes + 10, and used
        // must then be 30.
        if (item->length > layout->slot || item->data != layout->bytes + at) {
            logMessage(0, "shared block batch invalid: block (%u) has length (%u) at offset (%lld)", i,
                       item->length, (long long)(item->data - layout->bytes));
            return 1;
        }
        // The running total is kept in 64 bits so it cannot wrap before it is compared with used.
        at += item->length;
    }
    if (at != used) {
        logMessage(0, "shared block batch invalid: blocks hold (%llu) bytes, data buffer (%u)",
                   (unsigned long long)at, used);
        return 1;
    }
    return 0;
}

int checkDataFileMagic(int fd)
{
    if (readMagic(fd, DATA_FILE_MAGIC)) {
        logMessage(0, "data file corrupt or invalid");
        return 1;
    }
    return 0;
}

int newBlockReader(BlockReader **out, int fd, u32 windowSize)
{
    BlockReader *r = (BlockReader *)allocZeroedInstance(sizeof(BlockReader), "Block Reader");
    *out = r;
    if (!r)
        return 1;
    r->fd = fd;
    r->headerSize = BLOCK_RECORD_HEADER_SIZE;
    // The window is filled at once, starting from the descriptor's current position; bufStart and
    // bufEnd record which part of the file it holds.
    if (newBuffer(&r->window, windowSize))
        return 1;
    return fillWindowHere(r->window, fd, &r->bufStart, &r->bufEnd,
                          "lseek to data file current position failed", "error reading data file",
                          nullptr);
}

int readBlock(const IDXEntry *entry, Block *b, BlockReader *r)
{
    static const WindowMessages messages = {
        "lseek to block failed",
        "error reading data file",
        "no data left in data file to fill buffer on Block Read request",
        "not enough data in data file to read block",
    };
    if (!entry || !b || !r || !r->window || !r->window->data) {
        logMessage(0, "%s", NULL_BLOCK_MSG);
        return 1;
    }
    // Fetches the header plus the packed data at the index entry's offset as one contiguous span
    // inside the window, refilling the window as needed.
    const u8 *p = windowBytes(r->window, r->fd, &r->bufStart, &r->bufEnd, entry->dataFileOffset,
                              (u32)r->headerSize + entry->packedLength, 0, &messages);
    if (!p)
        return 1;
    u32 blockNum = getUINT32BE(p);
    // A block number that differs from the index entry's means the index and the data file do not
    // agree, and the read is refused.
    if (blockNum != entry->blockNum) {
        logMessage(0, "data file record had invalid block: found blockNum (%u), expected (%u)", blockNum,
                   entry->blockNum);
        return 1;
    }
    b->blockNum = blockNum;
    b->compressed = p[4];
    memcpy(b->md5Sum, p + 5, 16);
    // The block's data points into the reader's window, not into a copy, so it stays valid only
    // until the window is refilled.
    b->data = const_cast<u8 *>(p) + r->headerSize;
    b->length = entry->packedLength;
    return 0;
}

int freeBlockReader(BlockReader *r)
{
    if (!r)
        return 1;
    // The descriptor is left open: it belongs to whoever passed it to newBlockReader.
    freeBuffer(r->window);
    free(r);
    return 0;
}
