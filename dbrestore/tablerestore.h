/*
 * The restore phase.
 *
 * Every selected table is first brought into a temporary database inside
 * the live data directory ("kelvane_db_restore_tmp_XXXXXX", one per run),
 * then renamed to its target; a table it replaces is first renamed into a
 * saved database ("kelvane_saved_database_XXXXXX", one per database
 * element), so nothing is deleted.  XXXXXX stands for six random
 * characters from [a-z0-9]: the names hold no capitals, so they mean the
 * same folder to a server that lower-cases names (lower_case_table_names).  MyISAM tables arrive by moving their
 * files and repairing their indexes; InnoDB tables by mysqldump from the
 * temporary server into the live server's mysql client, with the row
 * counts of both copies compared.
 *
 * Work files in the working directory, appended to and created 0600:
 * "mysql.log" (output of every mysql client), "mysql_dump.log" (errors of
 * every mysqldump).
 */
#ifndef DBRESTORE_TABLERESTORE_H
#define DBRESTORE_TABLERESTORE_H

#include <string>

#include <tinyxml.h>

#include "dbrestore/records.h"

/*
 * Restores every selected table of the request; 0, or 1 at the first
 * failure.  Tables finalized before a failure stay in place, replaced ones
 * stay in their saved database.
 */
int restore(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp);

/*
 * rename(), or across file systems a copy (owner, group, mode and times
 * kept; written in full and synced) after which the source is removed.
 * An existing destination is replaced.
 */
int moveFile(const std::string &source, const std::string &destination);

int restoreMyISAMTable(MYSQLInstance *live, const std::string &tempDir, const DatabaseInfo &db,
                       const TableInfo &table);
/* Starts "mysql" (through PATH, HOME = inst->home) reading the client
 * pipe; sets clientPid and clientFd. */
int startMysqlClient(MYSQLInstance *inst);
int restoreInnoDBTable(MYSQLInstance *live, MYSQLInstance *temp, const std::string &tempDir,
                       const DatabaseInfo &db, const TableInfo &table);
int finalizeTable(MYSQLInstance *live, const std::string &tempDir, const std::string &savedDir,
                  const DatabaseInfo &db, const TableInfo &table);
/* Foreign-key checks off, CREATE DATABASE IF NOT EXISTS, checks on. */
int createTargetDatabase(MYSQLInstance *live, const char *database);

#endif
