/*
 * A running MySQL server with its data on the device being backed up:
 * the server is found by its program (/proc/<pid>/exe), its data
 * directory by its command line or the defaults file it names, and the
 * directory is on the device when its file system's device number is the
 * node's.  Run over a fake /proc in a temporary directory, with block
 * nodes made for the directory's own file system and for another one.
 */
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/requests/backuprequest.h"
#include "tempdir.h"

namespace {

void writeFile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

/* A command line as /proc/<pid>/cmdline holds it: NUL after each argument. */
std::string cmdline(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += a + std::string(1, '\0');
    return s;
}

class RunningMySQL : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "block nodes need root";
        ASSERT_FALSE(t.path.empty());
        struct stat st;
        ASSERT_EQ(0, stat(t.path.c_str(), &st));
        dev = t / "dev";
        other = t / "other";
        ASSERT_EQ(0, mknod(dev.c_str(), S_IFBLK | 0600, st.st_dev));
        ASSERT_EQ(0, mknod(other.c_str(), S_IFBLK | 0600, makedev(major(st.st_dev) + 1, minor(st.st_dev))));
        data = t / "data";
        ASSERT_EQ(0, mkdir(data.c_str(), 0700));
        writeFile(t / "on.cnf", "[mysqld]\nport=3306\ndatadir=" + data + "\n");
        writeFile(t / "none.cnf", "[mysqld]\nport=3306\n");
        writeFile(t / "empty.cnf", "[mysqld]\ndatadir=\n");
        ASSERT_EQ(0, mkdir((t / "bin").c_str(), 0700));
        for (const char *prog : {"mysqld", "mariadbd", "mysqld-helper"})
            writeFile(t / "bin" + "/" + prog, "");
    }
    TempDir t{"runningmysql"};
    std::string dev, other, data;
};

TEST_F(RunningMySQL, DataDirectoryFromCommandLineOrDefaultsFile)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool otherDevice;
        bool onDevice;
    } cases[] = {
        {"--datadir on the device", {"/usr/sbin/mysqld", "--datadir=" + data}, false, true},
        {"--datadir on another device", {"/usr/sbin/mysqld", "--datadir=" + data}, true, false},
        {"empty --datadir", {"/usr/sbin/mysqld", "--datadir="}, false, false},
        {"--datadir that does not exist", {"mysqld", "--datadir=" + t / "gone"}, false, false},
        {"defaults file names it", {"mysqld", "--defaults-file=" + t / "on.cnf"}, false, true},
        {"defaults file without datadir", {"mysqld", "--defaults-file=" + t / "none.cnf"}, false, false},
        {"defaults file with an empty datadir", {"mysqld", "--defaults-file=" + t / "empty.cnf"}, false, false},
        {"the last defaults file counts",
         {"mysqld", "--defaults-file=" + t / "on.cnf", "--defaults-file=" + t / "none.cnf"}, false, false},
        {"--datadir elsewhere, defaults file on the device",
         {"mysqld", "--datadir=/proc", "--defaults-file=" + t / "on.cnf"}, false, true},
        {"missing defaults file", {"mysqld", "--defaults-file=" + t / "gone.cnf"}, false, false},
        {"nothing named", {"mysqld", "--port=3306"}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(t / "cmdline", cmdline(c.args));
        EXPECT_EQ(c.onDevice, isMySQLDataOnDevice((t / "cmdline").c_str(), (c.otherDevice ? other : dev).c_str()));
    }
    EXPECT_FALSE(isMySQLDataOnDevice((t / "no-such-cmdline").c_str(), dev.c_str()));
}

TEST_F(RunningMySQL, OnlyServerProgramsAreAsked)
{
    /* A /proc entry: its exe link and its command line. */
    struct Entry {
        const char *name;
        std::string exe;  /* link target; a missing file makes a dangling link */
        std::vector<std::string> args;
    };
    const std::vector<std::string> onDevice = {"mysqld", "--datadir=" + data};
    const Entry helper{"101", t / "bin/mysqld-helper", onDevice};
    const Entry dangling{"102", t / "gone/mysqld", onDevice};
    const Entry elsewhere{"103", t / "bin/mysqld", {"mysqld", "--datadir=/proc"}};
    const Entry server{"104", t / "bin/mysqld", onDevice};
    const Entry mariadb{"105", t / "bin/mariadbd", onDevice};
    const Entry notAPid{"self", t / "bin/mysqld", onDevice};
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        bool found;
    } cases[] = {
        {"no server program", {helper, dangling, notAPid}, false},
        {"a server with its data elsewhere", {helper, elsewhere}, false},
        {"a server with its data on the device", {helper, elsewhere, server}, true},
        {"MariaDB's server program", {mariadb}, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string proc = t / ("proc" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(proc.c_str(), 0700));
        for (const Entry &e : c.entries) {
            std::string dir = proc + "/" + e.name;
            ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
            ASSERT_EQ(0, symlink(e.exe.c_str(), (dir + "/exe").c_str()));
            writeFile(dir + "/cmdline", cmdline(e.args));
        }
        EXPECT_EQ(c.found, findRunningMySQL(dev.c_str(), proc.c_str()));
        EXPECT_FALSE(findRunningMySQL(other.c_str(), proc.c_str()));
    }
}

}  // namespace
