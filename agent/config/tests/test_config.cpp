/*
 * Tests the agent configuration loader through its public calls. A table of file texts goes
 * through loadAgentOptions, and each text must produce exactly its level-0 log lines. Further
 * tests cover defaults and derived paths, unreadable files, the cleaned text of readConfigFile,
 * the process exit on a missing required directory, and the debug dump. The ConfigTest fixture
 * writes each text to one file in a temporary directory and loads it into a fresh AgentOptions,
 * freeing the previous record. loadInChild forks so that an exit(1) ends only the child, and it
 * gathers the child's standard output as log lines.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "logcapture.h"
#include "tempdir.h"

namespace {

/* The five required directories, as the last lines of a file. */
const std::string REQUIRED =
    "confdir /etc/k\n"
    "cachedir /var/k/cache\n"
    "dbdir /var/k/db\n"
    "modulesdir /lib/modules/k\n"
    "libdir /usr/lib/k\n";

// Runs only on a load that returned 0; a null Check means the row checks no fields.
typedef std::function<void(const AgentOptions &)> Check;

/* REQUIRED without the lines of the keywords given. */
std::string requiredBut(const std::vector<std::string> &keywords)
{
    std::string out, rest = REQUIRED;
    size_t at;
    while ((at = rest.find('\n')) != std::string::npos) {
        std::string line = rest.substr(0, at + 1);
        rest.erase(0, at + 1);
        bool drop = false;
        for (auto &k : keywords)
            drop |= line.compare(0, k.size() + 1, k + " ") == 0;
        if (!drop)
            out += line;
    }
    return out;
}

// One row of the keyword table: text is loaded, messages are compared in file order with
// everything logged at level 0, and check is applied to the result.
struct Case {
    const char *name;
    std::string text;                    /* REQUIRED is appended unless it is there */
    std::vector<std::string> messages;   /* every error line, "%F" for the path */
    Check check;                         /* on the loaded options */
};

// The file's path is known only at run time, so expected messages write "%F" and get it here.
std::string withPath(std::string s, const std::string &path)
{
    size_t at;
    while ((at = s.find("%F")) != std::string::npos)
        s.replace(at, 2, path);
    return s;
}

class ConfigTest : public ::testing::Test {
protected:
    TempDir dir{"config-test"};
    std::string path;
    AgentOptions *o = nullptr;

    void SetUp() override
    {
        path = dir / "vornad.conf";
        // The recovery flag is a static in config.cpp and the debug level is process-wide, so both
        // are reset here and again in TearDown; otherwise one test's setting would reach the next.
        setRecoveryFlag(0);
        setDebugLevel(0);
    }
    void TearDown() override
    {
        // freeAgentOptions calls free, which does nothing on null, so a test that never loaded
        // still tears down.
        freeAgentOptions(o);
        setRecoveryFlag(0);
        setDebugLevel(0);
    }

    void write(const std::string &text)
    {
        // Mode "w" truncates, so a shorter text leaves nothing of the previous one. The ASSERT
        // returns only from write, not from the test.
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    /* Loads text into a fresh o; the result of loadAgentOptions. */
    int load(const std::string &text)
    {
        write(text);
        // Every load starts from newAgentOptions' zeroed record with ipAuthentication on; reusing
        // the record would let an earlier row's fields pass as set.
        freeAgentOptions(o);
        o = nullptr;
        // loadAgentOptions returns only 0 or 1, so -1 marks an allocation failure distinctly.
        if (newAgentOptions(&o) != 0)
            return -1;
        return loadAgentOptions(o, path.c_str());
    }

    /* Loads in a child, which may end the process: its exit status (or
     * 100 + the result when it returned) and what it logged. */
    int loadInChild(const std::string &text, std::vector<std::string> *lines)
    {
        write(text);
        int out[2];
        if (pipe(out) != 0)
            return -1;
        // Flushing before fork keeps the parent's buffered output from being written twice, once
        // by each process.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The child's log lines are taken from its standard output.
            dup2(out[1], 1);
            close(out[0]);
            AgentOptions *c;
            if (newAgentOptions(&c) != 0)
                _exit(99);
            // checkRequiredOptions may end the child here with exit(1). A returned result becomes
            // 100 or 101, so the two are told apart.
            int rc = loadAgentOptions(c, path.c_str());
            fflush(stdout);
            _exit(100 + rc);
        }
        // The parent closes its copy of the write end so that read sees end of file once the child
        // is done; otherwise the loop below would block.
        close(out[1]);
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            all.append(buf, (size_t)n);
        close(out[0]);
        size_t at;
        // Only newline-ended pieces become lines.
        while ((at = all.find('\n')) != std::string::npos) {
            lines->push_back(all.substr(0, at));
            all.erase(0, at + 1);
        }
        int status;
        // A child killed by a signal also gives -1.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
};

}  // namespace

// Every row runs in this one test, so a new case needs only an entry in cases.
TEST_F(ConfigTest, KeywordLinesTable)
{
    // This is 1024 characters, one more than a path field holds (CONFIG_PATH_SIZE counts the NUL),
    // so it is refused as too long.
    const std::string longPath = "/" + std::string(1023, 'p');
    // Over 3000 characters, longer than the 1024-byte pieces readConfigFile reads. The tail of the
    // comment arrives in later pieces and must be skipped, so the "cachedir /wrong" at its end
    // must not be taken.
    const std::string longComment = "# " + std::string(3000, 'c') + " cachedir /wrong\n";
    // Rows without messages must load with 0 and pass their check. Rows with messages must log
    // exactly those lines, followed by the count line, and fail.
    const Case cases[] = {
        {"comment, '=' and case", "CacheDir=/c # note\n" + requiredBut({"cachedir"}), {},
         [](const AgentOptions &o) { EXPECT_STREQ("/c", o.cachedir); }},
        {"the last line of a keyword wins", "cachedir /first\n" + REQUIRED + "cachedir = /second\n", {},
         [](const AgentOptions &o) { EXPECT_STREQ("/second", o.cachedir); }},
        {"blank, comment-only, indented and CRLF lines",
         "\n  # comment\n\t dbdir\t/d1\r\n=libdir /l1\n" + requiredBut({"dbdir", "libdir"}), {},
         [](const AgentOptions &o) {
             // A leading "=" before the keyword is expected to be skipped, and the CRLF line's
             // "\r" must not reach the value.
             EXPECT_STREQ("/d1", o.dbdir);
             EXPECT_STREQ("/l1", o.libdir);
         }},
        {"every value keyword",
         "childuid 1000\nchildgid 1001\ntimeout 30\npidfile /run/p.pid\nlockfile /run/l.lock\n"
         "maxcacheblocks 1048576\nmaxclients 1024\nuserauthenabled yes\ndiskaspartition YES\n"
         "userauthprog /usr/lib/k/auth\nipauthentication No\nport 1234\nlistenaddress 127.0.0.1\n"
         "controlpanelroot /srv/panels\nsinglethreaded yes\n",
         {}, [](const AgentOptions &o) {
             EXPECT_EQ(1000, o.childuid);
             EXPECT_EQ(1001, o.childgid);
             EXPECT_EQ(30u, o.timeout);
             EXPECT_STREQ("/run/p.pid", o.pidfile);
             EXPECT_STREQ("/run/l.lock", o.lockfile);
             EXPECT_EQ(1048576u, o.maxcacheblocks);
             // 1048576 and 1024 are exactly MAX_CACHE_BLOCKS_LIMIT and MAX_CLIENTS_LIMIT, so the
             // upper bounds are inclusive.
             EXPECT_EQ(1024u, o.maxclients);
             EXPECT_EQ(1, o.userAuthEnabled);
             EXPECT_EQ(1, o.diskaspartition);
             EXPECT_STREQ("/usr/lib/k/auth", o.userAuthProg);
             EXPECT_EQ(0, o.ipAuthentication);
             // The port is stored in network byte order, so the expectation goes through htons
             // too.
             EXPECT_EQ(htons(1234), o.port);
             EXPECT_STREQ("127.0.0.1", o.listenaddress);
             EXPECT_STREQ("/srv/panels", o.controlPanelRoot);
             EXPECT_EQ(1, o.singleThreaded);
         }},
        {"the unauthenticated phase's limits", "LoginGraceTime 5\nmaxunauthperaddress 1\nMaxUnknownClients 7\n", {},
         [](const AgentOptions &o) {
             EXPECT_EQ(5u, o.loginGraceTime);
             EXPECT_EQ(1u, o.maxUnauthPerAddress);
             // 7 passes against the default table of 20 (0 to 19). The rows after it show the
             // default share, maxclients / 2 rounded down: 9 gives 4, 3 gives 1, 1 gives 0.
             EXPECT_EQ(7u, o.maxUnknownClients);
         }},
        /* The default share is half the table, rounded down: it always
         * keeps a slot for the backup servers, the only one of a one-slot
         * table included. */
        {"strangers' share follows maxclients", "maxclients 9\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(4u, o.maxUnknownClients); }},
        {"strangers' share of a table of 20", "maxclients 20\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(10u, o.maxUnknownClients); }},
        {"strangers' share of a table of 3", "maxclients 3\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(1u, o.maxUnknownClients); }},
        {"strangers' share of a one-slot table", "maxclients 1\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(0u, o.maxUnknownClients); }},
        {"strangers' share of a one-slot table given as 0", "maxclients 1\nmaxunknownclients 0\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(0u, o.maxUnknownClients); }},
        {"strangers' share one below the table", "maxunknownclients 7\nmaxclients 8\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(7u, o.maxUnknownClients); }},
        {"hexadecimal and octal ports", "port 0x48f\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(htons(1167), o.port); }},
        {"octal port", "port 010\n", {}, [](const AgentOptions &o) { EXPECT_EQ(htons(8), o.port); }},
        {"port before listenaddress", "port 2000\nlistenaddress 10.1.2.3\n", {},
         [](const AgentOptions &o) {
             // Ports are read in base 0, so 0x48f is 1167 and 010 is 8 in the rows above. This row
             // puts port first because a port line after listenaddress is refused.
             EXPECT_EQ(htons(2000), o.port);
             EXPECT_STREQ("10.1.2.3", o.listenaddress);
         }},
        {"15-character address", "listenaddress 192.168.100.200\n", {},
         [](const AgentOptions &o) { EXPECT_STREQ("192.168.100.200", o.listenaddress); }},
        {"zero and text mean unset",
         "timeout abc\nchilduid 0\nchildgid 0\nmaxclients x\nmaxcacheblocks 0\nlogingracetime 0x10\n", {},
         [](const AgentOptions &o) {
             // "abc" reads as 0, so the default 160 applies. childuid 0 is a valid decimal 0 that
             // the defaults then replace with 65534. "x" reads as 0. For "0x10", base 10 stops at
             // the x after 0, so the default 60 applies.
             EXPECT_EQ(160u, o.timeout);
             EXPECT_EQ(65534, o.childuid);
             EXPECT_EQ(65534, o.childgid);
             EXPECT_EQ(20u, o.maxclients);
             EXPECT_EQ(16384u, o.maxcacheblocks);
             EXPECT_EQ(60u, o.loginGraceTime);
         }},
        /* Decimal up to the first other character; a sign is taken. */
        {"numbers are decimal prefixes", "maxclients 20x\nmaxunauthperaddress 010\nlogingracetime +7\n", {},
         [](const AgentOptions &o) {
             // "010" is decimal 10 here, not the octal 8 a port would give. In the timeout rows
             // below, 4294967306 (2^32 + 10) becomes 10 in 32 bits, and 2^32 becomes 0, which
             // means unset. The 20-digit value saturates strtol at LONG_MAX, whose low 32 bits
             // read as -1.
             EXPECT_EQ(20u, o.maxclients);
             EXPECT_EQ(10u, o.maxUnauthPerAddress);
             EXPECT_EQ(7u, o.loginGraceTime);
         }},
        /* timeout is not checked: kept in 32 bits, used as a signed number
         * of seconds. */
        {"a negative timeout is taken", "timeout -5\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(-5, (int)o.timeout); }},
        {"a timeout beyond 32 bits wraps", "timeout 4294967306\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(10u, o.timeout); }},
        {"a timeout that wraps to 0 is unset", "timeout 4294967296\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(160u, o.timeout); }},
        {"a timeout beyond 64 bits is the largest, -1 in 32", "timeout 99999999999999999999\n", {},
         [](const AgentOptions &o) { EXPECT_EQ(-1, (int)o.timeout); }},
        {"a comment longer than a read piece", longComment + "dbdir /d\n", {},
         [](const AgentOptions &o) { EXPECT_STREQ("/var/k/cache", o.cachedir); }},

        /* bad lines: the load fails after every message */
        {"unknown keyword", "frobnicate 1\n", {"Bad configuration option (%F): line(1) (frobnicate)"}, nullptr},
        {"port values", "port 65536\n", {"%F line 1: Badly formatted port number."}, nullptr},
        {"negative port", "port -1\n", {"%F line 1: Badly formatted port number."}, nullptr},
        {"port with letters", "port 12ab\n", {"%F line 1: Badly formatted port number."}, nullptr},
        {"port zero", "port 0\n", {"%F line 1: Badly formatted port number."}, nullptr},
        {"port after listenaddress", "listenaddress 10.1.2.3\nport 2000\n",
         {"%F line 2: port must be specified before ListenAddress"}, nullptr},
        {"unsupported keywords", "socketsndbuf 65536\nSocketRcvBuf 1\n",
         {"%F line 1: Unsupported option socketsndbuf (13)", "%F line 2: Unsupported option SocketRcvBuf (14)"},
         nullptr},
        {"booleans", "ipauthentication true\nsinglethreaded 1\n",
         {"%F line 1: invalid boolean (should be yes or no)", "%F line 2: invalid boolean (should be yes or no)"},
         nullptr},
        {"extra value", "confdir /a /b  /c\n", {"%F line 1: unexpected characters at end of line (/b  /c)"},
         nullptr},
        {"missing values", "confdir\nlistenaddress =\ndiskaspartition\nport\nmaxclients\n",
         {"%F line 1: missing path", "%F line 2: missing address", "%F line 3: missing boolean",
          "%F line 4: missing port number.", "%F line 5: missing integer value."},
         nullptr},
        {"long address", "listenaddress 1234567890123456\n",
         {"%F line 1: address must be in the form xxx.xxx.xxx.xxx"}, nullptr},
        {"ids that would keep the children root", "childuid -1\nchildgid 4294967295\nchilduid 1000x\nchildgid +5\n",
         {"%F line 1: invalid childuid (-1), must be a decimal number from 0 to 2147483647.",
          "%F line 2: invalid childgid (4294967295), must be a decimal number from 0 to 2147483647.",
          "%F line 3: invalid childuid (1000x), must be a decimal number from 0 to 2147483647.",
          "%F line 4: invalid childgid (+5), must be a decimal number from 0 to 2147483647."},
         nullptr},
        {"bounds of the table sizes", "maxclients 1025\nmaxclients -1\nmaxcacheblocks 1048577\n",
         {"%F line 1: maxclients (1025) out of range, must be from 0 to 1024.",
          "%F line 2: maxclients (-1) out of range, must be from 0 to 1024.",
          "%F line 3: maxcacheblocks (1048577) out of range, must be from 0 to 1048576."},
         nullptr},
        {"bounds of the unauthenticated phase's limits",
         "logingracetime 86401\nlogingracetime -5\nmaxunauthperaddress 1025\nmaxunknownclients 1025\n"
         "maxunknownclients -1\nmaxunknownclients 99999999999999999999\n",
         {"%F line 1: logingracetime (86401) out of range, must be from 0 to 86400.",
          "%F line 2: logingracetime (-5) out of range, must be from 0 to 86400.",
          "%F line 3: maxunauthperaddress (1025) out of range, must be from 0 to 1024.",
          "%F line 4: maxunknownclients (1025) out of range, must be from 0 to 19.",
          "%F line 5: maxunknownclients (-1) out of range, must be from 0 to 19.",
          "%F line 6: maxunknownclients (99999999999999999999) out of range, must be from 0 to 19."},
         nullptr},
        /* Room for the backup servers must leave some: against maxclients
         * wherever it stands in the file, or its default; every line is
         * checked, and a refused maxclients leaves the largest table. */
        {"every share line against the table's size", "maxunknownclients 9\nmaxunknownclients 3\nmaxclients 4\n",
         {"%F line 1: maxunknownclients (9) out of range, must be from 0 to 3."}, nullptr},
        {"a share beside a refused table size", "maxclients 2000\nmaxunknownclients 1024\nmaxunknownclients 50\n",
         {"%F line 1: maxclients (2000) out of range, must be from 0 to 1024.",
          "%F line 2: maxunknownclients (1024) out of range, must be from 0 to 1023."},
         nullptr},
        {"strangers' share of the whole default table", "maxunknownclients 20\n",
         {"%F line 1: maxunknownclients (20) out of range, must be from 0 to 19."}, nullptr},
        {"strangers' share before the table's size", "maxunknownclients 8\nmaxclients 8\n",
         {"%F line 1: maxunknownclients (8) out of range, must be from 0 to 7."}, nullptr},
        {"an explicit share of a one-slot table", "maxclients 1\nmaxunknownclients 1\n",
         {"%F line 2: maxunknownclients (1) out of range, must be from 0 to 0."}, nullptr},
        {"a path that does not fit", "lockfile " + longPath + "\n",
         {"%F line 1: path too long (" + longPath.substr(0, 200) + ")"}, nullptr},
        {"line numbers after a long comment", longComment + "bogus\n",
         {"Bad configuration option (%F): line(2) (bogus)"}, nullptr},
    };
    for (const Case &c : cases) {
        // All rows run in one test, so the trace names the failing row.
        SCOPED_TRACE(c.name);
        // A fresh capture per row, so each comparison sees only that row's lines.
        LogCapture log;
        // A row that carries REQUIRED itself is loaded as written. Appending REQUIRED after
        // "cachedir = /second" would let /var/k/cache win as the last line.
        bool own = c.text.find("modulesdir /lib/modules/k") != std::string::npos;
        int rc = load(own ? c.text : c.text + REQUIRED);
        std::vector<std::string> want;
        for (auto &m : c.messages)
            want.push_back(withPath(m, path));
        // parseAgentConfig adds one count line after every refused line; e.g. the six bounds lines
        // end with "(6) bad configuration options".
        if (!want.empty())
            want.push_back(withPath("error reading (%F): (" + std::to_string(want.size()) +
                                        ") bad configuration options",
                                    path));
        // maxunknownclients lines are checked after the whole file, so their messages follow all
        // others. They are measured against maxclients wherever it appears, or its default of 20;
        // after a refused maxclients they are measured against 1024, which allows 0 to 1023.
        EXPECT_EQ(want, log.atLevel(0));
        EXPECT_EQ(want.empty() ? 0 : 1, rc);
        // After a failed parse the defaults were never applied, so only good loads are checked.
        if (rc == 0 && c.check)
            c.check(*o);
    }
}

TEST_F(ConfigTest, DefaultsAndDerivedPaths)
{
    ASSERT_EQ(0, load(REQUIRED));
    EXPECT_STREQ("/etc/k", o->confdir);
    EXPECT_STREQ("/usr/lib/k", o->libdir);
    // These four are joined from confdir with a "/" and a fixed name.
    EXPECT_STREQ("/etc/k/server.allow", o->serverallowdir);
    EXPECT_STREQ("/etc/k/rsa.key", o->rsaprivatekeypath);
    EXPECT_STREQ("/etc/k/rsa_public.key", o->rsapublickeypath);
    EXPECT_STREQ("/etc/k/backup.key", o->sessionkeypath);
    EXPECT_STREQ("/var/k/cache", o->cachedir);
    EXPECT_STREQ("/var/k/db", o->dbdir);
    // safedir defaults to cachedir itself, and sumfiledir is joined under it. childsumfiledir
    // stays the relative "sums", the same directory as the chrooted child sees it.
    EXPECT_STREQ("/var/k/cache", o->safedir);
    EXPECT_STREQ("/var/k/cache/request.shm", o->shmfilepath);
    EXPECT_STREQ("/var/k/cache/sums", o->sumfiledir);
    EXPECT_STREQ("sums", o->childsumfiledir);
    EXPECT_STREQ("/lib/modules/k", o->modulesdir);
    EXPECT_STREQ("/var/run/vornad.pid", o->pidfile);
    EXPECT_STREQ("/var/lock/vornad.lock", o->lockfile);
    EXPECT_EQ(0, o->userAuthEnabled);
    EXPECT_STREQ("", o->userAuthProg);
    EXPECT_EQ(65534, o->childuid);
    EXPECT_EQ(65534, o->childgid);
    EXPECT_EQ(128, o->sessionkeysize);
    EXPECT_EQ(htons(1167), o->port);
    EXPECT_EQ(160u, o->timeout);
    EXPECT_STREQ("0.0.0.0", o->listenaddress);
    EXPECT_EQ(16384u, o->maxcacheblocks);
    EXPECT_EQ(20u, o->maxclients);
    EXPECT_EQ(0, o->recovery);
    // newAgentOptions turns this on without any line.
    EXPECT_EQ(1, o->ipAuthentication);
    EXPECT_EQ(0, o->diskaspartition);
    EXPECT_EQ(0, o->singleThreaded);
    EXPECT_STREQ("/", o->controlPanelRoot);
    EXPECT_EQ(60u, o->loginGraceTime);
    EXPECT_EQ(4u, o->maxUnauthPerAddress);
    // 20 / 2, half the default table.
    EXPECT_EQ(10u, o->maxUnknownClients);

    /* a trailing slash is not doubled; the recovery flag is copied */
    setRecoveryFlag(1);
    // REQUIRED from dbdir on, so confdir and cachedir come only from the slash-ended lines, and
    // each join must add no second slash.
    ASSERT_EQ(0, load("confdir /etc/k/\ncachedir /c/\n" + REQUIRED.substr(REQUIRED.find("dbdir"))));
    EXPECT_STREQ("/etc/k/server.allow", o->serverallowdir);
    EXPECT_STREQ("/etc/k/backup.key", o->sessionkeypath);
    EXPECT_STREQ("/c/request.shm", o->shmfilepath);
    // safedir is copied as given, trailing slash included.
    EXPECT_STREQ("/c/", o->safedir);
    EXPECT_STREQ("/c/sums", o->sumfiledir);
    // The flag was set before this load, and setDefaultAgentOptions copies it at load time.
    EXPECT_EQ(1, o->recovery);

    /* a joined path that would be cut is refused */
    std::string longDir = "/" + std::string(1015, 'd');
    LogCapture log;
    // The cachedir is 1016 characters, and "/request.shm" makes 1028, past the 1023 a field holds.
    // sumfiledir is 1016 + 5 = 1021 and still fits, so exactly one message appears. Load returns 1
    // without exiting because the required directories are all set.
    EXPECT_EQ(1, load(REQUIRED + "cachedir " + longDir + "\n"));
    ASSERT_EQ(1u, log.atLevel(0).size());
    /* (the logger cuts the line inside the path) */
    EXPECT_EQ(0u, log.atLevel(0)[0].find("path (" + longDir.substr(0, 900)));
    // The joined field that failed is left empty.
    EXPECT_STREQ("", o->shmfilepath);
}

TEST_F(ConfigTest, FilesThatCannotBeRead)
{
    write(REQUIRED);
    AgentOptions *c;
    ASSERT_EQ(0, newAgentOptions(&c));
    struct Bad {
        std::string path;
        std::string message;
    };
    // A missing file, a directory refused by the regular-file check, and a path through a regular
    // file that fails stat with ENOTDIR (20 on Linux). The first and third wordings come from
    // statPath.
    const Bad bad[] = {
        {dir / "absent.conf", dir / "absent.conf not found"},
        {dir.path, "error, (" + dir.path + ") is not a regular file"},
        {path + "/x", "failed to stat " + path + "/x: Not a directory (20)"},
    };
    for (const Bad &b : bad) {
        LogCapture log;
        // c is reused, since each failure happens before any line is parsed.
        EXPECT_EQ(1, loadAgentOptions(c, b.path.c_str()));
        EXPECT_EQ(b.message, log.only());
    }
    freeAgentOptions(c);
    // Both free functions accept null.
    freeAgentOptions(nullptr);
    freeConfigBuffer(nullptr);
}

TEST_F(ConfigTest, ReadConfigFileCleansTheText)
{
    // The text has leading blanks, a trailing comment, a line of "\t\r" before a comment, and "=".
    write("  confdir /a # note\n\t\r# whole comment\nport=1\n");
    Buffer *b = nullptr;
    ASSERT_EQ(0, readConfigFile(path.c_str(), &b));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The buffer's size is the file's size plus CONFIG_SLACK (1024), however little text is kept.
    EXPECT_EQ((u32)st.st_size + 1024, b->size);
    // "# note" is cut to the newline, keeping the space before it. The "\t\r# whole comment" line
    // keeps only its newline, so lines stay numbered as in the file. The last used byte is the
    // NUL, which is excluded here and checked next.
    EXPECT_EQ("confdir /a \n\nport=1\n", std::string((char *)b->data, b->used - 1));
    EXPECT_EQ('\0', b->data[b->used - 1]);
    freeConfigBuffer(b);
}

TEST_F(ConfigTest, MissingRequiredDirectoryEndsTheProcess)
{
    struct Case {
        std::string text;
        const char *name;
    };
    // checkRequiredOptions names the first unset directory in the order ConfDir, CacheDir, DbDir,
    // ModulesDir, LibDir, so "confdir /c\nlibdir /l" reports CacheDir.
    const Case cases[] = {
        {"", "ConfDir"},
        {"# only a comment\n", "ConfDir"},
        {REQUIRED.substr(REQUIRED.find('\n') + 1), "ConfDir"},
        {REQUIRED.substr(0, REQUIRED.find("libdir")), "LibDir"},
        {"confdir /c\nlibdir /l\n", "CacheDir"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines;
        // The expected 1 is exit(1)'s status; a returned result would be 100 or more.
        EXPECT_EQ(1, loadInChild(c.text, &lines)) << c.name;
        // The missing name comes first, then the exit message, and no other line.
        EXPECT_EQ((std::vector<std::string>{std::string("Required variable (") + c.name +
                                                ") not set in configuration file",
                                            "Error verifying config file values, exiting"}),
                  lines);
    }
    /* a bad line fails before the check, without ending the process */
    std::vector<std::string> lines;
    // 101 means loadAgentOptions returned 1 because parsing failed, so checkRequiredOptions never
    // ran even though no directory is set.
    EXPECT_EQ(101, loadInChild("bogus\n", &lines));
}

TEST_F(ConfigTest, DebugDumpOfEveryField)
{
    ASSERT_EQ(0, load("port 2000\nlistenaddress 10.0.0.1\nuserauthprog /a\n" + REQUIRED));
    {
        // At debug level 0 the dump logs nothing.
        LogCapture log;
        printLogAgentOptions(o);
        EXPECT_EQ(0u, log.count());
    }
    setDebugLevel(1);
    LogCapture log;
    printLogAgentOptions(o);
    // The fields are listed in the order printLogAgentOptions logs them. The port shows as 2000 in
    // host order, though it is stored through htons.
    const char *want[] = {
        "AGENT CONFIGURATION:",
        "confdir: /etc/k",
        "cachedir: /var/k/cache",
        "dbdir: /var/k/db",
        "libdir: /usr/lib/k",
        "maxcacheblocks: 16384",
        "modulesdir: /lib/modules/k",
        "childuid: 65534",
        "childgid: 65534",
        "port: 2000",
        "timeout: 160",
        "diskaspartition: 0",
        "listenaddress: 10.0.0.1",
        "maxclients: 20",
        "pidfile: /var/run/vornad.pid",
        "lockfile: /var/lock/vornad.lock",
        "userAuthEnabled: 0",
        "userAuthProg: /a",
        "rsaprivatekeypath: /etc/k/rsa.key",
        "rsapublickeypath: /etc/k/rsa_public.key",
        "sessionkeypath: /etc/k/backup.key",
        "sessionkeysize: 128",
        "safedir: /var/k/cache",
        "shmfilepath: /var/k/cache/request.shm",
        "sumfiledir: /var/k/cache/sums",
        "childsumfiledir: sums",
        "ipAuthentication: 1",
        "logingracetime: 60",
        "maxunauthperaddress: 4",
        "maxunknownclients: 10",
    };
    std::vector<std::string> expected;
    // The expectation is that each debug line carries the pid and the function's name as a prefix.
    std::string prefix = "(" + std::to_string(getpid()) + ") printLogAgentOptions: ";
    for (const char *w : want)
        expected.push_back(prefix + w);
    std::vector<std::string> got;
    for (auto &l : log.all()) {
        // The capture is expected to record every dump line at level 3.
        EXPECT_EQ(3, l.first);
        got.push_back(l.second);
    }
    EXPECT_EQ(expected, got);
}
