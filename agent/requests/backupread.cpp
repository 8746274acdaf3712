/*
 * Reading and checking a block backup request (backupread.h).
 */
#include "agent/requests/backupread.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "agent/machine/mysql.h"
#include "runtime/buffer.h"
#include "runtime/log.h"

/* Fewest bytes one MySQL instance takes in a request: four length words
 * and socketType. */
static const u32 MYSQL_INSTANCE_MIN_BYTES = 20;

// Reads a u32 count and then that many instance records, storing each into a zeroed pointer array
// on req.
static int readInstances(EncMsg *m, BURequest *req)
{
    u32 count = 0;
    if (encMsgReadUINT32(m, "count", &count)) {
        logMessage(0, "reading backup request failed");
        return 1;
    }
    /* Each instance takes bytes of the message: a count beyond them is a
     * lie, refused before anything is allocated for it. */
    if (count > m->avail / MYSQL_INSTANCE_MIN_BYTES || count > 0x7FFFFFFFu) {
        // With 100 bytes left, at most 100 / 20 = 5 instances can fit, so a count of 6 is refused
        // here. The second bound keeps every index within the s32 mysqlCount.
        logMessage(0, "backup request names (%u) MySQL instances in (%u) bytes", count, m->avail);
        logMessage(0, "reading backup request failed");
        return 1;
    }
    // No instances leaves mysqlInstances as it was and allocates nothing.
    if (count == 0)
        return 0;
    req->mysqlInstances =
        (MYSQLInstance **)allocZeroedInstance(sizeof(MYSQLInstance *) * count, "MYSQLInstance list");
    if (!req->mysqlInstances) {
        logMessage(0, "could not allocate memeory for mysql instance list.");
        return 1;
    }
    for (u32 i = 0; i < count; i++) {
        MYSQLInstance *inst = nullptr;
        if (newMYSQLInstance(&inst)) {
            logMessage(0, "could not allocate memeory for mysql instance.");
            return 1;
        }
        req->mysqlInstances[i] = inst;
        // The count is raised as soon as the slot is filled, before the instance is read, so a
        // read that fails still leaves that instance counted among the filled slots.
        req->mysqlCount = (s32)(i + 1);
        if (readMySQLInstanceRequest(m, inst)) {
            logMessage(0, "reading backup request failed");
            return 1;
        }
        // Cleared only once every field of the instance has been read.
        inst->failed = 0;
    }
    return 0;
}

// cur and left alias the message's own cursor and remaining byte count, so readInstances, which
// reads through m directly, continues exactly where these reads stopped.
int readBackupRequest(EncMsg *m, u32 remoteVersion, BURequest *req)
{
    u32 len = 0;
    const u8 **cur = &m->cur;
    u32 *left = &m->avail;
    if (readRequestUINT32("setID", &req->setID, cur, left) || readRequestUINT32("buDevice Len", &len, cur, left) ||
        readRequestPath("buDevice", &req->buDevice, len, cur, left) ||
        readRequestUINT32("compress", &req->compress, cur, left) ||
        readRequestUINT32("ZLEVEL", &req->ZLEVEL, cur, left) ||
        readRequestUINT32("encrypt", &req->encrypt, cur, left) ||
        readRequestUINT32("noStartAutoMap", &req->noStartAutoMap, cur, left) ||
        readRequestUINT32("noLoadFromAutoMap", &req->noLoadFromAutoMap, cur, left) ||
        readRequestBytes("AMSessionKey", req->amSessionKey.key, sizeof req->amSessionKey.key, cur, left)) {
        logMessage(0, "reading backup request failed");
        return 1;
    }
    // This is the default for servers below BU_REQUEST_DEVICE_TYPE_MIN_VERSION, which do not send
    // the field.
    req->deviceType = BU_DEVICE_EXT;
    if (remoteVersion >= BU_REQUEST_DEVICE_TYPE_MIN_VERSION &&
        readRequestUINT32("deviceType", &req->deviceType, cur, left)) {
        logMessage(0, "reading backup request failed");
        return 1;
    }
    if (remoteVersion >= BU_REQUEST_MYSQL_MIN_VERSION && readInstances(m, req))
        return 1;
    // Any byte left after the last field this version sends means the layout did not match.
    if (m->avail) {
        logMessage(0, "(%u) bytes of unexpected input found in server backup request", m->avail);
        return 1;
    }
    return 0;
}

/* The open device as a path the file-system readers can take. */
static std::string openedPath(int fd)
{
    // For example, descriptor 7 gives "/proc/self/fd/7".
    return "/proc/self/fd/" + std::to_string(fd);
}

// Every field error sets bad and checking goes on, so one pass logs them all. Only a device that
// cannot be opened returns at once, and then the file-system check is skipped.
int validateBackupRequest(const BURequest *req)
{
    int bad = 0;
    const char *device = getBUDevicePath(req);
    if (isSeedRequest(req) && req->noLoadFromAutoMap) {
        logMessage(0, "backup request noLoadFromAutoMap not valid for seed request");
        bad = 1;
    }
    if (req->compress > BU_COMPRESS_ZLIB) {
        logMessage(0, "backup request invalid (compression type (%i) invalid)", (int)req->compress);
        bad = 1;
    }
    if (req->ZLEVEL > 9) {
        logMessage(0, "backup request invalid (ZLEVEL (%i) invalid)", (int)req->ZLEVEL);
        bad = 1;
    }
    if (req->encrypt > BU_ENCRYPT_BLOWFISH) {
        logMessage(0, "backup request invalid (encryption type (%i) invalid)", (int)req->encrypt);
        bad = 1;
    }
    // backupKey is copied from the connection by readAndCheck before this runs.
    if (req->encrypt == BU_ENCRYPT_BLOWFISH && !req->backupKey) {
        logMessage(0, "backup request invalid (no backup key to encrypt with)");
        bad = 1;
    }
    int fd = -1;
    if (openBackupDevice(device, &fd)) {
        logMessage(0, "backup request invalid device (%s)", device ? device : "");
        return 1;
    }
    // The file system is checked through the opened descriptor, so it is the same device that was
    // just opened.
    std::string dev = openedPath(fd);
    int fsBad = checkBUFileSystem(req, dev.c_str());
    // The descriptor is closed before the result is looked at, so it is released on both outcomes.
    close(fd);
    if (fsBad) {
        logMessage(0, "backup request invalid file system (filesysetm type(%d)", (int)req->deviceType);
        bad = 1;
    }
    return bad;
}
