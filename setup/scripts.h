/*
 * The tool's own shell scripts: which distribution this is, and where its
 * kernel headers are.
 *
 * The detection script prints "debian", "arch", "suse" or, on a Red Hat
 * family machine, a "<word> detected" line per hit.  A header script
 * answers "kernel <directory>" with a copy of the running kernel's
 * headers in a new directory under /tmp (marked by a ".deleteme" file;
 * it stays after the run), or prints why it could not.
 *
 * Scripts run from a private file (mkstemp, mode 0600) under the first of
 * /bin/sh, /bin/bash and /bin/ash that exists, their output captured in a
 * second such file; both are removed afterwards unless --debug is on.
 */
#ifndef SETUP_SCRIPTS_H
#define SETUP_SCRIPTS_H

#include <stddef.h>

/* Size of a script's answer buffer. */
#define SCRIPT_ANSWER_SIZE 8096
/* At most this much of a script's output is kept (NUL included). */
#define SCRIPT_OUTPUT_SIZE 25000

extern const char DETECTION_SCRIPT[];
extern const char SUSE_SCRIPT[];
extern const char DEBIAN_SCRIPT[];
extern const char EMPTY_SCRIPT[];

/* The header script for a detection output (compared whole, newline
 * included), or null when none answers for it. */
const char *distributionScriptFor(const char *detection);

/* Runs the header script for the detection output into out (at most
 * outSize - 1 characters; empty when none ran). */
void handleOSSpecificScripts(const char *detection, char *out, size_t outSize);

/* Runs script and puts its output into out; 0, or 1 when the script could
 * not be written.  Ends the run when there is no shell. */
int runInternalScript(const char *script, char *out, size_t outSize);

/* Writes length bytes of text to fd (the open file path); 0 or 1. */
int writeScriptFile(const char *path, int fd, const char *text, size_t length);

/*
 * Unless --no-scripts (or --kernel-dir) is set: detects the distribution
 * and takes the kernel directory from its header script's answer.  Returns
 * 0 (also when no script answered: the usual locations will be searched)
 * or 1, said, when a script fails or answers badly: the run then ends
 * with status 1.
 */
int runDistributionScripts(void);

/* The install hint for the first line of the detection output: the first
 * key that begins with the whole line wins, so an empty line gives the
 * first.  Null when none matches. */
const char *headersInstallHint(const char *firstLine);
/* Detects the distribution and prints its hint. */
void printHeadersInstallHint(void);

#endif
