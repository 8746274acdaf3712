/*
 * Starts the helper program on three fresh pipes, passing the numbers of its ends through the
 * environment, and later waits for it or ends it. spawnHelper fills a HelperProcess with the
 * child's pid and the caller's three ends. waitHelper and endHelper both reap the child and set
 * pid to -1, so a later endHelper only closes descriptors.
 */
#include "runtime/helperlaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <initializer_list>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime/compat.h"
#include "runtime/fds.h"
#include "runtime/helperpipe.h"

/* Closes *fd when open and marks it closed. */
static void closeEnd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int spawnHelper(const char *program, const std::vector<std::string> &env, HelperProcess *hp)
{
    int req[2] = {-1, -1}, ans[2] = {-1, -1}, log[2] = {-1, -1};
    if (compatPipeCloexec(req) != 0 || compatPipeCloexec(ans) != 0 || compatPipeCloexec(log) != 0) {
        // errno is kept across the closes so the caller sees the pipe failure's cause.
        int e = errno;
        for (int *fd : {&req[0], &req[1], &ans[0], &ans[1], &log[0], &log[1]})
            closeEnd(fd);
        errno = e;
        return 1;
    }
    std::vector<std::string> all = {std::string(KV_PROT_FDR) + "=" + std::to_string(req[0]),
                                    std::string(KV_PROT_FDW) + "=" + std::to_string(ans[1]),
                                    std::string(KV_PROT_LOG) + "=" + std::to_string(log[1])};
    // A PATH entry in env wins; otherwise the caller's PATH, or "/usr/bin:/bin" when it has none,
    // goes first.
    bool hasPath = false;
    for (const std::string &e : env)
        hasPath = hasPath || e.compare(0, 5, "PATH=") == 0;
    if (!hasPath) {
        const char *path = getenv("PATH");
        all.insert(all.begin(), std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    }
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : all)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>("tavrik"), nullptr};

    pid_t pid = fork();
    // The child keeps only the ends it uses; the caller's ends, being close-on-exec, vanish at
    // execve.
    if (pid == 0) {
        /* Its pipe ends and standard descriptors, nothing else. */
        const int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, req[0], ans[1], log[1]};
        if (closeOnExecExcept(keep, 6) != 0)
            _exit(127);
        // A SIGPIPE disposition of ignore would survive execve, so the default is restored for the
        // helper.
        signal(SIGPIPE, SIG_DFL);
        execve(program, argv, envp.data());
        _exit(127);
    }
    // Closing the child's ends below may change errno, which a failed fork must still report.
    int e = errno;
    closeEnd(&req[0]);
    closeEnd(&ans[1]);
    closeEnd(&log[1]);
    if (pid < 0) {
        closeEnd(&req[1]);
        closeEnd(&ans[0]);
        closeEnd(&log[0]);
        errno = e;
        return 1;
    }
    hp->pid = pid;
    hp->request = req[1];
    hp->answer = ans[0];
    hp->log = log[0];
    return 0;
}

int waitHelper(HelperProcess *hp, int seconds)
{
    // Polls every 20 ms, 50 times a second. For example, seconds = 2 gives 101 polls, about two
    // seconds, and seconds = 0 gives a single poll.
    for (int i = 0; hp->pid > 0 && i <= seconds * 50; i++) {
        int st;
        if (waitpid(hp->pid, &st, WNOHANG) == hp->pid) {
            hp->pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return -1;
}

void endHelper(HelperProcess *hp)
{
    closeEnd(&hp->request);
    closeEnd(&hp->answer);
    closeEnd(&hp->log);
    if (hp->pid > 0) {
        kill(hp->pid, SIGKILL);
        while (waitpid(hp->pid, nullptr, 0) < 0 && errno == EINTR)
            ;
        hp->pid = -1;
    }
}
