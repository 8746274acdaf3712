/*
 * The temporary InnoDB server.
 *
 * InnoDB tables cannot be moved into a running server: when the request
 * selects one, verification starts a private server in the folder "mysql"
 * of the working directory (the server folder), hands it the restored
 * InnoDB files, and keeps it until the tool exits; the restore phase dumps
 * each table from it.  Files in the working directory (CWD):
 *
 *   CWD/mysql                    the server's data directory (0700)
 *   CWD/mysql/my.cnf             its configuration (writeMyCnf)
 *   CWD/mysql/mysql.sock         its socket
 *   CWD/mysql/mysqld.pid, .log   pid file and error log
 *   CWD/mysql/mysql              its system database: made by
 *                                mysql_install_db (request version 2 or
 *                                less) or the restored one moved here
 *   CWD/mysql/DB                 per database element, its InnoDB files
 *   CWD/db_install.log           output of mysql_install_db (0600)
 *   CWD/mysqld.log               output of mysqld_safe (0600)
 *   CWD/mysql_home/.my.cnf       the mysql client's options for the live
 *                                server, password included (0600; removed
 *                                at exit with its folder)
 *
 * Every outside program (tavrik, mysql, mysqldump, mysql_install_db,
 * mysqld_safe) is found through PATH after setMysqlPaths has put the live
 * server's program folders in front of it.
 */
#ifndef DBRESTORE_TEMPSERVER_H
#define DBRESTORE_TEMPSERVER_H

#include <sys/types.h>

#include <string>

#include <tinyxml.h>

#include "dbrestore/records.h"

/* PATH = dir + ":" + PATH (dir alone when PATH is unset). */
int prependPath(const std::string &dir);
/* Puts base + "/scripts", "/bin", "/sbin", "/libexec" in front of PATH,
 * searched in that order. */
int setMysqlPaths(const std::string &base);
/* The first of base + "/libexec", "/bin", "/sbin", "/usr/sbin", "/usr/bin"
 * holding a regular file "mysqld" or "mariadbd" (links followed), else
 * "/usr/local/mysql/bin" with a line. */
std::string findMysqldDir(const std::string &base);
/* mkdir -p; an existing folder is fine, an existing other file is not. */
int mkdirParents(const std::string &path, mode_t mode);

/* The server folder and its my.cnf. */
int writeMyCnf(const TiXmlElement *root, const std::string &serverDir, const std::string &cnfPath,
               const std::string &socketPath, int filePerTable, const std::string &baseDir);
/* Moves the shared InnoDB files, then every InnoDB table's .frm (and .ibd
 * with file-per-table) into the server folder; missing tables are
 * skipped. */
int relocateInnoDBFiles(const TiXmlElement *root, const std::string &serverDir, int filePerTable);
/*
 * Makes the system database, relocates the InnoDB files, starts
 * mysqld_safe and waits until the server's socket accepts a connection and
 * its pid file is written (or mysqld_safe ends, which fails at once), then
 * connects the temporary
 * record's helper.  *safePid is set as soon as mysqld_safe runs (0 again
 * once it has been reaped), *mysqldPid from the pid file.
 */
int startTemporaryMysql(MYSQLInstance *temp, const TiXmlElement *root,
                        const std::string &serverDir, const std::string &cnfPath,
                        const std::string &socketPath, int *mysqldPid, int *safePid,
                        const std::string &baseDir, const char *liveDataDir);
/* The number on the file's first line (0 without digits), -1 when it
 * cannot be read. */
int readPidFile(const std::string &path);
/* CWD/mysql_home/.my.cnf for the live server; live->home names the
 * folder. */
int setupMysqlHome(MYSQLInstance *live, const std::string &cwd);
/* Removes the option file and its folder (at exit, on every path). */
void removeMysqlHome(MYSQLInstance *live);
/*
 * SIGKILL for mysqld_safe, while it is still this process's unreaped
 * child, and for mysqld, while it is mysqld_safe's child: a pid that has
 * passed to another process is never signalled.
 */
void stopTemporaryMysql(int mysqldPid, int safePid);

#endif
