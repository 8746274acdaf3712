/*
 * The previous backup's checksums, fetched from the server by the backup
 * data child (netRestoreSumFileCallBack, backupchild.h) into the checksum
 * file (agent/formats/sumfile.h).
 *
 * On the socket, after the child's Enc{PROT_RESTORE_SUMFILE_REQUEST}:
 *   server  PROT_REQUEST_OK, bare or as Enc{PROT_REQUEST_OK}
 *   server  Enc{PROT_RESTORE_SUMFILE_HEADER, u64 totalFSBlocks,
 *               u32 maxBlockSumsPerStream}
 *   any number of streams:
 *   server  PROT_RESTORE_SUMFILE_STREAM_HEADER, u32 n (at most the max),
 *           n x {u32 block, 16-byte MD5}, PROT_RESTORE_SUMFILE_STREAM_FOOTER,
 *           16-byte MD5 of the n x 20 entry bytes
 *   agent   PROT_RESTORE_SUMFILE_STREAM_OK, or _RESEND (the server sends the
 *           stream again) when the MD5 does not match
 *   server  PROT_RESTORE_SUMFILE_RESPONSE (done), or PROT_ERROR_CLOSING
 *
 * The file is written by the unprivileged child, in its chroot, below the
 * root-owned safedir: a directory of its own (childsumfiledir, "sums" by
 * default) that the privileged process makes before the fork and reads as
 * sumfiledir.
 */
#ifndef AGENT_ENGINE_SUMFETCH_H
#define AGENT_ENGINE_SUMFETCH_H

#include "agent/config/config.h"
#include "runtime/types.h"

/* The most checksums the child takes in one stream: a larger
 * maxBlockSumsPerStream is refused before anything is allocated. */
#define SUMFILE_MAX_SUMS_PER_STREAM 1048576u
/* How often one stream may be asked for again before the fetch fails. */
#define SUMFILE_MAX_RESENDS 8u
/* One checksum entry on the wire: u32 block and its MD5. */
#define SUMFILE_WIRE_ENTRY 20u

/*
 * Makes <safedir>/<childsumfiledir> a directory of the child's (owned by
 * childuid:childgid, mode 0700), creating it when missing; a link, a file
 * or the safedir itself in its place is refused.  Run by the privileged
 * process before it forks the data child.  0, or 1 (logged).
 */
int prepareChildSumFileDir(const AgentOptions *o);
/* The same for any directory of the child's: childDir (inside the chroot,
 * relative to its root) below safedir, its parent already there; what
 * names it in the messages. */
int prepareChildDir(const AgentOptions *o, const char *childDir, const char *what);

#endif
