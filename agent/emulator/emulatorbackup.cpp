/*
 * The emulator's side of a block backup: the data child's handlers write
 * the backup into the test data directory instead of sending it
 * (emulator.h).  The backup being written lives in this file's state, one
 * backup per data child.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent/emulator/emulator.h"
#include "agent/emulator/emulatorfiles.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/backupshared.h"
#include "agent/proto/protocol.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace {

// Indexes for the three files of a backup. FILES is their count and sizes every array below, so
// any new kind must go before FILES.
enum { DATA_FILE, IDX_FILE, MAP_FILE, FILES };

const char *const EXTENSIONS[FILES] = {"data", "idx", "map"};
const char *const PATH_WHAT[FILES] = {"data file", "idx file", "map file"};

// The state of the one backup being written, reached by the handlers only through bk. Each fd is
// -1 while closed. The temp and final names are both filled in before any file is opened.
struct BackupFiles {
    // Set to 1 before the first open, and back to 0 once the temps are deleted or renamed.
    // deleteTempFiles unlinks nothing while it is 0.
    int open;                                /* the info callback made the files */
    u32 setID;
    int fd[FILES];
    char temp[FILES][EMULATOR_PATH_SIZE];    /* name.TEMP.* */
    char final[FILES][EMULATOR_PATH_SIZE];   /* name.seed.* or name.N.* */
    MapHeader mapHeader;
    IDXHeader idxHeader;
    IEWriter *ie;
    MEWriter *me;
    int lastMapFd;                           /* the previous backup's map, -1 for a seed */
    MEGetter *lastMap;
    u64 dataOffset;                          /* where the next record goes */
    u64 idxOffset;                           /* where the next index entry goes */
    u32 stored;                              /* records written */
    u32 lastBlock;
};

// Starts with nothing open: every fd is -1, and the writers and the getter are null.
BackupFiles bk = {0, 0, {-1, -1, -1}, {}, {}, {}, {}, nullptr, nullptr, -1, nullptr, 0, 0, 0, 0};

// Frees the getter before closing bk.lastMapFd, the fd it was built on.
void closeLastMap()
{
    freeMEGetter(bk.lastMap);
    bk.lastMap = nullptr;
    closeFd(bk.lastMapFd, "last map file");
    bk.lastMapFd = -1;
}

/* Frees the writers (without flushing) and closes every file. */
void closeBackupFiles()
{
    freeIEWriter(bk.ie);
    bk.ie = nullptr;
    freeMEWriter(bk.me);
    bk.me = nullptr;
    closeLastMap();
    for (int i = 0; i < FILES; i++) {
        closeFd(bk.fd[i], PATH_WHAT[i]);
        bk.fd[i] = -1;
    }
}

/* The temporary files go; 0 when every one that was there went. */
int deleteTempFiles()
{
    static const char *const why[FILES] = {
        "error deleting tmp data file (%s) from failed backup",
        "error deleting tmp idx file (%s) from failed backup",
        "error deleting tmp map file (%s) from failed backup",
    };
    int rc = 0;
    // Closes even when open is 0, so a failure before any temp file exists still releases the
    // writers and the last map.
    closeBackupFiles();
    if (!bk.open)
        return 0;
    for (int i = 0; i < FILES; i++)
        if (unlink(bk.temp[i]) != 0 && errno != ENOENT) {
            logErrno(0, errno, why[i], bk.temp[i]);
            rc = 1;
        }
    bk.open = 0;
    return rc;
}

/* A handler's failure: nothing of the backup stays, the parent is told. */
int backupFailed(AgentBUChildProp *c, const char *why)
{
    if (why)
        logMessage(0, "%s", why);
    if (bk.open)
        logMessage(0, "backup failed, deleting temp files");
    // Deletes first, so no temp file remains by the time the parent reads PROT_ERROR_CLOSING.
    deleteTempFiles();
    tellParent(c->pipes, PROT_ERROR_CLOSING);
    // Always 1, so a handler can end with return backupFailed(...).
    return 1;
}

// Example: name sda and set 3 give childDataDir/sda.TEMP.map as the temp and
// childDataDir/sda.3.map as the final name; set 0 gives sda.seed.*.
int openTempFiles(const char *name, u32 setID)
{
    char suffix[EMULATOR_SUFFIX_SIZE];
    if (setSuffix(suffix, setID))
        return 1;
    for (int i = 0; i < FILES; i++)
        if (emulatorPath(bk.temp[i], PATH_WHAT[i], emulatorDirs.childDataDir, name, "TEMP", EXTENSIONS[i]) ||
            emulatorPath(bk.final[i], PATH_WHAT[i], emulatorDirs.childDataDir, name, suffix, EXTENSIONS[i]))
            return 1;
    // open is set only once every name fits and before any open(). A later open failure then still
    // leaves deleteTempFiles the names of the files already created.
    bk.open = 1;
    for (int i = 0; i < FILES; i++) {
        // O_TRUNC empties a TEMP file of the same device left by an earlier run.
        bk.fd[i] = open(bk.temp[i], O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (bk.fd[i] < 0) {
            logErrno(0, errno, "failed to open(%s)", bk.temp[i]);
            return 1;
        }
    }
    return 0;
}

/* The previous backup's map: the seed's for backup 1, else N-1's. */
int openLastMap(const char *name, u32 setID)
{
    // Called only with setID above 0, so setID - 1 does not wrap. Set 1 reads sda.seed.map, and
    // set 4 reads sda.3.map.
    char suffix[EMULATOR_SUFFIX_SIZE], path[EMULATOR_PATH_SIZE];
    if (setSuffix(suffix, setID - 1) ||
        emulatorPath(path, "last map file", emulatorDirs.childDataDir, name, suffix, "map"))
        return 1;
    bk.lastMapFd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (bk.lastMapFd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    MapHeader last;
    if (readMapHeader(&last, bk.lastMapFd)) {
        logMessage(0, "error reading last Map file header");
        return 1;
    }
    // Entries are looked up by block number, so the map of a device with another block count
    // cannot answer for this one.
    if (last.partitionSize != bk.mapHeader.partitionSize) {
        logMessage(0, "last map file (%s) holds (%u) blocks, the device (%u)", path, last.partitionSize,
                   bk.mapHeader.partitionSize);
        return 1;
    }
    // The getter keeps using bk.lastMapFd; closeLastMap releases both.
    return newMEGetter(&bk.lastMap, bk.lastMapFd, EMULATOR_WRITER_BYTES);
}

int startBackupFiles(AgentBUChildProp *c)
{
    const BURequest *req = c->request;
    const AgentBU_SHM_Prop *shm = c->shm;
    char name[EMULATOR_NAME_SIZE];
    bk.setID = req->setID;
    bk.stored = 0;
    memset(&bk.mapHeader, 0, sizeof bk.mapHeader);
    bk.mapHeader.dirty = 1;
    bk.mapHeader.setID = req->setID;
    bk.mapHeader.partitionSize = shm->fsBlockCount;
    // The block size must fit the u16 idxHeader.blockSize written below, and 0 is refused.
    if (shm->blockSize == 0 || shm->blockSize > 0xFFFF) {
        logMessage(0, "block size (%u) cannot be stored", shm->blockSize);
        return 1;
    }
    if (emulatorDeviceName(req->buDevice, name) || openTempFiles(name, req->setID))
        return 1;
    // A seed (setID 0) opens no previous map. bk.lastMap stays null, so duplicateEntry refuses any
    // duplicate block in a seed.
    if (req->setID > 0 && openLastMap(name, req->setID))
        return 1;

    if (writeDataFileMagic(bk.fd[DATA_FILE]))
        return 1;
    // Records start right after the magic. Every later record's offset grows from this value in
    // testFileBlockWriter.
    bk.dataOffset = 4;
    if (writeMapHeader(&bk.mapHeader, bk.fd[MAP_FILE]) ||
        newMEWriter(&bk.me, EMULATOR_WRITER_BYTES / MAP_ENTRY_BYTES, bk.fd[MAP_FILE], shm->fsBlockCount))
        return 1;
    memset(&bk.idxHeader, 0, sizeof bk.idxHeader);
    bk.idxHeader.dirty = 1;
    bk.idxHeader.setID = req->setID;
    bk.idxHeader.encType = (u16)req->encrypt;
    bk.idxHeader.compType = req->compress ? 1 : 0;
    bk.idxHeader.blockSize = (u16)shm->blockSize;
    bk.idxHeader.IDXEntrySize = IDX_ENTRY_BYTES;
    // At this point only the magic is counted. finishBackupFiles writes the final dataOffset here.
    bk.idxHeader.dataFileSize = bk.dataOffset;
    if (writeIDXHeader(&bk.idxHeader, bk.fd[IDX_FILE]) ||
        newIEWriter(&bk.ie, EMULATOR_WRITER_BYTES / IDX_ENTRY_BYTES, bk.fd[IDX_FILE]))
        return 1;
    // The first index entry follows the header. Entry i then sits at IDX_HEADER_BYTES + i *
    // IDX_ENTRY_BYTES.
    bk.idxOffset = IDX_HEADER_BYTES;
    return 0;
}

/* The previous backup's set for a block this one leaves out as unchanged. */
int duplicateEntry(u32 blockNum, MapEntry *me)
{
    // Copies the setID from the previous map instead of naming setID - 1. A map entry therefore
    // always names the set that holds the block's record, whatever chain led to it. A previous
    // entry of MAP_NO_SET means the block was never stored, and is refused.
    MapEntry last;
    if (!bk.lastMap || getME(&last, bk.lastMap, blockNum) || last.setID == MAP_NO_SET) {
        logMessage(0, "failed to get map entry from last backup for duplicate block");
        return 1;
    }
    me->setID = last.setID;
    // All ones stands in for an idx offset, because the record's offset lives in the map of set
    // last.setID. testFileBlockWriter never stores an offset this high.
    me->idxFileOffset = 0xFFFFFFFFu;
    me->blockNum = blockNum;
    return 0;
}

/* The duplicate map the block pass leaves at the response: each used block
 * it did not send is unchanged since the previous backup. */
int addDuplicateMap(const AgentBU_SHM_Prop *shm)
{
    const UserBlockMap *dup = &shm->dupMap;
    if (!dup->map || dup->mapLen == 0)
        return 0;
    // A bitmap longer than the device would name blocks that the previous map has no entry for.
    if (dup->mapLen > bk.mapHeader.partitionSize) {
        logMessage(0, "duplicate map of (%u) blocks for a device of (%u)", dup->mapLen, bk.mapHeader.partitionSize);
        return 1;
    }
    for (u32 b = 0; b < dup->mapLen; b++) {
        // Bit b % 8 of byte b / 8, lowest bit first: block 10 is bit 2 of byte 1.
        if (!((dup->map[b / 8] >> (b % 8)) & 1))
            continue;
        MapEntry me;
        if (duplicateEntry(b, &me))
            return 1;
        if (addME(&me, bk.me)) {
            logMessage(0, "failed to write Map entry");
            return 1;
        }
    }
    return 0;
}

/* Writes, flushes, marks clean and syncs the three files. */
int finishBackupFiles(const AgentBU_SHM_Prop *shm)
{
    // Duplicates are added before the map writer flushes, so their entries are written with the
    // rest.
    if (addDuplicateMap(shm))
        return 1;
    bk.idxHeader.dirty = 0;
    // dirtyBlocks counts only the records stored in this set, not the duplicates.
    bk.idxHeader.dirtyBlocks = bk.stored;
    bk.idxHeader.dataFileSize = bk.dataOffset;
    if (flushIEWriter(bk.ie)) {
        logMessage(0, "error flushing IDX entry writer");
        return 1;
    }
    // The header fields reach the file only after the entries are flushed, so a clean idx header
    // never sits over entries still held in memory.
    if (setIDXDirtyBlocks(bk.fd[IDX_FILE], &bk.idxHeader) || setIDXDataFileSize(bk.fd[IDX_FILE], &bk.idxHeader) ||
        setIDXDirty(bk.fd[IDX_FILE], &bk.idxHeader)) {
        logMessage(0, "error setting value in IDX header");
        return 1;
    }
    if (flushMEWriter(bk.me)) {
        logMessage(0, "error flushing Map entry writer");
        return 1;
    }
    // The map is marked clean only after its entries are flushed.
    bk.mapHeader.dirty = 0;
    if (setMapDirty(bk.fd[MAP_FILE], &bk.mapHeader)) {
        logMessage(0, "error setting value in Map header");
        return 1;
    }
    // All three files are synced before saveBackupFiles gives any of them its final name.
    for (int i = 0; i < FILES; i++)
        if (fsync(bk.fd[i]) != 0) {
            logErrno(0, errno, "error syncing (%s)", bk.temp[i]);
            return 1;
        }
    return 0;
}

/* The three files to their final names; a failure takes back the ones
 * already renamed, so that no part of a failed backup looks stored. */
int saveBackupFiles()
{
    static const char *const why[FILES] = {
        "error saving data file (%s) to (%s)",
        "error saving idx file (%s) to (%s)",
        "error saving map file (%s) to (%s)",
    };
    // Closed before renaming. closeBackupFiles frees the writers without flushing, which is safe
    // because finishBackupFiles already flushed them.
    closeBackupFiles();
    // Renames data, then idx, then map. If the map rename fails, the finals for data and idx are
    // unlinked. bk.open stays 1, so the deleteTempFiles in backupFailed still removes the temps
    // not yet renamed.
    for (int i = 0; i < FILES; i++) {
        if (rename(bk.temp[i], bk.final[i]) == 0)
            continue;
        logErrno(0, errno, why[i], bk.temp[i], bk.final[i]);
        for (int k = 0; k < i; k++)
            unlink(bk.final[k]);
        return 1;
    }
    bk.open = 0;
    return 0;
}

}  // namespace

// Points the request's hooks at the handlers here. Keep-alives are accepted and ignored, and a
// sum-file request always fails.
void setEmulatorBackupCallBacks(BURequest *req)
{
    req->blockWriteCallBack = testBlockWriteCallBack;
    req->buInfoCallBack = testBUInfoCallBack;
    req->buResponseCallBack = testBUResponseCallBack;
    req->restoreSumFileCallBack = testSumFileCallBack;
    req->errorExitCallBack = testErrorExitCallBack;
    req->keepAliveCallBack = testNullCallBack;
}

int testBUInfoCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    if (startBackupFiles(c))
        return backupFailed(c, nullptr);
    // The parent gets PROT_REQUEST_OK only once all three temp files exist with their headers
    // written.
    if (tellParent(c->pipes, PROT_REQUEST_OK)) {
        logMessage(0, "tell parent write failed");
        return backupFailed(c, nullptr);
    }
    return 0;
}

// Appends a batch. A sent block gets an idx entry holding the current dataOffset, its record in
// the data file, and a map entry naming this set and that idx entry. A duplicate block gets a map
// entry copied from the previous set. Example: with dataOffset 4, a 4096-byte block is stored at 4
// and the next one at 4 + 4096 + BLOCK_RECORD_HEADER_SIZE.
int testFileBlockWriter(const Block *items, u32 count)
{
    if (!bk.open || !bk.ie || !bk.me) {
        logMessage(0, "blocks written with no backup open");
        return 1;
    }
    for (u32 i = 0; i < count; i++) {
        const Block *b = &items[i];
        MapEntry me;
        if (b->duplicateFlag) {
            if (duplicateEntry(b->blockNum, &me))
                return 1;
        } else {
            // The length must fit the u16 in IDXEntry. idxOffset must fit the u32 idxFileOffset
            // while staying below the all-ones value that duplicateEntry uses.
            if (b->length > 0xFFFF || bk.idxOffset > 0xFFFFFFFEull) {
                logMessage(0, "block (%u) of (%u) bytes cannot be stored", b->blockNum, b->length);
                return 1;
            }
            IDXEntry ie = {b->blockNum, bk.dataOffset, (u16)b->length};
            if (addIE(&ie, bk.ie)) {
                logMessage(0, "failed to write IDX entry");
                return 1;
            }
            if (writeBlock(b, bk.fd[DATA_FILE]))
                return 1;
            bk.dataOffset += (u64)b->length + BLOCK_RECORD_HEADER_SIZE;
            me.setID = bk.setID;
            // The offset of the entry just added, taken before idxOffset advances.
            me.idxFileOffset = (u32)bk.idxOffset;
            me.blockNum = b->blockNum;
            bk.idxOffset += IDX_ENTRY_BYTES;
            // Counts only records stored here; finishBackupFiles writes it as dirtyBlocks.
            bk.stored++;
        }
        if (addME(&me, bk.me)) {
            logMessage(0, "failed to write Map entry");
            return 1;
        }
        bk.lastBlock = b->blockNum;
    }
    return 0;
}

int testBlockWriteCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    const AgentBU_SHM_Prop *shm = c->shm;
    const u32 n = shm->batchCount;
    // The batch must exist and hold from 1 up to batchCapacity blocks.
    if (!shm->batch || n == 0 || n > shm->batchCapacity) {
        logMessage(0, "batch of (%u) blocks cannot be written (room for %u)", n, shm->batchCapacity);
        return backupFailed(c, nullptr);
    }
    if (testFileBlockWriter(shm->batch, n))
        return backupFailed(c, nullptr);
    // PROT_BLOCKS_DONE is sent only after every block of the batch is in the files.
    if (tellParent(c->pipes, PROT_BLOCKS_DONE))
        return backupFailed(c, nullptr);
    return 0;
}

int testBUResponseCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    if (!bk.open)
        return backupFailed(c, "backup response with no backup open");
    if (finishBackupFiles(c->shm))
        return backupFailed(c, nullptr);
    if (saveBackupFiles())
        return backupFailed(c, nullptr);
    // Past saveBackupFiles the files have their final names and open is 0. A key-write failure
    // then goes through backupFailed, whose deleteTempFiles leaves those files alone, and a failed
    // tell returns 1 without touching them.
    AMSessionKey key = c->shm->responseKey;
    if (writeAMSessionKey(&key))
        return backupFailed(c, "error writing ams key");
    if (tellParent(c->pipes, PROT_REQUEST_OK))
        return 1;
    logMessage(2, "backup (%u) saved in the test data directory", bk.setID);
    return 0;
}

// Keeps no block files. Any temps are deleted (nothing happens if none were opened), and only the
// key is written.
int testSnapshotOnlyBUResponseCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    deleteTempFiles();
    AMSessionKey key = c->shm->responseKey;
    if (writeAMSessionKey(&key))
        return backupFailed(c, "error writing ams key");
    return tellParent(c->pipes, PROT_REQUEST_OK) ? 1 : 0;
}

// Removes the temps, replies PROT_REQUEST_OK and marks the event's reader done. It returns 0, not
// a failure.
int testErrorExitCallBack(CodeEvent *ev, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    logMessage(0, "backup failed, deleting temp files");
    deleteTempFiles();
    tellParent(c->pipes, PROT_REQUEST_OK);
    ev->reader->done = 1;
    return 0;
}

int testSumFileCallBack(CodeEvent *, void *userData)
{
    return backupFailed((AgentBUChildProp *)userData, "Restore sumfile not implemented in testagent");
}

int testNullCallBack(CodeReader *, void *)
{
    return 0;
}
