/*
 * oldkernel: runs a program, and everything it starts, as an old kernel
 * would run our static programs.
 *
 *   oldkernel --kernel 2.6.8|2.6.18 [--] PROGRAM ARGS...
 *   oldkernel --kernel 2.6.8|2.6.18 --list
 *
 * It sets the UNAME26 personality (uname says 2.6.x, as `setarch x86_64
 * --uname-2.6` does), sets no_new_privs, installs the release's seccomp
 * filter (filter.cpp) and executes PROGRAM.  --list prints the release's
 * table: its highest call number and the numbers below it it lacks.
 * Exit status: PROGRAM's, or 2 for bad usage, 1 when it cannot set up or
 * execute.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/oldkernel/filter.h"
#include "platform/oldkernel/releases.h"

namespace {

int usage(void)
{
    fprintf(stderr, "usage: oldkernel --kernel %s [--] PROGRAM ARGS...\n       oldkernel --kernel %s --list\n",
            releaseNames(), releaseNames());
    return 2;
}

void listTable(const OldRelease *r)
{
    printf("highest %d\nabsent", r->highest);
    for (size_t i = 0; i < r->absentCount; i++)
        printf(" %d", r->absent[i]);
    printf("\n");
}

// The old kernel's personality: uname reports 2.6.x.  0, or 1 logged.
int setUname26(void)
{
    int now = personality(0xffffffff);
    if (now == -1 || personality((unsigned long)now | UNAME26) == -1) {
        fprintf(stderr, "oldkernel: cannot set the UNAME26 personality: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const OldRelease *release = nullptr;
    bool list = false;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) {
            release = findRelease(argv[++i]);
            if (!release) {
                fprintf(stderr, "oldkernel: no table for kernel %s (known: %s)\n", argv[i], releaseNames());
                return 2;
            }
        } else if (strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else if (argv[i][0] == '-') {
            return usage();
        } else {
            break;
        }
    }
    if (!release || (list ? i != argc : i >= argc))
        return usage();
    if (list) {
        listTable(release);
        return 0;
    }
    if (setUname26() != 0)
        return 1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "oldkernel: cannot set no_new_privs: %s\n", strerror(errno));
        return 1;
    }
    if (installOldKernelFilter(release) != 0)
        return 1;
    execvp(argv[i], argv + i);
    fprintf(stderr, "oldkernel: cannot execute %s: %s\n", argv[i], strerror(errno));
    return 1;
}
