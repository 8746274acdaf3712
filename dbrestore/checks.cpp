/*
 * Checks made before restoring MySQL databases. They confirm that each selected table's source
 * files exist, and that the target data directory does not already hold the database or a table
 * file unless overwrite is set for it. Every failing check prints one line starting with "!" and
 * returns 1; a passing check returns 0. checkSelectedItems walks the request's database elements
 * in order and stops at the first failure. Through innoDB, it reports whether any non-MyISAM table
 * was selected; the InnoDB shared files are checked by checkInnoDBSharedFiles.
 */
#include "dbrestore/checks.h"

#include <stdio.h>

#include "dbrestore/filetests.h"
#include "dbrestore/request.h"

namespace {

/* The target files of a table, stat()ed even when overwrite is on. */
int checkTargetFiles(const char *dataDir, const DatabaseInfo &db, const TableInfo &table,
                     const char *const *extensions, size_t count)
{
    // The target of a table is dataDir/restoreAs/restoreAs, to which each extension such as ".frm"
    // is appended.
    std::string base = std::string(dataDir) + "/" + db.restoreAs + "/" + table.restoreAs;
    int failed = 0;
    for (size_t i = 0; i < count && !failed; i++) {
        // An existing regular file fails only without overwrite. With overwrite on, every file is
        // still stat()ed, but the check never fails.
        if (!isNotRegularFile(base + extensions[i]) && !table.overwrite) {
            printf("! Table '%s.%s' exist, overwrite option needed.\n", db.restoreAs,
                   table.restoreAs);
            failed = 1;
        }
    }
    return failed;
}

int checkSourceDir(const std::string &dir)
{
    if (isNotDirectory(dir)) {
        printf("! Database path not found: '%s'.\n", dir.c_str());
        return 1;
    }
    return 0;
}

int checkSharedFile(const TiXmlElement *e, const char *format)
{
    const char *dir = nodeText(e);
    const char *name = e->Attribute("name");
    // A missing text or name attribute becomes empty. For example, a file with no name is looked
    // up as "dir/".
    std::string path = std::string(dir ? dir : "") + "/" + (name ? name : "");
    if (isNotRegularFile(path)) {
        printf(format, path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

std::string joinPath(const std::string &dir, const std::string &name)
{
    // Avoids a doubled slash: "/var/lib/mysql/" and "shop" give "/var/lib/mysql/shop".
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string sourceDatabaseDir(const char *dataDir, const char *database)
{
    // The path is made relative to the working directory: "/var/lib/mysql" and "shop" give
    // "./var/lib/mysql/shop".
    return std::string(".") + dataDir + "/" + database;
}

int checkDatabaseTarget(const char *dataDir, const DatabaseInfo &db)
{
    // An existing target directory fails only when the database's overwrite is off.
    if (!isNotDirectory(joinPath(dataDir, db.restoreAs)) && !db.overwrite) {
        printf("! Database '%s' exist, overwrite option needed\n", db.restoreAs);
        return 1;
    }
    return 0;
}

int checkMyISAMTableFiles(const char *dataDir, const DatabaseInfo &db, const TableInfo &table)
{
    static const char *const extensions[] = {".frm", ".MYI", ".MYD"};
    static const char *const missing[] = {"! Could not find FRM file: '%s'.\n",
                                          "! Could not find MYI file: '%s'.\n",
                                          "! Could not find MYD file: '%s'.\n"};
    std::string dir = sourceDatabaseDir(dataDir, db.name);
    int failed = checkSourceDir(dir);
    // The check stops at the first missing source file. The targets are checked only once all
    // three source files are present.
    for (int i = 0; i < 3 && !failed; i++) {
        std::string path = dir + "/" + table.name + extensions[i];
        if (isNotRegularFile(path)) {
            printf(missing[i], path.c_str());
            failed = 1;
        }
    }
    if (!failed)
        failed = checkTargetFiles(dataDir, db, table, extensions, 3);
    // stdout is flushed on both outcomes, so the messages are out before the caller continues.
    fflush(stdout);
    return failed;
}

int checkInnoDBTableFiles(const char *dataDir, int filePerTable, const DatabaseInfo &db,
                          const TableInfo &table)
{
    static const char *const frm[] = {".frm"};
    static const char *const ibd[] = {".ibd"};
    std::string dir = sourceDatabaseDir(dataDir, db.name);
    if (checkSourceDir(dir))
        return 1;
    std::string source = dir + "/" + table.name;
    if (isNotRegularFile(source + ".frm")) {
        printf("! Could not find FRM file: '%s'.\n", (source + ".frm").c_str());
        return 1;
    }
    if (checkTargetFiles(dataDir, db, table, frm, 1))
        return 1;
    // The .ibd file is needed, and checked at the target, only with file-per-table on.
    if (filePerTable) {
        if (isNotRegularFile(source + ".ibd")) {
            printf("! Could not find IBD file: '%s'.\n", (source + ".ibd").c_str());
            return 1;
        }
        if (checkTargetFiles(dataDir, db, table, ibd, 1))
            return 1;
    }
    return 0;
}

int checkInnoDBSharedFiles(const TiXmlElement *root)
{
    // Log files are checked before data files, and the first missing file ends the check.
    for (const TiXmlElement *e = root->FirstChildElement("innodb_log_file"); e != nullptr;
         e = e->NextSiblingElement("innodb_log_file"))
        if (checkSharedFile(e, "! Could not find Innodb log file: '%s'.\n"))
            return 1;
    for (const TiXmlElement *e = root->FirstChildElement("innodb_data_file"); e != nullptr;
         e = e->NextSiblingElement("innodb_data_file"))
        if (checkSharedFile(e, "! Could not find InnoDB data file: '%s'.\n"))
            return 1;
    return 0;
}

int checkSelectedItems(const TiXmlElement *root, const MYSQLInstance &live, bool *innoDB)
{
    bool overwrite = attributeIs(root, "overwrite", "true");
    for (const TiXmlElement *d = root->FirstChildElement("database"); d != nullptr;
         d = d->NextSiblingElement("database")) {
        DatabaseInfo db;
        initDatabase(&db, d, overwrite);
        // Only a selected database has its target checked. Its tables are still walked through
        // selectedTables either way.
        if (databaseSelected(root, db) && checkDatabaseTarget(live.dataDir, db))
            return 1;
        for (const TableInfo &table : selectedTables(root, d, db, overwrite)) {
            // Any table that isMyISAM does not accept is checked as InnoDB.
            if (isMyISAM(table)) {
                if (checkMyISAMTableFiles(live.dataDir, db, table))
                    return 1;
            } else {
                *innoDB = true;
                // innoDB is set before the check, so it is true even when that table's check
                // fails.
                if (checkInnoDBTableFiles(live.dataDir, live.filePerTable, db, table))
                    return 1;
            }
        }
    }
    return 0;
}
