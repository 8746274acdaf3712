#include "agent/machine/mysql.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "agent/config/config.h"
#include "agent/conn/keepalive.h"
#include "runtime/buffer.h"
#include "runtime/compat.h"
#include "runtime/fds.h"
#include "runtime/helperpipe.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/shm.h"

u32 mysqlKeepAliveSeconds = 11;

static const char HELPER_PROGRAM[] = "tavrik";

static void closeEnd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/* Wipes a secret text and frees it. */
static void freeSecret(char *text)
{
    if (text) {
        cleanseMemory(text, strlen(text));
        free(text);
    }
}

int newMYSQLInstance(MYSQLInstance **out)
{
    MYSQLInstance *m = (MYSQLInstance *)allocZeroedInstance(sizeof *m, "MYSQLInstance");
    *out = m;
    if (!m)
        return 1;
    /* 0 is a descriptor: "none" must be told apart from it. */
    for (int *fd : {&m->requestPipe[0], &m->requestPipe[1], &m->answerPipe[0], &m->answerPipe[1],
                    &m->answerFd, &m->requestFd, &m->logFd})
        *fd = -1;
    return 0;
}

int freeMYSQLInstance(MYSQLInstance *m)
{
    if (!m)
        return 1;
    stopMySQLHelper(m);
    free(m->mysqlPort);
    free(m->mysqlUser);
    freeSecret(m->mysqlPass);
    free(m->mysqlSocket);
    free(m);
    return 0;
}

int readMySQLInstanceRequest(EncMsg *msg, MYSQLInstance *m)
{
    const u8 **cur = &msg->cur;
    u32 *left = &msg->avail;
    char *user = nullptr, *pass = nullptr, *port = nullptr, *sock = nullptr;
    u32 len = 0, type = 0;
    if (readRequestUINT32("mysqlUser Len", &len, cur, left) ||
        readRequestPath("mysqlUser", &user, len, cur, left) ||
        readRequestUINT32NoLog("mysqlPass Len", &len, cur, left) ||
        readRequestStringNoLog("mysqlPass", &pass, len, cur, left) ||
        readRequestUINT32("socketType", &type, cur, left) ||
        readRequestUINT32("mysqlPort Len", &len, cur, left) ||
        readRequestString("mysqlPort", &port, len, cur, left) ||
        readRequestUINT32("mysqlSocket Len", &len, cur, left) ||
        readRequestPath("mysqlSocket", &sock, len, cur, left)) {
        free(user);
        freeSecret(pass);
        free(port);
        free(sock);
        return 1;
    }
    free(m->mysqlUser);
    freeSecret(m->mysqlPass);
    free(m->mysqlPort);
    free(m->mysqlSocket);
    m->mysqlUser = user;
    m->mysqlPass = pass;
    m->socketType = type;
    m->mysqlPort = port;
    m->mysqlSocket = sock;
    return 0;
}

/*
 * The logger's process: relays the helper's log records into the agent's
 * log until HELPER_QUIT or the end of the pipe.  It first lets go of every
 * descriptor it inherited but its pipe and what logging needs: above all
 * the pipe ends of other instances, whose helpers would otherwise never
 * see end of file, the server's socket and the agent's lock file.
 */
[[noreturn]] static void runLogger(int fd)
{
    setProcTitle("%s", "[tavrik logd]");
    const int keep[] = {fd};
    if (closeDescriptorsKeepingLog(keep, 1)) {
        logErrno(0, errno, "MYLOGGER: could not close the descriptors it does not need");
        _exit(1);
    }
    for (;;) {
        u32 code;
        if (pipeReadUINT32(fd, &code) || code == HELPER_QUIT)
            break;
        if (code != HELPER_READY) {
            logMessage(0, "MYLOGGER: Received unknown code to log.");
            continue;
        }
        u32 level;
        char *text = nullptr;
        if (pipeReadUINT32(fd, &level) || pipeReadString(fd, &text))
            break;
        logMessage(level > LOG_LEVEL_DEBUG ? LOG_LEVEL_DEBUG : (int)level, "TAVRIK: %s", text);
        free(text);
    }
    _exit(1);
}

/* Sets one variable of the helper's environment, or ends the process. */
static void setHelperEnv(const char *name, const char *value)
{
    if (setenv(name, value ? value : "", 1) != 0) {
        logMessage(0, "ERROR: not enough space to set env for %s.", name);
        _exit(1);
    }
}

/* A descriptor number as text, or ends the process with message. */
static char *descriptorText(int fd, const char *message)
{
    char *text = nullptr;
    if (asprintf(&text, "%d", fd) < 0) {
        logMessage(0, "%s", message);
        _exit(1);
    }
    return text;
}

/*
 * The helper's process: runs <libdir>/tavrik with its three pipe ends and
 * the instance's connection in the environment.  Every other descriptor is
 * close-on-exec first, so the program holds only what is its own.
 */
[[noreturn]] static void execHelper(MYSQLInstance *m)
{
    setProcTitle("%s", "[tavrik]");
    char *program = nullptr;
    if (!agentOptions || asprintf(&program, "%s/%s", agentOptions->libdir, HELPER_PROGRAM) < 0) {
        logMessage(0, "ERROR: could not allocate buffer for tavrik bin.");
        _exit(1);
    }
    const int fdR = m->requestPipe[0], fdW = m->answerPipe[1], logW = m->logFd;
    closeEnd(&m->requestPipe[1]);
    closeEnd(&m->answerPipe[0]);
    setHelperEnv(KV_PROT_FDR, descriptorText(fdR, "ERROR: could not allocate buffer for fdR."));
    setHelperEnv(KV_PROT_FDW, descriptorText(fdW, "ERROR: could not allocate buffer for fdW."));
    setHelperEnv(KV_PROT_LOG, descriptorText(logW, "ERROR: could not allocate buffer for loWS."));
    /* Only the variables of the one way to connect, whatever the agent's
     * own environment holds. */
    if (m->socketType == MYSQL_SOCKET_TYPE_TCP) {
        setHelperEnv(KV_OPT_HOST_NAME, m->mysqlSocket);
        setHelperEnv(KV_OPT_PORT_NUM, m->mysqlPort);
        unsetenv(KV_OPT_SOCKET_NAME);
    } else {
        setHelperEnv(KV_OPT_SOCKET_NAME, m->mysqlSocket);
        unsetenv(KV_OPT_HOST_NAME);
        unsetenv(KV_OPT_PORT_NUM);
    }
    setHelperEnv(KV_OPT_USER_NAME, m->mysqlUser);
    setHelperEnv(KV_OPT_PASSWORD, m->mysqlPass);

    const int keep[] = {0, 1, 2, fdR, fdW, logW};
    if (closeOnExecExcept(keep, sizeof keep / sizeof keep[0])) {
        logErrno(0, errno, "ERROR: could not close the descriptors tavrik must not hold");
        _exit(1);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    char *argv[] = {const_cast<char *>(HELPER_PROGRAM), nullptr};
    execv(program, argv);
    logErrno(0, errno, "ERROR: could not execute %s", program);
    _exit(255);
}

/* SIGKILL for a child that has not ended yet.  SIGCHLD is held meanwhile,
 * so a reaping handler cannot free the pid between the look and the
 * kill. */
static void killIfRunning(int pid)
{
    if (pid <= 0)
        return;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (waitpid(pid, nullptr, WNOHANG) == 0)
        kill(pid, SIGKILL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

/*
 * Closes every descriptor the instance holds, which ends its helper (end
 * of file on the request pipe) and then its logger (end of file on the log
 * pipe), and reaps them and the last unlocking process.  With kill, a
 * helper that has not ended yet is killed first: it broke the protocol and
 * is not waited for.
 */
static void endHelperProcesses(MYSQLInstance *m, bool killHelper)
{
    for (int *fd : {&m->requestFd, &m->answerFd, &m->logFd, &m->requestPipe[0], &m->requestPipe[1],
                    &m->answerPipe[0], &m->answerPipe[1]})
        closeEnd(fd);
    if (killHelper)
        killIfRunning(m->helperPid);
    reapProcess(m->helperPid);
    reapProcess(m->loggerPid);
    reapProcess(m->unlockPid);
    m->helperPid = 0;
    m->loggerPid = 0;
    m->unlockPid = 0;
}

int startMySQLHelper(MYSQLInstance *m)
{
    /* A start replaces whatever ran for the record before. */
    endHelperProcesses(m, false);
    m->started = 0;

    int logPipe[2];
    if (compatPipeCloexec(logPipe) != 0) {
        logErrno(0, errno, "Could not create the log pipe of the MySQL helper");
        return 1;
    }
    pid_t logger = fork();
    if (logger < 0) {
        const int e = errno;
        close(logPipe[0]);
        close(logPipe[1]);
        logErrno(0, e, "Could not fork the logger of the MySQL helper");
        return 1;
    }
    if (logger == 0)
        runLogger(logPipe[0]);
    close(logPipe[0]);
    m->logFd = logPipe[1];
    m->loggerPid = (int)logger;

    if (compatPipeCloexec(m->requestPipe) != 0 || compatPipeCloexec(m->answerPipe) != 0) {
        logErrno(0, errno, "Could not create the pipes of the MySQL helper");
        endHelperProcesses(m, true);
        return 1;
    }
    pid_t helper = fork();
    if (helper < 0) {
        logErrno(0, errno, "Could not fork the MySQL helper");
        endHelperProcesses(m, true);
        return 1;
    }
    if (helper == 0)
        execHelper(m);
    m->helperPid = (int)helper;
    closeEnd(&m->requestPipe[0]);
    closeEnd(&m->answerPipe[1]);
    m->requestFd = m->requestPipe[1];
    m->answerFd = m->answerPipe[0];
    m->requestPipe[1] = -1;
    m->answerPipe[0] = -1;

    if (pipeExpectCode(m->answerFd, HELPER_READY)) {
        endHelperProcesses(m, true);
        return 1;
    }
    logDebug(2, "MySQL helper on pid %d, its logger on pid %d", m->helperPid, m->loggerPid);
    return 0;
}

int stopMySQLHelper(MYSQLInstance *m)
{
    endHelperProcesses(m, false);
    m->started = 0;
    return 0;
}

int flushMySQLInstances(MYSQLInstance **instances, s32 count)
{
    int flushed = 0;
    for (s32 i = 0; i < count; i++) {
        MYSQLInstance *m = instances[i];
        if (!m || m->failed)
            continue;
        if (m->helperPid <= 0 && startMySQLHelper(m)) {
            m->failed = 1;
            logMessage(0, "Failed to start MySQL helper[%x].", (unsigned)i);
            continue;
        }
        if (pipeWriteUINT32(m->requestFd, HELPER_FLUSH)) {
            m->failed = 1;
            logMessage(0, "Failed to send flush request to MySQL helper[%x].", (unsigned)i);
            continue;
        }
        if (pipeExpectCode(m->answerFd, HELPER_END)) {
            m->failed = 1;
            logMessage(0, "Failed to flush MySQL instance [%x].", (unsigned)i);
            continue;
        }
        m->started = 1;
        flushed++;
    }
    if (count > 0)
        logMessage(LOG_LEVEL_INFO, "Flushed %d MySQL instances.", flushed);
    return 0;
}

int lockMySQLInstances(MYSQLInstance **instances, s32 count)
{
    int locked = 0;
    for (s32 i = 0; i < count; i++) {
        MYSQLInstance *m = instances[i];
        /* A helper that failed a flush has ended or cannot be trusted. */
        if (!m || !m->started || m->failed)
            continue;
        if (pipeWriteUINT32(m->requestFd, HELPER_LOCK)) {
            m->failed = 1;
            logMessage(0, "Failed to send lock request to MySQL helper[%x].", (unsigned)i);
            continue;
        }
        if (pipeExpectCode(m->answerFd, HELPER_END)) {
            m->failed = 1;
            logMessage(0, "Failed to lock MySQL instance [%x].", (unsigned)i);
            continue;
        }
        locked++;
    }
    if (count > 0)
        logMessage(LOG_LEVEL_INFO, "Locked %d MySQL instances.", locked);
    return 0;
}

/* HELPER_QUIT and HELPER_END to the helper; results are not looked at. */
static void tellHelperToQuit(int fd)
{
    pipeWriteUINT32(fd, HELPER_QUIT);
    pipeWriteUINT32(fd, HELPER_END);
}

int unlockMySQLInstances(MYSQLInstance **instances, s32 count)
{
    int unlocked = 0;
    for (s32 i = 0; i < count; i++) {
        MYSQLInstance *m = instances[i];
        if (!m || !m->started)
            continue;
        reapProcess(m->unlockPid);
        m->unlockPid = 0;
        /* The snapshot sequence must not wait for MySQL: a process of its
         * own tells the helper. */
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_IGN);
            tellHelperToQuit(m->requestFd);
            close(m->requestFd);
            close(m->answerFd);
            close(m->logFd);
            _exit(0);
        }
        if (pid < 0) {
            /* Eight bytes fit in the pipe: telling it here does not wait. */
            logErrno(1, errno, "Could not fork to unlock MySQL helper[%x]", (unsigned)i);
            tellHelperToQuit(m->requestFd);
        } else {
            m->unlockPid = (int)pid;
        }
        unlocked++;
    }
    if (count > 0)
        logMessage(LOG_LEVEL_INFO, "Unlocked %d MySQL instances.", unlocked);
    return 0;
}

int getMySQLInstanceXML(MYSQLInstance *m, char **xml, int sock)
{
    *xml = nullptr;
    KeepAlive ka;
    if (startKeepAlive(&ka, sock, mysqlKeepAliveSeconds)) {
        logMessage(0, "Failed to start keep alives.");
        m->failed = 1;
        return 1;
    }
    int rc = 1;
    char *text = nullptr;
    if (startMySQLHelper(m)) {
        logMessage(0, "Failed to start MySQL helper.");
    } else if (pipeWriteUINT32(m->requestFd, HELPER_GET_INSTANCE_XML)) {
        logMessage(0, "Failed to request MySQL instance XML from helper.");
    } else if (pipeReadString(m->answerFd, &text) || pipeExpectCode(m->answerFd, HELPER_END)) {
        logMessage(0, "Failed to read MySQL instance XML from helper.");
    } else if (pipeWriteUINT32(m->requestFd, HELPER_QUIT) || pipeExpectCode(m->answerFd, HELPER_END)) {
        logMessage(0, "MySQL helper did not end after the instance XML.");
    } else {
        rc = 0;
    }
    /* This helper was for the one request: it never stays started. */
    endHelperProcesses(m, rc != 0);
    m->started = 0;
    if (stopKeepAlive(&ka)) {
        logMessage(0, "Failed to stop keep alives.");
        rc = 1;
    }
    if (rc) {
        free(text);
        m->failed = 1;
        return 1;
    }
    *xml = text;
    return 0;
}

int getMySQLVariable(MYSQLInstance *m, const char *name, char **value)
{
    *value = nullptr;
    if (!m->started || m->requestFd < 0) {
        logMessage(0, "MySQL instance not started.");
        return 1;
    }
    char *text = nullptr;
    if (pipeWriteUINT32(m->requestFd, HELPER_GET_VARIABLE) || pipeWriteString(m->requestFd, name) ||
        pipeReadString(m->answerFd, &text) || pipeExpectCode(m->answerFd, HELPER_END)) {
        free(text);
        return 1;
    }
    *value = text;
    return 0;
}

char *resolveMySQLPath(const char *dataDir, const char *path)
{
    if (!dataDir)
        return nullptr;
    std::string p;
    if (!path || !*path)
        p = dataDir;
    else if (path[0] == '.')
        p = std::string(dataDir) + "/" + path;
    else
        p = path;
    return realpath(p.c_str(), nullptr);
}
