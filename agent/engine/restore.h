/*
 * Block restore: a device image the backup server sends back, written onto
 * a local block device.
 *
 * Two processes share one OSSP mm pool (RESTORE_POOL_SIZE bytes on the
 * configured shared-memory file):
 *   - the data child (confined, like the backup's) owns the socket: it
 *     says PROT_RESTORE_READY, reads each block stream straight into the
 *     shared batch (a BlockBufferReader), checks the stream's footer MD5
 *     and hands the batch over with PROT_BLOCKS_READY;
 *   - the privileged process checks the batch against the layout it
 *     recorded before the fork and copies it into its own memory
 *     (restorebatch.h), answers PROT_BLOCKS_DONE, and then decrypts,
 *     inflates and MD5-checks the blocks (decodebatch.h: on up to four
 *     threads, three below six cores) and writes each at blockNum x
 *     blockSize of the destination (on a writer thread of its own, while
 *     the next batch is decoded), while the child already receives the
 *     next batch.  With `singlethreaded` set the blocks are decoded and
 *     written on one thread and the answer comes only once they are
 *     written.
 *
 * On the socket (Enc{...} is a PROT_ENCRYPTED_MSG under the network key):
 *
 *   server                                        agent
 *   Enc{PROT_RESTORE_REQUEST, request}            Enc{PROT_REQUEST_OK}
 *                                                 PROT_RESTORE_READY
 *   per stream: Enc{PROT_BLOCK_HEADER, u16 n},
 *     PROT_BLOCK_STRM_HEADER, n x {u64 block,
 *     u8 compressed, 16-byte MD5 of the plain
 *     block, u32 length, data},
 *     PROT_BLOCK_STRM_FOOTER, MD5 of the records  nothing
 *   Enc{PROT_RESTORE_RESPONSE, u32 corrupt}       Enc{PROT_REQUEST_OK}
 *                                                 PROT_WAIT every 13 s while
 *                                                 the device is finished
 *                                                 PROT_RESTORE_FINISHED or
 *                                                 PROT_ERROR_CLOSING
 *
 * The restore succeeds only when the device is whole: every block the
 * server sent (less those it reported corrupt) was written.  A block that
 * fails to decrypt, inflate, match its MD5, fit the device or be written
 * is logged and skipped (a block not written: a line of its own with its
 * errno and bytes), the others are still written, and the restore fails.
 * A stream that breaks (a bad count or code, a footer MD5 that differs, a
 * block number past 32 bits or a block longer than its slot) ends the
 * transfer; none of its blocks is written.
 *
 * Results: 0 success, 1 failure (logged by the failing call), unless noted.
 */
#ifndef AGENT_ENGINE_RESTORE_H
#define AGENT_ENGINE_RESTORE_H

#include <openssl/evp.h>
#include <zlib.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/pipes.h"
#include "agent/engine/restorebatch.h"
#include "agent/formats/block.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/keys.h"
#include "runtime/buffer.h"
#include "runtime/types.h"

/* The restore's pool. */
#define RESTORE_POOL_SIZE 10498048u
/* What the pool keeps aside besides the batch (its own records, the
 * shared record, the batch's record): a request whose batch does not fit
 * beside it is refused. */
#define RESTORE_POOL_RESERVE 65536u
/* Bounds of a request's block size. */
#define RESTORE_MIN_BLOCK_SIZE 512u
#define RESTORE_MAX_BLOCK_SIZE 65536u
/* What Blowfish-CBC with padding adds at most to a block. */
#define RESTORE_CIPHER_PAD 8u

struct AgentRChildProp;
typedef int (*RestoreChildCallBack)(AgentRChildProp *c);

struct RestoreRequest {
    char *toBUDevice;          /* the device written; owned */
    u32 dirtyBlocks;           /* blocks the server will send */
    u32 partitionSize;         /* low 32 bits of what was sent; not used */
    u32 partitionType;         /* 1: ext2/ext3, the only type the checks run for */
    u32 blocksPerRequest;      /* most blocks in one stream: the batch's capacity */
    u32 blockSize;             /* block n lies at byte n x blockSize */
    u32 maxStoredLength;       /* blockSize, + RESTORE_CIPHER_PAD when encrypted: a slot */
    u32 encrypt;               /* 0 none, 1 Blowfish-CBC under the backup key */
    u8 checkFS;                /* 1: e2fsck afterwards */
    u8 resizeFS;               /* non-zero: resize2fs afterwards */
    char *fromBUDevice;        /* not used; owned */
    u32 incrementalID;         /* not used */
    u32 safeSetID;             /* not used */
    char *timeBackupString;    /* not used; owned */
    EVP_PKEY *rsaKey;          /* the connection's key pair; not used, not owned */
    SessionKey *backupKey;     /* the key of the blocks; not owned */
    RestoreChildCallBack childCallBack;  /* what the data child runs */
};

/* What the two processes share, in the pool. */
struct AgentR_SHM_Prop {
    BlockBufferReader *batch;  /* the shared batch (the child's; the parent keeps its layout) */
    u32 corruptBlocks;         /* blocks the server reported corrupt */
};

/* The data child's record: made before the fork, used only by the child. */
struct AgentRChildProp {
    ChildPipes *pipes;
    RestoreRequest *request;
    AgentR_SHM_Prop *shm;
    int sockRead;
    int sockWrite;
    const char *peerAddress;   /* not owned */
    u32 peerPort;
    EVP_PKEY *serverKey;       /* not used, not owned */
    SessionKey *netKey;        /* key of PROT_ENCRYPTED_MSG; not owned */
    EVP_CIPHER_CTX *netCtx;    /* not owned */
    EncMsg *msg;               /* the messages' buffers; owned */
};

/* The privileged side's record: it never leaves this process's memory. */
struct AgentRParentProp {
    ChildPipes pipes;          /* to the data child; pool set */
    RestoreRequest *request;
    AgentR_SHM_Prop *shm;
    BlockBatchLayout layout;   /* the batch as made, before the fork */
    int fd;                    /* the destination, -1 when not open */
    u64 deviceSize;            /* its size in bytes */
    u64 lastBlock;             /* the last block handled (~0: none yet) */
    u32 blocksHandled;
    u32 blocksFailed;          /* handled but not written */
    u32 lastCode;              /* the child's last code */
    int childFinished;         /* PROT_CHILD_FINISHED came */
    RestoreBatch taken;        /* the last batch, out of the pool */
    u32 batchesTaken;
    int singleThreaded;        /* the configured single-threaded form */
};

int newRestoreRequest(RestoreRequest **out);
/* Frees the record only; null gives 1. */
int freeRestoreRequest(RestoreRequest *req);
/* The record and its three strings. */
void freeRestoreRequestAll(RestoreRequest *req);


/* The whole restore, with conn's socket, keys and peer: 0 when the device
 * was written whole (the file-system checks do not change it). */
int restoreRequest(RestoreRequest *req, AgentProp *conn);

/* Tests only: called in the privileged process with each batch's number
 * (from 1) once the child has been answered for it, before it is decoded
 * and written (not in the single-threaded form). */
extern void (*restoreBatchTakenHook)(AgentRParentProp *p, u32 batch);

/* The privileged side (after the fork), and the data child's body. */
int startRestoreParent(AgentRParentProp *p);
int runRestoreChild(AgentRChildProp *c);
int netRestoreBlocksCallBack(AgentRChildProp *c);
/* The batch's callback in the child: PROT_BLOCKS_READY to the parent, and
 * its answer must be PROT_BLOCKS_DONE. */
int restoreChildFlushCallBack(BlockBufferReader *r, void *context);

/* e2fsck -fy and resize2fs -f from the configured library directory on the
 * device; 0 only for exit status 0. */
int runE2fsck(const char *device);
int runResize2fs(const char *device);

#endif
