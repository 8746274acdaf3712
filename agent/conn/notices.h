/*
 * What a connection process tells its listener: that its server has
 * authenticated (logingrace.h), and when a program that changes a device
 * (runtime/process.h RUN_TO_END) runs, so that a listener that is
 * stopping leaves that connection to finish.
 *
 * The channel is a local packet socket the listener makes and hands down
 * to each connection process.  The kernel stamps every record with the
 * sender's pid (SCM_CREDENTIALS), and the listener believes a record only
 * when that sender is the connection process the record names: no other
 * process can speak for a connection.  Only the connection process holds
 * the channel: every process forked from it, confined child, helper or
 * file-restore child, closes it at once (programs it runs never get it,
 * being exec'ed with it close-on-exec).
 *
 * A notice is one record, sent whole and without waiting: a listener that
 * is behind only learns a little later.
 */
#ifndef AGENT_CONN_NOTICES_H
#define AGENT_CONN_NOTICES_H

#include <functional>

#include "runtime/types.h"

enum ConnNoticeKind {
    NOTICE_AUTHENTICATED = 1,  /* the server passed the challenge */
    NOTICE_DEVICE_WORK = 2,    /* a program that changes a device is about to run */
    NOTICE_DEVICE_DONE = 3,    /* it has ended, or did not start */
};

struct ConnNotice {
    s32 pid;
    s32 kind;
    char program[40];  /* NUL-terminated, cut; NOTICE_DEVICE_WORK only */
};

/* In the listener: the channel, fds[0] its reading end (non-blocking, the
 * senders' pids on every record), fds[1] the end the connection processes
 * get; both close-on-exec.  1 on failure, logged. */
int newListenerNotices(int fds[2]);
/* The sending end in the connection process (-1: none); every process
 * forked from this one from now on closes it. */
void setListenerNotices(int fd);
/* Tells the listener kind (program: the program's name, or null); 1 when
 * it could not be told (logged at debug level). */
int tellListener(ConnNoticeKind kind, const char *program);
/* The runtime's hook for RUN_TO_END programs (runtime/process.h
 * setDeviceWorkHook): tells the listener both ends of the work. */
void tellListenerDeviceWork(const char *program, int begun);
/* 1 once a program that changes a device has run on after the agent was
 * told to stop (the interrupt flag, runtime/net.h): its listener, which
 * leaves such a connection running, may have let the lock file be. */
int deviceWorkOutlivedStop(void);
/*
 * In the listener: the next record on fd that is believed, without
 * waiting; 1 when one was read, 0 when none is left.  A record is
 * believed when the kernel names its sender, the sender is the pid the
 * record names and isConnection(pid) says that is one of this listener's
 * connection processes; any other is logged and dropped.
 */
int takeNotice(int fd, ConnNotice *notice, const std::function<bool(int)> &isConnection);

#endif
