/*
 * Reading "dbRestore.xml": the records filled from it, and the one pass
 * that refuses a malformed or unsafe request before anything is checked.
 */
#include <gtest/gtest.h>

#include "dbrestore/records.h"
#include "dbrestore/request.h"
#include "dbtest.h"
#include "tempdir.h"

namespace {

// Builds a whole dbRestore.xml document around body: the XML declaration, then a
// mysqlInstanceShema root carrying the given attributes and closing it. The attributes default to
// version="3", so most rows only vary the children, while RootAttributes passes its own attribute
// text.
std::string request(const std::string &body, const std::string &attributes = "version=\"3\"")
{
    return "<?xml version=\"1.0\"?>\n<mysqlInstanceShema " + attributes + ">\n" + body +
           "\n</mysqlInstanceShema>\n";
}

// A valid absolute dataDir, put in front of requests that test something else. Without it,
// validation reports the dataDir first, as the row without any restore element shows with "dataDir
// ''".
const char DATADIR[] = "<restore name=\"dataDir\">/var/lib/mysql/</restore>";

TEST(RequestReading, RestoreSettingsAndServerVariables)
{
    // The request repeats dataDir, has a restore element with no name, an empty mysqlPass and two
    // innodb_log_file_size variables. Together these pin down how duplicate, unnamed and empty
    // entries are read.
    Request r(request("<restore name=\"dataDir\">/first/</restore>"
                      "<restore name=\"dataDir\">/second/</restore>"
                      "<restore>/no-name/</restore>"
                      "<restore name=\"mysqlUser\">backup</restore>"
                      "<restore name=\"mysqlPass\"></restore>"
                      "<restore name=\"mysqlPort\">3307</restore>"
                      "<restore name=\"mysqlSocket\">/run/my.sock</restore>"
                      "<restore name=\"mysqlSocketType\">1</restore>"
                      "<variable name=\"innodb_log_file_size\">5M</variable>"
                      "<variable name=\"innodb_log_file_size\"></variable>"));
    ASSERT_NE(nullptr, r.root);
    // Both records start zeroed, so any field the request leaves unset stays null or zero; the
    // null expectations below depend on that.
    MYSQLInstance live = {}, temp = {};
    fillLiveInstance(r.root, &live, &temp);
    // Of the two dataDir entries the later one, "/second/", is kept, and the restore element
    // without a name attribute is never taken for dataDir.
    EXPECT_STREQ("/second/", live.dataDir);
    EXPECT_STREQ("backup", live.user);
    // An empty mysqlPass element yields a null password, not a pointer to an empty string.
    EXPECT_EQ(nullptr, live.password);
    // Port and socket type stay as the request's text, for example "3307" and "1", not converted
    // numbers.
    EXPECT_STREQ("3307", live.port);
    EXPECT_STREQ("/run/my.sock", live.hostOrSocket);
    EXPECT_STREQ("1", live.socketType);
    /* The last match wins, also without text. */
    EXPECT_EQ(nullptr, findNamedChildText("variable", r.root, "innodb_log_file_size"));
}

TEST(RequestReading, FilePerTableOnlyForExactlyOn)
{
    // filePerTable must be 1 only for the exact text "ON"; lower case or a leading or trailing
    // space gives 0, as does "OFF".
    const struct {
        const char *value;
        int flag;
    } rows[] = {{"ON", 1}, {"on", 0}, {"ON ", 0}, {" ON", 0}, {"OFF", 0}};
    for (auto &row : rows) {
        Request r(request(std::string(DATADIR) + "<variable name=\"innodb_file_per_table\">" +
                          row.value + "</variable>"));
        ASSERT_NE(nullptr, r.root);
        MYSQLInstance live = {}, temp = {};
        // Stdout is captured around fillLiveInstance because the detection message is printed
        // exactly when the flag ends up 1.
        StdoutCapture out;
        fillLiveInstance(r.root, &live, &temp);
        EXPECT_EQ(row.flag, live.filePerTable) << "'" << row.value << "'";
        // The flag read for the live instance is set on the temp instance as well, so both agree
        // for every row.
        EXPECT_EQ(row.flag, temp.filePerTable) << "'" << row.value << "'";
        EXPECT_EQ(row.flag == 1, out.has(" - Detected one file per InnoDB table."));
    }
}

TEST(RequestReading, TargetsSelectionAndType)
{
    // customRestoreAs is used only when restoreAlt is exactly "true"; "True", " true" or "1" make
    // restoreAs fall back to the element's own name, for both databases and tables.
    const struct {
        const char *restoreAlt;
        bool custom;
    } rows[] = {{"true", true}, {"True", false}, {" true", false}, {"1", false}};
    for (auto &row : rows) {
        std::string alt = std::string("restoreAlt=\"") + row.restoreAlt + "\" customRestoreAs=";
        Request r(request(std::string(DATADIR) + "<database " + alt +
                          "\"newdb\" checked=\"1\"><name>shop</name>"
                          "<table " +
                          alt + "\"t2\"><name>t</name><type>innodb</type></table></database>"));
        ASSERT_NE(nullptr, r.root);
        const TiXmlElement *d = r.root->FirstChildElement("database");
        const TiXmlElement *t = d->FirstChildElement("table");
        DatabaseInfo db;
        TableInfo table;
        // The database gets true and the table false here; with checked="1" on the database and no
        // checked attribute on the table, db.checked ends up true and table.checked false.
        initDatabase(&db, d, true);
        initTable(&table, t, false);
        EXPECT_STREQ("shop", db.name);
        EXPECT_STREQ(row.custom ? "newdb" : "shop", db.restoreAs) << row.restoreAlt;
        EXPECT_STREQ("t", table.name);
        EXPECT_STREQ(row.custom ? "t2" : "t", table.restoreAs) << row.restoreAlt;
        EXPECT_TRUE(db.overwrite);
        EXPECT_TRUE(db.checked);
        EXPECT_FALSE(table.checked);
        /* "innodb" is not "MyISAM": handled as InnoDB. */
        EXPECT_STREQ("innodb", table.type);
        EXPECT_FALSE(isMyISAM(table));
        EXPECT_TRUE(needsInnoDB(r.root));
    }
}

TEST(RequestReading, RootAttributes)
{
    // The version is read from its leading digits, so "2abc" gives 2, while "x" or a missing
    // attribute gives 0. allChecked is true only for checked exactly "1", not "true" or " 1".
    const struct {
        const char *attributes;
        long version;
        bool all;
    } rows[] = {{"version=\"3\" checked=\"1\"", 3, true},
                {"checked=\"true\"", 0, false},
                {"version=\"x\" checked=\" 1\"", 0, false},
                {"version=\"2abc\"", 2, false}};
    for (auto &row : rows) {
        Request r(request(DATADIR, row.attributes));
        ASSERT_NE(nullptr, r.root);
        EXPECT_EQ(row.version, intAttribute(r.root, "version")) << row.attributes;
        EXPECT_EQ(row.all, allChecked(r.root)) << row.attributes;
    }
}

/* A request that selects one InnoDB table, around the rows' values. */
std::string innoRequest(const std::string &extra, const std::string &dir = "./var/lib/mysql",
                        const std::string &name = "ibdata1")
{
    // The data file's folder and name are parameters for the path rows. The log file entry and the
    // checked InnoDB table make the request need InnoDB, so validation goes on to check the shared
    // files and the option values, which the MyISAM-only last row shows are skipped otherwise.
    return request(std::string(DATADIR) +
                   "<innodb_data_file name=\"" + name + "\">" + dir + "</innodb_data_file>" +
                   "<innodb_log_file name=\"ib_logfile0\">./var/lib/mysql/</innodb_log_file>" +
                   extra +
                   "<database checked=\"1\"><name>shop</name>"
                   "<table><name>t</name><type>InnoDB</type></table></database>");
}

TEST(RequestValidation, RefusesMalformedAndUnsafeRequests)
{
    // Each row pairs a request with the one line validateRequest must print, or nullptr when it
    // must return 0 and print nothing. Every refusing row expects exactly one line, even where, as
    // with customRestoreAs "../x", the name check is what reports.
    const struct {
        std::string xml;
        const char *line;   /* nullptr: accepted */
    } rows[] = {
        {request(std::string(DATADIR) + "<database><name>shop</name></database>"), nullptr},
        {innoRequest(""), nullptr},
        /* a name beginning with "-" is a plain name (mysqldump gets "--") */
        {request(std::string(DATADIR) + "<database><name>-x</name></database>"), nullptr},
        {request("<database><name>shop</name></database>"),
         "! Restore request: dataDir '' is not an absolute path."},
        {request("<restore name=\"dataDir\">var/lib/mysql/</restore>"),
         "! Restore request: dataDir 'var/lib/mysql/' is not an absolute path."},
        {request("<restore name=\"dataDir\">/var/lib/../mysql/</restore>"),
         "! Restore request: dataDir '/var/lib/../mysql/' is not an absolute path."},
        {request("<restore name=\"dataDir\">/var/./lib/</restore>"),
         "! Restore request: dataDir '/var/./lib/' is not an absolute path."},
        {request(std::string(DATADIR) + "<database checked=\"1\"></database>"),
         "! Restore request: a database has no name."},
        {request(std::string(DATADIR) + "<database><name></name></database>"),
         "! Restore request: a database has no name."},
        {request(std::string(DATADIR) + "<database><name>../etc</name></database>"),
         "! Restore request: database name '../etc' is not allowed."},
        {request(std::string(DATADIR) + "<database><name>a/b</name></database>"),
         "! Restore request: database name 'a/b' is not allowed."},
        {request(std::string(DATADIR) + "<database><name>..</name></database>"),
         "! Restore request: database name '..' is not allowed."},
        {request(std::string(DATADIR) + "<database><name>.</name></database>"),
         "! Restore request: database name '.' is not allowed."},
        {request(std::string(DATADIR) +
                 "<database restoreAlt=\"true\"><name>shop</name></database>"),
         "! Restore request: database 'shop' has restoreAlt without customRestoreAs."},
        {request(std::string(DATADIR) +
                 "<database restoreAlt=\"true\" customRestoreAs=\"../x\"><name>shop</name>"
                 "</database>"),
         "! Restore request: database name '../x' is not allowed."},
        /* unselected items are walked too */
        {request(std::string(DATADIR) +
                 "<database><name>shop</name><table><type>MyISAM</type></table></database>"),
         "! Restore request: a table of database 'shop' has no name."},
        {request(std::string(DATADIR) +
                 "<database><name>shop</name><table restoreAlt=\"true\" customRestoreAs=\"\">"
                 "<name>t</name></table></database>"),
         "! Restore request: table name '' is not allowed."},
        {request(std::string(DATADIR) +
                 "<database><name>shop</name><table><name>x/../../t</name></table></database>"),
         "! Restore request: table name 'x/../../t' is not allowed."},
        {request(std::string(DATADIR) + "<!--database--><database><name>s</name></database>"),
         "! Restore request: 'database' is not an element."},
        {request(std::string(DATADIR) +
                 "<database><name>s</name><!--table--></database>"),
         "! Restore request: 'table' is not an element."},
        /* shared InnoDB files are moved: their folder, resolved, must be the
         * working directory (%W, the test's own) or lie below it */
        {innoRequest("", "%W/var/lib/mysql/"), nullptr},
        {innoRequest("", "."), nullptr},
        {innoRequest("", "%W"), nullptr},
        {innoRequest("", "./var/../var/lib//mysql"), nullptr},
        {innoRequest("", "%W/.."),
         "! Restore request: innodb_data_file 'ibdata1' must lie in the working directory or a "
         "folder below it, not '%W/..'."},
        {innoRequest("", "./var/../.."),
         "! Restore request: innodb_data_file 'ibdata1' must lie in the working directory or a "
         "folder below it, not './var/../..'."},
        /* a neighbour whose name starts like the working directory */
        {innoRequest("", "%W-x"),
         "! Restore request: innodb_data_file 'ibdata1' must lie in the working directory or a "
         "folder below it, not '%W-x'."},
        {innoRequest("", "./up/w-x"),
         "! Restore request: innodb_data_file 'ibdata1' must lie in the working directory or a "
         "folder below it, not './up/w-x'."},
        {innoRequest("", ""),
         "! Restore request: innodb_data_file 'ibdata1' must lie in the working directory or a "
         "folder below it, not ''."},
        {innoRequest("", "./nowhere"),
         "! Restore request: innodb_data_file 'ibdata1': could not resolve folder './nowhere', "
         "Error: 2."},
        {innoRequest("", "./var", "../ibdata1"),
         "! Restore request: innodb_data_file name '../ibdata1' is not a plain file name."},
        /* values for the option files */
        {innoRequest("<restore name=\"mysqlPass\">pw\nskip-grant-tables</restore>"),
         "! Restore request: mysqlPass holds a line break."},
        {innoRequest("<restore name=\"mysqlSocket\">/s\r</restore>"),
         "! Restore request: mysqlSocket holds a line break."},
        {innoRequest("<variable name=\"innodb_data_file_path\">ibdata1:12M\ninit-file=/x"
                     "</variable>"),
         "! Restore request: innodb_data_file_path 'ibdata1:12M\ninit-file=/x' is not allowed."},
        {innoRequest("<variable name=\"innodb_data_file_path\">/dev/sdb:3Gnewraw</variable>"),
         "! Restore request: innodb_data_file_path '/dev/sdb:3Gnewraw' is not allowed."},
        {innoRequest("<variable name=\"innodb_data_file_path\">ibdata1:10M;ibdata2:10M:autoextend"
                     "</variable><variable name=\"innodb_log_file_size\">48M</variable>"
                     "<variable name=\"innodb_log_files_in_group\">2</variable>"),
         nullptr},
        {innoRequest("<variable name=\"innodb_log_file_size\">5242880 </variable>"),
         "! Restore request: innodb_log_file_size '5242880 ' is not a number."},
        {innoRequest("<variable name=\"innodb_log_files_in_group\">2M</variable>"),
         "! Restore request: innodb_log_files_in_group '2M' is not a number."},
        /* MyISAM alone: the option files are never written */
        {request(std::string(DATADIR) + "<restore name=\"mysqlPass\">a\nb</restore>"
                 "<innodb_data_file name=\"ibdata1\">/var/lib/mysql</innodb_data_file>"
                 "<database checked=\"1\"><name>s</name><table><name>t</name>"
                 "<type>MyISAM</type></table></database>"),
         nullptr},
    };
    /* The working directory w: the restored folder var/lib/mysql, "up" a
     * link out of it, and a neighbour "w-x". */
    TempDir root("dbr-validate");
    // Under the temporary root, w is the working directory with var/lib/mysql inside and w-x is a
    // sibling. The "%W-x" row shows that a folder whose path merely starts with the working
    // directory's text must still be refused.
    std::string work = root / "w";
    makeDirs(work + "/var/lib/mysql");
    makeDirs(root / "w-x");
    // The link w/up points to "../", the temporary root. So "./up/w-x" is written as a path below
    // w but resolves to the sibling w-x and must be refused, which only a check on the resolved
    // folder can catch.
    ASSERT_EQ(0, symlink("../", (work + "/up").c_str()));
    // Replaces every "%W" with the absolute working-directory path, in both the XML and the
    // expected line, so messages quote the expanded folder.
    auto expand = [&](std::string text) {
        for (size_t at; (at = text.find("%W")) != std::string::npos;)
            text.replace(at, 2, work);
        return text;
    };
    // The loop runs inside w, so relative folders such as ".", "./var/../var/lib//mysql" and
    // "./nowhere" resolve against the working directory the rows expect.
    InDirectory in(work);
    for (auto &row : rows) {
        std::string xml = expand(row.xml);
        Request r(xml);
        ASSERT_NE(nullptr, r.root) << xml;
        StdoutCapture out;
        // validateRequest returns 1 for a refused request and 0 for an accepted one, which the
        // next line checks against whether the row carries a line.
        int rc = validateRequest(r.root);
        EXPECT_EQ(row.line ? 1 : 0, rc) << xml;
        // For a refused request stdout must hold exactly the expanded message plus one newline;
        // for an accepted one it must stay empty, so no warning may be printed on success.
        if (row.line)
            EXPECT_EQ(expand(row.line) + "\n", out.text()) << xml;
        else
            EXPECT_EQ("", out.text()) << xml;
    }
}

}  // namespace
