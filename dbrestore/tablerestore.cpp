/*
 * Moves each selected table into the live MySQL server by way of one temporary folder per run
 * inside the live data directory, then renames it into its target database. restore walks the
 * database elements in order. MyISAM tables arrive by moving their .frm, .MYI and .MYD files into
 * the temporary folder and repairing them. Other tables are dumped with mysqldump from the
 * temporary server through a pipe into a mysql client of the live server, and their row counts are
 * compared. Only after all of a database element's tables have arrived is its target database
 * created and each table finalized, with a replaced table first renamed into that element's saved
 * folder. Folder names double as database names, so a folder path's last component is what the
 * servers are given.
 */
#include "dbrestore/tablerestore.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "dbrestore/fd.h"
#include "dbrestore/helperclient.h"
#include "dbrestore/request.h"
#include "runtime/compat.h"
#include "runtime/helperpipe.h"

/* MySQL's answers that finalization accepts when saving a replaced table:
 * there was none (1017 on old servers, 1146 on current ones). */
#define ER_FILE_NOT_FOUND 1017
#define ER_NO_SUCH_TABLE 1146
// Accepted by createTargetDatabase: a target database that is already there is no failure.
#define ER_DB_CREATE_EXISTS 1007

namespace {

const char MYSQL_LOG[] = "mysql.log";
const char MYSQL_DUMP_LOG[] = "mysql_dump.log";
const size_t COPY_PIECE = 4096;

// Everything after the last slash, or the whole path when there is none:
// "/var/lib/mysql/kelvane_db_restore_tmp_a1b2c3" gives "kelvane_db_restore_tmp_a1b2c3", the name
// under which the servers see that folder as a database.
std::string lastComponent(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// O_APPEND makes each writer add to the earlier output of this run and of earlier runs instead of
// overwriting it.
int openWorkLog(const char *name)
{
    return open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

/* The copy of a move across file systems. */
int copyFile(const std::string &source, const std::string &destination)
{
    struct stat st;
    // The source's owner, group, mode and times are read first, so they can be put on the copy.
    if (stat(source.c_str(), &st) != 0) {
        printf(" ! Cold not stat file '%s'.\n", source.c_str());
        return 1;
    }
    Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        printf("! Could not open '%s' for read, Error: %d.\n", source.c_str(), errno);
        return 1;
    }
    /* An existing longer file must not keep its tail. */
    Fd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) {
        printf("! Could not open '%s' for write, Error: %d.\n", destination.c_str(), errno);
        return 1;
    }
    char buf[COPY_PIECE];
    for (;;) {
        // A read interrupted by a signal is retried; 0 means end of file.
        ssize_t n = read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            printf("! Error occured while reading file '%s', Error: %d.\n", source.c_str(), errno);
            return 1;
        }
        if (n == 0)
            break;
        // A short write counts as a failure, so a partial copy never reaches the unlink below.
        if (pipeWriteAll(out.fd, buf, (size_t)n) != n) {
            printf("! Error while writing to '%s', Error: %d.\n", destination.c_str(), errno);
            return 1;
        }
    }
    // fchmod repeats the mode given to open, because open's mode is narrowed by the umask and is
    // not applied at all to a destination that already existed; the 07777 mask keeps only the
    // permission, setuid, setgid and sticky bits.
    if (fchown(out.fd, st.st_uid, st.st_gid) != 0 || fchmod(out.fd, st.st_mode & 07777) != 0) {
        printf("! Unable to chown file '%s', Error: %d.\n", destination.c_str(), errno);
        return 1;
    }
    // Access and modification times of the source, so that the moved table files keep their times.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (compatFutimens(out.fd, times) != 0) {
        printf("! Unable to change utime on '%s', Error: %d.\n", destination.c_str(), errno);
        return 1;
    }
    /* The copy is on disk before the only other copy goes. */
    if (fsync(out.fd) != 0) {
        printf("! Error while writing to '%s', Error: %d.\n", destination.c_str(), errno);
        return 1;
    }
    // Removing the source is what turns the copy into a move; if the removal fails, both copies
    // stay and the move is reported as failed.
    if (unlink(source.c_str()) != 0) {
        printf("! Unable to remove src file '%s', Error: %d.\n", source.c_str(), errno);
        return 1;
    }
    return 0;
}

/*
 * Six random characters from [a-z0-9].  The folder is a database name
 * too, and a server with lower_case_table_names set lower-cases database
 * names in SQL: a name without capitals means the same folder to the file
 * system and to the server, whatever that setting is.
 */
std::string randomSuffix()
{
    static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const size_t count = sizeof ALPHABET - 1;
    unsigned char bytes[6];
    // With GRND_NONBLOCK the call returns instead of waiting when the kernel's pool is not ready;
    // that case, a short read and any other failure all fill the bytes from the fallback below.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        /* Only uniqueness matters here: the exclusive mkdir ensures it,
         * and each call draws a new name even within one clock tick. */
        static unsigned long calls;
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Mixes the clock, the process id and a per-process call counter; each byte is then the
        // top eight bits of one step of the sequence below.
        unsigned long mix = (unsigned long)ts.tv_nsec * 2654435761UL ^ (unsigned long)getpid() ^
                            (unsigned long)ts.tv_sec ^ ++calls * 0x9e3779b97f4a7c15UL;
        for (unsigned char &b : bytes) {
            mix = mix * 6364136223846793005UL + 1442695040888963407UL;
            b = (unsigned char)(mix >> 56);
        }
    }
    std::string s;
    // Each byte maps by b % 36: a byte of 40 gives index 4, which is 'e'.
    for (unsigned char b : bytes)
        s += ALPHABET[b % count];
    return s;
}

/* A new folder prefix + six random characters below the live data
 * directory, mode 0700, owned like the data directory.  Made with an
 * exclusive mkdir, a name that is taken is drawn again. */
int makeOwnedDir(const char *dataDir, const char *prefix, const struct stat &owner,
                 std::string *path)
{
    // Up to 100 names are drawn; only EEXIST draws again, and any other mkdir error ends the
    // attempt at once.
    const int TRIES = 100;
    bool made = false;
    for (int i = 0; i < TRIES && !made; i++) {
        *path = std::string(dataDir) + "/" + prefix + randomSuffix();
        if (mkdir(path->c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            break;
    }
    if (!made) {
        printf("! Error while changing ownership of database '%s'.\n", path->c_str());
        path->clear();
        return 1;
    }
    // chown gives the folder the data directory's owner and group instead of this process's; when
    // that fails, the still empty folder is removed again.
    if (chown(path->c_str(), owner.st_uid, owner.st_gid) != 0) {
        printf("! Error while changing ownership of database '%s'.\n", path->c_str());
        rmdir(path->c_str());
        return 1;
    }
    return 0;
}

/* Waits for a child; true when it exited normally with status 0. */
bool exitedCleanly(pid_t pid)
{
    int st;
    pid_t r;
    do {
        // waitpid is retried when a signal interrupts it; a wait error, a death by signal and any
        // nonzero exit status all give false.
        r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* mysqldump of T.N from the temporary server onto the client pipe. */
pid_t startDump(const MYSQLInstance *temp, const MYSQLInstance *live, int dumpLog,
                const std::string &tempName, const char *table)
{
    // The temporary server is reached only through its socket as root, as startTemporaryMysql set
    // up temp.
    std::string socketArg = std::string("--socket=") + temp->hostOrSocket;
    const char *argv[] = {"mysqldump", "-p", "--password=", "-uroot", socketArg.c_str(),
                          "--add-drop-table", "--create-options", "--quick", "--extended-insert",
                          "--verbose",
                          /* the names come from the request: never options */
                          "--", tempName.c_str(), table, nullptr};
    // Flushed before fork so that buffered progress lines are not written a second time by the
    // child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the write end of the live client's pipe, so the
        // dump's SQL goes straight into the live mysql client; its standard error goes to
        // mysql_dump.log.
        if (dup2(live->clientFd, 1) < 0 || dup2(dumpLog, 2) < 0)
            _exit(1);
        // main ignores SIGPIPE, and an ignored signal stays ignored across exec, so mysqldump gets
        // the default back.
        signal(SIGPIPE, SIG_DFL);
        execvp("mysqldump", const_cast<char *const *>(argv));
        _exit(1);
    }
    // -1 when fork failed; the caller checks it only after closing its own write end.
    return pid;
}

/* The client pipe's write end, closed so the client sees the end of the
 * dump. */
void closeClientInput(MYSQLInstance *live)
{
    // The dump child holds its own copy of this end, so once the parent's copy is closed the
    // client reads end of file as soon as mysqldump exits. Zeroing clientFd and clientPipe[1]
    // keeps the exit's clean-up from closing that descriptor number a second time.
    if (live->clientFd > 0)
        close(live->clientFd);
    live->clientFd = 0;
    live->clientPipe[1] = 0;
}

}  // namespace

int moveFile(const std::string &source, const std::string &destination)
{
    // rename moves in one step when source and destination share a file system; only EXDEV falls
    // back to copying, and any other error fails the move.
    if (rename(source.c_str(), destination.c_str()) == 0)
        return 0;
    if (errno != EXDEV) {
        printf("! Unable to move '%s' -> '%s', Error: %d.\n", source.c_str(), destination.c_str(),
               errno);
        return 1;
    }
    return copyFile(source, destination);
}

int restoreMyISAMTable(MYSQLInstance *live, const std::string &tempDir, const DatabaseInfo &db,
                       const TableInfo &table)
{
    // Each moved file gets the data directory's owner and group, like the temporary folder it goes
    // into.
    struct stat owner;
    if (stat(live->dataDir, &owner) != 0) {
        printf("! Error while getting user:group for mysql.\n");
        return 1;
    }
    static const char *const extensions[] = {".frm", ".MYI", ".MYD"};
    for (const char *ext : extensions) {
        // The absolute data directory is placed below the working directory: dataDir
        // "/var/lib/mysql", database "shop" and table "t" give "./var/lib/mysql/shop/t.frm", moved
        // to "<tempDir>/t.frm".
        std::string source = std::string(".") + live->dataDir + "/" + db.name + "/" + table.name + ext;
        std::string destination = tempDir + "/" + table.name + ext;
        // A failure partway leaves the files already moved in the temporary folder.
        if (moveFile(source, destination)) {
            printf("! Could not copy '%s' -> '%s'.\n", source.c_str(), destination.c_str());
            return 1;
        }
        if (chown(destination.c_str(), owner.st_uid, owner.st_gid) != 0) {
            printf("! Error while changing ownership of table '%s.%s'.\n", db.name, table.name);
            return 1;
        }
    }
    // The repair runs in the temporary database named by the folder's last component; the table
    // keeps its original name until finalizeTable renames it.
    return repairTable(live, lastComponent(tempDir).c_str(), table.name);
}

int startMysqlClient(MYSQLInstance *inst)
{
    Fd log(openWorkLog(MYSQL_LOG));
    if (log.fd < 0) {
        printf("! Was not able to open '%s' for write.\n", MYSQL_LOG);
        return 1;
    }
    // Both pipe ends are close-on-exec; dup2 onto descriptor 0 gives the child a copy without that
    // flag.
    if (compatPipeCloexec(inst->clientPipe) != 0) {
        printf("! Could not create the pipe to the mysql client, Error: %d.\n", errno);
        // Zeroed so that the exit's clean-up does not close descriptors that were never opened.
        inst->clientPipe[0] = inst->clientPipe[1] = 0;
        return 1;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // HOME points the client at the .my.cnf written by setupMysqlHome, which holds the live
        // server's user, password and socket or host; without a home the child exits before exec.
        if (inst->home == nullptr || setenv("HOME", inst->home, 1) != 0)
            _exit(1);
        close(inst->clientPipe[1]);
        if (dup2(inst->clientPipe[0], 0) < 0 || dup2(log.fd, 1) < 0 || dup2(log.fd, 2) < 0)
            _exit(1);
        signal(SIGPIPE, SIG_DFL);
        execlp("mysql", "mysql", (char *)nullptr);
        _exit(1);
    }
    // The parent keeps only the write end; the read end is closed whether or not fork succeeded.
    close(inst->clientPipe[0]);
    inst->clientPipe[0] = 0;
    if (pid < 0) {
        printf("! Could not start the mysql client, Error: %d.\n", errno);
        close(inst->clientPipe[1]);
        inst->clientPipe[1] = 0;
        return 1;
    }
    // clientFd is where commands are written; clientPid is waited for by restoreInnoDBTable.
    inst->clientPid = pid;
    inst->clientFd = inst->clientPipe[1];
    return 0;
}

int restoreInnoDBTable(MYSQLInstance *live, MYSQLInstance *temp, const std::string &tempDir,
                       const DatabaseInfo &db, const TableInfo &table)
{
    // The folder's last component names the temporary database on both servers, so the dumped
    // table arrives in the live server under the same database name it has on the temporary
    // server.
    std::string tempName = lastComponent(tempDir);
    Fd dumpLog(openWorkLog(MYSQL_DUMP_LOG));
    if (dumpLog.fd < 0) {
        printf(" ! Could not open mysql_dump_log.\n");
        return 1;
    }
    // Each InnoDB table gets its own mysql client, because the client's input is closed after one
    // dump.
    if (startMysqlClient(live)) {
        printf("! Unable to start MySQL for InnoDB table restore.\n");
        return 1;
    }
    s32 error;
    // createDatabase has two failure channels, its return value for a failed request and error for
    // MySQL's own error number; both are fatal here.
    if (createDatabase(live, tempName.c_str(), &error)) {
        printf("! Error creating temporary database on destination MySQL Instance.\n");
        return 1;
    }
    if (error != 0) {
        printf("An error occurred while creating temporary database on destination MySQL "
               "Instance: %d.\n",
               error);
        return 1;
    }
    // On the temporary server the same database then receives the table by a rename from its
    // original database.
    if (createDatabase(temp, tempName.c_str(), &error)) {
        printf("! Error creating temporary database.\n");
        return 1;
    }
    if (error != 0) {
        printf("An error occurred while creating temporary database: %d.\n", error);
        return 1;
    }
    /* Its error number is not judged here: a table that could not be moved
     * cannot be dumped. */
    if (moveTable(temp, db.name, table.name, tempName.c_str(), table.name, &error)) {
        printf("! Error moving table '%s' to temporary database.\n", table.name);
        return 1;
    }
    // The client has to select the database before the dump's CREATE TABLE and INSERT statements
    // arrive, since mysqldump given a database and a table writes no USE of its own.
    std::string use = "USE '" + tempName + "';\n";
    if (write(live->clientFd, use.data(), use.size()) != (ssize_t)use.size()) {
        printf("! Unable to select temporary database on destination MySQL Instance.\n");
        return 1;
    }
    // The write end is closed right after fork, whether or not fork succeeded, so the client is
    // never left waiting for more input.
    pid_t dump = startDump(temp, live, dumpLog.fd, tempName, table.name);
    closeClientInput(live);
    if (dump < 0) {
        printf("! Could not start mysqldump, Error: %d.\n", errno);
        exitedCleanly(live->clientPid);
        return 1;
    }
    // Both children are waited for in any case, the dump first; only then are their results
    // judged.
    bool dumped = exitedCleanly(dump);
    bool loaded = exitedCleanly(live->clientPid);
    live->clientPid = 0;
    if (!dumped) {
        printf("! InnoDB restore failed, MySQL dump unable to restore tables.\n");
        return 1;
    }
    if (!loaded) {
        printf("! InnoDB table Restore failed, mysql exited with error.\n");
        return 1;
    }
    // Both counts are taken of tempName.table, once on the temporary server and once on the live
    // server; unequal counts fail the table and leave it in the live temporary database.
    s32 tempRows, liveRows;
    if (getRowCount(temp, tempName.c_str(), table.name, &tempRows)) {
        printf("! Unable to get row count from temporary MySQL Instance.\n");
        return 1;
    }
    if (getRowCount(live, tempName.c_str(), table.name, &liveRows)) {
        printf("! Unable to get row count from MySQL Instance.\n");
        return 1;
    }
    if (tempRows != liveRows) {
        printf("! Row count did not match after restore.\n");
        return 1;
    }
    // The temporary server's copy is dropped only after the counts match; its error number is not
    // looked at.
    if (dropTable(temp, tempName.c_str(), table.name, &error)) {
        printf("> Failed to remove temporary table.\n");
        return 1;
    }
    return 0;
}

int finalizeTable(MYSQLInstance *live, const std::string &tempDir, const std::string &savedDir,
                  const DatabaseInfo &db, const TableInfo &table)
{
    // Two renames on the live server. With database shop restored as shop2 and table t as t2,
    // shop2.t2 goes to <saved>.t2 first, then <temp>.t becomes shop2.t2.
    std::string tempName = lastComponent(tempDir);
    std::string savedName = lastComponent(savedDir);
    s32 error;
    if (moveTable(live, db.restoreAs, table.restoreAs, savedName.c_str(), table.restoreAs,
                  &error)) {
        printf("! Unable to save original table to backup location.\n");
        return 1;
    }
    // A missing original is no failure: ER_FILE_NOT_FOUND or ER_NO_SUCH_TABLE means there was
    // nothing to save, and the restored table simply takes the name.
    if (error != 0 && error != ER_FILE_NOT_FOUND && error != ER_NO_SUCH_TABLE) {
        printf("! Failed to save original table to backup location (%d).\n", error);
        return 1;
    }
    if (moveTable(live, tempName.c_str(), table.name, db.restoreAs, table.restoreAs, &error)) {
        printf("! Unable to move restored table to final location.\n");
        return 1;
    }
    // Any MySQL error on the second rename fails the table, and the original stays in the saved
    // database.
    if (error != 0) {
        printf("! Failed to move restored table to final location. (%d)\n", error);
        return 1;
    }
    return 0;
}

int createTargetDatabase(MYSQLInstance *live, const char *database)
{
    if (disableForeignKeyChecks(live))
        return 1;
    s32 error;
    if (createDatabase(live, database, &error))
        return 1;
    // Only a positive MySQL error number other than ER_DB_CREATE_EXISTS fails the creation.
    if (error > 0 && error != ER_DB_CREATE_EXISTS) {
        printf("! An error ('%d') occurred while creating database '%s'.\n", error, database);
        return 1;
    }
    return enableForeignKeyChecks(live);
}

int restore(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp)
{
    bool overwrite = attributeIs(root, "overwrite", "true");
    bool keepBackup = attributeIs(root, "keepbackup", "true");
    // A request without child nodes restores nothing and succeeds without making any folder.
    if (root->NoChildren())
        return 0;
    printf(" - Restoring databases / tables.\n");
    fflush(stdout);

    struct stat owner;
    std::string tempDir;
    int failed = 0;
    if (stat(live->dataDir, &owner) != 0) {
        printf("! Error while getting user:group of running MySQL instance.\n");
        return 1;
    }
    // One temporary folder serves every database element of the run.
    if (makeOwnedDir(live->dataDir, "kelvane_db_restore_tmp_", owner, &tempDir))
        return 1;
    // failed ends both the database loop and the table loops at the first failure; later elements
    // are not touched.
    for (const TiXmlElement *d = root->FirstChildElement("database"); d != nullptr && !failed;
         d = d->NextSiblingElement("database")) {
        std::string savedDir;
        // Each database element gets its own saved folder, made before its tables are looked at,
        // even when none of them is selected.
        if (makeOwnedDir(live->dataDir, "kelvane_saved_database_", owner, &savedDir)) {
            failed = 1;
            break;
        }
        DatabaseInfo db;
        initDatabase(&db, d, overwrite);
        printf("Saved databse: %s => %s\n", db.restoreAs, savedDir.c_str());
        std::vector<TableInfo> tables = selectedTables(root, d, db, overwrite);
        for (size_t i = 0; i < tables.size() && !failed; i++) {
            if (isMyISAM(tables[i]))
                failed = restoreMyISAMTable(live, tempDir, db, tables[i]);
            else
                failed = restoreInnoDBTable(live, temp, tempDir, db, tables[i]);
        }
        // The target database is created only when the database itself is selected; tables
        // selected one by one are renamed into a target database that must already exist.
        if (!failed && databaseSelected(root, db))
            failed = createTargetDatabase(live, db.restoreAs);
        for (size_t i = 0; i < tables.size() && !failed; i++) {
            tables[i].keepBackup = keepBackup;
            if (finalizeTable(live, tempDir, savedDir, db, tables[i])) {
                printf("! Failed to finalize table '%s.%s'.\n", db.name, tables[i].name);
                failed = 1;
            }
        }
        /* Only an empty one goes: a saved table is never removed.  After a
         * failure too, so that nothing was saved leaves no database behind. */
        if (!keepBackup)
            rmdir(savedDir.c_str());
    }
    // rmdir removes the temporary folder only when it is empty, so tables or files still in it
    // after a failure keep it in place.
    rmdir(tempDir.c_str());
    return failed;
}
