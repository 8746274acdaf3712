/*
 * vornad with a stand-in for the driver, for the system tests that start
 * the daemon in normal mode on machines where no driver can be loaded.
 * Everything but the driver is the real daemon.
 *
 * VORNAD_TEST_DRIVER says what the driver looks like:
 *   loaded:M.N      loaded, version M.N (the default is 3.1)
 *   unloaded        not loaded
 *   noopen          loaded, but the device cannot be opened
 *   nomajor         loaded, the major version cannot be read
 *   loadfail        the loader fails
 *   unloadfail      loaded, the unload command fails
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent/daemon.h"
#include "agent/drivercheck.h"
#include "runtime/log.h"

static std::string mode()
{
    const char *m = getenv("VORNAD_TEST_DRIVER");
    return m ? m : "loaded:3.1";
}

static int fakeLoad(void)
{
    if (mode() == "loadfail") {
        logMessage(0, "loading backupapi module failed, module not detected after insmod");
        return 1;
    }
    return 0;
}

static int fakeLoaded(void)
{
    return mode() == "unloaded" ? 1 : 0;
}

static int fakeOpen(void)
{
    return mode() == "noopen" ? -1 : 1000;
}

static int fakeMajor(int, int *major)
{
    int minor;
    if (mode() == "nomajor")
        return 1;
    if (sscanf(mode().c_str(), "loaded:%d.%d", major, &minor) != 2)
        *major = 3;
    return 0;
}

static int fakeMinor(int, int *minor)
{
    int major;
    if (sscanf(mode().c_str(), "loaded:%d.%d", &major, minor) != 2)
        *minor = 1;
    return 0;
}

static int fakeUnload(int)
{
    return mode() == "unloadfail" ? 1 : 0;
}

static int fakeShutdown(int)
{
    return 0;
}

static void fakeClose(int)
{
}

static const DriverProbe testProbe = {fakeLoad, fakeLoaded, fakeOpen, fakeMajor, fakeMinor,
                                      fakeUnload, fakeShutdown, fakeClose};

int main(int argc, char **argv)
{
    return vornadMain(argc, argv, &testProbe);
}
