/*
 * Formats each line once into a shared process-wide buffer and hands it to syslog, standard
 * output, an optional test sink and, through hooks a queue library plugs in, the connection's log
 * queue. Settings and buffers are static, so every call reuses lineBuf and the functions are not
 * reentrant. Public entry points keep errno unchanged; the fatal ones write the line, then
 * exit(1).
 */
#include "runtime/log.h"
#include "runtime/libccompat.h"

#include "runtime/text.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Process-wide logging state. */
static char lineBuf[LOG_LINE_MAX];
// Holds the caller's formatted text apart from lineBuf while the strerror tail is added.
static char errnoBuf[LOG_LINE_MAX];
static int syslogOn = 0;
static int consoleOn = 1;
static int debugLevel = 0;
static char programName[64] = "PROGRAM_NAME_UNDEFINED";
static const LogQueueHooks *queueHooks = nullptr;
static LogSink logSink = nullptr;

void setLogProgramName(const char *name)
{
    // A null name gives an empty name; longer names are cut to 63 bytes plus the NUL.
    snprintf(programName, sizeof programName, "%s", name ? name : "");
}

const char *getLogProgramName(void)
{
    return programName;
}

void setDebugLevel(int level)
{
    debugLevel = level;
}

int getDebugLevel(void)
{
    return debugLevel;
}

void setLogQueueHooks(const LogQueueHooks *hooks)
{
    queueHooks = hooks;
}

int logQueueFlush(int fd)
{
    if (!queueHooks || !queueHooks->flush)
        return 0;
    return queueHooks->flush(fd);
}

void setLogSink(LogSink sink)
{
    logSink = sink;
}

LogSink getLogSink(void)
{
    return logSink;
}

void openSyslog(void)
{
    openlog(programName, LOG_CONS | LOG_NDELAY, LOG_USER);
    syslogOn = 1;
}

void closeSyslog(void)
{
    syslogOn = 0;
    closelog();
}

int syslogIsOpen(void)
{
    return syslogOn;
}

/* Hands the finished line in lineBuf to every output. */
static void emitLine(int level)
{
    stripLineEnd(lineBuf);
    if (syslogOn)
        syslog(LOG_WARNING, "%s", lineBuf);
    if (consoleOn) {
        puts(lineBuf);
        fflush(stdout);
    }
    if (logSink)
        logSink(level, lineBuf);
    // Level 3 lines, which include every logLocal line, stay out of the queue.
    if (queueHooks && queueHooks->line && level != LOG_LEVEL_DEBUG)
        queueHooks->line(level, lineBuf);
}

static void vlogMessage(int level, const char *fmt, va_list ap)
{
    // A line longer than LOG_LINE_MAX - 1 bytes is silently cut.
    vsnprintf(lineBuf, sizeof lineBuf, fmt, ap);
    emitLine(level);
}

static void vlogErrno(int level, int errnum, const char *fmt, va_list ap)
{
    // errnum 0 adds no tail, so the line is just the formatted text.
    if (errnum == 0) {
        vlogMessage(level, fmt, ap);
        return;
    }
    vsnprintf(errnoBuf, sizeof errnoBuf, fmt, ap);
    stripLineEnd(errnoBuf);
    char ebuf[256];
    const char *etext = errorText(errnum, ebuf, sizeof ebuf);
    /* "text: strerror (n)"; a line that does not fit is cut, like every
     * other line. */
    char tail[300];
    // For errnum 2 the tail is ": No such file or directory (2)".
    snprintf(tail, sizeof tail, ": %s (%d)", etext, errnum);
    copyString(lineBuf, errnoBuf, sizeof lineBuf);
    appendString(lineBuf, tail, sizeof lineBuf);
    emitLine(level);
}

void logMessage(int level, const char *fmt, ...)
{
    // errno is saved so a caller can log a failure and still test errno afterwards.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vlogMessage(level, fmt, ap);
    va_end(ap);
    errno = saved;
}

void logLocal(const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vlogMessage(LOG_LEVEL_DEBUG, fmt, ap);
    va_end(ap);
    errno = saved;
}

void logErrno(int level, int errnum, const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vlogErrno(level, errnum, fmt, ap);
    va_end(ap);
    errno = saved;
}

void logFatal(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // errno is not restored here, since exit follows.
    vlogMessage(level, fmt, ap);
    va_end(ap);
    exit(1);
}

void logFatalErrno(int level, int errnum, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogErrno(level, errnum, fmt, ap);
    va_end(ap);
    exit(1);
}
