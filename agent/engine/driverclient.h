/*
 * The agent's side of the driver quillan: is the module loaded, have the
 * loader program load it, make and open the device node, one thin wrapper
 * per driver command, and the two read-only regions through which
 * snapshot blocks arrive.  The commands, records and result codes are the
 * driver's interface header (quillan/2.6/quillan.h).
 *
 * Every wrapper answers 0 when the driver answered 0, else 1 (the
 * driver's own result code is not interpreted) and logs why.  One open
 * descriptor is one driver session; closing it ends the session.
 *
 * The wrappers of a backup take the pieces of the backup's record they
 * work on (its driver descriptor, its BlockSize and State records, its
 * device numbers and block count), so that the sequence owning that record
 * passes them in.
 */
#ifndef AGENT_ENGINE_DRIVERCLIENT_H
#define AGENT_ENGINE_DRIVERCLIENT_H

#include <sys/types.h>

#include "agent/config/config.h"
#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

/* Where /proc lists loaded modules. */
#define DRIVER_MODULES_LIST "/proc/modules"
/* The loader program, run as "<modulesdir>/pickmodule --load". */
#define DRIVER_LOADER "pickmodule --load"
/* Longest loader command line, its NUL included. */
#define DRIVER_LOAD_COMMAND_SIZE 1024

/* The driver version the agent needs: major 3, minor at least 1. */
#define DRIVER_VERSION_MAJOR 3
#define DRIVER_VERSION_MINOR 1

/*
 * The modules list and the device node (DRIVER_MODULES_LIST and
 * QUILLAN_DEVICE unless set; a null argument restores the default).
 */
void setDriverPaths(const char *modulesList, const char *deviceNode);
const char *driverModulesList(void);
const char *driverDeviceNode(void);

/*
 * The system calls that reach the driver.  Tests install fakes; null
 * restores the system's.
 */
struct DriverSyscalls {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
};
void setDriverSyscalls(const DriverSyscalls *calls);

/* ---- module and device ---- */

/* Whether the driver's module is in the kernel's modules list. */
enum ModuleState : int {
    MODULE_LOADED = 0,
    MODULE_NOT_LOADED = 1,
    MODULE_NO_SUPPORT = -1,  /* the list cannot be read: no loadable modules */
};
ModuleState isModuleLoaded(void);
/* Runs the loader from options->modulesdir, then checks the list: 0 or 1. */
int loadModule(const AgentOptions *options);
/* Loads the module when it is not listed: 0 or 1.  The two are the same;
 * the backup request handler calls the first, the daemon's start the second. */
int loadModuleIfNeeded(const AgentOptions *options);
int loadModuleAtStartup(const AgentOptions *options);
/* The device node opened read-write (made as 120:0, mode 0600, when
 * missing), or -1. */
int openBackupApiDevice(void);
/* openBackupApiDevice into *fd: 0, or 1 with "Failed to open backup api". */
int openBackupApi(int *fd);
/* Closes *fd when above 0 and sets it to -1. */
void closeBackupApi(int *fd);
void closeBackupApiFd(int fd);

/*
 * The daemon's start-up check (not in recovery mode): the module loaded
 * (loadModuleAtStartup), listed, its device open, its version at least
 * 3.1; the device is closed again.  Messages go to standard output as the
 * daemon prints them.  0, or 1 (the start fails).
 */
int checkDriverAtStartup(const AgentOptions *options);
/* The loaded driver's version on an open device; a failed read prints the
 * daemon's message on standard output (no line end).  0 or 1. */
int readDriverVersion(int fd, int *major, int *minor);
/* True for a driver version the agent works with (major 3, minor >= 1). */
bool driverVersionSupported(int major, int minor);

/* ---- command wrappers: 0 when the driver answers 0, else 1 ---- */

/* Fills bs; device names the request's device in the failure message. */
int apiGetBlockSize(int fd, u32 major, u32 minor, BlockSize *bs, const char *device);
int apiStartBackup(int fd, u32 major, u32 minor, u32 totalBlocks, u32 maxCacheBlocks);
int apiSnapShot(int fd, const AMSessionKey *key);
int apiGetState(int fd, State *state);
int apiGetAutoMapState(int fd, AutoMapState *ams);
int apiNoLoadFromAutoMap(int fd);
int apiNoStartAutoMap(int fd);
int apiLoadBlockMap(int fd, UserBlockMap *map);
/* map->map and map->mapLen (bits) are the caller's. */
int apiGetAutoMap(int fd, UserBlockMap *map);
int apiSync(int fd);
int apiGetVersionMajor(int fd, int *major);
int apiGetVersionMinor(int fd, int *minor);
/* These two log nothing.  The driver's answer to the shutdown command is
 * always 3: apiShutdown takes it, as 0, for done. */
int apiUnload(int fd);
int apiShutdown(int fd);

/*
 * The two regions, each state->mmapSize bytes, read-only and private at
 * offset 0: 0 with the address in *region, or 1.
 */
int apiMapReadBlockRegion(int fd, const State *state, void **region);
int apiMapReadCacheRegion(int fd, const State *state, void **region);

/*
 * The two commands the block pass and the map builders issue themselves,
 * unlogged: the ioctl's own answer (-1 with errno, QU_ERR_UNREADABLE when
 * some blocks came back zero-filled, another driver result).
 * *block receives QU_NO_DIRTY_BLOCK when no dirty block is left.
 */
int issueReadBlocks(int fd, u32 first, u32 count, void *region);
int issueGetDirtyBlock(int fd, u32 *block);

#endif
