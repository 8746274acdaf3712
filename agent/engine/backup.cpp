#include "agent/engine/backup.h"

#include <errno.h>
#include <mm.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "agent/config/config.h"
#include "agent/conn/privsep.h"
#include "agent/conn/waits.h"
#include "agent/engine/backupchild.h"
#include "agent/fsmaps/bitmap.h"
#include "agent/engine/blockpass.h"
#include "agent/engine/cachefiles.h"
#include "agent/engine/driverclient.h"
#include "agent/fsmaps/ext2map.h"
#include "agent/machine/mysql.h"
#include "agent/fsmaps/reiserfsmap.h"
#include "agent/engine/sumfetch.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/shm.h"

/* ---- the two maps, outside the pool ---- */

/*
 * The file-system map and the duplicate map, a bit per block each, in one
 * anonymous mapping shared with the data child (it inherits it at the
 * fork and sends both from there).
 */
struct SharedMaps {
    u8 *base;
    size_t size;
};

static int mapSharedMaps(SharedMaps *m, u32 fsBlocks)
{
    size_t bytes = bitsToBytes(fsBlocks);
    m->size = bytes ? bytes * 2 : 1;
    void *p = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        logErrno(0, errno, "error mapping (%lu) bytes for the backup's block maps", (unsigned long)m->size);
        m->base = nullptr;
        return 1;
    }
    m->base = (u8 *)p;
    return 0;
}

static void unmapSharedMaps(SharedMaps *m)
{
    if (m->base && munmap(m->base, m->size) != 0)
        logErrno(0, errno, "munmap failed: ");
    m->base = nullptr;
}

/* ---- the snapshot as the map builders read it ---- */

/* Reads through the driver's block region, at most a region's worth at a
 * time. */
struct SnapshotSource {
    AgentBUProp *p;
};

static int readSnapshotBlocks(void *ctx, u32 first, u32 count, u8 *dst)
{
    AgentBUProp *p = ((SnapshotSource *)ctx)->p;
    const u32 bs = (u32)p->blockSize.blockSize;
    while (count) {
        u32 n = count < p->blocksPerRead ? count : p->blocksPerRead;
        int r = issueReadBlocks(p->driverFD, first, n, p->readBlockRegion);
        if (r != 0)
            return r;
        memcpy(dst, p->readBlockRegion, (size_t)n * bs);
        dst += (size_t)n * bs;
        first += n;
        count -= n;
    }
    return 0;
}

int makeFileSystemMap(AgentBUProp *p, const BlockSource *src)
{
    const char *dev = getBUDevicePath(p->request);
    int rc = 1;
    if (p->request->deviceType == BU_DEVICE_EXT)
        rc = makeExt2Map(src, dev, p->fsBlockCount, nullptr, &p->fsMap);
    else if (p->request->deviceType == BU_DEVICE_REISERFS)
        rc = makeReiserMap(src, dev, p->fsBlockCount, nullptr, &p->fsMap);
    if (rc) {
        logMessage(0, "Failed to make device block map");
        return 1;
    }
    return 0;
}

/* ---- child orders ---- */

/* Tells the child an order and reads its one answer code. */
static int orderChild(AgentBUProp *p, u32 order, const char *orderName, const char *exitMsg, u32 *answer)
{
    if (checkChildExitPID(p->pipes)) {
        logMessage(0, "%s", exitMsg);
        return 1;
    }
    if (tellChild(p->pipes, order)) {
        logMessage(0, "Error telling child via pipe %s", orderName);
        return 1;
    }
    if (readChildCode(p->pipes, answer)) {
        logMessage(0, "Error waiting for child to respond to %s", orderName);
        return 1;
    }
    return 0;
}

/* An order the child answers PROT_REQUEST_OK; failLine adds the context. */
static int orderChildOK(AgentBUProp *p, u32 order, const char *orderName, const char *exitMsg, const char *failLine)
{
    u32 code = 0;
    const int rc = orderChild(p, order, orderName, exitMsg, &code);
    if (rc == 0 && code == PROT_REQUEST_OK)
        return 0;
    logMessage(0, "%s", failLine);
    return rc ? 1 : endUnexpectedChild(p->pipes, code);
}

int sendBUInfo(AgentBUProp *p)
{
    return orderChildOK(p, PROT_BACKUP_INFO_RESPONSE, "PROT_BACKUP_INFO_RESPONSE",
                        "Detected child exit when starting to send backup info.", "Send backup info to server failed");
}

static int sendBUResponse(AgentBUProp *p)
{
    return orderChildOK(p, PROT_BACKUP_RESPONSE, "PROT_BACKUP_RESPONSE",
                        "Detected child exit when starting to send backup complete response",
                        "Error sending backup complete response to server.");
}

static std::string deviceName(const BURequest *req)
{
    char name[SUM_FILE_PATH_MAX];
    if (devicePathToName(req->buDevice, name, sizeof name))
        return std::string();
    return name;
}

int restoreSumFileFromServer(AgentBUProp *p)
{
    u32 code = 0;
    if (orderChild(p, PROT_RESTORE_SUMFILE_REQUEST, "PROT_RESTORE_SUMFILE_REQUEST",
                   "Detected child exit when starting to restore the checksum file.", &code))
        return 1;
    if (code == PROT_ERROR_CLOSING) {
        logMessage(0, "error restoring checksum file from server");
        return 1;
    }
    if (code != PROT_REQUEST_OK) {
        logMessage(0, "unrecognized response from child (0x%x)", code);
        return endUnexpectedChild(p->pipes, code);
    }
    std::string name = deviceName(p->request);
    if (name.empty() || openSumFileRead(&p->sumFile, agentOptions->sumfiledir, name.c_str())) {
        logMessage(0, "error opening check sum file");
        return 1;
    }
    return 0;
}

/* ---- timing ---- */

static double secondsBetween(const struct timeval &a, const struct timeval &b)
{
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) / 1e6;
}

/* ---- the sequence ---- */

static void keyFill(AMSessionKey *k, u8 value)
{
    memset(k->key, value, sizeof k->key);
}

/*
 * The change-map decision before the snapshot.  Without a change map an
 * incremental backup compares checksums.  noStartAutoMap counts as no
 * change map: the driver drops its journal at this snapshot; so does a
 * journal whose length is no longer the file system's.
 */
static int decideChangeMap(AgentBUProp *p, const AutoMapState *ams)
{
    const BURequest *req = p->request;
    const bool seed = isSeedRequest(req);
    p->useAutoMap = 1;
    if (req->noLoadFromAutoMap || seed) {
        p->useAutoMap = 0;
        logDebug(0, "useAutoMap=FALSE seed or user override");
        if (apiNoLoadFromAutoMap(p->driverFD))
            return 1;
        if (!seed)
            p->needSumFile = 1;
    } else if (req->noStartAutoMap) {
        p->useAutoMap = 0;
        logMessage(2, "no write journal kept for this backup");
        p->needSumFile = 1;
    } else if (ams->state != QU_AUTOMAP_IN_SYNC) {
        p->useAutoMap = 0;
        logMessage(2, "write journal not in sync or not found");
        p->needSumFile = 1;
    } else if (memcmp(ams->amsKey.key, req->amSessionKey.key, sizeof ams->amsKey.key) != 0) {
        p->useAutoMap = 0;
        logMessage(2, "journal key mismatch");
        p->needSumFile = 1;
        if (apiNoLoadFromAutoMap(p->driverFD))
            return 1;
    } else if (ams->mapLen != p->fsBlockCount) {
        /* Resized since the journal began: the driver resets the journal
         * at this snapshot and hands out no change map, so checksums
         * decide, fetched now like any other. */
        p->useAutoMap = 0;
        logMessage(0, "filesystem resize detected, write journal size=%u actual filesystem size=%u",
                   ams->mapLen, (u32)p->fsBlockCount);
        p->needSumFile = 1;
    }
    return 0;
}

/* Rounds of MySQL flush and disk sync before the snapshot: each round
 * writes out what the one before left dirty, so that little is in flight
 * when the snapshot is taken. */
static const int SNAPSHOT_FLUSH_ROUNDS = 3;

/* Takes the snapshot between the MySQL lock and unlock; the unlock
 * follows whatever the snapshot gave. */
static int takeSnapshot(AgentBUProp *p)
{
    BURequest *req = p->request;
    for (int i = 0; i < SNAPSHOT_FLUSH_ROUNDS; i++) {
        flushMySQLInstances(req->mysqlInstances, req->mysqlCount);
        if (apiSync(p->driverFD))
            logMessage(1, "Failed to sync device to disk.");
    }
    struct timeval lockStart, locked, snapshotDone, unlocked;
    gettimeofday(&lockStart, nullptr);
    lockMySQLInstances(req->mysqlInstances, req->mysqlCount);
    gettimeofday(&locked, nullptr);
    int rc = apiSnapShot(p->driverFD, &req->amSessionKey);
    gettimeofday(&snapshotDone, nullptr);
    unlockMySQLInstances(req->mysqlInstances, req->mysqlCount);
    gettimeofday(&unlocked, nullptr);
    /* The child reads each instance's outcome for its summary here, not
     * from its copy of the request made before the lock. */
    for (s32 i = 0; i < req->mysqlCount; i++)
        setSharedMySQLFailed(p->shm, req, (u32)i, req->mysqlInstances[i]->failed);
    if (rc)
        return 1;
    logMessage(2, "Snapshot completed in %.3f seconds.", secondsBetween(locked, snapshotDone));
    if (req->mysqlCount == 1)
        logMessage(2, "Acquired MySQL lock in %.3f seconds and held lock for %.3f seconds on %d instance.",
                   secondsBetween(lockStart, locked), secondsBetween(lockStart, unlocked), (int)req->mysqlCount);
    else if (req->mysqlCount > 1)
        logMessage(2, "Acquired MySQL locks in %.3f seconds and held locks for %.3f seconds on %d instances.",
                   secondsBetween(lockStart, locked), secondsBetween(lockStart, unlocked), (int)req->mysqlCount);
    return 0;
}

/* The journal after the snapshot: its length must still be the file
 * system's, else the file system was resized and checksums decide. */
static int loadJournal(AgentBUProp *p, const AutoMapState *ams)
{
    p->journalMap.mapLen = ams->mapLen;
    p->journalMap.map = (u8 *)allocZeroedInstance(ams->mapSize ? ams->mapSize : 1, "journal blockmap");
    if (!p->journalMap.map || apiGetAutoMap(p->driverFD, &p->journalMap))
        return 1;
    if (p->journalMap.mapLen != p->fsMap.mapLen) {
        p->useAutoMap = 0;
        logMessage(0, "filesystem resize detected, write journal size=%u actual filesystem size=%u",
                   p->journalMap.mapLen, p->fsMap.mapLen);
        if (!p->needSumFile) {
            p->needSumFile = 1;
            return restoreSumFileFromServer(p);
        }
        return 0;
    }
    u32 n = bitmapByteCount(&p->fsMap);
    if (ams->mapSize < n)
        n = ams->mapSize;
    bitmapAnd(&p->fsMap, &p->journalMap, n);
    return 0;
}

void doBackupCleanup(AgentBUProp *p)
{
    if (p->sumFile.isOpen)
        closeSumFileRead(&p->sumFile);
    else {
        std::string name = deviceName(p->request);
        if (!name.empty())
            deleteSumFile(agentOptions->sumfiledir, name.c_str());
    }
    closeBlockPass(p);
    if (p->readBlockRegion && munmap(p->readBlockRegion, (size_t)p->state.mmapSize) != 0)
        logErrno(0, errno, "munmap failed: ");
    if (p->readCacheRegion && munmap(p->readCacheRegion, (size_t)p->state.mmapSize) != 0)
        logErrno(0, errno, "munmap failed: ");
    p->readBlockRegion = nullptr;
    p->readCacheRegion = nullptr;
    free(p->journalMap.map);
    p->journalMap.map = nullptr;
}

int openBackupSession(AgentBUProp *p, AutoMapState *ams)
{
    BURequest *req = p->request;
    memset(ams, 0, sizeof *ams);
    if (apiGetBlockSize(p->driverFD, p->major, p->minor, &p->blockSize, req->buDevice) ||
        apiStartBackup(p->driverFD, p->major, p->minor, p->fsBlockCount, req->maxcacheblocks) ||
        apiGetAutoMapState(p->driverFD, ams))
        return 1;
    if (req->noStartAutoMap && apiNoStartAutoMap(p->driverFD))
        return 1;
    if (decideChangeMap(p, ams))
        return 1;

    /* The child inherits the block region, from which it sends raw
     * blocks, and not the cache region, which only this process reads. */
    if (apiGetState(p->driverFD, &p->state))
        return 1;
    if (prepareBlockPass(p) || prepareChildSumFileDir(agentOptions))
        return 1;
    return apiMapReadBlockRegion(p->driverFD, &p->state, &p->readBlockRegion);
}

int startBackupChild(AgentBUProp *p)
{
    if (backupChildRequest(p->child))
        return 1;
    p->child = nullptr;
    return apiMapReadCacheRegion(p->driverFD, &p->state, &p->readCacheRegion);
}

int freezeSnapshot(AgentBUProp *p, const AutoMapState *ams)
{
    if (takeSnapshot(p))
        return 1;
    if (apiGetState(p->driverFD, &p->state) || p->state.state != QU_STATE_SNAPSHOT) {
        logMessage(0, "Failed to get frozen backup state");
        return 1;
    }
    SnapshotSource snapshot{p};
    BlockSource src{(u32)p->blockSize.blockSize, readSnapshotBlocks, &snapshot};
    if (makeFileSystemMap(p, &src))
        return 1;
    if (p->useAutoMap && loadJournal(p, ams))
        return 1;
    UserBlockMap *load = p->useAutoMap ? &p->journalMap : &p->fsMap;
    if (apiLoadBlockMap(p->driverFD, load) || apiGetState(p->driverFD, &p->state) ||
        p->state.state != QU_STATE_MAP_LOADED) {
        logMessage(0, "failed to map blocks in backup driver");
        return 1;
    }
    return 0;
}

int finishBackup(AgentBUProp *p)
{
    AgentBU_SHM_Prop *shm = p->shm;
    /* A session that fell into a failure state during the last runs has
     * not given the snapshot: no response. */
    if (apiGetState(p->driverFD, &p->state) || p->state.state != QU_STATE_MAP_LOADED) {
        logMessage(0, "backup driver left the loaded state (%u) during the backup", p->state.state);
        return 1;
    }
    if (p->request->noStartAutoMap) {
        keyFill(&shm->responseKey, 0);
    } else {
        AutoMapState after;
        memset(&after, 0, sizeof after);
        if (apiGetAutoMapState(p->driverFD, &after))
            return 1;
        if (after.state == QU_AUTOMAP_IN_SYNC && !p->unreadableRead) {
            logMessage(2, "backup complete, getting journal key");
            memcpy(shm->responseKey.key, after.amsKey.key, sizeof shm->responseKey.key);
        } else {
            if (after.state != QU_AUTOMAP_IN_SYNC)
                logMessage(1, "journal no longer in sync after backup complete");
            else
                logMessage(1, "blocks that could not be read were sent zero-filled: the next backup compares "
                              "checksums");
            keyFill(&shm->responseKey, 0xFF);
        }
    }
    return sendBUResponse(p);
}

static int runBackup(AgentBUProp *p)
{
    BURequest *req = p->request;
    AutoMapState ams;
    if (getMountPoint(req->buDevice, p->mountPoint, sizeof p->mountPoint)) {
        logMessage(0, "%s is not mounted", req->buDevice);
        return 1;
    }
    if (openBackupSession(p, &ams) || startBackupChild(p))
        return 1;
    if (p->needSumFile && restoreSumFileFromServer(p))
        return 1;
    if (freezeSnapshot(p, &ams))
        return 1;
    copyString(p->shm->mountPoint, p->mountPoint, sizeof p->shm->mountPoint);
    if (sendBUInfo(p) || runBlockPass(p))
        return 1;
    return finishBackup(p);
}

int doBackup(AgentBUProp *p)
{
    int rc = runBackup(p);
    doBackupCleanup(p);
    return rc;
}

/* The device once more, now that the backup starts: a mounted block
 * device below /dev (openBackupDevice), whose numbers the driver session
 * takes. */
static int checkBUDevice(AgentBUProp *p)
{
    int devFd = -1;
    struct stat st;
    if (openBackupDevice(getBUDevicePath(p->request), &devFd))
        return 1;
    int rc = fstat(devFd, &st);
    close(devFd);
    if (rc != 0) {
        logErrno(0, errno, "failed to stat %s", getBUDevicePath(p->request));
        return 1;
    }
    p->major = major(st.st_rdev);
    p->minor = minor(st.st_rdev);
    return 0;
}

int startBackup(AgentBUProp *p)
{
    if (openBackupApi(&p->driverFD))
        goto failed;
    if (checkBUDevice(p)) {
        closeBackupApi(&p->driverFD);
        goto failed;
    }
    if (doBackup(p) == 0) {
        closeBackupApi(&p->driverFD);
        return 0;
    }
    closeBackupApi(&p->driverFD);
failed:
    logMessage(0, "error backup aborted");
    return 1;
}

int fileSystemBlockCount(const BURequest *req, const char *devPath, u32 *count)
{
    int rc = 1;
    *count = 0;
    if (req->deviceType == BU_DEVICE_EXT)
        rc = getExtBlockCount(devPath, count);
    else if (req->deviceType == BU_DEVICE_REISERFS)
        rc = getReiserBlockCount(devPath, count);
    else
        logMessage(0, "We did not know how to get the block count. This should not happen: fsType = %d",
                   (int)req->deviceType);
    if (rc || *count == 0) {
        logMessage(0, "Failed to get block count from super block");
        return 1;
    }
    return 0;
}

/* The block count of the request's device, opened as the request is
 * checked. */
static int deviceBlockCount(const BURequest *req, u32 *count)
{
    int fd = -1;
    if (openBackupDevice(getBUDevicePath(req), &fd))
        return 1;
    std::string dev = "/proc/self/fd/" + std::to_string(fd);
    int rc = fileSystemBlockCount(req, dev.c_str(), count);
    close(fd);
    return rc;
}

/* Ends the data child: the order, then its exit. */
static int endDataChild(AgentBUProp *p, int failed)
{
    ChildPipes *pipes = p->pipes;
    if (pipes->pid <= 0 || checkChildExitPID(pipes))
        return 0;
    if (tellChild(pipes, failed ? PROT_ERROR_CLOSING : PROT_FIN_CLOSING))
        logMessage(0, "tell child write failed");
    waitForChildExit(pipes->pid);
    return checkChildExitPID(pipes) ? 0 : 1;
}

int backupRequest(BURequest *req, AgentProp *conn)
{
    const AgentOptions *o = agentOptions;
    AgentBUProp *p = (AgentBUProp *)allocZeroedInstance(sizeof(AgentBUProp), "AgentBUProp");
    AgentBUChildProp *child = nullptr;
    SharedMaps maps{nullptr, 0};
    MM *pool = nullptr;
    int rc = 1;
    if (!p || newAgentBUChildProp(&child))
        goto out;
    p->driverFD = -1;
    initCacheFiles(&p->cache);
    p->sumFile.fd = -1;
    p->request = req;
    p->child = child;
    p->pipes = &conn->pipes;
    conn->pipes.pid = 0;

    /* Root makes its pool and cache files in the cache directory: no one
     * else may write there. */
    if (checkSafeDir(o->cachedir)) {
        logMessage(0, "cache directory (%s) must be owned by root and writable by root alone", o->cachedir);
        goto out;
    }
    if (deviceBlockCount(req, &p->fsBlockCount) || mapSharedMaps(&maps, p->fsBlockCount))
        goto out;
    p->fsMap.map = maps.base;
    p->fsMap.mapLen = p->fsBlockCount;
    p->dupMap.map = maps.base + bitsToBytes(p->fsBlockCount);
    p->dupMap.mapLen = p->fsBlockCount;

    pool = createShmPool(BACKUP_POOL_SIZE, o->shmfilepath);
    if (!pool) {
        const char *why = mm_error();
        logMessage(0, "error creating shared memory size=%d file=\"%s\" %s", (int)BACKUP_POOL_SIZE, o->shmfilepath,
                   why ? why : "");
        goto out;
    }
    conn->pipes.pool = pool;
    if (newAgentBUShmProp(pool, req, &p->shm))
        goto out;
    p->shm->fsMap = p->fsMap;
    p->shm->dupMap = p->dupMap;
    if (linkAgentBUChildProp(child, &conn->pipes, req, p->shm, conn))
        goto out;

    rc = startBackup(p);
    if (endDataChild(p, rc) && rc == 0)
        rc = 1;
out:
    /* The child has its own copy since the fork; the parent's goes. */
    freeAgentBUChildProp(child);
    free(p);
    if (pool) {
        conn->pipes.pool = nullptr;
        destroyShmPool(pool);
    }
    unmapSharedMaps(&maps);
    return rc;
}
