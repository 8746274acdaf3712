#include "agent/daemon/requests.h"

/*
 * Every encrypted request an authenticated server may make, one row each
 * with its rules (conn/requesttable.h); an inner code without a row here is
 * refused and ends the connection.  A request joins the agent as a row:
 *
 *   {PROT_BACKUP_REQUEST, "PROT_BACKUP_REQUEST", nullptr, backupRequestParent, CONN_AUTHENTICATED, 0},
 *   {PROT_ECHO_REQUEST, "PROT_ECHO_REQUEST", nullptr, echoRequestParent, CONN_AUTHENTICATED,
 *    REQUEST_WHILE_BACKUP},
 *
 * with its handler in the room of what it does.  None is served yet.
 */
const RequestTable agentRequests = {nullptr, 0};
