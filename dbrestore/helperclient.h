/*
 * The restore tool's client of the MySQL helper `tavrik`.
 *
 * Every statement the tool sends to a MySQL server goes through a helper
 * started for that server's record.  Names are always sent quoted: a back
 * quote, the name with every back quote doubled, a back quote; a database
 * and a table joined by ".".  No statement ends with a semicolon.
 *
 * Every operation returns 0 for success and 1 for failure, printing its
 * own line when it fails (the pipe library's line, if any, comes first);
 * the caller adds a line of context.  createDatabase, moveTable and
 * dropTable hand back the MySQL error number for the caller to judge;
 * repairTable and the foreign-key statements fail on any positive one.
 */
#ifndef DBRESTORE_HELPERCLIENT_H
#define DBRESTORE_HELPERCLIENT_H

#include <string>

#include "dbrestore/records.h"
#include "runtime/types.h"

#define HELPER_PROGRAM "tavrik"

/*
 * Starts `tavrik` (found through PATH, with an empty argument list) for
 * the record and waits for its HELPER_READY.  The helper gets the read end
 * of the request pipe, the write end of the answer pipe and the write end
 * of a log pipe whose records its own child, the logger, prints as
 * "TAVRIK: " lines.  The ends the tool keeps are close-on-exec, so no
 * program the tool starts later holds them.
 */
int connectHelper(MYSQLInstance *inst);
/* Writes HELPER_QUIT; neither waits for the answer nor closes anything. */
int closeHelper(MYSQLInstance *inst);

/* name with every back quote doubled (the caller adds the enclosing ones). */
std::string quoteIdentifier(const char *name);

/* One SQL exchange: the MySQL error number (0 for success) in *result. */
int helperQuery(MYSQLInstance *inst, const std::string &statement, s32 *result);
/* The server's basedir as a new text (free() it). */
int getBaseDir(MYSQLInstance *inst, char **baseDir);
/* The number of rows of database.table; a table the helper could not
 * count (a negative count or an error number beside it) fails. */
int getRowCount(MYSQLInstance *inst, const char *database, const char *table, s32 *count);

int enableForeignKeyChecks(MYSQLInstance *inst);
int disableForeignKeyChecks(MYSQLInstance *inst);
int createDatabase(MYSQLInstance *inst, const char *database, s32 *error);
int repairTable(MYSQLInstance *inst, const char *database, const char *table);
/* RENAME TABLE A.X TO B.Y */
int moveTable(MYSQLInstance *inst, const char *fromDatabase, const char *fromTable,
              const char *toDatabase, const char *toTable, s32 *error);
int dropTable(MYSQLInstance *inst, const char *database, const char *table, s32 *error);

#endif
