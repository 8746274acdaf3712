/*
 * What every stand-in header needs: the version switch, the place of a
 * call (file and line, reported by the checks), and the stand-in's own
 * report function.  Kernel code never includes this directly.
 */
#ifndef _KS_BASE_H
#define _KS_BASE_H

#include <ks/version.h>

#define KS_WHERE __FILE__, __LINE__

/*
 * Reports a broken kernel rule (sleeping in atomic context, a lock order
 * cycle, a bad free, ...) with the place it happened: prints it with a
 * backtrace and fails the test (see kstandin.h for the failure hook).
 */
void ks_fail(const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/* Checks that the calling task may sleep here. */
void ks_might_sleep(const char *what, const char *file, int line);

#endif
