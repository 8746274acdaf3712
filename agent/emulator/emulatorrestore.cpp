/*
 * The emulator's side of a block restore: the data child reads a stored
 * backup chain from the test data directory instead of the socket and
 * hands its blocks, as stored, to the privileged process (emulator.h).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent/conn/waits.h"
#include "agent/emulator/emulator.h"
#include "agent/emulator/emulatorfiles.h"
#include "agent/engine/restore.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"

/* Map entries read at a time in block order. */
static const u32 MAP_READ_ENTRIES = EMULATOR_WRITER_BYTES / MAP_ENTRY_BYTES;
/* Records a data file's read window holds. */
static const u32 BLOCK_WINDOW_RECORDS = 64;

// Allocates arrays for count sets, with every fd set to -1. *out is set as soon as the struct
// exists, so the caller can pass it to closeRestoreFiles after any failure.
int newRestoreFiles(RestoreFiles **out, u32 count)
{
    *out = nullptr;
    if (count == 0) {
        logMessage(0, "newRestoreFiles called with 0 number of files");
        return 1;
    }
    RestoreFiles *f = (RestoreFiles *)allocZeroedInstance(sizeof(RestoreFiles), "RestoreFiles");
    if (!f)
        return 1;
    *out = f;
    f->count = count;
    f->dataFiles = (int *)allocInstance(count * sizeof(int), "RestoreFiles dataFiles array");
    f->idxFiles = (int *)allocInstance(count * sizeof(int), "RestoreFiles idxFiles array");
    f->mapFiles = (int *)allocInstance(count * sizeof(int), "RestoreFiles mapFiles array");
    f->mapFiles2 = (int *)allocInstance(count * sizeof(int), "RestoreFiles mapFiles array");
    f->idxHeaders = (IDXHeader *)allocZeroedInstance(count * sizeof(IDXHeader), "RestoreFiles IDXHeader array");
    f->mapHeaders = (MapHeader *)allocZeroedInstance(count * sizeof(MapHeader), "RestoreFiles MapHeader array");
    f->blockReaders =
        (BlockReader **)allocZeroedInstance(count * sizeof(BlockReader *), "RestoreFiles BlockReader pointer array");
    f->ieGetters =
        (IEGetter **)allocZeroedInstance(count * sizeof(IEGetter *), "RestoreFiles IEGetter pointer array");
    f->meReaders =
        (MEReader **)allocZeroedInstance(count * sizeof(MEReader *), "RestoreFiles MEReader pointer array");
    f->meGetters =
        (MEGetter **)allocZeroedInstance(count * sizeof(MEGetter *), "RestoreFiles MEGetter pointer array");
    if (!f->dataFiles || !f->idxFiles || !f->mapFiles || !f->mapFiles2 || !f->idxHeaders || !f->mapHeaders ||
        !f->blockReaders || !f->ieGetters || !f->meReaders || !f->meGetters) {
        // A count of 0 makes closeRestoreFiles skip its per-set loop, which would otherwise close
        // fds not yet set to -1.
        f->count = 0;
        return 1;
    }
    for (u32 i = 0; i < count; i++)
        f->dataFiles[i] = f->idxFiles[i] = f->mapFiles[i] = f->mapFiles2[i] = -1;
    return 0;
}

int closeRestoreFiles(RestoreFiles *f)
{
    // Accepts null, so failure paths can call it without checking.
    if (!f)
        return 0;
    int rc = 0;
    for (u32 i = 0; i < f->count; i++) {
        freeBlockReader(f->blockReaders[i]);
        freeIEGetter(f->ieGetters[i]);
        freeMEReader(f->meReaders[i]);
        freeMEGetter(f->meGetters[i]);
        // Every close is attempted, and any one failing makes the result 1.
        rc |= closeFd(f->dataFiles[i], "data file") ? 1 : 0;
        rc |= closeFd(f->idxFiles[i], "IDX file") ? 1 : 0;
        rc |= closeFd(f->mapFiles[i], "map file") ? 1 : 0;
        rc |= closeFd(f->mapFiles2[i], "map file") ? 1 : 0;
    }
    free(f->dataFiles);
    free(f->idxFiles);
    free(f->mapFiles);
    free(f->mapFiles2);
    free(f->idxHeaders);
    free(f->mapHeaders);
    free(f->blockReaders);
    free(f->ieGetters);
    free(f->meReaders);
    free(f->meGetters);
    free(f);
    return rc;
}

static int openSetFile(int *fd, const char *what, const char *name, const char *suffix, const char *ext)
{
    char path[EMULATOR_PATH_SIZE];
    if (emulatorPath(path, what, emulatorDirs.childDataDir, name, suffix, ext))
        return 1;
    *fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    return 0;
}

int addRestoreFile(RestoreFiles *f, const char *name, u32 number)
{
    // number indexes the arrays, so it must be below count.
    if (!f || number >= f->count) {
        logMessage(0, "error adding restore file incremental number (%i) exceeds RestoreFiles capacity (%i)",
                   (int)number, f ? (int)f->count : 0);
        return 1;
    }
    char suffix[EMULATOR_SUFFIX_SIZE];
    if (setSuffix(suffix, number))
        return 1;
    const u32 i = number;
    // The map is opened twice, one fd for the sequential MEReader and one for the MEGetter's
    // lookups by block, so each keeps its own file offset.
    if (openSetFile(&f->mapFiles[i], "restore file", name, suffix, "map") ||
        openSetFile(&f->mapFiles2[i], "restore file", name, suffix, "map") ||
        openSetFile(&f->idxFiles[i], "restore file", name, suffix, "idx") ||
        openSetFile(&f->dataFiles[i], "restore data file", name, suffix, "data"))
        return 1;
    MapHeader again;
    if (readMapHeader(&f->mapHeaders[i], f->mapFiles[i]) || readMapHeader(&again, f->mapFiles2[i])) {
        logMessage(0, "error reading Map file header");
        return 1;
    }
    // Example: a sda.3.map whose header names set 2 is refused.
    if (f->mapHeaders[i].setID != number) {
        logMessage(0, "map file of backup (%u) names backup (%u)", number, f->mapHeaders[i].setID);
        return 1;
    }
    if (newMEReader(&f->meReaders[i], f->mapFiles[i], MAP_READ_ENTRIES) ||
        newMEGetter(&f->meGetters[i], f->mapFiles2[i], EMULATOR_WRITER_BYTES))
        return 1;
    IDXHeader *h = &f->idxHeaders[i];
    if (readIDXHeader(h, f->idxFiles[i])) {
        logMessage(0, "error reading IDX file header");
        return 1;
    }
    // The idx fd goes back to offset 0 before the getter takes it.
    if (lseek(f->idxFiles[i], 0, SEEK_SET) != 0 || newIEGetter(&f->ieGetters[i], f->idxFiles[i], EMULATOR_WRITER_BYTES))
        return 1;
    // Sizes the window for BLOCK_WINDOW_RECORDS full-size records, adding 8 bytes per record when
    // encType is 1. Example: blockSize 4096 and encType 0 give 64 * (4096 +
    // BLOCK_RECORD_HEADER_SIZE).
    const u32 record = (u32)h->blockSize + BLOCK_RECORD_HEADER_SIZE + (h->encType == 1 ? 8u : 0u);
    if (checkDataFileMagic(f->dataFiles[i]) ||
        newBlockReader(&f->blockReaders[i], f->dataFiles[i], BLOCK_WINDOW_RECORDS * record))
        return 1;
    return 0;
}

int openRestoreIncrementalTestFiles(const char *name, u32 n, RestoreFiles **out)
{
    // Refusing 0x80000000 and above also keeps n + 1 from wrapping to 0 at 0xFFFFFFFF.
    if ((s32)n < 0) {
        logMessage(0, "incremental number (%u) invalid", n);
        return 1;
    }
    // Set n needs every set from 0 to n; n of 2 opens the seed, 1 and 2.
    if (newRestoreFiles(out, n + 1))
        return 1;
    for (u32 i = 0; i <= n; i++)
        if (addRestoreFile(*out, name, i))
            return 1;
    return 0;
}

int openRestoreSeedTestFiles(const char *name, RestoreFiles **out)
{
    return openRestoreIncrementalTestFiles(name, 0, out);
}

/* Block b of set k, whose map entry is me, into the batch. */
static int readSetBlock(AgentRChildProp *c, RestoreFiles *f, u32 k, u32 b, const MapEntry *me, int older)
{
    IDXEntry ie;
    // The map entry's idx offset and the block number both go to getIE.
    if (getIE(&ie, f->ieGetters[k], me->idxFileOffset, b)) {
        logMessage(0, "%s", older ? "error reading idx entry from older incremental" : "error reading idx entry");
        return 1;
    }
    Block blk;
    memset(&blk, 0, sizeof blk);
    if (readBlock(&ie, &blk, f->blockReaders[k])) {
        logMessage(0, "error reading block");
        return 1;
    }
    if (addBufferBlock(c->shm->batch, &blk, c)) {
        logMessage(0, "error reading block (%u) into BlockBufferReader", b);
        return 1;
    }
    return 0;
}

/* Every used block of set n, from the set that holds it. */
static int sendStoredBlocks(AgentRChildProp *c, RestoreFiles *f, u32 n)
{
    const RestoreRequest *req = c->request;
    const MapHeader *top = &f->mapHeaders[n];
    for (u32 k = 0; k <= n; k++)
        if (f->idxHeaders[k].blockSize != req->blockSize || f->mapHeaders[k].partitionSize != top->partitionSize) {
            logMessage(0, "backup (%u) of blocks of (%u) bytes and (%u) blocks does not fit this restore", k,
                       f->idxHeaders[k].blockSize, f->mapHeaders[k].partitionSize);
            return 1;
        }
    // Walks set n's map in order, reading one entry per block number b; blocks with MAP_NO_SET are
    // skipped.
    for (u32 b = 0; b < top->partitionSize; b++) {
        MapEntry me;
        if (readME(&me, f->meReaders[n])) {
            logMessage(0, "error reading map entry");
            return 1;
        }
        if (me.setID == MAP_NO_SET)
            continue;
        if (me.setID == n) {
            if (readSetBlock(c, f, n, b, &me, 0))
                return 1;
            continue;
        }
        const u32 k = me.setID;
        MapEntry older;
        // duplicateEntry copies the holding set's ID, so the older set's own entry must name that
        // set itself. A k above n, or a mismatch, fails.
        if (k > n || getME(&older, f->meGetters[k], b) || older.setID != k) {
            logMessage(0, "error getting map entry from older incremental");
            return 1;
        }
        if (readSetBlock(c, f, k, b, &older, 1))
            return 1;
    }
    // Sends whatever is still buffered after the last block.
    if (flushBlockBufferReader(c->shm->batch, c)) {
        logMessage(0, "error flushing BufferBlock");
        return 1;
    }
    return 0;
}

static int restoreStoredChain(AgentRChildProp *c, u32 n)
{
    u32 code = 0;
    // Nothing is opened until the parent sends PROT_REQUEST_OK.
    if (waitForParentInput(c->pipes) || readCodeFromParent(c->pipes, &code) || code != PROT_REQUEST_OK) {
        logMessage(0, "restore aborted by parent");
        return 1;
    }
    char name[EMULATOR_NAME_SIZE];
    RestoreFiles *f = nullptr;
    BlockBufferReader *batch = c->shm->batch;
    // Starts from an empty batch.
    resetBlockBufferReader(batch);
    int rc = emulatorDeviceName(c->request->fromBUDevice, name);
    if (rc == 0 && openRestoreIncrementalTestFiles(name, n, &f)) {
        logMessage(0, "error opening restore files");
        rc = 1;
    }
    if (rc == 0)
        rc = sendStoredBlocks(c, f, n);
    // Also reached with f null when the device name failed, and with a partly opened f.
    if (closeRestoreFiles(f)) {
        logMessage(0, "error closing restore files");
        rc = 1;
    }
    if (rc) {
        /* Nothing read after the failure reaches the device. */
        resetBlockBufferReader(batch);
        tellParent(c->pipes, PROT_ERROR_CLOSING);
        return 1;
    }
    if (tellParent(c->pipes, PROT_CHILD_FINISHED))
        return 1;
    /* The parent finishes the device, then tells the child to go. */
    waitForParentInput(c->pipes);
    return 0;
}

int testSeedRestoreBlocksCallBack(AgentRChildProp *c)
{
    // A seed restore is the chain of set 0 alone.
    return restoreStoredChain(c, 0);
}

int testIncrementalRestoreBlocksCallBack(AgentRChildProp *c)
{
    // incrementalID names the top set, and every set below it is opened as well.
    return restoreStoredChain(c, c->request->incrementalID);
}
