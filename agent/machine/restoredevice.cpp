/*
 * Checks that a restore destination is an unmounted block device, then opens it write-only,
 * exclusively and close-on-exec. openRestoreDestination runs those checks, opens the path, and
 * checks the descriptor's type again with fstat.
 */
#include "agent/machine/restoredevice.h"

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/files.h"
#include "runtime/log.h"

int checkRestoreDestination(const char *device)
{
    struct stat st;
    if (!device || stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) {
        logMessage(0, "restore destination (%s) is not a valid block device", device ? device : "(null)");
        return 1;
    }
    struct mntent *entry = nullptr;
    // The lookup goes by st_rdev, the device's own number, so a mount under another path name
    // still matches; only a result of 0 refuses.
    int found = getMountEntryFromDevNum(st.st_rdev, &entry);
    if (found == 0) {
        logMessage(0, "restore destination (%s) is mounted", device);
        return 1;
    }
    if (found < 0)
        logMessage(1, "device may be mounted");
    return 0;
}

int openRestoreDestination(const char *device)
{
    if (checkRestoreDestination(device))
        return -1;
    int fd = open(device, O_WRONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before logging, since the logging calls may change it before the EBUSY
        // test.
        const int err = errno;
        logErrno(0, err, "failed to open restore destination (%s)", device);
        if (err == EBUSY)
            logMessage(0, "restore destination (%s) is mounted or in use", device);
        return -1;
    }
    /* The path may have been replaced between the checks and the open. */
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        logMessage(0, "restore destination (%s) is not a valid block device", device);
        close(fd);
        return -1;
    }
    return fd;
}
