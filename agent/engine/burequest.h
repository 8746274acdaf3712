/*
 * A block backup request as the backup server sent it (BURequest).
 *
 * The request handler parses it from the encrypted request, fills the
 * connection's two words and the data child's handlers, and hands it to
 * the backup sequence.  The data child works on its own copy (it is forked
 * with the request filled in) and reads from it only: the device name (for
 * the checksum file), the number of MySQL instances (for the summary) and
 * its handlers.  What the privileged process learns after the fork (the
 * MySQL instances' failures, the response key) reaches the child through
 * the shared record (backupshared.h), never through this one.  In the
 * child the connection's keys behind rsaKey and backupKey are wiped (the
 * fork that confines it does so); it never uses them.
 */
#ifndef AGENT_ENGINE_BUREQUEST_H
#define AGENT_ENGINE_BUREQUEST_H

#include <openssl/evp.h>

#include "agent/proto/codereader.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/keys.h"
#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

struct MYSQLInstance;

/* compress, encrypt and deviceType values. */
#define BU_COMPRESS_NONE 0
#define BU_COMPRESS_ZLIB 1
#define BU_ENCRYPT_NONE 0
#define BU_ENCRYPT_BLOWFISH 1
#define BU_DEVICE_EXT 1
#define BU_DEVICE_REISERFS 6

struct BURequest {
    u32 setID;                       /* 0: a seed (the first, full backup of a set) */
    char *buDevice;                  /* the block device, a path below /dev; owned */
    s32 mysqlCount;                  /* instances to flush and lock ... */
    MYSQLInstance **mysqlInstances;  /* ... in request order; owned */
    u32 compress;                    /* BU_COMPRESS_* */
    u32 ZLEVEL;                      /* deflate level, 0 to 9 */
    u32 encrypt;                     /* BU_ENCRYPT_* */
    u32 noStartAutoMap;              /* 1: the snapshot neither uses nor starts a change map */
    u32 noLoadFromAutoMap;           /* 1: the server forbids the existing change map */
    u32 deviceType;                  /* BU_DEVICE_* */
    EVP_PKEY *rsaKey;                /* the agent's key pair, from the connection; not owned */
    SessionKey *backupKey;           /* key of the block data, from the connection; not owned */
    AMSessionKey amSessionKey;       /* the change-map key the server kept from the last backup */
    u32 maxcacheblocks;              /* the driver's copy-on-write cache limit */

    /*
     * The data child's handlers of the privileged process's orders
     * (backupchild.h; setBackupChildCallBacks fills the standard ones):
     * PROT_BLOCKS_READY, PROT_BACKUP_INFO_RESPONSE, PROT_BACKUP_RESPONSE,
     * PROT_RESTORE_SUMFILE_REQUEST, PROT_ERROR_CLOSING, and the idle
     * time-out.  Each gets the AgentBUChildProp as its user data.
     */
    CodeHandleFunc blockWriteCallBack;
    CodeHandleFunc buInfoCallBack;
    CodeHandleFunc buResponseCallBack;
    CodeHandleFunc restoreSumFileCallBack;
    CodeHandleFunc errorExitCallBack;
    CodeReaderTimeoutFunc keepAliveCallBack;
};

/* The request record (zeroed), and its release with its device path and
 * MySQL instances (which ends their helpers). */
int newBURequest(BURequest **out);
void freeBURequest(BURequest *req);

/*
 * The device a server names, before anything reads it as root: a path
 * below "/dev/" without "..", a block device by stat, opened without
 * blocking and found by fstat to be that same block device, and mounted.
 * 0 with *fd open on it (read-only, close-on-exec), or 1, logged.
 */
int openBackupDevice(const char *path, int *fd);

/* The device the request names, and whether it is a seed (setID 0). */
const char *getBUDevicePath(const BURequest *req);
bool isSeedRequest(const BURequest *req);

/* The file system the request's deviceType names is on the device open
 * as devPath (a path the readers can open): 0, or 1 with the reason
 * logged. */
int checkBUFileSystem(const BURequest *req, const char *devPath);

#endif
