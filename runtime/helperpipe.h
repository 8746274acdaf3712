/*
 * The pipe protocol with the MySQL helper `tavrik`.
 *
 * The agent and the restore tool start the helper as a child process and
 * talk to it over three pipes:
 *   request pipe  client -> helper: a code, then that request's arguments
 *   answer pipe   helper -> client: HELPER_READY once, then for each
 *                 request its results followed by HELPER_END
 *   log pipe      helper -> the client's logger: records of HELPER_READY,
 *                 u32 level (0 error .. 3 debug) and a string; HELPER_QUIT
 *                 ends the stream
 *
 * Encoding: a code or an integer is 4 bytes big-endian (codes and counts
 * unsigned, results and row counts signed); a string is a u32 big-endian
 * length and exactly that many bytes, no NUL.
 *
 * This library stands alone (the restore tool links nothing else of the
 * runtime): it keeps no state and writes its few failure lines to standard
 * output.  Every operation takes the descriptor first and returns 0 for
 * success and 1 for failure.  Reads block until the data arrive, the peer
 * closes or an error occurs; there is no overall time limit.  Interrupted
 * reads and writes are retried.
 */
#ifndef RUNTIME_HELPERPIPE_H
#define RUNTIME_HELPERPIPE_H

#include <sys/select.h>
#include <sys/types.h>

#include "runtime/types.h"

/* Request and answer codes.  0xedf9e8ef, 0xedf9e8f0, 0xedf9e8f2 and
 * 0xedf9e8f3 belong to the code set too; no one sends or expects them. */
#define HELPER_READY 0xedf9e8e7u            /* helper connected; on the log pipe: a record follows */
#define HELPER_END 0xedf9e8e8u              /* ends every answer */
#define HELPER_QUIT 0xedf9e8e9u             /* client: end; on the log pipe: the last record */
#define HELPER_LOCK 0xedf9e8f1u             /* lock the instance until the helper ends */
#define HELPER_GET_INSTANCE_XML 0xedf9e8f4u /* answer: string (XML) */
#define HELPER_QUERY 0xedf9e8f5u            /* + string statement; answer: i32 MySQL error number */
#define HELPER_ROW_COUNT 0xedf9e8f6u        /* + string database + string table; answer: i32, i32 */
#define HELPER_GET_VARIABLE 0xedf9e8f7u     /* + string name; answer: string value */
#define HELPER_FLUSH 0xedf9e8f8u            /* flush the instance's tables */

/*
 * Environment of the helper (decimal text or plain text).  The host and
 * port are given for a TCP connection, the socket path otherwise; the
 * password may be absent.
 */
#define KV_PROT_FDR "KV_PROT_FDR"               /* read end of the request pipe */
#define KV_PROT_FDW "KV_PROT_FDW"               /* write end of the answer pipe */
#define KV_PROT_LOG "KV_PROT_LOG"               /* write end of the log pipe */
#define KV_OPT_HOST_NAME "KV_OPT_HOST_NAME"
#define KV_OPT_PORT_NUM "KV_OPT_PORT_NUM"
#define KV_OPT_SOCKET_NAME "KV_OPT_SOCKET_NAME"
#define KV_OPT_USER_NAME "KV_OPT_USER_NAME"
#define KV_OPT_PASSWORD "KV_OPT_PASSWORD"

/* The longest string either side accepts (the instance XML is the largest
 * one in use); a longer length word is refused before anything is
 * allocated. */
#define HELPER_STRING_MAX (16u * 1024 * 1024)

/* Exactly n bytes (n >= 0).  End of file prints "! ERROR: error reading
 * from pipe (connection closed).", a failed read "! ERROR: error reading
 * from pipe.".  A wait or read interrupted by a signal (EINTR) is
 * retried, not taken as a failure: a SIGCHLD of another child of the
 * caller must not break its conversation with the helper. */
int pipeReadFull(int fd, void *buf, s32 n);
int pipeReadUINT32(int fd, u32 *v);
int pipeReadINT32(int fd, s32 *v);
/* Reads (and so consumes) a u32; 1 without a message when it differs. */
int pipeExpectCode(int fd, u32 expected);
/* Length and bytes, handed back as a new NUL-terminated text in *text
 * (release it with free()); a length of 0 gives "" at once.  A length
 * above HELPER_STRING_MAX fails and leaves the body unread.  *text is
 * null after a failure. */
int pipeReadString(int fd, char **text);

int pipeWriteUINT32(int fd, u32 v);
int pipeWriteINT32(int fd, s32 v);
/* The text's length, then its bytes without the NUL ("" is the length word
 * alone).  A text longer than HELPER_STRING_MAX is refused unsent. */
int pipeWriteString(int fd, const char *text);

/* select() retried while it fails with EINTR. */
int pipeSafeSelect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
/* All n bytes in pieces of at most 65536, retrying on EINTR; the count
 * written, or the failing write's result. */
ssize_t pipeWriteAll(int fd, const void *buf, size_t n);

#endif
