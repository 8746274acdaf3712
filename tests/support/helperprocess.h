/*
 * Starts a MySQL helper program (tavrik or fake_tavrik) on three fresh
 * pipes, the way the agent and the restore tool do, for tests that speak
 * the helper protocol to it directly.
 */
#ifndef TESTS_SUPPORT_HELPERPROCESS_H
#define TESTS_SUPPORT_HELPERPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/helperpipe.h"

struct HelperProcess {
    pid_t pid = -1;
    int request = -1;   /* write end: requests to the helper */
    int answer = -1;    /* read end: its answers */
    int log = -1;       /* read end: its log records */
};

/*
 * Runs program with an environment of PATH, KV_PROT_FDR, KV_PROT_FDW and
 * KV_PROT_LOG and the "NAME=value" entries of env.  The caller's ends are
 * close-on-exec, so the helper holds the only copies of its own ends and
 * closing hp->request gives it end of file.  0 on success.
 */
static inline int spawnHelper(const char *program, const std::vector<std::string> &env,
                              HelperProcess *hp)
{
    int req[2], ans[2], log[2];
    if (pipe2(req, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(ans, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        return -1;
    }
    if (pipe2(log, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        close(ans[0]);
        close(ans[1]);
        return -1;
    }
    const char *path = getenv("PATH");
    std::vector<std::string> all = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                    std::string(KV_PROT_FDR) + "=" + std::to_string(req[0]),
                                    std::string(KV_PROT_FDW) + "=" + std::to_string(ans[1]),
                                    std::string(KV_PROT_LOG) + "=" + std::to_string(log[1])};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : all)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>("tavrik"), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        fcntl(req[0], F_SETFD, 0);
        fcntl(ans[1], F_SETFD, 0);
        fcntl(log[1], F_SETFD, 0);
        signal(SIGPIPE, SIG_DFL);
        execve(program, argv, envp.data());
        _exit(127);
    }
    close(req[0]);
    close(ans[1]);
    close(log[1]);
    if (pid < 0) {
        close(req[1]);
        close(ans[0]);
        close(log[0]);
        return -1;
    }
    hp->pid = pid;
    hp->request = req[1];
    hp->answer = ans[0];
    hp->log = log[0];
    return 0;
}

static inline void closeFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/* The helper's exit status (128 + signal when killed) once it has ended;
 * -1 when it still runs after the given seconds. */
static inline int waitHelper(HelperProcess *hp, int seconds)
{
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

/* Closes the caller's ends; a helper still running is killed and reaped. */
static inline void endHelper(HelperProcess *hp)
{
    closeFd(&hp->request);
    closeFd(&hp->answer);
    closeFd(&hp->log);
    if (hp->pid > 0) {
        kill(hp->pid, SIGKILL);
        waitpid(hp->pid, nullptr, 0);
        hp->pid = -1;
    }
}

/* Owns a HelperProcess for the length of a test. */
struct HelperGuard {
    HelperProcess hp;
    ~HelperGuard() { endHelper(&hp); }
};

#endif
