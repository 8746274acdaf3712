/*
 * dbrestore: puts MySQL databases and tables that a restore has placed in
 * the current directory back into the running MySQL server, as
 * "dbRestore.xml" in that directory asks.  No arguments; progress lines on
 * standard output; exit status 0 when everything was restored, else 1.
 *
 * Lines are classified by their start: "- " the run, " - " a step, "! " an
 * error failing the step, " ! " an error inside a step or a fallback, "> "
 * a lesser failure, "TAVRIK: " the helper's log, "MYLOGGER: " and
 * "ERROR: " the helper's start, "FATAL ERROR: " a failed stat().
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <tinyxml.h>

#include "dbrestore/errorexception.h"
#include "dbrestore/helperclient.h"
#include "dbrestore/records.h"
#include "dbrestore/request.h"
#include "dbrestore/tablerestore.h"
#include "dbrestore/tempserver.h"
#include "dbrestore/verify.h"

namespace {

/* Quits the helpers and stops what the run started; nothing is waited
 * for. */
void cleanUp(MYSQLInstance *live, MYSQLInstance *temp, int mysqldPid, int safePid)
{
    if (live->helperPid != 0)
        closeHelper(live);
    if (temp->helperPid != 0)
        closeHelper(temp);
    if (live->clientPipe[0] != 0)
        close(live->clientPipe[0]);
    if (live->clientPipe[1] != 0)
        close(live->clientPipe[1]);
    removeMysqlHome(live);
    stopTemporaryMysql(mysqldPid, safePid);
}

int run(TiXmlDocument *doc, MYSQLInstance *live, MYSQLInstance *temp, int *mysqldPid,
        int *safePid)
{
    if (!loadRequest(doc, REQUEST_FILE)) {
        printf("Could not load XML file. Error='%s'. Exiting.\n", doc->ErrorDesc());
        return 1;
    }
    TiXmlNode *node = doc->FirstChild(REQUEST_ROOT);
    const TiXmlElement *root = node != nullptr ? node->ToElement() : nullptr;
    if (root == nullptr) {
        printf("! Restore request has no %s element.\n", REQUEST_ROOT);
        return 1;
    }
    printf("- Kelvane MySQL restore started.\n");
    fflush(stdout);
    if (verify(root, live, temp, mysqldPid, safePid)) {
        printf("! Database restore verify failed.\n");
        return 1;
    }
    if (restore(root, live, temp)) {
        printf("! Database restore failed.\n");
        return 1;
    }
    printf("- DONE.\n");
    fflush(stdout);
    return 0;
}

}  // namespace

int main()
{
    MYSQLInstance live = {};
    MYSQLInstance temp = {};
    int mysqldPid = 0;
    int safePid = 0;
    /* A helper that has gone is a failed request, not the end of the tool;
     * the programs it starts get the default back. */
    signal(SIGPIPE, SIG_IGN);

    TiXmlDocument doc;
    int status;
    try {
        status = run(&doc, &live, &temp, &mysqldPid, &safePid);
    } catch (const ErrorException &e) {
        printf("FATAL ERROR: %s\n", e.getMessage());
        status = 1;
    }
    cleanUp(&live, &temp, mysqldPid, safePid);
    fflush(stdout);
    return status;
}
