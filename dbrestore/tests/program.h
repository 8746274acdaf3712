/*
 * Running the dbrestore program in a working directory for the end-to-end
 * tests, with a folder of its own first on PATH that holds `tavrik` (the
 * real one or the scripted stand-in).
 *
 * The environment may name other programs than this build's: DBRESTORE and
 * TAVRIK (the static ones), and DBRESTORE_LAUNCHER, a command (split at
 * spaces) that dbrestore runs under (the old-kernel launcher).
 */
#ifndef DBRESTORE_TESTS_PROGRAM_H
#define DBRESTORE_TESTS_PROGRAM_H

#include <poll.h>

#include <regex>

#include "dbtest.h"
#include "tempdir.h"

struct RunResult {
    int status = -1;                 /* exit status; 128 + signal; -1: killed at the deadline */
    std::vector<std::string> lines;  /* standard output, TAVRIK lines left out */
    std::vector<std::string> all;    /* standard output whole */
};

/* A working directory, removed with its contents when the holder goes:
 * under /tmp, or under /dev/shm for a tree on another file system than the
 * servers'.  Short: its mysql/mysql.sock must fit a socket address. */
struct WorkDir {
    std::string path;
    explicit WorkDir(const char *base = "/tmp")
    {
        std::string t = std::string(base) + "/dbr.XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path = buf.data();
    }
    ~WorkDir()
    {
        if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0)
            perror("rm");
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
};

/* The environment's value of name, else fallback. */
inline const char *programFromEnv(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

/* The command that runs dbrestore: DBRESTORE_LAUNCHER's words, then the program. */
inline std::vector<std::string> restoreCommand()
{
    std::vector<std::string> argv;
    std::istringstream words(programFromEnv("DBRESTORE_LAUNCHER", ""));
    std::string w;
    while (words >> w)
        argv.push_back(w);
    argv.push_back(programFromEnv("DBRESTORE", DBRESTORE_PATH));
    return argv;
}

/*
 * Runs dbrestore in cwd with toolDir first on PATH and the extra
 * "NAME=value" entries in env; reads its output until every holder of it
 * has closed it (the loggers of its helpers too), or the deadline.
 */
inline RunResult runRestore(const std::string &cwd, const std::string &toolDir,
                            const std::vector<std::string> &env = {}, int seconds = 500)
{
    RunResult r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    const char *path = getenv("PATH");
    std::string pathValue = toolDir + ":" + (path ? path : "/usr/bin:/bin");
    std::vector<std::string> command = restoreCommand();
    std::vector<char *> argv;
    for (auto &w : command)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || dup2(out[1], 1) < 0)
            _exit(126);
        setenv("PATH", pathValue.c_str(), 1);
        for (auto &e : env)
            putenv(strdup(e.c_str()));
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    time_t deadline = time(nullptr) + seconds;
    bool timedOut = false;
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        int n = poll(&p, 1, 1000);
        if (n > 0) {
            char buf[4096];
            ssize_t got = read(out[0], buf, sizeof buf);
            if (got <= 0)
                break;
            text.append(buf, (size_t)got);
        }
        if (time(nullptr) > deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    int st;
    waitpid(pid, &st, 0);
    r.status = timedOut ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        r.all.push_back(l);
        if (l.rfind("TAVRIK: ", 0) != 0)
            r.lines.push_back(l);
    }
    return r;
}

inline std::string joinLines(const std::vector<std::string> &lines)
{
    std::string s;
    for (auto &l : lines)
        s += l + "\n";
    return s;
}

/* Each line against a pattern of the same index (ECMAScript regex). */
inline bool linesMatch(const std::vector<std::string> &lines,
                       const std::vector<std::string> &patterns)
{
    if (lines.size() != patterns.size())
        return false;
    for (size_t i = 0; i < lines.size(); i++)
        if (!std::regex_match(lines[i], std::regex(patterns[i])))
            return false;
    return true;
}

/* Regex text matching s literally. */
inline std::string literal(const std::string &s)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

/* A folder holding `tavrik`, a link to program. */
struct ToolDir {
    TempDir dir{"dbr-tools"};
    explicit ToolDir(const char *program)
    {
        // This build's tavrik stands for TAVRIK's, when set.
        if (strcmp(program, TAVRIK_PATH) == 0)
            program = programFromEnv("TAVRIK", program);
        if (symlink(program, (dir / "tavrik").c_str()) != 0)
            ADD_FAILURE() << "symlink tavrik";
    }
};

#endif
