/*
 * The data child of a block restore: it owns the socket, reads the
 * server's block streams into the shared batch and hands each whole,
 * checked stream to the privileged process (restore.h).
 */
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "agent/conn/waits.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/datachild.h"
#include "agent/engine/restore.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* A record's header on the wire: u64 block, u8 compressed, MD5, u32 length. */
static const u32 RECORD_HEADER = 8 + 1 + BLOCK_MD5_LEN + 4;

/* The child's end after a failure: PROT_ERROR_CLOSING to the parent (when
 * it is to know) and to the server; always 1. */
static int childFailed(AgentRChildProp *c, int tellParentToo)
{
    if (tellParentToo)
        tellParent(c->pipes, PROT_ERROR_CLOSING);
    sendCode(c->sockWrite, PROT_ERROR_CLOSING);
    return 1;
}

int restoreChildFlushCallBack(BlockBufferReader *, void *context)
{
    AgentRChildProp *c = (AgentRChildProp *)context;
    if (tellParent(c->pipes, PROT_BLOCKS_READY))
        return 1;
    u32 code = 0;
    if (waitForParentInput(c->pipes) || readCodeFromParent(c->pipes, &code))
        return 1;
    if (code != PROT_BLOCKS_DONE) {
        logMessage(0, "backup aborted by parent");
        return 1;
    }
    return 0;
}

/* Reads the pieces of the stream and adds them to its MD5 in order. */
static int streamIn(AgentRChildProp *c, EVP_MD_CTX *md, struct iovec *iov, int count)
{
    struct iovec at[2];
    memcpy(at, iov, (size_t)count * sizeof *iov);
    if (netSafeReadv(c->sockRead, at, count)) {
        logMessage(0, "error reading block stream from host");
        return 1;
    }
    for (int i = 0; i < count; i++)
        if (EVP_DigestUpdate(md, iov[i].iov_base, iov[i].iov_len) != 1) {
            logMessage(0, "error computing MD5 checksum");
            return 1;
        }
    return 0;
}

/* The n records of one stream into the batch, then its footer: 0 when the
 * footer's MD5 is the records'.  A record's bytes and the next record's
 * header are read together. */
static int readBlockStream(AgentRChildProp *c, BlockBufferReader *batch, u32 n, EVP_MD_CTX *md)
{
    u8 head[RECORD_HEADER];
    struct iovec piece[2];
    piece[0].iov_base = head;
    piece[0].iov_len = sizeof head;
    if (streamIn(c, md, piece, 1))
        return 1;
    for (u32 i = 0; i < n; i++) {
        u64 num = 0;
        getUINT64BE(head, &num);
        Block b;
        memset(&b, 0, sizeof b);
        b.compressed = head[8];
        memcpy(b.md5Sum, head + 9, BLOCK_MD5_LEN);
        b.length = getUINT32BE(head + 9 + BLOCK_MD5_LEN);
        if (num > 0xFFFFFFFFull) {
            logMessage(0, "block stream error: block number (%llu) exceeds 32 bits", (unsigned long long)num);
            return 1;
        }
        b.blockNum = (u32)num;
        /* A block longer than its slot is refused before a byte of it is read. */
        u8 *dst = nullptr;
        if (reserveBufferBlock(batch, b.length, &dst))
            return 1;
        piece[0].iov_base = dst;
        piece[0].iov_len = b.length;
        /* The header is taken apart above before it is overwritten here. */
        piece[1].iov_base = head;
        piece[1].iov_len = sizeof head;
        if (streamIn(c, md, piece, i + 1 < n ? 2 : 1) || commitBufferBlock(batch, &b))
            return 1;
        logDebug(5, "received block (%u) compressed (%u) length (%u)", b.blockNum, b.compressed, b.length);
    }
    u32 code = 0;
    if (netSafeReadUINT32(c->sockRead, &code)) {
        logMessage(0, "error reading from host");
        return 1;
    }
    if (code != PROT_BLOCK_STRM_FOOTER) {
        logMessage(0, "unrecognized response from server expected (PROT_BLOCK_STRM_FOOTER)");
        return 1;
    }
    u8 sent[BLOCK_MD5_LEN], mine[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (netSafeRead(c->sockRead, sent, sizeof sent)) {
        logMessage(0, "error reading block stream md5sum");
        return 1;
    }
    if (EVP_DigestFinal_ex(md, mine, &len) != 1 || len != BLOCK_MD5_LEN) {
        logMessage(0, "error computing MD5 checksum");
        return 1;
    }
    if (memcmp(sent, mine, BLOCK_MD5_LEN) != 0) {
        /* Nothing asks the server for it again: the transfer ends rather
         * than leave the stream's blocks missing. */
        logMessage(1, "detected corrupt block stream requesting resend");
        logMessage(0, "detected corrupt block stream, ending the restore");
        return 1;
    }
    return 0;
}

/* One PROT_BLOCK_HEADER: its count, the stream and its hand-over.
 * 0 handed over, 1 failed (the parent to be told), 2 failed (it knows). */
static int receiveStream(AgentRChildProp *c)
{
    EncMsg *m = c->msg;
    const RestoreRequest *req = c->request;
    if (m->avail < 2) {
        logMessage(0, "number of blocks not found after PROT_BLOCK_HEADER");
        return 1;
    }
    if (m->avail > 2) {
        logMessage(0, "(%u) bytes of unexpected input found in block stream", m->avail - 2);
        return 1;
    }
    u32 n = getUINT16BE(m->cur);
    m->cur += 2;
    m->avail -= 2;
    if (n > req->blocksPerRequest) {
        logMessage(0, "block stream error: (%i) blocks exceeds negotiated blocks per request (%i)", (int)n,
                   (int)req->blocksPerRequest);
        return 1;
    }
    if (n == 0) {
        logMessage(0, "block stream error: (%i) invalid number of blocks in stream", (int)n);
        return 1;
    }
    u32 code = 0;
    if (waitForHost(c->sockRead) || netSafeReadUINT32(c->sockRead, &code) || code != PROT_BLOCK_STRM_HEADER) {
        logMessage(0, "error unexpected response from server, expected PROT_BLOCK_STRM_HEADER");
        return 1;
    }
    BlockBufferReader *batch = c->shm->batch;
    resetBlockBufferReader(batch);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, blockMD5(), nullptr) != 1) {
        logMessage(0, "error computing MD5 checksum");
        EVP_MD_CTX_free(md);
        return 1;
    }
    int rc = readBlockStream(c, batch, n, md);
    EVP_MD_CTX_free(md);
    if (rc) {
        resetBlockBufferReader(batch);
        return 1;
    }
    return flushBlockBufferReader(batch, c) ? 2 : 0;
}

/* PROT_RESTORE_RESPONSE: the server's corrupt count, our PROT_REQUEST_OK,
 * and the wait for the parent to finish the device. */
static int finishRestore(AgentRChildProp *c)
{
    EncMsg *m = c->msg;
    if (m->avail < 4) {
        logMessage(0, "number of corrupt blocks not found after PROT_RESTORE_RESPONSE");
        return childFailed(c, 1);
    }
    /* More blocks reported corrupt than the restore announced is a broken
     * stream, never a count to account the missing blocks with. */
    const u32 corrupt = getUINT32BE(m->cur);
    if (corrupt > c->request->dirtyBlocks) {
        logMessage(0, "(%u) corrupt blocks reported for a restore of (%u) blocks", corrupt,
                   c->request->dirtyBlocks);
        return childFailed(c, 1);
    }
    c->shm->corruptBlocks = corrupt;
    encMsgClear(m);
    if (encMsgPutUINT32(m, PROT_REQUEST_OK))
        return childFailed(c, 1);
    if (encryptEncMsg(m)) {
        logMessage(0, "error encrypting message");
        return childFailed(c, 1);
    }
    if (sendMessage(c->sockWrite, PROT_ENCRYPTED_MSG, m->encMsgBuf, m->encLen)) {
        logMessage(0, "error sending (PROT_ENCRYPTED_MSG) to host");
        return childFailed(c, 1);
    }
    if (tellParent(c->pipes, PROT_CHILD_FINISHED))
        return 1;
    netLongWaitForParent(c->pipes, c->sockWrite);
    return 0;
}

int netRestoreBlocksCallBack(AgentRChildProp *c)
{
    /* A server gone mid-send must fail the send, not end the child before
     * it tells its parent. */
    signal(SIGPIPE, SIG_IGN);
    u32 code = 0;
    if (waitForParentInput(c->pipes) || readCodeFromParent(c->pipes, &code) || code != PROT_REQUEST_OK) {
        logMessage(0, "restore not started by parent");
        return childFailed(c, 0);
    }
    if (sendCode(c->sockWrite, PROT_RESTORE_READY)) {
        logMessage(0, "error sending PROT_RESTORE_READY to host");
        return childFailed(c, 1);
    }
    for (;;) {
        if (waitForReply(c->sockRead, c->msg, &code))
            return childFailed(c, 1);
        switch (code) {
        case PROT_BLOCK_HEADER: {
            int rc = receiveStream(c);
            if (rc)
                return childFailed(c, rc == 1);
            break;
        }
        case PROT_RESTORE_RESPONSE:
            return finishRestore(c);
        default:
            logMessage(0, "error unexpected response (%u) from server expected (PROT_RESTORE_RESPONSE)", code);
            return childFailed(c, 1);
        }
    }
}
