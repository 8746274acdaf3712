/*
 * Running outside programs: shell quoting, and a program run with an
 * argument vector (no shell) and its output captured.
 */
#ifndef SETUP_COMMAND_H
#define SETUP_COMMAND_H

#include <string>

/* text in single quotes, each ' written as '\'' : one shell word that the
 * shell takes literally. */
std::string shellQuote(const std::string &text);

/*
 * Runs argv[0] (searched in PATH when it has no '/') with the arguments of
 * argv (null-terminated).  With outFd >= 0 the program's standard output
 * and standard error go to outFd.  The wait status, or -1 when it could
 * not be started.
 */
int runProgram(const char *const argv[], int outFd);

#endif
