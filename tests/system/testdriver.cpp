/*
 * vornad for the system tests that start the daemon in normal mode on
 * machines where no driver can be loaded: the real daemon and the real
 * driver client, with the client's modules list and device node moved to
 * the test's files and the system calls that would reach the driver
 * answered here.
 *
 *   VORNAD_TEST_MODULES   the modules list the client reads (the test
 *                         writes "quillan" into it, or has the loader do so)
 *   VORNAD_TEST_DEVICE    the device node (the client makes it when missing)
 *   VORNAD_TEST_DRIVER    what the driver answers:
 *                           M.N          its version (the default is 3.1)
 *                           noopen       the device cannot be opened
 *                           nomajor      the major version cannot be read
 *                           unloadfail   the unload command fails
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "agent/daemon/daemon.h"
#include "agent/engine/driverclient.h"

static std::string behaviour()
{
    const char *m = getenv("VORNAD_TEST_DRIVER");
    return m ? m : "3.1";
}

static int fakeOpen(const char *, int)
{
    if (behaviour() == "noopen") {
        errno = ENXIO;
        return -1;
    }
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

static int fakeIoctl(int, unsigned long request, void *arg)
{
    int major = 3, minor = 1;
    sscanf(behaviour().c_str(), "%d.%d", &major, &minor);
    if (request == (unsigned long)doGetVersionMajor) {
        if (behaviour() == "nomajor") {
            errno = ENOTTY;
            return -1;
        }
        *(int *)arg = major;
        return 0;
    }
    if (request == (unsigned long)doGetVersionMinor) {
        *(int *)arg = minor;
        return 0;
    }
    if (request == (unsigned long)doUnload)
        return behaviour() == "unloadfail" ? QU_ERR_INVALID : 0;
    if (request == (unsigned long)doShutdown)
        return 0;
    errno = ENOTTY;
    return -1;
}

static void *noMmap(void *, size_t, int, int, int, off_t)
{
    errno = ENODEV;
    return MAP_FAILED;
}

int main(int argc, char **argv)
{
    static const DriverSyscalls calls = {fakeOpen, close, fakeIoctl, noMmap};
    setDriverSyscalls(&calls);
    setDriverPaths(getenv("VORNAD_TEST_MODULES"), getenv("VORNAD_TEST_DEVICE"));
    return vornadMain(argc, argv);
}
