#include "agent/engine/burequest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/fsmaps/ext2map.h"
#include "agent/machine/mysql.h"
#include "agent/fsmaps/reiserfsmap.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"

/* Fewest bytes one MySQL instance takes in a request: four length words
 * and socketType. */
static const u32 MYSQL_INSTANCE_MIN_BYTES = 20;

int newBURequest(BURequest **out)
{
    *out = (BURequest *)allocZeroedInstance(sizeof(BURequest), "BURequest");
    if (!*out)
        return 1;
    (*out)->deviceType = BU_DEVICE_EXT;
    return 0;
}

void freeBURequest(BURequest *req)
{
    if (!req)
        return;
    if (req->mysqlInstances) {
        for (s32 i = 0; i < req->mysqlCount; i++)
            if (req->mysqlInstances[i])
                freeMYSQLInstance(req->mysqlInstances[i]);
        free(req->mysqlInstances);
    }
    free(req->buDevice);
    free(req);
}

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
        logMessage(0, "backup request names (%u) MySQL instances in (%u) bytes", count, m->avail);
        logMessage(0, "reading backup request failed");
        return 1;
    }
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
        req->mysqlCount = (s32)(i + 1);
        if (readMySQLInstanceRequest(m, inst)) {
            logMessage(0, "reading backup request failed");
            return 1;
        }
        inst->failed = 0;
    }
    return 0;
}

int readBackupRequest(EncMsg *m, u32 remoteVersion, BURequest *req)
{
    u32 len = 0;
    const u8 **cur = &m->cur;
    u32 *left = &m->avail;
    if (readRequestUINT32("setID", &req->setID, cur, left) || readRequestUINT32("buDevice Len", &len, cur, left) ||
        readRequestString("buDevice", &req->buDevice, len, cur, left) ||
        readRequestUINT32("compress", &req->compress, cur, left) ||
        readRequestUINT32("ZLEVEL", &req->ZLEVEL, cur, left) ||
        readRequestUINT32("encrypt", &req->encrypt, cur, left) ||
        readRequestUINT32("noStartAutoMap", &req->noStartAutoMap, cur, left) ||
        readRequestUINT32("noLoadFromAutoMap", &req->noLoadFromAutoMap, cur, left) ||
        readRequestBytes("AMSessionKey", req->amSessionKey.key, sizeof req->amSessionKey.key, cur, left)) {
        logMessage(0, "reading backup request failed");
        return 1;
    }
    req->deviceType = BU_DEVICE_EXT;
    if (remoteVersion >= BU_REQUEST_DEVICE_TYPE_MIN_VERSION &&
        readRequestUINT32("deviceType", &req->deviceType, cur, left)) {
        logMessage(0, "reading backup request failed");
        return 1;
    }
    if (remoteVersion >= BU_REQUEST_MYSQL_MIN_VERSION && readInstances(m, req))
        return 1;
    if (m->avail) {
        logMessage(0, "(%u) bytes of unexpected input found in server backup request", m->avail);
        return 1;
    }
    return 0;
}

int openBackupDevice(const char *path, int *fd)
{
    *fd = -1;
    if (!path || strncmp(path, "/dev/", 5) != 0 || strstr(path, "/../") ||
        (strlen(path) >= 3 && strcmp(path + strlen(path) - 3, "/..") == 0)) {
        logMessage(0, "backup device (%s) is not a device path below /dev/", path ? path : "");
        return 1;
    }
    struct stat st, fst;
    if (stat(path, &st) != 0) {
        logErrno(0, errno, "failed to stat %s", path);
        return 1;
    }
    if (!S_ISBLK(st.st_mode)) {
        logMessage(0, "%s is not a block device", path);
        return 1;
    }
    /* Non-blocking, so that whatever replaced the node since the stat
     * cannot hold the open; the fstat then says what was opened. */
    int f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) {
        logErrno(0, errno, "failed to open %s", path);
        return 1;
    }
    if (fstat(f, &fst) != 0 || !S_ISBLK(fst.st_mode) || fst.st_rdev != st.st_rdev) {
        logMessage(0, "%s is not a block device", path);
        close(f);
        return 1;
    }
    if (!isMounted(path)) {
        logMessage(0, "%s is not mounted", path);
        close(f);
        return 1;
    }
    *fd = f;
    return 0;
}

/* The open device as a path the file-system readers can take. */
static std::string openedPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

const char *getBUDevicePath(const BURequest *req)
{
    return req->buDevice;
}

bool isSeedRequest(const BURequest *req)
{
    return req->setID == 0;
}

int checkBUFileSystem(const BURequest *req, const char *devPath)
{
    if (req->deviceType == BU_DEVICE_EXT) {
        if (isExtFileSystem(devPath))
            return 0;
        logMessage(0, "Requested to backup ext file system but did not find a ext file  system.");
    } else if (req->deviceType == BU_DEVICE_REISERFS) {
        if (isReiserFs(devPath))
            return 0;
        logMessage(0, "Requested to backup ReiserFS file system but did not find a ReiserFS file system.");
    } else {
        logMessage(0, "Unknown or unsupported file system found in backup request.");
    }
    return 1;
}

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
    if (req->encrypt == BU_ENCRYPT_BLOWFISH && !req->backupKey) {
        logMessage(0, "backup request invalid (no backup key to encrypt with)");
        bad = 1;
    }
    int fd = -1;
    if (openBackupDevice(device, &fd)) {
        logMessage(0, "backup request invalid device (%s)", device ? device : "");
        return 1;
    }
    std::string dev = openedPath(fd);
    int fsBad = checkBUFileSystem(req, dev.c_str());
    close(fd);
    if (fsBad) {
        logMessage(0, "backup request invalid file system (filesysetm type(%d)", (int)req->deviceType);
        bad = 1;
    }
    return bad;
}
