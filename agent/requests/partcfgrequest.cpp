/*
 * Handles the partition-table and volume-configuration backup and restore requests in the parent.
 * Each handler reads its fields into a zeroed request record and refuses leftovers or bad values
 * before acceptance. Otherwise it passes a lambda that runs the engine to runAccepted, which
 * accepts, takes the socket, sends any ready code and ends the request. Every path ends in
 * endDataRequest and then frees the strings read, which the zeroing leaves null when they were
 * never read.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/conn/agentprop.h"
#include "agent/machine/parttable.h"
#include "agent/machine/volumeconfig.h"
#include "agent/proto/protocol.h"
#include "agent/requests/datarequest.h"
#include "agent/requests/partcfgfile.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* Leftover bytes after the last field: logged with what, 1. */
static int leftovers(const EncMsg *m, const char *what)
{
    // An exact fit, with no bytes left, passes.
    if (m->avail == 0)
        return 0;
    logMessage(0, "(%u) bytes of unexpected input found in server %s", m->avail, what);
    return 1;
}

/*
 * The steps after the request was read and checked: accept, take the
 * socket, the ready code when there is one, the engine, the end.
 */
template <typename Run>
static int runAccepted(CodeEvent *ev, AgentProp *prop, const char *acceptLine, const char *title, u32 readyCode,
                       Run run, u32 endCode, const char *failLine, int errorClosing)
{
    int failed = 1;
    // The steps short-circuit in order: accept, take the socket, then the ready code. A readyCode
    // of 0 means no ready code is sent, and run is called only when all three succeeded.
    if (acceptDataRequest(prop, acceptLine, title) == 0 && takeSocketFromNetChild(prop) == 0 &&
        (readyCode == 0 || sendCode(prop->sockWrite, readyCode) == 0))
        failed = run() ? 1 : 0;
    // failed stays 1 when any step before the engine failed, so the engine is skipped and failLine
    // is logged; errorClosing decides whether PROT_ERROR_CLOSING is sent.
    return endDataRequest(ev, prop, failed, endCode, failLine, errorClosing);
}

/* Before acceptance the network child ends the connection itself. */
static int refusedBeforeAcceptance(CodeEvent *ev, AgentProp *prop)
{
    // With failed set and no fail line or closing code, this only releases the lock and marks the
    // reader done.
    return endDataRequest(ev, prop, 1, 0, nullptr, 0);
}

int partBackupRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    PartBackupRequest req;
    // Zeroing makes devicePath null when its read never happened, so the free at the end is a
    // no-op then.
    memset(&req, 0, sizeof req);
    // The engine sends its records through this callback.
    req.send = netWritePartitionRecordsCallBack;
    int rc;
    if (encMsgReadUINT32(m, "safeSetID", &req.safeSetID) || encMsgReadUINT32(m, "IncrementalID", &req.IncrementalID) ||
        encMsgReadPath(m, "devicePath", &req.devicePath)) {
        logMessage(0, "reading partition backup request failed");
        logMessage(0, "error reading partition backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else if (leftovers(m, "partition backup request")) {
        logMessage(0, "error reading partition backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else {
        // There is no ready code and errorClosing is 0, so a failed partition backup sends no
        // PROT_ERROR_CLOSING.
        rc = runAccepted(
            ev, prop, "Partition Backup request accepted.  Starting backup.", "[partition backup]", 0,
            [&] { return partitionBackupRequest(&req, prop); }, PROT_PART_BACKUP_FINISHED,
            "Partition backup failed.", 0);
    }
    free(req.devicePath);
    return rc;
}

int partRestoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    PartRestoreRequest req;
    memset(&req, 0, sizeof req);
    req.receive = netReadPartitionRecordsCallBack;
    int rc;
    if (encMsgReadUINT32(m, "safeSetID", &req.safeSetID) || encMsgReadUINT32(m, "IncrementalID", &req.IncrementalID) ||
        encMsgReadUINT32(m, "partitionType", &req.partitionType) ||
        encMsgReadPath(m, "restoreToDev", &req.restoreToDev) || encMsgReadPath(m, "srcDev", &req.srcDev) ||
        encMsgReadString(m, "timeOfBackup", &req.timeOfBackup) || encMsgReadUINT32(m, "sectorSize", &req.sectorSize) ||
        encMsgReadUINT32(m, "numSectors", &req.numSectors)) {
        logMessage(0, "reading partition restore request failed");
        logMessage(0, "error reading partition backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else if (leftovers(m, "partition restore request")) {
        logMessage(0, "error reading partition backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else if (notBlockDevice(req.restoreToDev)) {
        /* Sectors go only onto a block device, never into a file the
         * server names. */
        char why[320];
        // The 26-character prefix, at most 256 characters of name and the 23-character tail total
        // 305 characters plus the NUL, within the 320-byte buffer.
        snprintf(why, sizeof why, "partition restore device (%.256s) is not a block device", req.restoreToDev);
        // The network child is told to close with PROT_REQUEST_INVALID_CLOSING; the end below adds
        // no code of its own.
        refuseDataRequest(prop, why);
        rc = refusedBeforeAcceptance(ev, prop);
    } else if (checkPartRestoreRequest(&req)) {
        // The parameters are checked only after the target has passed the block-device test.
        refuseDataRequest(prop, "partition restore request parameters invalid");
        rc = refusedBeforeAcceptance(ev, prop);
    } else {
        // The ready code follows the hand-over, and a failure sends PROT_ERROR_CLOSING.
        rc = runAccepted(
            ev, prop, "Partition Restore request accepted.  Starting restore.", "[partition restore]",
            PROT_PART_RESTORE_READY, [&] { return partitionRestoreRequest(&req, prop); },
            PROT_PART_RESTORE_FINISHED, "Partition restore failed.", 1);
    }
    // Freed on every path; strings never read are still null from the memset.
    free(req.restoreToDev);
    free(req.srcDev);
    free(req.timeOfBackup);
    return rc;
}

int cfgBackupRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    CfgBackupRequest req;
    memset(&req, 0, sizeof req);
    req.send = netSendCfgRecordsCallBack;
    int rc;
    // Leftovers sit in the same condition as the reads, so both failures give the same log line.
    if (encMsgReadUINT32(m, "safeSetID", &req.safeSetID) || encMsgReadUINT32(m, "IncrementalID", &req.IncrementalID) ||
        encMsgReadUINT32(m, "cfgType", &req.cfgType) || encMsgReadPath(m, "devicePath", &req.devicePath) ||
        leftovers(m, "configuration backup request")) {
        logMessage(0, "error reading configuration backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else if (req.cfgType != CFG_TYPE_MD && req.cfgType != CFG_TYPE_LVM) {
        char why[64];
        // The 43-character prefix, at most 11 characters for an int such as -2147483648, the ")"
        // and the NUL need 56 bytes, within 64.
        snprintf(why, sizeof why, "invalid configuration backup request type (%i)", (int)req.cfgType);
        refuseDataRequest(prop, why);
        rc = refusedBeforeAcceptance(ev, prop);
    } else {
        rc = runAccepted(
            ev, prop, "Configuration Backup request accepted.  Starting backup.", "[cfg backup]", 0,
            [&] { return configurationBackupRequest(&req, prop); }, PROT_CFG_BACKUP_FINISHED,
            "Configuration backup failed.", 1);
    }
    free(req.devicePath);
    return rc;
}

int cfgRestoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *prop = (AgentProp *)userData;
    CfgRestoreRequest req;
    memset(&req, 0, sizeof req);
    req.receive = netReadConfigurationRecordsCallBack;
    int rc;
    if (encMsgReadUINT32(m, "safeSetID", &req.safeSetID) || encMsgReadUINT32(m, "IncrementalID", &req.IncrementalID) ||
        encMsgReadPath(m, "restoreToDev", &req.restoreToDev) || encMsgReadPath(m, "srcDev", &req.srcDev) ||
        encMsgReadString(m, "timeOfBackup", &req.timeOfBackup) || encMsgReadUINT32(m, "deviceType", &req.deviceType) ||
        encMsgReadUINT32(m, "dataSize", &req.dataSize)) {
        logMessage(0, "reading partition restore request failed");
        logMessage(0, "error reading partition backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else if (leftovers(m, "configuration restore request")) {
        logMessage(0, "error reading partition backup request from server");
        rc = refusedBeforeAcceptance(ev, prop);
    } else {
        // PROT_CFG_RESTORE_READY is sent once the socket is ours, and a failure sends
        // PROT_ERROR_CLOSING.
        rc = runAccepted(
            ev, prop, "Partition Restore request accepted.  Starting restore.", "[partition restore]",
            PROT_CFG_RESTORE_READY, [&] { return configurationRestoreRequest(&req, prop); },
            PROT_CFG_RESTORE_FINISHED, "Configuration restore failed.", 1);
    }
    free(req.restoreToDev);
    free(req.srcDev);
    free(req.timeOfBackup);
    return rc;
}
