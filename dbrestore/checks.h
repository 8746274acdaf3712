/*
 * The checks the verification phase runs before anything is changed.
 * Each returns 0, or 1 after printing its own line; none changes anything
 * on disk.  The file tests under them throw ErrorException when stat()
 * fails for a reason other than a missing file.
 *
 * Paths: a restored (source) file lies at "." + dataDir + "/" + database +
 * "/" + table + extension, below the working directory; a target file of
 * the live server at dataDir + "/" + target database + "/" + target table
 * + extension.
 */
#ifndef DBRESTORE_CHECKS_H
#define DBRESTORE_CHECKS_H

#include <string>

#include <tinyxml.h>

#include "dbrestore/records.h"

/* dir and name joined by exactly one "/" (dir may end with one). */
std::string joinPath(const std::string &dir, const std::string &name);
/* "." + dataDir + "/" + database */
std::string sourceDatabaseDir(const char *dataDir, const char *database);

/* A selected database: its target folder must not exist unless overwrite
 * is on ("! Database '%s' exist, overwrite option needed"). */
int checkDatabaseTarget(const char *dataDir, const DatabaseInfo &db);
/* The source folder and .frm, .MYI, .MYD, then (unless overwrite is on)
 * no target file; standard output is flushed whatever the result. */
int checkMyISAMTableFiles(const char *dataDir, const DatabaseInfo &db, const TableInfo &table);
/* The source folder and .frm, no target .frm; with file-per-table also
 * the source .ibd and no target .ibd. */
int checkInnoDBTableFiles(const char *dataDir, int filePerTable, const DatabaseInfo &db,
                          const TableInfo &table);
/* Every innodb_log_file, then every innodb_data_file: folder text + "/" +
 * name must be a regular file. */
int checkInnoDBSharedFiles(const TiXmlElement *root);

/*
 * The checks of every selected item, in document order: the target of a
 * selected database, the files of a selected table (MyISAM when its type
 * is exactly "MyISAM", else InnoDB).  *innoDB is set when an InnoDB table
 * is selected.  The first failure ends the walk.
 */
int checkSelectedItems(const TiXmlElement *root, const MYSQLInstance &live, bool *innoDB);

#endif
