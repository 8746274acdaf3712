/*
 * A block restore request as the server sends it: read from the decrypted
 * message into the engine's record (engine/restore.h) and checked, before
 * the engine takes it.
 */
#ifndef AGENT_REQUESTS_RESTOREREAD_H
#define AGENT_REQUESTS_RESTOREREAD_H

#include "agent/engine/restore.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

/*
 * The request's own checks, each logged: encrypt 0 or 1, checkFS 0 or 1,
 * a block size that is a power of two from 512 to 65536, at least one
 * block per request and a batch of blocksPerRequest slots that fits the
 * pool.  Sets maxStoredLength.  1 when any fails.
 */
int validateRestoreRequest(RestoreRequest *req);

/*
 * The request's fields from the message, in wire order; a carried backup
 * key (isKeyNeeded) replaces the one in key (its lengths checked: a key of
 * 4 to 56 bytes, an IV of 8).  Leftover bytes: "(%u) bytes of unexpected
 * input found in server restore request".  Every failure also logs "error
 * reading restore request from server".
 */
int readRestoreRequest(EncMsg *m, RestoreRequest *req, SessionKey *key);

#endif
