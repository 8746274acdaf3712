/*
 * The helper client against the scripted stand-in fake_tavrik, found
 * through PATH as `tavrik`: the statements byte for byte, the helper's
 * environment and descriptors, start failures, answers cut short, and the
 * log relay.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dbrestore/helperclient.h"
#include "dbtest.h"
#include "runtime/helperpipe.h"
#include "tempdir.h"

namespace {

/* Orphans (the helpers' loggers) come back to the test, which waits for
 * them; a dead helper must not kill the test with SIGPIPE. */
/* fake_tavrik as `tavrik` first on PATH, running script. */
class FakeHelper {
public:
    // The folder put in front of PATH. The fake helper writes each item it reads into record, one
    // item per line.
    TempDir dir{"dbr-fake"};
    std::string record = dir / "record";

    // With install false no tavrik link is made, so the start can fail for want of a program. The
    // script reaches the fake through FAKE_TAVRIK_SCRIPT, which the helper inherits from the test,
    // and every script gets the QUIT log record appended at its end.
    explicit FakeHelper(const std::string &script, bool install = true)
    {
        if (install && symlink(FAKE_TAVRIK, (dir / "tavrik").c_str()) != 0)
            ADD_FAILURE() << "symlink";
        const char *path = getenv("PATH");
        oldPath = path ? path : "/usr/bin:/bin";
        setenv("PATH", (dir.path + ":" + oldPath).c_str(), 1);
        /* The helper's last log record, as tavrik sends it. */
        setenv("FAKE_TAVRIK_SCRIPT", (script + "\nlogcode QUIT").c_str(), 1);
        setenv("FAKE_TAVRIK_RECORD", record.c_str(), 1);
    }
    // Every constructor sets oldPath, so PATH is restored here without a check.
    ~FakeHelper()
    {
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("FAKE_TAVRIK_SCRIPT");
        unsetenv("FAKE_TAVRIK_RECORD");
    }
    /* What the helper read, once it and its logger have ended. */
    std::vector<std::string> recorded()
    {
        // An empty set exempts no child. The helper and its logger must both have ended, so the
        // record is complete before it is read.
        std::string left;
        EXPECT_TRUE(waitForChildren({}, 120, &left)) << left;
        std::vector<std::string> v;
        std::istringstream in(readFile(record));
        std::string l;
        while (std::getline(in, l))
            v.push_back(l);
        return v;
    }

private:
    std::string oldPath;
};

MYSQLInstance socketInstance()
{
    MYSQLInstance inst = {};
    inst.user = "root";
    inst.hostOrSocket = "/run/mysqld/mysqld.sock";
    inst.socketType = "1";
    return inst;
}

// Formats a code as the fake records it, with eight lowercase hex digits: code(0x2a) gives
// "code:0x0000002a".
std::string code(u32 c)
{
    char hex[32];
    snprintf(hex, sizeof hex, "code:0x%08x", c);
    return hex;
}

TEST(HelperClient, StatementsArriveByteForByte)
{
    // Each statement arrives as a QUERY code plus one string. The fake answers with the server's
    // error number and closes with END. The blocks must come in the same order as the calls below,
    // FK=1 first.
    std::string query = "expect QUERY\nreadstr\n";
    FakeHelper fake("send READY\n" +
                    query + "sendint 0\nsend END\n" +       /* FK=1 */
                    query + "sendint 0\nsend END\n" +       /* FK=0 */
                    query + "sendint 1007\nsend END\n" +    /* create */
                    query + "sendint 0\nsend END\n" +       /* repair */
                    query + "sendint 1146\nsend END\n" +    /* rename */
                    query + "sendint 0\nsend END\n" +       /* drop */
                    "expect ROW_COUNT\nreadstr\nreadstr\nsendint 42\nsendint 0\nsend END\n"
                    "expect GET_VARIABLE\nreadstr\nsendstr /usr/\nsend END\n"
                    "expect QUIT\nsend END\n");
    MYSQLInstance inst = socketInstance();
    ASSERT_EQ(0, connectHelper(&inst));
    // error starts at -99, so a call that writes it shows.
    s32 error = -99;
    EXPECT_EQ(0, enableForeignKeyChecks(&inst));
    EXPECT_EQ(0, disableForeignKeyChecks(&inst));
    // createDatabase returns 0 although the fake answers 1007. The number only goes to error, for
    // the caller to judge.
    EXPECT_EQ(0, createDatabase(&inst, "a`b", &error));
    EXPECT_EQ(1007, error);
    EXPECT_EQ(0, repairTable(&inst, "a`b", "c``d"));
    EXPECT_EQ(0, moveTable(&inst, "a`b", "c``d", "e", "f`", &error));
    EXPECT_EQ(1146, error);
    EXPECT_EQ(0, dropTable(&inst, "x", "`", &error));
    EXPECT_EQ(0, error);
    s32 count = -1;
    // ROW_COUNT sends the two names as strings and gets back two numbers, the count and then the
    // error, before END.
    EXPECT_EQ(0, getRowCount(&inst, "a`b", "c``d", &count));
    EXPECT_EQ(42, count);
    char *baseDir = nullptr;
    EXPECT_EQ(0, getBaseDir(&inst, &baseDir));
    EXPECT_STREQ("/usr/", baseDir);
    free(baseDir);
    EXPECT_EQ(0, quitHelper(&inst));

    // Every back quote inside a name is doubled within the enclosing back quotes: "c``d" becomes
    // `c````d` and "`" becomes ````. ROW_COUNT gets its names raw, without quoting.
    std::vector<std::string> expected = {
        code(HELPER_QUERY), "str:SET FOREIGN_KEY_CHECKS=1",
        code(HELPER_QUERY), "str:SET FOREIGN_KEY_CHECKS=0",
        code(HELPER_QUERY), "str:CREATE DATABASE IF NOT EXISTS `a``b`",
        code(HELPER_QUERY), "str:REPAIR TABLE `a``b`.`c````d` QUICK",
        code(HELPER_QUERY), "str:RENAME TABLE `a``b`.`c````d` TO `e`.`f```",
        code(HELPER_QUERY), "str:DROP TABLE IF EXISTS `x`.````",
        code(HELPER_ROW_COUNT), "str:a`b", "str:c``d",
        code(HELPER_GET_VARIABLE), "str:basedir",
        code(HELPER_QUIT)};
    EXPECT_EQ(expected, fake.recorded());
    // quoteIdentifier doubles back quotes and adds no enclosing ones. So "" stays empty, and "``"
    // becomes four back quotes, not six.
    EXPECT_EQ("", quoteIdentifier(""));
    EXPECT_EQ("````", quoteIdentifier("``"));
}

TEST(HelperClient, WrappersJudgeAnswers)
{
    enum Op { FK_ON, FK_OFF, CREATE, REPAIR, MOVE, DROP };
    // Each row names the call, the fake's answer once it has read the statement, the expected
    // return code and the exact text printed.
    const struct {
        Op op;
        const char *answer;   /* after the statement was read */
        int rc;
        const char *lines;
    } rows[] = {
        {FK_ON, "sendint 1\nsend END", 1, "Failed to set foreign key checks = 1 (1).\n"},
        {FK_OFF, "sendint -1\nsend END", 0, ""},
        {FK_OFF, "sendint 0\nsend QUIT", 1, "Failed to set foreign key checks = 0.\n"},
        {REPAIR, "sendint 1105\nsend END", 1, "Failed rebuild indexes on table 'd.t' (1105).\n"},
        {REPAIR, "exit 0", 1,
         "! ERROR: error reading from pipe (connection closed).\n"
         "Failed rebuild indexes on table 'd.t'.\n"},
        {CREATE, "sendint 1007\nexit 0", 1,
         "! ERROR: error reading from pipe (connection closed).\n"
         "Failed to create database 'd'.\n"},
        {MOVE, "sendint 0\nsend READY", 1, "Failed to rename table 'd': 't'->'u'.\n"},
        {DROP, "exit 0", 1,
         "! ERROR: error reading from pipe (connection closed).\n"
         "Failed to drop table 'd.t'.\n"},
    };
    // A nonzero number such as 1 or 1105 fails and prints the number, while -1 is accepted for the
    // foreign key setting. A closing code other than END fails without a number. A helper that
    // exits prints the pipe error before the call's own line, even after the number has arrived.
    for (auto &row : rows) {
        // Each row gets a new fake and helper, and its answer is framed between READY and the QUIT
        // exchange.
        FakeHelper fake(std::string("send READY\nexpect QUERY\nreadstr\n") + row.answer +
                        "\nexpect QUIT\nsend END\n");
        MYSQLInstance inst = socketInstance();
        ASSERT_EQ(0, connectHelper(&inst));
        int rc;
        s32 error = 0;
        {
            StdoutCapture out;
            switch (row.op) {
            case FK_ON: rc = enableForeignKeyChecks(&inst); break;
            case FK_OFF: rc = disableForeignKeyChecks(&inst); break;
            case CREATE: rc = createDatabase(&inst, "d", &error); break;
            case REPAIR: rc = repairTable(&inst, "d", "t"); break;
            case MOVE: rc = moveTable(&inst, "d", "t", "d", "u", &error); break;
            default: rc = dropTable(&inst, "d", "t", &error); break;
            }
            EXPECT_EQ(row.rc, rc) << row.answer;
            EXPECT_EQ(row.lines, out.text()) << row.answer;
        }
        // The result of quitHelper is not checked, because in some rows the fake has already
        // exited. recorded() then waits for the helper and its logger before the next row changes
        // the environment.
        quitHelper(&inst);
        fake.recorded();
    }
}

TEST(HelperClient, RowCountNeedsBothValuesAndEnd)
{
    // The count is written only when both numbers and END arrive and the error is 0; otherwise it
    // keeps -99. A count of -1 fails even with error 0 and prints "(0)", and a nonzero error fails
    // even beside a count of 7. A QUIT in place of END fails silently. An answer cut short prints
    // only the pipe error.
    const struct {
        const char *answer;
        int rc;
        s32 count;
        const char *line;
    } rows[] = {
        {"sendint 7\nsendint 0\nsend END", 0, 7, ""},
        {"sendint 0\nsendint 0\nsend END", 0, 0, ""},
        {"sendint 5\nexit 0", 1, -99, "! ERROR: error reading from pipe (connection closed).\n"},
        {"sendint 5\nsendint 0\nexit 0", 1, -99,
         "! ERROR: error reading from pipe (connection closed).\n"},
        {"sendint 5\nsendint 0\nsend QUIT", 1, -99, ""},
        /* tavrik's answer for a table it cannot count */
        {"sendint -1\nsendint 1146\nsend END", 1, -99,
         "Failed to count rows of table 'd.t' (1146).\n"},
        {"sendint -1\nsendint 0\nsend END", 1, -99, "Failed to count rows of table 'd.t' (0).\n"},
        {"sendint 7\nsendint 1105\nsend END", 1, -99,
         "Failed to count rows of table 'd.t' (1105).\n"},
    };
    for (auto &row : rows) {
        FakeHelper fake(std::string("send READY\nexpect ROW_COUNT\nreadstr\nreadstr\n") +
                        row.answer + "\nexpect QUIT\nsend END\n");
        MYSQLInstance inst = socketInstance();
        ASSERT_EQ(0, connectHelper(&inst));
        s32 count = -99;
        {
            StdoutCapture out;
            EXPECT_EQ(row.rc, getRowCount(&inst, "d", "t", &count)) << row.answer;
            EXPECT_EQ(row.line, out.text()) << row.answer;
        }
        EXPECT_EQ(row.count, count) << row.answer;
        quitHelper(&inst);
        fake.recorded();
    }
}

TEST(HelperClient, StartFailures)
{
    // A READY sent through the fake's sendsplit must still start the helper. END in its place
    // fails silently. An exit prints the pipe error. With no tavrik on PATH, the failed run is
    // reported with the system's message, and then the pipe error follows.
    const struct {
        const char *script;
        bool install;
        int rc;
        const char *lines;
    } rows[] = {
        {"sendsplit READY\nexpect QUIT\nsend END", true, 0, ""},
        {"send END\nexpect QUIT\nsend END", true, 1, ""},
        {"exit 0", true, 1, "! ERROR: error reading from pipe (connection closed).\n"},
        {"", false, 1,
         "ERROR: could not run tavrik: No such file or directory.\n"
         "! ERROR: error reading from pipe (connection closed).\n"},
    };
    for (auto &row : rows) {
        FakeHelper fake(row.script, row.install);
        // PATH is narrowed to the fake's folder, which holds no tavrik link in this row, so the
        // lookup finds nothing. The destructor restores PATH.
        if (!row.install)
            setenv("PATH", fake.dir.path.c_str(), 1);
        MYSQLInstance inst = socketInstance();
        // The capture spans quitHelper and recorded(), so lines the logger prints while it ends
        // are in the text as well.
        StdoutCapture out;
        EXPECT_EQ(row.rc, connectHelper(&inst)) << row.script;
        // quitHelper is called even after a failed start, and its result is left unchecked.
        quitHelper(&inst);
        fake.recorded();
        /* The logger of a helper that never ran reports the closed log
         * pipe too; the tool's own lines come first. */
        std::string text = out.text();
        EXPECT_EQ(row.lines, text.substr(0, strlen(row.lines))) << row.script;
    }
}

std::string environOf(pid_t pid)
{
    // /proc environ holds NUL-terminated entries. Turning each NUL into a newline gives one line
    // per variable, with the last line ending in a newline too.
    std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
    for (auto &c : env)
        if (c == '\0')
            c = '\n';
    return env;
}

bool hasLine(const std::string &text, const std::string &line)
{
    // The leading newline lets the first variable match, and the pattern must cover a whole line:
    // "A=1\nAB=2\n" has no line "B=2".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

ino_t inodeOf(const std::string &path)
{
    struct stat st;
    // stat follows the /proc fd link to the open file itself, so two descriptors on one pipe give
    // the same inode. It returns 0 when stat fails.
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* The descriptors a process holds. */
std::vector<int> fdsOf(pid_t pid)
{
    std::vector<int> fds;
    // When the folder cannot be opened, for example because the process has ended, the list is
    // empty. "." and ".." are skipped.
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
    if (d != nullptr)
        closedir(d);
    return fds;
}

/* The inodes of the pipes a process holds. */
std::set<ino_t> pipesOf(pid_t pid)
{
    std::set<ino_t> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd : fdsOf(pid)) {
        // The buffer is zero-filled and one byte is kept back, so the link text stays terminated.
        // A "pipe:" link marks a pipe, whose identity is then taken from stat rather than from the
        // text.
        char link[64] = "";
        if (readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1) > 0 &&
            strncmp(link, "pipe:", 5) == 0)
            inodes.insert(inodeOf(dir + std::to_string(fd)));
    }
    return inodes;
}

TEST(HelperClient, HelperEnvironment)
{
    // Socket type "2" passes the host, the port and the password. "20" and a null type pass
    // hostOrSocket as a socket name. "1" with an empty password still sets the password variable,
    // to nothing. A null password sets none.
    const struct {
        const char *socketType;
        const char *password;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"2", "s3cret", {"KV_OPT_HOST_NAME=db.example", "KV_OPT_PORT_NUM=3307",
                         "KV_OPT_PASSWORD=s3cret"}, {"KV_OPT_SOCKET_NAME"}},
        {"20", nullptr, {"KV_OPT_SOCKET_NAME=db.example"},
         {"KV_OPT_HOST_NAME", "KV_OPT_PORT_NUM", "KV_OPT_PASSWORD"}},
        {"1", "", {"KV_OPT_SOCKET_NAME=db.example", "KV_OPT_PASSWORD="},
         {"KV_OPT_HOST_NAME", "KV_OPT_PORT_NUM"}},
        {nullptr, nullptr, {"KV_OPT_SOCKET_NAME=db.example"}, {"KV_OPT_PASSWORD"}},
    };
    /* Nothing of the tool's own environment may stand in for a value. */
    setenv(KV_OPT_PASSWORD, "inherited", 1);
    setenv(KV_OPT_HOST_NAME, "inherited", 1);
    // The two inherited values stay set through every row. Rows that list these names as absent
    // fail if the client passes them on from the test's environment.
    for (auto &row : rows) {
        FakeHelper fake("send READY\nexpect QUIT\nsend END");
        MYSQLInstance inst = {};
        inst.user = "backup";
        inst.hostOrSocket = "db.example";
        inst.port = "3307";
        inst.socketType = row.socketType;
        inst.password = row.password;
        ASSERT_EQ(0, connectHelper(&inst));
        std::string env = environOf(inst.helperPid);
        SCOPED_TRACE(env);
        EXPECT_TRUE(hasLine(env, "KV_OPT_USER_NAME=backup"));
        for (auto &p : row.present)
            EXPECT_TRUE(hasLine(env, p)) << p;
        for (auto &a : row.absent)
            EXPECT_EQ(std::string::npos, ("\n" + env).find("\n" + a + "=")) << a;

        /* The descriptors named are the helper's ends of the tool's pipes. */
        auto fdInode = [&](const char *variable) {
            // Finds the variable's line, reads the descriptor number after "=", and returns that
            // descriptor's inode inside the helper. It returns 0 when the variable is missing.
            size_t at = ("\n" + env).find(std::string("\n") + variable + "=");
            EXPECT_NE(std::string::npos, at) << variable;
            if (at == std::string::npos)
                return (ino_t)0;
            int fd = atoi(env.c_str() + at + strlen(variable) + 1);
            return inodeOf("/proc/" + std::to_string(inst.helperPid) + "/fd/" +
                           std::to_string(fd));
        };
        // The test writes on writeFd, and the helper reads on the descriptor named by KV_PROT_FDR,
        // so both must be one pipe; likewise readFd and KV_PROT_FDW.
        EXPECT_EQ(inodeOf("/proc/self/fd/" + std::to_string(inst.writeFd)), fdInode(KV_PROT_FDR));
        EXPECT_EQ(inodeOf("/proc/self/fd/" + std::to_string(inst.readFd)), fdInode(KV_PROT_FDW));
        ino_t logPipe = fdInode(KV_PROT_LOG);
        EXPECT_NE((ino_t)0, logPipe);
        // The test process holds neither end of the log pipe; only the helper side has it.
        EXPECT_EQ(0u, pipesOf(getpid()).count(logPipe));
        quitHelper(&inst);
        fake.recorded();
    }
    unsetenv(KV_OPT_PASSWORD);
    unsetenv(KV_OPT_HOST_NAME);
}

TEST(HelperClient, LaterChildrenHoldNoHelperPipe)
{
    FakeHelper fake("send READY\nexpect QUIT\nsend END");
    MYSQLInstance inst = socketInstance();
    // A child forked and exec'd after connectHelper must hold none of the pipes between the test
    // and the helper, and neither may the helper's logger.
    ASSERT_EQ(0, connectHelper(&inst));
    std::set<ino_t> helperPipes = {inodeOf("/proc/self/fd/" + std::to_string(inst.writeFd)),
                                   inodeOf("/proc/self/fd/" + std::to_string(inst.readFd))};

    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", (char *)nullptr);
        _exit(127);
    }
    // The wait that follows allows up to 12000 pauses of 10 ms, 120 s in all. Until the exec, the
    // forked child still shares the test's descriptors, so checking earlier would find the pipes.
    ASSERT_GT(child, 0);
    /* Once exec'd, the child shows its own command line. */
    for (int i = 0; i < 12000 && commandOf(child).find("sleep") != 0; i++)
        usleep(10000);
    ASSERT_EQ(0u, commandOf(child).find("sleep"));
    std::vector<pid_t> loggers = childrenOf(inst.helperPid);
    // The helper has exactly one child, its logger.
    ASSERT_EQ(1u, loggers.size());
    /* The logger closes what it inherited as its first act; the helper
     * may answer before the logger has been scheduled at all. */
    auto loggerFdsAbove2 = [&] {
        int n = 0;
        for (int fd : fdsOf(loggers[0]))
            n += fd > 2;
        return n;
    };
    // Waits, within the same 120 s, until the logger keeps exactly one descriptor above 2.
    for (int i = 0; i < 12000 && loggerFdsAbove2() != 1; i++)
        usleep(10000);

    std::set<ino_t> inHelper = pipesOf(inst.helperPid);
    std::set<ino_t> inChild = pipesOf(child);
    std::set<ino_t> inLogger = pipesOf(loggers[0]);
    for (ino_t ino : helperPipes) {
        EXPECT_EQ(1u, inHelper.count(ino));   /* the helper has its ends */
        EXPECT_EQ(0u, inChild.count(ino));
        EXPECT_EQ(0u, inLogger.count(ino));
    }
    /* Beside standard input, output and error, the log pipe's read end
     * alone. */
    EXPECT_EQ(1, loggerFdsAbove2());
    // The sleep is killed and reaped first, so that recorded(), which waits for every child, does
    // not wait out its 30 seconds.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    quitHelper(&inst);
    fake.recorded();
}

TEST(HelperClient, LogRecordsBecomeLines)
{
    // The log records come before READY. Levels 2 and 0 both print as TAVRIK lines, and the
    // unknown code prints the logger's own line in its place.
    FakeHelper fake("log 2 first line\nlogcode 0x12345678\nlog 0 second\nlogcode QUIT\n"
                    "send READY\nexpect QUIT\nsend END");
    MYSQLInstance inst = socketInstance();
    // The capture spans recorded(), so the lines the logger prints before it ends are caught.
    StdoutCapture out;
    ASSERT_EQ(0, connectHelper(&inst));
    quitHelper(&inst);
    fake.recorded();
    EXPECT_EQ("TAVRIK: first line\nMYLOGGER: Received unknown code to log.\nTAVRIK: second\n",
              out.text());
}

}  // namespace
