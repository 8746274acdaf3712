/*
 * Runs the checks that come before a restore, in a fixed order: the request's version, then
 * validation and the selected items when the request has children, then a connection to the live
 * server, and for InnoDB the temporary server, then a fresh connection. The first failing step
 * prints its own line and yields 1, and verify flushes standard output whatever the result.
 * prepareInnoDB takes the live server's base folder and puts PATH on it. It builds the temporary
 * server under "mysql" in the current directory, writes its option file and starts it. It then
 * writes the client option file.
 */
#include "dbrestore/verify.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dbrestore/checks.h"
#include "dbrestore/helperclient.h"
#include "dbrestore/request.h"
#include "dbrestore/tempserver.h"

namespace {

// Size of the buffer handed to getcwd; a current path that does not fit fails the InnoDB step.
const size_t CWD_MAX = 4096;

int connectLive(MYSQLInstance *live)
{
    printf(" - Checking connection to MySQL instance.\n");
    if (connectHelper(live)) {
        printf("! Could not connect to MySQL instance.\n");
        return 1;
    }
    return 0;
}

/* The temporary server, from the live server's base folder. */
int prepareInnoDB(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp,
                  int *mysqldPid, int *safePid)
{
    printf(" - Checking InnoDB files.\n");
    // getBaseDir allocates the string, so it is copied and freed at once, before any later return
    // could leak it.
    char *base = nullptr;
    if (getBaseDir(live, &base)) {
        printf("! Could not get running mysqld's base dir.\n");
        return 1;
    }
    std::string baseDir = base;
    free(base);
    if (setMysqlPaths(baseDir)) {
        printf("> Cold not set all mysql paths.\n");
        return 1;
    }
    char cwd[CWD_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        printf("! Failed to get current directory.\n");
        return 1;
    }
    // The server folder, its option file and its socket all sit under "mysql" in the current
    // directory; setupMysqlHome is given the same directory.
    std::string serverDir = std::string(cwd) + "/mysql";
    std::string cnfPath = serverDir + "/my.cnf";
    std::string socketPath = serverDir + "/mysql.sock";
    if (checkInnoDBSharedFiles(root)) {
        printf("! Unable to find all of required files for restore.\n");
        return 1;
    }
    if (writeMyCnf(root, serverDir, cnfPath, socketPath, live->filePerTable, baseDir)) {
        printf("! Could not create MySQL cnf.\n");
        return 1;
    }
    if (startTemporaryMysql(temp, root, serverDir, cnfPath, socketPath, mysqldPid, safePid,
                            baseDir, live->dataDir)) {
        printf("! Could not setup temporary MySQL Server.\n");
        return 1;
    }
    // Written only once the temporary server has started, and from the live record, not the
    // temporary one.
    if (setupMysqlHome(live, cwd)) {
        printf("! Unable to write MySQL cnf file.\n");
        return 1;
    }
    return 0;
}

int verifySteps(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp,
                int *mysqldPid, int *safePid)
{
    if (intAttribute(root, "version") < 2) {
        printf("! Restore cannot complete, please upgrade your NVX server.\n");
        return 1;
    }
    bool innoDB = false;
    // A request with no children skips validation and item checks, so innoDB stays false and no
    // temporary server is started.
    if (!root->NoChildren()) {
        printf(" - Validating restore.\n");
        fflush(stdout);
        if (validateRequest(root))
            return 1;
        fillLiveInstance(root, live, temp);
        if (checkSelectedItems(root, *live, &innoDB))
            return 1;
    }
    if (connectLive(live))
        return 1;
    if (innoDB && prepareInnoDB(root, live, temp, mysqldPid, safePid))
        return 1;
    /* A fresh connection for the restore. */
    closeHelper(live);
    return connectLive(live);
}

}  // namespace

int verify(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp, int *mysqldPid,
           int *safePid)
{
    int rc = verifySteps(root, live, temp, mysqldPid, safePid);
    fflush(stdout);
    return rc;
}
