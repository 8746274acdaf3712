/*
 * File, path and mount helpers (the part the setup tool links too).  The
 * text helpers of text.h come with this header.
 *
 * Every operation logs its own failure (level 0 unless noted) and returns
 * 0 for success and 1 for failure, except where a different result is
 * stated.  Every descriptor opened here is close-on-exec.
 */
#ifndef RUNTIME_FILES_H
#define RUNTIME_FILES_H

#include <mntent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/text.h"
#include "runtime/types.h"

/* Longest path the directory helpers build (bytes, NUL included). */
#define MAX_PATH_LENGTH 20480

/* ---- devices and time ---- */

/* "/dev/a/b" -> "a-b" in dst (size bytes).  A path that does not start
 * with "/dev/", has nothing after it, or is size characters long or
 * longer is refused. */
int devicePathToName(const char *path, char *dst, size_t size);
/* The microseconds part of the current time. */
int getLocalTime(long *usec);

/* ---- files and directories ---- */

/* stat(); a failure logs "%s not found" (ENOENT) or "failed to stat %s". */
int statPath(const char *path, struct stat *st);

/* The whole regular file in a new zeroed heap block of its size (*buf,
 * *len).  The caller frees *buf with free(), also after a failure; an
 * empty file gives length 0. */
int readFileToBuffer(const char *path, u8 **buf, u32 *len);
/* MD5 of the rest of an open file, read in chunks of chunkSize bytes. */
int md5File(int fd, u8 *md5, u32 chunkSize);
/* Makes dir and every missing ancestor with mode. */
int makeParentDirs(const char *dir, mode_t mode);
/* Makes the directory path with mode; for an absolute path whose parents
 * are missing, the missing parents are made with parentMode.  An empty
 * path gives 0; a path that exists already gives 1 without a log line.
 * The working directory is the same afterwards, whatever the result. */
int makePath(const char *path, mode_t mode, mode_t parentMode);
/* Opens dir + name (joined in MAX_PATH_LENGTH bytes) into *fd. */
int openInDir(int *fd, const char *dir, const char *name, int flags, mode_t mode);
/* Closes fd when it is above 0; a failed close is a level-1 warning naming
 * name.  The result is close's (0 for an fd that was not closed). */
int closeFd(int fd, const char *name);
/*
 * Opens (creating it with mode 0600) the file at path for reading, into
 * *fd.  Never follows a symbolic link at path, never truncates, and
 * refuses anything that is not a regular file: the lock file lives in a
 * directory every user can write.
 */
int createFile(const char *path, int *fd);
/* closeFd(fd) and unlink(path); a missing file is no error. */
int removeFile(const char *path, int fd);
/* unlink(path); the result is unlink's. */
int unlinkPath(const char *path);
/*
 * Removes the directory at path and everything in it, but nothing on,
 * below or through a mount point of any kind (another file system, or a
 * bind mount of the same one, of a directory or of a file).  The mount
 * table is read first (table, a file of /proc/self/mountinfo's form, or
 * by default /proc/self/mountinfo, else /proc/mounts) and compared with
 * the canonical path of path; a listed mount point is neither entered
 * nor unlinked, and neither is an entry whose device or mount differs
 * from path's.  Each one left is logged as "not removing (%s): a file
 * system is mounted there", and the directories holding it stay; when
 * path itself is a mount point, nothing is removed.  Never follows a
 * symbolic link (a link is removed, not what it names).  Any depth is
 * removed with a few descriptors: the walk goes back up through "..",
 * and stops with nothing more removed when that is not the directory it
 * came down from (the tree was moved while being removed).  A missing
 * path is no error; 1 when anything stayed or could not be removed.
 */
int removeTree(const char *path, const char *table = nullptr);

/* ---- mounts and devices ---- */

/*
 * The first /etc/mtab entry (or, with table, the first entry of that file
 * of /etc/mtab's form) whose device (a name starting with "/") is a
 * block or character device with st_rdev equal to dev: 0 found, 1 none,
 * -1 when the table cannot be read.  *entry stays valid until the next
 * mount-table lookup of this process.
 */
int getMountEntryFromDevNum(dev_t dev, struct mntent **entry, const char *table = nullptr);
/* The entry of the device at devicePath: 0 found, 1 otherwise. */
int getMountEntryForPath(const char *devicePath, struct mntent **entry, const char *table = nullptr);
/* 1 when the device at devicePath has a mount entry, else 0. */
int isMounted(const char *devicePath);
/* Copies the device's mount directory into out (size bytes); 1 when there
 * is none or it does not fit. */
int getMountPoint(const char *devicePath, char *out, size_t size);
/* 0 for a block device, 1 for anything else or when stat fails. */
int notBlockDevice(const char *path);
/* 1 when the device's geometry reports start sector 0; 0 otherwise,
 * including when it cannot be opened or has no geometry. */
int isWholeDisk(const char *devicePath);
/* How isWholeDisk reads the geometry of the open device: its start
 * sector into *start, 0, or non-zero when it has none (HDIO_GETGEO by
 * default; tests stand in for it, as loop devices report no geometry). */
extern int (*geometryStartProbe)(int fd, unsigned long *start);

#endif
