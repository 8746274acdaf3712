#include "agent/engine/restore.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mm.h>

#include <string>

#include "agent/config/config.h"
#include "agent/conn/privsep.h"
#include "agent/conn/waits.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/datachild.h"
#include "agent/engine/decodebatch.h"
#include "agent/machine/restoredevice.h"
#include "agent/proto/protocol.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"
#include "runtime/shm.h"

/* ---- the request ---- */

int newRestoreRequest(RestoreRequest **out)
{
    *out = (RestoreRequest *)allocZeroedInstance(sizeof(RestoreRequest), "RestoreRequest");
    return *out ? 0 : 1;
}

int freeRestoreRequest(RestoreRequest *req)
{
    if (!req)
        return 1;
    free(req);
    return 0;
}

void freeRestoreRequestAll(RestoreRequest *req)
{
    if (!req)
        return;
    free(req->toBUDevice);
    free(req->fromBUDevice);
    free(req->timeBackupString);
    freeRestoreRequest(req);
}

/* ---- the file-system checks ---- */

/* 1 (logged) once the agent is stopping: a program that changes the
 * device is not begun then. */
static int stoppingBefore(const char *program, const char *device)
{
    if (!waitInterrupted())
        return 0;
    logMessage(0, "%s of (%s) not started: the agent is stopping", program, device);
    return 1;
}

/* The program of the library directory with its option on the device,
 * reading nothing (standard input on /dev/null: a question it asks is
 * answered by its end of file); its exit status in *status (-1 when none
 * could be had).  It changes the device: once started it runs to its end,
 * whatever stops the agent. */
static int runLibProgram(const char *program, const char *option, const char *device, int *status)
{
    const char *libdir = agentOptions ? agentOptions->libdir : "";
    std::string path = std::string(libdir) + "/" + program;
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(option), const_cast<char *>(device),
                    nullptr};
    *status = -1;
    int code = -1;
    if (runCommandArgv(argv, RUN_MERGE_STDERR | RUN_NO_STDIN | RUN_TO_END, &code) == 0)
        *status = code;
    return 0;
}

int runE2fsck(const char *device)
{
    int status = -1;
    if (stoppingBefore("e2fsck", device))
        return 1;
    logMessage(2, "Running e2fsck on device %s", device);
    runLibProgram("e2fsck", "-fy", device, &status);
    switch (status) {
    case 0:
        logMessage(2, "After restoring %s, e2fsck detected no errors", device);
        return 0;
    case 1:
        logMessage(2, "After restoring %s, e2fsck completed successfully", device);
        return 1;
    case 2:
    case 3:
        logMessage(0, "After restoring %s, e2fsck corrected errors. The machine should be rebooted.", device);
        return 1;
    default:
        logMessage(0, "After restoring %s, e2fsck did not complete (exit code: %i). Consider running a manual fsck.",
                   device, status);
        return 1;
    }
}

int runResize2fs(const char *device)
{
    int status = -1;
    if (stoppingBefore("resize2fs", device))
        return 1;
    logMessage(2, "Running resize2fs on device %s", device);
    runLibProgram("resize2fs", "-f", device, &status);
    if (status != 0) {
        logMessage(0, "resize2fs reported an error, the file system may not be the correct size");
        return 1;
    }
    return 0;
}

/* ---- the privileged side ---- */

/* Opens the destination for writing, alone (restoredevice.h). */
static int openDestination(AgentRParentProp *p)
{
    const char *device = p->request->toBUDevice;
    p->fd = openRestoreDestination(device);
    if (p->fd < 0)
        return 1;
    u64 size = 0;
    if (ioctl(p->fd, BLKGETSIZE64, &size) != 0) {
        logErrno(0, errno, "failed to get the size of restore destination (%s)", device);
        return 1;
    }
    p->deviceSize = size;
    return 0;
}

static int prepareParent(AgentRParentProp *p)
{
    const RestoreRequest *req = p->request;
    if (checkRestoreDestination(req->toBUDevice))
        return 1;
    if (req->encrypt && (!req->backupKey || !req->backupKey->key)) {
        logMessage(0, "restoring with encryption and session key is null");
        return 1;
    }
    if (openDestination(p))
        return 1;
    /* After the fork: the decoding threads are this process's alone. */
    p->singleThreaded = agentOptions && agentOptions->singleThreaded;
    u32 threads = p->singleThreaded ? 1 : batchDecoderThreads();
    if (openRestoreBatch(&p->taken, &p->layout, req->blockSize, req->encrypt == 1, req->backupKey, threads))
        return 1;
    if (req->encrypt == 1)
        logMessage(1, "detected blowfish encryption");
    logDebug(2, "decoding on (%u) threads", threads);
    return 0;
}

void (*restoreBatchTakenHook)(AgentRParentProp *p, u32 batch) = nullptr;

/*
 * The batch the child handed over: taken out of the pool, then decoded and
 * written.  The child is answered as soon as the batch is taken, so that
 * it receives the next one meanwhile, and the batch's writes are left to
 * the writer thread while the next one is decoded; in the single-threaded
 * form the answer comes only once the batch is written.
 */
static int restoreBatch(AgentRParentProp *p)
{
    if (takeRestoreBatch(&p->taken, &p->layout))
        return 1;
    const RestoreSet *taken = takenRestoreBatch(&p->taken);
    const u32 count = taken->count;
    p->batchesTaken++;
    p->blocksHandled += count;
    if (count)
        p->lastBlock = taken->items[count - 1].blockNum;
    const char *device = p->request->toBUDevice;
    if (p->singleThreaded) {
        writeRestoreBatch(&p->taken, p->fd, device, p->deviceSize, &p->blocksFailed);
        return tellChild(&p->pipes, PROT_BLOCKS_DONE) ? 1 : 0;
    }
    if (tellChild(&p->pipes, PROT_BLOCKS_DONE))
        return 1;
    logDebug(3, "batch (%u) of (%u) blocks taken", p->batchesTaken, count);
    if (restoreBatchTakenHook)
        restoreBatchTakenHook(p, p->batchesTaken);
    queueRestoreBatch(&p->taken, p->fd, device, p->deviceSize, &p->blocksFailed);
    return 0;
}

/*
 * The end of the transfer: the counts and the file-system checks.  The
 * checks run only on a device that was written whole: e2fsck -fy would
 * "repair" the holes of one that was not.
 */
static int summarize(AgentRParentProp *p, int rc)
{
    const RestoreRequest *req = p->request;
    /* Read once from the shared pool, and bounded here too: the child
     * that wrote it reads the server's bytes. */
    const u32 corrupt = __atomic_load_n(&p->shm->corruptBlocks, __ATOMIC_RELAXED);
    if (corrupt > req->dirtyBlocks) {
        logMessage(0, "(%u) corrupt blocks reported for a restore of (%u) blocks", corrupt, req->dirtyBlocks);
        return 1;
    }
    if (corrupt > 0)
        logMessage(1, "skipped (%u) corrupt blocks", corrupt);
    u64 accounted = (u64)corrupt + p->blocksHandled;
    if (accounted != req->dirtyBlocks)
        logMessage(accounted < req->dirtyBlocks ? 0 : 1, "restored (%u) blocks, expected to restore (%u) blocks",
                   p->blocksHandled, req->dirtyBlocks);
    if (accounted < req->dirtyBlocks)
        rc = 1;
    if (p->blocksFailed) {
        logMessage(0, "(%u) blocks could not be restored onto (%s)", p->blocksFailed, req->toBUDevice);
        rc = 1;
    }
    const bool checks = req->partitionType == 1 && (req->checkFS || req->resizeFS);
    if (rc && checks)
        logMessage(1, "file-system checks of (%s) skipped: the restore failed", req->toBUDevice);
    else if (corrupt > 0 && checks)
        logMessage(1, "file-system checks of (%s) skipped: (%u) blocks are missing", req->toBUDevice, corrupt);
    if (rc == 0 && corrupt == 0 && checks) {
        /* The programs open the device themselves. */
        if (p->fd >= 0 && fsync(p->fd) != 0)
            logErrno(1, errno, "flushing restore destination (%s) failed", req->toBUDevice);
        closeFd(p->fd, req->toBUDevice);
        p->fd = -1;
        if (req->checkFS)
            runE2fsck(req->toBUDevice);
        if (req->resizeFS)
            runResize2fs(req->toBUDevice);
    }
    return rc;
}

/* The transfer's end: the last writes done and counted, then the counts
 * and the checks. */
static int endTransfer(AgentRParentProp *p, int rc)
{
    finishRestoreWrites(&p->taken, p->request->toBUDevice, &p->blocksFailed);
    /* The threads end before the checks' programs are forked. */
    closeRestoreBatch(&p->taken);
    return summarize(p, rc);
}

/*
 * The child's next code, or 1, logged.  The wait has an end: a child that
 * moves nothing on the connection (its own word on the pipe aside) for
 * longer than its own network time-out and a margin has stopped, and is
 * killed (waits.h); a signal that stops the agent ends the wait at once.
 */
static int nextChildCode(AgentRParentProp *p, u32 *code)
{
    switch (awaitChildInput(&p->pipes)) {
    case CHILD_INPUT:
        return readCodeFromChild(&p->pipes, code);
    case CHILD_EXITED:
        logMessage(1, "child exit detected (%d)", (int)p->lastCode);
        return 1;
    case CHILD_WAIT_FAILED:
        logErrno(0, errno, "select waiting for input from child failed");
        return 1;
    default:
        return 1;
    }
}

/* The child's codes up to its end; any failure fails the restore. */
static int transfer(AgentRParentProp *p)
{
    for (;;) {
        u32 code = 0;
        if (nextChildCode(p, &code))
            return endTransfer(p, 1);
        p->lastCode = code;
        switch (code) {
        case PROT_BLOCKS_READY:
            if (restoreBatch(p)) {
                tellChild(&p->pipes, PROT_ERROR_CLOSING);
                return 1;
            }
            break;
        case PROT_CHILD_FINISHED:
            p->childFinished = 1;
            /* The decoding threads end before the checks' programs are forked. */
            return endTransfer(p, 0);
        case PROT_ERROR_CLOSING:
            return 1;
        default:
            tellChild(&p->pipes, PROT_REQUEST_INVALID_CLOSING);
            logMessage(0, "invalid request from child (%d)", (int)code);
            return endUnexpectedChild(&p->pipes, code);
        }
    }
}

static void cleanUpParent(AgentRParentProp *p)
{
    closeRestoreBatch(&p->taken);
    if (p->fd >= 0) {
        if (fsync(p->fd) != 0)
            logErrno(1, errno, "flushing restore destination (%s) failed", p->request->toBUDevice);
        closeFd(p->fd, p->request->toBUDevice);
    }
    p->fd = -1;
}

int startRestoreParent(AgentRParentProp *p)
{
    int rc = prepareParent(p);
    if (rc)
        logMessage(0, "aborting restore");
    else if (tellChild(&p->pipes, PROT_REQUEST_OK))
        rc = 1;
    else
        rc = transfer(p);
    cleanUpParent(p);
    /* The waiting child takes this as its signal to end. */
    if (!checkChildExitPID(&p->pipes))
        tellChild(&p->pipes, PROT_ERROR_CLOSING);
    return rc;
}

/* ---- the whole restore ---- */

static int newChildProp(AgentRChildProp **out, AgentRParentProp *p, AgentProp *conn)
{
    AgentRChildProp *c = (AgentRChildProp *)allocZeroedInstance(sizeof(AgentRChildProp), "AgentRChildProp");
    *out = c;
    if (!c)
        return 1;
    c->pipes = &p->pipes;
    c->request = p->request;
    c->shm = p->shm;
    c->sockRead = conn->sockRead;
    c->sockWrite = conn->sockWrite;
    c->peerAddress = conn->peerAddress;
    c->peerPort = conn->peerPort;
    c->serverKey = conn->serverKey;
    c->netKey = conn->netKey;
    c->netCtx = conn->netCtx;
    return newEncMsg(&c->msg, c->netKey, c->netCtx);
}

static void freeChildProp(AgentRChildProp *c)
{
    if (!c)
        return;
    if (c->msg) {
        freeEncMsg(c->msg);
        free(c->msg);
    }
    free(c);
}

int runRestoreChild(AgentRChildProp *c)
{
    RestoreChildCallBack cb = c->request->childCallBack ? c->request->childCallBack : netRestoreBlocksCallBack;
    return cb(c);
}

int restoreRequest(RestoreRequest *req, AgentProp *conn)
{
    const char *file = agentOptions ? agentOptions->shmfilepath : "";
    MM *pool = createShmPool(RESTORE_POOL_SIZE, file);
    if (!pool) {
        logMessage(0, "error creating shared memory size=%d file=\"%s\" %s", (int)RESTORE_POOL_SIZE, file, "");
        return 1;
    }
    AgentRParentProp *p = (AgentRParentProp *)allocZeroedInstance(sizeof(AgentRParentProp), "AgentRParentProp");
    AgentRChildProp *c = nullptr;
    int rc = 1;
    if (!p)
        goto out;
    p->request = req;
    p->fd = -1;
    p->lastBlock = ~(u64)0;
    p->pipes.pool = pool;
    p->pipes.parentRead = p->pipes.parentWrite = p->pipes.childRead = p->pipes.childWrite = -1;
    p->shm = (AgentR_SHM_Prop *)mm_malloc(pool, sizeof(AgentR_SHM_Prop));
    if (!p->shm) {
        logMessage(0, "error allocating (%d) bytes shared memory (%p) for AgentR_SHM_Prop %s",
                   (int)sizeof(AgentR_SHM_Prop), (void *)pool, mm_error() ? mm_error() : "");
        goto out;
    }
    memset(p->shm, 0, sizeof *p->shm);
    if (newBlockBufferReader(pool, &p->shm->batch, req->blocksPerRequest, req->maxStoredLength,
                             restoreChildFlushCallBack))
        goto out;
    recordBlockBatchLayout(p->shm->batch, &p->layout);
    if (newChildProp(&c, p, conn))
        goto out;
    {
        int keep[2] = {conn->sockRead, conn->sockWrite};
        int forked = forkPrivSepChild(&p->pipes, keep, conn->sockRead == conn->sockWrite ? 1 : 2);
        if (forked < 0)
            goto out;
        if (forked == 0) {
            /* The child keeps its own copy of its channel, and nothing of
             * the privileged side's record. */
            static ChildPipes childPipes;
            childPipes = p->pipes;
            c->pipes = &childPipes;
            free(p);
            setProcTitle("%s", "[net]");
            _exit(runRestoreChild(c));
        }
    }
    /* startRestoreParent always ends by telling the child to go. */
    rc = startRestoreParent(p);
    if (!checkChildExitPID(&p->pipes))
        waitForChildExit(p->pipes.pid);
out:
    if (p) {
        closeFd(p->pipes.parentRead, "read fd of pipe parent reads from");
        closeFd(p->pipes.parentWrite, "write fd of pipe parent writes to");
    }
    freeChildProp(c);
    free(p);
    /* The batch and the shared record go with the pool. */
    destroyShmPool(pool);
    return rc;
}
