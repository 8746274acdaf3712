/*
 * What a connection process tells its listener, on the pipe the listener
 * handed down: that its server has authenticated (logingrace.h), and when
 * a program that changes a device (runtime/process.h RUN_TO_END) runs, so
 * that a listener that is stopping leaves that connection to finish.
 *
 * A notice is one record, written whole (it is smaller than PIPE_BUF) and
 * without waiting: a listener that is behind only learns a little later.
 */
#ifndef AGENT_CONN_NOTICES_H
#define AGENT_CONN_NOTICES_H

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

/* The write end in the connection process (-1: none). */
void setListenerNotices(int fd);
/* Tells the listener kind (program: the program's name, or null); 1 when
 * it could not be told (logged at debug level). */
int tellListener(ConnNoticeKind kind, const char *program);
/* The runtime's hook for RUN_TO_END programs (runtime/process.h
 * setDeviceWorkHook): tells the listener both ends of the work. */
void tellListenerDeviceWork(const char *program, int begun);
/* In the listener: the next notice on fd (non-blocking); 1 when one was
 * read whole, 0 when none is there. */
int readNotice(int fd, ConnNotice *notice);

#endif
