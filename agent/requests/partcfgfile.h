/*
 * The data requests that move partition tables, volume configuration and
 * single files (requests/datarequest.h gives the steps they share).
 *
 *   partition backup    -> engine/parttable, end PROT_PART_BACKUP_FINISHED
 *   partition restore   -> ready PROT_PART_RESTORE_READY, engine/parttable,
 *                          end PROT_PART_RESTORE_FINISHED
 *   configuration backup  -> engine/volumeconfig, end PROT_CFG_BACKUP_FINISHED
 *   configuration restore -> ready PROT_CFG_RESTORE_READY, engine/volumeconfig,
 *                          end PROT_CFG_RESTORE_FINISHED
 *   file restore        -> engine/filerestore; the stream ends itself
 *   user file restore   -> the same as the authenticated user; no agent lock
 *
 * Handlers take the connection's AgentProp as user data.
 */
#ifndef AGENT_REQUESTS_PARTCFGFILE_H
#define AGENT_REQUESTS_PARTCFGFILE_H

#include "agent/proto/codereader.h"

int partBackupRequestParent(CodeEvent *ev, EncMsg *m, void *userData);
int partRestoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData);
int cfgBackupRequestParent(CodeEvent *ev, EncMsg *m, void *userData);
int cfgRestoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData);
int fileRestoreRequestHandler(CodeEvent *ev, EncMsg *m, void *userData);
int userFileRestoreRequestParent(CodeEvent *ev, EncMsg *m, void *userData);

#endif
