#include "agent/engine/restorebatch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include <openssl/crypto.h>

#include <algorithm>

#include "runtime/log.h"

/* Most blocks one pwritev takes. */
static const u32 RUN_MAX = IOV_MAX < 1024 ? IOV_MAX : 1024;

void closeRestoreBatch(RestoreBatch *b)
{
    freeBatchDecoder(b->decoder);
    b->decoder = nullptr;
    free(b->items);
    b->items = nullptr;
    if (b->bytes)
        OPENSSL_cleanse(b->bytes, b->size);
    free(b->bytes);
    b->bytes = nullptr;
    free(b->decoded);
    b->decoded = nullptr;
    free(b->iov);
    b->iov = nullptr;
    b->count = 0;
}

int openRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l, u32 blockSize, u32 encrypt,
                     const SessionKey *key, u32 threads)
{
    memset(b, 0, sizeof *b);
    b->blockSize = blockSize;
    b->capacity = l->capacity;
    b->size = l->size ? l->size : 1;
    const size_t n = l->capacity ? l->capacity : 1;
    b->items = (Block *)calloc(n, sizeof(Block));
    b->bytes = (u8 *)malloc(b->size);
    b->decoded = (DecodedBlock *)calloc(n, sizeof(DecodedBlock));
    b->iov = (struct iovec *)calloc(RUN_MAX, sizeof(struct iovec));
    if (!b->items || !b->bytes || !b->decoded || !b->iov) {
        logMessage(0, "couldn't allocate instance of %s", "restore batch copy");
        return 1;
    }
    return newBatchDecoder(blockSize, l->capacity, encrypt, key, threads, &b->decoder);
}

int takeRestoreBatch(RestoreBatch *b, const BlockBatchLayout *l)
{
    b->count = 0;
    if (checkBlockBatch(l->reader, l))
        return 1;
    /* Read once: the child may change the shared record at any time. */
    const u32 count = *(volatile const u32 *)&l->reader->count;
    if (count > l->capacity || count > b->capacity) {
        logMessage(0, "shared block batch invalid: (%u) blocks, room for (%u)", count, l->capacity);
        return 1;
    }
    memcpy(b->items, l->items, (size_t)count * sizeof(Block));
    u64 at = 0;
    for (u32 i = 0; i < count; i++) {
        Block *it = &b->items[i];
        if (it->length > l->slot || at + it->length > l->size || it->data != l->bytes + at) {
            logMessage(0, "shared block batch invalid: block (%u) has length (%u)", i, it->length);
            return 1;
        }
        it->data = b->bytes + at;
        at += it->length;
    }
    memcpy(b->bytes, l->bytes, (size_t)at);
    b->count = count;
    return 0;
}

/* One pwritev (more after a short one) of n blocks from block first on:
 * the blocks not written whole. */
static u32 writeRun(RestoreBatch *b, int fd, const char *device, u32 first, u32 n)
{
    const u64 total = (u64)n * b->blockSize;
    const u64 offset = (u64)first * b->blockSize;
    struct iovec *v = b->iov;
    int left = (int)n;
    u64 done = 0;
    while (done < total) {
        ssize_t w = pwritev(fd, v, left, (off_t)(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int e = w < 0 ? errno : 0;
            logMessage(0, "error writing block to device (%s) error (%i) %llu of %llu bytes written", device, e,
                       (unsigned long long)done, (unsigned long long)total);
            return n - (u32)(done / b->blockSize);
        }
        done += (u64)w;
        size_t rest = (size_t)w;
        while (left > 0 && rest >= v->iov_len) {
            rest -= v->iov_len;
            v++;
            left--;
        }
        if (left > 0 && rest) {
            v->iov_base = (u8 *)v->iov_base + rest;
            v->iov_len -= rest;
        }
    }
    return 0;
}

void writeRestoreBatch(RestoreBatch *b, int fd, const char *device, u64 size, u32 *failed)
{
    const u32 bs = b->blockSize;
    if (decodeBatch(b->decoder, b->items, b->count, b->decoded)) {
        *failed += b->count;
        return;
    }
    u32 first = 0, run = 0;
    u64 low = ~(u64)0, high = 0;
    for (u32 i = 0; i < b->count; i++) {
        const Block *it = &b->items[i];
        const DecodedBlock *d = &b->decoded[i];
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
        if (run && ((u64)first + run != it->blockNum || run == RUN_MAX)) {
            *failed += writeRun(b, fd, device, first, run);
            run = 0;
        }
        if (!run)
            first = it->blockNum;
        low = std::min(low, (u64)it->blockNum * bs);
        high = std::max(high, (u64)it->blockNum * bs + bs);
        b->iov[run].iov_base = const_cast<u8 *>(d->plain);
        b->iov[run].iov_len = bs;
        run++;
    }
    if (run)
        *failed += writeRun(b, fd, device, first, run);
    /* The batch goes to the disk while the next one is decoded, rather
     * than all at the final flush (which still reports any failure). */
    if (low < high)
        sync_file_range(fd, (off64_t)low, (off64_t)(high - low), SYNC_FILE_RANGE_WRITE);
}
