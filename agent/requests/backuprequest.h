/*
 * The block backup request (PROT_BACKUP_REQUEST), a data request
 * (datarequest.h), read and checked by backupread.h, whose engine work is
 * engine/backup.h.
 *
 * After PROT_REQUEST_OK and the network child's end, servers above
 * protocol 0x0001000A get Enc{u32 number of MySQL instances} and one
 * Enc{string XML} per instance ("<ERROR/>" for one that could not
 * describe itself), both without an inner code; then the backup's stream
 * (engine/backupchild.h), then the bare PROT_BACKUP_FINISHED, or
 * PROT_ERROR_CLOSING after a failure.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_REQUESTS_BACKUPREQUEST_H
#define AGENT_REQUESTS_BACKUPREQUEST_H

#include "agent/proto/codereader.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

/* From servers above this protocol version the instances' XML follows the
 * acceptance. */
#define BU_MYSQL_XML_MIN_VERSION 0x0001000Au

int backupRequestParent(CodeEvent *ev, EncMsg *m, void *prop);

/*
 * A running MySQL server keeps its data on the device: some process whose
 * /proc/<pid>/exe ends in "/mysqld" names a --datadir (on its command
 * line, or in the --defaults-file it names) on the device's file system.
 * procDir is "/proc" but for tests.
 */
bool findRunningMySQL(const char *devicePath, const char *procDir = "/proc");
/* The same test for one process's command line file. */
bool isMySQLDataOnDevice(const char *cmdlinePath, const char *devicePath);

#endif
