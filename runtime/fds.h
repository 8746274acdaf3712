/*
 * The descriptors a process holds: listing them, and closing all but a
 * chosen few (what a child does before it runs confined or runs another
 * program).  Nothing here
 * logs: the logger's own descriptors are among those it handles.
 */
#ifndef RUNTIME_FDS_H
#define RUNTIME_FDS_H

#include "runtime/types.h"

/* Fills fds (room for max) with this process's open descriptors in
 * ascending order and gives how many there are (more than max when the
 * room was too small); -1 when /proc/self/fd cannot be read. */
int listOpenDescriptors(int *fds, u32 max);

/* Closes every descriptor of the process except the n in keep (negative
 * entries and repeats are ignored); 1 when a descriptor cannot be closed
 * (errno set), else 0. */
int closeDescriptorsExcept(const int *keep, u32 n);

/* Marks every descriptor of the process except the n in keep close-on-exec
 * and clears the mark on those in keep, so that a program run next holds
 * only keep while this process can still use the rest (to log a failed
 * exec, say); 1 when a descriptor cannot be marked (errno set), else 0. */
int closeOnExecExcept(const int *keep, u32 n);

#endif
