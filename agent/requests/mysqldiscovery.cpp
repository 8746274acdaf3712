/*
 * Finds where a MySQL instance keeps its data. The parent takes the socket, then reads the
 * instance description and, from newer servers, three directory overrides. A helper is started for
 * the instance and asked for any directory not given, and each of the three resolved paths is
 * mapped to the device of its mount. The instance is answered only when all three share one
 * device. The answer is a single encrypted message followed by PROT_FIN_CLOSING; any failure gets
 * PROT_ERROR_CLOSING instead.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "agent/machine/mysql.h"
#include "agent/proto/protocol.h"
#include "agent/requests/datarequest.h"
#include "agent/requests/service.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* Servers from this protocol version on may name the three directories;
 * servers above the next one get them back. */
#define DISCOVERY_DIRS_VERSION 0x0001000Eu
// "Above 0x0001000D" means 0x0001000E and up, the same servers that may send the directories.
#define DISCOVERY_ANSWER_DIRS_VERSION 0x0001000Du

/* The three directories of an instance, as given or asked, and resolved. */
struct DiscoveryDirs {
    // Index 0 is the data directory, 1 the InnoDB data home and 2 the InnoDB log directory, in the
    // same order as VARIABLES. The strings are heap strings freed by the caller.
    char *given[3];
    char *resolved[3];
    std::string device[3];
};

// These arrays are indexed like DiscoveryDirs, so i picks both the variable asked for and the
// matching error line.
static const char *const VARIABLES[3] = {"datadir", "innodb_data_home_dir", "innodb_log_group_home_dir"};
static const char *const NO_DEVICE[3] = {"Failed to get Data Dir device path.",
                                         "Failed to get InnnoDB Data Dir device path.",
                                         "Failed to get InnoDB Log Dir device path."};
static const char *const NO_COPY[3] = {"Could not save file system path for MySQL Data Dir.",
                                       "Could not save file system path for InnoDB Data Dir.",
                                       "Could not save file system path for InnoDB Log Dir."};

/* The device name of the mounted file system path lies on. */
static int deviceOf(const char *path, int i, std::string *device)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        logMessage(0, "Failed to stat datadir path.");
        return 1;
    }
    struct mntent *m;
    // Looks up the mount entry whose device number equals the path's st_dev.
    if (getMountEntryFromDevNum(st.st_dev, &m) != 0) {
        logMessage(0, "%s", NO_DEVICE[i]);
        return 1;
    }
    if (!m->mnt_fsname) {
        logMessage(0, "%s", NO_COPY[i]);
        return 1;
    }
    *device = m->mnt_fsname;
    return 0;
}

static int discover(AgentProp *p, EncMsg *m, MYSQLInstance *inst, DiscoveryDirs *d)
{
    if (readMySQLInstanceRequest(m, inst)) {
        logMessage(0, "reading mysql instance discovoery request failed.");
        return 1;
    }
    if (p->remoteVersion >= DISCOVERY_DIRS_VERSION) {
        static const char *const NAMES[3] = {"mysqlDataDirTmp", "innoDBDataDirTmp", "innoDBLogDirTmp"};
        for (int i = 0; i < 3; i++) {
            if (encMsgReadPath(m, NAMES[i], &d->given[i])) {
                logMessage(0, "reading mysql instance discovoery request failed.");
                return 1;
            }
            // An empty path counts as not given, so the helper is asked for that directory below.
            if (!d->given[i][0]) {
                free(d->given[i]);
                d->given[i] = nullptr;
            }
        }
    }
    if (startMySQLHelper(inst)) {
        logMessage(0, "Failed to start MySQL helper.");
        return 1;
    }
    inst->started = 1;
    for (int i = 0; i < 3; i++)
        if (!d->given[i] && getMySQLVariable(inst, VARIABLES[i], &d->given[i]))
            return 1;
    logMessage(2, "MySQL instance discovery request accepted.");
    d->resolved[0] = resolveMySQLPath(d->given[0], nullptr);
    // The InnoDB directories are resolved with the data directory passed alongside their own
    // value.
    d->resolved[1] = resolveMySQLPath(d->given[0], d->given[1]);
    d->resolved[2] = resolveMySQLPath(d->given[0], d->given[2]);
    for (int i = 0; i < 3; i++)
        if (deviceOf(d->resolved[i], i, &d->device[i]))
            return 1;
    // For example, a data directory on /dev/sda1 with its log directory on /dev/sdb1 is refused
    // here.
    if (d->device[0] != d->device[1] || d->device[0] != d->device[2]) {
        logMessage(0, "InnoDB data directories are not located on the same devices as the MySQL data directory.");
        logMessage(0, "This MySQL instance can not be backedup.");
        return 1;
    }
    encMsgClear(m);
    // The response code goes inside the encrypted message, followed by the resolved data directory
    // and its device; rc is 1 if any put failed.
    int rc = encMsgPutUINT32(m, PROT_MYSQL_DISCOVERY_RESPONSE) || encMsgPutString(m, d->resolved[0]) ||
             encMsgPutString(m, d->device[0].c_str());
    if (!rc && p->remoteVersion > DISCOVERY_ANSWER_DIRS_VERSION)
        rc = encMsgPutString(m, d->resolved[0]) || encMsgPutString(m, d->resolved[1]) ||
             encMsgPutString(m, d->resolved[2]);
    // The fit is checked only after all the puts, and an answer that does not fit is refused
    // rather than sent.
    if (rc || !encMsgFits(m)) {
        logMessage(0, "MySQL discovery answer does not fit one message");
        return 1;
    }
    return sendEncMsg(m, p->sockWrite);
}

int mysqlDiscoveryRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    // Marked done first, so the reader stops on every return path.
    ev->reader->done = 1;
    // The socket is taken first, because every answer below goes straight onto it.
    if (takeSocketFromNetChild(p))
        return 1;
    MYSQLInstance *inst = nullptr;
    DiscoveryDirs d;
    // Starting from null means the cleanup frees only what was actually allocated, on any path.
    for (int i = 0; i < 3; i++)
        d.given[i] = d.resolved[i] = nullptr;
    int rc = 1;
    if (newMYSQLInstance(&inst))
        logMessage(0, "could not allocate memeory for mysql instance.");
    else
        rc = discover(p, m, inst, &d);
    // A closing code is sent even after a failure; rc is 1 if either the discovery or that send
    // failed.
    rc = sendEncCode(p, m, rc ? PROT_ERROR_CLOSING : PROT_FIN_CLOSING) || rc;
    for (int i = 0; i < 3; i++) {
        free(d.given[i]);
        free(d.resolved[i]);
    }
    if (inst)
        freeMYSQLInstance(inst);
    return rc;
}
