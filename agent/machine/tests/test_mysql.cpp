// MySQL instances against the scripted helper fake_tavrik, run by the
// agent from a private library directory: what the helper is given, what
// the logger keeps, the counts and failures of flush, lock and unlock, the
// XML request under its keep-alive, variables, paths and the request
// reader.  tests/mariadb/ runs the same code against a real server.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent/conn/children.h"
#include "agent/machine/mysql.h"
#include "agent/proto/protocol.h"
#include "logcapture.h"
#include "mysqltest.h"
#include "runtime/buffer.h"
#include "runtime/helperpipe.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

// Each test gets a helper library directory and a scratch directory for the helper's records and
// trigger files; SetUp refuses to begin while child processes from earlier tests remain, so the
// childProcesses checks at the end of a test measure only that test.
class MySQLHelper : public testing::Test {
protected:
    // Directory from which the agent executes the helper under the name tavrik; its opts are
    // handed to the agent, and one case removes the program to make execution fail.
    HelperLibDir lib{FAKE_TAVRIK_PATH};
    // Scratch directory: scripts record into files here, and waitfile steps wait for files that
    // touch creates here.
    TempDir work{"mysqlwork"};

    void SetUp() override
    {
        // An empty libdir would leave every test without a helper to run, so the test stops before
        // it starts anything.
        ASSERT_NE('\0', lib.opts.libdir[0]);
        // Leftover children would make every later childProcesses().empty() check fail for a
        // reason outside this test.
        ASSERT_TRUE(childProcesses().empty());
        /* A wait that hangs (a helper or logger that never ends) ends the
         * test process instead of holding the run. */
        alarm(120);
    }
    void TearDown() override
    {
        // Cancels the 120 s alarm so it cannot fire during a later test.
        alarm(0);
        // The global script and record names are cleared after every test, so a later test never
        // runs an earlier test's script.
        for (const char *v : {"FAKE_TAVRIK_SCRIPT", "FAKE_TAVRIK_RECORD"})
            unsetenv(v);
        // Per-user names vary by test, so script remembers each one it sets and they are cleared
        // here.
        for (const std::string &v : perUser_)
            unsetenv(v.c_str());
    }

    /* The script of every helper, or with user that of the helpers
     * connecting as user; what they read goes to record file name. */
    void script(const std::string &steps, const std::string &user = "", const std::string &record = "record")
    {
        // With user "bad" the variables become FAKE_TAVRIK_SCRIPT_bad and FAKE_TAVRIK_RECORD_bad,
        // which apply only to helpers connecting as that user.
        std::string suffix = user.empty() ? "" : "_" + user;
        // The last argument 1 overwrites a value left by an earlier script call in the same test.
        setenv(("FAKE_TAVRIK_SCRIPT" + suffix).c_str(), steps.c_str(), 1);
        // The record path is absolute, inside work, so it does not depend on the helper's working
        // directory.
        setenv(("FAKE_TAVRIK_RECORD" + suffix).c_str(), (work / record).c_str(), 1);
        // Only per-user names are remembered; TearDown clears the two global names anyway.
        if (!user.empty()) {
            perUser_.push_back("FAKE_TAVRIK_SCRIPT" + suffix);
            perUser_.push_back("FAKE_TAVRIK_RECORD" + suffix);
        }
    }
    // Lines of a record file in order; a record that was never written gives an empty vector,
    // because the stream fails to open and the loop never runs.
    std::vector<std::string> recorded(const std::string &record = "record")
    {
        std::ifstream in(work / record);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Creating the file releases a helper blocked on a waitfile step naming it.
    void touch(const std::string &name) { std::ofstream(work / name) << "go"; }

private:
    // Per-user variable names set by script, unset in TearDown.
    std::vector<std::string> perUser_;
};

/* A helper that answers READY and then waits for the request pipe. */
const char WAITING_HELPER[] = "send READY\nexpect QUIT\nsend END";

// Turns the helper's "env:NAME=value" record lines into a map; the split is at the first '=', so
// "env:A=b=c" gives A mapped to "b=c".
std::map<std::string, std::string> envOf(const std::vector<std::string> &lines)
{
    std::map<std::string, std::string> env;
    for (const std::string &l : lines)
        if (l.compare(0, 4, "env:") == 0) {
            size_t eq = l.find('=');
            env[l.substr(4, eq - 4)] = l.substr(eq + 1);
        }
    return env;
}

// Collects the numbers of "fd:N" record lines, the descriptors the helper found open.
std::set<int> fdsOf(const std::vector<std::string> &lines)
{
    std::set<int> fds;
    for (const std::string &l : lines)
        if (l.compare(0, 3, "fd:") == 0)
            fds.insert(atoi(l.c_str() + 3));
    return fds;
}

/* "pipe:[ino]" and the like for each descriptor of pid. */
std::vector<std::string> descriptorTargets(int pid)
{
    // An empty result also means the process no longer exists, since its /proc directory then
    // cannot be opened.
    std::vector<std::string> targets;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return targets;
    // Skips the "." and ".." entries; every other entry is a descriptor number.
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char buf[PATH_MAX];
        // readlink does not terminate buf, so the string is built from the returned length n; one
        // byte is kept free in buf.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
        if (n > 0)
            targets.emplace_back(buf, (size_t)n);
    }
    closedir(d);
    return targets;
}

// Builds the text a /proc fd link shows for a pipe, so a descriptor of the test can be matched
// against another process's descriptors by inode.
std::string pipeName(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

std::string socketName(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return "socket:[" + std::to_string(st.st_ino) + "]";
}

/* Waits (at most 30 s) until pid holds none of forbidden; what it still
 * holds of them. */
std::vector<std::string> heldOf(int pid, const std::vector<std::string> &forbidden)
{
    std::vector<std::string> held;
    // 3000 rounds of 10 ms give the 30 s bound; the loop ends early once none of forbidden is
    // held, otherwise held keeps what the last round found.
    for (int i = 0; i < 3000; i++) {
        held.clear();
        for (const std::string &t : descriptorTargets(pid))
            if (std::find(forbidden.begin(), forbidden.end(), t) != forbidden.end())
                held.push_back(t);
        if (held.empty())
            break;
        usleep(10000);
    }
    return held;
}

// The helper script records its environment and open descriptors before READY, so once
// startMySQLHelper returns the record is complete.
TEST_F(MySQLHelper, HelperGetsOnlyItsConnectionAndItsThreeDescriptors)
{
    /* What the agent's own environment and descriptors hold must not
     * reach the helper. */
    setenv(KV_OPT_SOCKET_NAME, "/stale/socket", 1);
    // Stale connection settings in the agent's environment: whichever of them the instance does
    // not set must be absent from the helper's environment.
    setenv(KV_OPT_HOST_NAME, "stale-host", 1);
    // The socket pair and the lock file are opened without close-on-exec, so only the agent's own
    // closing keeps them from the helper.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int file = open((work / "agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    // Writes the helper's environment and descriptors to the record, answers READY, then waits for
    // QUIT.
    script("recordenv\nrecordfds\nsend READY\nexpect QUIT");

    // Only the type equal to MYSQL_SOCKET_TYPE_TCP is checked for host and port; every other type,
    // 0 and 7 among them, must pass where as the socket name.
    const struct {
        u32 socketType;
        const char *where;
    } cases[] = {{2, "127.0.0.1"}, {1, "/run/mysqld/mysqld.sock"}, {0, "/tmp/m.sock"}, {7, "/tmp/n.sock"}};
    for (const auto &c : cases) {
        SCOPED_TRACE("socketType " + std::to_string(c.socketType));
        // Removes the previous case's record so its lines are not read as this case's.
        unlink((work / "record").c_str());
        // A password with a space and a dash must reach the helper unchanged.
        MYSQLInstance *m = makeInstance("backup", "pw-1 x", c.socketType, "3307", c.where);
        ASSERT_NE(nullptr, m);
        // Returns only after the helper's first answer, which the script sends after its record
        // steps.
        ASSERT_EQ(0, startMySQLHelper(m));
        std::vector<std::string> lines = recorded();
        // The instance is freed before the checks, so a failed expectation leaves no running
        // helper behind.
        EXPECT_EQ(0, freeMYSQLInstance(m));

        std::map<std::string, std::string> env = envOf(lines);
        // In the TCP branch no socket name may appear; in every other branch neither host nor port
        // may appear, even though the agent's environment holds stale values for them.
        if (c.socketType == MYSQL_SOCKET_TYPE_TCP) {
            EXPECT_EQ(c.where, env[KV_OPT_HOST_NAME]);
            EXPECT_EQ("3307", env[KV_OPT_PORT_NUM]);
            EXPECT_EQ(0u, env.count(KV_OPT_SOCKET_NAME));
        } else {
            EXPECT_EQ(c.where, env[KV_OPT_SOCKET_NAME]);
            EXPECT_EQ(0u, env.count(KV_OPT_HOST_NAME));
            EXPECT_EQ(0u, env.count(KV_OPT_PORT_NUM));
        }
        EXPECT_EQ("backup", env[KV_OPT_USER_NAME]);
        EXPECT_EQ("pw-1 x", env[KV_OPT_PASSWORD]);

        // The three descriptor numbers the agent tells the helper in its environment; a set of
        // size 3 shows that all three differ.
        std::set<int> own = {atoi(env[KV_PROT_FDR].c_str()), atoi(env[KV_PROT_FDW].c_str()),
                             atoi(env[KV_PROT_LOG].c_str())};
        EXPECT_EQ(3u, own.size());
        std::set<int> fds = fdsOf(lines);
        for (int fd : own)
            EXPECT_EQ(1u, fds.count(fd)) << "descriptor " << fd << " of the helper is not open";
        // Beyond the standard descriptors 0 to 2, the helper may hold only its three own, so the
        // socket pair and lock file opened above must be missing.
        for (int fd : fds)
            EXPECT_TRUE(fd <= 2 || own.count(fd)) << "the helper holds descriptor " << fd;
    }
    // These two are not cleared by TearDown, so the test unsets them itself.
    unsetenv(KV_OPT_SOCKET_NAME);
    unsetenv(KV_OPT_HOST_NAME);
    close(sv[0]);
    close(sv[1]);
    close(file);
    // Every helper and logger of the four cases has been reaped by freeMYSQLInstance.
    EXPECT_TRUE(childProcesses().empty());
}

TEST_F(MySQLHelper, LoggersHoldNoOtherInstancesPipesSocketOrLockFile)
{
    int sock, peer;
    // A TCP connection standing for the server connection, which no logger may keep open.
    ASSERT_EQ(0, tcpPair(&sock, &peer));
    // Clears close-on-exec on the socket, so it would survive an exec; only an explicit close in
    // the logger keeps it out.
    fcntl(sock, F_SETFD, 0);
    int lock = open((work / "agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    // An exclusive flock, as the agent holds on its lock file; a logger holding the file open
    // would keep the lock alive after the agent drops it.
    ASSERT_EQ(0, flock(lock, LOCK_EX | LOCK_NB));
    script(WAITING_HELPER);

    // Two instances started one after the other: the second logger is forked while the first
    // instance's pipes are open.
    MYSQLInstance *first = makeInstance("u", "p", 1, "", "/s");
    MYSQLInstance *second = makeInstance("u", "p", 1, "", "/s");
    ASSERT_EQ(0, startMySQLHelper(first));
    ASSERT_EQ(0, startMySQLHelper(second));

    // The lock file as its /proc link shows it: an absolute path.
    const std::string lockPath = work / "agent.lock";
    const std::vector<std::string> common = {socketName(sock), lockPath};
    std::vector<std::string> ofFirst = common;
    // Adds the first instance's three pipe ends held by the agent, which the second logger must
    // not have inherited.
    for (int fd : {first->requestFd, first->answerFd, first->logFd})
        ofFirst.push_back(pipeName(fd));
    // heldOf polls for up to 30 s, because a freshly forked logger may still be closing what it
    // inherited; an empty vector means nothing forbidden remained.
    EXPECT_EQ(std::vector<std::string>(), heldOf(first->loggerPid, common)) << "first logger";
    EXPECT_EQ(std::vector<std::string>(), heldOf(second->loggerPid, ofFirst)) << "second logger";
    /* Its own log pipe once: the read end, not the agent's write end. */
    std::vector<std::string> targets = descriptorTargets(second->loggerPid);
    // Exactly one descriptor of the second logger names the log pipe: a second one would mean the
    // agent's end was inherited too.
    EXPECT_EQ(1, std::count(targets.begin(), targets.end(), pipeName(second->logFd)));

    /* As after a failed snapshot: the first helper is stopped without
     * HELPER_QUIT and ends at the end of its request pipe, while the
     * second one and its logger live on. */
    EXPECT_EQ(0, stopMySQLHelper(first));
    // Stopping clears the pid and marks the request descriptor closed with -1, so a later free
    // does not wait for or close them again.
    EXPECT_EQ(0, first->helperPid);
    EXPECT_EQ(-1, first->requestFd);
    // Stopping the first instance leaves the second one's helper running.
    EXPECT_FALSE(processGone(second->helperPid));
    EXPECT_EQ(0, freeMYSQLInstance(first));
    EXPECT_EQ(0, freeMYSQLInstance(second));
    // Freeing both leaves no child, including the first logger.
    EXPECT_TRUE(childProcesses().empty());
    close(sock);
    close(peer);
    close(lock);
}

/* The entries of the connection's log queue: level and text. */
std::vector<std::pair<u32, std::string>> queuedLines()
{
    // Each queue entry is a big-endian level word, a big-endian length word and that many bytes of
    // text; level 0 with "abc" takes 4+4+3 = 11 bytes.
    std::vector<std::pair<u32, std::string>> lines;
    LogQueueCounts c;
    // Unreadable counts, or a used size beyond the buffer, give an empty list instead of reading
    // outside the region.
    if (readLogQueueCounts(&c) != 0 || c.used > LOG_QUEUE_BUFFER_SIZE)
        return lines;
    const u8 *p = logQueueRegion() + LOG_QUEUE_ENTRIES, *end = p + c.used;
    // The loop stops when fewer than 8 bytes are left, so an incomplete header at the end is
    // ignored.
    while (end - p >= 8) {
        u32 level = getUINT32BE(p), len = getUINT32BE(p + 4);
        // Stops at an entry whose text would run past the used bytes.
        if ((u32)(end - p - 8) < len)
            break;
        lines.emplace_back(level, std::string((const char *)p + 8, len));
        p += 8 + len;
    }
    return lines;
}

TEST_F(MySQLHelper, LoggerRelaysTheHelpersRecordsToTheServersQueue)
{
    int a, b;
    ASSERT_EQ(0, tcpPair(&a, &b));
    // Sets up the connection's log queue over socket b, which the logger writes into.
    ASSERT_EQ(0, createLogBuffer(b, work.path.c_str()));
    // Script: records at levels 0, 2 and 3, a code the logger does not know, a level-1 record, the
    // QUIT code, then one more record that must be dropped.
    script("log 0 cannot reach server\nlog 2 connected\nlog 3 debug detail\nlogcode 0x12345678\n"
           "log 1 slow flush\nlogcode QUIT\nlog 0 after the end\nsend READY\nexpect QUIT");
    MYSQLInstance *m = makeInstance("u", "p", 1, "", "/s");
    // The logger writes every record to standard output as well; capturing lets the debug-level
    // record be checked.
    testing::internal::CaptureStdout();
    const int started = startMySQLHelper(m);
    // Freeing waits for the helper and logger, so all their output is in place before the capture
    // ends.
    EXPECT_EQ(0, freeMYSQLInstance(m));
    const std::string out = testing::internal::GetCapturedStdout();
    // The captured output is attached so a failed start shows what the helper and logger printed.
    ASSERT_EQ(0, started) << out;

    /* Levels 0 to 2 for the server, in order; every line on the output. */
    EXPECT_EQ((std::vector<std::pair<u32, std::string>>{{0, "TAVRIK: cannot reach server"},
                                                        {2, "TAVRIK: connected"},
                                                        {0, "MYLOGGER: Received unknown code to log."},
                                                        {1, "TAVRIK: slow flush"}}),
              queuedLines());
    // Level 3 goes only to the output, never to the server's queue.
    EXPECT_NE(std::string::npos, out.find("TAVRIK: debug detail")) << out;
    // After the QUIT code the logger relays nothing, not even to the output.
    EXPECT_EQ(std::string::npos, out.find("after the end")) << out;
    // Removes the queue so later tests do not log into it.
    destroyLogBuffer();
    close(a);
    close(b);
}

TEST_F(MySQLHelper, FlushLockUnlockSkipAFailedInstanceAndUnlockDoesNotWait)
{
    /* The first helper dies at its first flush; the second goes through
     * two flushes and the lock, then does not read its requests until the
     * test says so. */
    script("send READY\nexpect FLUSH\nexit 1", "bad", "bad");
    // The good helper handles two flushes and the lock, then blocks on the go file before reading
    // its unlock requests.
    script("send READY\nexpect FLUSH\nsend END\nexpect FLUSH\nsend END\nexpect LOCK\nsend END\n"
           "waitfile " + work / "go" + "\nexpect QUIT\nexpect END\nsend END",
           "good", "good");
    // The bad instance is at index 0, which is the index the failure message names.
    MYSQLInstance *list[] = {makeInstance("bad", "p", 1, "", "/s"), makeInstance("good", "p", 1, "", "/s")};
    LogCapture log;
    // The bad helper fails in the first round; in the second round it is skipped, so only one
    // failure message appears and both rounds count one instance.
    for (int round = 0; round < 2; round++)
        EXPECT_EQ(0, flushMySQLInstances(list, 2));
    // Only the good instance is locked, so the count is 1.
    EXPECT_EQ(0, lockMySQLInstances(list, 2));
    /* Returns while the helper is still busy. */
    EXPECT_EQ(0, unlockMySQLInstances(list, 2));
    // Messages at levels numerically at most LOG_LEVEL_INFO, in the order they were logged.
    EXPECT_EQ((std::vector<std::string>{"Failed to flush MySQL instance [0].", "Flushed 1 MySQL instances.",
                                        "Flushed 1 MySQL instances.", "Locked 1 MySQL instances.",
                                        "Unlocked 1 MySQL instances."}),
              [&] {
                  std::vector<std::string> v;
                  for (auto &l : log.all())
                      if (l.first <= LOG_LEVEL_INFO)
                          v.push_back(l.second);
                  return v;
              }());
    // The failure is kept on the instance, and started is 0 for the instance that failed.
    EXPECT_EQ(1u, list[0]->failed);
    EXPECT_EQ(0u, list[0]->started);
    EXPECT_EQ(0u, list[1]->failed);
    EXPECT_EQ(1u, list[1]->started);

    // Releases the good helper so it reads its remaining requests and ends; freeing then waits for
    // it.
    touch("go");
    EXPECT_EQ(0, freeMYSQLInstance(list[0]));
    EXPECT_EQ(0, freeMYSQLInstance(list[1]));
    // The bad helper read exactly one code before exiting; the good one's record lists the codes
    // it read, in order.
    EXPECT_EQ((std::vector<std::string>{"code:0xedf9e8f8"}), recorded("bad"));
    EXPECT_EQ((std::vector<std::string>{"code:0xedf9e8f8", "code:0xedf9e8f8", "code:0xedf9e8f1", "code:0xedf9e8e9",
                                        "code:0xedf9e8e8"}),
              recorded("good"));
    EXPECT_TRUE(childProcesses().empty());

    /* No instances: nothing done, nothing logged. */
    log.clear();
    // A null list with count 0 is accepted and does nothing.
    EXPECT_EQ(0, flushMySQLInstances(nullptr, 0));
    EXPECT_EQ(0, lockMySQLInstances(nullptr, 0));
    EXPECT_EQ(0, unlockMySQLInstances(nullptr, 0));
    EXPECT_EQ(0u, log.count());
}

/* In the connection process a SIGCHLD handler reaps every child that ends
 * (waitpid(-1)): the waits for the helper, the logger and the unlocking
 * process find them gone and do not wait again. */
TEST_F(MySQLHelper, WaitsFindProcessesTheConnectionsHandlerReaped)
{
    // Sets up the connection process's child tracking, here with room for 4.
    ASSERT_EQ(0, initRequestChildren(4));
    SignalDisposition keepChld(SIGCHLD);
    // From here every ending child is reaped by the handler, before the code under test waits for
    // it.
    installPrivSepSIGCHLDHandler();
    // The script ends with the QUIT log code, so the logger ends right after the helper's last
    // record.
    script("send READY\nexpect FLUSH\nsend END\nexpect LOCK\nsend END\nexpect QUIT\nsend END\nexpect END\nlogcode QUIT",
           "locked");
    // A second helper, for the XML request, under the same reaping handler.
    script("send READY\nexpect GET_INSTANCE_XML\nsendstr <x/>\nsend END\nexpect QUIT\nsend END", "xml");
    MYSQLInstance *m = makeInstance("locked", "p", 1, "", "/s");
    EXPECT_EQ(0, flushMySQLInstances(&m, 1));
    EXPECT_EQ(0, lockMySQLInstances(&m, 1));
    EXPECT_EQ(0, unlockMySQLInstances(&m, 1));
    // Helper, logger and the process that carries out the unlock; each must have been started.
    const int pids[] = {m->helperPid, m->loggerPid, m->unlockPid};
    for (int pid : pids)
        ASSERT_GT(pid, 0);
    /* All three end after the unlock (the logger at the helper's last
     * record); the handler reaps them. */
    for (int i = 0; i < 3000 && !(processGone(pids[0]) && processGone(pids[1]) && processGone(pids[2])); i++)
        usleep(10000);
    // Each of the three is gone, reaped by the handler, not by freeMYSQLInstance.
    for (int pid : pids)
        EXPECT_TRUE(processGone(pid)) << pid;
    // Freeing must not block or fail on processes the handler already reaped.
    EXPECT_EQ(0, freeMYSQLInstance(m));

    MYSQLInstance *x = makeInstance("xml", "p", 1, "", "/s");
    int sv[2];
    // Stands in for the server socket, on which the XML request sends its keep-alive words.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    char *xml = nullptr;
    EXPECT_EQ(0, getMySQLInstanceXML(x, &xml, sv[0]));
    EXPECT_STREQ("<x/>", xml);
    free(xml);
    EXPECT_EQ(0, freeMYSQLInstance(x));
    // Restores the default SIGCHLD handling before freeRequestChildren, so no later child is
    // reaped behind the tests' back.
    signal(SIGCHLD, SIG_DFL);
    freeRequestChildren();
    // Nothing is left for freeRequestChildren or the handler to miss.
    EXPECT_EQ(std::vector<int>(), childProcesses());
    close(sv[0]);
    close(sv[1]);
}

// Four ways the helper fails to start: a wrong first code, closed answers, an immediate exit, and
// a program that cannot be executed.
TEST_F(MySQLHelper, FailedStartLeavesNoProcessAndNoDescriptor)
{
    const struct {
        const char *what;
        const char *steps;
        bool noProgram;
    } cases[] = {
        {"another first code, then lingers", "send END\nsleep 600000", false},
        {"closes its answers, then lingers", "closeanswer\nsleep 600000", false},
        {"ends at once", "exit 1", false},
        {"cannot be executed", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        script(c.steps);
        // The program is removed for good, so this case comes last.
        if (c.noProgram)
            unlink((lib.dir / "tavrik").c_str());
        // The descriptor count before the attempt, to show that a failed start closes every pipe
        // it made.
        const int fds = openDescriptorCount();
        MYSQLInstance *m = makeInstance("u", "p", 1, "", "/s");
        LogCapture log;
        testing::internal::CaptureStdout();
        // A failed start does not fail the flush: it returns 0 and counts 0 instances.
        EXPECT_EQ(0, flushMySQLInstances(&m, 1));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.contains("Failed to start MySQL helper[0]."));
        EXPECT_TRUE(log.contains("Flushed 0 MySQL instances."));
        if (c.noProgram) {
            /* Logged by the helper's process, on the shared output. */
            EXPECT_NE(std::string::npos, out.find("ERROR: could not execute")) << out;
        }
        // Both pids are cleared, so lingering helpers were killed and reaped along with their
        // loggers.
        EXPECT_EQ(1u, m->failed);
        EXPECT_EQ(0, m->helperPid);
        EXPECT_EQ(0, m->loggerPid);
        EXPECT_EQ(fds, openDescriptorCount());
        EXPECT_EQ(std::vector<int>(), childProcesses());
        /* A failed instance is not tried again. */
        log.clear();
        // The instance is marked failed, so a second flush skips it without trying another start.
        EXPECT_EQ(0, flushMySQLInstances(&m, 1));
        EXPECT_FALSE(log.contains("Failed to start"));
        EXPECT_EQ(0, freeMYSQLInstance(m));
    }
}

/* The lowest descriptor limit under which exactly free descriptors can be
 * made. */
rlim_t limitLeaving(int free)
{
    // Counts free descriptor numbers from 0 upward and returns the number just past the last one
    // allowed; with 0 to 3 open and free 2, descriptors 4 and 5 are counted and 6 is returned, so
    // a limit of 6 leaves exactly two to open.
    int fd = 0;
    for (int left = free;; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && left-- == 0)
            return (rlim_t)fd;
}

TEST_F(MySQLHelper, StartFailsCleanlyWhenItsPipesCannotBeMade)
{
    // The helper would answer READY; the limit makes the start fail before it runs.
    script(WAITING_HELPER);
    /* Room for no pipe, for the log pipe only, and for all but the answer
     * pipe; each in a process of its own, whose limit goes with it. */
    for (int room : {0, 2, 4}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
        // Flushes buffered output so the child does not print it a second time.
        fflush(stdout);
        // Each limit applies in its own child process, so the test process keeps its own limit.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The limit is computed after makeInstance, so any descriptor it leaves open is
            // already counted.
            MYSQLInstance *m = makeInstance("u", "p", 1, "", "/s");
            struct rlimit rl = {limitLeaving(room), limitLeaving(room)};
            // Exit codes 10 to 13 name the step that went wrong; the parent expects 0.
            if (!m || setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(10);
            // Bounds the child by its own alarm, since the 120 s alarm set in SetUp does not carry
            // across fork.
            alarm(60);
            if (startMySQLHelper(m) == 0)
                _exit(11);
            // A failed start leaves no pid and marks both descriptors -1.
            if (m->loggerPid != 0 || m->helperPid != 0 || m->logFd != -1 || m->requestFd != -1)
                _exit(12);
            /* No logger or helper is left, not even as a zombie. */
            _exit(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 13);
        }
        int status;
        // Waits for the child and checks that it exited normally with 0.
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

/* The server's side of the socket during the XML request: counts the
 * PROT_WAITs and, at the first, lets the helper answer. */
struct KeepAlivePeer {
    // The server side of the TCP pair, read until the agent closes its end.
    int fd;
    std::string go;
    // Number of PROT_WAIT words seen; the test expects at least one.
    std::atomic<int> waits{0};
    // Any other word; the test expects none during the request.
    std::atomic<int> others{0};
    std::thread thread;

    KeepAlivePeer(int peer, std::string goFile) : fd(peer), go(std::move(goFile))
    {
        // Reads 4-byte big-endian words until the read fails, which happens once the test closes
        // the agent's socket.
        thread = std::thread([this] {
            u8 be[4];
            while (readExactly(fd, be, 4)) {
                if (getUINT32BE(be) != PROT_WAIT) {
                    others++;
                    continue;
                }
                // Only the first wait writes the go file that releases the helper's answer.
                if (waits++ == 0)
                    std::ofstream(go) << "go";
            }
        });
    }
    // Returns once the reading thread has seen the connection close.
    void join() { thread.join(); }
};

TEST_F(MySQLHelper, InstanceXmlUnderKeepAliveThenHelperAndLoggerAreGone)
{
    // Keep-alive words every second, so the test sees one within about a second of the request.
    mysqlKeepAliveSeconds = 1;
    /* The helper answers only after the server has seen a PROT_WAIT. */
    script("send READY\nexpect GET_INSTANCE_XML\nwaitfile " + work / "go" +
           "\nsendstr <mysqlInstance version=\"t\"/>\nsend END\nexpect QUIT\nsend END");
    int sock, peerFd;
    ASSERT_EQ(0, tcpPair(&sock, &peerFd));
    // The peer starts reading before the request, so keep-alive words are consumed as they arrive.
    KeepAlivePeer peer(peerFd, work / "go");
    // Counted after the TCP pair exists, so only descriptors opened for the request count as
    // extra.
    const int fds = openDescriptorCount();

    MYSQLInstance *m = makeInstance("u", "p", 1, "", "/s");
    char *xml = nullptr;
    // Blocks until the helper answers, which it does only after the peer has seen a PROT_WAIT.
    EXPECT_EQ(0, getMySQLInstanceXML(m, &xml, sock));
    ASSERT_NE(nullptr, xml);
    EXPECT_STREQ("<mysqlInstance version=\"t\"/>", xml);
    free(xml);
    // The request starts and ends its own helper: started and failed stay 0, and the pid and
    // request descriptor are cleared.
    EXPECT_EQ(0u, m->started);
    EXPECT_EQ(0u, m->failed);
    EXPECT_EQ(0, m->helperPid);
    EXPECT_EQ(-1, m->requestFd);
    EXPECT_EQ(fds, openDescriptorCount());
    EXPECT_EQ(std::vector<int>(), childProcesses());
    // Two codes read: the request and then QUIT.
    EXPECT_EQ((std::vector<std::string>{"code:0xedf9e8f4", "code:0xedf9e8e9"}), recorded());

    // Closing the agent's socket ends the peer's read loop, so join returns.
    close(sock);
    peer.join();
    close(peerFd);
    EXPECT_GE(peer.waits.load(), 1);
    // No other word reached the server while the request was waiting.
    EXPECT_EQ(0, peer.others.load());
    EXPECT_EQ(0, freeMYSQLInstance(m));
}

TEST_F(MySQLHelper, InstanceXmlFailuresEndTheHelper)
{
    const struct {
        const char *what;
        const char *steps;
        const char *message;
    } cases[] = {
        {"dies in the middle of its answer", "send READY\nexpect GET_INSTANCE_XML\nsendlen 100\nsendraw abc\nexit 0",
         "Failed to read MySQL instance XML from helper."},
        {"answers another code than END and lingers",
         "send READY\nexpect GET_INSTANCE_XML\nsendstr <x/>\nsend READY\nsleep 600000",
         "Failed to read MySQL instance XML from helper."},
        {"ends before its first answer", "exit 3", "Failed to start MySQL helper."},
    };
    int sock, peer;
    ASSERT_EQ(0, tcpPair(&sock, &peer));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        script(c.steps);
        const int fds = openDescriptorCount();
        MYSQLInstance *m = makeInstance("u", "p", 1, "", "/s");
        char *xml = nullptr;
        LogCapture log;
        testing::internal::CaptureStdout();
        // 1 means the request failed; the reason is in the log.
        EXPECT_EQ(1, getMySQLInstanceXML(m, &xml, sock));
        // Discards what the helpers printed.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(nullptr, xml);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(1u, m->failed);
        EXPECT_EQ(fds, openDescriptorCount());
        EXPECT_EQ(std::vector<int>(), childProcesses());
        EXPECT_EQ(0, freeMYSQLInstance(m));
    }
    close(sock);
    close(peer);
}

TEST_F(MySQLHelper, VariablesOnlyFromAStartedInstance)
{
    // The helper reads the variable name as a string and answers with its value.
    script("send READY\nexpect GET_VARIABLE\nreadstr\nsendstr /srv/mysql/\nsend END\nexpect QUIT");
    MYSQLInstance *m = makeInstance("u", "p", 1, "", "/s");
    char *value = nullptr;
    {
        LogCapture log;
        // An instance not started gives 1 without starting a helper.
        EXPECT_EQ(1, getMySQLVariable(m, "datadir", &value));
        EXPECT_EQ("MySQL instance not started.", log.only());
    }
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(std::vector<int>(), childProcesses()) << "no helper was started";
    EXPECT_TRUE(recorded().empty());

    /* As discovery does it. */
    ASSERT_EQ(0, startMySQLHelper(m));
    // Sets started by hand after the start, as discovery does; getMySQLVariable requires it.
    m->started = 1;
    ASSERT_EQ(0, getMySQLVariable(m, "datadir", &value));
    EXPECT_STREQ("/srv/mysql/", value);
    free(value);
    // The code and then the variable name the helper read.
    EXPECT_EQ((std::vector<std::string>{"code:0xedf9e8f7", "str:datadir"}), recorded());
    EXPECT_EQ(0, freeMYSQLInstance(m));
    EXPECT_EQ(std::vector<int>(), childProcesses());
    // A null instance gives 1.
    EXPECT_EQ(1, freeMYSQLInstance(nullptr));
}

TEST(MySQLPaths, ResolvedAgainstTheDataDirectory)
{
    TempDir d("mysqlpaths");
    const std::string data = d / "data";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir((data + "/ib").c_str(), 0700));
    ASSERT_EQ(0, mkdir((d / "logs").c_str(), 0700));
    // A relative link inside the data directory pointing to ib.
    ASSERT_EQ(0, symlink("ib", (data + "/link").c_str()));
    // slash ends in '/'; missing and nodata are never created.
    const std::string slash = data + "/", logs = d / "logs", missing = d / "missing", noData = d / "nodata";

    // A null or empty path or "./" gives the data directory; relative paths are taken from it with
    // links resolved; an absolute path is used as it is; anything that does not exist, or a null
    // data directory, gives null.
    const struct {
        const char *dataDir;
        const char *path;
        const char *expected;   /* relative to d, or null */
    } cases[] = {
        {slash.c_str(), nullptr, "data"},
        {slash.c_str(), "", "data"},
        {slash.c_str(), "./", "data"},
        {slash.c_str(), "./ib", "data/ib"},
        {slash.c_str(), "./link", "data/ib"},
        {slash.c_str(), "../logs", "logs"},
        {slash.c_str(), logs.c_str(), "logs"},
        {slash.c_str(), "./missing", nullptr},
        {slash.c_str(), missing.c_str(), nullptr},
        {noData.c_str(), nullptr, nullptr},
        {nullptr, "/", nullptr},
    };
    // Expectations use the resolved temporary directory, so they match results even if its path
    // contains a link.
    char *base = realpath(d.path.c_str(), nullptr);
    ASSERT_NE(nullptr, base);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dataDir ? c.dataDir : "(none)") + " + " + (c.path ? c.path : "(none)"));
        // The result is allocated and freed after each case; free(nullptr) does nothing.
        char *r = resolveMySQLPath(c.dataDir, c.path);
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, r);
        } else {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(std::string(base) + "/" + c.expected, r);
        }
        free(r);
    }
    free(base);
}

/* The five settings as a request carries them. */
std::vector<u8> instanceFields(const std::string &user, const std::string &pass, u32 type, const std::string &port,
                               const std::string &socket)
{
    // Each string goes out as a 4-byte big-endian length followed by its bytes, the type as a bare
    // 4-byte word; "backup" becomes 00 00 00 06 and six bytes.
    std::vector<u8> v;
    auto u32be = [&](u32 x) {
        // Shifts 24, 16, 8 and 0 give the bytes most significant first.
        for (int s = 24; s >= 0; s -= 8)
            v.push_back((u8)(x >> s));
    };
    auto text = [&](const std::string &s) {
        u32be((u32)s.size());
        v.insert(v.end(), s.begin(), s.end());
    };
    text(user);
    text(pass);
    u32be(type);
    text(port);
    text(socket);
    return v;
}

TEST(MySQLRequest, SettingsAreReadAndThePasswordIsNeverLogged)
{
    const std::string password = "S3cr3t-xyz";
    int a, b;
    ASSERT_EQ(0, tcpPair(&a, &b));
    TempDir dir("mysqlreq");
    ASSERT_EQ(0, createLogBuffer(b, dir.path.c_str()));
    const int savedLevel = getDebugLevel();
    // Level 9 turns the debug lines on, so the test can show the password is missing from them.
    setDebugLevel(9);

    std::vector<u8> whole = instanceFields("backup", password, 2, "3306", "db.example");
    // The password field is cut: user length word and 6 bytes, password length word saying 20,
    // then only 10 bytes: 24 bytes in all.
    std::vector<u8> cut = instanceFields("backup", password + password, 2, "3306", "db.example");
    cut.resize(4 + 6 + 4 + password.size());   /* the password's length word says more */
    std::vector<u8> extra = whole;
    // One byte after a complete instance, which the reader must leave unread.
    extra.push_back(0x55);

    MYSQLInstance *m = nullptr;
    ASSERT_EQ(0, newMYSQLInstance(&m));
    testing::internal::CaptureStdout();
    EncMsg msg{};
    // The reader takes bytes from cur and lowers avail by what it consumes.
    msg.cur = whole.data();
    msg.avail = (u32)whole.size();
    const int okWhole = readMySQLInstanceRequest(&msg, m);
    // 0 left: the whole instance was consumed.
    const u32 leftWhole = msg.avail;
    msg.cur = cut.data();
    msg.avail = (u32)cut.size();
    MYSQLInstance *n = nullptr;
    ASSERT_EQ(0, newMYSQLInstance(&n));
    const int okCut = readMySQLInstanceRequest(&msg, n);
    msg.cur = extra.data();
    msg.avail = (u32)extra.size();
    MYSQLInstance *o = nullptr;
    ASSERT_EQ(0, newMYSQLInstance(&o));
    const int okExtra = readMySQLInstanceRequest(&msg, o);
    const u32 leftExtra = msg.avail;
    std::string out = testing::internal::GetCapturedStdout();
    setDebugLevel(savedLevel);

    EXPECT_EQ(0, okWhole);
    EXPECT_EQ(0u, leftWhole);
    EXPECT_STREQ("backup", m->mysqlUser);
    EXPECT_STREQ(password.c_str(), m->mysqlPass);
    EXPECT_EQ(2u, m->socketType);
    EXPECT_STREQ("3306", m->mysqlPort);
    EXPECT_STREQ("db.example", m->mysqlSocket);
    // The cut request fails and sets no password.
    EXPECT_EQ(1, okCut);
    EXPECT_EQ(nullptr, n->mysqlPass);
    /* The reader reads one instance; what follows is the caller's. */
    EXPECT_EQ(0, okExtra);
    // The trailing byte is still available to the caller.
    EXPECT_EQ(1u, leftExtra);

    /* Debug lines were on (the user name is there), the password in none;
     * nor in what the queue holds for the server. */
    EXPECT_NE(std::string::npos, out.find("mysqlUser: backup")) << out;
    // Looks for the password's first six characters, so even a partial echo is caught.
    EXPECT_EQ(std::string::npos, out.find(password.substr(0, 6))) << out;
    LogQueueCounts c;
    ASSERT_EQ(0, readLogQueueCounts(&c));
    ASSERT_LE(c.used, (u32)LOG_QUEUE_BUFFER_SIZE);
    std::string queued((const char *)logQueueRegion() + LOG_QUEUE_ENTRIES, c.used);
    // At least one entry was stored, from the failed read of the cut request.
    EXPECT_GT(c.stored, 0u) << "the failed read was queued";
    EXPECT_EQ(std::string::npos, queued.find(password.substr(0, 6)));
    destroyLogBuffer();
    // Freeing also takes instances read only in part.
    for (MYSQLInstance *i : {m, n, o})
        EXPECT_EQ(0, freeMYSQLInstance(i));
    close(a);
    close(b);
}

}  // namespace
