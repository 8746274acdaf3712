/*
 * The encrypted requests the agent serves to an authenticated backup
 * server: the table the daemon hands to every connection
 * (handleRequestParent).
 */
#ifndef AGENT_DAEMON_REQUESTS_H
#define AGENT_DAEMON_REQUESTS_H

#include "agent/conn/requesttable.h"

extern const RequestTable agentRequests;

#endif
