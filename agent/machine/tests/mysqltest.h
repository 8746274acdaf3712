/*
 * Helpers of the MySQL instance tests: a library directory whose `tavrik`
 * is the program under test, installed as the agent's options for the
 * length of a test, and looks at this process's children and descriptors.
 */
#ifndef AGENT_ENGINE_TESTS_MYSQLTEST_H
#define AGENT_ENGINE_TESTS_MYSQLTEST_H

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/machine/mysql.h"
#include "runtime/fds.h"
#include "runtime/files.h"
#include "sigdisposition.h"
#include "tempdir.h"

/* agentOptions with libdir holding "tavrik" -> program, until it goes. */
class HelperLibDir {
public:
    /* As in the daemon: a helper that has gone must not end the test. */
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    TempDir dir{"mysqllib"};
    AgentOptions opts;

    explicit HelperLibDir(const char *program)
    {
        memset(&opts, 0, sizeof opts);
        copyString(opts.libdir, dir.path.c_str(), sizeof opts.libdir);
        if (program != nullptr && symlink(program, (dir / "tavrik").c_str()) != 0)
            opts.libdir[0] = '\0';
        saved_ = agentOptions;
        savedKeepAlive_ = mysqlKeepAliveSeconds;
        agentOptions = &opts;
    }
    ~HelperLibDir()
    {
        agentOptions = saved_;
        mysqlKeepAliveSeconds = savedKeepAlive_;
    }
    HelperLibDir(const HelperLibDir &) = delete;
    HelperLibDir &operator=(const HelperLibDir &) = delete;

private:
    AgentOptions *saved_;
    u32 savedKeepAlive_;
};

/* A new instance with the given settings (null texts stay null). */
static inline MYSQLInstance *makeInstance(const char *user, const char *pass, u32 socketType,
                                          const char *port, const char *socket)
{
    MYSQLInstance *m = nullptr;
    if (newMYSQLInstance(&m))
        return nullptr;
    m->mysqlUser = user ? strdup(user) : nullptr;
    m->mysqlPass = pass ? strdup(pass) : nullptr;
    m->socketType = socketType;
    m->mysqlPort = port ? strdup(port) : nullptr;
    m->mysqlSocket = socket ? strdup(socket) : nullptr;
    return m;
}

/* The pids whose parent is this process, zombies included. */
static inline std::vector<int> childProcesses()
{
    std::vector<int> pids;
    DIR *d = opendir("/proc");
    if (!d)
        return pids;
    const int self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state;
        int ppid;
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            pids.push_back((int)pid);
    }
    closedir(d);
    return pids;
}

/* True when no process (not even a zombie) has the pid. */
static inline bool processGone(int pid)
{
    struct stat st;
    return pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

static inline int openDescriptorCount()
{
    return listOpenDescriptors(nullptr, 0);
}

#endif
