/*
 * A private MariaDB server for tests (link test_mariadb).
 *
 * startMariaDbServer installs a system database into a new folder made
 * with mkdtemp (under $TMPDIR when that is short, else /tmp) and starts
 * mariadbd as root (--user=root) on a socket in that folder and a free
 * port on 127.0.0.1, with its temporary files in that folder too (a
 * starting server removes every "#sql*" file in its tmpdir); it never uses
 * the machine's MariaDB service, its configuration files, socket or port.  root has no password, over the
 * socket and over 127.0.0.1.  stopMariaDbServer stops the server by its
 * pid and removes the folder.
 *
 * The server is a child of the test process and dies with it (SIGTERM when
 * the thread that started it ends), so a crashed test leaves no server
 * running; start it from the main thread.
 *
 * Starting costs a couple of seconds: share one server per test binary
 * through sharedMariaDbServer and register the binary as one ctest test
 * (add_test), not per test case.
 */
#ifndef TESTS_SUPPORT_MARIADBSERVER_H
#define TESTS_SUPPORT_MARIADBSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <mysql.h>

struct MariaDbServer {
    std::string dir;          /* the private folder, removed at stop */
    std::string dataDir;      /* dir + "/data/" (as @@datadir shows it) */
    std::string socketPath;   /* dir + "/mysql.sock" */
    std::string errorLog;     /* the server's error log */
    std::string host;         /* "127.0.0.1" */
    int port = 0;
    pid_t pid = -1;
};

/* 0 when the server answers on its socket; else 1 with the reason (and
 * the tail of the server's log) in *why, nothing left running or on disk. */
int startMariaDbServer(MariaDbServer *server, std::string *why);
/* The same with further options for the server (not for the installation
 * of its system database), e.g. "--lower-case-table-names=1" or a
 * "--basedir=" of a private layout. */
int startMariaDbServerWith(MariaDbServer *server, const std::vector<std::string> &options,
                           std::string *why);
/* SIGTERM, a wait (SIGKILL after 30 s), then the folder goes.  Safe to
 * call twice. */
void stopMariaDbServer(MariaDbServer *server);
/* A clean stop that keeps the folder: SIGTERM and a wait for the server's
 * own shutdown, after which dataDir holds the files of a cleanly stopped
 * server (ibdata1, ib_logfile0, the database folders).  0 when it ended by
 * itself, 1 when it had to be killed after 30 s or was not running.
 * stopMariaDbServer removes the folder later. */
int shutdownMariaDbServer(MariaDbServer *server);

/* The test process's one server, started on first use and stopped at
 * normal exit; null (reason in *why) when it cannot start. */
const MariaDbServer *sharedMariaDbServer(std::string *why);

/* A connection over the server's socket (nullptr password: none); null
 * with the reason in *why.  Close it with mysql_close. */
MYSQL *connectMariaDb(const MariaDbServer &server, const char *user, const char *password,
                      std::string *why);
/* Runs one statement and discards its results; 0, or 1 with the error. */
int runSql(MYSQL *mysql, const std::string &sql, std::string *why);
/* The first column of the first row ("" for NULL); 0, or 1 with the
 * error. */
int querySingle(MYSQL *mysql, const std::string &sql, std::string *value, std::string *why);

#endif
