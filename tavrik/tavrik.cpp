/*
 * tavrik: the MySQL helper of the agent and the restore tool.
 *
 * Started with the environment of runtime/helperpipe.h, it connects to one
 * MySQL server, writes HELPER_READY on its answer pipe and answers requests
 * until HELPER_QUIT or end of file on the request pipe.  Ending closes the
 * connection, which releases any lock it holds.  It does not rely on its
 * argument list (the restore tool gives it none).
 *
 *   HELPER_FLUSH             FLUSH NO_WRITE_TO_BINLOG TABLES; END
 *   HELPER_LOCK              FLUSH TABLES WITH READ LOCK, held until the
 *                            helper ends; END
 *   HELPER_GET_INSTANCE_XML  string: the instance's variables, databases
 *                            and tables as XML (under 200 KiB); END
 *   HELPER_GET_VARIABLE n    string: the global variable n, "" when it is
 *                            NULL, unknown or n is not a variable name; END
 *   HELPER_QUERY s           i32: the MySQL error number of running s on
 *                            this session (0 for success; a table
 *                            maintenance statement whose result rows
 *                            report an error gives ER_UNKNOWN_ERROR); END
 *   HELPER_ROW_COUNT d t     i32 row count of `d`.`t` (at most INT32_MAX,
 *                            -1 on failure), i32 MySQL error number; END
 *   HELPER_QUIT              END, then the helper ends
 *
 * A failed flush, lock, variable read or instance description cannot be
 * told in the protocol: the helper logs the reason and ends without
 * answering, so its caller sees a closed pipe and never takes a failed lock
 * for a held one.  Flush and lock wait for table locks at most 30 seconds,
 * so a long-running update cannot make the helper stall the server's
 * writers for long; a server without lock_wait_timeout (before MySQL 5.5)
 * cannot bound that wait, which the helper logs as a warning, and there it
 * waits as long as the server makes it.  The installed tavrik reads no
 * setting of that wait: only its test build (tavrik_testswitch, linked
 * with tests/lockwaitswitch.cpp) takes a shorter or longer one, from its
 * environment, through lockWaitOverride (lockwait.h).
 *
 * Log records go to the log pipe and reach the backup server: the password
 * is never logged.  It is copied out of the environment and wiped there
 * (also from /proc/<pid>/environ) before anything else is done.
 *
 * Exit status: 0 after HELPER_QUIT or end of file, 1 on any failure.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <mysql.h>
#include <mysqld_error.h>

#include "runtime/helperpipe.h"
#include "tavrik/lockwait.h"

extern char **environ;

namespace {

const unsigned MAX_LOCK_WAIT = 31536000;
const unsigned CONNECT_TIMEOUT = 30;
const size_t XML_MAX = 200 * 1024;
const size_t LOG_TEXT_MAX = 1024;

enum { LVL_ERROR = 0, LVL_WARNING = 1, LVL_INFO = 2, LVL_DEBUG = 3 };

struct Helper {
    int fdR = -1;
    int fdW = -1;
    int fdLog = -1;
    bool logBroken = false;   /* the logger is gone: say nothing more */
    MYSQL *mysql = nullptr;
    unsigned lockWait = TAVRIK_DEFAULT_LOCK_WAIT;
    bool lockWaitKnown = true;   /* false once the server lacked lock_wait_timeout */
};

void helperLog(Helper *h, u32 level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

void helperLog(Helper *h, u32 level, const char *fmt, ...)
{
    char text[LOG_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (h->logBroken)
        return;
    if (h->fdLog < 0) {   /* no log pipe was given */
        fprintf(stderr, "tavrik: %s\n", text);
        return;
    }
    if (pipeWriteUINT32(h->fdLog, HELPER_READY) || pipeWriteUINT32(h->fdLog, level) ||
        pipeWriteString(h->fdLog, text))
        h->logBroken = true;
}

/* The last record, then the log pipe closes. */
void endLog(Helper *h)
{
    if (h->fdLog < 0)
        return;
    if (!h->logBroken)
        pipeWriteUINT32(h->fdLog, HELPER_QUIT);
    close(h->fdLog);
    h->fdLog = -1;
}

/* A descriptor number from the environment that names an open descriptor. */
int readEnvFd(const char *name, int *fd)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0')
        return 1;
    char *end;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < 0 || n > INT_MAX || fcntl((int)n, F_GETFD) < 0)
        return 1;
    *fd = (int)n;
    return 0;
}

/* A decimal number in [lo, hi] from text; 1 when it is not one. */
int parseNumber(const char *text, unsigned long lo, unsigned long hi, unsigned long *out)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return 1;
    char *end;
    errno = 0;
    unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi)
        return 1;
    *out = n;
    return 0;
}

/*
 * Copies the password out of the environment and removes it there: the
 * bytes are wiped in place (they are what /proc/<pid>/environ shows), then
 * the variable is unset.  False when no password was given.
 */
bool takePassword(std::string *password)
{
    static const char key[] = KV_OPT_PASSWORD "=";
    bool found = false;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (strncmp(*e, key, sizeof key - 1) != 0)
            continue;
        char *value = *e + sizeof key - 1;
        if (!found)
            password->assign(value);
        found = true;
        explicit_bzero(value, strlen(value));
    }
    unsetenv(KV_OPT_PASSWORD);
    return found;
}

void wipe(std::string *s)
{
    if (!s->empty())
        explicit_bzero(&(*s)[0], s->size());
    s->clear();
}

int connectServer(Helper *h, const char *password)
{
    const char *host = getenv(KV_OPT_HOST_NAME);
    const char *port = getenv(KV_OPT_PORT_NUM);
    const char *socketPath = getenv(KV_OPT_SOCKET_NAME);
    const char *user = getenv(KV_OPT_USER_NAME);

    h->mysql = mysql_init(nullptr);
    if (h->mysql == nullptr) {
        helperLog(h, LVL_ERROR, "could not allocate a MySQL connection");
        return 1;
    }
    unsigned timeout = CONNECT_TIMEOUT;
    my_bool no = 0;
    unsigned noLocalFiles = 0;
    mysql_options(h->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    /* A new session would silently lose a held lock and session settings. */
    mysql_options(h->mysql, MYSQL_OPT_RECONNECT, &no);
    /* The server may not read the helper's files through LOAD DATA LOCAL. */
    mysql_options(h->mysql, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    /* A back quote byte is a back quote in this character set, so quoted
     * names stay quoted. */
    mysql_options(h->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    unsigned protocol;
    unsigned long portNumber = 0;
    const char *connectHost;
    if (host != nullptr && *host != '\0') {
        if (parseNumber(port, 1, 65535, &portNumber)) {
            helperLog(h, LVL_ERROR, "invalid MySQL port '%s'", port ? port : "");
            return 1;
        }
        protocol = MYSQL_PROTOCOL_TCP;
        connectHost = host;
        socketPath = nullptr;
    } else if (socketPath != nullptr && *socketPath != '\0') {
        protocol = MYSQL_PROTOCOL_SOCKET;
        connectHost = "localhost";
    } else {
        helperLog(h, LVL_ERROR, "no MySQL host or socket given");
        return 1;
    }
    mysql_options(h->mysql, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(h->mysql, connectHost, user, password, nullptr, (unsigned)portNumber,
                           socketPath, 0) == nullptr) {
        helperLog(h, LVL_ERROR, "could not connect to MySQL: %s (%u)", mysql_error(h->mysql),
                  mysql_errno(h->mysql));
        return 1;
    }
    helperLog(h, LVL_DEBUG, "connected to MySQL %s (%s)", mysql_get_server_info(h->mysql),
              mysql_get_host_info(h->mysql));
    return 0;
}

/* Sets this session's lock wait time-out (or back to the server's own). */
void setLockWait(Helper *h, bool bounded)
{
    if (!h->lockWaitKnown)
        return;
    char sql[64];
    if (bounded)
        snprintf(sql, sizeof sql, "SET SESSION lock_wait_timeout = %u", h->lockWait);
    else
        snprintf(sql, sizeof sql, "SET SESSION lock_wait_timeout = DEFAULT");
    if (mysql_query(h->mysql, sql) == 0)
        return;
    if (mysql_errno(h->mysql) == ER_UNKNOWN_SYSTEM_VARIABLE) {
        h->lockWaitKnown = false;
        helperLog(h, LVL_WARNING, "this MySQL server cannot bound its lock waits");
    } else {
        helperLog(h, LVL_WARNING, "could not set the lock wait time-out: %s",
                  mysql_error(h->mysql));
    }
}

/* FLUSH and LOCK: 0 when the statement succeeded. */
int runLockingStatement(Helper *h, const char *sql, const char *what)
{
    setLockWait(h, true);
    int failed = mysql_query(h->mysql, sql);
    unsigned err = mysql_errno(h->mysql);
    std::string why = mysql_error(h->mysql);
    setLockWait(h, false);
    if (failed) {
        helperLog(h, LVL_ERROR, "could not %s: %s (%u)", what, why.c_str(), err);
        return 1;
    }
    helperLog(h, LVL_DEBUG, "%s done", what);
    return 0;
}

/* True for the result of CHECK, REPAIR and the other table maintenance
 * statements when a row reports a failure; the statement itself then
 * succeeds with error number 0. */
bool maintenanceFailed(Helper *h, MYSQL_RES *res)
{
    static const char *const columns[] = {"Table", "Op", "Msg_type", "Msg_text"};
    if (mysql_num_fields(res) != 4)
        return false;
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (int i = 0; i < 4; i++)
        if (strcasecmp(fields[i].name, columns[i]) != 0)
            return false;
    bool failed = false;
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        const char *type = row[2] ? row[2] : "";
        const char *text = row[3] ? row[3] : "";
        if (strcasecmp(type, "error") == 0) {
            helperLog(h, LVL_WARNING, "%s %s: %s", row[0] ? row[0] : "", row[1] ? row[1] : "",
                      text);
            failed = true;
        } else if (strcasecmp(type, "status") == 0 && strcasecmp(text, "Operation failed") == 0) {
            failed = true;
        }
    }
    return failed;
}

s32 statementError(Helper *h)
{
    helperLog(h, LVL_DEBUG, "statement failed: %s (%u)", mysql_error(h->mysql),
              mysql_errno(h->mysql));
    return (s32)mysql_errno(h->mysql);
}

/* Runs a statement on this session and reads all its results, so that the
 * connection stays in step for the next one. */
s32 runQuery(Helper *h, const char *sql)
{
    if (mysql_real_query(h->mysql, sql, strlen(sql)) != 0)
        return statementError(h);
    s32 result = 0;
    for (;;) {
        MYSQL_RES *res = mysql_store_result(h->mysql);
        if (res != nullptr) {
            if (maintenanceFailed(h, res))
                result = ER_UNKNOWN_ERROR;
            mysql_free_result(res);
        } else if (mysql_field_count(h->mysql) != 0) {
            return statementError(h);
        }
        int next = mysql_next_result(h->mysql);
        if (next > 0)
            return statementError(h);
        if (next < 0)
            return result;
    }
}

std::string quoteName(const char *name)
{
    std::string q = "`";
    for (const char *p = name; *p; p++) {
        if (*p == '`')
            q += '`';
        q += *p;
    }
    q += '`';
    return q;
}

bool isVariableName(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 64)
        return false;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '_'))
            return false;
    return true;
}

/* 0 with the value ("" for NULL or no such variable), 1 when the server
 * could not be asked. */
int readVariable(Helper *h, const char *name, std::string *value)
{
    value->clear();
    if (!isVariableName(name)) {
        helperLog(h, LVL_WARNING, "refused a request for a variable with an invalid name");
        return 0;
    }
    std::string sql = std::string("SELECT @@GLOBAL.") + name;
    if (mysql_real_query(h->mysql, sql.data(), sql.size()) != 0) {
        unsigned err = mysql_errno(h->mysql);
        if (err == ER_UNKNOWN_SYSTEM_VARIABLE || err == ER_INCORRECT_GLOBAL_LOCAL_VAR) {
            helperLog(h, LVL_WARNING, "MySQL has no global variable %s", name);
            return 0;
        }
        helperLog(h, LVL_ERROR, "could not read variable %s: %s (%u)", name,
                  mysql_error(h->mysql), err);
        return 1;
    }
    MYSQL_RES *res = mysql_store_result(h->mysql);
    if (res == nullptr) {
        helperLog(h, LVL_ERROR, "could not read variable %s: %s", name, mysql_error(h->mysql));
        return 1;
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    unsigned long *lengths = mysql_fetch_lengths(res);
    if (row != nullptr && row[0] != nullptr)
        value->assign(row[0], lengths[0]);
    mysql_free_result(res);
    return 0;
}

void appendXmlText(std::string *out, const char *s)
{
    for (; *s; s++) {
        switch (*s) {
        case '&': *out += "&amp;"; break;
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        case '"': *out += "&quot;"; break;
        case '\'': *out += "&apos;"; break;
        default:
            /* XML 1.0 has no way to write the other control characters. */
            if ((unsigned char)*s < 0x20 && *s != '\t' && *s != '\n' && *s != '\r')
                *out += '?';
            else
                *out += *s;
        }
    }
}

/* Runs a query whose rows are read whole; null (logged) on failure. */
MYSQL_RES *selectRows(Helper *h, const char *sql, const char *what)
{
    MYSQL_RES *res = nullptr;
    if (mysql_query(h->mysql, sql) == 0)
        res = mysql_store_result(h->mysql);
    if (res == nullptr)
        helperLog(h, LVL_ERROR, "could not read the %s: %s (%u)", what, mysql_error(h->mysql),
                  mysql_errno(h->mysql));
    return res;
}

/*
 * The instance as
 *   <mysqlInstance>
 *     <variable name="datadir">/var/lib/mysql/</variable> ...
 *     <database><name>shop</name>
 *       <table><name>t</name><type>InnoDB</type></table> ...
 *     </database> ...
 *   </mysqlInstance>
 * Databases that would take it beyond XML_MAX are left out and the root
 * gets truncated="true".
 */
int describeInstance(Helper *h, std::string *xml)
{
    MYSQL_RES *res = selectRows(
        h,
        "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('version', 'version_comment', 'basedir', "
        "'datadir', 'socket', 'port', 'default_storage_engine', 'innodb_file_per_table', "
        "'innodb_data_home_dir', 'innodb_data_file_path', 'innodb_log_group_home_dir', "
        "'innodb_log_files_in_group', 'innodb_log_file_size')",
        "server variables");
    if (res == nullptr)
        return 1;
    std::string body;
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        body += "  <variable name=\"";
        appendXmlText(&body, row[0] ? row[0] : "");
        body += "\">";
        appendXmlText(&body, row[1] ? row[1] : "");
        body += "</variable>\n";
    }
    mysql_free_result(res);

    res = selectRows(h,
                     "SELECT TABLE_SCHEMA, TABLE_NAME, ENGINE FROM information_schema.TABLES "
                     "WHERE TABLE_TYPE NOT IN ('VIEW', 'SYSTEM VIEW') AND TABLE_SCHEMA NOT IN "
                     "('information_schema', 'performance_schema') ORDER BY TABLE_NAME",
                     "tables");
    if (res == nullptr)
        return 1;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> tables;
    while ((row = mysql_fetch_row(res)) != nullptr)
        tables[row[0] ? row[0] : ""].emplace_back(row[1] ? row[1] : "", row[2] ? row[2] : "");
    mysql_free_result(res);

    res = selectRows(h,
                     "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME NOT "
                     "IN ('information_schema', 'performance_schema') ORDER BY SCHEMA_NAME",
                     "databases");
    if (res == nullptr)
        return 1;
    bool truncated = false;
    while (!truncated && (row = mysql_fetch_row(res)) != nullptr) {
        const char *db = row[0] ? row[0] : "";
        std::string element = "  <database><name>";
        appendXmlText(&element, db);
        element += "</name>\n";
        for (auto &t : tables[db]) {
            element += "    <table><name>";
            appendXmlText(&element, t.first.c_str());
            element += "</name><type>";
            appendXmlText(&element, t.second.c_str());
            element += "</type></table>\n";
        }
        element += "  </database>\n";
        if (body.size() + element.size() > XML_MAX - 256)
            truncated = true;
        else
            body += element;
    }
    mysql_free_result(res);
    if (truncated)
        helperLog(h, LVL_WARNING, "the instance description was cut short at %zu bytes",
                  body.size());

    *xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    *xml += truncated ? "<mysqlInstance truncated=\"true\">\n" : "<mysqlInstance>\n";
    *xml += body;
    *xml += "</mysqlInstance>\n";
    return 0;
}

int answerVariable(Helper *h)
{
    char *name;
    if (pipeReadString(h->fdR, &name))
        return 1;
    std::string value;
    int rc = readVariable(h, name, &value);
    free(name);
    if (rc)
        return 1;
    return pipeWriteString(h->fdW, value.c_str());
}

int answerQuery(Helper *h)
{
    char *sql;
    if (pipeReadString(h->fdR, &sql))
        return 1;
    s32 result = runQuery(h, sql);
    free(sql);
    return pipeWriteINT32(h->fdW, result);
}

int answerRowCount(Helper *h)
{
    char *db;
    char *table;
    if (pipeReadString(h->fdR, &db))
        return 1;
    if (pipeReadString(h->fdR, &table)) {
        free(db);
        return 1;
    }
    std::string sql = "SELECT COUNT(*) FROM " + quoteName(db) + "." + quoteName(table);
    free(db);
    free(table);

    s32 count = -1;
    s32 err = 0;
    MYSQL_RES *res = nullptr;
    if (mysql_real_query(h->mysql, sql.data(), sql.size()) == 0)
        res = mysql_store_result(h->mysql);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    if (row != nullptr && row[0] != nullptr) {
        unsigned long long n = strtoull(row[0], nullptr, 10);
        count = n > INT32_MAX ? INT32_MAX : (s32)n;
    } else {
        err = mysql_errno(h->mysql) ? (s32)mysql_errno(h->mysql) : ER_UNKNOWN_ERROR;
        helperLog(h, LVL_WARNING, "could not count rows: %s (%d)", mysql_error(h->mysql), err);
    }
    if (res != nullptr)
        mysql_free_result(res);
    if (pipeWriteINT32(h->fdW, count))
        return 1;
    return pipeWriteINT32(h->fdW, err);
}

int answerInstanceXml(Helper *h)
{
    std::string xml;
    if (describeInstance(h, &xml))
        return 1;
    return pipeWriteString(h->fdW, xml.c_str());
}

/* 0 with a code; 1 at end of file before one (the client is done); 2 on
 * failure. */
int readRequestCode(int fd, u32 *code)
{
    u8 be[4];
    ssize_t got;
    do {
        got = read(fd, be, sizeof be);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return 1;
    if (got < 0)
        return 2;
    if (got < 4 && pipeReadFull(fd, be + got, (s32)(4 - got)))
        return 2;
    u32 v;
    memcpy(&v, be, 4);
    *code = ntohl(v);
    return 0;
}

/* Answers requests until the client is done; the exit status. */
int serve(Helper *h)
{
    for (;;) {
        u32 code;
        int rc = readRequestCode(h->fdR, &code);
        if (rc == 1) {
            helperLog(h, LVL_DEBUG, "request pipe closed, ending");
            return 0;
        }
        if (rc != 0) {
            helperLog(h, LVL_ERROR, "could not read a request");
            return 1;
        }
        int failed = 0;
        switch (code) {
        case HELPER_FLUSH:
            failed = runLockingStatement(h, "FLUSH NO_WRITE_TO_BINLOG TABLES", "flush tables");
            break;
        case HELPER_LOCK:
            failed = runLockingStatement(h, "FLUSH TABLES WITH READ LOCK", "lock tables");
            break;
        case HELPER_GET_INSTANCE_XML:
            failed = answerInstanceXml(h);
            break;
        case HELPER_GET_VARIABLE:
            failed = answerVariable(h);
            break;
        case HELPER_QUERY:
            failed = answerQuery(h);
            break;
        case HELPER_ROW_COUNT:
            failed = answerRowCount(h);
            break;
        case HELPER_QUIT:
            helperLog(h, LVL_DEBUG, "quit");
            return pipeWriteUINT32(h->fdW, HELPER_END) ? 1 : 0;
        case HELPER_END:
            /* Carries nothing: skipping it keeps the requests in step. */
            continue;
        default:
            helperLog(h, LVL_ERROR, "unknown request code 0x%08x", code);
            return 1;
        }
        if (failed || pipeWriteUINT32(h->fdW, HELPER_END))
            return 1;
    }
}

}  // namespace

/* The installed helper's answer: no override.  Weak, so that the test
 * build's switch can stand in for it. */
__attribute__((weak)) const char *lockWaitOverride(const char **name)
{
    *name = nullptr;
    return nullptr;
}

int main()
{
    std::string password;
    bool havePassword = takePassword(&password);
    Helper h;

    signal(SIGPIPE, SIG_IGN);
    if (readEnvFd(KV_PROT_LOG, &h.fdLog))
        h.fdLog = -1;
    if (readEnvFd(KV_PROT_FDR, &h.fdR) || readEnvFd(KV_PROT_FDW, &h.fdW) || h.fdLog < 0) {
        helperLog(&h, LVL_ERROR, "%s, %s and %s must name open descriptors", KV_PROT_FDR,
                  KV_PROT_FDW, KV_PROT_LOG);
        wipe(&password);
        endLog(&h);
        return 1;
    }
    const char *lockWaitName = nullptr;
    const char *lockWait = lockWaitOverride(&lockWaitName);
    unsigned long seconds;
    if (lockWait != nullptr) {
        if (parseNumber(lockWait, 1, MAX_LOCK_WAIT, &seconds) == 0)
            h.lockWait = (unsigned)seconds;
        else
            helperLog(&h, LVL_WARNING, "ignoring %s '%s'", lockWaitName, lockWait);
    }

    /* An absent password is sent as an empty one, never taken from
     * elsewhere (the client library would read MYSQL_PWD). */
    int failed = connectServer(&h, havePassword ? password.c_str() : "");
    wipe(&password);
    if (!failed && pipeWriteUINT32(h.fdW, HELPER_READY)) {
        helperLog(&h, LVL_ERROR, "could not announce readiness: %s", strerror(errno));
        failed = 1;
    }
    int status = failed ? 1 : serve(&h);
    if (h.mysql != nullptr)
        mysql_close(h.mysql);
    mysql_library_end();
    endLog(&h);
    return status;
}
