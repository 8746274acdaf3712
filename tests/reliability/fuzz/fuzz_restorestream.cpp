// links: fz_agent
/*
 * The block streams of a restore as the confined data child reads them
 * from the server (its encrypted headers, the records, the footer MD5),
 * and each batch it hands over decoded as the privileged side decodes a
 * block: decrypted under the backup key, inflated, its MD5 checked.
 *
 * Input: one byte of request (bit 0 encrypted blocks, bits 1-2 the block
 * size), one byte of blocks per stream (1 to 8), then the server's side
 * in chunks (netkey.h: serverWire).  The privileged side's answers are
 * PROT_REQUEST_OK and then PROT_BLOCKS_DONE to every batch.
 */
#include <openssl/evp.h>
#include <zlib.h>

#include "agent/conn/pipes.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/restore.h"
#include "agent/formats/block.h"
#include "netkey.h"
#include "runtime/shm.h"

namespace {

NetKey net, backup;
MM *pool;
Buffer *decrypted, *inflated;
EVP_CIPHER_CTX *blockCtx;
z_stream zs;
AgentRChildProp *current;
/* The child's message buffers, made once as the child makes them once. */
EncMsg *msg;

const u32 BLOCK_SIZES[] = {512, 1024, 4096, 2048};
const u32 MAX_PER_STREAM = 8;

/* What the privileged side does to each block of a batch, up to the write. */
int decodeBatch(BlockBufferReader *r, void *)
{
    const RestoreRequest *req = current->request;
    for (u32 i = 0; i < r->count; i++) {
        const Block *b = &r->items[i];
        const u8 *plain = b->data;
        u32 len = b->length;
        resetBuffer(decrypted);
        resetBuffer(inflated);
        if (req->encrypt == 1) {
            if (decryptBlock(b, decrypted, blockCtx, backup.key))
                continue;
            plain = decrypted->data;
            len = decrypted->used;
        }
        if (b->compressed == 1) {
            if (inflateBlock(plain, len, inflated, &zs))
                continue;
            plain = inflated->data;
            len = inflated->used;
        }
        u8 md5[BLOCK_MD5_LEN];
        if (len == req->blockSize)
            computeBlockMD5(plain, len, md5);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    net = makeNetKey();
    backup = makeNetKey();
    backup.key->key[0] ^= 0xFF;
    pool = createShmPool(RESTORE_POOL_SIZE, (fuzzScratchDir("restorestream") + "/pool").c_str());
    if (!pool || newBuffer(&decrypted, 65536 + 8) || newBuffer(&inflated, 65536) ||
        !(blockCtx = EVP_CIPHER_CTX_new()) || inflateInit(&zs) != Z_OK || newEncMsg(&msg, net.key, net.ctx))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputCursor in(data, size);
    const u8 mode = in.byte();
    RestoreRequest req;
    memset(&req, 0, sizeof req);
    req.encrypt = mode & 1;
    req.blockSize = BLOCK_SIZES[(mode >> 1) & 3];
    req.blocksPerRequest = 1 + in.byte() % MAX_PER_STREAM;
    req.maxStoredLength = req.blockSize + (req.encrypt ? RESTORE_CIPHER_PAD : 0);
    req.backupKey = backup.key;
    Bytes wire = serverWire(net, in);

    AgentR_SHM_Prop shm;
    memset(&shm, 0, sizeof shm);
    if (newBlockBufferReader(pool, &shm.batch, req.blocksPerRequest, req.maxStoredLength, decodeBatch))
        abort();

    Bytes parent;
    appendUINT32(parent, PROT_REQUEST_OK);
    Feed host(wire), fromParent(parent);
    ChildPipes pipes;
    memset(&pipes, 0, sizeof pipes);
    pipes.childRead = fromParent.fd;
    pipes.childWrite = fuzzSink();
    pipes.parentRead = pipes.parentWrite = -1;

    AgentRChildProp c;
    memset(&c, 0, sizeof c);
    c.pipes = &pipes;
    c.request = &req;
    c.shm = &shm;
    c.sockRead = host.fd;
    c.sockWrite = fuzzSink();
    c.netKey = net.key;
    c.netCtx = net.ctx;
    c.msg = msg;
    encMsgClear(msg);
    current = &c;
    netRestoreBlocksCallBack(&c);
    freeBlockBufferReader(pool, shm.batch);
    return 0;
}
