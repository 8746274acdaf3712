/*
 * tavrik against a private MariaDB server, over real pipes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mysqld_error.h>

#include "helperprocess.h"
#include "mariadbsession.h"
#include "runtime/helperpipe.h"
#include "tavrik/lockwait.h"
#include "tavrik/tests/lockwaitswitch.h"

namespace {

// The shared test server. Every test asserts that it is non-null before using it.
const MariaDbServer *db()
{
    return testMariaDb();
}

/* A root connection for setting up and checking. */
using Root = MariaDbRoot;

// Environment for a socket connection as the given user. It has no password entry, so the helper
// connects with an empty password.
std::vector<std::string> socketEnv(const char *user = "root")
{
    return {std::string(KV_OPT_SOCKET_NAME) + "=" + db()->socketPath,
            std::string(KV_OPT_USER_NAME) + "=" + user};
}

// One record from the log pipe. The level follows the helper's numbering, where 0 is an error and
// 3 is debug.
struct LogRecord {
    u32 level;
    std::string text;
};

/* The helper run by a test, with request wrappers that check the framing. */
struct Tavrik {
    // g owns the spawned process and its request, answer and log pipes.
    HelperGuard g;
    // The raw log bytes are kept so that failed expectations can print them.
    std::string logBytes;

    /* The installed tavrik, or another build of it. */
    explicit Tavrik(const std::vector<std::string> &env, const char *program = TAVRIK_PATH)
    {
        // EXPECT rather than ASSERT, since a constructor cannot return early. A failed spawn then
        // shows up again when ready() is checked.
        EXPECT_EQ(0, spawnHelper(program, env, &g.hp));
    }
    int req() const { return g.hp.request; }
    int ans() const { return g.hp.answer; }
    // HELPER_READY comes only after the helper has connected, so a failed connection leaves this
    // false.
    bool ready() { return pipeExpectCode(ans(), HELPER_READY) == 0; }

    // ASSERT in a void helper returns from the helper only, not from the test.
    void send(u32 code) { ASSERT_EQ(0, pipeWriteUINT32(req(), code)); }
    void sendString(const std::string &s) { ASSERT_EQ(0, pipeWriteString(req(), s.c_str())); }
    void expectEnd() { EXPECT_EQ(0, pipeExpectCode(ans(), HELPER_END)); }
    std::string readString()
    {
        char *s = nullptr;
        // A failed read returns "<failed>", which no expected value matches.
        EXPECT_EQ(0, pipeReadString(ans(), &s));
        std::string v = s ? s : "<failed>";
        free(s);
        return v;
    }
    s32 readInt()
    {
        // The sentinel stays in place when the read fails.
        s32 v = -12345;
        EXPECT_EQ(0, pipeReadINT32(ans(), &v));
        return v;
    }

    // Request framing: the code, then the SQL string. The answer is one i32 error number followed
    // by END.
    s32 query(const std::string &sql)
    {
        send(HELPER_QUERY);
        sendString(sql);
        s32 r = readInt();
        expectEnd();
        return r;
    }
    std::string variable(const std::string &name)
    {
        send(HELPER_GET_VARIABLE);
        sendString(name);
        std::string v = readString();
        expectEnd();
        return v;
    }
    // The answer is two i32 words, the row count and then the MySQL error number, followed by END.
    std::pair<s32, s32> rowCount(const std::string &database, const std::string &table)
    {
        send(HELPER_ROW_COUNT);
        sendString(database);
        sendString(table);
        s32 count = readInt();
        s32 second = readInt();
        expectEnd();
        return {count, second};
    }
    /* True when the answer pipe ends before any answer (quietly). */
    bool answerPipeCloses()
    {
        u32 v;
        // Captured stdout keeps anything printed during this read out of the test output. rc 1 is
        // taken as the pipe ending before a word.
        testing::internal::CaptureStdout();
        int rc = pipeReadUINT32(ans(), &v);
        testing::internal::GetCapturedStdout();
        return rc == 1;
    }
    int exitStatus() { return waitHelper(&g.hp, 30); }

    /* Everything on the log pipe (call once the helper has ended). */
    std::vector<LogRecord> logs(bool *endsWithQuit)
    {
        char buf[4096];
        ssize_t n;
        // This reads until end of file, which comes only once the helper has closed its log pipe,
        // so it is called after the helper ends.
        while ((n = read(g.hp.log, buf, sizeof buf)) > 0)
            logBytes.append(buf, (size_t)n);
        std::vector<LogRecord> out;
        *endsWithQuit = false;
        size_t p = 0;
        // Reads one big-endian word. It returns false when fewer than 4 bytes remain.
        auto word = [&](u32 *v) {
            if (p + 4 > logBytes.size())
                return false;
            u32 be;
            memcpy(&be, logBytes.data() + p, 4);
            *v = ntohl(be);
            p += 4;
            return true;
        };
        u32 code, level, len;
        // Each record is HELPER_READY, the level, the text length and the text, which is how
        // helperLog writes it. Any other framing stops parsing and keeps the records read so far.
        while (word(&code)) {
            if (code == HELPER_QUIT) {
                *endsWithQuit = p == logBytes.size();
                break;
            }
            if (code != HELPER_READY || !word(&level) || !word(&len) || p + len > logBytes.size())
                break;
            out.push_back({level, logBytes.substr(p, len)});
            p += len;
        }
        return out;
    }
};

// Matches a substring of the text at exactly the given level.
bool hasRecord(const std::vector<LogRecord> &logs, u32 level, const std::string &text)
{
    for (auto &r : logs)
        if (r.level == level && r.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Reads the whole file as binary, so NUL-separated entries such as those in /proc environ survive.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Tavrik, AnswersQueriesVariablesAndRowCountsOnOneSession)
{
    ASSERT_NE(nullptr, db());
    Root root;
    Tavrik t(socketEnv());   /* no password: the restore tool's temporary server */
    ASSERT_TRUE(t.ready());

    // The statements run in order on one session, and each one relies on the earlier ones. The
    // names contain a doubled back quote, which names the database tv`db.
    static const struct {
        const char *sql;
        s32 result;
    } queries[] = {
        {"CREATE DATABASE `tv``db`", 0},
        {"CREATE DATABASE `tv``db`", ER_DB_CREATE_EXISTS},
        {"CREATE DATABASE IF NOT EXISTS `tv``db`", 0},
        {"CREATE TABLE `tv``db`.`we``ird` (x INT) ENGINE=MyISAM", 0},
        {"INSERT INTO `tv``db`.`we``ird` VALUES (1), (2), (3)", 0},
        /* Result rows are read, so the next statement still runs. */
        {"SELECT * FROM `tv``db`.`we``ird`", 0},
        {"SELEC 1", ER_PARSE_ERROR},
        {"SELECT 1; DROP DATABASE `tv``db`", ER_PARSE_ERROR},
        {"RENAME TABLE `tv``db`.`missing` TO `tv``db`.`other`", ER_NO_SUCH_TABLE},
        {"REPAIR TABLE `tv``db`.`we``ird` QUICK", 0},
        /* The failure is only in the result rows. */
        {"REPAIR TABLE `tv``db`.`missing` QUICK", ER_UNKNOWN_ERROR},
        /* Settings stay with the session for the statements after them. */
        {"SET FOREIGN_KEY_CHECKS=0", 0},
        {"CREATE TABLE `tv``db`.c1 (p INT, FOREIGN KEY (p) REFERENCES `tv``db`.nosuch (id)) "
         "ENGINE=InnoDB",
         0},
        {"SET FOREIGN_KEY_CHECKS=1", 0},
    };
    for (auto &q : queries)
        EXPECT_EQ(q.result, t.query(q.sql)) << q.sql;
    // The same statement fails once checks are back on. This shows that the earlier SET took
    // effect on this session and that c1 relied on it.
    EXPECT_NE(0, t.query("CREATE TABLE `tv``db`.c2 (p INT, FOREIGN KEY (p) REFERENCES "
                         "`tv``db`.nosuch (id)) ENGINE=InnoDB"));
    /* The server may not read the helper's files. */
    EXPECT_NE(0, t.query("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE `tv``db`.`we``ird`"));
    // The names are passed unquoted, and the helper's quoting doubles their back quotes.
    EXPECT_EQ(std::make_pair(3, 0), t.rowCount("tv`db", "we`ird"));

    EXPECT_EQ(std::make_pair(-1, (s32)ER_NO_SUCH_TABLE), t.rowCount("tv`db", "missing"));
    // The whole text becomes one quoted table name, so no statement is injected and the count is
    // -1.
    EXPECT_EQ(-1, t.rowCount("tv`db", "we`ird`; DROP DATABASE `tv``db`; -- ").first);

    EXPECT_EQ(root.value("SELECT @@GLOBAL.basedir"), t.variable("basedir"));
    EXPECT_EQ(db()->dataDir, t.variable("datadir"));
    EXPECT_EQ("./", t.variable("innodb_log_group_home_dir"));
    // Each name yields "". These cover a NULL value, an unknown variable, a session-only variable,
    // an empty name, and names with characters that isVariableName refuses.
    for (const char *empty : {"innodb_data_home_dir" /* NULL */, "no_such_variable",
                              "timestamp" /* session only */, "", "datadir; DROP DATABASE `tv``db`",
                              "datadir FROM DUAL UNION SELECT 1"})
        EXPECT_EQ("", t.variable(empty)) << empty;
    // The database still exists, so none of the DROP attempts above ran.
    EXPECT_EQ("1", root.value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                              "SCHEMA_NAME = 'tv`db'"));

    /* The agent's unlocking writes QUIT and END at once: one END comes back. */
    u32 both[2] = {htonl(HELPER_QUIT), htonl(HELPER_END)};
    // Both words go in one write. The helper answers QUIT with END and ends without reading the
    // trailing END.
    ASSERT_EQ(8, write(t.req(), both, sizeof both));
    t.expectEnd();
    EXPECT_TRUE(t.answerPipeCloses());
    EXPECT_EQ(0, t.exitStatus());
    bool quit;
    // The log must end with the QUIT record written by endLog.
    t.logs(&quit);
    EXPECT_TRUE(quit);
}

TEST(Tavrik, InstanceXmlListsDatabasesAndTables)
{
    ASSERT_NE(nullptr, db());
    Root root;
    root.run("CREATE DATABASE tv_xml");
    // The table name holds characters that must be escaped in the XML.
    root.run("CREATE TABLE tv_xml.`a<b&c` (x INT) ENGINE=MyISAM");
    root.run("CREATE TABLE tv_xml.plain (x INT) ENGINE=InnoDB");
    root.run("CREATE DATABASE tv_empty");
    Tavrik t(socketEnv());
    ASSERT_TRUE(t.ready());
    t.send(HELPER_GET_INSTANCE_XML);
    std::string xml = t.readString();
    t.expectEnd();

    // The root element starts the answer and carries no truncated attribute.
    EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mysqlInstance>\n")) << xml;
    // The NULL innodb_data_home_dir appears as an empty element. tv_empty appears with no tables,
    // and the system database mysql is listed as well.
    for (std::string part : {"<variable name=\"datadir\">" + db()->dataDir + "</variable>",
                             std::string("<variable name=\"innodb_data_home_dir\"></variable>"),
                             std::string("<database><name>tv_xml</name>\n"
                                         "    <table><name>a&lt;b&amp;c</name><type>MyISAM</type>"
                                         "</table>\n"
                                         "    <table><name>plain</name><type>InnoDB</type></table>\n"
                                         "  </database>"),
                             std::string("<database><name>tv_empty</name>\n  </database>"),
                             std::string("<database><name>mysql</name>")})
        EXPECT_NE(std::string::npos, xml.find(part)) << part << "\n" << xml;
    EXPECT_EQ(std::string::npos, xml.find("information_schema"));
    // The closing tag is the last thing in the answer.
    EXPECT_EQ(xml.size() - strlen("</mysqlInstance>\n"), xml.rfind("</mysqlInstance>\n"));
    t.send(HELPER_QUIT);
    t.expectEnd();
    EXPECT_EQ(0, t.exitStatus());
}

TEST(Tavrik, FlushClosesTheServersTables)
{
    ASSERT_NE(nullptr, db());
    Root root;
    // Counts the open tables of tv_flush as seen by root. It returns -1 on any failure so that the
    // count checks fail.
    auto openTables = [&] {
        std::string why;
        EXPECT_EQ(0, runSql(root.m, "SELECT 1", &why)) << why;
        if (mysql_query(root.m, "SHOW OPEN TABLES FROM tv_flush") != 0)
            return (my_ulonglong)-1;
        MYSQL_RES *res = mysql_store_result(root.m);
        my_ulonglong n = res ? mysql_num_rows(res) : (my_ulonglong)-1;
        if (res)
            mysql_free_result(res);
        return n;
    };
    root.run("CREATE DATABASE tv_flush");
    root.run("CREATE TABLE tv_flush.t (x INT) ENGINE=MyISAM");
    root.run("INSERT INTO tv_flush.t VALUES (1)");
    // The SELECT opens the table, so the count is 1 before the flush.
    root.run("SELECT * FROM tv_flush.t");
    ASSERT_EQ(1u, openTables());
    Tavrik t(socketEnv());
    ASSERT_TRUE(t.ready());
    t.send(HELPER_FLUSH);
    t.expectEnd();
    // END arrives only after the flush statement has finished.
    EXPECT_EQ(0u, openTables());
}

/* After LOCK another connection's INSERT waits until the helper ends,
 * whether by QUIT or by end of file on its request pipe. */
TEST(Tavrik, LockHoldsWritersUntilTheHelperEnds)
{
    ASSERT_NE(nullptr, db());
    Root root;
    root.run("CREATE DATABASE IF NOT EXISTS tv_lock");
    root.run("CREATE TABLE IF NOT EXISTS tv_lock.t (x INT) ENGINE=InnoDB");
    // The same check runs twice: the helper ends by QUIT the first time and by end of file the
    // second time.
    for (bool byQuit : {true, false}) {
        SCOPED_TRACE(byQuit ? "QUIT" : "end of file");
        root.run("DELETE FROM tv_lock.t");
        Tavrik t(socketEnv());
        ASSERT_TRUE(t.ready());
        t.send(HELPER_LOCK);
        t.expectEnd();

        // The value stays -1 until the writer's statement returns, and 0 means it succeeded.
        std::atomic<int> insert(-1);
        std::thread writer([&] {
            std::string why;
            MYSQL *m = connectMariaDb(*db(), "root", nullptr, &why);
            if (m == nullptr)
                return;
            // A 60-second wait outlasts the polling below, which is at most 500 × 20 ms = 10 s.
            runSql(m, "SET SESSION lock_wait_timeout = 60", &why);
            insert = runSql(m, "INSERT INTO tv_lock.t VALUES (42) /* tv-writer */", &why);
            mysql_close(m);
        });
        /* The writer is seen waiting for the lock before anything is released. */
        std::string waiting;
        // Polls until the marked INSERT shows in a waiting state in the process list.
        for (int i = 0; i < 500 && waiting != "1"; i++) {
            usleep(20000);
            waiting = root.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                 "INFO LIKE 'INSERT INTO tv_lock.t%tv-writer%' AND "
                                 "STATE LIKE 'Waiting%'");
        }
        EXPECT_EQ("1", waiting);
        // The INSERT has not finished while the lock is held.
        EXPECT_EQ(-1, insert.load());

        if (byQuit) {
            t.send(HELPER_QUIT);
            t.expectEnd();
        } else {
            // Closing the request pipe gives the helper end of file. It then returns 0 and closes
            // its connection, which releases the lock.
            closeFd(&t.g.hp.request);
        }
        writer.join();
        // The blocked INSERT completed once the lock was released.
        EXPECT_EQ(0, insert.load());
        EXPECT_EQ("1", root.value("SELECT COUNT(*) FROM tv_lock.t WHERE x = 42"));
        EXPECT_EQ(0, t.exitStatus());
    }
}

/* Without an error word in the protocol, a failed flush or lock (and a
 * request the helper does not know) ends the helper unanswered. */
TEST(Tavrik, FailuresEndTheHelperWithoutAnswering)
{
    ASSERT_NE(nullptr, db());
    Root root;
    // A user with only SELECT lacks RELOAD, so both FLUSH statements fail with a message naming
    // it.
    root.run("CREATE USER IF NOT EXISTS 'tv_noreload'@'localhost'");
    root.run("GRANT SELECT ON *.* TO 'tv_noreload'@'localhost'");
    static const struct {
        u32 code;
        const char *user;
        const char *logged;
    } cases[] = {
        {HELPER_FLUSH, "tv_noreload", "RELOAD"},
        {HELPER_LOCK, "tv_noreload", "RELOAD"},
        {0xedf9e8efu, "root", "unknown request code 0xedf9e8ef"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        Tavrik t(socketEnv(c.user));
        ASSERT_TRUE(t.ready());
        t.send(c.code);
        // No END or any other word comes back. The helper exits with 1, logs an error (level 0)
        // and still closes its log with QUIT.
        EXPECT_TRUE(t.answerPipeCloses());
        EXPECT_EQ(1, t.exitStatus());
        bool quit;
        auto logs = t.logs(&quit);
        EXPECT_TRUE(hasRecord(logs, 0, c.logged)) << t.logBytes;
        EXPECT_TRUE(quit);
    }
}

/* A table held by another session cannot make LOCK wait for ever.  (The
 * test build of tavrik, whose wait can be made short.)  The server gives
 * up no sooner than the session's lock wait: a helper that honours the
 * variable's second gives up within [1 s, the default wait), one that
 * ignores it only after the default wait. */
TEST(Tavrik, LockGivesUpAfterTheLockWaitTimeOut)
{
    ASSERT_NE(nullptr, db());
    Root root;
    root.run("CREATE DATABASE IF NOT EXISTS tv_wait");
    root.run("CREATE TABLE IF NOT EXISTS tv_wait.t (x INT) ENGINE=MyISAM");
    Root holder;
    // The write lock held on another connection makes FLUSH TABLES WITH READ LOCK wait.
    holder.run("LOCK TABLES tv_wait.t WRITE");

    std::vector<std::string> env = socketEnv();
    // Only the test build reads this variable, and it sets a 1-second lock wait.
    env.push_back(TAVRIK_LOCK_WAIT_ENV "=1");
    Tavrik t(env, TAVRIK_TESTSWITCH_PATH);
    ASSERT_TRUE(t.ready());
    const auto asked = std::chrono::steady_clock::now();
    t.send(HELPER_LOCK);
    EXPECT_TRUE(t.answerPipeCloses());
    const long long waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    // With a 1-second wait and the default of 30, the time must land in [1000 ms, 30000 ms).
    EXPECT_GE(waitedMs, 1000);
    EXPECT_LT(waitedMs, TAVRIK_DEFAULT_LOCK_WAIT * 1000LL)
        << "the lock waited the installed default: the variable was not honoured";
    EXPECT_EQ(1, t.exitStatus());
    bool quit;
    // The error record carries the server's time-out message.
    EXPECT_TRUE(hasRecord(t.logs(&quit), 0, "Lock wait timeout")) << t.logBytes;

    /* Nothing of the attempt stays behind once the table is free. */
    holder.run("UNLOCK TABLES");
    // With the helper gone, this INSERT gets a 5-second wait. It must succeed, which shows that no
    // read lock outlived the helper.
    root.run("SET SESSION lock_wait_timeout = 5");
    root.run("INSERT INTO tv_wait.t VALUES (1)");
}

TEST(Tavrik, ConnectsByTcpAndWipesThePassword)
{
    ASSERT_NE(nullptr, db());
    const std::string secret = "S3cret-pw-xyz";
    Root root;
    root.run("CREATE USER IF NOT EXISTS 'tv_tcp'@'127.0.0.1' IDENTIFIED BY '" + secret + "'");
    root.run("GRANT SELECT ON *.* TO 'tv_tcp'@'127.0.0.1'");

    std::vector<std::string> env = {std::string(KV_OPT_HOST_NAME) + "=127.0.0.1",
                                    std::string(KV_OPT_PORT_NUM) + "=" + std::to_string(db()->port),
                                    std::string(KV_OPT_USER_NAME) + "=tv_tcp",
                                    std::string(KV_OPT_PASSWORD) + "=" + secret};
    Tavrik t(env);
    ASSERT_TRUE(t.ready());
    // The helper's environment is read while it runs, after READY. The user entry stays, but the
    // password bytes are gone.
    std::string environ = readFile("/proc/" + std::to_string(t.g.hp.pid) + "/environ");
    EXPECT_NE(std::string::npos, environ.find("KV_OPT_USER_NAME=tv_tcp"));
    EXPECT_EQ(std::string::npos, environ.find(secret));
    EXPECT_EQ("1", root.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                              "USER = 'tv_tcp' AND HOST LIKE '127.0.0.1:%'"));
    EXPECT_EQ(0, t.query("SELECT 1"));
    t.send(HELPER_QUIT);
    t.expectEnd();
    EXPECT_EQ(0, t.exitStatus());
    bool quit;
    // The debug record from connecting (level 3) includes the host information.
    EXPECT_TRUE(hasRecord(t.logs(&quit), 3, "via TCP/IP")) << t.logBytes;
    EXPECT_EQ(std::string::npos, t.logBytes.find(secret));

    /* A wrong password: no READY, an error record without the password. */
    env.back() = std::string(KV_OPT_PASSWORD) + "=wrong-pw-123";
    Tavrik bad(env);
    // The connection fails, so READY never comes and the pipe simply closes.
    EXPECT_TRUE(bad.answerPipeCloses());
    EXPECT_EQ(1, bad.exitStatus());
    auto logs = bad.logs(&quit);
    EXPECT_TRUE(hasRecord(logs, 0, "Access denied")) << bad.logBytes;
    EXPECT_TRUE(quit);
    EXPECT_EQ(std::string::npos, bad.logBytes.find("wrong-pw-123"));
}
