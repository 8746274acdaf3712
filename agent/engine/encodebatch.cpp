/*
 * Encodes a batch of digested blocks on a crew of threads, each taking one contiguous stretch.
 * newBatchEncoder opens separate codec streams for every thread except the caller's, which uses
 * the codec's own, then starts the crew. encodeBatch stores the batch in the shared BatchEncoder,
 * splits it into stretches, runs the crew, and then logs any fault from the calling thread. Block
 * i's output lands in slot firstSlot + i of the codec's buffers, so no two stretches write the
 * same bytes.
 */
#include "agent/engine/encodebatch.h"

#include <string.h>

#include <new>
#include <vector>

#include "agent/engine/workcrew.h"
#include "runtime/log.h"

/* One thread's stretch of the batch and how it ended. */
struct Stretch {
    u32 from, to;         /* blocks [from, to) */
    // Reset to null when the stretch starts; it holds the failure message from encodeBlockInto or
    // the raw-copy check.
    const char *fault;    /* null: every block encoded */
    u32 faultBlock;       /* the block number that failed */
};

struct BatchEncoder {
    BlockCodec *codec;
    u32 threads;                       /* encoders, the caller's included */
    std::vector<CodecStreams> streams; /* [0] unused: the caller has the codec's own */
    WorkCrew *crew;
    /* The batch being encoded. */
    Block *blocks;
    u32 firstSlot;
    u8 *comp, *enc, *raw;
    std::vector<u32> bounds;
    std::vector<Stretch> stretches;
};

// For example, 1 core gives 1, 2 cores give 2 (1 raised to 2), 4 cores give 3, and 8 cores give 7
// capped to 3.
u32 batchEncoderThreads(void)
{
    const u32 cpus = usableCores();
    if (cpus == 1)
        return 1;
    u32 n = cpus - 1;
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
        // Computed in size_t so that slot times the slot size cannot overflow 32 bits.
        const size_t slot = (size_t)e->firstSlot + i;
        u8 *compAt = e->comp ? e->comp + slot * compSlot : nullptr;
        u8 *encAt = e->enc ? e->enc + slot * encSlot : nullptr;
        if (encodeBlockInto(c, s, b, compAt, encAt, &st->fault)) {
            st->faultBlock = b->blockNum;
            return;
        }
        // Only a block that goes out neither compressed nor encrypted is copied, and it must fill
        // exactly one blockSize slot; b->data then points at the copy.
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

/* Stretch index of the batch: the caller's (0) with the codec's own
 * streams, a worker's with its own. */
static void encodeWork(void *context, u32 index)
{
    BatchEncoder *e = (BatchEncoder *)context;
    CodecStreams *s = index == 0 ? &e->codec->own : &e->streams[index];
    encodeStretch(e, s, &e->stretches[index]);
}

void freeBatchEncoder(BatchEncoder *e)
{
    if (!e)
        return;
    freeWorkCrew(e->crew);
    // Starts at 1 because streams[0] is never opened. The crew is freed first.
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
    e->crew = nullptr;
    e->streams.resize(e->threads);
    for (u32 i = 1; i < e->threads; i++) {
        if (openCodecStreams(codec, &e->streams[i])) {
            // Shrinking to i leaves only the streams opened so far for freeBatchEncoder to close.
            e->streams.resize(i);
            freeBatchEncoder(e);
            return 1;
        }
    }
    if (newWorkCrew(e->threads, encodeWork, e, "an encoding thread", &e->crew)) {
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
    // Written this way so that firstSlot + n cannot overflow. For example, with blocksPerRun 16,
    // firstSlot 12 and n 5, 5 > 4 is refused.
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

    const u32 stretches = splitIntoStretches(n, e->threads, &e->bounds);
    e->stretches.clear();
    for (u32 t = 0; t < stretches; t++)
        e->stretches.push_back(Stretch{e->bounds[t], e->bounds[t + 1], nullptr, 0});
    runWorkCrew(e->crew, stretches);

    // Stretches are checked in order, so only the fault of the lowest failing stretch is logged.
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
