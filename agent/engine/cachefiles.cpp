/*
 * Keeps the pair of files that hold the raw blocks drained from the copy-on-write cache during one
 * backup pass. openCacheFilesWrite builds both paths, creates the files and writes the data magic
 * and a dirty index header. Each addCacheBlock then queues one index entry and one data record,
 * and flushCacheBlocks pushes the data writer's batch out after a drained run.
 * closeCacheFilesWrite writes the final header and clears the dirty flag. openCacheFilesRead then
 * reopens both files for the replay and checks the on-disk header against the in-memory one, and
 * deleteCacheFiles unlinks both on any path out.
 */
#include "agent/engine/cachefiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent/formats/idxfile.h"
#include "runtime/files.h"
#include "runtime/log.h"

void initCacheFiles(CacheFiles *c)
{
    // Zeroing leaves every writer and reader pointer null and isOpen 0, so the free and close
    // helpers can run on a record that never opened anything.
    memset(c, 0, sizeof(*c));
    c->idxFD = -1;
    c->dataFD = -1;
}

static int joinCachePath(char *dst, const char *dir, const char *name, const char *suffix)
{
    int n = snprintf(dst, CACHE_FILE_PATH_MAX, "%s/%s%s", dir, name, suffix);
    // A negative result or one at the limit means the path was cut short; the truncated text is
    // logged, then dst is emptied so no partial path is used.
    if (n < 0 || n >= CACHE_FILE_PATH_MAX) {
        logMessage(0, "file path (%s) exceeds buffer length (%i)", dst, CACHE_FILE_PATH_MAX);
        dst[0] = '\0';
        return 1;
    }
    return 0;
}

int cacheFilePaths(CacheFiles *c, const char *dir, const char *devicePath)
{
    char name[CACHE_FILE_PATH_MAX];
    if (devicePathToName(devicePath, name, sizeof(name)))
        return 1;
    return joinCachePath(c->idxPath, dir, name, ".cache.idx") ||
           joinCachePath(c->dataPath, dir, name, ".cache.data");
}

/* A new file of root's, 0600: a leftover is unlinked first, and the open
 * neither follows a link nor takes a file someone made meanwhile. */
static int createCacheFile(const char *path)
{
    // ENOENT is the usual case, with no leftover to remove; any other unlink failure stops
    // creation before open is tried.
    if (unlink(path) != 0 && errno != ENOENT) {
        logErrno(0, errno, "cannot remove old cache file (%s)", path);
        return -1;
    }
    // Returns -1 with errno set on failure, and the caller logs that errno.
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int openCacheFilesWrite(CacheFiles *c, const char *dir, const char *devicePath, u32 blockSize,
                        u32 blockWriterCapacity)
{
    // Refusing a second open keeps the live descriptors and writers from being overwritten and
    // leaked.
    if (c->isOpen) {
        logMessage(0, "cache files (%s) are already open", c->idxPath);
        return 1;
    }
    if (cacheFilePaths(c, dir, devicePath))
        return 1;
    c->idxFD = createCacheFile(c->idxPath);
    if (c->idxFD < 0) {
        int err = errno;
        logErrno(0, err, "failed to open (%s)", c->idxPath);
        logDebug(0, "error cwd=%s uid=%d euid=%d p->cacheIDXFD=%d: ", dir, (int)getuid(), (int)geteuid(),
                 c->idxFD);
        return 1;
    }
    // isOpen is set as soon as the index file exists, so every later failure below goes through
    // deleteCacheFiles and unlinks whatever was created.
    c->isOpen = 1;
    c->dataFD = createCacheFile(c->dataPath);
    if (c->dataFD < 0) {
        logErrno(0, errno, "failed to open FOO (%s)", c->dataPath);
        deleteCacheFiles(c);
        return 1;
    }

    memset(&c->header, 0, sizeof(c->header));
    c->header.dirty = 1;
    c->header.dirtyBlocks = 0;
    // The cast happens before the range check just below; an out-of-range size is never kept,
    // because that branch ends in deleteCacheFiles.
    c->header.blockSize = (u16)blockSize;
    c->header.IDXEntrySize = IDX_ENTRY_BYTES;
    c->header.setID = IDX_NO_SET;
    off_t pos = -1;
    if (blockSize == 0 || blockSize > 0xFFFF) {
        logMessage(0, "block size (%u) does not fit the cache index", blockSize);
    } else if (writeDataFileMagic(c->dataFD) == 0 && (pos = lseek(c->dataFD, 0, SEEK_CUR)) > 0) {
        c->header.dataFileSize = (u64)pos;
        if (writeIDXHeader(&c->header, c->idxFD) == 0 &&
            newIEWriter(&c->ieWriter, CACHE_IE_WRITER_ENTRIES, c->idxFD) == 0 &&
            newBlockWriter(&c->writer, blockWriterCapacity ? blockWriterCapacity : 1, writeBlockArray) == 0)
            return 0;
    }
    deleteCacheFiles(c);
    return 1;
}

int addCacheBlock(CacheFiles *c, const Block *raw)
{
    IDXEntry e;
    e.blockNum = raw->blockNum;
    // The entry takes the offset before this record is counted. With 4096-byte blocks, the first
    // record sits at 4 and the second at 4 + 21 + 4096 = 4121.
    e.dataFileOffset = c->header.dataFileSize;
    e.packedLength = (u16)raw->length;
    // Only uncompressed blocks of exactly the header's block size are accepted, so each record has
    // the same length and the offsets above stay a fixed stride apart.
    if (!c->ieWriter || !c->writer || raw->length != c->header.blockSize || raw->compressed) {
        logMessage(0, "failed to write cache IDX entry");
        return 1;
    }
    if (addIE(&e, c->ieWriter)) {
        logMessage(0, "failed to write cache IDX entry");
        return 1;
    }
    if (addWriterBlock(raw, c->writer, nullptr, &c->dataFD)) {
        logMessage(0, "failed to write data block to cache file");
        return 1;
    }
    // The counters move only after both the entry and the record were accepted, so the header
    // matches what was queued.
    c->header.dirtyBlocks++;
    c->header.dataFileSize += BLOCK_RECORD_HEADER_SIZE + raw->length;
    logDebug(4, "block (%u) to the cache file at (%llu)", raw->blockNum, (unsigned long long)e.dataFileOffset);
    return 0;
}

int flushCacheBlocks(CacheFiles *c)
{
    if (flushBlockWriter(c->writer, &c->dataFD)) {
        logMessage(0, "error flushing cache file block writer");
        return 1;
    }
    return 0;
}

static void freeCacheWriters(CacheFiles *c)
{
    freeIEWriter(c->ieWriter);
    c->ieWriter = nullptr;
    freeBlockWriter(c->writer);
    c->writer = nullptr;
}

static void closeCacheFds(CacheFiles *c)
{
    closeFd(c->idxFD, c->idxPath);
    closeFd(c->dataFD, c->dataPath);
    c->idxFD = c->dataFD = -1;
}

int closeCacheFilesWrite(CacheFiles *c)
{
    int result = 0;
    // The final header is written only when the write side was set up. Each step still runs after
    // an earlier one fails, so the result collects every failure.
    if (c->idxFD >= 0 && c->ieWriter) {
        if (flushCacheBlocks(c))
            result = 1;
        if (flushIEWriter(c->ieWriter)) {
            logMessage(0, "error flushing cache IDX entry writer");
            result = 1;
        }
        if (updateIDXHeader(c->idxFD, &c->header))
            result = 1;
        // The counts go into the header before dirty is cleared on disk, so a failure between the
        // two leaves the index marked dirty.
        c->header.dirty = 0;
        if (setIDXDirty(c->idxFD, &c->header)) {
            logMessage(0, "error setting value in IDX header");
            result = 1;
        }
    }
    // Writers and descriptors are released even on failure; isOpen stays set so deleteCacheFiles
    // can still unlink the files.
    freeCacheWriters(c);
    closeCacheFds(c);
    return result;
}

static int openCacheFileRead(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        logErrno(0, errno, "failed to open(%s)", path);
    return fd;
}

int openCacheFilesRead(CacheFiles *c, u32 windowRecords)
{
    c->idxFD = openCacheFileRead(c->idxPath);
    // The data file is opened only when the index file opened; otherwise dataFD is -1 and the
    // function falls through to cleanup.
    c->dataFD = c->idxFD >= 0 ? openCacheFileRead(c->dataPath) : -1;
    if (c->dataFD >= 0) {
        IDXHeader h;
        if (readIDXHeader(&h, c->idxFD)) {
            logMessage(0, "error reading cache IDX file header");
        } else if (h.dirtyBlocks != c->header.dirtyBlocks || h.dataFileSize != c->header.dataFileSize ||
                   h.blockSize != c->header.blockSize) {
            logMessage(0, "cache IDX file header does not match what was written");
        } else if (newIEReader(&c->ieReader, c->idxFD, CACHE_IE_READER_ENTRIES) == 0 &&
                   checkDataFileMagic(c->dataFD) == 0 &&
                   newBlockReader(&c->reader, c->dataFD,
                                  (windowRecords ? windowRecords : 1) * (h.blockSize + BLOCK_RECORD_HEADER_SIZE)) == 0) {
            return 0;
        }
    }
    // Only the readers and descriptors are released on failure; the files stay on disk for
    // deleteCacheFiles.
    closeCacheFilesRead(c);
    return 1;
}

void closeCacheFilesRead(CacheFiles *c)
{
    freeIEReader(c->ieReader);
    c->ieReader = nullptr;
    freeBlockReader(c->reader);
    c->reader = nullptr;
    closeCacheFds(c);
}

int deleteCacheFiles(CacheFiles *c)
{
    // A record that never created a file is left as it is, and its paths are not unlinked.
    if (!c->isOpen)
        return 0;
    int result = 0;
    freeCacheWriters(c);
    closeCacheFilesRead(c);
    // A file that is already gone is not an error; either unlink failure still lets the other be
    // tried.
    if (unlink(c->dataPath) != 0 && errno != ENOENT) {
        logErrno(0, errno, "error deleting cache data file (%s)", c->dataPath);
        result = 1;
    }
    if (unlink(c->idxPath) != 0 && errno != ENOENT) {
        logErrno(0, errno, "error deleting cache idx file (%s)", c->idxPath);
        result = 1;
    }
    c->isOpen = 0;
    return result;
}
