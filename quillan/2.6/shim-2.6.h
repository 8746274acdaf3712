/*
 * shim-2.6: what differs between the 2.6 releases the driver is built for
 * (2.6.8 to 2.6.26), behind names that say what they are.  Only this
 * header and shim-2.6.c look at LINUX_VERSION_CODE; the rest of the driver
 * uses the feature macros and helpers below.
 */
#ifndef ZOV_SHIM_26_H
#define ZOV_SHIM_26_H

#include <linux/version.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
#include <linux/config.h>
#endif
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/genhd.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
#include <linux/mutex.h>
#endif

/* ---- feature switches ---------------------------------------------------- */

/* bio completion is (bio, error) with no partial completions. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
#define ZOV_BIO_ENDIO_TWO_ARGS 1
#else
#define ZOV_BIO_ENDIO_TWO_ARGS 0
#endif

/* A mapped region's pages come through the fault operation (else nopage). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#define ZOV_VM_FAULT 1
#else
#define ZOV_VM_FAULT 0
#endif

/* A request can fail as not supported by the device (BIO_EOPNOTSUPP, BH_Eopnotsupp). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 9)
#define ZOV_BIO_EOPNOTSUPP 1
#else
#define ZOV_BIO_EOPNOTSUPP 0
#endif

/* The partition table is read under the whole disk's bd_mutex. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
#define ZOV_PARTITIONS_UNDER_BD_MUTEX 1
#else
#define ZOV_PARTITIONS_UNDER_BD_MUTEX 0
#endif

/* Sector numbers in log lines. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 20)
#define ZOV_SECTOR_FMT "%llu"
#define ZOV_SECTOR_ARG(s) ((unsigned long long)(s))
#else
#define ZOV_SECTOR_FMT "%lu"
#define ZOV_SECTOR_ARG(s) ((unsigned long)(s))
#endif

/* A statically initialised spinlock. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 11)
#define ZOV_DEFINE_SPINLOCK(name) DEFINE_SPINLOCK(name)
#else
#define ZOV_DEFINE_SPINLOCK(name) spinlock_t name = SPIN_LOCK_UNLOCKED
#endif

/* ---- slab caches ---------------------------------------------------------- */

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 20)
typedef struct kmem_cache zov_kmem_cache_t;
#else
typedef kmem_cache_t zov_kmem_cache_t;
#endif

/* A cache of objects of size bytes aligned to hardware cache lines, no constructor. */
zov_kmem_cache_t *zovCacheCreate(const char *name, size_t size);
void zovCacheDestroy(zov_kmem_cache_t *cache);

/* ---- bios ------------------------------------------------------------------ */

/* Ends a bio with an I/O error, whole. */
void zovBioIOError(struct bio *bio);

/* The partition table of a disk, read as each release wants it read. */
void zovLockPartitions(struct block_device *whole, int *locked);
void zovUnlockPartitions(struct block_device *whole, int locked);

/* ---- request queues ------------------------------------------------------- */

/* The request queue of a block device's disk, or none. */
struct request_queue *zovGetRequestQueue(struct block_device *bdev);
/* Takes and releases the queue's own lock (interrupts saved) when it has one. */
void zovLockRequestQueue(struct request_queue *q, unsigned long *flags);
void zovUnlockRequestQueue(struct request_queue *q, unsigned long flags);

/* ---- the module -------------------------------------------------------------- */

/* A reference on this module: 1 taken, 0 refused (it is going away). */
int zovModGet(void);
void zovModPut(void);
/* Registers and unregisters the character device: 0 or a negative error. */
int zovModRegister(unsigned int major, const char *name, struct file_operations *fops);
void zovModUnregister(unsigned int major, const char *name);
/* Whether the module is in use; never, as open files hold module references. */
int zovCheckModUse(void);

#endif
