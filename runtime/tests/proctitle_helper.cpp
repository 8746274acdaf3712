/*
 * Sets its own process title and waits, so a test can read it from /proc.
 *
 *   proctitle_helper net|bare
 *
 * "net" sets the title "%s" with "[net]", "bare" the short name alone.
 * Then it prints the value of PT_PROBE (or "<unset>") and "ready" on two
 * lines and waits for its standard input to close.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/process.h"

int main(int argc, char **argv)
{
    bool bare = argc > 1 && strcmp(argv[1], "bare") == 0;
    initProcTitle(argc, argv);
    if (bare)
        setProcTitle(nullptr);
    else
        setProcTitle("%s", "[net]");
    const char *probe = getenv("PT_PROBE");
    printf("%s\nready\n", probe ? probe : "<unset>");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
        ;
    return 0;
}
