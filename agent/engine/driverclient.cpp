/*
 * Client side of the kernel backup driver. It finds the driver module in the modules list, runs
 * the loader when the module is missing, and creates and opens the driver's character node. It
 * checks the driver version at startup. Each api* wrapper fills the command's record and issues
 * one ioctl through a replaceable table of system calls (open, close, ioctl, mmap). wrapped turns
 * a nonzero answer into a logged 1, while the issue* calls return the driver's raw answer.
 */
#include "agent/engine/driverclient.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "runtime/log.h"
#include "runtime/process.h"

namespace {

// Default paths, replaced by setDriverPaths; a null argument there restores the default.
std::string modulesList = DRIVER_MODULES_LIST;
std::string deviceNode = QUILLAN_DEVICE;

// open and ioctl are variadic, so these fixed-signature wrappers are what the function-pointer
// table can hold.
int systemOpen(const char *path, int flags)
{
    return open(path, flags);
}

int systemIoctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

const DriverSyscalls systemCalls = { systemOpen, close, systemIoctl, mmap };
// The table in use: the commands, the device open and close, and the mmaps all go through it.
DriverSyscalls calls = systemCalls;

/* One command; 0 or the ioctl's answer (-1 with errno, or the driver's result). */
int command(int fd, unsigned long request, void *arg)
{
    return calls.ioctl(fd, request, arg);
}

/*
 * The failure line of a wrapper: the system's error text after a failed
 * call; the driver's result when the call went through and the driver
 * refused (errno says nothing then).
 */
void logCommandFailure(int level, int result, int savedErrno, const char *name)
{
    if (result < 0)
        logErrno(level, savedErrno, "ioctl error %s", name);
    else
        logMessage(level, "ioctl error %s: driver result %d", name, result);
}

int wrapped(int fd, unsigned long request, void *arg, const char *name)
{
    // errno is read right after the call and passed on, before any logging can change it.
    int r = command(fd, request, arg);
    if (r == 0)
        return 0;
    logCommandFailure(0, r, errno, name);
    return 1;
}

/* LoadBlockMap and GetAutoMap: the same record, another command. */
template <typename Record>
int mapCommand(int fd, unsigned long request, UserBlockMap *map, const char *name)
{
    Record rec;
    // The record is zeroed so fields not set here reach the driver as zero.
    memset(&rec, 0, sizeof(rec));
    rec.bm = map;
    rec.len = sizeof(UserBlockMap);
    return wrapped(fd, request, &rec, name);
}

int mapRegion(int fd, const State *state, void **region, const char *what)
{
    // A read-only private mapping of state->mmapSize bytes from offset 0 of the driver descriptor.
    void *p = calls.mmap(nullptr, (size_t)state->mmapSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        logErrno(0, errno, "mmap read %s region failed", what);
        return 1;
    }
    *region = p;
    return 0;
}

}  // namespace

void setDriverPaths(const char *list, const char *node)
{
    modulesList = list ? list : DRIVER_MODULES_LIST;
    deviceNode = node ? node : QUILLAN_DEVICE;
}

const char *driverModulesList(void)
{
    return modulesList.c_str();
}

const char *driverDeviceNode(void)
{
    return deviceNode.c_str();
}

void setDriverSyscalls(const DriverSyscalls *c)
{
    calls = c ? *c : systemCalls;
}

ModuleState isModuleLoaded(void)
{
    // The "e" mode flag opens the stream close-on-exec.
    FILE *f = fopen(modulesList.c_str(), "re");
    if (!f) {
        logErrno(0, errno, "no loadable module support in kernel (can't open %s)", modulesList.c_str());
        return MODULE_NO_SUPPORT;
    }
    char token[4096];
    ModuleState loaded = MODULE_NOT_LOADED;
    // The list is read as whitespace-separated tokens of at most 4095 characters, so the buffer
    // always has room for the terminator. A token equal to the module name counts wherever it
    // appears.
    while (fscanf(f, " %4095s ", token) == 1) {
        if (strcmp(token, QUILLAN_MODULE) == 0) {
            loaded = MODULE_LOADED;
            break;
        }
    }
    fclose(f);
    return loaded;
}

int loadModule(const AgentOptions *options)
{
    char cmd[DRIVER_LOAD_COMMAND_SIZE];
    int n = snprintf(cmd, sizeof(cmd), "%s/%s", options->modulesdir, DRIVER_LOADER);
    // A loader path that does not fit is refused before anything runs.
    if (n < 0 || n >= (int)sizeof(cmd)) {
        logMessage(0, "load module command (%s) exceeds buffer length (%i)", cmd, (int)sizeof(cmd));
        return 1;
    }
    // The loader's output is logged by the runner; its status is not used:
    // the modules list says whether it worked.
    runCommand(cmd, nullptr);
    // The modules list is read again after the loader runs, and only that decides success.
    if (isModuleLoaded() != MODULE_LOADED) {
        logMessage(0, "loading backupapi module failed, module not detected after insmod");
        return 1;
    }
    logMessage(1, "backup api module (%s) loaded", QUILLAN_MODULE);
    return 0;
}

int loadModuleIfNeeded(const AgentOptions *options)
{
    switch (isModuleLoaded()) {
    case MODULE_LOADED:
        return 0;
    case MODULE_NOT_LOADED:
        logMessage(1, "backup api module (%s) not found", QUILLAN_MODULE);
        return loadModule(options);
    // MODULE_NO_SUPPORT, when the list cannot be opened, ends here.
    default:
        logMessage(0, "loading module failed: kernel does not support modules");
        return 1;
    }
}

int loadModuleAtStartup(const AgentOptions *options)
{
    return loadModuleIfNeeded(options);
}

int openBackupApiDevice(void)
{
    const char *node = deviceNode.c_str();
    if (isModuleLoaded() != MODULE_LOADED) {
        logMessage(0, "backup api module (%s) not found", QUILLAN_MODULE);
        return -1;
    }
    struct stat st;
    // A missing node is created; any other stat failure is reported.
    if (stat(node, &st) != 0) {
        if (errno != ENOENT) {
            logErrno(0, errno, "failed to stat %s", node);
            return -1;
        }
        // The node is made root-only, with the driver's fixed major and minor numbers.
        if (mknod(node, S_IFCHR | 0600, makedev(QUILLAN_MAJOR, QUILLAN_MINOR)) != 0) {
            logErrno(0, errno, "failed to create %s", node);
            return -1;
        }
    } else if (!S_ISCHR(st.st_mode)) {
        // A node of another kind is refused, never replaced.
        logMessage(0, "backupapi error, (%s) is not a character device file", node);
        return -1;
    }
    // Returns the descriptor, or -1 after logging.
    int fd = calls.open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        logErrno(0, errno, "failed to open %s", node);
    return fd;
}

int openBackupApi(int *fd)
{
    *fd = openBackupApiDevice();
    // On failure *fd holds -1.
    if (*fd < 0) {
        logMessage(0, "Failed to open backup api (%s)", deviceNode.c_str());
        return 1;
    }
    return 0;
}

void closeBackupApi(int *fd)
{
    // *fd is set to -1 afterwards whether or not close succeeded.
    if (*fd > 0 && calls.close(*fd) != 0)
        logErrno(0, errno, "failed to close (%s)", deviceNode.c_str());
    *fd = -1;
}

void closeBackupApiFd(int fd)
{
    if (fd > 0)
        calls.close(fd);
}

bool driverVersionSupported(int major, int minor)
{
    // The major version must match exactly; any minor at or above the required one is accepted.
    return major == DRIVER_VERSION_MAJOR && minor >= DRIVER_VERSION_MINOR;
}

int readDriverVersion(int fd, int *major, int *minor)
{
    /* The daemon's own messages, "majro" and all. */
    if (apiGetVersionMajor(fd, major) != 0) {
        // Printed to stdout without a newline; the first failing read ends the check.
        printf("Failed to get loaded kernel module majro version");
        return 1;
    }
    if (apiGetVersionMinor(fd, minor) != 0) {
        printf("Failed to get loaded kernel module minor version");
        return 1;
    }
    return 0;
}

int checkDriverAtStartup(const AgentOptions *options)
{
    if (loadModuleAtStartup(options) != 0)
        return 1;
    if (isModuleLoaded() != MODULE_LOADED) {
        printf("%s module not loaded.\n", QUILLAN_MODULE);
        fflush(stdout);
        return 1;
    }
    // From here the descriptor is always closed before returning, whatever the version check
    // finds.
    int fd = openBackupApiDevice();
    if (fd < 0) {
        printf("Failed to open backup api (%s)\n", deviceNode.c_str());
        fflush(stdout);
        return 1;
    }
    int major = 0, minor = 0, rc = 0;
    if (readDriverVersion(fd, &major, &minor) != 0) {
        rc = 1;
    } else if (!driverVersionSupported(major, minor)) {
        /* The daemon's own message, "to old" and all. */
        printf("Quillan version to old, please upgrade to driver %d.%d or newer.\n", DRIVER_VERSION_MAJOR,
               DRIVER_VERSION_MINOR);
        rc = 1;
    }
    fflush(stdout);
    closeBackupApiFd(fd);
    return rc;
}

int apiGetBlockSize(int fd, u32 major, u32 minor, BlockSize *bs, const char *device)
{
    GetBlockSize rec;
    memset(&rec, 0, sizeof(rec));
    rec.major = major;
    rec.minor = minor;
    rec.bs = bs;
    rec.len = sizeof(BlockSize);
    int r = command(fd, doGetBlockSize, &rec);
    if (r == 0)
        return 0;
    // The wrapper's failure line goes out at level 2, and the level-0 line points at the device.
    logCommandFailure(2, r, errno, "doGetBlockSize");
    logMessage(0, "is device (%s) mounted?", device);
    return 1;
}

int apiStartBackup(int fd, u32 major, u32 minor, u32 totalBlocks, u32 maxCacheBlocks)
{
    StartBackup rec;
    memset(&rec, 0, sizeof(rec));
    rec.major = major;
    rec.minor = minor;
    rec.totalBlocks = totalBlocks;
    rec.maxCacheBlocks = maxCacheBlocks;
    if (command(fd, doStartBackup, &rec) == 0)
        return 0;
    // Unlike the wrapped commands, this logs neither errno nor the driver's result.
    logMessage(0, "ioctl error doStartBackup");
    return 1;
}

int apiSnapShot(int fd, const AMSessionKey *key)
{
    SnapShot rec;
    memset(&rec, 0, sizeof(rec));
    // The record's field is not const; the driver is handed the caller's key as it is.
    rec.amsKey = const_cast<AMSessionKey *>(key);
    rec.len = sizeof(AMSessionKey);
    return wrapped(fd, doSnapShot, &rec, "doSnapShot");
}

int apiGetState(int fd, State *state)
{
    GetState rec;
    memset(&rec, 0, sizeof(rec));
    rec.s = state;
    rec.len = sizeof(State);
    return wrapped(fd, doGetState, &rec, "doGetState");
}

int apiGetAutoMapState(int fd, AutoMapState *ams)
{
    GetAutoMapState rec;
    memset(&rec, 0, sizeof(rec));
    rec.ams = ams;
    rec.len = sizeof(AutoMapState);
    return wrapped(fd, doGetAutoMapState, &rec, "doGetAutoMapState");
}

int apiNoLoadFromAutoMap(int fd)
{
    return wrapped(fd, doNoLoadFromAutoMap, nullptr, "doNoLoadFromAutoMap");
}

int apiNoStartAutoMap(int fd)
{
    return wrapped(fd, doNoStartAutoMap, nullptr, "doNoStartAutoMap");
}

int apiLoadBlockMap(int fd, UserBlockMap *map)
{
    return mapCommand<LoadBlockMap>(fd, doLoadBlockMap, map, "doLoadBlockMap");
}

int apiGetAutoMap(int fd, UserBlockMap *map)
{
    return mapCommand<GetAutoMap>(fd, doGetAutoMap, map, "doGetAutoMap");
}

int apiSync(int fd)
{
    return wrapped(fd, doSync, nullptr, "doSync");
}

int apiGetVersionMajor(int fd, int *major)
{
    return wrapped(fd, doGetVersionMajor, major, "doGetVersionMajor");
}

int apiGetVersionMinor(int fd, int *minor)
{
    return wrapped(fd, doGetVersionMinor, minor, "doGetVersionMinor");
}

int apiUnload(int fd)
{
    int ignored = 0;
    // A failure is returned without any log line.
    return command(fd, doUnload, &ignored) == 0 ? 0 : 1;
}

int apiShutdown(int fd)
{
    int ignored = 0;
    /* The driver answers the shutdown command with QU_ERR_BLOCK_SIZE (3)
     * and nothing else once it got it: that answer is the command done. */
    int r = command(fd, doShutdown, &ignored);
    return r == 0 || r == QU_ERR_BLOCK_SIZE ? 0 : 1;
}

int apiMapReadBlockRegion(int fd, const State *state, void **region)
{
    // The block and cache maps make the same call on fd and differ only in the name in the failure
    // log.
    return mapRegion(fd, state, region, "block");
}

int apiMapReadCacheRegion(int fd, const State *state, void **region)
{
    return mapRegion(fd, state, region, "cache");
}

int issueReadBlocks(int fd, u32 first, u32 count, void *region)
{
    ReadBlocks rec;
    memset(&rec, 0, sizeof(rec));
    rec.startBlockNum = first;
    rec.numBlocks = count;
    rec.data = region;
    // The driver's answer is returned unchanged (0, -1 with errno, or its own result) and nothing
    // is logged; the caller interprets it.
    return command(fd, doReadBlocks, &rec);
}

int issueGetDirtyBlock(int fd, u32 *block)
{
    DirtyBlock rec;
    memset(&rec, 0, sizeof(rec));
    // The driver writes the block number through the pointer; the answer comes back unchanged, as
    // with issueReadBlocks.
    rec.blockNum = block;
    return command(fd, doGetDirtyBlock, &rec);
}
