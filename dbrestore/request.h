/*
 * The request file "dbRestore.xml": reading it, and what was selected.
 *
 *   <mysqlInstanceShema version="3" checked="1" overwrite="true" keepbackup="true">
 *     <restore name="dataDir|mysqlUser|mysqlPass|mysqlPort|mysqlSocket|mysqlSocketType">value</restore>
 *     <variable name="innodb_file_per_table|innodb_data_file_path|
 *                     innodb_log_files_in_group|innodb_log_file_size">value</variable>
 *     <innodb_log_file name="ib_logfile0">folder holding it</innodb_log_file>
 *     <innodb_data_file name="ibdata1">folder holding it</innodb_data_file>
 *     <database restoreAlt="true" customRestoreAs="newdb" checked="1">
 *       <name>db</name>
 *       <table restoreAlt="true" customRestoreAs="t2" checked="1">
 *         <name>t</name><type>MyISAM|InnoDB</type>
 *       </table>
 *     </database>
 *   </mysqlInstanceShema>
 *
 * The root element is spelled so.  Flags are true only for the exact texts
 * "1" (checked) and "true" (overwrite, keepbackup, restoreAlt).  A
 * database or table name is both its SQL name and its file name.
 *
 * Selection: the root's checked selects everything; otherwise a database
 * is selected by its own checked, and a table when its database is
 * selected or it is checked itself.  A table whose type is not exactly
 * "MyISAM" is handled as InnoDB.
 */
#ifndef DBRESTORE_REQUEST_H
#define DBRESTORE_REQUEST_H

#include <vector>

#include <tinyxml.h>

#include "dbrestore/records.h"

#define REQUEST_FILE "dbRestore.xml"
#define REQUEST_ROOT "mysqlInstanceShema"

/* Loads a request file into doc, keeping the blanks of texts as written
 * (so that "ON " is not "ON").  TinyXML's result. */
bool loadRequest(TiXmlDocument *doc, const char *path);

/* The attribute as a decimal integer (strtol), 0 when missing. */
long intAttribute(const TiXmlElement *element, const char *name);
/* True when the attribute exists and equals value exactly. */
bool attributeIs(const TiXmlElement *element, const char *name, const char *value);
/* The value of the node's first child when that child is a text node. */
const char *nodeText(const TiXmlNode *node);
/* The text of node's first child named name: set only when that child is
 * an element whose first child is a text node with a non-empty value. */
const char *childText(const TiXmlNode *node, const char *name);

/*
 * The text of the last child element named elementName whose name
 * attribute equals key, or null; the last match wins even when it has no
 * text.  Used for the restore and variable elements.
 */
const char *findNamedChildText(const char *elementName, const TiXmlNode *parent, const char *key);

void initDatabase(DatabaseInfo *db, const TiXmlElement *node, bool overwrite);
void initTable(TableInfo *table, const TiXmlElement *node, bool overwrite);

bool allChecked(const TiXmlElement *root);
bool databaseSelected(const TiXmlElement *root, const DatabaseInfo &db);
bool tableSelected(const TiXmlElement *root, const DatabaseInfo &db, const TableInfo &table);
bool isMyISAM(const TableInfo &table);
/* The selected tables of a database element, in document order. */
std::vector<TableInfo> selectedTables(const TiXmlElement *root, const TiXmlElement *database,
                                      const DatabaseInfo &db, bool overwrite);

/*
 * Fills the live record from the restore elements (data directory, user,
 * password, port, host or socket, socket type) and sets filePerTable in
 * both records from the variable innodb_file_per_table ("ON" prints
 * " - Detected one file per InnoDB table.").
 */
void fillLiveInstance(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp);

/*
 * The one pass over the whole request before anything is checked or
 * changed.  Refused, with one line each:
 *  - a restore, variable, innodb_*_file, database, table or name node that
 *    is not an element;
 *  - no dataDir, or one that is not absolute or holds a "." or ".."
 *    component;
 *  - a database or table (selected or not) without a name, or with
 *    restoreAlt "true" and no customRestoreAs;
 *  - a name or customRestoreAs that is empty, "." or ".." or holds "/"
 *    (a name ends up in paths);
 * and when a selected table needs the temporary InnoDB server:
 *  - an innodb_log_file or innodb_data_file whose name attribute is not a
 *    plain file name, or whose folder (relative to the working directory
 *    or absolute) is missing, cannot be resolved, or resolved (links,
 *    "." and "..") is neither the working directory nor below it;
 *  - a value that goes into an option file (user, password, port,
 *    socket or host, the InnoDB variables) holding CR, LF or NUL; an
 *    innodb_data_file_path of other characters than [A-Za-z0-9_.:;-]; a
 *    log file size or count that is not digits with an optional K, M or G.
 * 0 when the request passes.
 */
int validateRequest(const TiXmlElement *root);

/* True when some selected table is handled as InnoDB. */
bool needsInnoDB(const TiXmlElement *root);

#endif
