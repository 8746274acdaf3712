/*
 * Volume configuration: the MD arrays and LVM volume groups of the machine,
 * backed up and restored by scripts in the library directory, which the
 * agent runs without interpreting what they print or read.
 *
 *   backup   backupMD.sh (type 3) or backupLVM.sh (type 4), with the
 *            device path and the library directory as arguments; its whole
 *            output and one NUL go to the server:
 *              enc {PROT_CFG_INFO, u32 length}
 *              enc {PROT_CFG_DATA, length bytes}
 *   restore  the server sends enc {PROT_CFG_DATA, string cfgData}; the
 *            first dataSize - 1 bytes go to a new file
 *            "/tmp/kelvane-cfg-tmp.XXXXXX" (left in place: the script may
 *            read it after it returned), and restoreMD.sh (servers below
 *            protocol 0x00010009), restoreMDnowait.sh (type 3) or
 *            restoreLVM.sh (type 4, with the source device) runs on it, its
 *            output relayed to the server (commandrelay.h)
 *
 * Scripts run with an argument vector, never a shell line: a device path
 * reaches its script as one argument whatever it holds.
 *
 * The request handlers fill the requests, answer them and send the end
 * codes; these run in the connection process, which owns the socket.
 * Results: 0 success, 1 failure (logged).
 */
#ifndef AGENT_MACHINE_VOLUMECONFIG_H
#define AGENT_MACHINE_VOLUMECONFIG_H

#include "agent/conn/agentprop.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

#define CFG_TYPE_MD 3
#define CFG_TYPE_LVM 4
/* Servers from this protocol version on get restoreMDnowait.sh. */
#define CFG_MD_NOWAIT_VERSION 0x00010009u
#define CFG_TMP_TEMPLATE "/tmp/kelvane-cfg-tmp.XXXXXX"

struct AgentCfgBUProp;
struct AgentCfgRProp;

struct CfgBackupRequest {
    u32 safeSetID;
    u32 IncrementalID;
    u32 cfgType;
    char *devicePath;
    int (*send)(AgentCfgBUProp *prop);
};

struct CfgRestoreRequest {
    char *restoreToDev;
    u32 dataSize;        /* bytes of configuration, one final NUL included */
    u32 deviceType;      /* CFG_TYPE_MD or CFG_TYPE_LVM */
    char *srcDev;
    u32 IncrementalID;
    u32 safeSetID;
    char *timeOfBackup;
    int (*receive)(AgentCfgRProp *prop);
};

/* Script output and its final NUL (backup), or the text received
 * (restore: length is what the server sent, NUL not counted). */
struct CfgRecord {
    u32 length;
    u8 *data;
};

struct AgentCfgBUProp {
    CfgBackupRequest *request;
    CfgRecord *record;
    AgentProp *conn;     /* socket, peer, keys: the connection's */
    EncMsg *msg;         /* under the connection's network key */
};

struct AgentCfgRProp {
    CfgRestoreRequest *request;
    CfgRecord *record;
    char *tmpPath;
    int tmpFd;           /* -1 until created */
    AgentProp *conn;
    EncMsg *msg;
};

int configurationBackupRequest(CfgBackupRequest *request, AgentProp *conn);
/* Sends the two messages; after a failed send a bare PROT_ERROR_CLOSING. */
int netSendCfgRecordsCallBack(AgentCfgBUProp *prop);
int netSendCfgRecord(AgentCfgBUProp *prop, const CfgRecord *record);
/* The script's output as a record (null on failure); the output must fit
 * one encrypted message. */
CfgRecord *runCfgScript(const char *script, const char *argument);
void freeCfgRecord(CfgRecord *record);

int configurationRestoreRequest(CfgRestoreRequest *request, AgentProp *conn);
/* Reads the configuration message and makes the temporary file. */
int netReadConfigurationRecordsCallBack(AgentCfgRProp *prop);
/* Writes the file (a dataSize of 0 or above the text received plus one is
 * refused) and runs the restore script. */
int runCfgRestoreScript(AgentCfgRProp *prop, AgentProp *conn);

#endif
