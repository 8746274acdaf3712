/*
 * Creates and frees the backup request record, opens the device a request names, and checks that
 * the requested file system is on it. openBackupDevice checks in order: the path's text, a stat, a
 * non-blocking open, then an fstat and a mount check on the open descriptor. Each failing check
 * logs its reason, closes anything opened and returns 1.
 */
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

// On allocation failure *out is null and 1 is returned; otherwise every field is zero except
// deviceType, which starts as ext.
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
    // Null entries below mysqlCount are skipped, so a partly filled array can still be released.
    if (req->mysqlInstances) {
        for (s32 i = 0; i < req->mysqlCount; i++)
            if (req->mysqlInstances[i])
                freeMYSQLInstance(req->mysqlInstances[i]);
        free(req->mysqlInstances);
    }
    free(req->buDevice);
    free(req);
}

int openBackupDevice(const char *path, int *fd)
{
    *fd = -1;
    // Example: "/dev/sda1" passes; "/dev/../etc/x" fails on "/../", and "/dev/.." fails the
    // trailing "/.." test.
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
    // Matching st_rdev ties the open descriptor to the device the stat saw, so a node swapped
    // between the calls is refused.
    if (fstat(f, &fst) != 0 || !S_ISBLK(fst.st_mode) || fst.st_rdev != st.st_rdev) {
        logMessage(0, "%s is not a block device", path);
        close(f);
        return 1;
    }
    // On this last failure the descriptor is closed and *fd stays -1.
    if (!isMounted(path)) {
        logMessage(0, "%s is not mounted", path);
        close(f);
        return 1;
    }
    *fd = f;
    return 0;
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
    // Any deviceType other than ext or ReiserFS is refused as unknown.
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
