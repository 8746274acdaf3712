/*
 * The temporary server's pieces that need no server: PATH, the mysqld
 * folder, folders, the two option files, the pid file, the stop at exit,
 * and moving files across file systems.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dbrestore/tablerestore.h"
#include "dbrestore/tempserver.h"
#include "dbtest.h"
#include "tempdir.h"

namespace {

// Records PATH at construction and puts it back on destruction, removing it if it had been unset,
// so a test can rewrite PATH without affecting later tests.
struct SavedPath {
    std::string value;
    // Tells an unset PATH from an empty one, which value alone cannot do.
    bool set;
    SavedPath()
    {
        const char *p = getenv("PATH");
        set = p != nullptr;
        value = p ? p : "";
    }
    ~SavedPath()
    {
        if (set)
            setenv("PATH", value.c_str(), 1);
        else
            unsetenv("PATH");
    }
};

TEST(TempServer, PathsFromTheBaseFolder)
{
    // Declared first so PATH is restored however the test leaves, a failed ASSERT included.
    SavedPath saved;
    unsetenv("PATH");
    // With PATH unset the result holds only the four folders under the base, joined by ':'. The
    // base is used as given, so its trailing slash yields the doubled slashes expected below.
    EXPECT_EQ(0, setMysqlPaths("/opt/my/"));
    EXPECT_STREQ("/opt/my//scripts:/opt/my//bin:/opt/my//sbin:/opt/my//libexec", getenv("PATH"));
    setenv("PATH", "/usr/bin", 1);
    // The new folder goes before the existing PATH, with one ':' between.
    EXPECT_EQ(0, prependPath("/x"));
    EXPECT_STREQ("/x:/usr/bin", getenv("PATH"));

    TempDir base("dbr-base");
    {
        StdoutCapture out;
        // An empty base holds no server program, so the fixed default folder comes back and a
        // notice is printed.
        EXPECT_EQ("/usr/local/mysql/bin", findMysqldDir(base.path));
        EXPECT_EQ(" ! Could not find mysqld path, falling back to default of "
                  "'/usr/local/mysql/bin/mysqld'.\n",
                  out.text());
    }
    // A folder named mysqld is not taken for the program; only the regular file under usr/bin
    // counts here.
    makeDirs(base / "bin/mysqld");   /* a folder: not the program */
    makeDirs(base / "usr/bin");
    writeFile(base / "usr/bin/mysqld", "");
    EXPECT_EQ(base / "usr/bin", findMysqldDir(base.path));
    makeDirs(base / "sbin");
    // A link to that regular file counts too, and sbin wins over usr/bin once both hold a program.
    symlink("../usr/bin/mysqld", (base / "sbin/mysqld").c_str());   /* followed */
    EXPECT_EQ(base / "sbin", findMysqldDir(base.path));

    /* A server installed as mariadbd alone, earlier in the search. */
    makeDirs(base / "libexec/mysqld");   /* a folder again */
    // A link that leads nowhere is not a program, so the answer stays sbin.
    symlink("nowhere", (base / "libexec/mariadbd").c_str());   /* a dangling link */
    EXPECT_EQ(base / "sbin", findMysqldDir(base.path));
    unlink((base / "libexec/mariadbd").c_str());
    writeFile(base / "libexec/mariadbd", "");
    // A regular mariadbd file counts as the server, even though libexec/mysqld beside it is a
    // folder.
    EXPECT_EQ(base / "libexec", findMysqldDir(base.path));
}

TEST(TempServer, FoldersWithParents)
{
    TempDir dir("dbr-mkdir");
    // Every missing level is created; the mode check masks off the file-type bits.
    EXPECT_EQ(0, mkdirParents(dir / "a/b/c", 0700));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "a/b/c").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    // Folders that already exist are no error, so the call can be repeated.
    EXPECT_EQ(0, mkdirParents(dir / "a/b/c", 0700));   /* already there */
    writeFile(dir / "a/file", "");
    StdoutCapture out;
    // A regular file partway along the path gives 1, and the message names that element.
    EXPECT_EQ(1, mkdirParents(dir / "a/file/d", 0700));
    EXPECT_EQ("Element in path is not a directory (" + dir / "a/file" + ")\n", out.text());
}

// Holds all three InnoDB variables writeMyCnf reads, so the written file is complete.
const char FULL_REQUEST[] =
    "<mysqlInstanceShema version=\"3\">"
    "<variable name=\"innodb_data_file_path\">ibdata1:12M:autoextend</variable>"
    "<variable name=\"innodb_log_files_in_group\">2</variable>"
    "<variable name=\"innodb_log_file_size\">5M</variable></mysqlInstanceShema>";

TEST(TempServer, ServerConfiguration)
{
    // In text, %S stands for the server folder and is replaced before comparing.
    const struct {
        int filePerTable;
        const char *variables;   /* null: FULL_REQUEST */
        int rc;
        const char *line;
        const char *text;        /* %S: the server folder */
    } rows[] = {
        {1, nullptr, 0, "",
         "[mysqld]\ndatadir=%S\nsocket=%S/mysql.sock\ntmpdir=%S\ninnodb_data_home_dir=%S\n"
         "innodb_file_per_table\ninnodb_data_file_path=ibdata1:12M:autoextend\n"
         "innodb_log_group_home_dir=%S\nloose-innodb_log_files_in_group=2\n"
         "innodb_log_file_size=5M\n"
         "[mysql.server]\nuser=root\nbasedir=/usr/\n"
         "[mysqld_safe]\nlog-error=%S/mysqld.log\npid-file=%S/mysqld.pid\n"},
        /* servers with one log file have no innodb_log_files_in_group */
        {0,
         "<variable name=\"innodb_data_file_path\">ibdata1:12M:autoextend</variable>"
         "<variable name=\"innodb_log_file_size\">5M</variable>",
         0, "",
         "[mysqld]\ndatadir=%S\nsocket=%S/mysql.sock\ntmpdir=%S\ninnodb_data_home_dir=%S\n"
         "innodb_data_file_path=ibdata1:12M:autoextend\n"
         "innodb_log_group_home_dir=%S\ninnodb_log_file_size=5M\n"
         "[mysql.server]\nuser=root\nbasedir=/usr/\n"
         "[mysqld_safe]\nlog-error=%S/mysqld.log\npid-file=%S/mysqld.pid\n"},
        {0,
         "<variable name=\"innodb_data_file_path\">ibdata1:12M:autoextend</variable>"
         "<variable name=\"innodb_log_files_in_group\">2</variable>",
         1, "! Unable to get innodb_log_file_size variable from XML restore request.\n",
         "[mysqld]\ndatadir=%S\nsocket=%S/mysql.sock\ntmpdir=%S\ninnodb_data_home_dir=%S\n"
         "innodb_data_file_path=ibdata1:12M:autoextend\ninnodb_log_group_home_dir=%S\n"},
        {1, "<variable name=\"innodb_log_file_size\">5M</variable>", 1,
         "! Unable to get innodb_data_file_path variable from XML restore request.\n",
         "[mysqld]\ndatadir=%S\nsocket=%S/mysql.sock\ntmpdir=%S\ninnodb_data_home_dir=%S\n"
         "innodb_file_per_table\n"},
    };
    // The failing rows show the file is written up to the missing variable. With no
    // innodb_log_file_size it ends after innodb_log_group_home_dir, and with no
    // innodb_data_file_path it ends right after innodb_file_per_table. filePerTable 0 drops that
    // line, and a missing innodb_log_files_in_group drops its loose- line.
    for (auto &row : rows) {
        TempDir work("dbr-cnf");
        // The folder does not exist yet; writeMyCnf must create it, mode 0700, as checked at the
        // end of each row.
        std::string serverDir = work / "mysql";
        // Rows that give variables are wrapped in a root element with no version attribute.
        Request r(row.variables ? std::string("<mysqlInstanceShema>") + row.variables +
                                      "</mysqlInstanceShema>"
                                : FULL_REQUEST);
        ASSERT_NE(nullptr, r.root);
        StdoutCapture out;
        EXPECT_EQ(row.rc, writeMyCnf(r.root, serverDir, serverDir + "/my.cnf",
                                     serverDir + "/mysql.sock", row.filePerTable, "/usr/"));
        EXPECT_EQ(row.line, out.text());
        std::string expected = row.text;
        // Replaces each %S in turn, e.g. "datadir=%S" becomes "datadir=" followed by the work
        // folder and "/mysql".
        for (size_t at; (at = expected.find("%S")) != std::string::npos;)
            expected.replace(at, 2, serverDir);
        EXPECT_EQ(expected, readFile(serverDir + "/my.cnf"));
        struct stat st;
        ASSERT_EQ(0, stat(serverDir.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
    }
}

TEST(TempServer, ClientOptionFile)
{
    const struct {
        const char *socketType;
        const char *password;
        const char *text;
    } rows[] = {
        {"2", "p#ss wo\"rd\\x",
         "[mysql]\nuser=\"backup\"\npassword=\"p#ss wo\\\"rd\\\\x\"\nhost=\"db.example\"\n"
         "port=\"3307\"\n"},
        {"20", nullptr, "[mysql]\nuser=\"backup\"\npassword=\nsocket=\"db.example\"\n"},
        {"1", "", "[mysql]\nuser=\"backup\"\npassword=\"\"\nsocket=\"db.example\"\n"},
    };
    for (auto &row : rows) {
        TempDir work("dbr-home");
        /* A looser file from an earlier run is narrowed. */
        makeDirs(work / "mysql_home");
        // The stale file is longer and readable by all, so the checks show it is cut to the new
        // text and narrowed to 0600.
        writeFile(work / "mysql_home/.my.cnf", "old and longer than the new content ........");
        chmod((work / "mysql_home/.my.cnf").c_str(), 0644);
        // Zero-initialised so every field the test leaves unset, home among them, starts null.
        MYSQLInstance live = {};
        live.user = "backup";
        live.password = row.password;
        live.hostOrSocket = "db.example";
        live.port = "3307";
        live.socketType = row.socketType;
        // Given the folder that holds mysql_home, it stores that mysql_home path, allocated, in
        // live.home.
        EXPECT_EQ(0, setupMysqlHome(&live, work.path));
        ASSERT_NE(nullptr, live.home);
        EXPECT_EQ(work / "mysql_home", live.home);
        EXPECT_EQ(row.text, readFile(work / "mysql_home/.my.cnf"));
        struct stat st;
        ASSERT_EQ(0, stat((work / "mysql_home/.my.cnf").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        // Removes the whole mysql_home folder but leaves live.home allocated, so the test frees
        // it.
        removeMysqlHome(&live);
        EXPECT_FALSE(exists(work / "mysql_home"));
        free(live.home);
    }
}

TEST(TempServer, PidFile)
{
    TempDir dir("dbr-pid");
    {
        StdoutCapture out;
        EXPECT_EQ(-1, readPidFile(dir / "missing"));
        EXPECT_EQ("> Could not find PID file for mysqld.\n", out.text());
    }
    writeFile(dir / "pid", "4321\n");
    EXPECT_EQ(4321, readPidFile(dir / "pid"));
    writeFile(dir / "pid", "none\n");
    // Content that is not a number reads as 0, not as -1.
    EXPECT_EQ(0, readPidFile(dir / "pid"));
    writeFile(dir / "pid", "");
    // An empty file gives -1, the same as a missing one.
    EXPECT_EQ(-1, readPidFile(dir / "pid"));
}

// Forks a child that waits in pause() until a signal ends it, and returns its pid to the parent.
pid_t sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        // _exit keeps the child from running the test framework's exit handlers.
        _exit(0);
    }
    return pid;
}

/* How a child of the test ended: the signal, 0 for an exit, -1 while it
 * runs. */
int endedBy(pid_t pid, int seconds = 120)
{
    // Polls every 10 ms, 100 times a second, so seconds bounds the wait; a child reaped here
    // cannot be waited for again.
    for (int i = 0; i < seconds * 100; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        usleep(10000);
    }
    return -1;
}

TEST(TempServer, StopKillsOnlyItsOwnServer)
{
    /* mysqld_safe with mysqld as its child. */
    int report[2];
    // The pipe carries the inner child's pid back, since only the middle process learns it from
    // fork.
    ASSERT_EQ(0, pipe(report));
    pid_t safe = fork();
    if (safe == 0) {
        pid_t mysqld = sleeper();
        if (write(report[1], &mysqld, sizeof mysqld) != sizeof mysqld)
            _exit(1);
        pause();
        _exit(0);
    }
    pid_t mysqld;
    ASSERT_EQ((ssize_t)sizeof mysqld, read(report[0], &mysqld, sizeof mysqld));
    close(report[0]);
    close(report[1]);
    stopTemporaryMysql(mysqld, safe);
    EXPECT_EQ(SIGKILL, endedBy(safe));
    EXPECT_EQ(SIGKILL, endedBy(mysqld));   /* an orphan, now the test's */

    /* A stale pid that names another process is left alone. */
    pid_t bystander = sleeper();
    pid_t lonelySafe = sleeper();
    stopTemporaryMysql(bystander, lonelySafe);
    EXPECT_EQ(SIGKILL, endedBy(lonelySafe));
    EXPECT_EQ(-1, endedBy(bystander, 1));

    /* mysqld_safe that has ended is not signalled (its pid may be reused). */
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    siginfo_t info;
    // WNOWAIT leaves the child a zombie, so its pid stays taken while the stop runs.
    ASSERT_EQ(0, waitid(P_PID, ended, &info, WEXITED | WNOWAIT));   /* ended, not reaped */
    stopTemporaryMysql(bystander, ended);
    EXPECT_EQ(-1, endedBy(bystander, 1));
    kill(bystander, SIGKILL);
    EXPECT_EQ(SIGKILL, endedBy(bystander));
    // -1 shows the stop itself reaped the zombie.
    EXPECT_EQ(-1, waitpid(ended, nullptr, WNOHANG));   /* reaped by the stop */
}

// A failed stat is reported with the path but does not end the test; a zeroed stat comes back.
struct stat statOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st;
}

TEST(MoveFile, AcrossFileSystemsKeepsEverything)
{
    TempDir shm("dbr-move");   /* on disk */
    // The source lives under /dev/shm, usually a memory file system, so moving it into the TempDir
    // crosses file systems and has to copy.
    char t[] = "/dev/shm/dbr-move.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(t));
    std::string other = t;
    std::string source = other + "/t.MYD";
    std::string content;
    // 10000 bytes of repeating letters, so a shortened or shifted copy fails the comparison.
    for (int i = 0; i < 10000; i++)
        content += (char)('a' + i % 26);
    writeFile(source, content);
    ASSERT_EQ(0, chmod(source.c_str(), 0640));
    // Giving the file other owners needs enough privilege, so this step fails when the test runs
    // without it.
    ASSERT_EQ(0, chown(source.c_str(), 4321, 4322));
    // Access time first, then modification time, as utimensat takes them.
    struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, source.c_str(), times, 0));
    /* A longer file where the copy goes must not keep its tail. */
    std::string destination = shm / "t.MYD";
    writeFile(destination, std::string(30000, 'z'));

    StdoutCapture out;
    EXPECT_EQ(0, moveFile(source, destination));
    EXPECT_EQ("", out.text());
    struct stat st = statOf(destination);   /* before a read moves its access time */
    EXPECT_EQ(content, readFile(destination));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(4322u, st.st_gid);
    EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
    EXPECT_EQ(987654321, st.st_mtim.tv_nsec);
    EXPECT_EQ(1000000000, st.st_atim.tv_sec);
    EXPECT_FALSE(exists(source));
    rmdir(other.c_str());
}

TEST(MoveFile, FailuresLeaveTheSource)
{
    TempDir disk("dbr-move");
    char t[] = "/dev/shm/dbr-move.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(t));
    std::string other = t;
    writeFile(other + "/src", "data");
    makeDirs(other + "/adir");
    makeDirs(disk / "adir");
    // Each row fails at a different point: a rename within one file system, stat of a missing
    // source across file systems, opening a folder as the destination, and reading a folder as the
    // source.
    const struct {
        std::string source, destination, line;
    } rows[] = {
        {other + "/missing", other + "/x",
         "! Unable to move '" + other + "/missing' -> '" + other + "/x', Error: 2.\n"},
        {other + "/missing", disk / "x", " ! Cold not stat file '" + other + "/missing'.\n"},
        {other + "/src", disk / "adir",
         "! Could not open '" + disk / "adir" + "' for write, Error: 21.\n"},
        {other + "/adir", disk / "y",
         "! Error occured while reading file '" + other + "/adir', Error: 21.\n"},
    };
    for (auto &row : rows) {
        StdoutCapture out;
        EXPECT_EQ(1, moveFile(row.source, row.destination)) << row.source;
        EXPECT_EQ(row.line, out.text());
    }
    // No failure removed or changed the source.
    EXPECT_EQ("data", readFile(other + "/src"));
    EXPECT_TRUE(exists(other + "/adir"));
    // The /dev/shm folder lies outside the TempDir, so it is removed here.
    system(("rm -rf '" + other + "'").c_str());
}

}  // namespace
