/*
 * Prepares, starts and stops a throwaway mysqld that reads the restored InnoDB files, and writes
 * the client options used by the live server's mysql clients. Every program here is started
 * through PATH, which setMysqlPaths fills with a MySQL installation's folders. writeMyCnf writes
 * the server's option file. startTemporaryMysql then sets up the system database, moves the shared
 * InnoDB files and each InnoDB table's files into the server folder, starts mysqld_safe, waits for
 * socket and pid file, and fills temp and connects its helper. setupMysqlHome writes the .my.cnf
 * that startMysqlClient's clients find through HOME; removeMysqlHome and stopTemporaryMysql undo
 * both at exit.
 */
#include "dbrestore/tempserver.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "dbrestore/fd.h"
#include "dbrestore/filetests.h"
#include "dbrestore/helperclient.h"
#include "dbrestore/request.h"
#include "dbrestore/tablerestore.h"
#include "runtime/compat.h"

namespace {

// A poll every 2 seconds, at most 3600 of them: up to two hours for the server to come up.
const unsigned START_POLL_SECONDS = 2;
const unsigned START_POLLS = 3600;
const char DEFAULT_MYSQLD_DIR[] = "/usr/local/mysql/bin";
const char HOME_DIR[] = "mysql_home";
const char CLIENT_OPTIONS[] = ".my.cnf";

std::string parentOf(const std::string &path)
{
    // dirname may write into its argument, so it gets a copy: "a/b/c" gives "a/b", "c" gives "."
    // and "/a" gives "/".
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return dirname(buf.data());
}

/* A value for an option file, in double quotes: "#" and blanks stay part
 * of it, back slashes and quotes are escaped. */
std::string quoted(const char *value)
{
    // The value a"b\c is written as "a\"b\\c".
    std::string q = "\"";
    for (const char *p = value; *p; p++) {
        if (*p == '\\' || *p == '"')
            q += '\\';
        q += *p;
    }
    return q + "\"";
}

/* True when a server accepts connections on the unix socket. */
bool socketAnswers(const std::string &path)
{
    struct sockaddr_un sun;
    // A path that would not fit in sun_path together with its terminating NUL counts as not
    // answering instead of being cut short.
    if (path.size() >= sizeof sun.sun_path)
        return false;
    int s = compatSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path.c_str(), path.size());
    // A successful connect only shows that something listens; the connection is closed without a
    // word.
    bool ok = connect(s, (struct sockaddr *)&sun, sizeof sun) == 0;
    close(s);
    return ok;
}

/* The parent process id of pid, 0 when it cannot be read. */
pid_t parentPid(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    // The command name in /proc/<pid>/stat sits in parentheses and may itself hold spaces or ')',
    // so parsing starts after the last ')': "812 (mysqld) S 790 ..." gives state S and parent 790.
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char line[1024];
    char *got = fgets(line, sizeof line, f);
    fclose(f);
    if (got == nullptr)
        return 0;
    const char *close = strrchr(line, ')');
    char state;
    int ppid;
    if (close == nullptr || sscanf(close + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return ppid;
}

/* Forks program (through PATH) with standard output and error on log. */
pid_t spawnLogged(int log, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // args[0] is both the program searched for in PATH and its argv[0]; the pointers stay valid as
    // long as args does.
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Flushed before fork so that buffered progress lines are not written a second time by the
    // child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(1);
        // main ignores SIGPIPE, and an ignored signal stays ignored across exec, so the started
        // program gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(1);
    }
    return pid;
}

void sleepSeconds(unsigned seconds)
{
    struct timespec ts = {(time_t)seconds, 0};
    // nanosleep writes the time left into ts, so after a signal the sleep resumes with the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* True when the file exists with something in it. */
bool hasContent(const std::string &path)
{
    struct stat st;
    // A pid file that exists but is still empty counts as not yet written.
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

/*
 * Waits until the socket accepts a connection and mysqld has written its
 * pid file (the exit stops mysqld by that pid; the socket may answer
 * first).  mysqld_safe ending before that fails at once: it ends when
 * mysqld could not start (leaving no pid file, and status 0 on current
 * servers).
 */
int waitForServer(const std::string &socketPath, const std::string &pidFile, int *safePid)
{
    for (unsigned poll = 0; poll < START_POLLS; poll++) {
        if (socketAnswers(socketPath) && hasContent(pidFile))
            return 0;
        int st;
        // With WNOHANG, waitpid gives 0 while mysqld_safe runs, its pid once it has ended (reaping
        // it), and -1 on error; the last two are both taken as ended. safePid is zeroed so the
        // exit never signals a pid that may already belong to another process.
        if (waitpid(*safePid, &st, WNOHANG) != 0) {
            *safePid = 0;
            printf("! Unable to setup temporary MySQL instance InnoDB restore.\n");
            return 1;
        }
        sleepSeconds(START_POLL_SECONDS);
    }
    /* Out of patience: the helper's connection will tell. */
    return 0;
}

int moveSharedFiles(const TiXmlElement *root, const char *elementName, const std::string &serverDir)
{
    for (const TiXmlElement *e = root->FirstChildElement(elementName); e != nullptr;
         e = e->NextSiblingElement(elementName)) {
        const char *dir = nodeText(e);
        // The element's text is the folder and its name attribute the file: folder "ib" with name
        // "ibdata1" moves "ib/ibdata1" to "<serverDir>/ibdata1". The first failed move stops the
        // walk, and files moved before it stay in serverDir.
        std::string source = std::string(dir ? dir : "") + "/" + e->Attribute("name");
        std::string destination = serverDir + "/" + e->Attribute("name");
        if (moveFile(source, destination)) {
            printf("! Could not copy '%s' -> '%s'.\n", source.c_str(), destination.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int prependPath(const std::string &dir)
{
    // dir goes before the existing PATH, or becomes the whole PATH when there is none.
    const char *path = getenv("PATH");
    std::string value = path != nullptr ? dir + ":" + path : dir;
    return setenv("PATH", value.c_str(), 1) != 0;
}

int setMysqlPaths(const std::string &base)
{
    // Each folder is put in front, so the last one is searched first: base "/opt/m" gives
    // "/opt/m/scripts:/opt/m/bin:/opt/m/sbin:/opt/m/libexec:" followed by the old PATH.
    static const char *const dirs[] = {"/libexec", "/sbin", "/bin", "/scripts"};
    for (const char *d : dirs)
        if (prependPath(base + d))
            return 1;
    return 0;
}

std::string findMysqldDir(const std::string &base)
{
    static const char *const dirs[] = {"/libexec", "/bin", "/sbin", "/usr/sbin", "/usr/bin"};
    /* MariaDB installs the server as mariadbd, some packages with no
     * mysqld beside it; its mysqld_safe runs mariadbd from --ledir. */
    static const char *const names[] = {"/mysqld", "/mariadbd"};
    // Folders are tried in this order, and within each folder mysqld before mariadbd; the first
    // folder holding either as a regular file is returned, and mysqld_safe gets it as --ledir.
    for (const char *d : dirs)
        for (const char *n : names)
            if (!isNotRegularFile(base + d + n))
                return base + d;
    printf(" ! Could not find mysqld path, falling back to default of "
           "'/usr/local/mysql/bin/mysqld'.\n");
    return DEFAULT_MYSQLD_DIR;
}

int mkdirParents(const std::string &path, mode_t mode)
{
    // Recursion stops at "." (the top of a relative path, as dirname gives it) and at "/"; every
    // parent is made before its child.
    if (path == "." || path == "/")
        return 0;
    if (mkdirParents(parentOf(path), mode))
        return 1;
    // An existing component that is not a directory fails, naming its path; EEXIST from mkdir is
    // accepted, so folders that already exist pass.
    if (fileExists(path) && isNotDirectory(path)) {
        printf("Element in path is not a directory (%s)\n", path.c_str());
        return 1;
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        printf("Failed to make parent directory (%s)\n", path.c_str());
        return 1;
    }
    return 0;
}

int writeMyCnf(const TiXmlElement *root, const std::string &serverDir, const std::string &cnfPath,
               const std::string &socketPath, int filePerTable, const std::string &baseDir)
{
    mkdirParents(serverDir, 0700);
    FILE *f = fopen(cnfPath.c_str(), "we");
    if (f == nullptr) {
        printf("! Could not open cnf file.\n");
        return 1;
    }
    int failed = 0;
    // [mysqld] gets the data directory, socket, tmpdir and InnoDB settings, [mysql.server] and
    // [mysqld_safe] the rest; every server file points into serverDir.
    fprintf(f, "[mysqld]\n");
    fprintf(f, "datadir=%s\n", serverDir.c_str());
    fprintf(f, "socket=%s\n", socketPath.c_str());
    /* A starting server removes every "#sql*" file in its tmpdir: in the
     * default /tmp those may be the live server's temporary tables. */
    fprintf(f, "tmpdir=%s\n", serverDir.c_str());
    fprintf(f, "innodb_data_home_dir=%s\n", serverDir.c_str());
    // The option name on its own switches innodb_file_per_table on.
    if (filePerTable)
        fprintf(f, "innodb_file_per_table\n");
    // The InnoDB values are copied unchanged from the request's variable elements; a missing
    // required value fails the call, but the file is still closed.
    const char *dataFilePath = findNamedChildText("variable", root, "innodb_data_file_path");
    if (dataFilePath == nullptr) {
        printf("! Unable to get innodb_data_file_path variable from XML restore request.\n");
        failed = 1;
    } else {
        fprintf(f, "innodb_data_file_path=%s\n", dataFilePath);
        fprintf(f, "innodb_log_group_home_dir=%s\n", serverDir.c_str());
        /* Servers without several log files (MariaDB 10.5 and later) have
         * no innodb_log_files_in_group to back up. */
        const char *files = findNamedChildText("variable", root, "innodb_log_files_in_group");
        const char *size = findNamedChildText("variable", root, "innodb_log_file_size");
        if (size == nullptr) {
            printf("! Unable to get innodb_log_file_size variable from XML restore request.\n");
            failed = 1;
        } else {
            /* "loose-": servers without the option (MariaDB 10.6 and
             * later) ignore it instead of refusing to start. */
            if (files != nullptr)
                fprintf(f, "loose-innodb_log_files_in_group=%s\n", files);
            fprintf(f, "innodb_log_file_size=%s\n", size);
            fprintf(f, "[mysql.server]\n");
            fprintf(f, "user=root\n");
            fprintf(f, "basedir=%s\n", baseDir.c_str());
            fprintf(f, "[mysqld_safe]\n");
            fprintf(f, "log-error=%s/mysqld.log\n", serverDir.c_str());
            fprintf(f, "pid-file=%s/mysqld.pid\n", serverDir.c_str());
        }
    }
    // fclose reports write errors still buffered; it is reported only when nothing failed before.
    if (fclose(f) != 0 && !failed) {
        printf("! Could not open cnf file.\n");
        failed = 1;
    }
    return failed;
}

int relocateInnoDBFiles(const TiXmlElement *root, const std::string &serverDir, int filePerTable)
{
    // The shared log and data files go first; any failure there stops before table files are
    // touched.
    if (moveSharedFiles(root, "innodb_log_file", serverDir) ||
        moveSharedFiles(root, "innodb_data_file", serverDir))
        return 1;
    // Table files are taken below the working directory, at "." followed by the absolute dataDir,
    // as restoreMyISAMTable does.
    const char *dataDir = findNamedChildText("restore", root, "dataDir");
    for (const TiXmlElement *d = root->FirstChildElement("database"); d != nullptr;
         d = d->NextSiblingElement("database")) {
        // Every database and table element is walked, selected or not; each database gets a folder
        // of its name inside serverDir.
        const char *database = childText(d, "name");
        std::string targetDir = serverDir + "/" + database;
        mkdirParents(targetDir, 0700);
        for (const TiXmlElement *t = d->FirstChildElement("table"); t != nullptr;
             t = t->NextSiblingElement("table")) {
            const char *type = childText(t, "type");
            // Only a type text of exactly "InnoDB" moves files here; every other table is skipped.
            if (type == nullptr || strcmp(type, "InnoDB") != 0)
                continue;
            const char *table = childText(t, "name");
            std::string source = std::string(".") + dataDir + "/" + database + "/" + table;
            std::string destination = targetDir + "/" + table;
            // A file that is missing or not a regular file is skipped rather than failing; .ibd
            // files move only with innodb_file_per_table, since otherwise table data lives in the
            // shared data files moved above.
            if (!isNotRegularFile(source + ".frm") &&
                moveFile(source + ".frm", destination + ".frm")) {
                printf("! Could not copy FRM file to temporary MySQL Instance: '%s.frm'.\n",
                       source.c_str());
                return 1;
            }
            if (filePerTable && !isNotRegularFile(source + ".ibd") &&
                moveFile(source + ".ibd", destination + ".ibd")) {
                printf("! Could not copy IBD file to temporary MySQL Instance: '%s.ibd'.\n",
                       source.c_str());
                return 1;
            }
        }
    }
    return 0;
}

int readPidFile(const std::string &path)
{
    struct stat st;
    // -1 on any failure, of which only a missing file is reported; otherwise strtol reads the
    // first line's leading number, and a line without digits gives 0.
    if (stat(path.c_str(), &st) != 0) {
        printf("> Could not find PID file for mysqld.\n");
        return -1;
    }
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return -1;
    char line[64];
    char *got = fgets(line, sizeof line, f);
    fclose(f);
    if (got == nullptr)
        return -1;
    return (int)strtol(line, nullptr, 10);
}

int startTemporaryMysql(MYSQLInstance *temp, const TiXmlElement *root,
                        const std::string &serverDir, const std::string &cnfPath,
                        const std::string &socketPath, int *mysqldPid, int *safePid,
                        const std::string &baseDir, const char *liveDataDir)
{
    // A missing version attribute reads as 0, so requests of version 2 or less, or with no
    // version, get a new system database from mysql_install_db; later versions have the restored
    // mysql database renamed into serverDir.
    long version = intAttribute(root, "version");
    std::string baseArg = "--basedir=" + baseDir;
    std::string ledirArg = "--ledir=" + findMysqldDir(baseDir);
    std::string defaultsArg = "--defaults-file=" + cnfPath;
    std::string pidFile = serverDir + "/mysqld.pid";

    Fd installLog(open("db_install.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (installLog.fd < 0) {
        printf(" ! Could not open db_install_log.\n");
        return 1;
    }
    Fd serverLog(open("mysqld.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (serverLog.fd < 0) {
        printf("! Could not open mysqld log.\n");
        return 1;
    }

    if (version <= 2) {
        pid_t pid = spawnLogged(installLog.fd, {"mysql_install_db", defaultsArg, baseArg});
        int st;
        // A failed fork, a failed wait, a death by signal or a nonzero exit all mean there is no
        // usable system database.
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            printf("Unable to setup initial database for InnoDB restore, please check that MySQL "
                   "is installed.\n");
            return 1;
        }
    } else {
        /* No restored system database: the server will say what it lacks. */
        rename((std::string(".") + liveDataDir + "/mysql").c_str(), (serverDir + "/mysql").c_str());
    }
    // The restored InnoDB files move in only after the system database is in place and before the
    // server starts.
    if (relocateInnoDBFiles(root, serverDir, temp->filePerTable)) {
        printf("! Unable to relocate InnoDB log and data files for restore.\n");
        return 1;
    }

    printf(" - Starting temporary MySQL instance, this could take several minutes.\n");
    /* Left by an earlier run: an old pid must never be taken for the new
     * server's, nor an old socket for its readiness. */
    unlink(pidFile.c_str());
    unlink(socketPath.c_str());
    // --skip-networking keeps the server off TCP, leaving only its socket, and --skip-grant-tables
    // lets root in without a password, which is how temp connects below.
    pid_t safe = spawnLogged(serverLog.fd, {"mysqld_safe", defaultsArg, baseArg, ledirArg,
                                            "--user=root", "--skip-networking",
                                            "--skip-grant-tables"});
    if (safe < 0) {
        printf("! Unable to setup temporary MySQL instance InnoDB restore.\n");
        return 1;
    }
    *safePid = safe;
    // On failure safePid may already be 0, and mysqldPid stays as it was; the exit stops only what
    // these hold.
    if (waitForServer(socketPath, pidFile, safePid))
        return 1;
    *mysqldPid = readPidFile(pidFile);

    // temp is filled for its helper: type "1" with hostOrSocket holding the socket path, whereas
    // setupMysqlHome writes host and port only for type "2".
    temp->user = "root";
    temp->password = nullptr;
    temp->hostOrSocket = strdup(socketPath.c_str());
    temp->socketType = "1";
    if (temp->hostOrSocket == nullptr || connectHelper(temp)) {
        printf("! Unable to connect to temporary MySQL instance.\n");
        return 1;
    }
    return 0;
}

int setupMysqlHome(MYSQLInstance *live, const std::string &cwd)
{
    // The home folder lies below the working directory and is made 0700, parents included.
    std::string home = cwd + "/" + HOME_DIR;
    if (mkdirParents(home, 0700)) {
        printf("Unable to make temporary MySQL HOME.\n");
        return 1;
    }
    /* Named before the file is written, so the exit removes it whatever
     * happens next. */
    live->home = strdup(home.c_str());
    if (live->home == nullptr) {
        printf("! Failed to save MySQL HOME for MySQL Instance.\n");
        return 1;
    }
    std::string path = home + "/" + CLIENT_OPTIONS;
    /* It holds the live server's password. */
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_CREAT's mode applies only to a new file and is narrowed by the umask, so fchmod also makes
    // an existing file 0600; O_NOFOLLOW refuses a symbolic link in the file's place, and O_TRUNC
    // drops earlier contents.
    FILE *f = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        printf("! Could not open MySQL cnf file at '%s'.\n", path.c_str());
        return 1;
    }
    fprintf(f, "[mysql]\n");
    // Values are quoted for the option file; a missing password is written as an empty one.
    if (live->user != nullptr)
        fprintf(f, "user=%s\n", quoted(live->user).c_str());
    if (live->password != nullptr)
        fprintf(f, "password=%s\n", quoted(live->password).c_str());
    else
        fprintf(f, "password=\n");
    // socketType "2" writes host and port; any other or missing type writes hostOrSocket as the
    // socket.
    if (live->socketType != nullptr && strcmp(live->socketType, "2") == 0) {
        fprintf(f, "host=%s\n", quoted(live->hostOrSocket ? live->hostOrSocket : "").c_str());
        fprintf(f, "port=%s\n", quoted(live->port ? live->port : "").c_str());
    } else {
        fprintf(f, "socket=%s\n", quoted(live->hostOrSocket ? live->hostOrSocket : "").c_str());
    }
    // fclose also closes fd; a failure here covers buffered writes that never reached the file.
    if (fclose(f) != 0) {
        printf("! Could not open MySQL cnf file at '%s'.\n", path.c_str());
        return 1;
    }
    return 0;
}

void removeMysqlHome(MYSQLInstance *live)
{
    // Without a recorded home there is nothing to remove; rmdir leaves the folder in place if
    // anything besides .my.cnf is in it.
    if (live->home == nullptr)
        return;
    unlink((std::string(live->home) + "/" + CLIENT_OPTIONS).c_str());
    rmdir(live->home);
}

void stopTemporaryMysql(int mysqldPid, int safePid)
{
    /* Asked before mysqld_safe dies: then mysqld is no longer its child. */
    bool mysqldOurs = mysqldPid > 1 && safePid > 1 && parentPid(mysqldPid) == safePid;
    // With WNOHANG, waitpid gives 0 only for a child still running, so an ended or unknown
    // mysqld_safe is not signalled. Both processes are killed outright and neither is waited for;
    // mysqld only when it was mysqld_safe's child at the time of asking.
    if (safePid > 1 && waitpid(safePid, nullptr, WNOHANG) == 0)
        kill(safePid, SIGKILL);
    if (mysqldOurs)
        kill(mysqldPid, SIGKILL);
}
