/*
 * dbrestore end to end: the program in a working directory of restored
 * files, against a private live MariaDB server; for InnoDB a second
 * private server, stopped cleanly, makes the restored files, and the
 * program's temporary server runs under the real mysqld_safe.
 *
 * Each case runs as a ctest test of its own (its own servers), so the
 * slow ones run beside the rest.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <map>

#include "mariadbserver.h"
#include "program.h"
#include "tempdir.h"

namespace {

/* A root connection to a server. */
struct Db {
    MYSQL *m = nullptr;
    // Connects as root with no password. A failed connect is only an expectation failure and
    // leaves m null.
    explicit Db(const MariaDbServer &s)
    {
        std::string why;
        m = connectMariaDb(s, "root", nullptr, &why);
        EXPECT_NE(nullptr, m) << why;
    }
    ~Db()
    {
        if (m)
            mysql_close(m);
    }
    void run(const std::string &sql)
    {
        std::string why;
        EXPECT_EQ(0, runSql(m, sql, &why)) << why;
    }
    /* Column col of the first row ("<none>" without one). */
    std::string cell(const std::string &sql, unsigned col = 0)
    {
        if (mysql_query(m, sql.c_str()) != 0)
            return std::string("<error ") + mysql_error(m) + ">";
        MYSQL_RES *res = mysql_store_result(m);
        MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
        std::string v = row && col < mysql_num_fields(res) && row[col] ? row[col] : "<none>";
        if (res)
            mysql_free_result(res);
        return v;
    }
    /* Row count and checksum of a table: what a restore must keep. */
    std::pair<std::string, std::string> facts(const std::string &table)
    {
        // Both parts are kept as strings, so two tables compare equal only when both the count and
        // the checksum agree.
        return {cell("SELECT COUNT(*) FROM " + table), cell("CHECKSUM TABLE " + table, 1)};
    }
    /* A table with n rows of the given engine. */
    void table(const std::string &name, const char *engine, int rows, const char *tag)
    {
        // The note column carries an index of its own beside the primary key.
        run("CREATE TABLE " + name +
            " (id INT PRIMARY KEY, note VARCHAR(40), n DOUBLE, KEY (note)) ENGINE=" + engine);
        std::string values;
        // Builds one INSERT for all rows. With rows 2 and tag "old", the values are
        // (1,'old-1',1.500000),(2,'old-2',3.000000), since std::to_string prints a double with six
        // decimals.
        for (int i = 1; i <= rows; i++)
            values += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'" + tag + "-" +
                      std::to_string(i) + "'," + std::to_string(i * 1.5) + ")";
        run("INSERT INTO " + name + " VALUES " + values);
    }
};

/* The live server, started on first use. */
const MariaDbServer *liveServer = nullptr;

const MariaDbServer &live()
{
    std::string why;
    // Sets the global, so expectNothingLeft can exempt the shared server's pid. Without a server
    // the whole process aborts, since each case here needs one.
    liveServer = sharedMariaDbServer(&why);
    if (liveServer == nullptr) {
        ADD_FAILURE() << "no MariaDB server: " << why;
        abort();
    }
    return *liveServer;
}

/* cp -a of a folder's contents. */
void copyTree(const std::string &from, const std::string &to)
{
    makeDirs(to);
    // Copying "from/." takes hidden entries too, and -a keeps mode, owner and times. A nonzero
    // status from cp is a fatal failure that returns from copyTree only.
    std::string cmd = "cp -a '" + from + "/.' '" + to + "/'";
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
}

std::vector<std::string> entries(const std::string &dir)
{
    // Returns the names not starting with '.', in readdir order. The list is empty when the folder
    // cannot be opened.
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            v.push_back(e->d_name);
    if (d)
        closedir(d);
    return v;
}

std::vector<std::string> entriesStarting(const std::string &dir, const std::string &prefix,
                                         const std::vector<std::string> &except = {})
{
    // rfind(prefix, 0) == 0 is a prefix test. except drops the names seen before the run, such as
    // those other cases left in the shared data directory.
    std::vector<std::string> v;
    for (auto &e : entries(dir))
        if (e.rfind(prefix, 0) == 0 && std::find(except.begin(), except.end(), e) == except.end())
            v.push_back(e);
    return v;
}

/* The lines of a whole run through the temporary server (InnoDB tables,
 * one file per table), with the given saved-database lines before the
 * last. */
std::vector<std::string> throughTheTemporaryServer(std::initializer_list<std::string> saved)
{
    // These are regular expressions for linesMatch, which is why the dots are escaped. The
    // caller's lines go before the final DONE.
    std::vector<std::string> lines = {"- Kelvane MySQL restore started\\.",
                                      " - Validating restore\\.",
                                      " - Detected one file per InnoDB table\\.",
                                      " - Checking connection to MySQL instance\\.",
                                      " - Checking InnoDB files\\.",
                                      " - Starting temporary MySQL instance, this could take several minutes\\.",
                                      " - Checking connection to MySQL instance\\.",
                                      " - Restoring databases / tables\\."};
    lines.insert(lines.end(), saved);
    lines.push_back("- DONE\\.");
    return lines;
}

/* The saved-database folders the run announced, by target database. */
std::map<std::string, std::string> savedFolders(const RunResult &r)
{
    // A line must match whole. A later line for the same database replaces an earlier one in the
    // map.
    std::map<std::string, std::string> saved;
    std::regex line("Saved databse: (.*) => (.*)");
    std::smatch m;
    for (auto &l : r.lines)
        if (std::regex_match(l, m, line))
            saved[m[1]] = m[2];
    return saved;
}

std::string lastComponent(const std::string &path)
{
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path comes back.
    // "/a/b" gives "b".
    return path.substr(path.rfind('/') + 1);
}

mode_t modeOf(const std::string &path)
{
    struct stat st;
    // Keeps the permission bits, with setuid, setgid and sticky. Returns 0 when stat fails.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/* Every process the run started has ended (they come back to the test,
 * the subreaper); servers holds the test's own that still run. */
void expectNothingLeft(std::set<pid_t> servers = {})
{
    std::string left;
    // The shared server's pid is added only once live() has set it. Any other child still running
    // after the limit of 120 fails the case and is listed.
    if (liveServer != nullptr)
        servers.insert(liveServer->pid);
    EXPECT_TRUE(waitForChildren(servers, 120, &left)) << "still running:\n" << left;
}

/* The settings of a live server (the shared one without) over its
 * socket as root. */
std::string liveSocketSettings(const MariaDbServer *server = nullptr)
{
    const MariaDbServer &l = server != nullptr ? *server : live();
    // Gives the live server's data directory and socket path, root with an empty mysqlPass, and
    // socket type 1.
    return "<restore name=\"dataDir\">" + l.dataDir +
           "</restore><restore name=\"mysqlUser\">root</restore>"
           "<restore name=\"mysqlPass\"></restore>"
           "<restore name=\"mysqlSocket\">" +
           l.socketPath + "</restore><restore name=\"mysqlSocketType\">1</restore>";
}

/*
 * A source server whose tables the test makes; stopped cleanly, its files
 * are what a block-level restore would place in the working directory.
 */
struct SourceServer {
    MariaDbServer s;
    // Read from the running server for the request's InnoDB settings. facts maps each table name
    // to its row count and checksum.
    std::string dataFilePath;
    std::map<std::string, std::pair<std::string, std::string>> facts;

    SourceServer()
    {
        std::string why;
        // A failed start is only an expectation failure, so the case goes on and fails later.
        EXPECT_EQ(0, startMariaDbServer(&s, &why)) << why;
    }
    ~SourceServer() { stopMariaDbServer(&s); }

    /* Records every table's facts, then stops the server cleanly. */
    void finish(const std::vector<std::string> &tables)
    {
        {
            // The inner block closes this connection before the shutdown. The facts and
            // @@innodb_data_file_path must be read while the server still runs.
            Db db(s);
            dataFilePath = db.cell("SELECT @@innodb_data_file_path");
            for (auto &t : tables)
                facts[t] = db.facts(t);
        }
        ASSERT_EQ(0, shutdownMariaDbServer(&s));
    }
    /* The restored files below cwd, as "." + the live data directory (of
     * the shared live server without liveDataDir). */
    void place(const std::string &cwd, const std::vector<std::string> &folders,
               const std::string &liveDataDir = "")
    {
        // The files go below cwd at the target data directory's own path: with cwd "/tmp/w" and a
        // data directory "/srv/db/", they land in "/tmp/w/srv/db/". Of the shared InnoDB files,
        // ibdata1 and ib_logfile0 are copied.
        std::string restored = cwd + (liveDataDir.empty() ? live().dataDir : liveDataDir);
        makeDirs(restored);
        for (const char *f : {"ibdata1", "ib_logfile0"})
            ASSERT_EQ(0, system(("cp -a '" + s.dataDir + f + "' '" + restored + "'").c_str()));
        for (auto &f : folders)
            copyTree(s.dataDir + f, restored + f);
    }
    /* The shared files' folder: "." + the live data directory without
     * dir. */
    std::string innoDBSettings(std::string dir = "", const std::string &extra = "") const
    {
        // The default folder is relative to the working directory: "." followed by the absolute
        // live data directory. extra goes in before the file elements.
        if (dir.empty())
            dir = "." + live().dataDir;
        return "<variable name=\"innodb_file_per_table\">ON</variable>"
               "<variable name=\"innodb_data_file_path\">" +
               dataFilePath +
               "</variable>"
               "<variable name=\"innodb_log_file_size\">4194304</variable>" + extra +
               "<innodb_log_file name=\"ib_logfile0\">" +
               dir + "</innodb_log_file><innodb_data_file name=\"ibdata1\">" + dir +
               "</innodb_data_file>";
    }
};

TEST(Program, InnoDBAndMyISAMThroughTheTemporaryServer)
{
    // Five tables in two databases, of both engines. On the live server shop.orders already exists
    // with 3 'old' rows and is replaced, and keepbackup keeps it in the saved database. items is
    // restored as items2 and crm as crm_new.
    SourceServer source;
    {
        Db src(source.s);
        src.run("CREATE DATABASE shop");
        src.table("shop.orders", "InnoDB", 200, "order");
        src.table("shop.items", "InnoDB", 30, "item");
        src.table("shop.logs", "MyISAM", 50, "log");
        src.run("CREATE DATABASE crm");
        src.table("crm.contacts", "MyISAM", 20, "contact");
        src.table("crm.deals", "InnoDB", 40, "deal");
    }
    source.finish({"shop.orders", "shop.items", "shop.logs", "crm.contacts", "crm.deals"});
    Db db(live());
    /* The table the restore replaces. */
    db.run("CREATE DATABASE shop");
    db.table("shop.orders", "InnoDB", 3, "old");

    WorkDir work;
    const std::string &cwd = work.path;
    source.place(cwd, {"shop", "crm", "mysql"});
    writeFile(cwd + "/dbRestore.xml",
              "<?xml version=\"1.0\"?>\n"
              "<mysqlInstanceShema version=\"3\" overwrite=\"true\" keepbackup=\"true\">" +
                  liveSocketSettings() + source.innoDBSettings() +
                  "<database checked=\"1\"><name>shop</name>"
                  "<table><name>orders</name><type>InnoDB</type></table>"
                  "<table restoreAlt=\"true\" customRestoreAs=\"items2\"><name>items</name>"
                  "<type>InnoDB</type></table>"
                  "<table><name>logs</name><type>MyISAM</type></table></database>"
                  "<database restoreAlt=\"true\" customRestoreAs=\"crm_new\" checked=\"1\">"
                  "<name>crm</name>"
                  "<table><name>contacts</name><type>MyISAM</type></table>"
                  "<table><name>deals</name><type>InnoDB</type></table></database>"
                  "</mysqlInstanceShema>\n");
    ToolDir tools(TAVRIK_PATH);
    // Records the names present before the run, so the leftovers of other cases do not count.
    std::vector<std::string> earlier = entriesStarting(live().dataDir, "kelvane_");
    RunResult r = runRestore(cwd, tools.dir.path);
    // The saved database's folder: the live data directory, then a name ending in six lowercase
    // letters or digits.
    std::string saved = literal(live().dataDir) + "/kelvane_saved_database_[a-z0-9]{6}";
    EXPECT_EQ(0, r.status) << joinLines(r.all);
    EXPECT_TRUE(linesMatch(r.lines, throughTheTemporaryServer({"Saved databse: shop => " + saved,
                                                                "Saved databse: crm_new => " + saved})))
        << joinLines(r.all);
    expectNothingLeft();

    const std::pair<const char *, const char *> restored[] = {{"shop.orders", "shop.orders"},
                                                              {"shop.items2", "shop.items"},
                                                              {"shop.logs", "shop.logs"},
                                                              {"crm_new.contacts", "crm.contacts"},
                                                              {"crm_new.deals", "crm.deals"}};
    for (auto &p : restored)
        EXPECT_EQ(source.facts[p.second], db.facts(p.first)) << p.first;

    /* The replaced table, kept; the saved folder of crm_new stays empty. */
    std::map<std::string, std::string> folders = savedFolders(r);
    // Exactly two saved folders are announced, for shop and crm_new.
    ASSERT_EQ(2u, folders.size());
    std::string savedShop = lastComponent(folders["shop"]);
    EXPECT_EQ("3", db.cell("SELECT COUNT(*) FROM `" + savedShop + "`.orders"));
    EXPECT_EQ("old-1", db.cell("SELECT note FROM `" + savedShop + "`.orders WHERE id = 1"));
    // The saved folder of crm_new must exist.
    EXPECT_TRUE(exists(folders["crm_new"]));
    // No temporary database of this run is left in the live data directory.
    EXPECT_TRUE(entriesStarting(live().dataDir, "kelvane_db_restore_tmp_", earlier).empty());

    /* The temporary server's copies were dropped after the counts agreed. */
    std::vector<std::string> tempDbs = entriesStarting(cwd + "/mysql", "kelvane_db_restore_tmp_");
    // cwd/mysql is the temporary server's folder. One temporary database remains there, holding
    // db.opt alone.
    ASSERT_EQ(1u, tempDbs.size());
    for (auto &f : entries(cwd + "/mysql/" + tempDbs[0]))
        EXPECT_EQ("db.opt", f);
    // The run's log files are readable by their owner alone, and mysql_home must be gone at the
    // end.
    EXPECT_EQ(0600u, modeOf(cwd + "/mysql.log"));
    EXPECT_EQ(0600u, modeOf(cwd + "/mysql_dump.log"));
    EXPECT_FALSE(exists(cwd + "/mysql_home"));
}

/* The first executable file name in PATH's folders, then /usr/sbin. */
std::string findProgram(const std::string &name)
{
    const char *path = getenv("PATH");
    // Splits the folders at ':' and skips empty ones, with /usr/sbin tried last. With PATH
    // "/a::/b", the candidates are /a, /b, then /usr/sbin. The result is empty when none is
    // executable.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

/*
 * A live server that lower-cases names (lower_case_table_names=1), whose
 * base folder holds the server as sbin/mariadbd and nothing else (no
 * mysqld): InnoDB and MyISAM tables restored, two of them replacing
 * tables kept in the saved database; the shared InnoDB files named by
 * absolute paths inside the working directory; a request that carries
 * innodb_log_files_in_group.
 */
TEST(Program, LowerCaseNamesOnAServerInstalledAsMariadbdAlone)
{
    TempDir layout("dbr-layout");
    // The layout folder serves as the server's base folder and holds only sbin/mariadbd, a link to
    // the real program.
    std::string real = findProgram("mariadbd");
    ASSERT_FALSE(real.empty()) << "no mariadbd";
    makeDirs(layout / "sbin");
    ASSERT_EQ(0, symlink(real.c_str(), (layout / "sbin/mariadbd").c_str()));
    MariaDbServer server;
    std::string why;
    ASSERT_EQ(0, startMariaDbServerWith(
                     &server, {"--lower-case-table-names=1", "--basedir=" + layout.path}, &why))
        << why;
    // The local struct's destructor stops this server however the test ends, also when an ASSERT
    // returns early.
    struct Stop {
        MariaDbServer *s;
        ~Stop() { stopMariaDbServer(s); }
    } stop{&server};

    SourceServer source;
    {
        Db src(source.s);
        src.run("CREATE DATABASE shop");
        src.table("shop.orders", "InnoDB", 200, "order");
        src.table("shop.items", "InnoDB", 30, "item");
        src.table("shop.logs", "MyISAM", 50, "log");
        src.table("shop.notes", "MyISAM", 20, "note");
    }
    source.finish({"shop.orders", "shop.items", "shop.logs", "shop.notes"});
    Db db(server);
    ASSERT_EQ("1", db.cell("SELECT @@lower_case_table_names"));
    db.run("CREATE DATABASE shop");
    db.table("shop.orders", "InnoDB", 3, "old");
    // Two live tables get replaced: orders (InnoDB, 3 old rows) and logs (MyISAM, 2 old rows).
    db.table("shop.logs", "MyISAM", 2, "old");

    WorkDir work;
    const std::string &cwd = work.path;
    // The files are placed under this server's data directory, not the shared one's.
    source.place(cwd, {"shop", "mysql"}, server.dataDir);
    // The shared files are named by absolute paths inside cwd, and the extra variable rides along
    // in the request.
    writeFile(cwd + "/dbRestore.xml",
              "<?xml version=\"1.0\"?>\n"
              "<mysqlInstanceShema version=\"3\" overwrite=\"true\" keepbackup=\"true\">" +
                  liveSocketSettings(&server) +
                  source.innoDBSettings(
                      cwd + server.dataDir,
                      "<variable name=\"innodb_log_files_in_group\">1</variable>") +
                  "<database checked=\"1\"><name>shop</name>"
                  "<table><name>orders</name><type>InnoDB</type></table>"
                  "<table><name>items</name><type>InnoDB</type></table>"
                  "<table><name>logs</name><type>MyISAM</type></table>"
                  "<table><name>notes</name><type>MyISAM</type></table></database>"
                  "</mysqlInstanceShema>\n");
    ToolDir tools(TAVRIK_PATH);
    RunResult r = runRestore(cwd, tools.dir.path);
    EXPECT_EQ(0, r.status) << joinLines(r.all);
    // On a mismatch the temporary server's log is printed as well.
    EXPECT_TRUE(linesMatch(r.lines, throughTheTemporaryServer({"Saved databse: shop => " + literal(server.dataDir) +
                                                                "/kelvane_saved_database_[a-z0-9]{6}"})))
        << joinLines(r.all) << readFile(cwd + "/mysql/mysqld.log");
    // Only this case's own server may still run.
    expectNothingLeft({server.pid});

    for (const char *t : {"shop.orders", "shop.items", "shop.logs", "shop.notes"})
        EXPECT_EQ(source.facts[t], db.facts(t)) << t;
    std::string saved = lastComponent(savedFolders(r)["shop"]);
    // The saved name is used without back quotes, since its pattern allows only lowercase letters,
    // digits and underscores.
    EXPECT_EQ("3", db.cell("SELECT COUNT(*) FROM " + saved + ".orders"));
    EXPECT_EQ("old-2", db.cell("SELECT note FROM " + saved + ".logs WHERE id = 2"));
    /* Nothing else of the run's is left, on disk or as the server sees it. */
    EXPECT_EQ(std::vector<std::string>{saved}, entriesStarting(server.dataDir, "kelvane_"));
    // The saved database is the only name with the prefix, both on disk and in information_schema.
    // The extra variable reached the temporary server's my.cnf as a line of its own.
    EXPECT_EQ(saved, db.cell("SELECT GROUP_CONCAT(schema_name) FROM information_schema.schemata "
                             "WHERE schema_name LIKE 'kelvane%'"));
    /* The temporary server ran with the line. */
    EXPECT_NE(std::string::npos,
              readFile(cwd + "/mysql/my.cnf").find("innodb_log_files_in_group=1\n"));
}

/* A socket file nobody listens on any more. */
void staleSocket(const std::string &path)
{
    // bind creates the socket file, and closing without listen leaves the file behind with nothing
    // to accept on it. snprintf keeps the path within sun_path, cutting a longer one.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(s, (struct sockaddr *)&sun, sizeof sun));
    close(s);
}

struct stat statOf(const std::string &path)
{
    // Returns a zeroed struct when stat fails, so the fields read as 0.
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st;
}

TEST(Program, Version2OverTcpAcrossFileSystems)
{
    // A version 2 request reaches the live server over TCP as a user other than root. The working
    // directory and the data directory are on different file systems.
    SourceServer source;
    {
        Db src(source.s);
        src.run("CREATE DATABASE inv");
        src.table("inv.stock", "InnoDB", 60, "stock");
        src.table("inv.notes", "MyISAM", 25, "note");
    }
    source.finish({"inv.stock", "inv.notes"});
    /* A user whose password needs quoting in an option file. */
    Db db(live());
    // The C++ text gives the SQL literal 'p#ss wo"rd\\x', which the server reads as p#ss wo"rd\x,
    // the same text as mysqlPass below. '#', the space, the quote and the backslash all carry
    // meaning in an option file.
    db.run("CREATE USER 'restorer'@'127.0.0.1' IDENTIFIED BY 'p#ss wo\"rd\\\\x'");
    db.run("GRANT ALL PRIVILEGES ON *.* TO 'restorer'@'127.0.0.1'");

    /* The working directory on tmpfs, the live data directory on disk. */
    WorkDir work("/dev/shm");
    // /dev/shm is a tmpfs, so the move into the data directory crosses file systems and cannot be
    // a plain rename.
    const std::string &cwd = work.path;
    source.place(cwd, {"inv"});
    std::string notes = cwd + live().dataDir + "inv/notes";
    for (const char *ext : {".frm", ".MYI", ".MYD"}) {
        // chown to 4321 needs the privilege to change owners, which the ASSERT requires. After the
        // move, mode 0640 must stay and the owner must become the data directory's.
        ASSERT_EQ(0, chmod((notes + ext).c_str(), 0640));
        ASSERT_EQ(0, chown((notes + ext).c_str(), 4321, 4321));
    }
    struct stat before = statOf(notes + ".MYD");
    std::string data = readFile(notes + ".MYD");

    /* Left by an earlier run: a pid file naming a live process that is not
     * the server, and a socket nobody listens on. */
    makeDirs(cwd + "/mysql");
    // The bystander sits in pause() until it is killed. Its pid in mysqld.pid names a live process
    // that is not a server.
    pid_t bystander = fork();
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    writeFile(cwd + "/mysql/mysqld.pid", std::to_string(bystander) + "\n");
    // mysql.sock then exists but refuses connections.
    staleSocket(cwd + "/mysql/mysql.sock");

    writeFile(cwd + "/dbRestore.xml",
              "<?xml version=\"1.0\"?>\n<mysqlInstanceShema version=\"2\" checked=\"1\">"
              "<restore name=\"dataDir\">" +
                  live().dataDir +
                  "</restore><restore name=\"mysqlUser\">restorer</restore>"
                  "<restore name=\"mysqlPass\">p#ss wo\"rd\\x</restore>"
                  "<restore name=\"mysqlSocket\">127.0.0.1</restore>"
                  "<restore name=\"mysqlPort\">" +
                  std::to_string(live().port) +
                  "</restore><restore name=\"mysqlSocketType\">2</restore>" +
                  source.innoDBSettings() +
                  "<database><name>inv</name>"
                  "<table><name>stock</name><type>InnoDB</type></table>"
                  "<table><name>notes</name><type>MyISAM</type></table></database>"
                  "</mysqlInstanceShema>\n");
    ToolDir tools(TAVRIK_PATH);
    RunResult r = runRestore(cwd, tools.dir.path);
    EXPECT_EQ(0, r.status) << joinLines(r.all);
    EXPECT_EQ("- DONE.", r.lines.empty() ? "" : r.lines.back()) << joinLines(r.all);
    // No line of the run may begin with '!' or '>'.
    for (auto &l : r.lines)
        EXPECT_TRUE(l[0] != '!' && l[0] != '>') << l;
    // The run must leave db_install.log in the working directory.
    EXPECT_TRUE(exists(cwd + "/db_install.log"));

    /* The old pid was never taken for the server's. */
    EXPECT_EQ(0, waitpid(bystander, nullptr, WNOHANG));
    // waitpid with WNOHANG returned 0, so the bystander still ran after the whole restore. It is
    // killed and reaped here, so expectNothingLeft does not wait for it.
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
    expectNothingLeft();

    EXPECT_EQ(source.facts["inv.stock"], db.facts("inv.stock"));
    EXPECT_EQ(source.facts["inv.notes"], db.facts("inv.notes"));
    /* Moved across file systems: the bytes, mode and times kept, the owner
     * the live data directory's; the sources gone. */
    std::string target = live().dataDir + "inv/notes";
    struct stat after = statOf(target + ".MYD");
    struct stat dataDir = statOf(live().dataDir);
    EXPECT_EQ(data, readFile(target + ".MYD"));
    EXPECT_EQ(0640u, after.st_mode & 07777);
    // The modification time must stay, to the nanosecond.
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(dataDir.st_uid, after.st_uid);
    EXPECT_EQ(dataDir.st_gid, after.st_gid);
    // Each source file must be gone from the working directory.
    for (const char *ext : {".frm", ".MYI", ".MYD"})
        EXPECT_FALSE(exists(notes + ext)) << ext;
    EXPECT_FALSE(exists(cwd + "/mysql_home"));
}

/* MyISAM files made by the live server itself, copied out below cwd as
 * the restored files of database restoredAs. */
void myisamFiles(Db &db, const std::string &cwd, const std::string &from,
                 const std::string &restoredAs)
{
    // FLUSH TABLES closes the tables, so the files on disk are complete before the copy. The copy
    // goes under the restored name: the m1src files become cwd plus the data directory plus "m1".
    db.run("FLUSH TABLES");
    copyTree(live().dataDir + from, cwd + live().dataDir + restoredAs);
}

/* The lines of a run without InnoDB tables up to its first database,
 * then the given ones. */
std::vector<std::string> withoutInnoDB(std::initializer_list<std::string> rest)
{
    // The fixed lines are turned into patterns by literal(). The caller adds the rest, ending with
    // DONE or with a failure line.
    std::vector<std::string> lines = {literal("- Kelvane MySQL restore started."),
                                      literal(" - Validating restore."),
                                      literal(" - Checking connection to MySQL instance."),
                                      literal(" - Checking connection to MySQL instance."),
                                      literal(" - Restoring databases / tables.")};
    lines.insert(lines.end(), rest);
    return lines;
}

TEST(Program, MyISAMOnly)
{
    Db db(live());
    // The live server makes the source files itself. m1 is restored as m1_new and its t2 as t2b.
    db.run("CREATE DATABASE m1src");
    db.table("m1src.t1", "MyISAM", 10, "one");
    db.table("m1src.t2", "MyISAM", 5, "two");
    WorkDir work;
    myisamFiles(db, work.path, "m1src", "m1");
    writeFile(work.path + "/dbRestore.xml",
              "<mysqlInstanceShema version=\"3\">" + liveSocketSettings() +
                  "<database restoreAlt=\"true\" customRestoreAs=\"m1_new\" checked=\"1\">"
                  "<name>m1</name><table><name>t1</name><type>MyISAM</type></table>"
                  "<table restoreAlt=\"true\" customRestoreAs=\"t2b\"><name>t2</name>"
                  "<type>MyISAM</type></table></database></mysqlInstanceShema>");
    ToolDir tools(TAVRIK_PATH);
    std::vector<std::string> earlier = entriesStarting(live().dataDir, "kelvane_");
    RunResult r = runRestore(work.path, tools.dir.path);
    EXPECT_EQ(0, r.status) << joinLines(r.all);
    EXPECT_TRUE(linesMatch(r.lines, withoutInnoDB({"Saved databse: m1_new => " +
                                                       literal(live().dataDir) +
                                                       "/kelvane_saved_database_[a-z0-9]{6}",
                                                   "- DONE\\."})))
        << joinLines(r.all);
    expectNothingLeft();

    EXPECT_EQ(db.facts("m1src.t1"), db.facts("m1_new.t1"));
    EXPECT_EQ(db.facts("m1src.t2"), db.facts("m1_new.t2b"));
    // Without InnoDB tables there is no temporary server, so cwd/mysql and mysql.log never appear.
    EXPECT_FALSE(exists(work.path + "/mysql"));
    EXPECT_FALSE(exists(work.path + "/mysql.log"));
    for (auto &f : savedFolders(r))
        EXPECT_FALSE(exists(f.second)) << f.second;   /* empty, no keepbackup */
    // The run leaves no new name with the prefix in the live data directory.
    EXPECT_TRUE(entriesStarting(live().dataDir, "kelvane_", earlier).empty());
}

TEST(Program, GarbageIndexFailsTheTableAndLeavesTheTarget)
{
    Db db(live());
    db.run("CREATE DATABASE garsrc");
    db.table("garsrc.t", "MyISAM", 4, "new");
    db.run("CREATE DATABASE gar");
    db.table("gar.t", "MyISAM", 2, "old");
    WorkDir work;
    myisamFiles(db, work.path, "garsrc", "gar");
    // The restored index becomes 8192 bytes of 'x'. overwrite is set, so gar.t would be replaced
    // if the restore went through.
    writeFile(work.path + live().dataDir + "gar/t.MYI", std::string(8192, 'x'));
    writeFile(work.path + "/dbRestore.xml",
              "<mysqlInstanceShema version=\"3\" overwrite=\"true\">" + liveSocketSettings() +
                  "<database checked=\"1\"><name>gar</name>"
                  "<table><name>t</name><type>MyISAM</type></table></database>"
                  "</mysqlInstanceShema>");
    ToolDir tools(TAVRIK_PATH);
    RunResult r = runRestore(work.path, tools.dir.path);
    EXPECT_EQ(1, r.status) << joinLines(r.all);
    // The repair fails with 1105 on the temporary database the table went into first. The run
    // stops with status 1 after the failure line.
    EXPECT_TRUE(linesMatch(r.lines, withoutInnoDB({"Saved databse: gar => .*",
                                                   "Failed rebuild indexes on table "
                                                   "'kelvane_db_restore_tmp_[a-z0-9]{6}\\.t' "
                                                   "\\(1105\\)\\.",
                                                   "! Database restore failed\\."})))
        << joinLines(r.all);
    expectNothingLeft();
    // The target keeps its 2 old rows.
    EXPECT_EQ("2", db.cell("SELECT COUNT(*) FROM gar.t"));
    EXPECT_EQ("old-1", db.cell("SELECT note FROM gar.t WHERE id = 1"));
    /* Nothing was saved: no saved database stays behind. */
    std::map<std::string, std::string> folders = savedFolders(r);
    ASSERT_EQ(1u, folders.count("gar"));
    EXPECT_FALSE(exists(folders["gar"]));
}

TEST(Program, NothingCheckedMakesAndRemovesItsFolders)
{
    WorkDir work;
    // No database carries checked, so nothing is restored. Still, each database gets a saved
    // folder announced and then removed, and no temporary server starts.
    writeFile(work.path + "/dbRestore.xml",
              "<mysqlInstanceShema version=\"3\">" + liveSocketSettings() +
                  "<database><name>nodb</name>"
                  "<table><name>t</name><type>InnoDB</type></table></database>"
                  "<database><name>other</name></database></mysqlInstanceShema>");
    ToolDir tools(TAVRIK_PATH);
    std::vector<std::string> earlier = entriesStarting(live().dataDir, "kelvane_");
    RunResult r = runRestore(work.path, tools.dir.path);
    EXPECT_EQ(0, r.status) << joinLines(r.all);
    EXPECT_TRUE(linesMatch(r.lines, withoutInnoDB({"Saved databse: nodb => .*",
                                                   "Saved databse: other => .*", "- DONE\\."})))
        << joinLines(r.all);
    expectNothingLeft();
    std::map<std::string, std::string> folders = savedFolders(r);
    ASSERT_EQ(2u, folders.size());
    for (auto &f : folders)
        EXPECT_FALSE(exists(f.second)) << f.second;
    EXPECT_TRUE(entriesStarting(live().dataDir, "kelvane_", earlier).empty());
    EXPECT_FALSE(exists(work.path + "/mysql"));
}

TEST(Program, RefusedRestoredSystemFilesFailAtOnce)
{
    WorkDir work;
    std::string restored = work.path + live().dataDir;
    makeDirs(restored + "g");
    // The restored files are junk: an .frm of text, a 64 KiB .ibd of 'y', and shared files of 1
    // MiB of 'x', matching the request's 1M sizes.
    writeFile(restored + "g/t.frm", "not a table");
    writeFile(restored + "g/t.ibd", std::string(65536, 'y'));
    writeFile(restored + "ibdata1", std::string(1 << 20, 'x'));
    writeFile(restored + "ib_logfile0", std::string(1 << 20, 'x'));
    std::string dir = "." + live().dataDir;
    writeFile(work.path + "/dbRestore.xml",
              "<mysqlInstanceShema version=\"3\">" + liveSocketSettings() +
                  "<variable name=\"innodb_file_per_table\">ON</variable>"
                  "<variable name=\"innodb_data_file_path\">ibdata1:1M:autoextend</variable>"
                  "<variable name=\"innodb_log_file_size\">1M</variable>"
                  "<innodb_log_file name=\"ib_logfile0\">" + dir + "</innodb_log_file>"
                  "<innodb_data_file name=\"ibdata1\">" + dir + "</innodb_data_file>"
                  "<database checked=\"1\"><name>g</name>"
                  "<table><name>t</name><type>InnoDB</type></table></database>"
                  "</mysqlInstanceShema>");
    ToolDir tools(TAVRIK_PATH);
    /* mysqld refuses the files and mysqld_safe ends without a pid file:
     * that fails the start instead of a wait for the socket. */
    RunResult r = runRestore(work.path, tools.dir.path, {}, 500);
    // The run is given a limit of 500, and its exit status must be 1.
    EXPECT_EQ(1, r.status) << joinLines(r.all);
    std::vector<std::string> tail = {
        " - Starting temporary MySQL instance, this could take several minutes.",
        "! Unable to setup temporary MySQL instance InnoDB restore.",
        "! Could not setup temporary MySQL Server.", "! Database restore verify failed."};
    ASSERT_GE(r.lines.size(), tail.size()) << joinLines(r.all);
    // The run must end on these four lines, whatever came before them.
    EXPECT_EQ(tail, std::vector<std::string>(r.lines.end() - tail.size(), r.lines.end()))
        << joinLines(r.all);
    expectNothingLeft();
    // mysql_home must be gone even after the failed start.
    EXPECT_FALSE(exists(work.path + "/mysql_home"));
}

TEST(Program, FailuresBeforeAnyServer)
{
    const std::string banner = "- Kelvane MySQL restore started.";
    const std::string validating = " - Validating restore.";
    const std::string verifyFailed = "! Database restore verify failed.";
    const std::string upgrade = "! Restore cannot complete, please upgrade your NVX server.";
    const std::string mysqlDb = "<database checked=\"1\"><name>m</name><table><name>t</name>"
                                "<type>MyISAM</type></table></database>";
    const std::string innoDb = "<database checked=\"1\"><name>m</name><table><name>t</name>"
                               "<type>InnoDB</type></table></database>";
    const std::string dataDir = "<restore name=\"dataDir\">/srv/live/</restore>";
    // Each row must fail with status 1, print exactly its lines and never start the helper. The
    // version rows cover a missing value, "x" and 1. The data directory row leads through a
    // regular file, and stat fails on a path where the program adds its own '/' after the trailing
    // one. The other rows hold a password with a line break, a log file reached through ".." above
    // cwd, and a database name with "../". untouched names a restored file that must keep its
    // bytes.
    const struct {
        const char *what;
        std::string xml;   /* empty: no request file */
        std::vector<std::string> lines;
        const char *untouched;   /* a restored file the run must leave alone */
    } rows[] = {
        {"no request", "", {"Could not load XML file. Error='Failed to open file'. Exiting."},
         nullptr},
        {"another root", "<mysqlInstance version=\"3\"/>",
         {"! Restore request has no mysqlInstanceShema element."}, nullptr},
        {"version missing", "<mysqlInstanceShema>" + dataDir + "</mysqlInstanceShema>",
         {banner, upgrade, verifyFailed}, nullptr},
        {"version x", "<mysqlInstanceShema version=\"x\">" + dataDir + "</mysqlInstanceShema>",
         {banner, upgrade, verifyFailed}, nullptr},
        {"version 1", "<mysqlInstanceShema version=\"1\">" + dataDir + "</mysqlInstanceShema>",
         {banner, upgrade, verifyFailed}, nullptr},
        {"data directory through a file",
         "<mysqlInstanceShema version=\"3\"><restore name=\"dataDir\">/srv/file/data/"
         "</restore>" + mysqlDb + "</mysqlInstanceShema>",
         {banner, validating, "FATAL ERROR: Stat failed on `./srv/file/data//m`"}, nullptr},
        {"line break in a value",
         "<mysqlInstanceShema version=\"3\">" + dataDir +
             "<restore name=\"mysqlPass\">x\nplugin-load=evil.so</restore>" + innoDb +
             "</mysqlInstanceShema>",
         {banner, validating, "! Restore request: mysqlPass holds a line break.", verifyFailed},
         nullptr},
        {"shared file outside the working directory",
         "<mysqlInstanceShema version=\"3\">" + dataDir +
             "<innodb_data_file name=\"victim\">%CWD%/srv/..</innodb_data_file>"
             "<innodb_log_file name=\"victim\">%CWD%/srv/../..</innodb_log_file>" + innoDb +
             "</mysqlInstanceShema>",
         {banner, validating,
          "! Restore request: innodb_log_file 'victim' must lie in the working directory or a "
          "folder below it, not '%CWD%/srv/../..'.",
          verifyFailed},
         "srv/victim"},
        {"database name leading out",
         "<mysqlInstanceShema version=\"3\">" + dataDir +
             "<database checked=\"1\"><name>../out</name><table><name>t</name>"
             "<type>MyISAM</type></table></database></mysqlInstanceShema>",
         {banner, validating, "! Restore request: database name '../out' is not allowed.",
          verifyFailed},
         "srv/out/t.MYD"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        WorkDir work;
        auto expand = [&](std::string text) {
            // Replaces every "%CWD%", whose length is 5, with this row's working directory.
            for (size_t at; (at = text.find("%CWD%")) != std::string::npos;)
                text.replace(at, 5, work.path);
            return text;
        };
        // Every row gets the same setup: a regular file srv/file where a folder could be expected,
        // and the files the escaping rows point at.
        makeDirs(work.path + "/srv/out");
        writeFile(work.path + "/srv/file", "a file, not a folder");
        for (const char *f : {"srv/victim", "srv/out/t.frm", "srv/out/t.MYI", "srv/out/t.MYD"})
            writeFile(work.path + "/" + f, "restored bytes");
        if (!row.xml.empty())
            writeFile(work.path + "/dbRestore.xml", expand(row.xml));
        ToolDir tools(FAKE_TAVRIK);
        std::string record = tools.dir / "record";
        // The script only sends READY. The record file appears only if the helper starts.
        RunResult r = runRestore(work.path, tools.dir.path,
                                 {"FAKE_TAVRIK_SCRIPT=send READY", "FAKE_TAVRIK_RECORD=" + record});
        EXPECT_EQ(1, r.status);
        std::vector<std::string> expected;
        for (auto &l : row.lines)
            expected.push_back(expand(l));
        // r.all, every line the run printed, must equal the expected list exactly.
        EXPECT_EQ(expected, r.all);
        EXPECT_FALSE(exists(record)) << "the helper was started";
        if (row.untouched) {
            EXPECT_EQ("restored bytes", readFile(work.path + "/" + row.untouched));
        }
        // Each row's run must leave no process behind before the next row starts.
        expectNothingLeft();
    }
}

}  // namespace
