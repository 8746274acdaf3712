/*
 * File restore: single files, directories, symbolic links and device nodes
 * from a backup put back into a mounted file system, one object after
 * another, as the backup server streams them in the clear on the socket
 * (bare big-endian codes):
 *
 *   server FILE_STRM_HEADER
 *   per object:
 *   server FILE_HEADER, u32 n, n bytes of attribute list (attrlist.h),
 *          FILE_DATA_HEADER, u64 file id,
 *          regular file: [WAIT...] FILE_DATA, u64 id, u32 len, len bytes ...
 *                        (until fileSize bytes)
 *          symbolic link: fileSize bytes of target, raw
 *   agent  FILE_RESTORE_OK, u64 id
 *       or FILE_RESTORE_ERROR, u64 id, u32 len, text (the server goes on
 *          sending the object's content, which the agent skips)
 *   server FILE_DATA_FOOTER, FILE_FOOTER
 *   server FILE_STRM_FOOTER
 *   agent  FILE_STRM_DONE
 *
 * Each object is written by a child forked for it, which the connection
 * process waits for before it reads on.  The child works from a descriptor
 * on the base directory: every directory on the way is opened with
 * O_NOFOLLOW, objects are made and changed with the *at and f* calls
 * (compat.h: where the kernel lacks them, by name from inside the
 * directory held open), so nothing is created or changed through a
 * symbolic link, and a path with a ".." component is refused.  A regular
 * file is created 0600, filled, then given its owner, then its mode, then
 * its times, on its open descriptor: a set-id file is never left with
 * root's ownership and partial content.  A directory gets its mode last.
 * A device node, FIFO or socket is made with its mode (never opened), then
 * given its owner and its times; before 2.6.22 no call sets its times
 * without following a link, and it keeps the time of its making.
 *
 * A user restore's child chroots into the user's directory that holds the
 * object, takes the object owner's ids fully (groups, real, effective and
 * saved), and refuses root-owned objects and device nodes; set-id bits are
 * dropped.
 *
 * One object's failure is answered and the stream goes on; a bad stream
 * ends the restore.  Results: 0 success, 1 failure (logged).
 */
#ifndef AGENT_MACHINE_FILERESTORE_H
#define AGENT_MACHINE_FILERESTORE_H

#include "agent/conn/agentprop.h"
#include "agent/machine/attrlist.h"
#include "agent/machine/userauth.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

#define FILE_PATH_MAX 20480
/* The largest content chunk, and the longest symbolic link target. */
#define FILE_CHUNK_MAX (16u << 20)
#define FILE_LINK_MAX FILE_PATH_MAX

struct FileRestoreRequest {
    u32 safeSetID;
    u32 IncrementalID;
    u32 partitionType;
    u8 toSameDevice;     /* 1: below the mount point of srcDev; 0: below altLocation */
    char *altLocation;
    char *srcDev;
    char *timeOfBackup;
    u32 chunkSize;       /* carried, not used */
    u8 isEncrypted;      /* carried, not used */
    u8 overwrite;        /* 1 replaces existing non-directory objects */
    u8 userRestore;
    AuthResult auth;     /* the user's, for a user restore */
};

/* One object, reset at each FILE_HEADER. */
struct FileRestoreFile {
    char relPath[FILE_PATH_MAX + 1];
    char fullPath[FILE_PATH_MAX + 1];
    u32 uid;
    u32 gid;
    u32 mode;
    u32 devMajor;
    u32 devMinor;
    u8 hasDevice;        /* both device numbers were given */
    u32 accessTime;
    u32 modifyTime;
    u8 hasTimes;
    u64 fileSize;
    const char *refused; /* why the object fails before anything is tried */
    u8 contentRead;      /* a link's target, or the data footer, was consumed */
    u8 dataFooterRead;
};

int newFileRestoreRequest(FileRestoreRequest **out);
void freeFileRestoreRequest(FileRestoreRequest *req);
/* The request's fields from the message (its end not checked). */
int readFileRestoreRequest(EncMsg *m, FileRestoreRequest *req);

/*
 * The whole restore on the connection's socket.  headerRead: the network
 * child already took FILE_STRM_HEADER off the socket.
 */
int fileRestoreRequest(FileRestoreRequest *req, AgentProp *conn, int headerRead);

/* The object's description from its attribute list, into file (reset
 * first); 1 when a required attribute is missing. */
int fileFromAttrList(const AttrList *list, FileRestoreFile *file);
/* seconds since 1970 from a FILETIME (100 ns since 1601), modulo 2^32. */
u32 ntfsTimeToUnix(u64 filetime);

#endif
