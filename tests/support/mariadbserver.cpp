/*
 * Starts throwaway MariaDB servers for tests, each in its own temporary directory. The steps run
 * in order: install a system database with the install tool, pick a loopback port that was just
 * free, spawn the server and poll its Unix socket until it accepts. A new port is tried only when
 * the server's log says its port was taken. stopMariaDbServer kills the server and removes the
 * directory. One shared server per process is started on first request and stopped at exit only by
 * the process that started it. The remaining functions connect over the socket and run statements.
 */
#include "mariadbserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "statecheck.h"

namespace {

/* The client library ignores SIGPIPE for good as it starts (on the first
 * mysql_init): started with the process, it does so before any case. */
const bool clientLibraryStarted = mysql_library_init(0, nullptr, nullptr) == 0;

/* Small enough for the server, big enough to start at once. */
const char *const SERVER_SIZES[] = {"--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M"};

const int START_SECONDS = 60;
const int STOP_SECONDS = 30;
// Retries happen only when a failed start logged "Address already in use"; any other failure ends
// the attempts at once.
const int PORT_TRIES = 5;

void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Monotonic seconds, so the start and stop deadlines are not moved by changes to the wall clock.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Returns the last bytes characters of the file, or "" when it cannot be read; this keeps failure
// reasons short.
std::string tailOf(const std::string &path, size_t bytes = 2000)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // Failures are ignored, and returning 0 keeps nftw walking.
    remove(path);
    return 0;
}

void removeTree(const std::string &dir)
{
    // FTW_DEPTH visits children before their directory, so each directory is already empty when it
    // is removed; FTW_PHYS does not follow symlinks. An empty dir, as after a stop, removes
    // nothing.
    if (!dir.empty())
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

/* A port that was free on 127.0.0.1 a moment ago. */
int freeLoopbackPort()
{
    // Binding port 0 lets the kernel choose one. The socket is closed before the server binds, so
    // another process can take the port in between, which is why the caller retries. 0 means none
    // was found.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int port = 0;
    if (bind(s, (struct sockaddr *)&sin, sizeof sin) == 0 &&
        getsockname(s, (struct sockaddr *)&sin, &len) == 0)
        port = ntohs(sin.sin_port);
    close(s);
    return port;
}

bool socketAnswers(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    // A successful connect means the server is accepting on its socket.
    bool ok = connect(s, (struct sockaddr *)&sun, sizeof sun) == 0;
    close(s);
    return ok;
}

/*
 * Forks a child with standard output and error on logPath and nothing but
 * 0-2 open, which runs the first of programs that exists with args.  With
 * dieWithParent it gets SIGTERM when the calling thread ends.
 */
pid_t spawn(const std::vector<const char *> &programs, const std::vector<std::string> &args,
            const std::string &logPath, bool dieWithParent)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Recorded before the fork so the child can compare: if the parent ended before prctl ran, the
    // death signal would never come, so the child exits instead.
    pid_t parent = getpid();
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0)
        return -1;
    // Flushed so that stdio output still buffered is not written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
            _exit(127);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0)
            _exit(127);
        // This also closes devNull and the original logFd, because dup2 has already placed them on
        // 0-2 and dup2 clears close-on-exec on the copies.
        close_range(3, ~0U, 0);
        // The parent ignores SIGPIPE through the client library, and an ignored signal stays
        // ignored across exec, so the default is restored for the program.
        signal(SIGPIPE, SIG_DFL);
        for (const char *p : programs) {
            argv[0] = const_cast<char *>(p);
            // execvp returns only on failure, so the loop goes on to the next candidate name;
            // args[0] is overwritten each time.
            execvp(p, argv.data());
        }
        _exit(127);
    }
    close(logFd);
    return pid;
}

/* Exit status of a child that has ended, -1 while it runs. */
int endedStatus(pid_t pid)
{
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0)
        return -1;
    // With the child already reaped, a kill with signal 0 shows whether the pid still exists: -1
    // if it does, 255 if it does not.
    if (r < 0)   /* reaped elsewhere */
        return kill(pid, 0) == 0 ? -1 : 255;
    // A death by signal maps to 128 plus its number; SIGKILL gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

/*
 * The server's own temporary folder: a starting server removes every
 * "#sql*" file in its tmpdir, which in a shared /tmp would be the
 * temporary tables of the servers of other tests.
 */
std::string tmpDirOf(const MariaDbServer *s)
{
    return s->dir + "/tmp";
}

int installSystemDatabase(const MariaDbServer *s, std::string *why)
{
    // Created before installing because both the install tool and the server are given this
    // tmpdir.
    if (mkdir(tmpDirOf(s).c_str(), 0700) != 0) {
        *why = "mkdir " + tmpDirOf(s) + ": " + strerror(errno);
        return 1;
    }
    std::string log = s->dir + "/install.log";
    std::vector<std::string> args = {"", "--no-defaults", "--datadir=" + s->dataDir,
                                     "--tmpdir=" + tmpDirOf(s),
                                     "--user=root", "--auth-root-authentication-method=normal",
                                     "--skip-test-db",
                                     /* no host name look-ups: a fresh machine may have none */
                                     "--force"};
    for (const char *a : SERVER_SIZES)
        args.push_back(a);
    pid_t pid = spawn({"mariadb-install-db", "mysql_install_db"}, args, log, true);
    int st;
    // The install is waited for in full. Any spawn failure, signal or nonzero exit becomes a
    // failure with the tail of install.log.
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        *why = "mariadb-install-db failed:\n" + tailOf(log);
        return 1;
    }
    return 0;
}

/* 0 once the server answers; 1 when it ended (*portTaken when it could not
 * bind its port) or did not answer in time. */
int runServer(MariaDbServer *s, const std::vector<std::string> &options, bool *portTaken,
              std::string *why)
{
    std::vector<std::string> args = {"",
                                     "--no-defaults",
                                     "--user=root",
                                     "--datadir=" + s->dataDir,
                                     "--tmpdir=" + tmpDirOf(s),
                                     "--socket=" + s->socketPath,
                                     "--port=" + std::to_string(s->port),
                                     "--bind-address=" + s->host,
                                     "--pid-file=" + s->dir + "/mysqld.pid",
                                     "--log-error=" + s->errorLog,
                                     "--skip-name-resolve",
                                     "--max-connections=64"};
    for (const char *a : SERVER_SIZES)
        args.push_back(a);
    // The caller's options come after the fixed ones and the sizes.
    args.insert(args.end(), options.begin(), options.end());
    *portTaken = false;
    s->pid = spawn({"mariadbd", "/usr/sbin/mariadbd", "mysqld", "/usr/sbin/mysqld"}, args,
                   s->dir + "/server.out", true);
    if (s->pid < 0) {
        *why = std::string("could not start mariadbd: ") + strerror(errno);
        return 1;
    }
    // Polls every 50 ms until the socket answers, the server ends or START_SECONDS pass.
    double deadline = now() + START_SECONDS;
    while (now() < deadline) {
        if (socketAnswers(s->socketPath))
            return 0;
        int st = endedStatus(s->pid);
        if (st >= 0) {
            // Already reaped by endedStatus, so the pid is cleared and no later stop signals it.
            s->pid = -1;
            std::string log = tailOf(s->errorLog) + tailOf(s->dir + "/server.out");
            *portTaken = log.find("Address already in use") != std::string::npos;
            *why = "mariadbd ended with status " + std::to_string(st) + ":\n" + log;
            return 1;
        }
        sleepMs(50);
    }
    *why = "mariadbd did not answer within " + std::to_string(START_SECONDS) + " s:\n" +
           tailOf(s->errorLog);
    // A server that never answered is killed and its directory removed, so the caller's later stop
    // finds nothing left.
    stopMariaDbServer(s);
    return 1;
}

MariaDbServer sharedServer;
bool sharedTried = false;
std::string sharedWhy;
pid_t sharedOwner = -1;

/* Only the process that started it: a forked child that calls exit()
 * leaves the server alone. */
void stopSharedServer()
{
    // Compared against the pid recorded at start.
    if (getpid() == sharedOwner)
        stopMariaDbServer(&sharedServer);
}

}  // namespace

int startMariaDbServer(MariaDbServer *s, std::string *why)
{
    return startMariaDbServerWith(s, {}, why);
}

int startMariaDbServerWith(MariaDbServer *s, const std::vector<std::string> &options,
                           std::string *why)
{
    const char *tmp = getenv("TMPDIR");
    // TMPDIR is used only when it is absolute and under 60 characters. This keeps the socket path,
    // the base plus 29 characters, inside sockaddr_un's sun_path.
    std::string base = tmp != nullptr && *tmp == '/' && strlen(tmp) < 60 ? tmp : "/tmp";
    std::string templ = base + "/kv-mariadb-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp replaces the XXXXXX in buf itself, so buf then holds the new directory's name.
    if (mkdtemp(buf.data()) == nullptr) {
        *why = "mkdtemp " + templ + ": " + strerror(errno);
        return 1;
    }
    *s = MariaDbServer();
    s->dir = buf.data();
    s->dataDir = s->dir + "/data/";
    s->socketPath = s->dir + "/mysql.sock";
    s->errorLog = s->dir + "/error.log";
    s->host = "127.0.0.1";
    // A failed install leaves no server to stop, so only the directory is removed.
    if (installSystemDatabase(s, why)) {
        removeTree(s->dir);
        return 1;
    }
    for (int attempt = 0; attempt < PORT_TRIES; attempt++) {
        s->port = freeLoopbackPort();
        bool portTaken = false;
        // A port of 0 skips the run; portTaken then stays false and the loop ends.
        if (s->port > 0 && runServer(s, options, &portTaken, why) == 0)
            return 0;
        if (!portTaken)
            break;
    }
    stopMariaDbServer(s);
    return 1;
}

int shutdownMariaDbServer(MariaDbServer *s)
{
    // Returns 1 when there is no running server to stop.
    if (s->pid <= 0)
        return 1;
    // SIGTERM lets the server shut down on its own. After STOP_SECONDS it is killed and waited
    // for, and 1 is returned.
    kill(s->pid, SIGTERM);
    double deadline = now() + STOP_SECONDS;
    int rc = 0;
    while (endedStatus(s->pid) < 0) {
        if (now() > deadline) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, nullptr, 0);
            rc = 1;
            break;
        }
        sleepMs(20);
    }
    s->pid = -1;
    return rc;
}

void stopMariaDbServer(MariaDbServer *s)
{
    // The directory is cleared after removal, so a second stop removes nothing.
    shutdownMariaDbServer(s);
    removeTree(s->dir);
    s->dir.clear();
}

const MariaDbServer *sharedMariaDbServer(std::string *why)
{
    if (!sharedTried) {
        // Only the first call tries to start the server; a failure's reason is kept in sharedWhy
        // and returned by every later call without retrying.
        sharedTried = true;
        if (startMariaDbServer(&sharedServer, &sharedWhy) == 0) {
            sharedOwner = getpid();
            keepChildForTheProcess(sharedServer.pid);
            atexit(stopSharedServer);
        }
    }
    // A pid above 0 is the test for a running shared server.
    if (sharedServer.pid > 0)
        return &sharedServer;
    *why = sharedWhy;
    return nullptr;
}

MYSQL *connectMariaDb(const MariaDbServer &server, const char *user, const char *password,
                      std::string *why)
{
    MYSQL *m = mysql_init(nullptr);
    if (m == nullptr) {
        *why = "mysql_init failed";
        return nullptr;
    }
    // The socket protocol keeps "localhost" on server.socketPath rather than TCP, so the server's
    // port is not needed.
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A null password is sent as an empty one. On failure the handle is closed and only the reason
    // is returned.
    if (mysql_real_connect(m, "localhost", user, password ? password : "", nullptr, 0,
                           server.socketPath.c_str(), 0) == nullptr) {
        *why = mysql_error(m);
        mysql_close(m);
        return nullptr;
    }
    return m;
}

int runSql(MYSQL *m, const std::string &sql, std::string *why)
{
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        *why = sql + ": " + mysql_error(m);
        return 1;
    }
    // Any result set is fetched and freed so the connection is ready for the next statement;
    // statements without one give null here.
    MYSQL_RES *res = mysql_store_result(m);
    if (res != nullptr)
        mysql_free_result(res);
    return 0;
}

int querySingle(MYSQL *m, const std::string &sql, std::string *value, std::string *why)
{
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        *why = sql + ": " + mysql_error(m);
        return 1;
    }
    MYSQL_RES *res = mysql_store_result(m);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    // No result set at all, or one with no rows, is a failure. A NULL in the first column reads as
    // "".
    if (row == nullptr) {
        *why = sql + ": no row";
        if (res)
            mysql_free_result(res);
        return 1;
    }
    *value = row[0] ? row[0] : "";
    mysql_free_result(res);
    return 0;
}
