/*
 * Runs the unprivileged data child of a block backup. The privileged process first makes an
 * AgentBUChildProp (newAgentBUChildProp, then linkAgentBUChildProp, which copies the connection's
 * socket, key, cipher context and version and makes the message buffers), and backupChildRequest
 * then forks the child with it. In the child, runBackupChild reads orders from the pipe and
 * dispatches each one to a handler. The handler reads the matching part of the shared record,
 * writes it to the server and answers on the pipe. Encrypted payloads are built in the one EncMsg,
 * which is cleared before each message. Block records go outside that envelope, in a corked stream
 * covered by one MD5.
 */
#include "agent/engine/backupchild.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/conn/privsep.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/datachild.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

/* A block record's header on the wire: u64 block, u8 compressed, MD5, u32 length. */
static const u32 BLOCK_WIRE_HEADER = 8 + 1 + BLOCK_MD5_LEN + 4;

// *out is set before the null check, so the caller sees null on failure. The -1 descriptors and
// the fd of the checksum file mark "none" until linkAgentBUChildProp or the checksum fetch fills
// them.
int newAgentBUChildProp(AgentBUChildProp **out)
{
    AgentBUChildProp *c = (AgentBUChildProp *)allocZeroedInstance(sizeof(AgentBUChildProp), "AgentBUChildProp");
    *out = c;
    if (!c)
        return 1;
    c->sockRead = -1;
    c->sockWrite = -1;
    c->sumFile.fd = -1;
    return 0;
}

// Only the message buffers are owned here; the socket, key and cipher context belong to the
// connection and are left alone.
void freeAgentBUChildProp(AgentBUChildProp *c)
{
    if (!c)
        return;
    if (c->msg) {
        freeEncMsg(c->msg);
        free(c->msg);
    }
    free(c);
}

// Any earlier message buffers are released first, so linking the same record again does not leak;
// the new EncMsg is bound to the connection's key and context.
int linkAgentBUChildProp(AgentBUChildProp *c, ChildPipes *pipes, BURequest *req, AgentBU_SHM_Prop *shm,
                         const AgentProp *conn)
{
    c->pipes = pipes;
    c->request = req;
    c->shm = shm;
    c->remoteVersion = conn->remoteVersion;
    c->sockRead = conn->sockRead;
    c->sockWrite = conn->sockWrite;
    c->netKey = conn->netKey;
    c->netCtx = conn->netCtx;
    if (c->msg) {
        freeEncMsg(c->msg);
        free(c->msg);
        c->msg = nullptr;
    }
    return newEncMsg(&c->msg, c->netKey, c->netCtx);
}

// Fills every callback field with its network handler; runBackupChild falls back to the same
// handlers for any field left null.
void setBackupChildCallBacks(BURequest *req)
{
    req->blockWriteCallBack = netBlockWriteCallBack;
    req->buInfoCallBack = netBUInfoCallBack;
    req->buResponseCallBack = netBUResponseCallBack;
    req->restoreSumFileCallBack = netRestoreSumFileCallBack;
    req->errorExitCallBack = netErrorExitCallBack;
    req->keepAliveCallBack = keepAliveCallBack;
}

// When read and write share one descriptor it is kept once. forkPrivSepChild's result: below 0
// means nothing was forked, 1 means this is the parent, and anything else means this is the child.
// The child uses _exit, so the parent's atexit handlers and stdio buffers are not run a second
// time.
int backupChildRequest(AgentBUChildProp *c)
{
    int keep[2] = {c->sockRead, c->sockWrite};
    int rc = forkPrivSepChild(c->pipes, keep, c->sockRead == c->sockWrite ? 1 : 2);
    if (rc < 0)
        return 1;
    if (rc == 1)
        return 0;
    setProcTitle("%s", "[net]");
    _exit(runBackupChild(c));
}

// The server gets a bare PROT_ERROR_CLOSING before the parent learns of the failure. The send's
// result is not checked, so a dead socket still lets the parent hear.
int backupChildFailed(AgentBUChildProp *c, const char *why)
{
    logMessage(0, "%s", why);
    sendCode(c->sockWrite, PROT_ERROR_CLOSING);
    tellParent(c->pipes, PROT_ERROR_CLOSING);
    return 1;
}

// c->msg must already hold the whole payload; encryption and send errors each log their own line.
int sendBackupChildMsg(AgentBUChildProp *c, const char *sendWhy)
{
    if (encryptEncMsg(c->msg)) {
        logMessage(0, "error encrypting message");
        return 1;
    }
    if (sendMessage(c->sockWrite, PROT_ENCRYPTED_MSG, c->msg->encMsgBuf, c->msg->encLen)) {
        logMessage(0, "%s", sendWhy);
        return 1;
    }
    return 0;
}

static const char *const SEND_ENC_WHY = "error sending PROT_ENCRYPTED_MSG to host";

// The byte count is taken in 64 bits so that adding 7 cannot wrap. For example, mapLen 10 gives 2
// bytes, and mapLen 0xFFFFFFFF gives 0x20000000 rather than 0. The MD5 is taken before the send,
// goes out in a separate encrypted message after the raw bitmap, and covers exactly the bytes
// sent.
int netSendBitmap(AgentBUChildProp *c, const UserBlockMap *map)
{
    u64 bytes = ((u64)map->mapLen + 7) / 8;
    if (bytes == 0)
        return 0;
    if (!map->map) {
        logMessage(0, "error sending PROT_BACKUP_INFO_BITMAP to host: no bitmap");
        return 1;
    }
    u8 md5[BLOCK_MD5_LEN];
    if (computeBlockMD5(map->map, (size_t)bytes, md5))
        return 1;
    if (sendMessage(c->sockWrite, PROT_BACKUP_INFO_BITMAP, map->map, (u32)bytes)) {
        logMessage(0, "error sending PROT_BACKUP_INFO_BITMAP to host");
        return 1;
    }
    encMsgClear(c->msg);
    if (encMsgPutUINT32(c->msg, PROT_BACKUP_INFO_BITMAP_MD5) || encMsgPutBytes(c->msg, md5, sizeof md5))
        return 1;
    return sendBackupChildMsg(c, SEND_ENC_WHY);
}

/* ---- the orders ---- */

static int sendBackupInfo(AgentBUChildProp *c)
{
    // Reads only the fields the privileged process has filled before ordering
    // PROT_BACKUP_INFO_RESPONSE. The mount point is measured with strnlen against its field, so a
    // missing NUL in the pool cannot make the copy run past the field. Servers at exactly
    // 0x00010005 get no mount point.
    const AgentBU_SHM_Prop *shm = c->shm;
    EncMsg *m = c->msg;
    encMsgClear(m);
    if (encMsgPutUINT32(m, PROT_BACKUP_INFO_RESPONSE) || encMsgPutUINT32(m, shm->blocksPerBuffer) ||
        encMsgPutUINT32(m, shm->blockSize) || encMsgPutUINT64(m, shm->fsBlockCount))
        return 1;
    if (c->remoteVersion > BU_INFO_MOUNT_POINT_MIN_VERSION) {
        std::string mount(shm->mountPoint, strnlen(shm->mountPoint, sizeof shm->mountPoint));
        if (encMsgPutString(m, mount.c_str()))
            return 1;
    }
    if (sendBackupChildMsg(c, SEND_ENC_WHY))
        return 1;
    return netSendBitmap(c, &shm->fsMap);
}

// A failed send goes through backupChildFailed, so the parent hears PROT_ERROR_CLOSING instead of
// PROT_REQUEST_OK.
int netBUInfoCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    if (sendBackupInfo(c))
        return backupChildFailed(c, "backup failed at (backup info) closing connection");
    if (tellParent(c->pipes, PROT_REQUEST_OK))
        return 1;
    return 0;
}

/* Writes n bytes of the stream and adds them to its MD5. */
static int streamOut(int sock, EVP_MD_CTX *md, const u8 *bytes, u32 n, bool header)
{
    // Bytes are hashed before they are written, so the footer's MD5 covers every header and data
    // byte in the order the server receives them. A short write logs the expected and actual
    // counts, with a negative result shown as 0.
    if (EVP_DigestUpdate(md, bytes, n) != 1) {
        logMessage(0, "error computing MD5 checksum");
        return 1;
    }
    ssize_t w = writeAll(sock, bytes, n);
    if (w != (ssize_t)n) {
        u32 wrote = w < 0 ? 0 : (u32)w;
        if (header)
            logMessage(0, "error writing block header to network expected (%u) bytes and actually wrote (%u) bytes",
                       n, wrote);
        else
            logMessage(0, "error writing block to network expected (%d) bytes and actually wrote (%d) bytes",
                       (int)n, (int)wrote);
        return 1;
    }
    return 0;
}

/* The block stream of the batch's n items, each record added to md. */
static int writeBlockStream(int sock, EVP_MD_CTX *md, const Block *items, u32 n)
{
    /* Nothing comes between the block header and the stream, nor inside
     * it: log records queued meanwhile (the privileged process reads and
     * encodes the next batch while this one is sent) wait for the next
     * frame. */
    if (writeCode(sock, PROT_BLOCK_STRM_HEADER)) {
        logMessage(0, "error writing PROT_BLOCK_STRM_HEADER to host");
        return 1;
    }
    // A record with length 0 sends only its 29-byte header. A nonzero length with no data is
    // refused before anything of that record is written.
    for (u32 i = 0; i < n; i++) {
        const Block *b = &items[i];
        if (b->length && !b->data) {
            logMessage(0, "block (%u) of the batch has no data", b->blockNum);
            return 1;
        }
        logDebug(5, "sending block (%u) duplicateFlag (%i) compressed (%i) length(%u)", b->blockNum,
                 b->duplicateFlag, b->compressed, b->length);
        u8 header[BLOCK_WIRE_HEADER];
        // The layout is: bytes 0 to 7 hold the block number big-endian, byte 8 the compressed
        // flag, bytes 9 to 24 the MD5, and bytes 25 to 28 the length.
        putUINT64BE(header, b->blockNum);
        header[8] = b->compressed;
        memcpy(header + 9, b->md5Sum, BLOCK_MD5_LEN);
        putUINT32BE(header + 9 + BLOCK_MD5_LEN, b->length);
        if (streamOut(sock, md, header, sizeof header, true) || streamOut(sock, md, b->data, b->length, false))
            return 1;
    }
    // The footer holds the stream's end code followed by the digest of all records. The footer
    // itself is not added to the digest.
    u8 footer[4 + BLOCK_MD5_LEN];
    unsigned int len = 0;
    putUINT32BE(footer, PROT_BLOCK_STRM_FOOTER);
    if (EVP_DigestFinal_ex(md, footer + 4, &len) != 1) {
        logMessage(0, "error computing MD5 checksum");
        return 1;
    }
    if (writeAll(sock, footer, sizeof footer) != (ssize_t)sizeof footer) {
        logErrno(0, errno, "error writing PROT_BLOCK_STRM_FOOTER to host");
        return 1;
    }
    return 0;
}

/* The stream, written while the socket is corked so that the kernel packs
 * each record's header and data. */
static int sendBlockStream(AgentBUChildProp *c, const Block *items, u32 n)
{
    // The uncork runs even when the stream failed, so the socket is never left corked. Because of
    // ||, a failed cork skips the write entirely.
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, blockMD5(), nullptr) != 1) {
        logMessage(0, "error computing MD5 checksum");
        EVP_MD_CTX_free(md);
        return 1;
    }
    int rc = corkSocket(c->sockWrite) || writeBlockStream(c->sockWrite, md, items, n);
    if (uncorkSocket(c->sockWrite))
        rc = 1;
    EVP_MD_CTX_free(md);
    return rc;
}

// The count is checked before anything is sent. It must be nonzero, within the batch's capacity,
// and at most 0xFFFF, because it goes out as a u16 (for example, 70000 items would wrap to 4464).
int netBlockWriteCallBack(CodeEvent *, void *userData)
{
    static const char *const why = "backup failed at (sending blocks) closing connection";
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    const AgentBU_SHM_Prop *shm = c->shm;
    const Block *items = shm->batch;
    const u32 n = shm->batchCount;
    if (!items || n == 0 || n > shm->batchCapacity || n > 0xFFFF) {
        logMessage(0, "batch of (%u) blocks cannot be sent (room for %u)", n, shm->batchCapacity);
        return backupChildFailed(c, why);
    }
    // The encrypted count must come before the stream, since the server learns from it how many
    // records follow.
    encMsgClear(c->msg);
    if (encMsgPutUINT32(c->msg, PROT_BLOCK_HEADER) || encMsgPutUINT16(c->msg, (u16)n) ||
        sendBackupChildMsg(c, SEND_ENC_WHY) || sendBlockStream(c, items, n))
        return backupChildFailed(c, why);
    // PROT_BLOCKS_DONE tells the privileged process it may fill this batch area again.
    if (tellParent(c->pipes, PROT_BLOCKS_DONE))
        return 1;
    return 0;
}

// The order is: the encrypted response key, then the duplicate bitmap, then, only for servers
// above 0x00010009, the MySQL summary. The summary payload is a count followed by one flag per
// instance, with no leading code.
static int sendBackupResponse(AgentBUChildProp *c)
{
    const AgentBU_SHM_Prop *shm = c->shm;
    EncMsg *m = c->msg;
    encMsgClear(m);
    if (encMsgPutUINT32(m, PROT_BACKUP_RESPONSE) ||
        encMsgPutBytes(m, shm->responseKey.key, sizeof shm->responseKey.key) || sendBackupChildMsg(c, SEND_ENC_WHY))
        return 1;
    if (netSendBitmap(c, &shm->dupMap))
        return 1;
    if (c->remoteVersion <= BU_MYSQL_SUMMARY_MIN_VERSION)
        return 0;
    /* The summary: the instances of the request in order, each with the
     * failed flag the privileged process left in the shared record. */
    const u32 count = c->request->mysqlCount > 0 ? (u32)c->request->mysqlCount : 0;
    encMsgClear(m);
    if (encMsgPutUINT32(m, count))
        return 1;
    for (u32 i = 0; i < count; i++) {
        u32 failed = 0;
        if (getSharedMySQLFailed(shm, c->request, i, &failed) || encMsgPutUINT32(m, failed))
            return 1;
    }
    return sendBackupChildMsg(c, SEND_ENC_WHY);
}

int netBUResponseCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    if (sendBackupResponse(c))
        return backupChildFailed(c, "backup failed at (backup finished response) closing connection");
    if (tellParent(c->pipes, PROT_REQUEST_OK))
        return 1;
    logMessage(2, "backup successful closing connection");
    return 0;
}

// Sets the reader's done flag so that readCodes returns, and returns 0, so the child ends with
// status 0 after an agent-side failure. The parent is still answered PROT_REQUEST_OK.
int netErrorExitCallBack(CodeEvent *ev, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    logMessage(0, "backup failed on agent closing connection");
    sendCode(c->sockWrite, PROT_ERROR_CLOSING);
    tellParent(c->pipes, PROT_REQUEST_OK);
    ev->reader->done = 1;
    return 0;
}

// Setting done makes readCodes return; nothing is sent to the server.
int finClosingBackupChildCallBack(CodeEvent *ev, void *)
{
    logDebug(0, "child (%d) got exit command from parent, reason(finished)", (int)getpid());
    ev->reader->done = 1;
    return 0;
}

// Returning 1 fails the reader, so runBackupChild ends with status 1.
int invalidParentCodeCallBack(CodeEvent *ev, void *)
{
    logMessage(0, "invalid request from parent (0x%.8x)", ev->code);
    return 1;
}

// Runs when a wait on the pipe times out. The bare PROT_WAIT keeps the server from giving up while
// the privileged process is still working.
int keepAliveCallBack(CodeReader *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    if (sendCode(c->sockWrite, PROT_WAIT)) {
        logMessage(0, "error sending PROT_WAIT to host");
        return 1;
    }
    return 0;
}

// The idle time is split into seconds and microseconds; for example, 2500 ms becomes 2 s and
// 500000 µs. A callback set in the request replaces the default handler. Any failed registration
// leaves rc nonzero, so readCodes is never entered, and the result is folded to 0 or 1.
int runBackupChild(AgentBUChildProp *c)
{
    /* A server gone mid-send must fail the send, not end the child before
     * it tells its parent. */
    signal(SIGPIPE, SIG_IGN);
    const BURequest *req = c->request;
    CodeReader *r = nullptr;
    CodeReaderFd *e = nullptr;
    if (newCodeReader(&r) || addCodeReaderFd(r, c->pipes->childRead, CODE_READER_PIPE, &e)) {
        freeCodeReader(r);
        return 1;
    }
    setCodeReaderUserData(r, c);
    const u32 idle = dataChildTimes.idleMillis;
    setCodeReaderTimeout(r, CODE_READER_TIMEOUT_EACH_WAIT, (int)(idle / 1000), (int)(idle % 1000) * 1000,
                         req->keepAliveCallBack ? req->keepAliveCallBack : keepAliveCallBack);
    struct {
        u32 code;
        CodeHandleFunc func;
    } orders[] = {
        {PROT_BACKUP_INFO_RESPONSE, req->buInfoCallBack ? req->buInfoCallBack : netBUInfoCallBack},
        {PROT_RESTORE_SUMFILE_REQUEST,
         req->restoreSumFileCallBack ? req->restoreSumFileCallBack : netRestoreSumFileCallBack},
        {PROT_BLOCKS_READY, req->blockWriteCallBack ? req->blockWriteCallBack : netBlockWriteCallBack},
        {PROT_BACKUP_RESPONSE, req->buResponseCallBack ? req->buResponseCallBack : netBUResponseCallBack},
        {PROT_ERROR_CLOSING, req->errorExitCallBack ? req->errorExitCallBack : netErrorExitCallBack},
        {PROT_FIN_CLOSING, finClosingBackupChildCallBack},
    };
    int rc = 0;
    for (auto &o : orders)
        rc |= addCodeHandler(e, o.code, o.func);
    setDefaultCodeHandler(e, invalidParentCodeCallBack);
    if (rc == 0)
        rc = readCodes(r);
    freeCodeReader(r);
    return rc ? 1 : 0;
}
