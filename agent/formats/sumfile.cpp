/*
 * Writes, reads and removes one device's checksum file on top of the shared state-file routines.
 * The writing side truncates the file, writes its header marked dirty, pre-sizes it, and collects
 * BlockSum entries in a BSWriter that places each at 24 + 16 * blockNum in batches;
 * closeSumFileWriter then rewrites the flag to 0. The reading side refuses non-regular or dirty
 * files and checks that the file backs partitionSize entries. It then serves lookups by block
 * number through a BSGetter window, while a BSReader reads entries in order. isOpen in each state
 * record turns a second open into an error and a second close into a no-op.
 */
#include "agent/formats/sumfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/formats/block.h"
#include "agent/formats/statefile.h"
#include "runtime/log.h"

// A header size of 10 and 16-byte entries put entry 0 at 24 for every shared routine.
static const StateFileFormat SUM_FORMAT = {
    SUM_FILE_MAGIC, SUM_FILE_TYPE_MAGIC, SUM_ENTRY_MAGIC, SUM_HEADER_SIZE, SUM_ENTRY_BYTES, "sum", "sum",
};

int writeSumFileHeader(const SumFileHeader *h, int fd)
{
    // Each end is the byte after a field. A write failing at byte 18 logs partitionSize; one
    // failing at byte 21 logs the entry magic.
    static const FieldMessage fields[] = {
        {4, "error writing magic number"},
        {8, "error writing magic number"},
        {10, "error writing sum file header (header size)"},
        {14, "error writing sum file header (version)"},
        {16, "error writing sum file header (dirty)"},
        {20, "error writing sum file header (partitionSize)"},
        {24, "error writing magic number"},
    };
    // The 24-byte header, entry magic included, is written as one record, so the position ends at
    // entry 0.
    u8 b[SUM_HEADER_BYTES];
    putUINT32BE(b, SUM_FILE_MAGIC);
    putUINT32BE(b + 4, SUM_FILE_TYPE_MAGIC);
    putUINT16BE(b + 8, SUM_HEADER_SIZE);
    putUINT32BE(b + 10, STATE_FILE_VERSION);
    putUINT16BE(b + 14, h->dirty);
    putUINT32BE(b + 16, h->partitionSize);
    putUINT32BE(b + 20, SUM_ENTRY_MAGIC);
    return writeRecords(fd, b, sizeof b, sizeof b, fields, sizeof fields / sizeof fields[0]);
}

int checkSumFileHeaderStart(int fd)
{
    return checkStateFileStart(fd, &SUM_FORMAT);
}

int readSumFileHeader(SumFileHeader *h, int fd)
{
    u8 b[SUM_HEADER_BYTES];
    // After the start check the position is 14, so the fields are read in layout order into the
    // same offsets of b.
    if (checkSumFileHeaderStart(fd) || readStateFileField(fd, b + 14, 2, "dirty"))
        return 1;
    h->dirty = getUINT16BE(b + 14);
    // A dirty file stops before the rest is read. Returning 4 instead of 1 lets a caller tell an
    // unfinished file from a broken one.
    if (h->dirty != 0) {
        logMessage(1, "backup dirty: unsaved changes detected in sum file");
        return SUM_FILE_DIRTY;
    }
    if (readStateFileField(fd, b + 16, 4, "partitionSize"))
        return 1;
    h->partitionSize = getUINT32BE(b + 16);
    if (readStateFileEntryMagic(fd, &SUM_FORMAT))
        return 1;
    // partitionSize doubles as the entry count. With 1000 blocks, the file must hold at least 24 +
    // 16000 bytes.
    return checkStateFileEntries(fd, &SUM_FORMAT, h->partitionSize);
}

int setSumFileDirty(int fd, const SumFileHeader *h)
{
    u8 b[2];
    putUINT16BE(b, h->dirty);
    // Only the two bytes at 14 change, and the caller's position is restored afterwards.
    return rewriteStateFileField(fd, &SUM_FORMAT, STATE_FILE_DIRTY_OFFSET, b, 2, "dirty");
}

/* Writes one zero byte at the last byte of blockCount entries from
 * start, so that the file has its full length and stays sparse. */
static int presizeSumFile(int fd, u64 start, u32 blockCount)
{
    // With start 24 and 1000 blocks, the byte goes at 24 + 16000 - 1 = 16023, giving a 16024-byte
    // file. Seeking past the end makes the skipped bytes read as zeros.
    off_t last = (off_t)(start + (u64)blockCount * SUM_ENTRY_BYTES - 1);
    if (lseek(fd, last, SEEK_SET) != last) {
        logErrno(0, errno, "lseek failed");
        return 1;
    }
    static const u8 zero = 0;
    static const FieldMessage field[] = {{1, "write of sumfile zero failed"}};
    return writeRecords(fd, &zero, 1, 1, field, 1);
}

int newBSWriter(BSWriter **out, u32 capacity, int fd, u32 blockCount)
{
    // *out is set before any check so that freeBSWriter can release a half-built writer.
    BSWriter *w = (BSWriter *)allocZeroedInstance(sizeof(BSWriter), "BlockSum Writer");
    *out = w;
    if (!w)
        return 1;
    w->capacity = capacity;
    w->fd = fd;
    w->blockCount = blockCount;
    w->entries = (BlockSum *)allocZeroedInstance((size_t)capacity * sizeof(BlockSum), "BlockSum Array");
    if (!w->entries)
        return 1;
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) {
        logErrno(0, errno, "lseek failed");
        return 1;
    }
    // Entry 0 is wherever the caller left the position, which is 24 right after
    // writeSumFileHeader.
    w->start = (u64)here;
    w->pos = w->start;
    // With no blocks, nothing is pre-sized and the writer's position is already correct.
    if (blockCount == 0)
        return 0;
    int rc = presizeSumFile(fd, w->start, blockCount);
    w->pos = UINT64_MAX; /* wherever the pre-sizing left it */
    // The writer returns to entry 0 even when pre-sizing failed, so its position agrees with the
    // file; rc keeps the pre-sizing failure.
    if (seekWriterTo(fd, &w->pos, w->start))
        rc = 1;
    return rc;
}

int addBS(const BlockSum *e, BSWriter *w)
{
    if (!e || !w || !w->entries || w->count >= w->capacity) {
        logMessage(0, "cannot add block sum: no entry, no writer or writer full");
        return 1;
    }
    // Block numbers at or past blockCount would land beyond the pre-sized length. With blockCount
    // 1000, only 0..999 are accepted.
    if (e->blockNum >= w->blockCount) {
        logMessage(0, "block sum for block (%u) is beyond the (%u) blocks of the sum file", e->blockNum,
                   w->blockCount);
        return 1;
    }
    w->entries[w->count++] = *e;
    // The buffer is flushed as soon as it fills. After a failed flush, count stays at capacity, so
    // later adds are refused.
    if (w->count == w->capacity)
        return flushBSWriter(w) ? 1 : 0;
    return 0;
}

int addBlockBS(const Block *b, BSWriter *w)
{
    if (!b) {
        logMessage(0, "cannot add block sum: no block");
        return 1;
    }
    BlockSum e;
    e.blockNum = b->blockNum;
    // Only the 16 MD5 bytes are copied; the block number travels in blockNum.
    memcpy(e.md5Sum, b->md5Sum, SUM_ENTRY_BYTES);
    return addBS(&e, w);
}

static u64 packBS(const void *entries, u32 i, u8 *dst)
{
    // Only the MD5 goes into the file; the returned block number is the index that places it.
    const BlockSum *e = (const BlockSum *)entries + i;
    memcpy(dst, e->md5Sum, SUM_ENTRY_BYTES);
    return e->blockNum;
}

int flushBSWriter(BSWriter *w)
{
    static const FieldMessage field[] = {{SUM_ENTRY_BYTES, "error writing to sum file (md5Sum)"}};
    if (!w)
        return 1;
    // A count of 0 writes nothing. Ascending consecutive block numbers go out as few long writes.
    // count is reset only once all are written.
    if (writeEntryBatch(w->fd, w->start, &w->pos, w->entries, w->count, SUM_ENTRY_BYTES, packBS, field, 1))
        return 1;
    w->count = 0;
    return 0;
}

int freeBSWriter(BSWriter *w)
{
    if (!w)
        return 1;
    free(w->entries);
    free(w);
    return 0;
}

int newBSGetter(BSGetter **out, int fd, u32 windowSize)
{
    BSGetter *g = (BSGetter *)allocZeroedInstance(sizeof(BSGetter), "BlockSum Getter");
    *out = g;
    if (!g)
        return 1;
    g->fd = fd;
    // The first window is read from the current position, which must be entry 0, where
    // readSumFileHeader leaves it. An empty remainder fails the create.
    if (newBuffer(&g->window, windowSize) ||
        fillWindowHere(g->window, fd, &g->bufStart, &g->bufEnd, "lseek to sum file current position failed",
                       "error reading sum file", "no data left in sum file to fill buffer on SumFile Getter create"))
        return 1;
    // fillWindowHere set bufStart to that position, and getBS counts every entry from it.
    g->bsStartOffset = g->bufStart;
    return 0;
}

int getBS(BlockSum *e, BSGetter *g, u32 blockNum)
{
    // With empty null, an end of file reports the same short-read message.
    static const WindowMessages messages = {
        "lseek to BlockSum failed",
        "not enough data in sum file to read BlockSum",
        nullptr,
        "not enough data in sum file to read BlockSum",
    };
    if (!g || !g->window) {
        logMessage(0, "%s", messages.shortRead);
        return 1;
    }
    // Block 5 with entry 0 at 24 is at 24 + 80 = 104.
    u64 offset = g->bsStartOffset + (u64)blockNum * SUM_ENTRY_BYTES;
    // With strictEnd 1, an entry ending exactly at bufEnd causes a refill from its own offset.
    const u8 *p = windowBytes(g->window, g->fd, &g->bufStart, &g->bufEnd, offset, SUM_ENTRY_BYTES, 1, &messages);
    if (!p)
        return 1;
    memcpy(e->md5Sum, p, SUM_ENTRY_BYTES);
    // The block number comes from the request, since the file stores none.
    e->blockNum = blockNum;
    return 0;
}

int freeBSGetter(BSGetter *g)
{
    if (!g)
        return 1;
    freeBuffer(g->window);
    free(g);
    return 0;
}

int newBSReader(BSReader **out, int fd, u32 n)
{
    return newEntryReader(out, fd, n, SUM_ENTRY_BYTES, "BlockSum Reader");
}

int readBS(BlockSum *e, BSReader *r)
{
    const u8 *p = nextEntry(r, SUM_ENTRY_BYTES, "tried to read block sum entry and got EOF", "sum");
    if (!p)
        return 1;
    // blockNum is left untouched; the caller tracks it by counting.
    memcpy(e->md5Sum, p, SUM_ENTRY_BYTES);
    return 0;
}

int freeBSReader(BSReader *r)
{
    return freeEntryReader(r);
}

/* <dir>/<deviceName>.sums into dst (SUM_FILE_PATH_MAX bytes). */
static int buildSumFilePath(char *dst, const char *dir, const char *deviceName)
{
    // dst is emptied first so that a failure never leaves an earlier path behind.
    dst[0] = '\0';
    if (!dir || !deviceName) {
        logMessage(0, "no directory or device name for the sum file");
        return 1;
    }
    std::string path = std::string(dir) + "/" + deviceName + ".sums";
    // The NUL needs a byte too, so a 1023-character path fits and a 1024-character one does not.
    if (path.size() >= SUM_FILE_PATH_MAX) {
        /* the path is cut so that the line keeps its end */
        logMessage(0, "new sum file path (%.900s) exceeds buffer length (%i)", path.c_str(), SUM_FILE_PATH_MAX);
        return 1;
    }
    memcpy(dst, path.c_str(), path.size() + 1);
    return 0;
}

static int unlinkSumFile(const char *path)
{
    // A file that is already gone counts as deleted.
    if (unlink(path) != 0 && errno != ENOENT) {
        logErrno(0, errno, "error deleting sums file (%s)", path);
        return 1;
    }
    return 0;
}

int openSumFileWrite(SumFileWriteState *s, const char *dir, const char *deviceName, u32 blockCount)
{
    if (s->isOpen) {
        logMessage(0, "sum file (%s) is already open", s->path);
        return 1;
    }
    if (buildSumFilePath(s->path, dir, deviceName))
        return 1;
    /* The directory is the unprivileged child's: never follow a link
     * planted there. */
    int fd = open(s->path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logErrno(0, errno, "failed to open (%s)", s->path);
        return 1;
    }
    // The header goes out dirty, and only closeSumFileWriter clears it. A file whose writer stops
    // halfway is then refused by readSumFileHeader.
    s->header.dirty = 1;
    s->header.partitionSize = blockCount;
    s->writer = nullptr;
    // On failure the partial writer is freed and the descriptor closed; the truncated file stays
    // on disk with its dirty header.
    if (writeSumFileHeader(&s->header, fd) || newBSWriter(&s->writer, SUM_WRITER_ENTRIES, fd, blockCount)) {
        freeBSWriter(s->writer);
        s->writer = nullptr;
        close(fd);
        return 1;
    }
    s->fd = fd;
    s->isOpen = 1;
    return 0;
}

int closeSumFileWriter(SumFileWriteState *s)
{
    if (!s->isOpen)
        return 0;
    // Unflushed entries mean checksums are missing, so the file is not marked clean and stays
    // open.
    if (s->writer && s->writer->count != 0) {
        logMessage(0, "sum file (%s) has (%u) block sums not written: left dirty", s->path, s->writer->count);
        return 1;
    }
    // A copy is cleared so that s->header still reads dirty if the rewrite fails.
    SumFileHeader clean = s->header;
    clean.dirty = 0;
    if (setSumFileDirty(s->fd, &clean))
        return 1;
    s->header = clean;
    freeBSWriter(s->writer);
    s->writer = nullptr;
    close(s->fd);
    s->fd = -1;
    s->isOpen = 0;
    return 0;
}

int abandonSumFileWrite(SumFileWriteState *s)
{
    if (!s->isOpen)
        return 0;
    freeBSWriter(s->writer);
    s->writer = nullptr;
    close(s->fd);
    s->fd = -1;
    s->isOpen = 0;
    // The file is unlinked only after it is closed, and a missing file is no error.
    return unlinkSumFile(s->path);
}

int openSumFileRead(SumFileReadState *s, const char *dir, const char *deviceName)
{
    if (s->isOpen) {
        logMessage(0, "sum file (%s) is already open", s->path);
        return 1;
    }
    if (buildSumFilePath(s->path, dir, deviceName))
        return 1;
    /* Written by the unprivileged child: take only the regular file it
     * made, not a link or a fifo put in its place. */
    int fd = open(s->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        logErrno(0, errno, "failed to open(%s)", s->path);
        return 1;
    }
    struct stat st;
    SumFileHeader h;
    s->getter = nullptr;
    // O_NONBLOCK keeps the open from waiting on a fifo. fstat then refuses anything but a regular
    // file before any read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        logMessage(0, "sum file (%s) is not a regular file", s->path);
    } else if (readSumFileHeader(&h, fd) != 0) {
        logMessage(0, "error reading sum file header");
    } else if (newBSGetter(&s->getter, fd, SUM_GETTER_WINDOW) == 0) {
        s->partitionSize = h.partitionSize;
        s->fd = fd;
        s->isOpen = 1;
        return 0;
    }
    // All failures share this cleanup; freeBSGetter takes a null or half-built getter.
    freeBSGetter(s->getter);
    s->getter = nullptr;
    close(fd);
    return 1;
}

int closeSumFileRead(SumFileReadState *s)
{
    if (!s->isOpen)
        return 0;
    freeBSGetter(s->getter);
    s->getter = nullptr;
    close(s->fd);
    s->fd = -1;
    s->isOpen = 0;
    // Reading is the file's last use, so it is deleted as it is closed.
    return unlinkSumFile(s->path);
}

int deleteSumFile(const char *dir, const char *deviceName)
{
    char path[SUM_FILE_PATH_MAX];
    if (buildSumFilePath(path, dir, deviceName))
        return 1;
    return unlinkSumFile(path);
}
