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
 *                           passthrough  the real driver (the kernel host, through
 *                                        the routing client), each command logged
 *                                        by name, one line each, to the file
 *                                        VORNAD_TEST_DRIVER_LOG; the file
 *                                        VORNAD_TEST_INJECT, read at each
 *                                        command, may say:
 *                                          snapshot    doSnapShot fails
 *                                          unreadable  the pass's reads answer 12 (some
 *                                                      sectors unreadable), their
 *                                                      data as the driver gave it
 *                                          finalstate  once the pass read blocks,
 *                                                      doGetState says 10 (cache
 *                                                      full)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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
    if (request == (unsigned long)doShutdown) {
        /* The driver's one answer to it, 3; a descriptor gone bad fails. */
        if (behaviour() == "shutdownfail") {
            errno = EBADF;
            return -1;
        }
        return QU_ERR_BLOCK_SIZE;
    }
    errno = ENOTTY;
    return -1;
}

static void *noMmap(void *, size_t, int, int, int, off_t)
{
    errno = ENODEV;
    return MAP_FAILED;
}

/* ---- pass-through ---- */

static const struct {
    unsigned long request;
    const char *name;
} commandNames[] = {
    {(unsigned long)doGetBlockSize, "GetBlockSize"},   {(unsigned long)doStartBackup, "StartBackup"},
    {(unsigned long)doSnapShot, "SnapShot"},           {(unsigned long)doGetState, "GetState"},
    {(unsigned long)doGetAutoMapState, "GetAutoMapState"}, {(unsigned long)doNoLoadFromAutoMap, "NoLoadFromAutoMap"},
    {(unsigned long)doNoStartAutoMap, "NoStartAutoMap"}, {(unsigned long)doLoadBlockMap, "LoadBlockMap"},
    {(unsigned long)doGetAutoMap, "GetAutoMap"},       {(unsigned long)doGetDirtyBlock, "GetDirtyBlock"},
    {(unsigned long)doReadBlocks, "ReadBlocks"},       {(unsigned long)doGetVersionMajor, "GetVersionMajor"},
    {(unsigned long)doGetVersionMinor, "GetVersionMinor"}, {(unsigned long)doSync, "Sync"},
    {(unsigned long)doUnload, "Unload"},               {(unsigned long)doShutdown, "Shutdown"},
};

static bool mapLoaded, blocksRead;

static void logCommand(unsigned long request)
{
    const char *path = getenv("VORNAD_TEST_DRIVER_LOG");
    if (!path)
        return;
    const char *name = "unknown";
    for (const auto &c : commandNames)
        if (c.request == request)
            name = c.name;
    /* Read runs and dirty-block polls are many: logged once per kind in a row. */
    static unsigned long last;
    if ((request == (unsigned long)doReadBlocks || request == (unsigned long)doGetDirtyBlock) && request == last)
        return;
    last = request;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string line = std::string(name) + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

static int passIoctl(int fd, unsigned long request, void *arg)
{
    logCommand(request);
    std::string what;
    if (const char *path = getenv("VORNAD_TEST_INJECT")) {
        char buf[64] = {0};
        int f = open(path, O_RDONLY | O_CLOEXEC);
        if (f >= 0) {
            ssize_t n = read(f, buf, sizeof buf - 1);
            close(f);
            what.assign(buf, n > 0 ? (size_t)n : 0);
            while (!what.empty() && (what.back() == '\n' || what.back() == ' '))
                what.pop_back();
        }
    }
    if (request == (unsigned long)doSnapShot && what == "snapshot")
        return QU_ERR_INVALID;
    /* The pass's reads, not the map builder's. */
    if (request == (unsigned long)doLoadBlockMap)
        mapLoaded = true;
    if (request == (unsigned long)doReadBlocks && mapLoaded)
        blocksRead = true;
    int rc = ioctl(fd, request, arg);
    if (rc == 0 && request == (unsigned long)doReadBlocks && mapLoaded && what == "unreadable")
        return QU_ERR_UNREADABLE;
    if (rc == 0 && request == (unsigned long)doGetState && what == "finalstate" && blocksRead)
        ((GetState *)arg)->s->state = QU_STATE_CACHE_FULL;
    return rc;
}

static int passOpen(const char *path, int flags)
{
    return open(path, flags);
}

static void *passMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int main(int argc, char **argv)
{
    if (behaviour() == "passthrough") {
        static const DriverSyscalls pass = {passOpen, close, passIoctl, passMmap};
        setDriverSyscalls(&pass);
        return vornadMain(argc, argv);
    }
    static const DriverSyscalls calls = {fakeOpen, close, fakeIoctl, noMmap};
    setDriverSyscalls(&calls);
    setDriverPaths(getenv("VORNAD_TEST_MODULES"), getenv("VORNAD_TEST_DEVICE"));
    return vornadMain(argc, argv);
}
