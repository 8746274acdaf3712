#include "runtime/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/buffer.h"
#include "runtime/clock.h"
#include "runtime/compat.h"
#include "runtime/fds.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

extern char **environ;

/* Output lines of outside commands are read in pieces of this size. */
static const int COMMAND_LINE_MAX = 1024;
/* Longest process title, terminator included. */
static const size_t TITLE_MAX = 1024;

/* ---- lock and pid files ---- */

int lockFile(int fd)
{
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    if (errno == EWOULDBLOCK)
        return 2;
    logErrno(0, errno, "flock (lock) failed");
    return 1;
}

int unlockFile(int fd)
{
    int rc;
    do {
        rc = flock(fd, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    logErrno(0, errno, "flock (unlock) failed");
    return 1;
}

/* Tries of lockFileAt before it gives up on a path that keeps changing. */
static const int LOCK_PATH_TRIES = 8;

int lockFileAt(const char *path, int *fd)
{
    for (int i = 0; i < LOCK_PATH_TRIES; i++) {
        int rc = lockFile(*fd);
        if (rc != 0)
            return rc;
        struct stat held, named;
        if (fstat(*fd, &held) != 0) {
            logErrno(0, errno, "failed to stat %s", path);
            unlockFile(*fd);
            return 1;
        }
        if (stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return 0;
        /* The file locked is no longer the one path names. */
        unlockFile(*fd);
        int again;
        if (createFile(path, &again))
            return 1;
        close(*fd);
        *fd = again;
    }
    logMessage(0, "lock file (%s) keeps changing", path);
    return 1;
}

int removeFreeLockFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        /* Not a file that can be locked (a link, say): not a lock file. */
        return unlinkPath(path) == 0 || errno == ENOENT ? 0 : 1;
    }
    int rc = lockFile(fd);
    if (rc == 0) {
        struct stat held, named;
        /* Removed only while the path still names the file locked. */
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            unlinkPath(path);
    }
    close(fd);
    return rc;
}

int writePidFile(const char *path)
{
    FILE *f = fopen(path, "wbe");
    if (!f) {
        logErrno(0, errno, "error creating pid file (%s)", path);
        return 1;
    }
    int bad = fprintf(f, "%ld\n", (long)getpid()) < 0;
    int err = errno;
    if (fclose(f) != 0 && !bad) {
        bad = 1;
        err = errno;
    }
    if (bad) {
        logErrno(0, err, "error creating pid file (%s)", path);
        return 1;
    }
    return 0;
}

/* ---- start-up steps of a root daemon ---- */

int dropSupplementaryGroups(void)
{
    if (setgroups(0, nullptr) != 0) {
        logErrno(0, errno, "setgroups() failed");
        return 1;
    }
    return 0;
}

void raiseFileSizeLimit(void)
{
    struct rlimit rl;
    rl.rlim_cur = RLIM_INFINITY;
    rl.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &rl);
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_FSIZE, &rl);
    }
}

int isNotRoot(void)
{
    return getuid() != 0 ? 1 : 0;
}

char *dupProgramName(void)
{
    char *p = strdup(program_invocation_short_name);
    if (!p)
        logMessage(0, "couldn't allocate instance of %s", "program name");
    return p;
}

/* ---- process title ---- */

static char *titleArea = nullptr;
static size_t titleAreaLength = 0;
static char *titleName = nullptr;

void initProcTitle(int argc, char **argv)
{
    if (argc <= 0 || !argv || !argv[0])
        return;

    /* The short name points into argv[0], which the titles overwrite. */
    char *shortName = dupProgramName();
    char *longName = strdup(program_invocation_name);
    if (!shortName || !longName) {
        free(shortName);
        free(longName);
        return;
    }

    size_t envCount = 0;
    while (environ && environ[envCount])
        envCount++;
    char **moved = (char **)allocZeroedInstance((envCount + 1) * sizeof(char *), "environment");
    if (!moved) {
        free(shortName);
        free(longName);
        return;
    }
    bool envMoved = true;
    for (size_t i = 0; i < envCount; i++) {
        moved[i] = strdup(environ[i]);
        if (!moved[i]) {
            logMessage(0, "couldn't allocate instance of %s", "environment");
            envMoved = false;
            break;
        }
    }

    char *start = argv[0];
    char *end = argv[0] + strlen(argv[0]) + 1;
    int i;
    for (i = 1; i < argc && argv[i] == end; i++)
        end = argv[i] + strlen(argv[i]) + 1;
    /* The environment joins the area only once it lives elsewhere. */
    if (i == argc && envMoved) {
        for (size_t e = 0; e < envCount && environ[e] == end; e++)
            end = environ[e] + strlen(environ[e]) + 1;
    }

    if (envMoved) {
        environ = moved;
    } else {
        for (size_t k = 0; k < envCount; k++)
            free(moved[k]);
        free(moved);
    }

    if (argc > 1)
        argv[1] = nullptr;
    free(titleName);
    titleName = shortName;
    program_invocation_short_name = shortName;
    program_invocation_name = longName;
    titleArea = start;
    titleAreaLength = (size_t)(end - start);
}

void setProcTitle(const char *fmt, ...)
{
    if (!titleArea || titleAreaLength == 0)
        return;
    char text[TITLE_MAX];
    size_t n = copyString(text, titleName, sizeof text);
    if (fmt && n < sizeof text) {
        n = appendString(text, ": ", sizeof text);
        if (n < sizeof text) {
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(text + n, sizeof text - n, fmt, ap);
            va_end(ap);
        }
    }
    size_t len = strnlen(text, sizeof text);
    if (len > titleAreaLength - 1)
        len = titleAreaLength - 1;
    memcpy(titleArea, text, len);
    memset(titleArea + len, 0, titleAreaLength - len);
}

/* ---- outside commands ---- */

void setSigchldDefault(struct sigaction *saved)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, saved);
}

void restoreSigchld(const struct sigaction *saved)
{
    sigaction(SIGCHLD, saved, nullptr);
}

void reapProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
}

/* An output line of a command, logged unless it is a bare newline. */
static int logOutputLine(const char *line)
{
    if (strcmp(line, "\n") != 0)
        logMessage(2, "%s", line);
    return 0;
}

/* 0 and the exit status through exitCode, or 1 with the message. */
static int takeExitStatus(int status, const char *command, int *exitCode)
{
    if (status == -1 || !WIFEXITED(status)) {
        logMessage(0, "Retrieving return value for command (%s) failed.", command);
        return 1;
    }
    if (exitCode)
        *exitCode = WEXITSTATUS(status);
    return 0;
}

static int startCommand(char *const argv[], const char *const setEnv[], int flags, const std::string &command,
                        pid_t *pid, FILE **out);

int runCommand(const char *command, int *exitCode)
{
    struct sigaction saved;
    setSigchldDefault(&saved);
    /* The shell, as popen() runs it, by the runner of every other program:
     * it hands on no descriptor, whatever the kernel did with the flags. */
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
    pid_t pid;
    FILE *out;
    if (startCommand(argv, nullptr, 0, command, &pid, &out) != 0) {
        restoreSigchld(&saved);
        return 1;
    }
    char line[COMMAND_LINE_MAX];
    while (fgets(line, sizeof line, out))
        logOutputLine(line);
    fclose(out);
    int status;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        ;
    int rc = takeExitStatus(w == pid ? status : -1, command, exitCode);
    restoreSigchld(&saved);
    return rc;
}

static std::string joinArgv(char *const argv[])
{
    std::string s;
    for (int i = 0; argv && argv[i]; i++) {
        if (i)
            s += ' ';
        s += argv[i];
    }
    return s;
}

/* What a program is called in a line: its file's name, or for a script
 * run by a shell ("/bin/sh script ..."), the script's. */
static const char *programName(char *const argv[])
{
    const char *slash = strrchr(argv[0], '/');
    const char *name = slash ? slash + 1 : argv[0];
    if ((strcmp(name, "sh") == 0 || strcmp(name, "bash") == 0) && argv[1] && argv[1][0] != '-') {
        slash = strrchr(argv[1], '/');
        name = slash ? slash + 1 : argv[1];
    }
    return name;
}

/* A descriptor moved onto target in the child, inheritable there. */
static int moveOnto(int fd, int target)
{
    if (fd == target)
        return fcntl(fd, F_SETFD, 0);
    return dup2(fd, target) < 0 ? -1 : 0;
}

/* In the forked child: sets the variables of setEnv; 0, or an errno. */
static int setChildEnvironment(const char *const setEnv[])
{
    for (int i = 0; setEnv && setEnv[i]; i += 2) {
        if (!setEnv[i + 1])
            return EINVAL;
        if (setenv(setEnv[i], setEnv[i + 1], 1) != 0)
            return errno;
    }
    return 0;
}

/* In the forked child: everything before the exec; 0, or an errno. */
static int prepareChild(int outFd, int flags, const char *const setEnv[])
{
    if ((flags & RUN_OWN_GROUP) && setpgid(0, 0) != 0)
        return errno;
    if (flags & RUN_NO_STDIN) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0)
            return errno;
        if (moveOnto(null, STDIN_FILENO) != 0)
            return errno;
    }
    if (flags & RUN_NULL_STDERR) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            return errno;
        if (moveOnto(null, STDERR_FILENO) != 0)
            return errno;
    }
    if ((flags & RUN_MERGE_STDERR) && moveOnto(outFd, STDERR_FILENO) != 0)
        return errno;
    if (moveOnto(outFd, STDOUT_FILENO) != 0)
        return errno;
    if (flags & RUN_CLEAN) {
        sigset_t none;
        sigemptyset(&none);
        if (signal(SIGPIPE, SIG_DFL) == SIG_ERR || sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
            return errno;
    }
    /* The program gets its three standard descriptors and nothing else,
     * whatever flags the kernel took or ignored when the others were
     * made.  The failed-exec report goes on a close-on-exec pipe, which
     * stays usable until the exec. */
    static const int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    if (closeOnExecExcept(keep, 3) != 0)
        return errno;
    return setChildEnvironment(setEnv);
}

/* Starts argv with its output on *out; 0, or 1 with the reason logged. */
static int startCommand(char *const argv[], const char *const setEnv[], int flags, const std::string &command,
                        pid_t *pid, FILE **out)
{
    int outPipe[2], errPipe[2];
    if (compatPipeCloexec(outPipe) != 0) {
        logErrno(0, errno, "error executing %s", command.c_str());
        return 1;
    }
    /* The child reports a failed exec on this pipe; a successful exec
     * closes it. */
    if (compatPipeCloexec(errPipe) != 0) {
        logErrno(0, errno, "error executing %s", command.c_str());
        close(outPipe[0]);
        close(outPipe[1]);
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        logErrno(0, errno, "error executing %s", command.c_str());
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        return 1;
    }
    if (child == 0) {
        int err = prepareChild(outPipe[1], flags, setEnv);
        if (!err) {
            execvp(argv[0], argv);
            err = errno;
        }
        ssize_t w = write(errPipe[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    int childErr = 0;
    ssize_t r;
    do {
        r = read(errPipe[0], &childErr, sizeof childErr);
    } while (r < 0 && errno == EINTR);
    close(errPipe[0]);
    if (r == (ssize_t)sizeof childErr) {
        close(outPipe[0]);
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
            ;
        logErrno(0, childErr, "error executing %s", command.c_str());
        return 1;
    }
    *out = fdopen(outPipe[0], "r");
    if (!*out) {
        logErrno(0, errno, "error executing %s", command.c_str());
        close(outPipe[0]);
        awaitChild(child, COMMAND_STOP_GRACE_MILLIS, flags);
        return 1;
    }
    *pid = child;
    return 0;
}

int openCommandArgvEnv(char *const argv[], const char *const setEnv[], int flags, pid_t *pid, FILE **out)
{
    if (!argv || !argv[0]) {
        logErrno(0, EINVAL, "error executing %s", "(no program)");
        return 1;
    }
    const std::string command = joinArgv(argv);
    /* A program that changes a device is not begun once the agent is
     * stopping: it would have to be let run to its end.  Whoever waits
     * for the agent hears of it first, so that it never misses one that
     * starts just before the stop. */
    const bool toEnd = (flags & RUN_TO_END) != 0;
    if (toEnd)
        tellDeviceWork(programName(argv), 1);
    int rc = 1;
    if (waitInterrupted())
        logMessage(0, "%s not started: the agent is stopping", command.c_str());
    else
        rc = startCommand(argv, setEnv, flags, command, pid, out);
    /* Once started, its end is told by closeCommandArgv. */
    if (rc && toEnd)
        tellDeviceWork(nullptr, 0);
    return rc;
}

int openCommandArgv(char *const argv[], int flags, pid_t *pid, FILE **out)
{
    return openCommandArgvEnv(argv, nullptr, flags, pid, out);
}


/* How often awaitChild looks again while nothing happens (a signal that
 * sets the interrupt flag between two looks waits at most this long). */
static const long long AWAIT_CHILD_ROUND_MILLIS = 1000;

int awaitChild(pid_t pid, u32 graceMillis, int flags)
{
    const bool toEnd = (flags & RUN_TO_END) != 0;
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    /* Read before any wait: the group's id stays its own while pid is
     * not reaped, and as long as any of the group lives. */
    const bool leader = getpgid(pid) == pid;
    const pid_t target = leader ? -pid : pid;
    int status = -1;
    bool ending = false, killed = false, otherChild = false;
    long long killAt = 0;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = st;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        const long long now = monotonicMillis();
        if (!toEnd && !ending && waitInterrupted()) {
            ending = true;
            killAt = now + graceMillis;
            if (graceMillis > 0)
                kill(target, SIGTERM);
        }
        if (ending && !killed && now >= killAt) {
            kill(target, SIGKILL);
            killed = true;
        }
        long long wait = AWAIT_CHILD_ROUND_MILLIS;
        if (ending && !killed && killAt - now < wait)
            wait = killAt - now;
        struct timespec ts = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
        if (sigtimedwait(&chld, nullptr, &ts) == SIGCHLD)
            otherChild = true;
    }
    /* What is left of its group goes with it, also when it had ended
     * before the agent was asked to stop. */
    if (leader && !toEnd && (ending || waitInterrupted()))
        kill(-pid, SIGKILL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    /* The SIGCHLD taken here may have been another child's. */
    if (otherChild)
        raise(SIGCHLD);
    return status;
}

int closeCommandArgv(pid_t pid, FILE *out, int flags)
{
    if (out)
        fclose(out);
    int status = awaitChild(pid, COMMAND_STOP_GRACE_MILLIS, flags);
    if (flags & RUN_TO_END)
        tellDeviceWork(nullptr, 0);
    return status;
}

/* ---- the output of outside programs ---- */

void watchCommandOutput(CommandWatch *w, pid_t pid, FILE *out, int flags)
{
    w->pid = pid;
    w->fd = fileno(out);
    w->flags = flags;
    w->exitedAt = -1;
}

/* How often a wait for output looks whether its program has exited. */
static const u32 EXIT_LOOK_MILLIS = 200;

int awaitCommandOutput(CommandWatch *w, u32 ms)
{
    const long long end = monotonicMillis() + ms;
    for (;;) {
        if (!(w->flags & RUN_TO_END) && waitInterrupted())
            return OUTPUT_STOPPED;
        const long long now = monotonicMillis();
        if (!(w->flags & RUN_WHOLE_OUTPUT)) {
            /* One that cannot be waited for (another wait took it) counts
             * as exited. */
            if (w->exitedAt < 0 && compatChildExited(w->pid) != 0)
                w->exitedAt = now;
            if (w->exitedAt >= 0 && now - w->exitedAt >= (long long)COMMAND_OUTPUT_GRACE_MILLIS)
                return OUTPUT_OVER;
        }
        if (now >= end)
            return OUTPUT_NONE;
        long long wait = end - now;
        if (wait > EXIT_LOOK_MILLIS)
            wait = EXIT_LOOK_MILLIS;
        struct pollfd p = {w->fd, POLLIN, 0};
        int rc = poll(&p, 1, (int)wait);
        if (rc < 0 && errno != EINTR)
            return OUTPUT_FAILED;
        if (rc > 0)
            return OUTPUT_READY;
    }
}

int takeOutputLines(std::string *pending, bool atEnd, const std::function<int(const std::string &)> &each)
{
    const size_t piece = COMMAND_LINE_MAX - 1;
    size_t start = 0;
    int rc = 0;
    while (rc == 0) {
        const size_t left = pending->size() - start;
        if (!left)
            break;
        const size_t nl = pending->find('\n', start);
        size_t len;
        if (nl != std::string::npos && nl - start + 1 <= piece)
            len = nl - start + 1;
        else if (left >= piece)
            len = piece;
        else if (atEnd)
            len = left;
        else
            break;
        rc = each(pending->substr(start, len));
        start += len;
    }
    pending->erase(0, start);
    return rc;
}

int readCommandLines(CommandWatch *w, const char *command, const std::function<int(const std::string &)> &each)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        int state = awaitCommandOutput(w, AWAIT_CHILD_ROUND_MILLIS);
        if (state == OUTPUT_NONE)
            continue;
        if (state == OUTPUT_FAILED) {
            logErrno(0, errno, "error reading output of %s", command);
            return 1;
        }
        if (state == OUTPUT_STOPPED)
            return 2;
        ssize_t n = 0;
        if (state == OUTPUT_READY) {
            n = read(w->fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0) {
                logErrno(0, errno, "error reading output of %s", command);
                return 1;
            }
        }
        if (n == 0) {
            takeOutputLines(&pending, true, each);
            return 0;
        }
        pending.append(buf, (size_t)n);
        if (takeOutputLines(&pending, false, each))
            return 1;
    }
}

int runCommandArgv(char *const argv[], int flags, int *exitCode)
{
    struct sigaction saved;
    setSigchldDefault(&saved);
    pid_t pid;
    FILE *out;
    if (openCommandArgv(argv, flags, &pid, &out) != 0) {
        restoreSigchld(&saved);
        return 1;
    }
    const std::string command = joinArgv(argv);
    CommandWatch w;
    watchCommandOutput(&w, pid, out, flags);
    readCommandLines(&w, command.c_str(), [](const std::string &line) { return logOutputLine(line.c_str()); });
    int rc = takeExitStatus(closeCommandArgv(pid, out, flags), command.c_str(), exitCode);
    restoreSigchld(&saved);
    return rc;
}

/* ---- device work ---- */

static void (*deviceWorkHook)(const char *program, int begun) = nullptr;

void setDeviceWorkHook(void (*hook)(const char *program, int begun))
{
    deviceWorkHook = hook;
}

void tellDeviceWork(const char *program, int begun)
{
    if (deviceWorkHook)
        deviceWorkHook(program, begun);
}

/* ---- a bounded run with its output captured ---- */

/* Milliseconds left until deadline (monotonic ms), 0 when it passed. */
static int millisLeft(long long deadline)
{
    long long ms = deadline - monotonicMillis();
    if (ms <= 0)
        return 0;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

/*
 * Reads fd to its end or to the deadline: the first out->room bytes into
 * out->data, the rest dropped.  0 at the end, 2 at the deadline, 1 when a
 * read fails.
 */
static int drainOutput(int fd, CommandOutput *out, long long deadline, const char *command)
{
    u8 scratch[4096];
    for (;;) {
        int ms = millisLeft(deadline);
        if (ms == 0)
            return 2;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno != EINTR) {
            logErrno(0, errno, "error reading output of %s", command);
            return 1;
        }
        if (r <= 0)
            continue;
        u32 left = out->room - out->len;
        ssize_t n = left ? read(fd, out->data + out->len, left) : read(fd, scratch, sizeof scratch);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            logErrno(0, errno, "error reading output of %s", command);
            return 1;
        }
        if (n == 0)
            return 0;
        if (left)
            out->len += (u32)n;
        else
            out->cut = 1;
    }
}

/* Waits (without reaping) for pid to exit until the deadline: 0 exited, 2
 * the deadline passed, 1 the wait failed. */
static int awaitExit(pid_t pid, long long deadline)
{
    for (;;) {
        const int exited = compatChildExited(pid);
        if (exited < 0)
            return 1;
        if (exited)
            return 0;
        int ms = millisLeft(deadline);
        if (ms == 0)
            return 2;
        /* Its output closed a moment before it exits, as a rule. */
        poll(nullptr, 0, ms < 10 ? ms : 10);
    }
}

int runCommandCapture(char *const argv[], const char *const setEnv[], u32 seconds, CommandOutput *out)
{
    out->len = 0;
    out->cut = 0;
    out->status = -1;
    std::string command = joinArgv(argv);
    const long long deadline = monotonicMillis() + (long long)seconds * 1000;

    struct sigaction saved;
    setSigchldDefault(&saved);
    pid_t pid;
    FILE *f;
    if (openCommandArgvEnv(argv, setEnv, RUN_OWN_GROUP | RUN_NO_STDIN, &pid, &f) != 0) {
        restoreSigchld(&saved);
        return 1;
    }
    int rc = drainOutput(fileno(f), out, deadline, command.c_str());
    if (rc == 0) {
        rc = awaitExit(pid, deadline);
        if (rc == 1)
            logErrno(0, errno, "error waiting for %s", command.c_str());
    }
    /* The group goes whatever happened: the program when it is late, what
     * it left behind when it is not.  Its leader is not reaped yet, so the
     * group's id cannot have been taken by another. */
    kill(-pid, SIGKILL);
    fclose(f);
    int status = closeCommandArgv(pid, nullptr, 0);
    restoreSigchld(&saved);
    if (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN)
        raise(SIGCHLD);
    if (rc == 2) {
        logMessage(0, "%s did not end within (%u) seconds, killed", command.c_str(), seconds);
        return 2;
    }
    if (rc == 0)
        out->status = status;
    return rc;
}
