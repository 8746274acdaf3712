#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "logcapture.h"
#include "tempdir.h"
#include "runtime/files.h"
#include "runtime/net.h"
#include "runtime/process.h"

namespace {

/* Runs fn in a forked child; its result is the child's exit status, or
 * -1 when the child did not exit normally. */
int inChild(const std::function<int()> &fn)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string readAll(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

std::vector<char *> argvOf(std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

/* A SIGCHLD handler that reaps every child, as the daemon's does. */
volatile sig_atomic_t reaped = 0;
void reapingHandler(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        reaped = reaped + 1;
    errno = saved;
}

/* Installs reapingHandler for the test's lifetime and checks that it is
 * what is in place afterwards. */
struct ReapingSigchld {
    struct sigaction old;
    ReapingSigchld()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = reapingHandler;
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, &old);
        reaped = 0;
    }
    ~ReapingSigchld() { sigaction(SIGCHLD, &old, nullptr); }
    void expectInPlace() const
    {
        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ((void *)reapingHandler, (void *)now.sa_handler);
        EXPECT_EQ(SA_RESTART | SA_NOCLDSTOP, now.sa_flags & (SA_RESTART | SA_NOCLDSTOP));
        EXPECT_EQ(0, reaped) << "the handler took a command's status";
    }
};

}  // namespace

TEST(LockFile, SecondHolderGetsTwoWithoutALogLine)
{
    TempDir d("process-test");
    std::string path = d / "vornad.lock";
    int locked[2], release[2];
    ASSERT_EQ(0, pipe(locked));
    ASSERT_EQ(0, pipe(release));
    pid_t holder = fork();
    if (holder == 0) {
        close(locked[0]);
        close(release[1]);
        int fd;
        if (createFile(path.c_str(), &fd) != 0 || lockFile(fd) != 0)
            _exit(1);
        if (write(locked[1], "L", 1) != 1)
            _exit(1);
        char c;
        while (read(release[0], &c, 1) > 0)
            ;
        _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char c;
    ASSERT_EQ(1, read(locked[0], &c, 1));

    int fd;
    ASSERT_EQ(0, createFile(path.c_str(), &fd));
    {
        LogCapture log;
        EXPECT_EQ(2, lockFile(fd));
        EXPECT_EQ(0u, log.count());
    }
    close(release[1]);
    int status;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(0, lockFile(fd));
    EXPECT_EQ(0, unlockFile(fd));
    close(fd);
    close(locked[0]);

    LogCapture log;
    EXPECT_EQ(1, lockFile(-1));
    EXPECT_EQ("flock (lock) failed: Bad file descriptor (9)", log.only());
    log.clear();
    EXPECT_EQ(1, unlockFile(-1));
    EXPECT_EQ("flock (unlock) failed: Bad file descriptor (9)", log.only());
}

TEST(PidFile, HoldsThePidAndALineFeed)
{
    TempDir d("process-test");
    std::string path = d / "vornad.pid";
    ASSERT_EQ(0, writePidFile(path.c_str()));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::to_string(getpid()) + "\n", readAll(fd));
    close(fd);

    LogCapture log;
    std::string bad = d / "missing/vornad.pid";
    EXPECT_EQ(1, writePidFile(bad.c_str()));
    EXPECT_EQ("error creating pid file (" + bad + "): No such file or directory (2)", log.only());
}

TEST(DaemonStartup, GroupsLimitsAndRoot)
{
    ASSERT_EQ(0, isNotRoot()) << "the tests run as root";
    EXPECT_EQ(0, inChild([] {
        gid_t groups[2] = {1, 2};
        if (setgroups(2, groups) != 0 || dropSupplementaryGroups() != 0)
            return 1;
        if (getgroups(0, nullptr) != 0)
            return 2;
        /* the soft limit goes up to the hard one without any privilege */
        struct rlimit rl = {1 << 20, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        raiseFileSizeLimit();
        getrlimit(RLIMIT_FSIZE, &rl);
        if (rl.rlim_cur != RLIM_INFINITY)
            return 3;
        /* a lowered hard limit: raised when the process may, and the soft
         * limit follows it either way */
        rl = {1 << 20, 2 << 20};
        setrlimit(RLIMIT_FSIZE, &rl);
        raiseFileSizeLimit();
        getrlimit(RLIMIT_FSIZE, &rl);
        if (rl.rlim_cur != rl.rlim_max || rl.rlim_max < (rlim_t)(2 << 20))
            return 4;
        if (setresuid(65534, 65534, 65534) != 0 || !isNotRoot())
            return 5;
        return 0;
    }));
    EXPECT_EQ(0, inChild([] {
        LogCapture log;
        if (setresuid(65534, 65534, 65534) != 0)
            return 1;
        if (dropSupplementaryGroups() != 1)
            return 2;
        return log.only() == "setgroups() failed: Operation not permitted (1)" ? 0 : 3;
    }));
}

TEST(ProcTitle, ShownInProcAndEnvironmentKept)
{
    /* Before initProcTitle there is no area: nothing happens. */
    setProcTitle("%s", "[net]");

    struct Case {
        std::vector<std::string> argv;
        std::string title;
    };
    std::string helper = PROCTITLE_HELPER;
    std::string shortName = helper.substr(helper.rfind('/') + 1);
    const Case cases[] = {
        /* the title fits in the arguments */
        {{helper, "net", std::string(60, 'p')}, shortName + ": [net]"},
        {{helper, "bare"}, shortName},
        /* the title runs on over the moved environment */
        {{"h", "net"}, "h: [net]"},
    };
    for (const Case &c : cases) {
        int in[2], out[2];
        ASSERT_EQ(0, pipe(in));
        ASSERT_EQ(0, pipe(out));
        std::vector<std::string> args = c.argv;
        std::vector<char *> argv = argvOf(args);
        std::string probe = "PT_PROBE=kept value";
        std::string other = "PT_OTHER=" + std::string(100, 'e');
        char *envp[] = {&probe[0], &other[0], nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execve(helper.c_str(), argv.data(), envp);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[256] = "";
        ASSERT_NE(nullptr, fgets(line, sizeof line, f));
        EXPECT_STREQ("kept value\n", line) << "the environment was overwritten";
        ASSERT_NE(nullptr, fgets(line, sizeof line, f));
        EXPECT_STREQ("ready\n", line);

        int cmd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY);
        ASSERT_GE(cmd, 0);
        std::string shown = readAll(cmd);
        close(cmd);
        size_t areaOfArgs = 0;
        for (auto &a : c.argv)
            areaOfArgs += a.size() + 1;
        if (c.title.size() < areaOfArgs) {
            /* the whole argument area: the title, then NULs only */
            EXPECT_EQ(areaOfArgs, shown.size());
            EXPECT_EQ(c.title, shown.substr(0, c.title.size()));
            EXPECT_EQ(std::string(areaOfArgs - c.title.size(), '\0'), shown.substr(c.title.size()));
        } else {
            EXPECT_EQ(c.title, std::string(shown.c_str()));
        }
        close(in[1]);
        fclose(f);
        int status;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(RunCommand, LinesExitStatusAndSignals)
{
    ReapingSigchld sigchld;
    {
        LogCapture log;
        int code = -1;
        EXPECT_EQ(0, runCommand("printf 'one\\ntwo\\n\\nthree\\n'; exit 3", &code));
        EXPECT_EQ(3, code);
        EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), log.atLevel(2));
        EXPECT_EQ(3u, log.count());
    }
    {
        LogCapture log;
        EXPECT_EQ(0, runCommand("exit 0", nullptr));
        int code = -1;
        EXPECT_EQ(0, runCommand("exit 255", &code));
        EXPECT_EQ(255, code);
        EXPECT_EQ(0u, log.count());
    }
    {
        LogCapture log;
        int code = -1;
        EXPECT_EQ(1, runCommand("kill -9 $$", &code));
        EXPECT_EQ(-1, code);
        EXPECT_EQ("Retrieving return value for command (kill -9 $$) failed.", log.only());
    }
    sigchld.expectInPlace();
}

TEST(RunCommand, ArgvRunnerNeverUsesAShell)
{
    ReapingSigchld sigchld;
    TempDir d("process-test");
    std::string marker = d / "x";
    {
        LogCapture log;
        std::vector<std::string> args = {"echo", "$(touch " + marker + ")", "; touch " + marker, "`id`"};
        int code = -1;
        EXPECT_EQ(0, runCommandArgv(argvOf(args).data(), 0, &code));
        EXPECT_EQ(0, code);
        EXPECT_EQ(std::vector<std::string>{"$(touch " + marker + ") ; touch " + marker + " `id`"},
                  log.atLevel(2));
        EXPECT_NE(0, access(marker.c_str(), F_OK)) << "an argument ran as shell syntax";
    }
    {
        LogCapture log;
        std::vector<std::string> args = {"/bin/sh", "-c", "printf 'one\\ntwo\\n\\nthree\\n'; exit 3"};
        int code = -1;
        EXPECT_EQ(0, runCommandArgv(argvOf(args).data(), 0, &code));
        EXPECT_EQ(3, code);
        EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), log.atLevel(2));
    }
    {
        LogCapture log;
        std::vector<std::string> args = {"sh", "-c", "echo out; echo err >&2; exit 1"};
        int code = -1;
        EXPECT_EQ(0, runCommandArgv(argvOf(args).data(), RUN_MERGE_STDERR, &code));
        EXPECT_EQ(1, code);
        EXPECT_EQ((std::vector<std::string>{"out", "err"}), log.atLevel(2));
    }
    {
        /* Standard input: the caller's, or /dev/null, whatever the
         * caller's is. */
        int in[2];
        ASSERT_EQ(0, pipe(in));
        const int saved = dup(STDIN_FILENO);
        ASSERT_EQ(STDIN_FILENO, dup2(in[0], STDIN_FILENO));
        std::vector<std::string> args = {"sh", "-c", "readlink /proc/$$/fd/0"};
        std::string inherited, none;
        {
            LogCapture log;
            EXPECT_EQ(0, runCommandArgv(argvOf(args).data(), 0, nullptr));
            inherited = log.only();
        }
        {
            LogCapture log;
            EXPECT_EQ(0, runCommandArgv(argvOf(args).data(), RUN_NO_STDIN, nullptr));
            none = log.only();
        }
        dup2(saved, STDIN_FILENO);
        close(saved);
        close(in[0]);
        close(in[1]);
        EXPECT_EQ(0u, inherited.rfind("pipe:[", 0)) << inherited;
        EXPECT_EQ("/dev/null", none);
    }
    {
        LogCapture log;
        std::vector<std::string> args = {"sh", "-c", "kill -9 $$"};
        EXPECT_EQ(1, runCommandArgv(argvOf(args).data(), 0, nullptr));
        EXPECT_EQ("Retrieving return value for command (sh -c kill -9 $$) failed.", log.only());
    }
    {
        LogCapture log;
        std::vector<std::string> args = {d / "no-such-program", "arg"};
        EXPECT_EQ(1, runCommandArgv(argvOf(args).data(), 0, nullptr));
        EXPECT_EQ("error executing " + (d / "no-such-program") + " arg: No such file or directory (2)",
                  log.only());
    }
    sigchld.expectInPlace();
}

TEST(RunCommand, OutsideProgramsInheritNoDescriptor)
{
    TempDir d("process-test");
    std::string lockPath = d / "vornad.lock";
    int lock;
    ASSERT_EQ(0, createFile(lockPath.c_str(), &lock));
    int plain;
    ASSERT_EQ(0, openInDir(&plain, (d.path + "/").c_str(), "data", O_CREAT | O_RDWR, 0600));
    /* Nor one without the close-on-exec mark (what a kernel before 2.6.23
     * leaves of O_CLOEXEC, or a pipe made without it). */
    int bare = open((d / "data").c_str(), O_RDONLY);
    ASSERT_LE(0, bare);
    ASSERT_EQ(0, fcntl(bare, F_SETFD, 0));

    /* Each runner lists the descriptors its program holds. */
    const std::string list = "ls -l /proc/self/fd/";
    {
        LogCapture log;
        ASSERT_EQ(0, runCommand(list.c_str(), nullptr));
        for (auto &l : log.atLevel(2))
            EXPECT_EQ(std::string::npos, l.find(d.path)) << l;
        EXPECT_GE(log.atLevel(2).size(), 3u);
    }
    for (int flags : {0, RUN_CLEAN}) {
        SCOPED_TRACE(flags);
        LogCapture log;
        std::vector<std::string> args = {"ls", "-l", "/proc/self/fd/"};
        ASSERT_EQ(0, runCommandArgv(argvOf(args).data(), flags, nullptr));
        for (auto &l : log.atLevel(2))
            EXPECT_EQ(std::string::npos, l.find(d.path)) << l;
        EXPECT_GE(log.atLevel(2).size(), 3u);
    }
    EXPECT_EQ(0, fcntl(bare, F_GETFD));
    close(bare);
    close(lock);
    close(plain);
}

namespace {

/* pid's state letter from /proc ('R', 'S', 'Z' ...), 0 when it is gone. */
char stateOf(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f)
        return 0;
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *paren = strrchr(buf, ')');
    return n > 0 && paren && paren[1] == ' ' ? paren[2] : 0;
}

/* True while pid exists and is not a zombie. */
bool running(pid_t pid)
{
    const char st = stateOf(pid);
    return st && st != 'Z' && st != 'X';
}

/* True once pid has exited and waits to be reaped. */
bool zombie(pid_t pid)
{
    return stateOf(pid) == 'Z';
}

/* Waits (at most a minute, so a slow machine cannot fail it) until pid
 * no longer runs. */
bool ends(pid_t pid)
{
    for (int i = 0; i < 6000 && running(pid); i++)
        usleep(10000);
    return !running(pid);
}

std::vector<pid_t> pidsIn(const std::string &path)
{
    std::vector<pid_t> v;
    FILE *f = fopen(path.c_str(), "re");
    int p;
    while (f && fscanf(f, "%d", &p) == 1)
        v.push_back(p);
    if (f)
        fclose(f);
    return v;
}

}  // namespace

TEST(RunCommandCapture, VariablesReachOnlyTheProgramAndItsOutputIsDrained)
{
    ReapingSigchld sigchld;
    const char *env[] = {"CAPTURE_NAME", "a b'$(x)\"", "CAPTURE_SECRET", "p;w|d", nullptr};
    /* 256 KiB after the answer: more than a pipe holds. */
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "printf '%s|%s|%s|' \"$CAPTURE_NAME\" \"$CAPTURE_SECRET\" \"$#\"; "
                                     "cat; head -c 262144 /dev/zero; exit 3"};
    u8 data[32];
    CommandOutput out = {data, sizeof data, 0, 0, -1};
    LogCapture log;
    ASSERT_EQ(0, runCommandCapture(argvOf(args).data(), env, 60, &out));
    const std::string want = "a b'$(x)\"|p;w|d|0|";
    ASSERT_EQ(sizeof data, out.len);
    EXPECT_EQ(want, std::string((char *)data, want.size())) << "standard input is empty";
    EXPECT_EQ(std::string(sizeof data - want.size(), '\0'), std::string((char *)data + want.size(), sizeof data - want.size()));
    EXPECT_EQ(1, out.cut);
    EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 3);
    EXPECT_EQ(nullptr, getenv("CAPTURE_NAME"));
    EXPECT_EQ(nullptr, getenv("CAPTURE_SECRET"));
    EXPECT_EQ(0u, log.count());

    /* All of a short answer, and nothing cut. */
    std::vector<std::string> echo = {"echo", "hello"};
    out = {data, sizeof data, 0, 0, -1};
    ASSERT_EQ(0, runCommandCapture(argvOf(echo).data(), nullptr, 60, &out));
    EXPECT_EQ("hello\n", std::string((char *)data, out.len));
    EXPECT_EQ(0, out.cut);

    std::vector<std::string> missing = {"/nonexistent/program"};
    EXPECT_EQ(1, runCommandCapture(argvOf(missing).data(), env, 60, &out));
    sigchld.expectInPlace();
}

TEST(RunCommandCapture, AProgramThatDoesNotEndIsKilledWithAllItStarted)
{
    ReapingSigchld sigchld;
    TempDir d("capture-test");
    const std::string pids = d / "pids";
    const struct {
        const char *what;
        std::string script;
        u32 seconds;
        int result;
    } cases[] = {
        {"never ends", "sleep 1000 & echo $! > " + pids + "; echo $$ >> " + pids + "; echo partial; wait", 1, 2},
        {"closes its output and stays",
         "sleep 1000 >/dev/null & echo $! > " + pids + "; echo $$ >> " + pids + "; exec >&-; wait", 1, 2},
        {"ends and leaves a process behind", "sleep 1000 >/dev/null 2>&1 & echo $! > " + pids + "; echo done", 60,
         0},
    };
    for (const auto &c : cases) {
        unlink(pids.c_str());
        std::vector<std::string> args = {"/bin/sh", "-c", c.script};
        u8 data[64];
        CommandOutput out = {data, sizeof data, 0, 0, -1};
        LogCapture log;
        EXPECT_EQ(c.result, runCommandCapture(argvOf(args).data(), nullptr, c.seconds, &out)) << c.what;
        if (c.result == 2) {
            EXPECT_EQ("/bin/sh -c " + c.script + " did not end within (1) seconds, killed", log.last()) << c.what;
        }
        std::vector<pid_t> started = pidsIn(pids);
        EXPECT_FALSE(started.empty()) << c.what;
        for (pid_t p : started)
            EXPECT_TRUE(ends(p)) << c.what << ": pid " << p << " left running";
    }
    sigchld.expectInPlace();
}

/*
 * The lock is shared by its path: a lock file removed and made again since
 * the descriptor was opened is locked where the path leads now, so that
 * two holders cannot each lock a file of their own.
 */
TEST(LockFile, TakenOnTheFileThePathNamesNow)
{
    TempDir d("process-test");
    const std::string path = d / "vornad.lock";
    int fd;
    ASSERT_EQ(0, createFile(path.c_str(), &fd));
    const int first = fd;
    ASSERT_EQ(0, unlink(path.c_str()));
    int other;
    ASSERT_EQ(0, createFile(path.c_str(), &other));

    ASSERT_EQ(0, lockFileAt(path.c_str(), &fd));
    struct stat held, named;
    ASSERT_EQ(0, fstat(fd, &held));
    ASSERT_EQ(0, stat(path.c_str(), &named));
    EXPECT_EQ(named.st_ino, held.st_ino);
    EXPECT_EQ(-1, fcntl(first, F_GETFD)) << "the first descriptor was not closed";
    /* The other opener of the same path now finds it held. */
    EXPECT_EQ(2, lockFile(other));
    EXPECT_EQ(0, unlockFile(fd));
    EXPECT_EQ(0, lockFileAt(path.c_str(), &other));
    close(fd);
    close(other);
}

namespace {
volatile sig_atomic_t agentStopping = 0;
}  // namespace

/*
 * awaitChild waits as long as the child runs, until the agent is asked to
 * stop: then the child, and the whole group it leads, get SIGTERM, the
 * grace, then SIGKILL; what is left of its group goes also when the child
 * itself had ended before.  A program that must run to its end is not
 * ended.  A SIGCHLD of another child that came meanwhile still reaches the
 * caller's handler.
 */
TEST(AwaitChild, EndsTheChildAndItsGroupOnlyWhenTheAgentStops)
{
    ReapingSigchld sigchld;
    TempDir d("await-test");
    const std::string pids = d / "pids";
    setInterruptFlag(&agentStopping);
    struct Case {
        const char *what;
        std::string script;
        bool stopping;
        u32 grace;
        int exitCode;  /* -1: ended by the signal below */
        int signal;
        int flags = 0;
        bool endedBefore = false;  /* the stop comes once it has exited */
    };
    const std::vector<Case> cases = {
        {"ends by itself", "sleep 0.2; exit 3", false, 2000, 3, 0},
        {"stops on SIGTERM within the grace", "echo $$ > " + pids + "; exec sleep 1000", true, 60000, -1, SIGTERM},
        {"ignores SIGTERM, with a process of its group",
         "trap '' TERM; sleep 1000 & echo $! > " + pids + "; echo $$ >> " + pids + "; wait; wait", true, 200, -1,
         SIGKILL},
        {"no grace", "echo $$ > " + pids + "; exec sleep 1000", true, 0, -1, SIGKILL},
        {"ended before the stop, a job of its group holding its output", "sleep 1000 & echo $! > " + pids, true,
         2000, 0, 0, 0, true},
        {"must run to its end", "echo $$ > " + pids + "; sleep 0.5; exit 4", true, 0, 4, 0, RUN_TO_END},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(pids.c_str());
        agentStopping = 0;
        std::vector<std::string> args = {"/bin/sh", "-c", c.script};
        /* As the agent's callers do: no handler may reap the child first. */
        sigset_t chld, old;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &old);
        pid_t pid;
        FILE *out;
        ASSERT_EQ(0, openCommandArgv(argvOf(args).data(), RUN_OWN_GROUP | c.flags, &pid, &out));
        /* Another child that ends while awaitChild holds SIGCHLD back. */
        pid_t quick = fork();
        if (quick == 0)
            _exit(0);
        if (c.stopping) {
            /* Started: its pids are written. */
            for (int i = 0; i < 6000 && pidsIn(pids).size() < (c.signal == SIGKILL && c.grace ? 2u : 1u); i++)
                usleep(10000);
            for (int i = 0; i < 6000 && c.endedBefore && !zombie(pid); i++)
                usleep(10000);
            agentStopping = 1;
        }
        int status = awaitChild(pid, c.grace, c.flags);
        agentStopping = 0;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        fclose(out);
        if (c.exitCode >= 0) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(c.exitCode, WEXITSTATUS(status));
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(c.signal, WTERMSIG(status));
        }
        for (pid_t p : pidsIn(pids))
            EXPECT_TRUE(ends(p)) << "pid " << p << " left running";
        /* The handler took the other child, once SIGCHLD was let through. */
        for (int i = 0; i < 6000 && reaped == 0; i++)
            usleep(10000);
        EXPECT_EQ(1, reaped);
        reaped = 0;
        EXPECT_EQ(-1, waitpid(quick, nullptr, WNOHANG));
    }
    setInterruptFlag(nullptr);
}

/*
 * Once the agent is stopping nothing is started; a program that has
 * exited is read only a moment longer, whatever its leftovers still hold,
 * unless its whole output is asked for.
 */
TEST(RunCommand, StopsStartingAndReadsNoLongerThanTheProgramRuns)
{
    ReapingSigchld sigchld;
    TempDir d("process-test");
    const std::string marker = d / "ran", pids = d / "pids";
    {
        static volatile sig_atomic_t stopping = 1;
        setInterruptFlag(&stopping);
        LogCapture log;
        std::vector<std::string> args = {"/bin/sh", "-c", "touch " + marker};
        for (int flags : {0, RUN_TO_END})
            EXPECT_EQ(1, runCommandArgv(argvOf(args).data(), flags, nullptr));
        setInterruptFlag(nullptr);
        EXPECT_TRUE(log.contains("/bin/sh -c touch " + marker + " not started: the agent is stopping"));
        EXPECT_NE(0, access(marker.c_str(), F_OK)) << "it ran";
    }
    /* It exits at once; what it left holds its output for 1000 s. */
    {
        LogCapture log;
        std::vector<std::string> args = {"/bin/sh", "-c",
                                         "echo first; sleep 1000 & echo $! > " + pids + "; exit 5"};
        int code = -1;
        EXPECT_EQ(0, runCommandArgv(argvOf(args).data(), 0, &code));
        EXPECT_EQ(5, code);
        EXPECT_EQ(std::vector<std::string>{"first"}, log.atLevel(2));
        for (pid_t p : pidsIn(pids))
            kill(p, SIGKILL);
    }
    /* Asked for its whole output, its leftovers' last words are read. */
    {
        std::vector<std::string> args = {"/bin/sh", "-c", "echo first; (sleep 3; echo last) & exit 0"};
        sigset_t chld, old;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &old);
        pid_t pid;
        FILE *out;
        ASSERT_EQ(0, openCommandArgv(argvOf(args).data(), RUN_WHOLE_OUTPUT, &pid, &out));
        CommandWatch w;
        watchCommandOutput(&w, pid, out, RUN_WHOLE_OUTPUT);
        std::vector<std::string> lines;
        EXPECT_EQ(0, readCommandLines(&w, "test", [&](const std::string &l) {
                      lines.push_back(l);
                      return 0;
                  }));
        EXPECT_EQ((std::vector<std::string>{"first\n", "last\n"}), lines);
        int status = closeCommandArgv(pid, out, RUN_WHOLE_OUTPUT);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    sigchld.expectInPlace();
}

/* Lines are cut as fgets with 1024 bytes cuts them; the rest waits for
 * more unless the output is over. */
TEST(RunCommand, OutputLinesAreCutAsFgetsCutsThem)
{
    std::string pending = "one\n" + std::string(1500, 'x') + "\ntwo";
    std::vector<std::string> got;
    auto take = [&](const std::string &l) {
        got.push_back(l);
        return 0;
    };
    EXPECT_EQ(0, takeOutputLines(&pending, false, take));
    EXPECT_EQ((std::vector<std::string>{"one\n", std::string(1023, 'x'), std::string(477, 'x') + "\n"}), got);
    EXPECT_EQ("two", pending);
    EXPECT_EQ(0, takeOutputLines(&pending, true, take));
    EXPECT_EQ("two", got.back());
    EXPECT_EQ("", pending);
    pending = "a\nb\n";
    got.clear();
    EXPECT_EQ(7, takeOutputLines(&pending, false, [&](const std::string &l) { return l == "a\n" ? 7 : 0; }));
    EXPECT_EQ("b\n", pending);
}
