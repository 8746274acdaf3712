/*
 * Starts and talks to the MySQL helper over two pipes. connectHelper forks a child that makes a
 * third, logging pipe, forks a logger that prints the helper's log records, hands its pipe ends to
 * `tavrik` through environment variables, and execs it. The tool then sends each request as a code
 * followed by its arguments, reads the answer, and expects HELPER_END after it. Every SQL
 * operation goes through helperQuery. Names are always quoted by quotedName or quotedPair before
 * they go into a statement.
 */
#include "dbrestore/helperclient.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/fds.h"
#include "runtime/helperpipe.h"

namespace {

/* Ends a child of the tool: what it printed goes out first. */
[[noreturn]] void endChild(int status)
{
    // _exit skips atexit handlers and stdio flushing, so standard output is flushed by hand first.
    fflush(stdout);
    _exit(status);
}

/*
 * The logger: prints each record of the helper's log pipe as a
 * "TAVRIK: " line, until the helper's last record or the end of the pipe.
 * It holds nothing of the tool but standard output.
 */
[[noreturn]] void runLogger(int logPipe[2])
{
    int fd = logPipe[0];
    // A descriptor duplicated onto itself only succeeds when it is open, so this tests that the
    // read end is valid without changing it.
    if (dup2(fd, fd) < 0)
        printf("MYLOGGER: Could not dup2 log pipe.\n");
    // Closing the write end leaves the helper as its only writer, so reads hit end of pipe when
    // the helper ends.
    close(logPipe[1]);
    int keep[] = {0, 1, 2, fd};
    // The standard descriptors and the log read end are passed as the ones to keep, so the logger
    // does not hold open the tool's or the helper's other pipe ends.
    closeDescriptorsExcept(keep, 4);
    for (;;) {
        u32 code;
        // A failed read, including end of pipe, ends the loop just as HELPER_QUIT does; any other
        // unknown code is reported and skipped.
        if (pipeReadUINT32(fd, &code))
            break;
        if (code == HELPER_QUIT)
            break;
        if (code != HELPER_READY) {
            printf("MYLOGGER: Received unknown code to log.\n");
            fflush(stdout);
            continue;
        }
        u32 level;
        char *text;
        // The level is read to keep the stream in step, but only the text is printed; the text is
        // freed once printed.
        if (pipeReadUINT32(fd, &level) || pipeReadString(fd, &text))
            break;
        printf("TAVRIK: %s\n", text);
        fflush(stdout);
        free(text);
    }
    endChild(0);
}

/* Sets (or, for no value, removes) one variable of the helper. */
void setHelperVariable(const char *name, const char *value)
{
    // A null value unsets the variable, so a value inherited from the tool's own environment
    // cannot reach the helper.
    int rc = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    if (rc != 0) {
        printf("ERROR: not enough space to set env for %s.\n", name);
        endChild(1);
    }
}

/* Checks that fd stays open across the exec and names it in variable. */
void handOver(int fd, const char *variable, const char *what)
{
    // Same self-dup2 test as in the logger: a failure means fd is not an open descriptor.
    if (dup2(fd, fd) < 0) {
        printf("ERROR: duping %s.\n", what);
        endChild(1);
    }
    char number[16];
    snprintf(number, sizeof number, "%d", fd);
    setHelperVariable(variable, number);
}

/* The helper's process: forks the logger, then becomes `tavrik`. */
[[noreturn]] void runHelper(const MYSQLInstance *inst)
{
    int logPipe[2];
    if (pipe(logPipe) != 0) {
        printf("ERROR: could not create the log pipe.\n");
        endChild(1);
    }
    pid_t logger = fork();
    if (logger == 0)
        runLogger(logPipe);
    if (logger < 0) {
        printf("ERROR: could not start the logger.\n");
        endChild(1);
    }
    close(logPipe[0]);
    // These are the tool's ends. Closing them here means the helper alone holds its own ends, and
    // sees end of pipe once the tool closes its request end.
    close(inst->requestPipe[1]);
    close(inst->answerPipe[0]);

    handOver(inst->requestPipe[0], KV_PROT_FDR, "fdR");
    handOver(inst->answerPipe[1], KV_PROT_FDW, "fdW");
    handOver(logPipe[1], KV_PROT_LOG, "loWS");
    // Only socket type "2" selects TCP with host and port. In every other case, including a
    // missing type, hostOrSocket is the socket path, and host and port are removed.
    bool tcp = inst->socketType != nullptr && strcmp(inst->socketType, "2") == 0;
    setHelperVariable(KV_OPT_HOST_NAME, tcp ? inst->hostOrSocket : nullptr);
    setHelperVariable(KV_OPT_PORT_NUM, tcp ? inst->port : nullptr);
    setHelperVariable(KV_OPT_SOCKET_NAME, tcp ? nullptr : inst->hostOrSocket);
    setHelperVariable(KV_OPT_USER_NAME, inst->user);
    /* No password: no variable at all, also none inherited. */
    setHelperVariable(KV_OPT_PASSWORD, inst->password);

    // An ignored signal stays ignored across exec, so the helper is started with the default
    // SIGPIPE action whatever the tool set.
    signal(SIGPIPE, SIG_DFL);
    // An argument vector holding only the terminating null gives the helper no arguments at all,
    // not even its own name.
    char *argv[] = {nullptr};
    execvp(HELPER_PROGRAM, argv);
    printf("ERROR: could not run %s: %s.\n", HELPER_PROGRAM, strerror(errno));
    endChild(1);
}

std::string quotedName(const char *name)
{
    // For example, the name a`b becomes `a``b`, so a back quote in a name cannot end the
    // identifier early.
    return "`" + quoteIdentifier(name) + "`";
}

std::string quotedPair(const char *database, const char *table)
{
    return quotedName(database) + "." + quotedName(table);
}

int setForeignKeyChecks(MYSQLInstance *inst, int on)
{
    s32 result;
    if (helperQuery(inst, on ? "SET FOREIGN_KEY_CHECKS=1" : "SET FOREIGN_KEY_CHECKS=0",
                    &result)) {
        printf("Failed to set foreign key checks = %d.\n", on);
        return 1;
    }
    // A helper exchange can succeed while MySQL still reports an error number; any positive number
    // counts as failure here.
    if (result > 0) {
        printf("Failed to set foreign key checks = %d (%d).\n", on, result);
        return 1;
    }
    return 0;
}

}  // namespace

int connectHelper(MYSQLInstance *inst)
{
    // If the second pipe fails, the first is closed so that nothing stays open on failure.
    if (pipe(inst->requestPipe) != 0) {
        printf("! Could not create the pipes to the MySQL helper.\n");
        return 1;
    }
    if (pipe(inst->answerPipe) != 0) {
        printf("! Could not create the pipes to the MySQL helper.\n");
        close(inst->requestPipe[0]);
        close(inst->requestPipe[1]);
        return 1;
    }
    /* The helper's ends stay inheritable; the tool's own ends must not
     * reach any program started later (mysql, mysqldump, mysqld_safe). */
    fcntl(inst->requestPipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(inst->answerPipe[0], F_SETFD, FD_CLOEXEC);

    // The buffer is flushed before the fork; otherwise text still waiting in it would be printed
    // by both processes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        runHelper(inst);
    // The parent closes the helper's ends whether or not the fork worked; after a failed fork it
    // also closes its own ends.
    close(inst->requestPipe[0]);
    close(inst->answerPipe[1]);
    if (pid < 0) {
        printf("! Could not start the MySQL helper: %s.\n", strerror(errno));
        close(inst->requestPipe[1]);
        close(inst->answerPipe[0]);
        return 1;
    }
    inst->helperPid = pid;
    inst->readFd = inst->answerPipe[0];
    inst->writeFd = inst->requestPipe[1];
    // The helper's first message must be HELPER_READY. If the exec fails, the child exits and this
    // read fails instead of waiting forever.
    return pipeExpectCode(inst->readFd, HELPER_READY);
}

int closeHelper(MYSQLInstance *inst)
{
    // Other pipe operations still use writeFd after this call; closing it is left to the caller.
    return pipeWriteUINT32(inst->writeFd, HELPER_QUIT);
}

std::string quoteIdentifier(const char *name)
{
    std::string quoted;
    // Each back quote is doubled and every other byte is copied as it is; an empty name gives an
    // empty string.
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == '`')
            quoted += '`';
        quoted += *p;
    }
    return quoted;
}

int helperQuery(MYSQLInstance *inst, const std::string &statement, s32 *result)
{
    s32 r;
    // Any pipe failure returns 1 and leaves *result unchanged. On success, *result holds the MySQL
    // error number, which may be nonzero.
    if (pipeWriteUINT32(inst->writeFd, HELPER_QUERY) ||
        pipeWriteString(inst->writeFd, statement.c_str()) || pipeReadINT32(inst->readFd, &r) ||
        pipeExpectCode(inst->readFd, HELPER_END))
        return 1;
    *result = r;
    return 0;
}

int getBaseDir(MYSQLInstance *inst, char **baseDir)
{
    char *value = nullptr;
    if (pipeWriteUINT32(inst->writeFd, HELPER_GET_VARIABLE) ||
        pipeWriteString(inst->writeFd, "basedir") || pipeReadString(inst->readFd, &value))
        return 1;
    // The text read before the missing HELPER_END is freed, so on failure the caller never owns
    // anything.
    if (pipeExpectCode(inst->readFd, HELPER_END)) {
        free(value);
        return 1;
    }
    *baseDir = value;
    return 0;
}

int getRowCount(MYSQLInstance *inst, const char *database, const char *table, s32 *count)
{
    s32 rows, error;
    if (pipeWriteUINT32(inst->writeFd, HELPER_ROW_COUNT) ||
        pipeWriteString(inst->writeFd, database) || pipeWriteString(inst->writeFd, table) ||
        pipeReadINT32(inst->readFd, &rows) || pipeReadINT32(inst->readFd, &error) ||
        pipeExpectCode(inst->readFd, HELPER_END))
        return 1;
    /* The helper answers a table it could not count with -1 and the MySQL
     * error number: two failed counts must not compare equal. */
    if (rows < 0 || error != 0) {
        printf("Failed to count rows of table '%s.%s' (%d).\n", database, table, error);
        return 1;
    }
    *count = rows;
    return 0;
}

int enableForeignKeyChecks(MYSQLInstance *inst)
{
    return setForeignKeyChecks(inst, 1);
}

int disableForeignKeyChecks(MYSQLInstance *inst)
{
    return setForeignKeyChecks(inst, 0);
}

int createDatabase(MYSQLInstance *inst, const char *database, s32 *error)
{
    // IF NOT EXISTS makes an existing database no error. Only a pipe failure returns 1; a MySQL
    // error is left in *error for the caller to judge.
    if (helperQuery(inst, "CREATE DATABASE IF NOT EXISTS " + quotedName(database), error)) {
        printf("Failed to create database '%s'.\n", database);
        return 1;
    }
    return 0;
}

int repairTable(MYSQLInstance *inst, const char *database, const char *table)
{
    s32 result;
    // QUICK is appended to the quoted name, as in REPAIR TABLE `d`.`t` QUICK; a positive error
    // number fails like a pipe failure.
    if (helperQuery(inst, "REPAIR TABLE " + quotedPair(database, table) + " QUICK", &result)) {
        printf("Failed rebuild indexes on table '%s.%s'.\n", database, table);
        return 1;
    }
    if (result > 0) {
        printf("Failed rebuild indexes on table '%s.%s' (%d).\n", database, table, result);
        return 1;
    }
    return 0;
}

int moveTable(MYSQLInstance *inst, const char *fromDatabase, const char *fromTable,
              const char *toDatabase, const char *toTable, s32 *error)
{
    // For example, moving a.x to b.y sends RENAME TABLE `a`.`x` TO `b`.`y`. The MySQL error number
    // is handed back, not judged here.
    if (helperQuery(inst,
                    "RENAME TABLE " + quotedPair(fromDatabase, fromTable) + " TO " +
                        quotedPair(toDatabase, toTable),
                    error)) {
        printf("Failed to rename table '%s': '%s'->'%s'.\n", fromDatabase, fromTable, toTable);
        return 1;
    }
    return 0;
}

int dropTable(MYSQLInstance *inst, const char *database, const char *table, s32 *error)
{
    // IF EXISTS makes a missing table no error; any other MySQL error goes back in *error.
    if (helperQuery(inst, "DROP TABLE IF EXISTS " + quotedPair(database, table), error)) {
        printf("Failed to drop table '%s.%s'.\n", database, table);
        return 1;
    }
    return 0;
}
