/*
 * The checks before any change, on small trees: what the selection checks,
 * which failure comes first, and the file tests' exception.
 */
#include <gtest/gtest.h>

#include "dbrestore/checks.h"
#include "dbrestore/errorexception.h"
#include "dbrestore/filetests.h"
#include "dbtest.h"
#include "tempdir.h"

namespace {

/*
 * A working directory with the live data directory inside it: restored
 * files lie at "." + dataDir + "/db/..." below the working directory,
 * the live server's at dataDir + "/db/...".
 */
struct Tree {
    // Members are built in declaration order and destroyed in reverse, so the folder exists before
    // cd enters it, and cd returns to the old directory before work is destroyed.
    TempDir work{"dbr-checks"};
    // An absolute path with a trailing slash, so joined paths get a doubled slash; the expected
    // messages below contain "live//shop" for that reason.
    std::string dataDir = work.path + "/live/";
    InDirectory cd{work.path};

    // The live path placed under the working directory. For work "/tmp/w", source("shop") is
    // "/tmp/w/tmp/w/live/shop", which is "./tmp/w/live/shop" from the current directory, the "." +
    // dataDir form the checks print.
    std::string source(const std::string &rel) const { return work.path + dataDir + rel; }
    // The live server's own copy, outside the restored tree.
    std::string target(const std::string &rel) const { return dataDir + rel; }
    void touch(const std::string &path) const
    {
        // Parents are made first; path must contain a slash.
        makeDirs(path.substr(0, path.rfind('/')));
        writeFile(path, "x");
    }
    /* The source files of a table; exts like {".frm", ".MYI", ".MYD"}. */
    void sourceTable(const std::string &db, const std::string &t,
                     std::initializer_list<const char *> exts) const
    {
        // The database folder is made even when exts is empty, so the "Database path not found"
        // case is not hit.
        makeDirs(source(db));
        for (const char *e : exts)
            touch(source(db + "/" + t + e));
    }
};

std::string request(const Tree &tree, const std::string &attributes, const std::string &body)
{
    // Version 3 with a restore element named "dataDir"; attributes goes onto the root, as
    // checked="1" or overwrite="true" do below.
    return "<mysqlInstanceShema version=\"3\" " + attributes + "><restore name=\"dataDir\">" +
           tree.dataDir + "</restore>" + body + "</mysqlInstanceShema>";
}

/* Runs the walk; the lines printed, with "=1"/"=0" for the result. */
std::string walk(const Tree &tree, const std::string &xml, int filePerTable, bool *innoDB)
{
    (void)tree;
    // The request goes through a file and loadRequest, as the tool's does; a parse failure leaves
    // root null and fails the test.
    Request r(xml);
    EXPECT_NE(nullptr, r.root);
    if (r.root == nullptr)
        return "";
    MYSQLInstance live = {};
    live.dataDir = findNamedChildText("restore", r.root, "dataDir");
    live.filePerTable = filePerTable;
    // Capture starts after loading, so only the walk's lines are compared.
    StdoutCapture out;
    int rc = checkSelectedItems(r.root, live, innoDB);
    // text() is read while the capture is still open; the caller compares a single string such as
    // "! ...\n=1" or "=0".
    return out.text() + "=" + std::to_string(rc);
}

TEST(Checks, SelectionPicksTheChecks)
{
    // Bit 0 checks the root, bit 1 the database, bit 2 the table. For combo 6, dbSelected and
    // tableSelected are both true; for combo 4 only the table is selected.
    for (int combo = 0; combo < 8; combo++) {
        bool all = combo & 1, dbChecked = combo & 2, tableChecked = combo & 4;
        std::string attrs = all ? "checked=\"1\"" : "";
        std::string body = std::string("<database") + (dbChecked ? " checked=\"1\"" : "") +
                           "><name>shop</name><table" + (tableChecked ? " checked=\"1\"" : "") +
                           "><name>t</name><type>MyISAM</type></table></database>";
        // A check on the root selects every database, and a selected database selects its tables.
        bool dbSelected = all || dbChecked;
        bool tableSelected = dbSelected || tableChecked;
        SCOPED_TRACE("all=" + std::to_string(all) + " db=" + std::to_string(dbChecked) +
                     " table=" + std::to_string(tableChecked));
        {
            /* Only the database target check can fail. */
            Tree tree;
            // Every MyISAM source file is present, and the target database folder already exists
            // without overwrite.
            tree.sourceTable("shop", "t", {".frm", ".MYI", ".MYD"});
            makeDirs(tree.target("shop"));
            bool innoDB = false;
            EXPECT_EQ(dbSelected ? "! Database 'shop' exist, overwrite option needed\n=1" : "=0",
                      walk(tree, request(tree, attrs, body), 0, &innoDB));
        }
        {
            /* Only the table check can fail. */
            Tree tree;
            // .MYI is missing and no target exists, so only the table check reports a failure.
            tree.sourceTable("shop", "t", {".frm", ".MYD"});
            bool innoDB = false;
            EXPECT_EQ(tableSelected ? "! Could not find MYI file: '." + tree.dataDir +
                                          "/shop/t.MYI'.\n=1"
                                    : std::string("=0"),
                      walk(tree, request(tree, attrs, body), 0, &innoDB));
        }
    }
}

TEST(Checks, FirstFailureInOrderWins)
{
    // Each row leaves the first failure to be found somewhere later in the order: database folder,
    // .frm, .MYI, .MYD or .ibd, then existing targets. Rows with a null line expect success.
    const struct {
        const char *type;
        int filePerTable;
        bool overwrite;
        std::vector<const char *> sources;   /* "-" first: no source folder at all */
        std::vector<const char *> targets;
        const char *line;   /* %s: the source folder ("." + dataDir + "/shop") */
    } rows[] = {
        {"MyISAM", 0, false, {"-"}, {}, "! Database path not found: '%s'."},
        {"MyISAM", 0, false, {".MYD"}, {}, "! Could not find FRM file: '%s/t.frm'."},
        {"MyISAM", 0, false, {".frm"}, {".frm"}, "! Could not find MYI file: '%s/t.MYI'."},
        {"MyISAM", 0, false, {".frm", ".MYI"}, {".frm"}, "! Could not find MYD file: '%s/t.MYD'."},
        {"MyISAM", 0, false, {".frm", ".MYI", ".MYD"}, {".MYD"},
         "! Table 'shop.t' exist, overwrite option needed."},
        {"MyISAM", 0, true, {".frm", ".MYI", ".MYD"}, {".frm", ".MYI", ".MYD"}, nullptr},
        {"InnoDB", 1, false, {".frm"}, {}, "! Could not find IBD file: '%s/t.ibd'."},
        {"InnoDB", 0, false, {".frm"}, {}, nullptr},
        {"InnoDB", 0, false, {".ibd"}, {}, "! Could not find FRM file: '%s/t.frm'."},
        {"InnoDB", 0, false, {".frm"}, {".frm"}, "! Table 'shop.t' exist, overwrite option needed."},
        {"InnoDB", 1, false, {".frm", ".ibd"}, {".ibd"},
         "! Table 'shop.t' exist, overwrite option needed."},
        {"InnoDB", 0, false, {".frm"}, {".ibd"}, nullptr},
        {"InnoDB", 1, true, {".frm", ".ibd"}, {".frm", ".ibd"}, nullptr},
        /* anything but exactly "MyISAM" gets the InnoDB check */
        {"myisam", 1, false, {".frm", ".MYI", ".MYD"}, {}, "! Could not find IBD file: '%s/t.ibd'."},
    };
    for (auto &row : rows) {
        Tree tree;
        // With "-" even the database folder is absent, which fails before any file check.
        if (std::string(row.sources[0]) != "-") {
            makeDirs(tree.source("shop"));
            for (const char *e : row.sources)
                tree.touch(tree.source(std::string("shop/t") + e));
        }
        for (const char *e : row.targets)
            tree.touch(tree.target(std::string("shop/t") + e));
        std::string attrs = row.overwrite ? "overwrite=\"true\"" : "";
        std::string body = std::string("<database><name>shop</name><table checked=\"1\">"
                                       "<name>t</name><type>") +
                           row.type + "</type></table></database>";
        std::string expected = "=0";
        if (row.line) {
            char line[512];
            // The %s in line becomes the source folder, e.g. "./tmp/w/live//shop".
            snprintf(line, sizeof line, row.line, ("." + tree.dataDir + "/shop").c_str());
            expected = std::string(line) + "\n=1";
        }
        bool innoDB = false;
        // The pointer difference gives the row's index for the failure message.
        EXPECT_EQ(expected, walk(tree, request(tree, attrs, body), row.filePerTable, &innoDB))
            << row.type << " row " << (&row - rows);
        // The InnoDB flag follows the type alone, even for rows whose check fails first.
        EXPECT_EQ(std::string(row.type) != "MyISAM", innoDB);
    }
}

TEST(Checks, DataDirWithoutSlashStillFindsTheTargetDatabase)
{
    Tree tree;
    // No trailing slash this time, unlike Tree's dataDir.
    std::string dataDir = tree.work.path + "/live";
    makeDirs(dataDir + "/shop");
    DatabaseInfo db = {"shop", "shop", false, true};
    StdoutCapture out;
    // The target folder exists and overwrite is false, so the check prints its line and returns 1.
    EXPECT_EQ(1, checkDatabaseTarget(dataDir.c_str(), db));
    EXPECT_EQ("! Database 'shop' exist, overwrite option needed\n", out.text());
    // Overwrite turns the same existing folder into a pass.
    db.overwrite = true;
    EXPECT_EQ(0, checkDatabaseTarget(dataDir.c_str(), db));
}

TEST(Checks, SharedInnoDBFiles)
{
    Tree tree;
    // A relative path: below the working directory it names the same folder that makeDirs creates
    // through work.path + dataDir.
    std::string dir = "." + tree.dataDir;
    std::string xml = "<mysqlInstanceShema><innodb_log_file name=\"ib_logfile0\">" + dir +
                      "</innodb_log_file><innodb_data_file name=\"ibdata1\">" + dir +
                      "</innodb_data_file></mysqlInstanceShema>";
    Request r(xml);
    ASSERT_NE(nullptr, r.root);
    makeDirs(tree.work.path + tree.dataDir);
    {
        StdoutCapture out;
        tree.touch(dir + "/ibdata1");
        // Only the data file is present, so the missing log file is the reported failure.
        EXPECT_EQ(1, checkInnoDBSharedFiles(r.root));
        EXPECT_EQ("! Could not find Innodb log file: '" + dir + "/ib_logfile0'.\n", out.text());
    }
    {
        StdoutCapture out;
        tree.touch(dir + "/ib_logfile0");
        unlink((dir + "/ibdata1").c_str());
        // The log file now exists, and a folder in the data file's place counts as missing because
        // it is not a regular file.
        mkdir((dir + "/ibdata1").c_str(), 0700);   /* not a regular file */
        EXPECT_EQ(1, checkInnoDBSharedFiles(r.root));
        EXPECT_EQ("! Could not find InnoDB data file: '" + dir + "/ibdata1'.\n", out.text());
    }
    rmdir((dir + "/ibdata1").c_str());
    tree.touch(dir + "/ibdata1");
    // Both files exist as regular files, so the check returns 0; this call is not captured.
    EXPECT_EQ(0, checkInnoDBSharedFiles(r.root));
}

TEST(Checks, StatFailureThrows)
{
    Tree tree;
    /* The restored data directory is a regular file: stat() of anything
     * below it fails with ENOTDIR. */
    tree.touch(tree.work.path + tree.dataDir.substr(0, tree.dataDir.size() - 1));
    // The database is checked, so the walk stats the restored database folder and hits the ENOTDIR
    // failure.
    std::string body = "<database checked=\"1\"><name>shop</name><table><name>t</name>"
                       "<type>MyISAM</type></table></database>";
    Request r(request(tree, "", body));
    ASSERT_NE(nullptr, r.root);
    MYSQLInstance live = {};
    // tree outlives the call, so the c_str pointer stays valid throughout.
    live.dataDir = tree.dataDir.c_str();
    bool innoDB = false;
    try {
        // A stat error that is not a plain absence is thrown as an ErrorException rather than
        // printed and returned.
        checkSelectedItems(r.root, live, &innoDB);
        ADD_FAILURE() << "no exception";
    } catch (const ErrorException &e) {
        EXPECT_EQ("Stat failed on `." + tree.dataDir + "/shop`", e.getMessage());
    }
    // A path below the regular file, which both file tests must report by throwing.
    std::string below = tree.work.path + tree.dataDir.substr(0, tree.dataDir.size() - 1) + "/x";
    EXPECT_THROW(isNotRegularFile(below), ErrorException);
    try {
        fileExists(below);
        ADD_FAILURE() << "no exception";
    } catch (const ErrorException &e) {
        EXPECT_EQ("Stat failed on: " + below, e.getMessage());
    }
    // A missing path is an answer (0), not an error; an existing folder counts as existing (1).
    EXPECT_EQ(0, fileExists(tree.work.path + "/missing"));
    EXPECT_EQ(1, fileExists(tree.work.path));
}

}  // namespace
