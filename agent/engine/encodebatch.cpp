#include "agent/engine/encodebatch.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/log.h"

/* A thread takes at least this many blocks: below it, waking a thread
 * costs more than it saves. */
static const u32 MIN_STRETCH = 8;

/* One thread's stretch of the batch and how it ended. */
struct Stretch {
    u32 from, to;         /* blocks [from, to) */
    const char *fault;    /* null: every block encoded */
    u32 faultBlock;       /* the block number that failed */
};

struct BatchEncoder {
    BlockCodec *codec;
    u32 threads;                       /* encoders, the caller's included */
    std::vector<CodecStreams> streams; /* [0] unused: the caller has the codec's own */
    std::vector<std::thread> workers;  /* threads - 1 */
    std::mutex lock;
    std::condition_variable start, finished;
    u64 generation;                    /* one more for each batch */
    u32 pending;                       /* workers still at this batch */
    bool stop;
    /* The batch being encoded. */
    Block *blocks;
    u32 firstSlot;
    u8 *comp, *enc, *raw;
    std::vector<Stretch> stretches;
};

u32 batchEncoderThreads(void)
{
    cpu_set_t set;
    long cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    if (cpus <= 0)
        cpus = 1;
    if (cpus == 1)
        return 1;
    u32 n = (u32)cpus - 1;
    if (n < 2)
        n = 2;
    return n > 3 ? 3 : n;
}

/* Encodes one stretch with the given streams. */
static void encodeStretch(BatchEncoder *e, CodecStreams *s, Stretch *st)
{
    const BlockCodec *c = e->codec;
    const u32 compSlot = codecCompSlot(c), encSlot = codecEncSlot(c), bs = c->blockSize;
    st->fault = nullptr;
    for (u32 i = st->from; i < st->to; i++) {
        Block *b = &e->blocks[i];
        const size_t slot = (size_t)e->firstSlot + i;
        u8 *compAt = e->comp ? e->comp + slot * compSlot : nullptr;
        u8 *encAt = e->enc ? e->enc + slot * encSlot : nullptr;
        if (encodeBlockInto(c, s, b, compAt, encAt, &st->fault)) {
            st->faultBlock = b->blockNum;
            return;
        }
        if (e->raw && !b->compressed && !c->encrypt) {
            if (b->length != bs) {
                st->fault = "raw block does not fit its slot";
                st->faultBlock = b->blockNum;
                return;
            }
            u8 *copy = e->raw + slot * bs;
            memcpy(copy, b->data, bs);
            b->data = copy;
        }
    }
}

static void workerLoop(BatchEncoder *e, u32 index)
{
    u64 seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(e->lock);
            e->start.wait(hold, [&] { return e->stop || e->generation != seen; });
            if (e->stop)
                return;
            seen = e->generation;
        }
        if (index < e->stretches.size())
            encodeStretch(e, &e->streams[index], &e->stretches[index]);
        std::lock_guard<std::mutex> hold(e->lock);
        if (--e->pending == 0)
            e->finished.notify_one();
    }
}

static void stopWorkers(BatchEncoder *e)
{
    {
        std::lock_guard<std::mutex> hold(e->lock);
        e->stop = true;
    }
    e->start.notify_all();
    for (std::thread &t : e->workers)
        t.join();
    e->workers.clear();
}

void freeBatchEncoder(BatchEncoder *e)
{
    if (!e)
        return;
    stopWorkers(e);
    for (size_t i = 1; i < e->streams.size(); i++)
        closeCodecStreams(&e->streams[i]);
    delete e;
}

int newBatchEncoder(BlockCodec *codec, u32 threads, BatchEncoder **out)
{
    *out = nullptr;
    BatchEncoder *e = new (std::nothrow) BatchEncoder();
    if (!e) {
        logMessage(0, "couldn't allocate instance of %s", "batch encoder");
        return 1;
    }
    e->codec = codec;
    e->threads = threads ? threads : 1;
    e->generation = 0;
    e->pending = 0;
    e->stop = false;
    e->streams.resize(e->threads);
    for (u32 i = 1; i < e->threads; i++) {
        if (openCodecStreams(codec, &e->streams[i])) {
            e->streams.resize(i);
            freeBatchEncoder(e);
            return 1;
        }
    }
    /* The workers block every signal: the caller's thread takes them. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int failed = 0;
    try {
        for (u32 i = 1; i < e->threads; i++)
            e->workers.emplace_back(workerLoop, e, i);
    } catch (const std::system_error &x) {
        logMessage(0, "cannot start an encoding thread: %s", x.what());
        failed = 1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed) {
        freeBatchEncoder(e);
        return 1;
    }
    *out = e;
    return 0;
}

int encodeBatch(BatchEncoder *e, Block *blocks, u32 n, u32 firstSlot, u8 *raw)
{
    BlockCodec *c = e->codec;
    if (n == 0)
        return 0;
    if (firstSlot > c->blocksPerRun || n > c->blocksPerRun - firstSlot) {
        logMessage(0, "batch of (%u) blocks from slot (%u) does not fit a run of (%u)", n, firstSlot,
                   c->blocksPerRun);
        return 1;
    }
    e->blocks = blocks;
    e->firstSlot = firstSlot;
    e->comp = c->compress ? c->compBuf.data : nullptr;
    e->enc = c->encrypt ? c->encBuf.data : nullptr;
    e->raw = raw;

    u32 used = (n + MIN_STRETCH - 1) / MIN_STRETCH;
    if (used > e->threads)
        used = e->threads;
    const u32 each = (n + used - 1) / used;
    e->stretches.clear();
    for (u32 from = 0; from < n; from += each)
        e->stretches.push_back(Stretch{from, from + each < n ? from + each : n, nullptr, 0});

    if (e->workers.empty() || e->stretches.size() == 1) {
        encodeStretch(e, &c->own, &e->stretches[0]);
    } else {
        {
            std::lock_guard<std::mutex> hold(e->lock);
            e->pending = (u32)e->workers.size();
            e->generation++;
        }
        e->start.notify_all();
        encodeStretch(e, &c->own, &e->stretches[0]);
        std::unique_lock<std::mutex> hold(e->lock);
        e->finished.wait(hold, [&] { return e->pending == 0; });
    }

    for (const Stretch &st : e->stretches) {
        if (st.fault) {
            logMessage(0, "%s (block %u)", st.fault, st.faultBlock);
            return 1;
        }
    }
    if (c->compress && getDebugLevel() >= 4)
        for (u32 i = 0; i < n; i++)
            if (!blocks[i].compressed)
                logDebug(4, "deflating block saved NO space!");
    return 0;
}
