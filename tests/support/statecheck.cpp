/*
 * Snapshots of process-wide state are taken at the start of each test suite and each test by a
 * list of registered taker functions, and compared when that test or suite ends. The StateCheck
 * listener drives this: each shot reports its own changes, tries to put them back, and the test
 * fails with one message listing everything. Anything that cannot be put back replaces the suite's
 * snapshot at the same index, so the suite is not blamed again for what a test left. The takers
 * must be registered, through installStateCheck, addStateTaker or addStateSetting, before the
 * first suite starts, because shot vectors are matched by position.
 */
#include "statecheck.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "sigdisposition.h"

extern char **environ;

namespace {

// A function-local static, so a taker registered from any other file's static initialisation finds
// the vector already constructed.
std::vector<std::function<std::unique_ptr<StateShot>()>> &takers()
{
    static std::vector<std::function<std::unique_ptr<StateShot>()>> v;
    return v;
}

/* The names in a directory of /proc, as numbers. */
std::vector<long> numbersIn(const std::string &dir)
{
    std::vector<long> v;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return v;
    while (struct dirent *e = readdir(d)) {
        char *end;
        // Only names that are wholly digits count: "123" gives 123, while "." and ".." leave end
        // on a non-digit and are skipped; the empty-name check keeps an empty string from reading
        // as 0.
        long n = strtol(e->d_name, &end, 10);
        if (*e->d_name && !*end)
            v.push_back(n);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

/* Waits until done() holds, looking every few milliseconds, for
 * SETTLE_MILLIS at most; done()'s last answer.  What a case ended a moment
 * ago (a thread it joined, a child its handler reaps) may still be seen
 * for a while on a busy machine: only what is still there then is left
 * behind. */
const long long SETTLE_MILLIS = 10000;

bool settled(const std::function<bool()> &done)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (done())
            return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The monotonic clock is not moved by changes to the wall clock. The nanosecond part may
        // be negative: from 1.9 s to 3.1 s gives 2000 + (-800) = 1200 ms.
        if ((now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000 >= SETTLE_MILLIS)
            return done();
        usleep(5000);
    }
}

std::string join(const std::vector<std::string> &v, const char *sep)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : sep) + x;
    return s;
}

struct Signals : StateShot {
    SignalDispositions was;
    std::string changes() const override
    {
        SignalDispositions now;
        std::vector<std::string> v;
        for (int s : was.changedIn(now))
            v.push_back(std::string("the disposition of signal ") + std::to_string(s) + " (" + strsignal(s) +
                        ") " + now.describe(s) + ", was " + was.describe(s));
        return join(v, "; ");
    }
    bool restore() const override
    {
        // Only the signals that differ from the snapshot are set again, not all NSIG of them.
        was.restore(SignalDispositions());
        return true;
    }
};

struct SignalMask : StateShot {
    sigset_t was;
    // pthread_sigmask reads the mask of the calling thread only, which is the thread that runs
    // GoogleTest's listener callbacks.
    SignalMask() { pthread_sigmask(SIG_SETMASK, nullptr, &was); }
    std::string changes() const override
    {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        std::vector<std::string> v;
        for (int s = 1; s < NSIG; s++)
            if (sigismember(&now, s) != sigismember(&was, s))
                v.push_back(std::to_string(s) + (sigismember(&now, s) == 1 ? " blocked" : " unblocked"));
        return v.empty() ? std::string() : "the signal mask: " + join(v, ", ");
    }
    bool restore() const override { return pthread_sigmask(SIG_SETMASK, &was, nullptr) == 0; }
};

std::string workingDirectory()
{
    char buf[4096];
    // A path longer than the buffer, or a directory that has been removed, gives the "(unknown:
    // …)" text instead of a path.
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("(unknown: ") + strerror(errno) + ")";
}

struct WorkingDirectory : StateShot {
    std::string was = workingDirectory();
    std::string changes() const override
    {
        const std::string now = workingDirectory();
        return now == was ? std::string() : "the working directory " + now + ", was " + was;
    }
    bool restore() const override { return chdir(was.c_str()) == 0; }
};

std::set<std::string> environment()
{
    std::set<std::string> s;
    // After clearenv, environ may be null; the check on e covers that case.
    for (char **e = environ; e && *e; e++)
        s.insert(*e);
    return s;
}

struct Environment : StateShot {
    std::set<std::string> was = environment();
    std::string changes() const override
    {
        const std::set<std::string> now = environment();
        std::vector<std::string> v;
        for (const std::string &e : now)
            if (!was.count(e))
                v.push_back(e);
        for (const std::string &e : was)
            if (!now.count(e))
                v.push_back("no " + e);
        return v.empty() ? std::string() : "the environment: " + join(v, ", ");
    }
    bool restore() const override
    {
        // The environment is rebuilt from nothing, so added variables are dropped. An entry
        // without '=' cannot be set again, so the final comparison turns false and the change is
        // reported as left so.
        clearenv();
        for (const std::string &e : was) {
            const size_t eq = e.find('=');
            if (eq != std::string::npos)
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        return environment() == was;
    }
};

mode_t currentUmask()
{
    // umask can only be read by setting it, so it is set to 0 and then put back; between the two
    // calls the process umask is 0.
    const mode_t m = umask(0);
    umask(m);
    return m;
}

struct Umask : StateShot {
    mode_t was = currentUmask();
    std::string changes() const override
    {
        const mode_t now = currentUmask();
        if (now == was)
            return "";
        char buf[64];
        // Shown in octal with at least three digits: 022 prints as "022" and 0 as "000".
        snprintf(buf, sizeof buf, "the umask %03o, was %03o", (unsigned)now, (unsigned)was);
        return buf;
    }
    bool restore() const override
    {
        umask(was);
        return true;
    }
};

struct Limits : StateShot {
    // Indexed by resource number. A resource whose getrlimit failed when the shot was taken is
    // never compared.
    struct rlimit was[RLIM_NLIMITS];
    bool known[RLIM_NLIMITS];
    Limits()
    {
        for (int r = 0; r < RLIM_NLIMITS; r++)
            known[r] = getrlimit((__rlimit_resource)r, &was[r]) == 0;
    }
    std::vector<int> changed() const
    {
        std::vector<int> v;
        for (int r = 0; r < RLIM_NLIMITS; r++) {
            struct rlimit now;
            if (known[r] && getrlimit((__rlimit_resource)r, &now) == 0 &&
                (now.rlim_cur != was[r].rlim_cur || now.rlim_max != was[r].rlim_max))
                v.push_back(r);
        }
        return v;
    }
    std::string changes() const override
    {
        std::vector<std::string> v;
        for (int r : changed())
            v.push_back(std::to_string(r));
        return v.empty() ? std::string() : "the resource limit(s) " + join(v, ", ") + " (sys/resource.h)";
    }
    bool restore() const override
    {
        for (int r : changed())
            setrlimit((__rlimit_resource)r, &was[r]);
        // The limits are read again after setting them; one that setrlimit refused, such as a
        // raised hard limit, is still listed, so restore reports false.
        return changed().empty();
    }
};

/* Interval timers (alarm() is the real one): one left running fires in
 * a later case. */
struct Timers : StateShot {
    // The messages in changes rely on this order: index 0 is the real timer, 1 the virtual timer
    // and 2 the profiling timer.
    static constexpr int WHICH[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
    bool running[3];
    static bool isRunning(int which)
    {
        struct itimerval v;
        // A timer counts as running when its remaining value is non-zero; its reload interval does
        // not matter.
        return getitimer(which, &v) == 0 && (v.it_value.tv_sec || v.it_value.tv_usec);
    }
    Timers()
    {
        for (int i = 0; i < 3; i++)
            running[i] = isRunning(WHICH[i]);
    }
    std::string changes() const override
    {
        std::vector<std::string> v;
        // Only a timer that was stopped at the shot and is running now is reported; one that was
        // already running, or has stopped since, is left alone.
        for (int i = 0; i < 3; i++)
            if (!running[i] && isRunning(WHICH[i]))
                v.push_back(i == 0 ? "the real-time interval timer (alarm) running"
                                   : i == 1 ? "the virtual interval timer running" : "the profiling interval timer running");
        return join(v, "; ");
    }
    bool restore() const override
    {
        struct itimerval off;
        memset(&off, 0, sizeof off);
        for (int i = 0; i < 3; i++)
            if (!running[i] && isRunning(WHICH[i]))
                setitimer(WHICH[i], &off, nullptr);
        return true;
    }
};

/* The open descriptors and what each is. */
std::map<long, std::string> descriptors()
{
    std::map<long, std::string> m;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return m;
    // The descriptor that opendir itself holds is skipped, or it would show up as new in every
    // shot.
    const int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        char *end;
        const long fd = strtol(e->d_name, &end, 10);
        if (!*e->d_name || *end || fd == own)
            continue;
        char target[4096];
        // readlink does not add a terminator, so the length n bounds the string; a failed readlink
        // records "?".
        const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
        m[fd] = n > 0 ? std::string(target, (size_t)n) : "?";
    }
    closedir(d);
    return m;
}

/* Descriptors are told, not closed: one may belong to a library that
 * opened it on its first use and keeps it. */
struct Descriptors : StateShot {
    std::map<long, std::string> was = descriptors();
    std::string changes() const override
    {
        const std::map<long, std::string> now = descriptors();
        std::vector<std::string> v;
        for (const auto &d : now) {
            auto w = was.find(d.first);
            // Three cases are reported: a new descriptor, the same number now pointing at
            // something else (fd 5 "pipe:[1]" becoming "socket:[2]"), and one that has been
            // closed.
            if (w == was.end())
                v.push_back(std::to_string(d.first) + " open (" + d.second + ")");
            else if (w->second != d.second)
                v.push_back(std::to_string(d.first) + " " + d.second + ", was " + w->second);
        }
        for (const auto &d : was)
            if (!now.count(d.first))
                v.push_back(std::to_string(d.first) + " closed (was " + d.second + ")");
        return v.empty() ? std::string() : "descriptor " + join(v, ", ");
    }
    // Always false, so StateCheck takes what the descriptors are now as the suite's new starting
    // point.
    bool restore() const override { return false; }
};

std::set<long> &keptChildren()
{
    // Filled only by keepChildForTheProcess and never emptied.
    static std::set<long> s;
    return s;
}

/* This process's children, from every thread's list. */
std::set<long> children()
{
    std::set<long> s;
    // Each thread's children file lists only the children that thread started, so the files of all
    // threads are merged into one set.
    for (long tid : numbersIn("/proc/self/task")) {
        FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/children").c_str(), "r");
        long pid;
        while (f && fscanf(f, "%ld", &pid) == 1)
            s.insert(pid);
        if (f)
            fclose(f);
    }
    return s;
}

std::string commandOf(long pid)
{
    char buf[256] = "";
    // The name read from comm ends in a newline, which is removed; a process that has already gone
    // gives "".
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (f) {
        if (!fgets(buf, sizeof buf, f))
            buf[0] = 0;
        fclose(f);
    }
    std::string s = buf;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

/* A child left running, or exited and not reaped, is what a later case's
 * wait for any child (a SIGCHLD handler's, say) would take for its own.
 * It is killed and reaped. */
struct Children : StateShot {
    std::set<long> was = children();
    std::vector<long> left() const
    {
        std::vector<long> v;
        for (long pid : children())
            if (!was.count(pid) && !keptChildren().count(pid))
                v.push_back(pid);
        return v;
    }
    std::string changes() const override
    {
        // The settle result is not used; left() is read again, so only the children still present
        // are named.
        settled([this] { return left().empty(); });
        std::vector<std::string> v;
        for (long pid : left())
            v.push_back(std::to_string(pid) + " (" + commandOf(pid) + ")");
        return v.empty() ? std::string() : "child process " + join(v, ", ");
    }
    bool restore() const override
    {
        for (long pid : left()) {
            // SIGKILL, then a blocking waitpid that reaps the child, so no zombie is left; errors
            // from either call are ignored.
            kill((pid_t)pid, SIGKILL);
            waitpid((pid_t)pid, nullptr, 0);
        }
        return true;
    }
};

/* Threads are told: one left running cannot be taken back.  A thread
 * just joined may still be listed for a moment. */
struct Threads : StateShot {
    // Only the count is kept, so one thread ending while another starts goes unnoticed.
    size_t was = numbersIn("/proc/self/task").size();
    std::string changes() const override
    {
        settled([this] { return numbersIn("/proc/self/task").size() <= was; });
        const size_t now = numbersIn("/proc/self/task").size();
        return now > was ? std::to_string(now - was) + " more thread(s) running" : std::string();
    }
    bool restore() const override { return false; }
};

class StateCheck : public testing::EmptyTestEventListener {
public:
    void OnTestSuiteStart(const testing::TestSuite &) override { suite_ = takeAll(); }
    void OnTestStart(const testing::TestInfo &) override { test_ = takeAll(); }
    void OnTestEnd(const testing::TestInfo &) override
    {
        /* What cannot be put back is the suite's starting point too:
         * it fails the test that left it, not the suite as well. */
        std::vector<size_t> kept = check(test_, "this test");
        // These fresh shots stand in for the suite's shots at the indexes that could not be
        // restored. For example, if index 7 (Descriptors) is kept, the suite's end no longer
        // reports that descriptor.
        std::vector<std::unique_ptr<StateShot>> now = takeAll();
        for (size_t i : kept)
            if (i < suite_.size() && i < now.size())
                suite_[i] = std::move(now[i]);
        test_.clear();
    }
    void OnTestSuiteEnd(const testing::TestSuite &) override
    {
        // The comparison is against the suite snapshot as updated by OnTestEnd.
        check(suite_, "this test suite's set-up or tear-down");
        suite_.clear();
    }

private:
    static std::vector<std::unique_ptr<StateShot>> takeAll()
    {
        std::vector<std::unique_ptr<StateShot>> v;
        // Shots are taken in registration order, and the index matching above depends on that
        // order.
        for (auto &take : takers())
            v.push_back(take());
        return v;
    }
    /* Fails for what changed and puts it back; the indexes of what could
     * not be. */
    static std::vector<size_t> check(const std::vector<std::unique_ptr<StateShot>> &shots, const char *who)
    {
        std::vector<std::string> changed;
        std::vector<size_t> kept;
        for (size_t i = 0; i < shots.size(); i++) {
            const std::string c = shots[i]->changes();
            if (c.empty())
                continue;
            if (!shots[i]->restore()) {
                changed.push_back(c + " (left so)");
                kept.push_back(i);
            } else {
                changed.push_back(c + " (put back)");
            }
        }
        // All changes go into one failure, one line each, marked "(put back)" or "(left so)".
        if (!changed.empty())
            ADD_FAILURE() << who << " left process-wide state changed, which a later case in the same process "
                          << "would start with:\n  " << join(changed, "\n  ");
        return kept;
    }
    std::vector<std::unique_ptr<StateShot>> suite_, test_;
};

template <typename T>
void addShot()
{
    // Each shot records its state in its own member initialisers or constructor as it is built.
    addStateTaker([] { return std::unique_ptr<StateShot>(new T); });
}

}  // namespace

void addStateTaker(std::function<std::unique_ptr<StateShot>()> take)
{
    takers().push_back(std::move(take));
}

void keepChildForTheProcess(pid_t pid)
{
    // Stored as long to match the set that children() returns.
    keptChildren().insert((long)pid);
}

void installStateCheck(void)
{
    addShot<Signals>();
    addShot<SignalMask>();
    addShot<WorkingDirectory>();
    addShot<Environment>();
    addShot<Umask>();
    addShot<Limits>();
    addShot<Timers>();
    addShot<Descriptors>();
    addShot<Children>();
    addShot<Threads>();
    // GoogleTest's listener list takes ownership of the StateCheck and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new StateCheck);
}
