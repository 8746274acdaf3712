/*
 * The helper client through the real tavrik against a private MariaDB
 * server: every statement the tool sends does what it says, also for
 * names holding back quotes.
 */
#include <gtest/gtest.h>

#include "dbrestore/helperclient.h"
#include "dbtest.h"
#include "mariadbserver.h"
#include "tempdir.h"

namespace {

const MariaDbServer *db()
{
    std::string why;
    const MariaDbServer *s = sharedMariaDbServer(&why);
    if (s == nullptr)
        ADD_FAILURE() << "no MariaDB server: " << why;
    return s;
}

/* The real tavrik first on PATH, connected to the shared server as root;
 * at the end it is told to quit and must end with its logger. */
class LiveHelper {
public:
    TempDir dir{"dbr-tavrik"};
    MYSQLInstance inst = {};
    MYSQL *root = nullptr;

    // Without a server the constructor stops at once. root stays null, which every test asserts
    // on, and oldPath stays empty, which tells the destructor that PATH was never changed.
    LiveHelper()
    {
        const MariaDbServer *s = db();
        if (s == nullptr)
            return;
        EXPECT_EQ(0, symlink(TAVRIK_PATH, (dir / "tavrik").c_str()));
        const char *path = getenv("PATH");
        oldPath = path ? path : "/usr/bin:/bin";
        // The temporary folder goes in front of PATH so that connectHelper, which finds tavrik
        // through PATH, starts the symlinked build rather than any installed one.
        setenv("PATH", (dir.path + ":" + oldPath).c_str(), 1);
        inst.user = "root";
        inst.hostOrSocket = s->socketPath.c_str();
        // Socket type "1" hands hostOrSocket to the helper as a socket name, which the
        // HelperEnvironment case of the client tests checks.
        inst.socketType = "1";
        EXPECT_EQ(0, connectHelper(&inst));
        std::string why;
        // A second root connection, apart from the helper. sql() and value() use it to set up
        // tables and to check what the helper's statements did.
        root = connectMariaDb(*s, "root", nullptr, &why);
        EXPECT_NE(nullptr, root) << why;
    }
    // The direct connection closes first. The helper is told to quit only if it was started, and
    // then every child but the server, the helper and its logger included, must end within the
    // limit of 120.
    ~LiveHelper()
    {
        if (root != nullptr)
            mysql_close(root);
        if (inst.helperPid > 0) {
            EXPECT_EQ(0, quitHelper(&inst));
            std::string left;
            EXPECT_TRUE(waitForChildren({db()->pid}, 120, &left)) << left;
        }
        // oldPath is empty only when the constructor returned early, since otherwise it holds PATH
        // or the fallback "/usr/bin:/bin".
        if (!oldPath.empty())
            setenv("PATH", oldPath.c_str(), 1);
    }
    void sql(const std::string &statement)
    {
        std::string why;
        EXPECT_EQ(0, runSql(root, statement, &why)) << why;
    }
    std::string value(const std::string &statement)
    {
        std::string v, why;
        EXPECT_EQ(0, querySingle(root, statement, &v, &why)) << why;
        return v;
    }

private:
    std::string oldPath;
};

TEST(HelperWithMariaDb, StatementsOnNamesWithBackQuotes)
{
    LiveHelper h;
    ASSERT_NE(nullptr, h.root);
    // The raw names go to the client, which doubles each back quote inside the quoting. So
    // "we`ird" becomes `we``ird` and "t``x" becomes `t````x`, the forms written by hand in the SQL
    // below.
    const char *database = "we`ird";
    const char *table = "t``x";
    s32 error = -1;
    ASSERT_EQ(0, createDatabase(&h.inst, database, &error));
    EXPECT_EQ(0, error);
    // A second create of the same database must still report error 0 and return 0.
    ASSERT_EQ(0, createDatabase(&h.inst, database, &error));   /* IF NOT EXISTS */
    EXPECT_EQ(0, error);
    h.sql("CREATE TABLE `we``ird`.`t````x` (a INT PRIMARY KEY, b CHAR(8)) ENGINE=MyISAM");
    h.sql("INSERT INTO `we``ird`.`t````x` VALUES (1,'a'),(2,'b'),(3,'c')");

    EXPECT_EQ(0, disableForeignKeyChecks(&h.inst));
    EXPECT_EQ(0, enableForeignKeyChecks(&h.inst));
    EXPECT_EQ(0, repairTable(&h.inst, database, table));
    s32 count = -1;
    ASSERT_EQ(0, getRowCount(&h.inst, database, table, &count));
    EXPECT_EQ(3, count);

    // The rename moves the data under the new name. Afterwards the old name no longer exists, so
    // counting it fails with the server's number 1146, and a move from it returns 0 with 1146 left
    // in error.
    ASSERT_EQ(0, moveTable(&h.inst, database, table, database, "n`ew", &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ("3", h.value("SELECT COUNT(*) FROM `we``ird`.`n``ew`"));
    {
        StdoutCapture out;
        EXPECT_EQ(1, getRowCount(&h.inst, database, table, &count));
        EXPECT_EQ("Failed to count rows of table 'we`ird.t``x' (1146).\n", out.text());
    }
    /* No such table: the server's number, for the caller to judge. */
    ASSERT_EQ(0, moveTable(&h.inst, database, table, database, "other", &error));
    EXPECT_EQ(1146, error);

    ASSERT_EQ(0, dropTable(&h.inst, database, "n`ew", &error));
    EXPECT_EQ(0, error);
    // Here the name is a string value, not an identifier, so its back quote is written once.
    EXPECT_EQ("0", h.value("SELECT COUNT(*) FROM information_schema.TABLES "
                           "WHERE TABLE_SCHEMA = 'we`ird'"));
    // Dropping the same table a second time must still give error 0.
    ASSERT_EQ(0, dropTable(&h.inst, database, "n`ew", &error));   /* IF EXISTS */
    EXPECT_EQ(0, error);
    h.sql("DROP DATABASE `we``ird`");
}

TEST(HelperWithMariaDb, BaseDirIsTheServers)
{
    LiveHelper h;
    ASSERT_NE(nullptr, h.root);
    char *baseDir = nullptr;
    // getBaseDir hands back an allocated string that the caller frees. It must equal the server's
    // own @@basedir and must not be empty.
    ASSERT_EQ(0, getBaseDir(&h.inst, &baseDir));
    EXPECT_EQ(h.value("SELECT @@basedir"), baseDir);
    EXPECT_NE('\0', baseDir[0]);
    free(baseDir);
}

TEST(HelperWithMariaDb, RepairOverGarbageIndexFails)
{
    LiveHelper h;
    ASSERT_NE(nullptr, h.root);
    h.sql("CREATE DATABASE rep");
    h.sql("CREATE TABLE rep.g (a INT PRIMARY KEY) ENGINE=MyISAM");
    h.sql("INSERT INTO rep.g VALUES (1),(2),(3)");
    // FLUSH TABLES makes the server close the table's files. The index written next, 8192 bytes of
    // 'x', is then what REPAIR reads, and the repair fails with the server's number 1105.
    h.sql("FLUSH TABLES");
    writeFile(db()->dataDir + "rep/g.MYI", std::string(8192, 'x'));
    {
        StdoutCapture out;
        EXPECT_EQ(1, repairTable(&h.inst, "rep", "g"));
        EXPECT_EQ("Failed rebuild indexes on table 'rep.g' (1105).\n", out.text());
    }
    h.sql("DROP DATABASE rep");
}

}  // namespace
