/*
 * The block restore request (PROT_RESTORE_REQUEST): a data request, so the
 * request table holds the agent lock while it runs.  The handler reads and
 * checks the request, accepts it, ends the network child and runs the
 * restore (engine/restore.h) on the socket, then sends the bare end code:
 * PROT_RESTORE_FINISHED when the device was written whole, else
 * PROT_ERROR_CLOSING.  The connection ends with it.
 */
#ifndef AGENT_REQUESTS_RESTORE_H
#define AGENT_REQUESTS_RESTORE_H

#include "agent/conn/agentprop.h"
#include "agent/proto/codereader.h"
#include "agent/proto/encmsg.h"

int restoreRequestParent(CodeEvent *ev, EncMsg *m, void *prop);

#endif
