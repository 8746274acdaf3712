#ifndef AGENT_MACHINE_RESTOREDEVICE_H
#define AGENT_MACHINE_RESTOREDEVICE_H

/*
 * The one rule for every restore that writes a device (blocks, partition
 * tables): the destination is a block device, not mounted, and is opened
 * write-only with O_EXCL, which the kernel refuses for a device that is
 * mounted or otherwise held (a disk one of whose partitions is in use, a
 * device another process opened exclusively), whatever the mount table
 * says.  The device then stays ours until it is closed.
 */

/* The checks before the open: 0 when the device may be opened.  Logs
 * "restore destination (%s) is not a valid block device" or "restore
 * destination (%s) is mounted"; a mount state that cannot be told is only
 * a warning ("device may be mounted"): the exclusive open still decides. */
int checkRestoreDestination(const char *device);

/* The checks, then the exclusive write-only open: the descriptor, or -1
 * (logged). */
int openRestoreDestination(const char *device);

#endif
