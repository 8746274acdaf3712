/*
 * Checks and commands the kernel driver only through a DriverProbe's function pointers, printing
 * messages on standard output and returning a process exit status. The start-up check loads the
 * module, opens its device through openLoaded, reads the version through readVersion and refuses a
 * major other than DRIVER_MAJOR or a minor below DRIVER_MINOR. The -m path shares the same two
 * helpers. The -u path sends unload, then shutdown. Every path that opens the device closes it
 * before it returns.
 */
#include "agent/drivercheck.h"

#include <stdio.h>
#include <unistd.h>

/* The loaded driver's version on an open device, with the messages of a
 * failed read; 0 or 1 (the device stays open). */
static int readVersion(const DriverProbe *probe, int fd, int *major, int *minor)
{
    if (probe->getVersionMajor(fd, major)) {
        printf("Failed to get loaded kernel module majro version");
        return 1;
    }
    if (probe->getVersionMinor(fd, minor)) {
        printf("Failed to get loaded kernel module minor version");
        return 1;
    }
    return 0;
}

/* Opens the device of a loaded driver; -1 after the message. */
static int openLoaded(const DriverProbe *probe)
{
    // isModuleLoaded gives -1 when there is no module support, so anything but 0 counts as not
    // loaded.
    if (probe->isModuleLoaded() != 0) {
        printf("%s module not loaded.\n", DRIVER_NAME);
        return -1;
    }
    int fd = probe->openDevice();
    if (fd < 0)
        printf("Failed to open backup api (%s)\n", DRIVER_DEVICE);
    return fd;
}

int checkDriverAtStartup(const DriverProbe *probe)
{
    int rc = probe->loadModuleAtStartup();
    if (rc)
        return rc;
    int fd = openLoaded(probe);
    if (fd < 0)
        return 1;
    int major = 0, minor = 0;
    rc = readVersion(probe, fd, &major, &minor);
    // The version is judged only when both reads succeeded; for example, 3.0 fails on the minor,
    // 4.1 fails on the major, and 3.5 passes.
    if (rc == 0 && (major != DRIVER_MAJOR || minor < DRIVER_MINOR)) {
        printf("Quillan version to old, please upgrade to driver %d.%d or newer.\n", DRIVER_MAJOR, DRIVER_MINOR);
        rc = 1;
    }
    probe->closeDevice(fd);
    fflush(stdout);
    return rc;
}

int printLoadedModuleVersion(const DriverProbe *probe)
{
    int fd = openLoaded(probe);
    if (fd < 0)
        return 1;
    int major = 0, minor = 0;
    int rc = readVersion(probe, fd, &major, &minor);
    if (rc == 0)
        printf("Loaded module version: %d.%d\n", major, minor);
    probe->closeDevice(fd);
    return rc;
}

int unloadDriver(const DriverProbe *probe)
{
    // A driver that is not loaded leaves nothing to shut down, so this is exit status 0.
    if (probe->isModuleLoaded() != 0) {
        printf("%s module not loaded, module shutdown not needed.\n", DRIVER_NAME);
        return 0;
    }
    int fd = probe->openDevice();
    if (fd < 0) {
        printf("Failed to open backup api (%s)\n", DRIVER_DEVICE);
        return 1;
    }
    int rc = 0;
    if (probe->unload(fd)) {
        printf("Failed to signal module shutdown, please upgrade kernel module after reboot.");
        rc = 1;
    } else {
        // Shutdown is tried only after unload succeeded, and sync() first has the kernel write out
        // buffered data.
        sync();
        if (probe->shutdown(fd)) {
            printf("Failed to shutdown module, please upgrade kernel module after reboot.");
            rc = 1;
        }
    }
    probe->closeDevice(fd);
    return rc;
}
