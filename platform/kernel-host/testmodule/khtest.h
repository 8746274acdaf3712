/*
 * khtest: the kernel host's test module, shared by the module (kernel C,
 * built with __KERNEL__) and the tests that drive it from user space.
 *
 * It uses what the driver quillan uses of the kernel, on character major
 * 120: it swaps a disk's make-request function for a hook that counts
 * and records writes, freezes, thaws and syncs a device's file system,
 * reads a device's blocks with bios straight into the pages of a mapped
 * region, and copies records in and out of user memory.  It also answers
 * the driver's two version commands (3 and 1), so that the agent's
 * start-up check runs against a host that carries it.
 *
 * Every command answers 0 or a small positive result (KT_ERR_*), as the
 * driver does; open and mmap fail with negative errors.
 */
#ifndef KHTEST_H
#define KHTEST_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/ioctl.h>
typedef u32 kt_u32;
typedef u64 kt_u64;
#else
#include <stdint.h>
#include <sys/ioctl.h>
typedef uint32_t kt_u32;
typedef uint64_t kt_u64;
#endif

#define KT_MAJOR 120
#define KT_MAX_REGION_PAGES 256
#define KT_MAX_WRITES 4096		/* writes the hook remembers */
#define KT_MAX_ECHO 65536

#define KT_ERR_INVALID 2		/* bad argument, no such region, nothing frozen */
#define KT_ERR_NO_MEMORY 5
#define KT_ERR_COPY_FROM_USER 6
#define KT_ERR_COPY_TO_USER 7
#define KT_ERR_NO_DEVICE 8		/* no disk, or nothing mounted */
#define KT_ERR_IO 12			/* a read failed */

/* A device, as the driver's records carry one. */
typedef struct kt_dev {
	kt_u32 major;
	kt_u32 minor;
} kt_dev;

typedef struct kt_stats {
	kt_u64 writes;			/* bios the hook saw, by direction */
	kt_u64 reads;
	kt_u64 write_sectors;
	kt_u32 sessions;		/* open files */
	kt_u32 regions;			/* mapped regions whose pages are held */
	kt_u32 freezes;			/* freeze_bdev calls that froze */
	kt_u32 frozen;			/* 1 while a freeze is held */
} kt_stats;

typedef struct kt_write {
	kt_u64 sector;			/* absolute, as the hook sees it */
	kt_u32 sectors;
	kt_u32 pad;
} kt_write;

/* out: up to max records of writes seen since the hook was set, oldest first. */
typedef struct kt_writes {
	kt_write *out;
	kt_u32 max;
	kt_u32 count;			/* set by the module */
} kt_writes;

/* The block size of the file system mounted on dev, into *out. */
typedef struct kt_blocksize {
	kt_dev dev;
	kt_u32 *out;
} kt_blocksize;

/* count pages of the device from page first (4096-byte units) into region. */
typedef struct kt_read {
	kt_dev dev;
	kt_u32 first;
	kt_u32 count;
	void *region;			/* the start of one of the file's regions */
} kt_read;

/* len bytes copied in from in and back out to out. */
typedef struct kt_echo {
	const void *in;
	void *out;
	kt_u32 len;
	kt_u32 pad;
} kt_echo;

#define KT_IOC_TYPE 'K'
#define KT_HOOK _IOW(KT_IOC_TYPE, 1, kt_dev)
#define KT_UNHOOK _IO(KT_IOC_TYPE, 2)
#define KT_STATS _IOW(KT_IOC_TYPE, 3, kt_stats *)
#define KT_WRITES _IOW(KT_IOC_TYPE, 4, kt_writes)
#define KT_FREEZE _IOW(KT_IOC_TYPE, 5, kt_dev)
#define KT_THAW _IO(KT_IOC_TYPE, 6)
#define KT_SYNC _IOW(KT_IOC_TYPE, 7, kt_dev)
#define KT_BLOCKSIZE _IOW(KT_IOC_TYPE, 8, kt_blocksize)
#define KT_READ _IOW(KT_IOC_TYPE, 9, kt_read)
#define KT_ECHO _IOW(KT_IOC_TYPE, 10, kt_echo)

#endif
