/*
 * The descriptors a process holds: listing them, and closing all but a
 * chosen few (what a child does before it runs confined).  Nothing here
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

#endif
