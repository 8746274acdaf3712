/*
 * Checks, reads and rewrites the common header of the state files, and moves their fixed-size
 * entries in bulk. A reader calls checkStateFileStart, reads the dirty flag and the format's
 * fields with readStateFileField or readStateFileFields, then calls readStateFileEntryMagic and
 * checkStateFileEntries, which leaves the position at entry 0. Writers go through writeRecords,
 * which traces a failed write back to the record field it stopped in. writeEntryBatch groups
 * entries with consecutive positions into single writes and keeps the file position in a
 * caller-owned *pos through seekWriterTo. Random reads use a window described by bufStart and
 * bufEnd; sequential reads use an EntryReader buffer that nextEntry refills.
 */
#include "agent/formats/statefile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "runtime/log.h"
#include "runtime/net.h"

int checkStateFileStart(int fd, const StateFileFormat *f)
{
    // The check always starts from offset 0, whatever the caller's position. Each read advances
    // the position, so on success the position is 14, at the dirty field.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        logErrno(0, errno, "lseek failed");
        return 1;
    }
    if (readMagic(fd, f->fileMagic) || readMagic(fd, f->typeMagic)) {
        logMessage(0, "%s file not correct type or corrupt", f->name);
        return 1;
    }
    u8 b[4];
    if (readStateFileField(fd, b, 2, "header size"))
        return 1;
    // The size counts the header bytes from the version on. With a size of 10, entry 0 is at 10 +
    // 10 + 4 = 24.
    u16 size = getUINT16BE(b);
    if (size != f->headerSize) {
        logMessage(0, "error %s file header has invalid, found (%i) expecting (%i)", f->title, (int)size,
                   (int)f->headerSize);
        return 1;
    }
    if (readStateFileField(fd, b, 4, "header version"))
        return 1;
    if (getUINT32BE(b) != STATE_FILE_VERSION) {
        logMessage(0, "unknown %s file version found", f->title);
        return 1;
    }
    return 0;
}

int readStateFileField(int fd, void *dst, u32 n, const char *field)
{
    ssize_t r = fullRead(fd, dst, n);
    // A negative result is logged with errno. A shorter count (the file ended first) is logged
    // without a system reason.
    if (r != (ssize_t)n) {
        if (r < 0)
            logErrno(0, errno, "error reading header (%s)", field);
        else
            logMessage(0, "error reading header (%s)", field);
        return 1;
    }
    return 0;
}

int readStateFileFields(int fd, u8 *image, const HeaderField *fields, int nfields)
{
    // Reading stops at the first field that fails, and the fields already read stay in image.
    // image must reach the largest offset + size.
    for (int i = 0; i < nfields; i++)
        if (readStateFileField(fd, image + fields[i].offset, fields[i].size, fields[i].name))
            return 1;
    return 0;
}

int readStateFileEntryMagic(int fd, const StateFileFormat *f)
{
    if (readMagic(fd, f->entryMagic)) {
        logMessage(0, "%s file corrupt or invalid: %s entry magic number not found", f->name, f->name);
        return 1;
    }
    return 0;
}

int checkStateFileEntries(int fd, const StateFileFormat *f, u32 entries)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        logErrno(0, errno, "could not stat %s file", f->name);
        return 1;
    }
    // Non-regular files such as pipes have no meaningful st_size, so their count is accepted
    // unchecked.
    if (!S_ISREG(st.st_mode))
        return 0;
    // The sum is taken in u64 so the product cannot wrap. For example, 1000 sum entries need 24 +
    // 1000 * 16 = 16024 bytes.
    u64 need = stateFileEntriesOffset(f) + (u64)entries * f->entrySize;
    if ((u64)st.st_size < need) {
        logMessage(0, "%s file corrupt or invalid: header announces (%u) entries, file holds (%llu) of (%llu) bytes",
                   f->name, entries, (unsigned long long)st.st_size, (unsigned long long)need);
        return 1;
    }
    return 0;
}

int rewriteStateFileField(int fd, const StateFileFormat *f, u64 offset, const void *bytes, u32 n,
                          const char *field)
{
    // The caller's position is saved first and restored at the end even after a failure, so an
    // open writer continues where it was.
    off_t back = lseek(fd, 0, SEEK_CUR);
    if (back < 0) {
        logErrno(0, errno, "lseek failed");
        return 1;
    }
    // Re-checking the start refuses to patch a file of another format. The position this moves is
    // undone by the final seek.
    int rc = checkStateFileStart(fd, f);
    if (rc == 0) {
        if (lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
            logErrno(0, errno, "lseek failed");
            rc = 1;
        } else {
            char message[96];
            snprintf(message, sizeof message, "error writing %s file header (%s)", f->name, field);
            // One field covers all n bytes, so any failure logs this message. snprintf cuts the
            // message at 96 bytes.
            FieldMessage m = {n, message};
            rc = writeRecords(fd, bytes, n, n, &m, 1);
        }
    }
    if (lseek(fd, back, SEEK_SET) != back) {
        logErrno(0, errno, "lseek failed");
        rc = 1;
    }
    return rc;
}

int writeRecords(int fd, const void *bytes, size_t n, u32 recordSize, const FieldMessage *fields,
                 int nfields)
{
    const u8 *p = (const u8 *)bytes;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        // An interrupted write is retried from the same point.
        if (w < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes makes no progress. It is handled as an error with EIO as its reason
        // rather than retried.
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            // The offset inside the current record picks the field. With ends 4, 8, 10, 14, 16,
            // 20, 24, a failure after 12 bytes gives at = 12, and the first end above 12 is 14.
            u32 at = recordSize ? (u32)(done % recordSize) : 0;
            // The last field's message is the fallback when no end exceeds at, so nfields must be
            // at least 1.
            const char *message = fields[nfields - 1].message;
            for (int i = 0; i < nfields; i++) {
                if (at < fields[i].end) {
                    message = fields[i].message;
                    break;
                }
            }
            logErrno(0, err, "%s", message);
            return 1;
        }
        done += (size_t)w;
    }
    return 0;
}

int seekWriterTo(int fd, u64 *pos, u64 offset)
{
    // Skipping the seek when *pos already matches lets runs that continue each other go out
    // without an lseek. Callers set *pos to UINT64_MAX to force the next seek.
    if (*pos == offset)
        return 0;
    off_t r = lseek(fd, (off_t)offset, SEEK_SET);
    if (r < 0) {
        logErrno(0, errno, "lseek failed");
        return 1;
    }
    // A landing offset other than the one asked for is refused. *pos changes only on success.
    if ((u64)r != offset) {
        logMessage(0, "lseek returned unexpected offset");
        return 1;
    }
    *pos = offset;
    return 0;
}

/* Largest piece written at once by writeEntryBatch. */
static const u32 BATCH_CHUNK = 65536;
/* Largest entry writeEntryBatch handles. */
static const u32 MAX_ENTRY = 64;

int writeEntryBatch(int fd, u64 start, u64 *pos, const void *entries, u32 count, u32 entrySize,
                    PackEntryFn pack, const FieldMessage *fields, int nfields)
{
    if (count == 0)
        return 0;
    // Each entry is packed into a MAX_ENTRY-byte stack buffer, so larger sizes are refused before
    // pack could overrun it.
    if (entrySize == 0 || entrySize > MAX_ENTRY) {
        logMessage(0, "invalid entry size (%u)", entrySize);
        return 1;
    }
    // The chunk holds whole entries only. With 16-byte entries it is 65536 bytes (4096 entries);
    // with 24-byte entries it is 65536 - 16 = 65520 bytes.
    std::vector<u8> chunk(BATCH_CHUNK - BATCH_CHUNK % entrySize);
    u32 fill = 0;
    // runAt is the file offset of the chunk's first entry. fill is the number of chunk bytes
    // pending.
    u64 runAt = 0;
    // Writes the pending chunk as one run at runAt. With pos null, no seek is made and the run
    // goes at the current position.
    auto writeRun = [&]() -> int {
        if (fill == 0)
            return 0;
        if (pos && seekWriterTo(fd, pos, runAt))
            return 1;
        if (writeRecords(fd, chunk.data(), fill, entrySize, fields, nfields)) {
            if (pos)
                *pos = UINT64_MAX; /* unknown: the next run seeks */
            return 1;
        }
        if (pos)
            *pos += fill;
        fill = 0;
        return 0;
    };
    for (u32 i = 0; i < count; i++) {
        u8 bytes[MAX_ENTRY];
        u64 index = pack(entries, i, bytes);
        // With start 24, index 3 and 16-byte entries, the entry goes at 24 + 48 = 72.
        u64 at = pos ? start + index * entrySize : 0;
        // The pending run is written first when this entry does not directly follow it in the file
        // or would overflow the chunk. Indices 5, 6, 7, 10 give one run of three, then a seek for
        // 10.
        if (fill && ((pos && at != runAt + fill) || fill + entrySize > chunk.size()) && writeRun())
            return 1;
        if (fill == 0)
            runAt = at;
        memcpy(chunk.data() + fill, bytes, entrySize);
        fill += entrySize;
    }
    // The last partial chunk is written here.
    return writeRun();
}

static void emptyWindow(Buffer *window, u64 *bufStart, u64 *bufEnd, u64 at)
{
    *bufStart = at;
    *bufEnd = at;
    window->used = 0;
    window->cur = window->data;
}

int fillWindowHere(Buffer *window, int fd, u64 *bufStart, u64 *bufEnd, const char *posMessage,
                   const char *readError, const char *empty)
{
    // The window is emptied before the position is taken, so even a failed lseek leaves an empty
    // window.
    emptyWindow(window, bufStart, bufEnd, 0);
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) {
        logErrno(0, errno, "%s", posMessage);
        return 1;
    }
    emptyWindow(window, bufStart, bufEnd, (u64)here);
    ssize_t r = fullRead(fd, window->data, window->size);
    if (r < 0) {
        logErrno(0, errno, "%s", readError);
        return 1;
    }
    // With empty null, end of file leaves a valid empty window at here and returns 0.
    if (r == 0 && empty) {
        logMessage(0, "%s", empty);
        return 1;
    }
    window->used = (u32)r;
    *bufEnd = (u64)here + (u64)r;
    return 0;
}

const u8 *windowBytes(Buffer *window, int fd, u64 *bufStart, u64 *bufEnd, u64 offset, u32 need,
                      int strictEnd, const WindowMessages *m)
{
    u64 end = offset + need;
    // The test end >= offset rejects an offset + need that wrapped. With a window of 24..65560, 16
    // bytes at 65544 end at 65560; this is a hit only when strictEnd is 0.
    if (end >= offset && offset >= *bufStart && (strictEnd ? end < *bufEnd : end <= *bufEnd))
        return window->data + (offset - *bufStart);

    // From here on, every failure leaves the window empty at offset.
    emptyWindow(window, bufStart, bufEnd, offset);
    // A range that wraps or is larger than the whole window can never be held.
    if (end < offset || need > window->size) {
        logMessage(0, "%s", m->shortRead);
        return nullptr;
    }
    if (lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
        logErrno(0, errno, "%s", m->seek);
        return nullptr;
    }
    ssize_t r = fullRead(fd, window->data, window->size);
    if (r < 0) {
        logErrno(0, errno, "%s", m->readError);
        return nullptr;
    }
    if (r == 0) {
        // A null empty message falls back to the short-read message.
        logMessage(0, "%s", m->empty ? m->empty : m->shortRead);
        return nullptr;
    }
    window->used = (u32)r;
    *bufEnd = offset + (u64)r;
    // A partial read stays in the window with bufEnd set, but it fails this request. For example,
    // need is 16 and only 10 bytes remain.
    if ((u64)r < need) {
        logMessage(0, "%s", m->shortRead);
        return nullptr;
    }
    return window->data;
}

int newEntryReader(EntryReader **out, int fd, u32 n, u32 entrySize, const char *label)
{
    // *out is set before any check so that freeEntryReader can release a half-built reader.
    EntryReader *r = (EntryReader *)allocZeroedInstance(sizeof(EntryReader), label);
    *out = r;
    if (!r)
        return 1;
    r->n = n;
    r->fd = fd;
    u64 bytes = (u64)n * entrySize;
    // The buffer holds n entries at once. A size past 32 bits is refused; for example, 2^28
    // entries of 16 bytes is 2^32 bytes.
    if (bytes > UINT32_MAX) {
        logMessage(0, "read buffer of (%u) entries of (%u) bytes is too large", n, entrySize);
        return 1;
    }
    return newBuffer(&r->buffer, (u32)bytes);
}

int freeEntryReader(EntryReader *r)
{
    // A null reader is reported as 1 but frees nothing.
    if (!r)
        return 1;
    freeBuffer(r->buffer);
    free(r);
    return 0;
}

const u8 *nextEntry(EntryReader *r, u32 entrySize, const char *eof, const char *fileName)
{
    if (!r || !r->buffer) {
        logMessage(0, "%s", eof);
        return nullptr;
    }
    Buffer *b = r->buffer;
    // The buffer is refilled only after every byte in it has been handed out. On a failed read,
    // used is 0, so the next call reads again.
    if (r->consumed >= b->used) {
        ssize_t got = fullRead(r->fd, b->data, b->size);
        r->consumed = 0;
        b->cur = b->data;
        b->used = got > 0 ? (u32)got : 0;
        if (got < 0) {
            logErrno(0, errno, "%s", eof);
            return nullptr;
        }
        if (got == 0) {
            logMessage(0, "%s", eof);
            return nullptr;
        }
    }
    // Fewer than entrySize bytes left means the data ended inside an entry. Setting consumed to
    // used makes the next call try a fresh read.
    if (b->used - r->consumed < entrySize) {
        logMessage(0, "%s file ends inside an entry: (%u) bytes left of (%u)", fileName, b->used - r->consumed,
                   entrySize);
        r->consumed = b->used;
        return nullptr;
    }
    const u8 *p = b->data + r->consumed;
    r->consumed += entrySize;
    return p;
}
