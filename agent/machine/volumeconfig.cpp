/*
 * Backs up and restores MD and LVM volume configuration by running shell scripts from libdir and
 * moving their text over the connection's encrypted messages. For a backup,
 * configurationBackupRequest picks the script by type, and runCfgScript captures its output into a
 * NUL-terminated CfgRecord. The request's send callback, such as netSendCfgRecordsCallBack, then
 * sends a PROT_CFG_INFO length message followed by the PROT_CFG_DATA bytes. For a restore,
 * configurationRestoreRequest calls the request's receive callback, such as
 * netReadConfigurationRecordsCallBack, which stores the received text and creates the temporary
 * file. runCfgRestoreScript then writes that file and runs the restore script with its output
 * relayed. Both request functions own the prop's record and message, and for a restore its
 * descriptor and path, releasing them on every exit.
 */
#include "agent/machine/volumeconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/machine/commandrelay.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

/* The most configuration one message carries: the payload less its code. */
static const u32 CFG_DATA_MAX = ENC_MSG_MAX_PAYLOAD - 4;

// Joins libdir and the script name with "/", e.g. libdir "/opt/lib" and "backupMD.sh" give
// "/opt/lib/backupMD.sh".
static std::string libPath(const char *script)
{
    return std::string(agentOptions->libdir) + "/" + script;
}

void freeCfgRecord(CfgRecord *record)
{
    // Null is accepted so cleanup paths can call it without checking.
    if (!record)
        return;
    free(record->data);
    free(record);
}

static CfgRecord *newCfgRecord(void)
{
    CfgRecord *r = (CfgRecord *)allocZeroedInstance(sizeof(CfgRecord), "configuration record");
    if (!r) {
        logMessage(0, "Could not allocate memory for configuration record.");
        return nullptr;
    }
    // Starts as a one-byte zeroed buffer of length 1, an empty NUL-terminated text, which the
    // realloc after a good run replaces.
    r->data = (u8 *)allocZeroedInstance(1, "configuration buffer");
    if (!r->data) {
        logMessage(0, "could not allocate memory for configuration buffer");
        free(r);
        return nullptr;
    }
    r->length = 1;
    return r;
}

CfgRecord *runCfgScript(const char *script, const char *argument)
{
    std::string path = libPath(script);
    // shown is only for log messages; the script gets argv, so the quotes here never reach a
    // shell.
    std::string shown = "sh '" + path + "' \"" + argument + "\" \"" + agentOptions->libdir + "\"";
    char *argv[] = {(char *)"/bin/sh", (char *)path.c_str(), (char *)argument, agentOptions->libdir, nullptr};
    CfgRecord *rec = newCfgRecord();
    if (!rec)
        return nullptr;
    logMessage(2, "Getting configuration for backup: running(%s)", shown.c_str());
    // SIGCHLD is set to its default for the script's lifetime, and the saved action is put back on
    // each path out below.
    struct sigaction saved;
    setSigchldDefault(&saved);
    pid_t pid;
    FILE *out;
    // The same flags go to openCommandArgv, watchCommandOutput and closeCommandArgv, so they are
    // kept in one constant.
    const int flags = RUN_NULL_STDERR | RUN_NO_STDIN | RUN_CLEAN;
    if (openCommandArgv(argv, flags, &pid, &out)) {
        logErrno(0, errno, "failed to run command %s.", shown.c_str());
        restoreSigchld(&saved);
        freeCfgRecord(rec);
        return nullptr;
    }
    std::string text;
    bool tooLong = false;
    CommandWatch w;
    watchCommandOutput(&w, pid, out, flags);
    /* A signal that stops the agent ends the script (closeCommandArgv). */
    const int n = readCommandLines(&w, shown.c_str(), [&](const std::string &line) {
        // Once a line would push the text plus its NUL past CFG_DATA_MAX, tooLong stays set and no
        // further text is kept, while the remaining lines are still read.
        if (text.size() + line.size() + 1 > CFG_DATA_MAX)
            tooLong = true;
        else
            text += line;
        return 0;
    });
    // The script is closed and reaped even after a read error, before its outcome is judged.
    int status = closeCommandArgv(pid, out, flags);
    restoreSigchld(&saved);
    // Checks run in order: a read error, then oversize output, then a status that could not be
    // read or a death by signal; a normal exit with any exit code is accepted.
    if (n != 0) {
        logMessage(0, "failed to read the output of %s.", shown.c_str());
    } else if (tooLong) {
        logMessage(0, "cfg data exceeds buffer length (%u), allocated(%i)", CFG_DATA_MAX, (int)text.size());
    } else if (status == -1 || WIFSIGNALED(status)) {
        logMessage(0, "Retrieving return value for command (%s) failed.", shown.c_str());
    } else {
        // Copies the text and appends the NUL that length counts, e.g. 12 bytes of output give
        // length 13.
        u8 *data = (u8 *)realloc(rec->data, text.size() + 1);
        if (!data) {
            logMessage(0, "Could not allocate memory for config buffer");
        } else {
            memcpy(data, text.data(), text.size());
            data[text.size()] = 0;
            rec->data = data;
            rec->length = (u32)text.size() + 1;
            return rec;
        }
    }
    // Every failure branch above falls through to here, and the record is freed.
    freeCfgRecord(rec);
    return nullptr;
}

int netSendCfgRecord(AgentCfgBUProp *prop, const CfgRecord *record)
{
    // Reuses the prop's message, cleared first so nothing from an earlier message is sent.
    EncMsg *m = prop->msg;
    encMsgClear(m);
    // encMsgFits is checked after packing, so data larger than one message fails here with nothing
    // sent.
    if (encMsgPutUINT32(m, PROT_CFG_DATA) || encMsgPutBytes(m, record->data, record->length) || !encMsgFits(m)) {
        logMessage(0, "packing exceeded buffer size");
        return 1;
    }
    if (sendEncMsg(m, prop->conn->sockWrite)) {
        logMessage(0, "Error sending configuration entry");
        return 1;
    }
    return 0;
}

int netSendCfgRecordsCallBack(AgentCfgBUProp *prop)
{
    EncMsg *m = prop->msg;
    encMsgClear(m);
    int rc = 0;
    // The PROT_CFG_INFO message carries only the record length and goes out before the data
    // message.
    if (encMsgPutUINT32(m, PROT_CFG_INFO) || encMsgPutUINT32(m, prop->record->length) ||
        sendEncMsg(m, prop->conn->sockWrite)) {
        logMessage(0, "Error encrypting message");
        rc = 1;
    } else {
        rc = netSendCfgRecord(prop, prop->record);
    }
    if (rc)
        sendCode(prop->conn->sockWrite, PROT_ERROR_CLOSING);
    return rc;
}

int configurationBackupRequest(CfgBackupRequest *request, AgentProp *conn)
{
    logDebug(0, "configuration backup requested for type %d", (int)request->cfgType);
    // Only CFG_TYPE_MD and CFG_TYPE_LVM map to a script; any other type is refused before a
    // message or record is made.
    const char *script = request->cfgType == CFG_TYPE_MD    ? "backupMD.sh"
                         : request->cfgType == CFG_TYPE_LVM ? "backupLVM.sh"
                                                            : nullptr;
    if (!script) {
        logMessage(0, "invalid configuration backup request type (%i)", (int)request->cfgType);
        return 1;
    }
    // Fields in declaration order: request, record, conn, msg; record and msg start null so the
    // cleanup below works on any path.
    AgentCfgBUProp prop = {request, nullptr, conn, nullptr};
    int rc = 1;
    if (newPropEncMsg(conn, &prop.msg) == 0) {
        // A null devicePath becomes an empty argument, so the script always gets both of its
        // arguments.
        prop.record = runCfgScript(script, request->devicePath ? request->devicePath : "");
        if (prop.record)
            rc = request->send(&prop);
    }
    freeCfgRecord(prop.record);
    freePropEncMsg(prop.msg);
    return rc;
}

int netReadConfigurationRecordsCallBack(AgentCfgRProp *prop)
{
    logDebug(0, "reading configuration records from network");
    EncMsg *m = prop->msg;
    char *text = nullptr;
    u32 len = 0;
    if (readEncMsgFromSocket(m, prop->conn->sockRead)) {
        logMessage(0, "error reading from host");
        return 1;
    }
    u32 code;
    // The message must start with PROT_CFG_DATA; text then receives a newly allocated string and
    // len its length.
    if (encMsgReadUINT32(m, "PROT_CFG_DATA", &code) || checkExpectedValue(PROT_CFG_DATA, code) ||
        encMsgReadStringLen(m, "cfgData", &text, &len))
        return 1;
    CfgRecord *r = (CfgRecord *)allocZeroedInstance(sizeof(CfgRecord), "cfgRecord");
    if (!r) {
        free(text);
        return 1;
    }
    // The record takes over text; from here on every failure leaves the freeing to
    // configurationRestoreRequest.
    r->data = (u8 *)text;
    r->length = len;
    prop->record = r;
    // mkostemp rewrites the template's XXXXXX in place, so a copy is used; the path is stored
    // before the call so it is freed on failure too.
    char *path = strdup(CFG_TMP_TEMPLATE);
    if (!path) {
        logMessage(0, "could not allocate the configuration file's path");
        return 1;
    }
    prop->tmpPath = path;
    // O_CLOEXEC keeps this descriptor from being inherited by the restore script's process.
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "could not create the configuration file (%s)", path);
        return 1;
    }
    prop->tmpFd = fd;
    return 0;
}

int runCfgRestoreScript(AgentCfgRProp *prop, AgentProp *conn)
{
    const CfgRestoreRequest *req = prop->request;
    // tmpFd is still -1 when receiving stopped before the file was made.
    if (prop->tmpFd < 0) {
        logMessage(0, "invalid device file descriptor");
        return 1;
    }
    if (!req) {
        logMessage(0, "invalid configuration restore request");
        return 1;
    }
    if (!prop->record) {
        logMessage(0, "no configuration records to restore");
        return 1;
    }
    /* dataSize counts the final NUL; it never reaches past what came. */
    if (req->dataSize == 0 || req->dataSize > (u64)prop->record->length + 1) {
        logMessage(0, "configuration size (%u) does not match the (%u) bytes received", req->dataSize,
                   prop->record->length);
        return 1;
    }
    const u32 n = req->dataSize - 1;
    if (writeAll(prop->tmpFd, prop->record->data, n) != (ssize_t)n) {
        logErrno(0, errno, "error writing configuration file.");
        return 1;
    }
    // The data is synced to disk before the script opens the file by its path.
    if (fsync(prop->tmpFd) != 0) {
        logErrno(0, errno, "Could not sync file.");
        return 1;
    }
    std::string script, shown;
    std::vector<char *> argv;
    int flags = 0;
    if (req->deviceType == CFG_TYPE_MD) {
        logMessage(2, "Restoring MD configuration file.");
        // Servers below CFG_MD_NOWAIT_VERSION get restoreMD.sh; later ones get restoreMDnowait.sh.
        script = libPath(conn->remoteVersion < CFG_MD_NOWAIT_VERSION ? "restoreMD.sh" : "restoreMDnowait.sh");
        shown = "sh '" + script + "' " + prop->tmpPath;
        // argv points into script and prop->tmpPath, which must live until the run ends.
        argv = {(char *)"/bin/sh", (char *)script.c_str(), prop->tmpPath, nullptr};
    } else if (req->deviceType == CFG_TYPE_LVM) {
        logMessage(2, "Restoring LVM configuration file.");
        script = libPath("restoreLVM.sh");
        const char *src = req->srcDev ? req->srcDev : "";
        shown = "sh '" + script + "' " + prop->tmpPath + " " + src;
        argv = {(char *)"/bin/sh", (char *)script.c_str(), prop->tmpPath, (char *)src, nullptr};
        // Only the LVM script has its standard error discarded; the MD script's is left as is.
        flags = RUN_NULL_STDERR;
    } else {
        logMessage(0, "invalid configuration type (%d).", (int)req->deviceType);
        return 1;
    }
    /* Stopped half way, the script could leave the volumes half made: it
     * runs to its end, and is not begun once the agent is stopping. */
    if (waitInterrupted()) {
        logMessage(0, "%s not started: the agent is stopping", shown.c_str());
        logMessage(0, "Error while restoring, configuration may not have been restored.");
        return 1;
    }
    if (runAndRelayProgram(argv.data(), shown.c_str(), nullptr, flags | RUN_NO_STDIN | RUN_TO_END, conn)) {
        logMessage(0, "Error while restoring, configuration may not have been restored.");
        return 1;
    }
    return 0;
}

int configurationRestoreRequest(CfgRestoreRequest *request, AgentProp *conn)
{
    logDebug(0, "configuration restore requested for %s", request->restoreToDev ? request->restoreToDev : "");
    // Fields in declaration order: request, record, tmpPath, tmpFd -1, conn, msg.
    AgentCfgRProp prop = {request, nullptr, nullptr, -1, conn, nullptr};
    int rc = 1;
    if (newPropEncMsg(conn, &prop.msg) == 0 && request->receive(&prop) == 0)
        rc = runCfgRestoreScript(&prop, conn);
    // The descriptor is closed here, not in runCfgRestoreScript; the file itself stays in /tmp.
    if (prop.tmpFd >= 0)
        close(prop.tmpFd);
    if (prop.record) {
        // The received configuration is overwritten in memory before it is freed.
        if (prop.record->data)
            cleanseMemory(prop.record->data, prop.record->length);
        freeCfgRecord(prop.record);
    }
    free(prop.tmpPath);
    freePropEncMsg(prop.msg);
    return rc;
}
