/*
 * Starts outside programs: shellQuote builds one literal shell word, and runProgram forks and
 * execs an argument vector without a shell, then waits for its status.
 */
#include "setup/command.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

std::string shellQuote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

int runProgram(const char *const argv[], int outFd)
{
    // Flushing before the fork stops buffered output from being written twice, once by each
    // process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (outFd >= 0) {
            dup2(outFd, STDOUT_FILENO);
            dup2(outFd, STDERR_FILENO);
            if (outFd > STDERR_FILENO)
                close(outFd);
        }
        execvp(argv[0], (char *const *)argv);
        // If exec fails, the child leaves with status 127.
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
