/*
 * The data child of a block backup: an unprivileged process, forked by the
 * backup sequence once the network child has ended, that owns the socket
 * to the backup server for the rest of the backup.
 *
 * It waits on its pipe from the privileged process and, on each order,
 * sends one kind of message to the server from what the privileged process
 * left in the shared pool (backupshared.h), or fetches the previous
 * backup's checksums into the checksum file:
 *
 *   order (pipe)                  handler                    answer (pipe)
 *   PROT_BACKUP_INFO_RESPONSE     netBUInfoCallBack          PROT_REQUEST_OK
 *   PROT_RESTORE_SUMFILE_REQUEST  netRestoreSumFileCallBack  PROT_REQUEST_OK
 *   PROT_BLOCKS_READY             netBlockWriteCallBack      PROT_BLOCKS_DONE
 *   PROT_BACKUP_RESPONSE          netBUResponseCallBack      PROT_REQUEST_OK
 *   PROT_ERROR_CLOSING            netErrorExitCallBack       PROT_REQUEST_OK
 *   PROT_FIN_CLOSING              (ends the child)           none
 *   anything else                 (fails the child)          none
 *
 * A handler that fails logs why, sends a bare PROT_ERROR_CLOSING to the
 * server, answers PROT_ERROR_CLOSING on the pipe and ends the child with
 * status 1.  While no order comes the child sends a bare PROT_WAIT to the
 * server every dataChildTimes.idleMillis (keepAliveCallBack).
 *
 * On the socket (big-endian; Enc{...} is a PROT_ENCRYPTED_MSG under the
 * network key; the MySQL summary's payload has no inner code):
 *   info      Enc{PROT_BACKUP_INFO_RESPONSE, u32 blocks per buffer,
 *             u32 block size, u64 block count, [u32 n, n bytes of mount
 *             point: servers above 0x00010005]}, then the bitmap
 *   bitmap    PROT_BACKUP_INFO_BITMAP u32 n n bytes,
 *             Enc{PROT_BACKUP_INFO_BITMAP_MD5, 16-byte MD5}; nothing for 0 bytes
 *   batch     Enc{PROT_BLOCK_HEADER, u16 n}, then corked: PROT_BLOCK_STRM_HEADER,
 *             n x {u64 block, u8 compressed, 16-byte MD5 of the plain block,
 *             u32 length, data}, PROT_BLOCK_STRM_FOOTER, MD5 of the records
 *   response  Enc{PROT_BACKUP_RESPONSE, 56-byte key}, the duplicate bitmap,
 *             Enc{u32 instances, u32 failed flag each}: servers above 0x00010009
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_BACKUPCHILD_H
#define AGENT_ENGINE_BACKUPCHILD_H

#include <openssl/evp.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/pipes.h"
#include "agent/engine/backupshared.h"
#include "agent/engine/burequest.h"
#include "agent/formats/sumfile.h"
#include "agent/proto/codereader.h"
#include "agent/proto/encmsg.h"
#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

/* Servers above these versions get the mount point in the backup info and
 * the MySQL summary after the response. */
#define BU_INFO_MOUNT_POINT_MIN_VERSION 0x00010005u
#define BU_MYSQL_SUMMARY_MIN_VERSION 0x00010009u

/*
 * The child's record: made by the privileged process before the fork
 * (newAgentBUChildProp, linkAgentBUChildProp) and used only by the child,
 * which inherits it.  The privileged process never reads it back.
 */
struct AgentBUChildProp {
    ChildPipes *pipes;          /* the request's channel; the child reads orders on childRead */
    BURequest *request;         /* the request (the child's copy) */
    AgentBU_SHM_Prop *shm;      /* in the pool */
    SumFileWriteState sumFile;  /* the checksum file the child fetches */
    u32 remoteVersion;          /* the server's protocol version */
    int sockRead;               /* the connection's socket */
    int sockWrite;
    SessionKey *netKey;         /* key of PROT_ENCRYPTED_MSG; not owned */
    EVP_CIPHER_CTX *netCtx;     /* its cipher context; not owned */
    EncMsg *msg;                /* messages built and received (its 256 KiB buffers); owned */
};

/* Zeroed record, descriptors -1. */
int newAgentBUChildProp(AgentBUChildProp **out);
void freeAgentBUChildProp(AgentBUChildProp *c);
/* Gives the child its channel, request and shared record, and takes from
 * the connection its socket, network key and cipher context and the
 * server's protocol version; makes the message buffers. */
int linkAgentBUChildProp(AgentBUChildProp *c, ChildPipes *pipes, BURequest *req, AgentBU_SHM_Prop *shm,
                         const AgentProp *conn);

/* The standard handlers into the request's callback fields. */
void setBackupChildCallBacks(BURequest *req);

/*
 * Forks the data child through forkPrivSepChild, keeping the socket: the
 * child, titled "[net]", runs runBackupChild and exits with its result.
 * In the parent: 0 (the child is in requestChildren and c->pipes->pid), or
 * 1 when nothing was forked.
 */
int backupChildRequest(AgentBUChildProp *c);

/* The child's body: the order reader on the pipe; 0 when ended by
 * PROT_FIN_CLOSING or PROT_ERROR_CLOSING, 1 on any failure. */
int runBackupChild(AgentBUChildProp *c);

/* The handlers; each takes the AgentBUChildProp as user data. */
int netBUInfoCallBack(CodeEvent *ev, void *userData);
int netBlockWriteCallBack(CodeEvent *ev, void *userData);
int netBUResponseCallBack(CodeEvent *ev, void *userData);
int netRestoreSumFileCallBack(CodeEvent *ev, void *userData);
int netErrorExitCallBack(CodeEvent *ev, void *userData);
int finClosingBackupChildCallBack(CodeEvent *ev, void *userData);
int invalidParentCodeCallBack(CodeEvent *ev, void *userData);
int keepAliveCallBack(CodeReader *reader, void *userData);

/* The bitmap message and its encrypted MD5 (nothing for an empty map). */
int netSendBitmap(AgentBUChildProp *c, const UserBlockMap *map);

/* A handler's failure: its line, PROT_ERROR_CLOSING to the server and to
 * the parent; always 1. */
int backupChildFailed(AgentBUChildProp *c, const char *why);
/* The payload built in c->msg, encrypted ("error encrypting message") and
 * sent as PROT_ENCRYPTED_MSG (sendWhy when the send fails). */
int sendBackupChildMsg(AgentBUChildProp *c, const char *sendWhy);

#endif
