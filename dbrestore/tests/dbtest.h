/*
 * Test helpers of the restore tool: a captured standard output, small
 * files and trees, requests written and loaded as the tool loads them,
 * and the children (and orphans, the test being their subreaper) that a
 * run leaves behind.
 */
#ifndef DBRESTORE_TESTS_DBTEST_H
#define DBRESTORE_TESTS_DBTEST_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "dbrestore/helperclient.h"
#include "dbrestore/request.h"

/* Standard output (descriptor 1, so children's lines too) into a file for
 * the holder's life. */
class StdoutCapture {
public:
    StdoutCapture()
    {
        char t[] = "/tmp/dbr-out.XXXXXX";
        fflush(stdout);
        int fd = mkstemp(t);
        path = t;
        saved = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    /* What was captured goes to standard error when the test has failed:
     * the test framework's own report lands in the capture too. */
    ~StdoutCapture()
    {
        fflush(stdout);
        if (::testing::Test::HasFailure())
            fprintf(stderr, "%s", text().c_str());
        dup2(saved, 1);
        close(saved);
        unlink(path.c_str());
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string text() const
    {
        fflush(stdout);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> v;
        std::istringstream in(text());
        std::string l;
        while (std::getline(in, l))
            v.push_back(l);
        return v;
    }
    bool has(const std::string &line) const
    {
        for (auto &l : lines())
            if (l == line)
                return true;
        return false;
    }

private:
    std::string path;
    int saved;
};

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* mkdir -p */
inline void makeDirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* A request document loaded from text the way the tool loads its file. */
struct Request {
    TiXmlDocument doc;
    TiXmlElement *root = nullptr;
    explicit Request(const std::string &xml)
    {
        char t[] = "/tmp/dbr-req.XXXXXX";
        int fd = mkstemp(t);
        close(fd);
        writeFile(t, xml);
        if (loadRequest(&doc, t)) {
            TiXmlNode *n = doc.FirstChild(REQUEST_ROOT);
            root = n ? n->ToElement() : nullptr;
        }
        unlink(t);
    }
};

/* The current directory for the holder's life. */
class InDirectory {
public:
    explicit InDirectory(const std::string &dir)
    {
        char buf[4096];
        if (getcwd(buf, sizeof buf))
            old = buf;
        if (chdir(dir.c_str()) != 0)
            old.clear();
    }
    ~InDirectory()
    {
        if (!old.empty() && chdir(old.c_str()) != 0)
            perror("chdir");
    }

private:
    std::string old;
};

/* Orphaned descendants become this process's children from now on. */
inline void becomeSubreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

/* Every test process: orphans of the programs it starts (helpers'
 * loggers, servers) come back to it, and a helper that has gone does not
 * end it with SIGPIPE. */
struct TestProcess {
    TestProcess()
    {
        becomeSubreaper();
        signal(SIGPIPE, SIG_IGN);
    }
};
inline TestProcess testProcess;

/* closeHelper, then the tool's ends of the helper's pipes closed, which
 * the tool itself leaves to its exit. */
inline int quitHelper(MYSQLInstance *inst)
{
    const int rc = closeHelper(inst);
    if (inst->helperPid > 0) {
        close(inst->readFd);
        close(inst->writeFd);
        inst->readFd = inst->writeFd = -1;
    }
    return rc;
}

/* The process ids whose parent is parent, zombies included. */
inline std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> kids;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return kids;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream in(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        in >> state >> ppid;
        if (ppid == parent)
            kids.push_back((pid_t)pid);
    }
    closedir(d);
    return kids;
}

inline std::string commandOf(pid_t pid)
{
    std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto &c : cmd)
        if (c == '\0')
            c = ' ';
    return cmd;
}

/*
 * Reaps this process's children except those in keep until none is left;
 * true when that happens within seconds.  Otherwise *left names the ones
 * still running, which are then killed and reaped.
 */
inline bool waitForChildren(const std::set<pid_t> &keep, int seconds, std::string *left)
{
    struct timespec pause = {0, 20 * 1000 * 1000};
    for (int i = 0; i <= seconds * 50; i++) {
        std::vector<pid_t> running;
        bool reaped = false;
        for (pid_t p : childrenOf(getpid())) {
            if (keep.count(p))
                continue;
            if (waitpid(p, nullptr, WNOHANG) == 0)
                running.push_back(p);
            else
                reaped = true;
        }
        /* A child reaped may have left orphans, children of this process
         * from then on: the next look finds them. */
        if (reaped && running.empty()) {
            i--;
            continue;
        }
        if (running.empty())
            return true;
        if (i == seconds * 50) {
            left->clear();
            for (pid_t p : running) {
                *left += std::to_string(p) + " " + commandOf(p) + "\n";
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
            return false;
        }
        nanosleep(&pause, nullptr);
    }
    return false;
}

#endif
