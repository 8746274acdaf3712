/*
 * kernel-host: the 2.6 kernel stand-in as a long-lived process, with one
 * module linked in (the driver, or the host's test module).  See README.md.
 *
 *   kernel-host --socket PATH [--fuse DIR --disk NAME=IMAGE ...]
 *               [--golden DIR] [--pidfile PATH] [--owner PID] [--arena-mb N]
 *               [--hold-freeze-ms N]
 *
 * At start it loads the module (its init runs), serves the images as
 * files in the FUSE mount at DIR and the character devices on the socket,
 * then writes the pid file.  SIGTERM, SIGINT or SIGHUP, or the end of the
 * owner process, stop it: whatever kernel code left frozen is thawed, the
 * module is unloaded when no file holds it, FUSE is no longer served (the
 * mount is left for whoever detaches the loop devices on it).  A fatal
 * signal thaws first too.  Kernel log lines (printk) go to standard error.
 * --hold-freeze-ms keeps each freeze that long before kernel code goes on:
 * a window for tests of failures while a file system is frozen.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel-host/chardev.h"
#include "platform/kernel-host/disks.h"
#include "platform/linux-2.6/host/host.h"
#include "platform/linux-2.6/kstandin.h"
#include "runtime/log.h"

/* The module's name as the modules list shows it (per host program). */
extern const char *const khModuleName;

namespace {

bool moduleLoaded;

void usage(void)
{
    fprintf(stderr,
            "usage: kernel-host --socket PATH [--fuse DIR --disk NAME=IMAGE ...] [--golden DIR]\n"
            "                   [--pidfile PATH] [--owner PID] [--arena-mb N] [--hold-freeze-ms N]\n"
            "                   [--golden-sync 1]\n");
    exit(2);
}

std::string control(const std::string &request)
{
    std::istringstream in(request);
    std::string cmd;
    in >> cmd;
    if (cmd == "modules") {
        if (!moduleLoaded)
            return "";
        char line[128];
        snprintf(line, sizeof(line), "%s 61440 %u - Live 0x0000000000000000\n", khModuleName, ks_module_refs());
        return line;
    }
    if (cmd == "attach") {
        std::string name;
        unsigned major = 0, minor = 0;
        if (!(in >> name >> major >> minor))
            return "error: attach NAME MAJOR MINOR";
        std::string err = attachDisk(name, major, minor);
        return err.empty() ? "ok" : "error: " + err;
    }
    if (cmd == "status") {
        char line[128];
        snprintf(line, sizeof(line), "module %s loaded=%d refs=%u\n", khModuleName, moduleLoaded ? 1 : 0,
                 ks_module_refs());
        return line + diskStatus();
    }
    return "error: unknown request " + cmd;
}

/* A fatal signal: thaw first, then die of it. */
void onFatal(int sig)
{
    alarm(10); /* a thaw that cannot finish must not keep the process */
    thawAllFromSignal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void stop(const std::string &pidfile)
{
    if (thawAll() != 0)
        logMessage(0, "some file systems could not be thawed");
    stopCharDevServer();
    if (moduleLoaded) {
        int err = ks_module_unload();
        if (err)
            logMessage(1, "module %s stays loaded: files still hold it (%d)", khModuleName, err);
    }
    stopFuse();
    if (!pidfile.empty())
        unlink(pidfile.c_str());
    logMessage(2, "stopped");
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    setLogProgramName("kernel-host");
    std::string socketPath, fuseDir, goldenDir, pidfile;
    std::vector<std::string> diskArgs;
    long owner = 0, arenaMb = 1024;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        std::string v = argv[++i];
        if (a == "--socket")
            socketPath = v;
        else if (a == "--fuse")
            fuseDir = v;
        else if (a == "--disk")
            diskArgs.push_back(v);
        else if (a == "--golden")
            goldenDir = v;
        else if (a == "--pidfile")
            pidfile = v;
        else if (a == "--owner")
            owner = strtol(v.c_str(), nullptr, 10);
        else if (a == "--arena-mb")
            arenaMb = strtol(v.c_str(), nullptr, 10);
        else if (a == "--hold-freeze-ms")
            setFreezeHold((unsigned)strtoul(v.c_str(), nullptr, 10));
        else if (a == "--golden-sync")
            setGoldenSync(v == "1");
        else
            usage();
    }
    if (socketPath.empty() || (!diskArgs.empty() && fuseDir.empty()) || arenaMb <= 0)
        usage();

    // The stopping signals are read from a signalfd by this thread; every
    // thread made from here on has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGQUIT})
        signal(sig, onFatal);

    int arena = ksh_page_arena_create((size_t)arenaMb << 20);
    if (arena < 0) {
        logErrno(0, -arena, "cannot make the page arena");
        return 1;
    }
    ks_printk_echo(1);
    int err = ks_module_load();
    if (err) {
        logMessage(0, "module %s failed to load (%d)", khModuleName, err);
        return 1;
    }
    moduleLoaded = true;
    for (const std::string &d : diskArgs) {
        size_t eq = d.find('=');
        if (eq == std::string::npos || addDiskFile(d.substr(0, eq), d.substr(eq + 1)) != 0)
            return 1;
    }
    setGoldenDir(goldenDir);
    if (!fuseDir.empty() && startFuse(fuseDir) != 0)
        return 1;
    if (startCharDevServer(socketPath, control) != 0) {
        stopFuse();
        return 1;
    }
    int ownerFd = -1;
    if (owner > 0) {
        ownerFd = (int)syscall(SYS_pidfd_open, (pid_t)owner, 0);
        if (ownerFd < 0) {
            logErrno(0, errno, "owner %ld is gone", owner);
            stop(pidfile);
        }
    }
    if (!pidfile.empty()) {
        FILE *f = fopen(pidfile.c_str(), "we");
        if (!f || fprintf(f, "%d\n", (int)getpid()) < 0 || fclose(f) != 0) {
            logErrno(0, errno, "cannot write %s", pidfile.c_str());
            stop("");
        }
    }
    logMessage(2, "module %s loaded, devices at %s%s%s", khModuleName, socketPath.c_str(),
               fuseDir.empty() ? "" : ", disks in ", fuseDir.c_str());
    fflush(stdout);

    int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    struct pollfd pfds[2] = {{sfd, POLLIN, 0}, {ownerFd, POLLIN, 0}};
    while (poll(pfds, ownerFd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR)
        ;
    if (pfds[1].revents)
        logMessage(2, "owner %ld ended", owner);
    stop(pidfile);
}
