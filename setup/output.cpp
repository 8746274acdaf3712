/*
 * Writes all of the setup tool's messages through stdio. User text and --debug lines go to
 * standard output and are flushed at once; fatal messages go to standard error, after which the
 * run ends with status 1.
 */
#include "setup/output.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "setup/options.h"

void userPrintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void debugLog(const char *fmt, ...)
{
    if (!setupOptions.debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("debug: ", stdout);
    vfprintf(stdout, fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    fflush(stdout);
}

void fatalExit(const char *fmt, ...)
{
    // Pending standard output is flushed first, so earlier messages appear before the fatal one.
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
    /* A failed download or a refused reply is a failure: status 1. */
    exit(1);
}

void printAgentRestartNotice(void)
{
    userPrintf("The Kelvane NVX Agent must be restarted for these changes to take effect\n");
    userPrintf("Use '/etc/init.d/nvx-agent restart' to restart.\n");
}

void printServerRestartNotice(void)
{
    userPrintf("The Kelvane NVX Server must be restarted for these changes to take effect\n");
    userPrintf("Use '/etc/init.d/nvx-server restart' to restart.\n");
}
