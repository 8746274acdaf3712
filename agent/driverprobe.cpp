#include "agent/drivercheck.h"

#include "runtime/log.h"

/*
 * The driver probe of the vornad program.  The driver client is not part
 * of this tree yet, so the driver cannot be reached: the start-up check
 * fails with a line saying so (disaster recovery mode, -r, needs no
 * driver), -m finds no driver and -u has nothing to shut down.  Once the
 * client is here, each entry below becomes its call of the same name.
 */

static int driverUnreachable(void)
{
    logMessage(0, "the driver client is not part of this build: start the agent in disaster recovery mode (-r)");
    return 1;
}

static int noModuleSupport(void)
{
    return -1;
}

static int noDevice(void)
{
    return -1;
}

static int noVersion(int, int *)
{
    return 1;
}

static int noCommand(int)
{
    return 1;
}

static void noClose(int)
{
}

static const DriverProbe probe = {
    driverUnreachable, noModuleSupport, noDevice, noVersion, noVersion, noCommand, noCommand, noClose,
};

const DriverProbe *defaultDriverProbe(void)
{
    return &probe;
}
