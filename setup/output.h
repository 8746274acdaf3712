/*
 * The setup tool's output: user messages, debug lines, fatal exits and the
 * restart notices.
 *
 * Everything is narrow output on standard output (fatal messages on
 * standard error): a stream once used for wide characters silently drops
 * later narrow writes, and some messages are plain lines.  The runtime's
 * log lines of this program go to standard output only (no syslog, no
 * log queue).
 */
#ifndef SETUP_OUTPUT_H
#define SETUP_OUTPUT_H

/* The formatted text on standard output, flushed. */
void userPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* With --debug only: "debug: ", the text and a newline, flushed. */
void debugLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The text and a newline on standard error; ends the run with status 1. */
void fatalExit(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

void printAgentRestartNotice(void);
void printServerRestartNotice(void);

#endif
