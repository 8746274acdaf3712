#include "agent/engine/restorebatch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "runtime/log.h"

/* Most blocks one pwritev takes. */
static const u32 RUN_MAX = IOV_MAX < 1024 ? IOV_MAX : 1024;

/* The thread that writes one set at a time. */
struct RestoreWriter {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake, done;
    RestoreSet *job;       /* the set being written, null when idle */
    RestoreSet *last;      /* the set written last, its failures not yet logged */
    int fd;
    u32 blockSize;
    bool stop;
};

static void freeSet(RestoreSet *s, u32 size)
{
    free(s->items);
    if (s->bytes)
        OPENSSL_cleanse(s->bytes, size);
    free(s->bytes);
    free(s->decoded);
    free(s->iov);
    free(s->runs);
    free(s->faults);
    memset(s, 0, sizeof *s);
}

static void stopWriter(RestoreBatch *b)
{
    RestoreWriter *w = b->writer;
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stop = true;
    }
    w->wake.notify_all();
    if (w->thread.joinable())
        w->thread.join();
    delete w;
    b->writer = nullptr;
}

void closeRestoreBatch(RestoreBatch *b)
{
    stopWriter(b);
    freeBatchDecoder(b->decoder);
    b->decoder = nullptr;
    for (RestoreSet &s : b->sets)
        freeSet(&s, b->size);
}

int openRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l, u32 blockSize, u32 encrypt,
                     const SessionKey *key, u32 threads)
{
    memset(b, 0, sizeof *b);
    b->blockSize = blockSize;
    b->capacity = l->capacity;
    b->size = l->size ? l->size : 1;
    const size_t n = l->capacity ? l->capacity : 1;
    for (RestoreSet &s : b->sets) {
        s.items = (Block *)calloc(n, sizeof(Block));
        s.bytes = (u8 *)malloc(b->size);
        s.decoded = (DecodedBlock *)calloc(n, sizeof(DecodedBlock));
        s.iov = (struct iovec *)calloc(n, sizeof(struct iovec));
        s.runs = (RestoreRun *)calloc(n, sizeof(RestoreRun));
        s.faults = (RestoreWriteFault *)calloc(n, sizeof(RestoreWriteFault));
        if (!s.items || !s.bytes || !s.decoded || !s.iov || !s.runs || !s.faults) {
            logMessage(0, "couldn't allocate instance of %s", "restore batch copy");
            return 1;
        }
    }
    return newBatchDecoder(blockSize, l->capacity, encrypt, key, threads, &b->decoder);
}

RestoreSet *takenRestoreBatch(RestoreBatch *b)
{
    return &b->sets[b->cur];
}

int takeRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l)
{
    RestoreSet *s = &b->sets[b->cur];
    s->count = 0;
    if (checkBlockBatch(l->reader, l))
        return 1;
    /* Read once: the child may change the shared record at any time. */
    const u32 count = *(volatile const u32 *)&l->reader->count;
    if (count > l->capacity || count > b->capacity) {
        logMessage(0, "shared block batch invalid: (%u) blocks, room for (%u)", count, l->capacity);
        return 1;
    }
    memcpy(s->items, l->items, (size_t)count * sizeof(Block));
    u64 at = 0;
    for (u32 i = 0; i < count; i++) {
        Block *it = &s->items[i];
        if (it->length > l->slot || at + it->length > l->size || it->data != l->bytes + at) {
            logMessage(0, "shared block batch invalid: block (%u) has length (%u)", i, it->length);
            return 1;
        }
        it->data = s->bytes + at;
        at += it->length;
    }
    memcpy(s->bytes, l->bytes, (size_t)at);
    s->count = count;
    return 0;
}

/* The set decoded into slot area a, its faults logged, its good blocks
 * gathered into runs of consecutive blocks. */
static void prepareWrites(RestoreBatch *b, RestoreSet *s, u32 area, const char *device, u64 size, u32 *failed)
{
    const u32 bs = b->blockSize;
    s->runCount = 0;
    s->faultCount = 0;
    if (decodeBatchArea(b->decoder, area, s->items, s->count, s->decoded)) {
        *failed += s->count;
        return;
    }
    u32 used = 0;
    RestoreRun *run = nullptr;
    for (u32 i = 0; i < s->count; i++) {
        const Block *it = &s->items[i];
        const DecodedBlock *d = &s->decoded[i];
        if (d->fault != DECODE_OK) {
            logDecodeFault(it, d, i, bs);
            (*failed)++;
            continue;
        }
        if ((u64)it->blockNum * bs + bs > size) {
            logMessage(0, "block (%u) lies beyond the end of restore destination (%s) of (%llu) bytes",
                       it->blockNum, device, (unsigned long long)size);
            (*failed)++;
            continue;
        }
        if (!run || (u64)run->first + run->count != it->blockNum || run->count == RUN_MAX) {
            run = &s->runs[s->runCount++];
            run->first = it->blockNum;
            run->count = 0;
            run->iovAt = used;
        }
        s->iov[used].iov_base = const_cast<u8 *>(d->plain);
        s->iov[used].iov_len = bs;
        used++;
        run->count++;
    }
}

/* One block on its own (more after a short write); when it cannot be
 * written whole, kept in the set's faults.  Logs nothing. */
static void writeBlock(RestoreSet *s, u32 blockNum, const u8 *data, int fd, u32 bs)
{
    const u64 offset = (u64)blockNum * bs;
    u32 done = 0;
    while (done < bs) {
        ssize_t w = pwrite(fd, data + done, bs - done, (off_t)(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            RestoreWriteFault *f = &s->faults[s->faultCount++];
            f->blockNum = blockNum;
            f->err = w < 0 ? errno : 0;
            f->written = done;
            f->expected = bs;
            return;
        }
        done += (u32)w;
    }
}

/* One run with one pwritev.  When that fails or comes up short, the
 * blocks it did not write whole are written one by one, so that the
 * failing ones are known and the others still written.  Logs nothing. */
static void writeRun(RestoreSet *s, const RestoreRun *r, int fd, u32 bs)
{
    const u64 total = (u64)r->count * bs;
    const struct iovec *v = s->iov + r->iovAt;
    ssize_t w;
    do
        w = pwritev(fd, v, (int)r->count, (off_t)((u64)r->first * bs));
    while (w < 0 && errno == EINTR);
    if (w >= 0 && (u64)w == total)
        return;
    for (u32 k = w > 0 ? (u32)((u64)w / bs) : 0; k < r->count; k++)
        writeBlock(s, r->first + k, (const u8 *)v[k].iov_base, fd, bs);
}

/* The set's runs, then its range started to the disk, so that the final
 * flush is not a whole device's worth. */
static void performWrites(RestoreSet *s, int fd, u32 bs)
{
    u64 low = ~(u64)0, high = 0;
    for (u32 k = 0; k < s->runCount; k++) {
        const RestoreRun *r = &s->runs[k];
        writeRun(s, r, fd, bs);
        low = std::min(low, (u64)r->first * bs);
        high = std::max(high, ((u64)r->first + r->count) * bs);
    }
    if (low < high)
        sync_file_range(fd, (off_t)low, (off_t)(high - low), SYNC_FILE_RANGE_WRITE);
}

/* The set's blocks not written: a line each, in block order, and counted.
 * On the caller's thread. */
static void reportWrites(RestoreSet *s, const char *device, u32 *failed)
{
    RestoreWriteFault *f = s->faults;
    std::stable_sort(f, f + s->faultCount,
                     [](const RestoreWriteFault &a, const RestoreWriteFault &b) { return a.blockNum < b.blockNum; });
    for (u32 i = 0; i < s->faultCount; i++)
        logMessage(0, "error writing block to device (%s) error (%i) %i of %i bytes written", device, f[i].err,
                   (int)f[i].written, (int)f[i].expected);
    *failed += s->faultCount;
    s->faultCount = 0;
}

void writeRestoreBatch(RestoreBatch *b, int fd, const char *device, u64 size, u32 *failed)
{
    finishRestoreWrites(b, device, failed);
    RestoreSet *s = &b->sets[b->cur];
    prepareWrites(b, s, b->cur, device, size, failed);
    performWrites(s, fd, b->blockSize);
    reportWrites(s, device, failed);
}

static void writerLoop(RestoreWriter *w)
{
    for (;;) {
        RestoreSet *s;
        {
            std::unique_lock<std::mutex> hold(w->lock);
            w->wake.wait(hold, [&] { return w->stop || w->job; });
            if (!w->job)
                return;
            s = w->job;
        }
        performWrites(s, w->fd, w->blockSize);
        std::lock_guard<std::mutex> hold(w->lock);
        w->last = s;
        w->job = nullptr;
        w->done.notify_one();
    }
}

/* The writer thread for fd, made once; null (logged) when it cannot be. */
static RestoreWriter *writerFor(RestoreBatch *b, int fd)
{
    if (b->writer)
        return b->writer;
    RestoreWriter *w = new (std::nothrow) RestoreWriter();
    if (!w) {
        logMessage(0, "couldn't allocate instance of %s", "restore writer");
        return nullptr;
    }
    w->job = w->last = nullptr;
    w->fd = fd;
    w->blockSize = b->blockSize;
    w->stop = false;
    /* The writer blocks every signal: the caller's thread takes them. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        w->thread = std::thread(writerLoop, w);
    } catch (const std::system_error &x) {
        logMessage(0, "cannot start the restore's writing thread: %s", x.what());
        delete w;
        w = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    b->writer = w;
    return w;
}

void finishRestoreWrites(RestoreBatch *b, const char *device, u32 *failed)
{
    RestoreWriter *w = b->writer;
    if (!w)
        return;
    RestoreSet *s;
    {
        std::unique_lock<std::mutex> hold(w->lock);
        w->done.wait(hold, [&] { return !w->job; });
        s = w->last;
        w->last = nullptr;
    }
    if (s)
        reportWrites(s, device, failed);
}

void queueRestoreBatch(RestoreBatch *b, int fd, const char *device, u64 size, u32 *failed)
{
    RestoreWriter *w = writerFor(b, fd);
    if (!w || w->fd != fd) {
        writeRestoreBatch(b, fd, device, size, failed);
        return;
    }
    RestoreSet *s = &b->sets[b->cur];
    /* Decoded while the writer still writes the other set. */
    prepareWrites(b, s, b->cur, device, size, failed);
    finishRestoreWrites(b, device, failed);
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->job = s;
    }
    w->wake.notify_one();
    b->cur ^= 1;
}
