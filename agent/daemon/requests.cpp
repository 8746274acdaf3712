#include "agent/daemon/requests.h"

#include "agent/proto/protocol.h"
#include "agent/requests/backuprequest.h"
#include "agent/requests/partcfgfile.h"
#include "agent/requests/restore.h"
#include "agent/requests/service.h"

/*
 * Every encrypted request an authenticated server may make, one row each
 * with its rules (conn/requesttable.h); an inner code without a row here is
 * refused and ends the connection.  A request joins the agent as a row,
 * with its handler in the room of what it does.  The service requests take
 * no agent lock (REQUEST_WHILE_BACKUP); a data request is a row without it.
 */
static const PrivRequest rows[] = {
    {PROT_SERVER_INFO_REQUEST, "PROT_SERVER_INFO_REQUEST", nullptr, serverInfoParent, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_ECHO_REQUEST, "PROT_ECHO_REQUEST", nullptr, echoRequestParent, CONN_AUTHENTICATED, REQUEST_WHILE_BACKUP},
    {PROT_AGENT_KEYS_REQUEST, "PROT_AGENT_KEYS_REQUEST", nullptr, agentKeysRequestHandler, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_USER_AUTH_REQUEST, "PROT_USER_AUTH_REQUEST", nullptr, userAuthenticateParent, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_SERVER_ALLOW_LIST, "PROT_SERVER_ALLOW_LIST", nullptr, authServerListStart, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_BACKUP_REQUEST, "PROT_BACKUP_REQUEST", nullptr, backupRequestParent, CONN_AUTHENTICATED, 0},
    {PROT_PART_LIST_REQUEST, "PROT_PART_LIST_REQUEST", nullptr, partListRequestHandler, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_MYSQL_DISCOVERY_REQUEST, "PROT_MYSQL_DISCOVERY_REQUEST", nullptr, mysqlDiscoveryRequestParent,
     CONN_AUTHENTICATED, REQUEST_WHILE_BACKUP},
    {PROT_RUN_CMD_REQUEST, "PROT_RUN_CMD_REQUEST", nullptr, runCmdRequestParent, CONN_AUTHENTICATED,
     REQUEST_WHILE_BACKUP},
    {PROT_PART_BACKUP_REQUEST, "PROT_PART_BACKUP_REQUEST", nullptr, partBackupRequestParent, CONN_AUTHENTICATED, 0},
    {PROT_PART_RESTORE_REQUEST, "PROT_PART_RESTORE_REQUEST", nullptr, partRestoreRequestParent, CONN_AUTHENTICATED,
     0},
    {PROT_CFG_BACKUP_REQUEST, "PROT_CFG_BACKUP_REQUEST", nullptr, cfgBackupRequestParent, CONN_AUTHENTICATED, 0},
    {PROT_CFG_RESTORE_REQUEST, "PROT_CFG_RESTORE_REQUEST", nullptr, cfgRestoreRequestParent, CONN_AUTHENTICATED, 0},
    {PROT_FILE_RESTORE_REQUEST, "PROT_FILE_RESTORE_REQUEST", nullptr, fileRestoreRequestHandler, CONN_AUTHENTICATED,
     0},
    /* On a user's behalf, beside whatever holds the agent lock. */
    {PROT_USER_FILE_RESTORE_REQUEST, "PROT_USER_FILE_RESTORE_REQUEST", nullptr, userFileRestoreRequestParent,
     CONN_AUTHENTICATED, REQUEST_WHILE_BACKUP},
    {PROT_RESTORE_REQUEST, "PROT_RESTORE_REQUEST", nullptr, restoreRequestParent, CONN_AUTHENTICATED, 0},
};

const RequestTable agentRequests = {rows, sizeof rows / sizeof rows[0]};
