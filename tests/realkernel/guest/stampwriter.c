/*
 * stampwriter: a writer for a guest running an old Linux 2.6 kernel whose
 * every block write can be judged afterwards from a disk image alone.
 *
 * Files f0000, f0001, ... of BLOCKS blocks each live in a directory of the
 * file system under test.  Every file-system block of them always holds a
 * stamp: a 32-byte head naming the write (log id, sequence, file, block)
 * followed by a 32-byte pattern drawn from the same names, repeated to
 * the block's end, so a torn, stale or foreign block shows.  The files are
 * only ever overwritten in place, one whole block per write, so their
 * blocks stay where FIBMAP found them.
 *
 * The log lives on another device (a raw block device in the guest, an
 * image file on the host).  Before each data write the writer appends the
 * write's intent record to it; the record reaches the log device's page
 * cache before the data reaches the file's, so no stamp can be on the disk
 * without its record in the log once the log is synced (the writer syncs
 * it at the end of a run; after a SIGKILL `sync` does).  A record whose
 * data write never happened is allowed: the judge (stamps.py) takes it as
 * a write that may or may not have landed, before the next write.  So
 * that it stays so, a run that finds the log ending in an intent record
 * (its writer was killed or failed after it) first writes that intent's
 * stamp, before any write of its own: the interrupted write lands late
 * but in its place in the order.
 *
 * Log layout, little-endian:
 *   header, 4,096 bytes at 0:
 *     0x00 magic "STMPLOG1"       0x08 u32 version (1)
 *     0x0C u32 header size (4096) 0x10 u64 log id
 *     0x18 u32 fs block size      0x1C u32 files
 *     0x20 u32 blocks per file    0x24 u32 map offset (4096)
 *     0x28 u32 map entries        0x2C u32 records offset
 *     0x30 u32 record size (32)   0x34 u32 CRC-32 of the map
 *     0x38 u32 CRC-32 of bytes 0x00-0x37
 *   map at the map offset: per file, per block, u32 device block number
 *     (in fs blocks) from FIBMAP;
 *   records from the records offset (a multiple of 4,096), 32 bytes each:
 *     0x00 magic "SWR1"  0x04 u32 kind  0x08 u64 seq
 *     0x10 u32 a         0x14 u32 b     0x18 u32 log id (low 32 bits)
 *     0x1C u32 CRC-32 of bytes 0x00-0x1B
 *     kind 1 intent: seq of the write, a = file, b = block;
 *     kind 2 run start: seq = first seq of the run, a = seed;
 *     kind 3 run end: seq = last seq of the run (0: none), a = writes.
 *   The log ends at the first slot that is not a valid record of this log.
 *   Sequences of intent records rise strictly; 0 is the initial fill.
 * Stamp head, 32 bytes at the start of each block:
 *     0x00 magic "SWBK"  0x04 u32 log id (low 32 bits)  0x08 u64 seq
 *     0x10 u32 file      0x14 u32 block  0x18 u32 block size
 *     0x1C u32 CRC-32 of bytes 0x00-0x1B
 *   then the pattern: words w0..w3 (u64), wj = mix(x + (j + 1) * G3) with
 *   x = id ^ seq * G1 ^ (file << 32 | block) * G2 (mod 2^64), mix the
 *   splitmix64 finaliser.
 *
 * Only system calls a 2.6.9 kernel has are used: open, close, read,
 * pread64, pwrite64, lseek, fsync, ioctl (FIBMAP, FIGETBSZ), fstat, mkdir,
 * nanosleep, clock_gettime, getpid, write/writev (stdio).
 *
 * Commands print one line "STAMPWRITER <command> key=value ..." on
 * success; on failure a reason on stderr and exit status 1 (2: usage).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define STAMPWRITER_FIBMAP 1   /* _IO(0x00, 1) */
#define STAMPWRITER_FIGETBSZ 2 /* _IO(0x00, 2) */

#define LOG_MAGIC "STMPLOG1"
#define LOG_VERSION 1
#define LOG_HEADER_SIZE 4096
#define RECORD_SIZE 32
#define RECORD_MAGIC "SWR1"
#define STAMP_MAGIC "SWBK"
#define STAMP_HEAD 32

#define KIND_INTENT 1
#define KIND_RUN_START 2
#define KIND_RUN_END 3

#define MAX_FILES 1024
#define MAX_BLOCKS_PER_FILE (1u << 20)
#define MAX_MAP_ENTRIES (1u << 22)
#define MAX_BLOCK_SIZE 65536

#define G1 0x9E3779B97F4A7C15ull
#define G2 0xBF58476D1CE4E5B9ull
#define G3 0x94D049BB133111EBull

struct logInfo {
    uint64_t id;
    uint32_t blockSize;
    uint32_t files;
    uint32_t blocksPerFile;
    uint32_t mapOffset;
    uint32_t mapEntries;
    uint32_t recordsOffset;
    uint64_t capacity;   /* record slots */
    uint64_t used;       /* valid records found */
    uint64_t lastSeq;    /* last intent seq, 0 when none */
    uint32_t lastKind;   /* kind of the last record, 0 when none */
    uint32_t lastFile;   /* the last intent's file and block */
    uint32_t lastBlock;
    uint32_t *map;
};

static const char *progName = "stampwriter";

static void fail(const char *fmt, ...)
{
    va_list ap;
    fprintf(stderr, "%s: ", progName);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

static void failErrno(int err, const char *fmt, ...)
{
    va_list ap;
    fprintf(stderr, "%s: ", progName);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, ": %s\n", strerror(err));
}

/* ---- byte order and checksums ---- */

static void putU32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static void putU64(unsigned char *p, uint64_t v)
{
    putU32(p, (uint32_t)v);
    putU32(p + 4, (uint32_t)(v >> 32));
}

static uint32_t getU32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t getU64(const unsigned char *p)
{
    return (uint64_t)getU32(p) | (uint64_t)getU32(p + 4) << 32;
}

static uint32_t crcTable[256];

static void crcInit(void)
{
    uint32_t i, j, c;
    for (i = 0; i < 256; i++) {
        c = i;
        for (j = 0; j < 8; j++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crcTable[i] = c;
    }
}

/* CRC-32 as zlib computes it. */
static uint32_t crc32Of(const unsigned char *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    size_t i;
    for (i = 0; i < n; i++)
        c = crcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static uint64_t mix64(uint64_t z)
{
    z = (z ^ (z >> 30)) * G2;
    z = (z ^ (z >> 27)) * G3;
    return z ^ (z >> 31);
}

/* xorshift64*: the writer's choice of blocks. */
static uint64_t nextRandom(uint64_t *state)
{
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1Dull;
}

/* ---- plain I/O ---- */

static int writeAll(int fd, const void *buf, size_t n, off_t off, const char *what)
{
    const unsigned char *p = buf;
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            failErrno(errno, "writing %s at %lld", what, (long long)off);
            return 1;
        }
        if (w == 0) {
            fail("writing %s at %lld: no progress", what, (long long)off);
            return 1;
        }
        p += w;
        n -= (size_t)w;
        off += w;
    }
    return 0;
}

/* Reads n bytes at off; 0, or 1 with the reason logged (a short read too). */
static int readAll(int fd, void *buf, size_t n, off_t off, const char *what)
{
    unsigned char *p = buf;
    while (n > 0) {
        ssize_t r = pread(fd, p, n, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failErrno(errno, "reading %s at %lld", what, (long long)off);
            return 1;
        }
        if (r == 0) {
            fail("reading %s at %lld: end of device", what, (long long)off);
            return 1;
        }
        p += r;
        n -= (size_t)r;
        off += r;
    }
    return 0;
}

static int syncFd(int fd, const char *what)
{
    if (fsync(fd) != 0) {
        failErrno(errno, "fsync of %s", what);
        return 1;
    }
    return 0;
}

static double nowSeconds(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0.0;
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleepSeconds(double s)
{
    struct timespec ts;
    if (s <= 0)
        return;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

static int parseU64(const char *s, uint64_t max, uint64_t *out, const char *what)
{
    char *end;
    unsigned long long v;
    if (!s || !*s || *s == '-' || *s == '+') {
        fail("%s: not a number: %s", what, s ? s : "(none)");
        return 1;
    }
    errno = 0;
    v = strtoull(s, &end, 10);
    if (errno || *end || v > max) {
        fail("%s: not a number up to %llu: %s", what, (unsigned long long)max, s);
        return 1;
    }
    *out = v;
    return 0;
}

/* ---- stamps ---- */

static void filePath(char *out, size_t n, const char *dir, uint32_t file, char prefix)
{
    snprintf(out, n, "%s/%c%04u", dir, prefix, (unsigned)file);
}

/* The block of write seq to (file, block), in buf of bs bytes. */
static void makeStamp(unsigned char *buf, uint32_t bs, uint64_t id, uint64_t seq, uint32_t file, uint32_t block)
{
    unsigned char unit[32];
    uint64_t x = id ^ (seq * G1) ^ ((((uint64_t)file << 32) | block) * G2);
    uint32_t j, off;
    memcpy(buf, STAMP_MAGIC, 4);
    putU32(buf + 4, (uint32_t)id);
    putU64(buf + 8, seq);
    putU32(buf + 16, file);
    putU32(buf + 20, block);
    putU32(buf + 24, bs);
    putU32(buf + 28, crc32Of(buf, 28));
    for (j = 0; j < 4; j++)
        putU64(unit + 8 * j, mix64(x + (uint64_t)(j + 1) * G3));
    for (off = STAMP_HEAD; off < bs; off += 32)
        memcpy(buf + off, unit, 32);
}

static void makeRecord(unsigned char *r, uint32_t kind, uint64_t seq, uint32_t a, uint32_t b, uint64_t id)
{
    memcpy(r, RECORD_MAGIC, 4);
    putU32(r + 4, kind);
    putU64(r + 8, seq);
    putU32(r + 16, a);
    putU32(r + 20, b);
    putU32(r + 24, (uint32_t)id);
    putU32(r + 28, crc32Of(r, 28));
}

static int recordValid(const unsigned char *r, uint64_t id)
{
    uint32_t kind = getU32(r + 4);
    return memcmp(r, RECORD_MAGIC, 4) == 0 && getU32(r + 24) == (uint32_t)id && getU32(r + 28) == crc32Of(r, 28) &&
           kind >= KIND_INTENT && kind <= KIND_RUN_END;
}

/* ---- the files ---- */

static int blockSizeOf(int fd, const char *path, uint32_t *bs)
{
    int v = 0;
    if (ioctl(fd, STAMPWRITER_FIGETBSZ, &v) != 0) {
        failErrno(errno, "FIGETBSZ on %s", path);
        return 1;
    }
    if (v < 1024 || v > MAX_BLOCK_SIZE || (v & (v - 1))) {
        fail("%s: file-system block size %d not a power of two from 1024 to %d", path, v, MAX_BLOCK_SIZE);
        return 1;
    }
    *bs = (uint32_t)v;
    return 0;
}

static int deviceBlockOf(int fd, const char *path, uint32_t block, uint32_t *out)
{
    int v = (int)block;
    if (ioctl(fd, STAMPWRITER_FIBMAP, &v) != 0) {
        failErrno(errno, "FIBMAP of block %u of %s", (unsigned)block, path);
        return 1;
    }
    if (v <= 0) {
        fail("FIBMAP: block %u of %s has no device block", (unsigned)block, path);
        return 1;
    }
    *out = (uint32_t)v;
    return 0;
}

/* Opens the files of a log's directory, checked against its map and
 * block size; fds[] gets files descriptors. */
static int openFiles(const char *dir, const struct logInfo *log, int *fds)
{
    uint32_t f, b, bs, where;
    char path[4096];
    struct stat st;
    for (f = 0; f < log->files; f++)
        fds[f] = -1;
    for (f = 0; f < log->files; f++) {
        filePath(path, sizeof path, dir, f, 'f');
        fds[f] = open(path, O_RDWR);
        if (fds[f] < 0) {
            failErrno(errno, "open %s", path);
            return 1;
        }
        if (fstat(fds[f], &st) != 0) {
            failErrno(errno, "fstat %s", path);
            return 1;
        }
        if (st.st_size != (off_t)log->blocksPerFile * log->blockSize) {
            fail("%s: %lld bytes, the log says %u blocks of %u", path, (long long)st.st_size,
                 (unsigned)log->blocksPerFile, (unsigned)log->blockSize);
            return 1;
        }
        if (blockSizeOf(fds[f], path, &bs))
            return 1;
        if (bs != log->blockSize) {
            fail("%s: block size %u, the log says %u", path, (unsigned)bs, (unsigned)log->blockSize);
            return 1;
        }
        for (b = 0; b < log->blocksPerFile; b++) {
            if (deviceBlockOf(fds[f], path, b, &where))
                return 1;
            if (where != log->map[f * log->blocksPerFile + b]) {
                fail("%s: block %u is at device block %u, the log's map says %u", path, (unsigned)b,
                     (unsigned)where, (unsigned)log->map[f * log->blocksPerFile + b]);
                return 1;
            }
        }
    }
    return 0;
}

static void closeFiles(int *fds, uint32_t n)
{
    uint32_t f;
    for (f = 0; f < n; f++)
        if (fds[f] >= 0)
            close(fds[f]);
}

/* ---- the log ---- */

static int logSize(int fd, const char *dev, uint64_t *size)
{
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        failErrno(errno, "size of %s", dev);
        return 1;
    }
    *size = (uint64_t)end;
    return 0;
}

static uint32_t recordsOffsetFor(uint32_t entries)
{
    uint64_t end = (uint64_t)LOG_HEADER_SIZE + (uint64_t)entries * 4;
    return (uint32_t)((end + 4095) / 4096 * 4096);
}

/* Reads and checks a log's header and map, then finds its end. */
static int readLog(int fd, const char *dev, struct logInfo *log)
{
    unsigned char head[LOG_HEADER_SIZE];
    unsigned char *chunk;
    uint64_t size, slot, lastSeq = 0, n;
    size_t chunkSize = 64 * 1024, mapBytes;
    uint32_t i;
    memset(log, 0, sizeof *log);
    if (logSize(fd, dev, &size) || readAll(fd, head, sizeof head, 0, "the log header"))
        return 1;
    if (memcmp(head, LOG_MAGIC, 8) != 0) {
        fail("%s: no stamp log (run prepare first)", dev);
        return 1;
    }
    if (getU32(head + 0x38) != crc32Of(head, 0x38)) {
        fail("%s: log header checksum does not match", dev);
        return 1;
    }
    if (getU32(head + 0x08) != LOG_VERSION || getU32(head + 0x0C) != LOG_HEADER_SIZE ||
        getU32(head + 0x30) != RECORD_SIZE) {
        fail("%s: log version %u (header %u, records %u) not understood", dev, (unsigned)getU32(head + 0x08),
             (unsigned)getU32(head + 0x0C), (unsigned)getU32(head + 0x30));
        return 1;
    }
    log->id = getU64(head + 0x10);
    log->blockSize = getU32(head + 0x18);
    log->files = getU32(head + 0x1C);
    log->blocksPerFile = getU32(head + 0x20);
    log->mapOffset = getU32(head + 0x24);
    log->mapEntries = getU32(head + 0x28);
    log->recordsOffset = getU32(head + 0x2C);
    if (log->files < 1 || log->files > MAX_FILES || log->blocksPerFile < 1 ||
        log->blocksPerFile > MAX_BLOCKS_PER_FILE || log->mapEntries != log->files * log->blocksPerFile ||
        log->mapEntries > MAX_MAP_ENTRIES || log->mapOffset != LOG_HEADER_SIZE ||
        log->recordsOffset != recordsOffsetFor(log->mapEntries) || log->recordsOffset >= size) {
        fail("%s: log header fields out of range", dev);
        return 1;
    }
    mapBytes = (size_t)log->mapEntries * 4;
    chunk = malloc(mapBytes > chunkSize ? mapBytes : chunkSize);
    log->map = malloc((size_t)log->mapEntries * sizeof *log->map);
    if (!chunk || !log->map) {
        fail("no memory for the log's map");
        free(chunk);
        return 1;
    }
    if (readAll(fd, chunk, mapBytes, log->mapOffset, "the log's map")) {
        free(chunk);
        return 1;
    }
    if (crc32Of(chunk, mapBytes) != getU32(head + 0x34)) {
        fail("%s: the log's map checksum does not match", dev);
        free(chunk);
        return 1;
    }
    for (i = 0; i < log->mapEntries; i++)
        log->map[i] = getU32(chunk + 4 * (size_t)i);

    log->capacity = (size - log->recordsOffset) / RECORD_SIZE;
    for (slot = 0; slot < log->capacity;) {
        size_t k;
        n = log->capacity - slot;
        if (n > chunkSize / RECORD_SIZE)
            n = chunkSize / RECORD_SIZE;
        if (readAll(fd, chunk, (size_t)n * RECORD_SIZE, (off_t)(log->recordsOffset + slot * RECORD_SIZE),
                    "the log's records")) {
            free(chunk);
            return 1;
        }
        for (k = 0; k < n; k++, slot++) {
            const unsigned char *r = chunk + k * RECORD_SIZE;
            if (!recordValid(r, log->id))
                goto end;
            if (getU32(r + 4) == KIND_INTENT) {
                uint64_t seq = getU64(r + 8);
                if (seq <= lastSeq || getU32(r + 16) >= log->files || getU32(r + 20) >= log->blocksPerFile) {
                    fail("%s: record %llu out of order or out of range", dev, (unsigned long long)slot);
                    free(chunk);
                    return 1;
                }
                lastSeq = seq;
                log->lastFile = getU32(r + 16);
                log->lastBlock = getU32(r + 20);
            }
            log->lastKind = getU32(r + 4);
        }
    }
end:
    free(chunk);
    log->used = slot;
    log->lastSeq = lastSeq;
    return 0;
}

/* ---- commands ---- */

static int cmdPrepare(const char *dir, uint64_t files, uint64_t blocks, const char *dev)
{
    int fds[MAX_FILES];
    int logFd = -1, rc = 1;
    uint32_t f, b, bs = 0, entries;
    uint64_t id, size;
    unsigned char *buf = NULL, *map = NULL, head[LOG_HEADER_SIZE], zero[4096];
    char path[4096];
    double t0 = nowSeconds();

    if (files * blocks > MAX_MAP_ENTRIES) {
        fail("%llu files of %llu blocks: more than %u blocks", (unsigned long long)files,
             (unsigned long long)blocks, (unsigned)MAX_MAP_ENTRIES);
        return 1;
    }
    entries = (uint32_t)(files * blocks);
    for (f = 0; f < files; f++)
        fds[f] = -1;

    logFd = open(dev, O_RDWR);
    if (logFd < 0) {
        failErrno(errno, "open %s", dev);
        return 1;
    }
    if (logSize(logFd, dev, &size))
        goto out;
    if (size < (uint64_t)recordsOffsetFor(entries) + 4096) {
        fail("%s: %llu bytes, too small for a log of %u blocks", dev, (unsigned long long)size, (unsigned)entries);
        goto out;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        failErrno(errno, "mkdir %s", dir);
        goto out;
    }

    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        id = mix64((uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec) ^ ((uint64_t)getpid() << 32);
        id = mix64(id ^ (uint64_t)(uintptr_t)&ts);
        if ((uint32_t)id == 0)
            id |= 1;
    }

    for (f = 0; f < files; f++) {
        filePath(path, sizeof path, dir, f, 'f');
        fds[f] = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fds[f] < 0) {
            failErrno(errno, "create %s", path);
            goto out;
        }
        if (f == 0) {
            if (blockSizeOf(fds[0], path, &bs))
                goto out;
            buf = malloc(bs);
            map = malloc((size_t)entries * 4);
            if (!buf || !map) {
                fail("no memory");
                goto out;
            }
        }
        for (b = 0; b < blocks; b++) {
            makeStamp(buf, bs, id, 0, f, b);
            if (writeAll(fds[f], buf, bs, (off_t)b * bs, path))
                goto out;
        }
        if (syncFd(fds[f], path))
            goto out;
    }
    for (f = 0; f < files; f++) {
        filePath(path, sizeof path, dir, f, 'f');
        for (b = 0; b < blocks; b++) {
            uint32_t where;
            if (deviceBlockOf(fds[f], path, b, &where))
                goto out;
            putU32(map + 4 * ((size_t)f * blocks + b), where);
        }
    }
    {
        int dfd = open(dir, O_RDONLY);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }

    memset(head, 0, sizeof head);
    memcpy(head, LOG_MAGIC, 8);
    putU32(head + 0x08, LOG_VERSION);
    putU32(head + 0x0C, LOG_HEADER_SIZE);
    putU64(head + 0x10, id);
    putU32(head + 0x18, bs);
    putU32(head + 0x1C, (uint32_t)files);
    putU32(head + 0x20, (uint32_t)blocks);
    putU32(head + 0x24, LOG_HEADER_SIZE);
    putU32(head + 0x28, entries);
    putU32(head + 0x2C, recordsOffsetFor(entries));
    putU32(head + 0x30, RECORD_SIZE);
    putU32(head + 0x34, crc32Of(map, (size_t)entries * 4));
    putU32(head + 0x38, crc32Of(head, 0x38));
    memset(zero, 0, sizeof zero);
    /* The first records' page is cleared before the header names the new
     * log, so no record of an older one can follow it. */
    if (writeAll(logFd, zero, sizeof zero, recordsOffsetFor(entries), dev) ||
        writeAll(logFd, map, (size_t)entries * 4, LOG_HEADER_SIZE, dev) || syncFd(logFd, dev) ||
        writeAll(logFd, head, sizeof head, 0, dev) || syncFd(logFd, dev))
        goto out;

    printf("STAMPWRITER prepare files=%u blocks=%u block_size=%u log_id=%016llx log_records=%llu seconds=%.3f\n",
           (unsigned)files, (unsigned)blocks, (unsigned)bs, (unsigned long long)id,
           (unsigned long long)((size - recordsOffsetFor(entries)) / RECORD_SIZE), nowSeconds() - t0);
    rc = 0;
out:
    closeFiles(fds, (uint32_t)files);
    if (logFd >= 0)
        close(logFd);
    free(buf);
    free(map);
    return rc;
}

struct runOptions {
    uint64_t writes;
    uint64_t seed;
    int seeded;
    const char *stopFile;
    double pace;          /* writes per second, 0: no limit */
    uint64_t fsyncEvery;  /* 0: only at the end */
    uint64_t killAfter;   /* tests: SIGKILL itself after this many intents, before that write's data */
};

static int stopRequested(const char *stopFile)
{
    int fd;
    if (!stopFile)
        return 0;
    fd = open(stopFile, O_RDONLY);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

static int syncDirty(int *fds, unsigned char *dirty, uint32_t n, const char *dir)
{
    uint32_t f;
    char path[4096];
    for (f = 0; f < n; f++) {
        if (!dirty[f])
            continue;
        filePath(path, sizeof path, dir, f, 'f');
        if (syncFd(fds[f], path))
            return 1;
        dirty[f] = 0;
    }
    return 0;
}

static int cmdRun(const char *dir, const char *dev, const struct runOptions *o)
{
    struct logInfo log;
    int fds[MAX_FILES];
    unsigned char dirty[MAX_FILES];
    unsigned char rec[RECORD_SIZE];
    unsigned char *buf = NULL;
    int logFd, rc = 1;
    uint64_t seq, first, done = 0, want, slot, state, redone = 0;
    const char *why = "count";
    double t0, t1;

    logFd = open(dev, O_RDWR);
    if (logFd < 0) {
        failErrno(errno, "open %s", dev);
        return 1;
    }
    if (readLog(logFd, dev, &log)) {
        close(logFd);
        return 1;
    }
    memset(fds, -1, sizeof fds);
    memset(dirty, 0, sizeof dirty);
    if (openFiles(dir, &log, fds))
        goto out;
    buf = malloc(log.blockSize);
    if (!buf) {
        fail("no memory");
        goto out;
    }
    if (log.capacity - log.used < 3) {
        fail("%s: the log is full (%llu records)", dev, (unsigned long long)log.used);
        goto out;
    }
    want = o->writes;
    if (want > log.capacity - log.used - 2) {
        want = log.capacity - log.used - 2;
        why = "log-full";
    }
    if (log.lastKind == KIND_INTENT) {
        /* The last run ended between an intent and its write, or after it. */
        makeStamp(buf, log.blockSize, log.id, log.lastSeq, log.lastFile, log.lastBlock);
        if (writeAll(fds[log.lastFile], buf, log.blockSize, (off_t)log.lastBlock * log.blockSize, "a stamp"))
            goto out;
        dirty[log.lastFile] = 1;
        redone = log.lastSeq;
    }
    first = seq = log.lastSeq + 1;
    state = mix64((o->seeded ? o->seed : 0x5EED) ^ mix64(first) ^ log.id);
    if (state == 0)
        state = 1;
    slot = log.used;

    makeRecord(rec, KIND_RUN_START, first, (uint32_t)o->seed, 0, log.id);
    if (writeAll(logFd, rec, RECORD_SIZE, (off_t)(log.recordsOffset + slot * RECORD_SIZE), dev))
        goto out;
    slot++;

    t0 = nowSeconds();
    while (done < want) {
        uint32_t f, b;
        if (stopRequested(o->stopFile)) {
            why = "stop-file";
            break;
        }
        if (o->pace > 0)
            sleepSeconds(t0 + (double)done / o->pace - nowSeconds());
        f = (uint32_t)(nextRandom(&state) % log.files);
        b = (uint32_t)(nextRandom(&state) % log.blocksPerFile);
        /* The intent first: no stamp without its record. */
        makeRecord(rec, KIND_INTENT, seq, f, b, log.id);
        if (writeAll(logFd, rec, RECORD_SIZE, (off_t)(log.recordsOffset + slot * RECORD_SIZE), dev))
            goto out;
        slot++;
        if (o->killAfter && done + 1 == o->killAfter) {
            kill(getpid(), SIGKILL);
            _exit(9);
        }
        makeStamp(buf, log.blockSize, log.id, seq, f, b);
        if (writeAll(fds[f], buf, log.blockSize, (off_t)b * log.blockSize, "a stamp"))
            goto out;
        dirty[f] = 1;
        done++;
        seq++;
        if (o->fsyncEvery && done % o->fsyncEvery == 0 && syncDirty(fds, dirty, log.files, dir))
            goto out;
    }
    if (syncDirty(fds, dirty, log.files, dir))
        goto out;
    t1 = nowSeconds();
    makeRecord(rec, KIND_RUN_END, done ? seq - 1 : 0, (uint32_t)done, 0, log.id);
    if (writeAll(logFd, rec, RECORD_SIZE, (off_t)(log.recordsOffset + slot * RECORD_SIZE), dev) ||
        syncFd(logFd, dev))
        goto out;
    printf("STAMPWRITER run writes=%llu first_seq=%llu last_seq=%llu redone_seq=%llu stopped=%s seconds=%.3f "
           "writes_per_s=%.1f kib_per_s=%.1f\n",
           (unsigned long long)done, (unsigned long long)(done ? first : 0), (unsigned long long)(done ? seq - 1 : 0),
           (unsigned long long)redone, why, t1 - t0, t1 > t0 ? (double)done / (t1 - t0) : 0.0,
           t1 > t0 ? (double)done * log.blockSize / 1024.0 / (t1 - t0) : 0.0);
    rc = 0;
out:
    closeFiles(fds, log.files);
    close(logFd);
    free(log.map);
    free(buf);
    return rc;
}

/* Rewrites random blocks of b-files in DIR (made on the first call) for
 * a time or a count, no log: the write rate alone. */
static int cmdBench(const char *dir, uint64_t files, uint64_t blocks, double seconds, const struct runOptions *o)
{
    int fds[MAX_FILES];
    unsigned char dirty[MAX_FILES];
    unsigned char *buf = NULL;
    char path[4096];
    uint32_t f, b, bs = 0;
    uint64_t done = 0, state;
    int rc = 1;
    double t0, t1 = 0;
    struct stat st;

    memset(fds, -1, sizeof fds);
    memset(dirty, 0, sizeof dirty);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        failErrno(errno, "mkdir %s", dir);
        return 1;
    }
    for (f = 0; f < files; f++) {
        filePath(path, sizeof path, dir, f, 'b');
        fds[f] = open(path, O_RDWR | O_CREAT, 0644);
        if (fds[f] < 0) {
            failErrno(errno, "open %s", path);
            goto out;
        }
        if (f == 0) {
            if (blockSizeOf(fds[0], path, &bs))
                goto out;
            buf = malloc(bs);
            if (!buf) {
                fail("no memory");
                goto out;
            }
        }
        if (fstat(fds[f], &st) != 0) {
            failErrno(errno, "fstat %s", path);
            goto out;
        }
        if (st.st_size != (off_t)blocks * bs) {
            if (ftruncate(fds[f], 0) != 0) {
                failErrno(errno, "truncate %s", path);
                goto out;
            }
            for (b = 0; b < blocks; b++) {
                makeStamp(buf, bs, 0, 0, f, b);
                if (writeAll(fds[f], buf, bs, (off_t)b * bs, path))
                    goto out;
            }
            if (syncFd(fds[f], path))
                goto out;
        }
    }
    state = mix64(o->seeded ? o->seed : 0xBE4C);
    if (state == 0)
        state = 1;
    t0 = nowSeconds();
    for (;;) {
        if (o->writes && done >= o->writes)
            break;
        if (!o->writes && (done & 15) == 0 && nowSeconds() - t0 >= seconds)
            break;
        if (stopRequested(o->stopFile))
            break;
        f = (uint32_t)(nextRandom(&state) % files);
        b = (uint32_t)(nextRandom(&state) % blocks);
        makeStamp(buf, bs, 0, done + 1, f, b);
        if (writeAll(fds[f], buf, bs, (off_t)b * bs, "a bench block"))
            goto out;
        dirty[f] = 1;
        done++;
        if (o->fsyncEvery && done % o->fsyncEvery == 0) {
            uint32_t k;
            for (k = 0; k < files; k++)
                if (dirty[k] && fsync(fds[k]) != 0) {
                    failErrno(errno, "fsync of a bench file");
                    goto out;
                }
            memset(dirty, 0, sizeof dirty);
        }
    }
    for (f = 0; f < files; f++)
        if (dirty[f] && fsync(fds[f]) != 0) {
            failErrno(errno, "fsync of a bench file");
            goto out;
        }
    t1 = nowSeconds();
    printf("STAMPWRITER bench writes=%llu block_size=%u seconds=%.3f writes_per_s=%.1f kib_per_s=%.1f\n",
           (unsigned long long)done, (unsigned)bs, t1 - t0, t1 > t0 ? (double)done / (t1 - t0) : 0.0,
           t1 > t0 ? (double)done * bs / 1024.0 / (t1 - t0) : 0.0);
    rc = 0;
out:
    closeFiles(fds, (uint32_t)files);
    free(buf);
    return rc;
}

static void usage(void)
{
    fprintf(stderr,
            "usage: stampwriter prepare DIR FILES BLOCKS_PER_FILE LOGDEV\n"
            "       stampwriter run DIR LOGDEV [--writes N] [--seed S] [--stop-file F] [--pace W]\n"
            "                       [--fsync-every K] [--kill-after-intent N]\n"
            "       stampwriter bench DIR FILES BLOCKS_PER_FILE SECONDS [--writes N] [--seed S] [--stop-file F]\n"
            "                       [--fsync-every K]\n");
}

/* Options from argv[i] on; 0, or 2 on a usage error. */
static int parseOptions(int argc, char **argv, int i, struct runOptions *o)
{
    uint64_t v;
    for (; i < argc; i++) {
        const char *opt = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : NULL;
        if (!arg) {
            fail("%s needs a value", opt);
            return 2;
        }
        if (strcmp(opt, "--writes") == 0) {
            if (parseU64(arg, 1000000000ull, &o->writes, opt))
                return 2;
        } else if (strcmp(opt, "--seed") == 0) {
            if (parseU64(arg, UINT64_MAX, &o->seed, opt))
                return 2;
            o->seeded = 1;
        } else if (strcmp(opt, "--stop-file") == 0) {
            o->stopFile = arg;
        } else if (strcmp(opt, "--pace") == 0) {
            if (parseU64(arg, 1000000, &v, opt))
                return 2;
            o->pace = (double)v;
        } else if (strcmp(opt, "--kill-after-intent") == 0) {
            if (parseU64(arg, 1000000000ull, &o->killAfter, opt))
                return 2;
        } else if (strcmp(opt, "--fsync-every") == 0) {
            if (parseU64(arg, 1000000000ull, &o->fsyncEvery, opt))
                return 2;
        } else {
            fail("unknown option %s", opt);
            return 2;
        }
        i++;
    }
    return 0;
}

int main(int argc, char **argv)
{
    struct runOptions o;
    uint64_t files, blocks, seconds;
    int r;

    crcInit();
    memset(&o, 0, sizeof o);
    o.writes = 1000;
    o.fsyncEvery = 16;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2) {
        usage();
        return 2;
    }
    if (argc >= 3 && strlen(argv[2]) > 4000) {
        fail("directory name longer than 4000 bytes");
        return 2;
    }
    if (strcmp(argv[1], "prepare") == 0 && argc == 6) {
        if (parseU64(argv[3], MAX_FILES, &files, "FILES") || files < 1 ||
            parseU64(argv[4], MAX_BLOCKS_PER_FILE, &blocks, "BLOCKS_PER_FILE") || blocks < 1) {
            usage();
            return 2;
        }
        return cmdPrepare(argv[2], files, blocks, argv[5]);
    }
    if (strcmp(argv[1], "run") == 0 && argc >= 4) {
        r = parseOptions(argc, argv, 4, &o);
        if (r) {
            usage();
            return r;
        }
        return cmdRun(argv[2], argv[3], &o);
    }
    if (strcmp(argv[1], "bench") == 0 && argc >= 6) {
        o.writes = 0;
        o.fsyncEvery = 0;
        if (parseU64(argv[3], MAX_FILES, &files, "FILES") || files < 1 ||
            parseU64(argv[4], MAX_BLOCKS_PER_FILE, &blocks, "BLOCKS_PER_FILE") || blocks < 1 ||
            files * blocks > MAX_MAP_ENTRIES || parseU64(argv[5], 86400, &seconds, "SECONDS")) {
            usage();
            return 2;
        }
        r = parseOptions(argc, argv, 6, &o);
        if (!r && (o.pace > 0 || o.killAfter)) {
            fail("bench takes no --pace or --kill-after-intent");
            r = 2;
        }
        if (r) {
            usage();
            return r;
        }
        return cmdBench(argv[2], files, blocks, (double)seconds, &o);
    }
    usage();
    return 2;
}
