/*
 * The kernel host's character devices for real processes, on a Unix
 * socket (the protocol is khwire.h).
 *
 * One connection is one open file.  Each request runs on a thread of its
 * own, as the calling process would run it in a kernel: the open file has
 * one more reference while it runs, and the caller's user memory is the
 * caller's (process_vm_readv and process_vm_writev).  A process is known
 * by its pid from its first request until it ends (a pidfd says when):
 * then its mappings are closed as an exit would close them.
 *
 * A mapping is made at the address the caller reserved: the file's mmap
 * operation runs, then the page supply for every page, and the caller maps
 * the pages it was given from the page arena.  The mapping's lease keeps a
 * reference on those pages while any process still maps them: the caller,
 * and the children that inherited the mapping by fork.  The caller keeps a
 * copy of the connection with the mapping, so the file stays open while
 * the mapping lives, as a mapping holds its file in a kernel.
 * The caller's munmap closes the kernel mapping (the driver's vm close).
 */
#ifndef KERNEL_HOST_CHARDEV_H
#define KERNEL_HOST_CHARDEV_H

#include <string>

/* Answers a control request (text) with text. */
typedef std::string (*ControlHandler)(const std::string &request);

/* Listens at path (mode 0600) and serves it on a thread of its own: 0 or -1. */
int startCharDevServer(const std::string &path, ControlHandler control);
/* Stops listening and removes the socket. */
void stopCharDevServer(void);

#endif
