/*
 * Leveled logging.
 *
 * Every line is formatted once (1024 bytes at most, trailing CR and LF
 * removed) and goes to syslog (priority LOG_WARNING whatever the level, once
 * openSyslog has been called), to standard output, and -- for levels 0 to 2
 * -- to the connection's log queue when one is active in this process (see
 * logqueue.h).  Levels: 0 error, 1 warning, 2 information, 3 debug.
 *
 * Debug lines are written with logDebug(threshold, ...), which prefixes
 * "(pid) function: " and writes only when the debug level is greater than
 * the line's threshold (0 to 8).  Debug lines never enter the queue.
 *
 * Nothing here is async-signal-safe: signal handlers record events and the
 * main loop logs them.
 */
#ifndef RUNTIME_LOG_H
#define RUNTIME_LOG_H

#include <sys/types.h>
#include <unistd.h>

#define LOG_LEVEL_ERROR 0
#define LOG_LEVEL_WARNING 1
#define LOG_LEVEL_INFO 2
#define LOG_LEVEL_DEBUG 3

#define LOG_LINE_MAX 1024

void logMessage(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* With errnum != 0 the line is "text: strerror(errnum) (errnum)". */
void logErrno(int level, int errnum, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void logFatal(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3), noreturn));
void logFatalErrno(int level, int errnum, const char *fmt, ...)
    __attribute__((format(printf, 3, 4), noreturn));

/* syslog identity is the program name; openlog(LOG_CONS | LOG_NDELAY, LOG_USER). */
void openSyslog(void);
void closeSyslog(void);
/* 1 between openSyslog and closeSyslog. */
int syslogIsOpen(void);

/* Process-wide settings (inherited by children at fork). */
void setLogProgramName(const char *name);   /* initially "PROGRAM_NAME_UNDEFINED" */
const char *getLogProgramName(void);
void setDebugLevel(int level);              /* initially 0 */
int getDebugLevel(void);

/*
 * A line for this machine's log only: written whatever the debug level, to
 * syslog and standard output like any line, but, as a debug line, never
 * queued for the peer.  For details the peer must not learn, such as why
 * data it sent could not be decrypted; the caller then logs one generic
 * line that the peer does see.
 */
void logLocal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define logDebug(threshold, fmt, ...) logDebugAs(threshold, __func__, fmt, ##__VA_ARGS__)

/* A debug line under another name than the writing function's: the name
 * its family of operations goes by. */
#define logDebugAs(threshold, name, fmt, ...)                                                     \
    do {                                                                                          \
        if (getDebugLevel() > (threshold))                                                        \
            logMessage(LOG_LEVEL_DEBUG, "(%u) %s: " fmt, (unsigned)getpid(), name, ##__VA_ARGS__); \
    } while (0)

/*
 * The log queue lives in the shared-memory library; it plugs itself in
 * here so that the core library needs no OSSP mm.
 */
struct LogQueueHooks {
    /* a finished line of level 0..2 */
    void (*line)(int level, const char *text);
    /* empty the queue to fd ahead of a send; 0 or 1 */
    int (*flush)(int fd);
};
void setLogQueueHooks(const LogQueueHooks *hooks);
/* The queue's flush for fd, or 0 when no queue is plugged in. */
int logQueueFlush(int fd);

/*
 * Test seam: when set, every finished line is also handed to the sink
 * (after syslog and standard output).
 */
typedef void (*LogSink)(int level, const char *line);
void setLogSink(LogSink sink);
LogSink getLogSink(void);

#endif
