/*
 * The kernel host's disks: each image is a file served through FUSE (the
 * low-level API, replies sent when the I/O completes).  Once the harness
 * has attached a loop device to that file and told the host its number,
 * the image is an emulated disk with the loop device's major:minor: every
 * FUSE read and write becomes bios through the disk's request queue, and
 * so through whatever make-request function kernel code put there.  The
 * file system mounted on the loop device is the disk's file system for
 * kernel code: get_super finds it while it is mounted (its block size from
 * statvfs), freeze_bdev and thaw_bdev become FIFREEZE and FITHAW on the
 * mount, fsync_bdev becomes syncfs.
 *
 * The host never reads or writes a file of a file system it serves: it
 * only opens the mount point for those calls.  With a golden directory
 * set, each freeze copies the whole image there (NAME.golden) while the
 * file system is frozen: the image a snapshot taken then must equal.
 */
#ifndef KERNEL_HOST_DISKS_H
#define KERNEL_HOST_DISKS_H

#include <string>

/* An image served as the file name; before startFuse.  0, or -1 (logged). */
int addDiskFile(const std::string &name, const std::string &image);
/* How long each freeze is held before kernel code goes on (a window for tests). */
void setFreezeHold(unsigned ms);
/* Whether a golden image is on the disk before its copy ends: its dirty
 * pages then do not slow the image's next sync (the thaw's), which the
 * caller of the freeze waits for.  For measurements; off by default. */
void setGoldenSync(bool on);
/* Where freezes copy the images ("" for nowhere). */
void setGoldenDir(const std::string &dir);
/* Mounts FUSE at mountpoint and serves it on its own threads: 0 or -1. */
int startFuse(const std::string &mountpoint);
/* Stops serving FUSE; the mount is left to whoever detaches the loop devices on its files. */
void stopFuse(void);
/* Makes the file name the emulated disk major:minor: "" or the reason it failed. */
std::string attachDisk(const std::string &name, unsigned major, unsigned minor);
/* One line per disk: name, device number or "-", frozen, freezes. */
std::string diskStatus(void);

/* Thaws what kernel code left frozen, with what is safe in a signal handler. */
void thawAllFromSignal(void);
/* Thaws what kernel code left frozen, logging it: 0, or how many it could not thaw. */
int thawAll(void);

#endif
