/*
 * What the daemon asks of the driver itself: the start-up check and the
 * -m and -u options.  They reach the driver through a DriverProbe, the few
 * driver client calls they need, so that a test build can stand in for
 * the driver.
 *
 * Each prints its messages on standard output and returns the process
 * exit status (0 success).
 */
#ifndef AGENT_DRIVERCHECK_H
#define AGENT_DRIVERCHECK_H

#define DRIVER_NAME "quillan"
#define DRIVER_DEVICE "/dev/quillan"
/* The driver the agent is built for: major 3, any minor from 1. */
#define DRIVER_MAJOR 3
#define DRIVER_MINOR 1

struct DriverProbe {
    /* Has the driver loaded when it is not: 0, or the failure's status. */
    int (*loadModuleAtStartup)(void);
    /* 0 loaded, 1 not loaded, -1 no module support. */
    int (*isModuleLoaded)(void);
    /* A descriptor on the driver, or -1. */
    int (*openDevice)(void);
    /* The driver's version numbers; 0 or 1. */
    int (*getVersionMajor)(int fd, int *major);
    int (*getVersionMinor)(int fd, int *minor);
    /* Asks the driver to stop its work, then to shut down; 0 or 1. */
    int (*unload)(int fd);
    int (*shutdown)(int fd);
    void (*closeDevice)(int fd);
};

/* The driver client of this build. */
const DriverProbe *defaultDriverProbe(void);

/* Start-up: the driver loaded and of version 3.1 or later within 3. */
int checkDriverAtStartup(const DriverProbe *probe);
/* -m: "Loaded module version: %d.%d". */
int printLoadedModuleVersion(const DriverProbe *probe);
/* -u: the driver's unload and shutdown commands. */
int unloadDriver(const DriverProbe *probe);

#endif
