// MySQL instances against a private MariaDB server through the real
// tavrik: the lock really holds writers off, the unlock and the stop really
// release it, over the socket and over TCP, and every helper and logger is
// gone afterwards.  One ctest test: the cases share the server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <mysqld_error.h>

#include "agent/machine/mysql.h"
#include "agent/machine/tests/mysqltest.h"
#include "logcapture.h"
#include "mariadbsession.h"

namespace {

/* Children of the test process other than the server. */
std::vector<int> helperProcesses()
{
    std::vector<int> pids = childProcesses();
    pids.erase(std::remove(pids.begin(), pids.end(), (int)testMariaDb()->pid), pids.end());
    return pids;
}

/* The MySQL error number of an INSERT that waits at most a second for its
 * table's lock; 0 when it went in. */
unsigned insertRow(MariaDbRoot &s)
{
    if (mysql_query(s.m, "SET SESSION lock_wait_timeout = 1") != 0)
        return mysql_errno(s.m);
    return mysql_query(s.m, "INSERT INTO kvtest.rows VALUES (1)") == 0 ? 0 : mysql_errno(s.m);
}

/* Retries the INSERT until it goes in (at most about 60 s): the server
 * drops a helper's session a moment after the helper ends. */
unsigned insertOnceReleased(MariaDbRoot &s)
{
    unsigned err = 0;
    for (int i = 0; i < 60 && (err = insertRow(s)) == ER_LOCK_WAIT_TIMEOUT; i++)
        ;
    return err;
}

class MySQLMariaDb : public testing::Test {
protected:
    HelperLibDir lib{TAVRIK_PATH};

    static void SetUpTestSuite()
    {
        if (testMariaDb() == nullptr)
            return;
        MariaDbRoot s;
        s.run("CREATE DATABASE IF NOT EXISTS kvtest");
        s.run("CREATE TABLE IF NOT EXISTS kvtest.rows (x INT) ENGINE=InnoDB");
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, testMariaDb());
        ASSERT_NE('\0', lib.opts.libdir[0]);
        ASSERT_EQ(std::vector<int>(), helperProcesses());
        /* A wait that hangs (a helper that never ends, a lock never
         * released) ends the test process instead of holding the run. */
        alarm(180);
    }
    void TearDown() override { alarm(0); }

    static MYSQLInstance *bySocket(const char *password = "")
    {
        return makeInstance("root", password, 1, "", testMariaDb()->socketPath.c_str());
    }
    static MYSQLInstance *byTcp()
    {
        return makeInstance("root", "", MYSQL_SOCKET_TYPE_TCP, std::to_string(testMariaDb()->port).c_str(),
                            testMariaDb()->host.c_str());
    }
};

std::vector<std::string> peerLines(const LogCapture &log)
{
    std::vector<std::string> v;
    for (auto &l : log.all())
        if (l.first <= LOG_LEVEL_INFO)
            v.push_back(l.second);
    return v;
}

TEST_F(MySQLMariaDb, OneInstanceHoldsWritersOffUntilUnlocked)
{
    MariaDbRoot other;
    MYSQLInstance *m = bySocket();
    LogCapture log;
    for (int round = 0; round < 3; round++)
        EXPECT_EQ(0, flushMySQLInstances(&m, 1));
    EXPECT_EQ(0, lockMySQLInstances(&m, 1));
    EXPECT_EQ(ER_LOCK_WAIT_TIMEOUT, insertRow(other));

    const int helper = m->helperPid, logger = m->loggerPid;
    EXPECT_EQ(0, unlockMySQLInstances(&m, 1));
    EXPECT_EQ(0u, insertOnceReleased(other));
    EXPECT_EQ((std::vector<std::string>{"Flushed 1 MySQL instances.", "Flushed 1 MySQL instances.",
                                        "Flushed 1 MySQL instances.", "Locked 1 MySQL instances.",
                                        "Unlocked 1 MySQL instances."}),
              peerLines(log));

    ASSERT_GT(helper, 0);
    ASSERT_GT(logger, 0);
    EXPECT_EQ(0, freeMYSQLInstance(m));
    EXPECT_TRUE(processGone(helper));
    EXPECT_TRUE(processGone(logger));
    EXPECT_EQ(std::vector<int>(), helperProcesses());
}

TEST_F(MySQLMariaDb, SocketTcpAndWrongPasswordThenFreedWithoutUnlock)
{
    MariaDbRoot other;
    other.run("INSTALL SONAME 'metadata_lock_info'");
    MYSQLInstance *list[] = {bySocket(), byTcp(), bySocket("wrong-password")};
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; round++)
        EXPECT_EQ(0, flushMySQLInstances(list, 3));
    EXPECT_EQ(0, lockMySQLInstances(list, 3));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ((std::vector<std::string>{"Failed to start MySQL helper[2].", "Flushed 2 MySQL instances.",
                                        "Flushed 2 MySQL instances.", "Flushed 2 MySQL instances.",
                                        "Locked 2 MySQL instances."}),
              peerLines(log));
    EXPECT_EQ(std::string::npos, out.find("wrong-password"));
    EXPECT_EQ(1u, list[2]->failed);
    EXPECT_EQ(0, list[2]->loggerPid);
    /* The two helpers and their loggers, and nothing of the third. */
    std::vector<int> running = helperProcesses();
    std::sort(running.begin(), running.end());
    std::vector<int> expected = {list[0]->helperPid, list[0]->loggerPid, list[1]->helperPid, list[1]->loggerPid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, running);

    /* One session by TCP (the test's own is on the socket), and two
     * sessions holding the global read lock. */
    EXPECT_EQ("1", other.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE HOST LIKE '127.0.0.1:%'"));
    EXPECT_EQ("2", other.value("SELECT COUNT(DISTINCT THREAD_ID) FROM information_schema.METADATA_LOCK_INFO "
                               "WHERE LOCK_MODE LIKE 'MDL_BACKUP_FTWRL%'"));
    EXPECT_EQ(ER_LOCK_WAIT_TIMEOUT, insertRow(other));

    /* As after a failed snapshot: freed in order without an unlock.  Each
     * helper ends at the end of its request pipe; the second one's lock
     * holds until it goes. */
    const int helpers[] = {list[0]->helperPid, list[1]->helperPid};
    EXPECT_EQ(0, freeMYSQLInstance(list[0]));
    EXPECT_TRUE(processGone(helpers[0]));
    EXPECT_EQ(ER_LOCK_WAIT_TIMEOUT, insertRow(other));
    EXPECT_EQ(0, freeMYSQLInstance(list[1]));
    EXPECT_EQ(0, freeMYSQLInstance(list[2]));
    EXPECT_TRUE(processGone(helpers[1]));
    EXPECT_EQ(0u, insertOnceReleased(other));
    EXPECT_EQ(std::vector<int>(), helperProcesses());
    other.run("UNINSTALL SONAME 'metadata_lock_info'");
}

TEST_F(MySQLMariaDb, InstanceXmlFromTheServerThenNothingLeft)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    const int fds = openDescriptorCount();
    MYSQLInstance *m = bySocket();
    char *xml = nullptr;
    ASSERT_EQ(0, getMySQLInstanceXML(m, &xml, sv[0]));
    ASSERT_NE(nullptr, xml);
    const std::string text = xml;
    free(xml);
    EXPECT_EQ(0u, text.find('<'));
    EXPECT_NE(std::string::npos, text.find("<variable name=\"datadir\">" + testMariaDb()->dataDir + "</variable>")) << text;
    EXPECT_NE(std::string::npos, text.find("<name>kvtest</name>")) << text;
    EXPECT_EQ(0u, m->started);
    EXPECT_EQ(fds, openDescriptorCount());
    EXPECT_EQ(std::vector<int>(), helperProcesses());

    /* The instance flushes afterwards with a helper of its own. */
    LogCapture log;
    EXPECT_EQ(0, flushMySQLInstances(&m, 1));
    EXPECT_TRUE(log.contains("Flushed 1 MySQL instances."));
    EXPECT_EQ(0, freeMYSQLInstance(m));
    EXPECT_EQ(std::vector<int>(), helperProcesses());
    close(sv[0]);
    close(sv[1]);
}

TEST_F(MySQLMariaDb, VariablesForDiscovery)
{
    MYSQLInstance *m = bySocket();
    ASSERT_EQ(0, startMySQLHelper(m));
    m->started = 1;
    char *dataDir = nullptr, *innodbData = nullptr, *innodbLog = nullptr;
    ASSERT_EQ(0, getMySQLVariable(m, "datadir", &dataDir));
    ASSERT_EQ(0, getMySQLVariable(m, "innodb_data_home_dir", &innodbData));
    ASSERT_EQ(0, getMySQLVariable(m, "innodb_log_group_home_dir", &innodbLog));
    EXPECT_EQ(testMariaDb()->dataDir, dataDir);
    char *expected = realpath(testMariaDb()->dataDir.c_str(), nullptr);
    ASSERT_NE(nullptr, expected);
    for (const char *setting : {(const char *)nullptr, (const char *)innodbData, (const char *)innodbLog}) {
        char *resolved = resolveMySQLPath(dataDir, setting);
        EXPECT_STREQ(expected, resolved) << (setting ? setting : "(none)");
        free(resolved);
    }
    free(expected);
    free(dataDir);
    free(innodbData);
    free(innodbLog);
    EXPECT_EQ(0, freeMYSQLInstance(m));
    EXPECT_EQ(std::vector<int>(), helperProcesses());
}

}  // namespace
