/*
 * The kernel host's socket protocol, spoken by the host, by the routing
 * client in the processes that use its character devices, and by the
 * harness.
 *
 * The host listens on a Unix socket of type SOCK_SEQPACKET.  A connection
 * whose first message is KH_OPEN is one open file of a character device:
 * it stays open while any process holds the connection (a descriptor, a
 * copy made by fork, a mapping's own copy), and its end is the file's
 * last close.  Every later request on it carries, as its one passed
 * descriptor, the socket on which the host sends the reply: processes
 * that share the connection after a fork never read each other's
 * replies.  The host takes the caller's pid from the credentials the
 * kernel attaches to each message, and reaches the caller's memory with
 * process_vm_readv and process_vm_writev.
 *
 * A connection whose first message is KH_CTL carries control requests
 * (text) answered on the connection itself.
 */
#ifndef KERNEL_HOST_KHWIRE_H
#define KERNEL_HOST_KHWIRE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum KhOp : uint32_t {
    KH_OPEN = 1,    /* arg: major, minor, open flags; answered on the connection */
    KH_IOCTL = 2,   /* arg: command, argument */
    KH_MMAP = 3,    /* arg: address (reserved by the caller), length, prot, flags, page offset */
    KH_VMCLOSE = 4, /* arg: address, length: the caller unmapped a mapping it made */
    KH_CLOSE = 5,   /* the caller is closing its descriptor; answered once the close is done */
    KH_CTL = 6,     /* text follows the header */
};

struct KhRequest {
    uint32_t op;
    uint32_t textLen;
    uint64_t arg[6];
};

/*
 * The reply: result (0 or the driver's positive answer, or a negative
 * errno), then count 64-bit page offsets in the page arena (KH_MMAP: -1
 * for a page that could not be supplied), then textLen bytes of text.  A
 * KH_MMAP reply passes two descriptors: the page arena and the mapping's
 * lease (held while any process maps the pages).
 */
struct KhReply {
    int64_t result;
    uint32_t count;
    uint32_t textLen;
};

/* KH_CLOSE's result: the host saw the last reference go and released the file. */
#define KH_RELEASED 1

#define KH_MAX_PAGES 1024
#define KH_MAX_TEXT 8192
#define KH_MAX_MESSAGE (sizeof(KhReply) + KH_MAX_PAGES * sizeof(int64_t) + KH_MAX_TEXT)
#define KH_MAX_FDS 2

/* The environment variable that names the host's socket for clients. */
#define KH_SOCKET_ENV "QUILLAN_HOST_SOCKET"

/*
 * One message with up to KH_MAX_FDS descriptors: 0, or -1 with errno.
 * Interrupted calls are retried.
 */
int khSend(int sock, const void *buf, size_t len, const int *fds, int nfds);
/*
 * One message: its length (0 at the end of the connection), or -1 with
 * errno.  Passed descriptors land in fds (*nfds of them, close-on-exec),
 * the sender's pid in *pid when pid is not null (the socket needs
 * SO_PASSCRED for that).  A message longer than len is refused (EMSGSIZE,
 * its descriptors closed).
 */
ssize_t khRecv(int sock, void *buf, size_t len, int *fds, int *nfds, pid_t *pid);

#endif
