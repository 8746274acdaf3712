#include "agent/daemon/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <popt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/conn/allowedservers.h"
#include "agent/conn/authparent.h"
#include "agent/conn/children.h"
#include "agent/conn/logingrace.h"
#include "agent/conn/notices.h"
#include "agent/conn/peercheck.h"
#include "agent/conn/privsep.h"
#include "agent/conn/waits.h"
#include "agent/daemon/requests.h"
#include "agent/engine/driverclient.h"
#include "agent/proto/codereader.h"
#include "agent/proto/keyfiles.h"
#include "agent/proto/keys.h"
#include "agent/proto/protocol.h"
#include "runtime/clock.h"
#include "runtime/compat.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "runtime/process.h"

static const char PROGRAM[] = "vornad";
static const char BUILD_DATE[] = "2010/11/12 10:29:52";
static const int LISTEN_BACKLOG = 64;
/* Exit status of the daemon ended by a signal. */
static const int STATUS_SIGNALLED = 255;

static const char USAGE[] =
    "Usage: \n%s [-r -d (0-3)] PATH_TO_CONFIG_FILE\n\nOptions:\n  -v, --version\t\t\tPrint version and exit\n"
    "  -r, --recovery\t\tDisaster Recovery Mode\n\t\t\t\t(skip driver load and server authentication)\n"
    "  -d, --debug\t\t\tPrint debugging output (0-3)\n  -?, --help\t\t\tShow this help message\n";

/* The connection processes of the daemon. */
static ChildTable *children = nullptr;

/* The listener's wake-up pipe, written by its signal handlers: a signal
 * that comes after the accept loop looked at the flag and before its
 * poll() begins still ends the wait. */
static int wakeListener = -1;

static void mainSignalHandler(int sig)
{
    signalFlag = sig;
}

static void wakeUp(void)
{
    int saved = errno;
    if (wakeListener >= 0) {
        ssize_t w = write(wakeListener, "", 1);   /* full: a wake-up is pending anyway */
        (void)w;
    }
    errno = saved;
}

static void listenerSignalHandler(int sig)
{
    signalFlag = sig;
    wakeUp();
}

/* Runs only while the accept loop waits (the signals are blocked
 * elsewhere), so it may log. */
static void mainSIGCHLDHandler(int)
{
    int saved = errno;
    logDebug(2, "caught SIGCHLD");
    int pid;
    while ((pid = reapChild(children)) > 0)
        logDebug(2, "child (%d) exited", pid);
    wakeUp();
    errno = saved;
}

static void setHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

/* ---- the driver options ---- */

/*
 * The device of the loaded driver for -m and -u, or -1 with *status set
 * after the message: no driver is an error for -m, nothing to do for -u.
 */
static int openLoadedDriver(bool forUnload, int *status)
{
    if (isModuleLoaded() != MODULE_LOADED) {
        if (forUnload)
            printf("%s module not loaded, module shutdown not needed.\n", QUILLAN_MODULE);
        else
            printf("%s module not loaded.\n", QUILLAN_MODULE);
        *status = forUnload ? 0 : 1;
        return -1;
    }
    int fd = openBackupApiDevice();
    if (fd < 0) {
        printf("Failed to open backup api (%s)\n", driverDeviceNode());
        *status = 1;
    }
    return fd;
}

/* -m: the loaded driver's version; the exit status. */
static int printLoadedModuleVersion(void)
{
    int rc;
    int fd = openLoadedDriver(false, &rc);
    if (fd < 0)
        return rc;
    int major = 0, minor = 0;
    rc = readDriverVersion(fd, &major, &minor);
    if (rc == 0)
        printf("Loaded module version: %d.%d\n", major, minor);
    closeBackupApiFd(fd);
    return rc;
}

/* -u: the driver is told to stop its work and shut down (the module stays
 * in the kernel); the exit status. */
static int unloadDriver(void)
{
    int rc;
    int fd = openLoadedDriver(true, &rc);
    if (fd < 0)
        return rc;
    rc = 0;
    if (apiUnload(fd)) {
        printf("Failed to signal module shutdown, please upgrade kernel module after reboot.");
        rc = 1;
    } else {
        sync();
        if (apiShutdown(fd)) {
            printf("Failed to shutdown module, please upgrade kernel module after reboot.");
            rc = 1;
        }
    }
    closeBackupApiFd(fd);
    return rc;
}

static void tryHelp(void)
{
    fprintf(stderr, "\nTry `%s --help' for more information.\n", PROGRAM);
}

/* ---- the command line ---- */

/*
 * Reads the options; the ones that print something end the program at
 * once.  1 with *status set when the program is to end, else 0 with the
 * configuration path.
 */
static int parseCommandLine(int argc, char **argv, std::string *configPath, int *status)
{
    int debug = 0;
    struct poptOption table[] = {
        {"debug", 'd', POPT_ARG_INT, &debug, 'd', nullptr, nullptr},
        {"version", 'v', POPT_ARG_NONE, nullptr, 'v', nullptr, nullptr},
        {"recovery", 'r', POPT_ARG_NONE, nullptr, 'r', nullptr, nullptr},
        {"module", 'm', POPT_ARG_NONE, nullptr, 'm', nullptr, nullptr},
        {"module", 's', POPT_ARG_NONE, nullptr, 's', nullptr, nullptr},
        {"unload", 'u', POPT_ARG_NONE, nullptr, 'u', nullptr, nullptr},
        {"help", '?', POPT_ARG_NONE, nullptr, '?', nullptr, nullptr},
        {nullptr, 'h', POPT_ARG_NONE, nullptr, 'h', nullptr, nullptr},
        POPT_TABLEEND,
    };
    poptContext ctx = poptGetContext(PROGRAM, argc, (const char **)argv, table, 0);
    int rc, end = 0;
    *status = 0;
    while (!end && (rc = poptGetNextOpt(ctx)) > 0) {
        switch (rc) {
        case 'd':
            setDebugLevel(debug);
            break;
        case 'v':
            printf("%s %s\nBuild Date: %s\n", PROGRAM, AGENT_RELEASE, BUILD_DATE);
            end = 1;
            break;
        case 'r':
            setRecoveryFlag(1);
            logMessage(1, "agent in disaster recovery mode");
            break;
        case 'm':
            *status = printLoadedModuleVersion();
            end = 1;
            break;
        case 's':
            printf("Compiled module version: %d.%d\n", DRIVER_VERSION_MAJOR, DRIVER_VERSION_MINOR);
            end = 1;
            break;
        case 'u':
            *status = unloadDriver();
            end = 1;
            break;
        default: /* '?' and 'h' */
            printf(USAGE, PROGRAM);
            end = 1;
            break;
        }
    }
    if (!end && rc < -1) {
        fprintf(stderr, "%s: %s: %s", PROGRAM, poptStrerror(rc), poptBadOption(ctx, POPT_BADOPTION_NOALIAS));
        tryHelp();
        *status = 1;
        end = 1;
    }
    if (!end) {
        if (getDebugLevel() > 0)
            logMessage(1, "DEBUGLEVEL : %d \n ", getDebugLevel());
        const char *path = poptGetArg(ctx);
        if (!path) {
            fprintf(stderr, "error: (%s) not given", "path to configuration file");
            tryHelp();
            *status = 1;
            end = 1;
        } else if (poptPeekArg(ctx)) {
            fprintf(stderr, "%s: too many arguments", PROGRAM);
            tryHelp();
            *status = 1;
            end = 1;
        } else {
            *configPath = path;
        }
    }
    poptFreeContext(ctx);
    fflush(stdout);
    return end;
}

/* ---- the connection process ---- */

/*
 * The listener's descriptors a connection process must not keep: the
 * listening socket, the reading end of the connections' notices and the
 * wake-up pipe.  The notices' sending end is the connection process's
 * (notices.h).
 */
struct Listener {
    int fd;
    int notices[2];
    int wake[2];
};

/* The connection process of one accepted socket; never returns. */
[[noreturn]] static void serveConnection(AgentProp *prop, const Listener *l, int sock, const sigset_t *mask)
{
    wakeListener = -1;
    sigprocmask(SIG_SETMASK, mask, nullptr);
    close(l->fd);
    close(l->notices[0]);
    close(l->wake[0]);
    close(l->wake[1]);
    setListenerNotices(l->notices[1]);
    setDeviceWorkHook(tellListenerDeviceWork);
    prop->sockRead = sock;
    prop->sockWrite = sock;
    openSyslog();
    setProcTitle("%s", "[auth]");
    if (setsid() < 0)
        logErrno(0, errno, "setsid error");
    for (int sig : {SIGALRM, SIGHUP, SIGCHLD, SIGINT})
        signal(sig, SIG_DFL);
    /* Either ends the connection wherever it waits, and it cleans up. */
    setHandler(SIGTERM, mainSignalHandler);
    setHandler(SIGQUIT, mainSignalHandler);

    const AgentOptions *o = agentOptions;
    if (getRemoteHost(prop, sock) || checkIpOptions(sock, prop->peerAddress) ||
        (!o->recovery && o->ipAuthentication && authorizeHostByIP(prop))) {
        writeCode(sock, PROT_HOST_REFUSED);
        exit(0);
    }
    int rc = handleRequestParent(prop, &agentRequests);
    if (!checkChildExitPID(&prop->pipes))
        waitForChildExit(prop->pipes.pid);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    /* Left by its stopping listener to finish a program that changes a
     * device, it kept the lock, and so the file, which its listener let
     * be (the listener may still be on its way out, or gone).  The file
     * goes now, unless another holds it. */
    if (signalFlag && deviceWorkOutlivedStop())
        removeFreeLockFile(o->lockfile);
    freeAgentProp(prop);
    destroyLogBuffer();
    exit(rc);
}

/* ---- the daemon ---- */

/* A peer the listener cannot serve now gets the bare PROT_AGENT_BUSY and
 * nothing else; the reason is logged first. */
static void refuseBusy(int sock)
{
    char *addr = get_socket_address(sock, 1, NI_NUMERICHOST);
    int port;
    if (!addr)
        logMessage(0, "dropping connection from remote host (UNKNOWN) port (UNKNOWN)");
    else if (getPeerPort(sock, &port))
        logMessage(0, "dropping connection from remote host (%s) port (UNKNOWN)", addr);
    else
        logMessage(0, "dropping connection from remote host (%s) port (%d)", addr, port);
    free(addr);
    sendCode(sock, PROT_AGENT_BUSY);
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

/* A connection process whose server has not authenticated yet, the
 * address it came from, and whether that is a known server's. */
struct Unauthenticated {
    int pid;
    in_addr_t addr;
    bool known;
};

/*
 * What the listener knows of its connection processes beyond the table:
 * those whose server has not authenticated yet, and those that run a
 * program that changes a device, with its name.
 */
struct Connections {
    std::vector<Unauthenticated> pending;
    std::map<int, std::string> deviceWork;
};

/*
 * Takes in the notices of the connection processes (notices.h) and
 * forgets those the SIGCHLD handler took out of children.  A notice is
 * written before its process ends, and the handler runs only while the
 * listener waits, so a notice is always read before its pid could be
 * seen again.
 */
static void readNotices(int notices, Connections *c)
{
    /* A connection process, alive or reaped since it last spoke (its last
     * notice may come after the handler took it out of the table). */
    auto isConnection = [](int pid) {
        int status;
        return childTableHas(children, pid) || childExitStatus(children, pid, &status);
    };
    ConnNotice n;
    while (takeNotice(notices, &n, isConnection)) {
        const int pid = n.pid;
        if (n.kind == NOTICE_AUTHENTICATED)
            c->pending.erase(std::remove_if(c->pending.begin(), c->pending.end(),
                                            [pid](const Unauthenticated &u) { return u.pid == pid; }),
                             c->pending.end());
        else if (n.kind == NOTICE_DEVICE_WORK)
            c->deviceWork[pid] = n.program;
        else if (n.kind == NOTICE_DEVICE_DONE)
            c->deviceWork.erase(pid);
    }
    c->pending.erase(std::remove_if(c->pending.begin(), c->pending.end(),
                                    [](const Unauthenticated &u) { return !childTableHas(children, u.pid); }),
                     c->pending.end());
    for (auto it = c->deviceWork.begin(); it != c->deviceWork.end();)
        it = childTableHas(children, it->first) ? std::next(it) : c->deviceWork.erase(it);
}

static void logDropped(const char *format, u32 limit, in_addr_t addr)
{
    char text[INET_ADDRSTRLEN] = "UNKNOWN";
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    logMessage(0, format, limit, text);
}

/*
 * 1 when the peer at addr may have a connection process now; else the
 * reason is logged.  *known tells whether addr is a backup server's.
 *
 * Room is kept for the backup servers: where the listener knows their
 * addresses (allowedservers.h), the connections from other addresses that
 * have not authenticated may hold only maxunknownclients slots (none when
 * it is 0, as in a table of one slot), so a crowd of strangers that
 * reconnect as soon as they are dropped cannot keep a server out.  Where
 * no address is known (a recovery system before any key is installed,
 * servers admitted by key alone), the table is shared.
 */
static int mayServe(const std::vector<Unauthenticated> &pending, in_addr_t addr, bool *known)
{
    *known = false;
    if (children->count >= children->size) {
        logMessage(0, "max connections (%u) reached", children->size);
        return 0;
    }
    const u32 limit = agentOptions->maxUnauthPerAddress;
    const u32 same = (u32)std::count_if(pending.begin(), pending.end(),
                                        [addr](const Unauthenticated &u) { return u.addr == addr; });
    if (same >= limit) {
        logDropped("max connections (%u) from (%s) that have not authenticated reached", limit, addr);
        return 0;
    }
    std::vector<u32> servers(MAX_ALLOWED_SERVERS * 2);
    const u32 count = std::min(knownServerAddresses(agentOptions, servers.data(), (u32)servers.size()),
                               (u32)servers.size());
    *known = std::find(servers.begin(), servers.begin() + count, (u32)addr) != servers.begin() + count;
    if (count == 0 || *known)
        return 1;
    const u32 strangersLimit = agentOptions->maxUnknownClients;
    const u32 strangers =
        (u32)std::count_if(pending.begin(), pending.end(), [](const Unauthenticated &u) { return !u.known; });
    if (strangers >= strangersLimit) {
        logDropped("max connections (%u) that have not authenticated from addresses of no known backup server "
                   "reached, dropping (%s)",
                   strangersLimit, addr);
        return 0;
    }
    return 1;
}

/* Empties the wake-up pipe (non-blocking). */
static void drainWakeUps(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0)
        ;
}

/*
 * Until a signal sets the flag: waits for a connection and forks its
 * connection process.  The daemon's signals are blocked except while it
 * waits, so the handlers run only there; one that comes between the
 * unblocking and the wait has written to the wake-up pipe, which the wait
 * watches too, so none is lost (poll() and sigprocmask() are on every
 * kernel, ppoll() came in 2.6.16).
 */
static void acceptLoop(AgentProp *prop, const Listener *l, const sigset_t *mask, Connections *conns)
{
    sigset_t waiting = *mask, blocked = *mask;
    for (int sig : {SIGCHLD, SIGTERM, SIGQUIT}) {
        sigdelset(&waiting, sig);
        sigaddset(&blocked, sig);
    }
    std::vector<Unauthenticated> &pending = conns->pending;
    for (;;) {
        struct pollfd p[3] = {{l->fd, POLLIN, 0}, {l->notices[0], POLLIN, 0}, {l->wake[0], POLLIN, 0}};
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        int rc = poll(p, 3, -1);
        const int e = errno;
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (rc < 0 && e != EINTR)
            logErrno(0, e, "select on listen socket error");
        if (rc > 0 && (p[2].revents & POLLIN))
            drainWakeUps(l->wake[0]);
        if (signalFlag)
            return;
        /* A connection that ended while the loop was busy is counted out
         * now: a wait that finds the socket ready may leave SIGCHLD
         * pending. */
        int ended;
        while ((ended = reapChild(children)) > 0)
            logDebug(2, "child (%d) exited", ended);
        readNotices(l->notices[0], conns);
        if (rc <= 0 || !(p[0].revents & POLLIN))
            continue;
        struct sockaddr_storage from;
        socklen_t len = 128;
        int sock = compatAcceptCloexec(l->fd, (struct sockaddr *)&from, &len);
        if (sock < 0) {
            if (errno != EAGAIN && errno != EINTR)
                logErrno(0, errno, "accept error");
            continue;
        }
        if (unsetNonBlock(sock)) {
            close(sock);
            continue;
        }
        const in_addr_t addr = from.ss_family == AF_INET ? ((struct sockaddr_in *)&from)->sin_addr.s_addr : 0;
        bool known = false;
        if (!mayServe(pending, addr, &known)) {
            refuseBusy(sock);
            continue;
        }
        pid_t pid = fork();
        if (pid < 0) {
            logErrno(0, errno, "fork error");
        } else if (pid == 0) {
            serveConnection(prop, l, sock, mask);
        } else {
            addChildPid(children, (int)pid);
            pending.push_back({(int)pid, addr, known});
            logDebug(0, "forked child %ld.", (long)pid);
        }
        close(sock);
    }
}

/* The wake-up pipe of the listener's signal handlers: close-on-exec, and
 * neither end blocks.  0, or 1 logged. */
static int newWakePipe(int fds[2])
{
    if (compatPipeCloexec(fds) != 0) {
        logErrno(0, errno, "error creating the listener's wake-up pipe");
        return 1;
    }
    if (setNonBlock(fds[0]) != 0 || setNonBlock(fds[1]) != 0) {
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
        return 1;
    }
    return 0;
}

/* The listening socket on the configured address and port, or -1 with
 * *status set. */
static int openListener(const AgentOptions *o, int *status)
{
    *status = 1;
    int fd = compatSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        logErrno(0, errno, "socket failed");
        return -1;
    }
    setNetTimeout((int)o->timeout);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = o->port;
    const int port = ntohs(o->port);
    if (setNonBlock(fd)) {
        close(fd);
        return -1;
    }
    if (!inet_aton(o->listenaddress, &sin.sin_addr)) {
        logMessage(0, "listen address (%s) invalid", o->listenaddress);
        close(fd);
        return -1;
    }
    setReuseAddr(fd);
    logDebug(0, "bind to port %d on %s.", port, o->listenaddress);
    if (bind(fd, (struct sockaddr *)&sin, sizeof sin) != 0) {
        logErrno(0, errno, "bind to port (%d) on (%s) failed", port, o->listenaddress);
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        logErrno(0, errno, "listen for (%d) on (%s) failed", port, o->listenaddress);
        close(fd);
        return -1;
    }
    *status = 0;
    return fd;
}

/* Start-up up to the detach: options, keys, tables, the driver.  0, or
 * the status to end with. */
static int prepare(const std::string &configPath, AgentProp **propOut)
{
    if (isNotRoot()) {
        logMessage(0, "error this program must be run as root");
        return 1;
    }
    raiseFileSizeLimit();
    if (dropSupplementaryGroups())
        return 1;
    AgentOptions *o = nullptr;
    if (newAgentOptions(&o) || loadAgentOptions(o, configPath.c_str()))
        return 1;
    agentOptions = o;
    printLogAgentOptions(o);
    /* Blowfish comes from a provider that cannot be loaded after a
     * chroot. */
    if (cryptoInit())
        return 1;
    AgentProp *prop = nullptr;
    if (newAgentProp(&prop))
        return 1;
    *propOut = prop;
    int rc = initAgentKeys(&prop->rsaKey, &prop->publicKeyText, &prop->publicKeyLen, &prop->backupKey,
                           &prop->keysGenerated);
    if (rc)
        return rc;
    if (newChildTable(&children, o->maxclients, "children"))
        return 1;
    if (initRequestChildren(o->maxclients)) {
        logMessage(0, "error during priv sep max children init");
        return 1;
    }
    if (!o->recovery) {
        rc = checkDriverAtStartup(o);
        if (rc)
            return rc;
    } else {
        logMessage(1, "agent in disaster recovery mode: skipping quillan load");
    }
    /* No connection could be served from a root the children may write. */
    if (checkSafeDir(o->safedir))
        return 1;
    return 0;
}

/* How long the listener waits for its connection processes once they are
 * told to stop: they end within the few seconds their children are given
 * (waitForChildExit) and their clean-up takes.  Those still there then are
 * killed, with their children, and waited for a moment more. */
static const long long STOP_WAIT_MILLIS = 10000;
static const long long KILLED_WAIT_MILLIS = 2000;


/* 1 when every connection process left runs a program that changes a
 * device. */
static bool onlyDeviceWorkLeft(const Connections *c)
{
    for (u32 i = 0; i < children->size; i++) {
        const int pid = children->pids[i];
        if (pid != -1 && !c->deviceWork.count(pid))
            return false;
    }
    return true;
}

/* Reaps connection processes and reads their notices until none is left
 * but those running a program that changes a device, or ms have passed
 * (SIGCHLD is blocked here: the listener looks every few milliseconds). */
static void reapConnections(long long ms, int notices, Connections *c)
{
    const long long end = monotonicMillis() + ms;
    for (;;) {
        while (reapChild(children) > 0)
            ;
        readNotices(notices, c);
        if (onlyDeviceWorkLeft(c) || monotonicMillis() >= end)
            return;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

/*
 * SIGTERM or SIGQUIT: every connection process is told to end, and waited
 * for; then the lock and pid files go.  A connection that runs a program
 * that changes a device (e2fsck, resize2fs, a volume configuration
 * script) is left to finish it: it keeps the agent lock, and so the lock
 * file, and an agent started again answers data requests busy until it
 * has ended.
 */
static int shutDown(const AgentOptions *o, int notices, Connections *conns)
{
    logMessage(1, "%s received signal (%d) terminating", PROGRAM, (int)signalFlag);
    for (u32 i = 0; i < children->size; i++) {
        int pid = children->pids[i];
        if (pid != -1) {
            logMessage(2, "killing child %d\n", pid);
            kill(pid, SIGTERM);
        }
    }
    reapConnections(STOP_WAIT_MILLIS, notices, conns);
    bool killed = false;
    for (u32 i = 0; i < children->size; i++) {
        const int pid = children->pids[i];
        if (pid == -1)
            continue;
        auto work = conns->deviceWork.find(pid);
        if (work != conns->deviceWork.end()) {
            logMessage(1, "connection process (%d) left running: %s changes a device and must reach its end; "
                       "the agent lock stays with it until then", pid, work->second.c_str());
            continue;
        }
        logMessage(0, "connection process (%d) did not end within (%lld) seconds: killing it", pid,
                   STOP_WAIT_MILLIS / 1000);
        /* It leads a session, whose group holds its confined children. */
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        killed = true;
    }
    if (killed)
        reapConnections(KILLED_WAIT_MILLIS, notices, conns);
    if (removeFreeLockFile(o->lockfile) == 2)
        logMessage(0, "lock file (%s) is still held by a connection that did not end: left in place", o->lockfile);
    unlinkPath(o->pidfile);
    return STATUS_SIGNALLED;
}

int vornadMain(int argc, char **argv)
{
    setLogProgramName(PROGRAM);
    openSyslog();
    setInterruptFlag(&signalFlag);
    std::string configPath;
    int status = 0;
    if (parseCommandLine(argc, argv, &configPath, &status))
        return status;

    AgentProp *prop = nullptr;
    Listener listener = {-1, {-1, -1}, {-1, -1}};
    status = prepare(configPath, &prop);
    if (status == 0) {
        if (daemon(0, 0) != 0) {
            logErrno(0, errno, "daemon() failed");
            status = 1;
        }
    }
    if (status == 0) {
        initProcTitle(argc, argv);
        openSyslog();
        if (chdir("/") != 0)
            logErrno(0, errno, "chdir(\"/\")");
        signal(SIGPIPE, SIG_IGN);
        listener.fd = openListener(agentOptions, &status);
    }
    if (status == 0 && newListenerNotices(listener.notices))
        status = 1;
    if (status == 0 && newWakePipe(listener.wake))
        status = 1;
    if (status == 0) {
        sigset_t block, mask;
        sigemptyset(&block);
        for (int sig : {SIGCHLD, SIGTERM, SIGQUIT})
            sigaddset(&block, sig);
        sigprocmask(SIG_BLOCK, &block, &mask);
        setProcTitle("%s", "[listen]");
        logMessage(2, "%s listening on %s port %d.", PROGRAM, agentOptions->listenaddress, ntohs(agentOptions->port));
        wakeListener = listener.wake[1];
        setHandler(SIGTERM, listenerSignalHandler);
        setHandler(SIGQUIT, listenerSignalHandler);
        setHandler(SIGCHLD, mainSIGCHLDHandler);
        status = writePidFile(agentOptions->pidfile);
        if (status == 0) {
            Connections conns;
            acceptLoop(prop, &listener, &mask, &conns);
            status = shutDown(agentOptions, listener.notices[0], &conns);
        }
    }

    wakeListener = -1;
    for (int fd : {listener.fd, listener.notices[0], listener.notices[1], listener.wake[0], listener.wake[1]})
        if (fd >= 0)
            close(fd);
    freeChildTable(children);
    children = nullptr;
    freeRequestChildren();
    freeAgentProp(prop);
    freeAgentOptions(agentOptions);
    agentOptions = nullptr;
    closeSyslog();
    return status;
}
