/*
 * A block backup request as the server sends it: read from the decrypted
 * message into the engine's record (engine/burequest.h) and checked,
 * before the engine takes it.
 */
#ifndef AGENT_REQUESTS_BACKUPREAD_H
#define AGENT_REQUESTS_BACKUPREAD_H

#include "agent/engine/burequest.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

/* Server protocol versions from which the request carries the MySQL
 * instances and the file-system type. */
#define BU_REQUEST_MYSQL_MIN_VERSION 0x0001000Au
#define BU_REQUEST_DEVICE_TYPE_MIN_VERSION 0x0001000Cu

/*
 * The request's fields from the decrypted message at its cursor, for a
 * server of protocol version remoteVersion (the device type and the
 * instances are read only from servers that send them).  Every failure
 * is logged; leftover bytes give "(%u) bytes of unexpected input found in
 * server backup request".  1 on any failure (the caller adds "error
 * reading backup request from server").
 */
int readBackupRequest(EncMsg *m, u32 remoteVersion, BURequest *req);

/* Every rule of the request, each failure logged, then 0 or 1 (the
 * device is checked first and its file system looked for only when it
 * passed). */
int validateBackupRequest(const BURequest *req);

#endif
