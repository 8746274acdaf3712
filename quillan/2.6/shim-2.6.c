/*
 * shim-2.6: the release-dependent helpers of the driver.
 */
#include "shim-2.6.h"

zov_kmem_cache_t *zovCacheCreate(const char *name, size_t size)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#else
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#endif
}

void zovCacheDestroy(zov_kmem_cache_t *cache)
{
	kmem_cache_destroy(cache);
}

void zovBioIOError(struct bio *bio)
{
#if ZOV_BIO_ENDIO_TWO_ARGS
	bio_io_error(bio);
#else
	bio_io_error(bio, bio->bi_size);
#endif
}

/*
 * From 2.6.17 the table is read under the whole disk's bd_mutex, taken by
 * trylock.  The kernel itself submits I/O while holding that mutex (the
 * sync of a whole disk at its last close, the read of a partition table
 * at a rescan), and such I/O reaches the hook in the same task; a mutex of
 * 2.6 does not say who holds it, so the hook cannot tell that case from
 * another task's hold, and waiting would hang the first.  When the
 * trylock fails the table is read without the mutex, as releases before
 * 2.6.17 always read it.
 *
 * The window that leaves: another task holding bd_mutex that changes
 * disk->part[] while the hook reads it.  The kernel changes the table
 * under bd_mutex in two places only:
 *   - a rescan (BLKRRPART, or an open of a disk whose table was
 *     invalidated), which refuses with EBUSY while any partition of the
 *     disk is open.  During a backup the partition backed up is open
 *     (mounted), so no rescan runs while zovMRF reads.  Between backups an
 *     automap session keeps no reference that opens its partition: on a
 *     disk none of whose partitions is open, a rescan may clear and free
 *     the partition records while a request of another task (to the whole
 *     disk) is in zovAMRF's lookup;
 *   - BLKPG, which adds a partition in a free slot (the hook then sees the
 *     slot empty or the new, filled partition: either way a request in its
 *     range belongs to no session), or deletes a partition that is not
 *     open (its slot is cleared before its record is freed, so only a
 *     lookup that has just read that slot's pointer can still touch the
 *     freed record).
 * Both need an administrator to repartition, at the instant of a request,
 * a disk on which no partition is in use or whose other partition is
 * deleted; partitions that are open, the only ones backed up, are never
 * moved or removed while the hook runs, so the answer for them is always
 * right.
 */
void zovLockPartitions(struct block_device *whole, int *locked)
{
#if ZOV_PARTITIONS_UNDER_BD_MUTEX
	*locked = mutex_trylock(&whole->bd_mutex);
#else
	*locked = 0;
#endif
}

void zovUnlockPartitions(struct block_device *whole, int locked)
{
#if ZOV_PARTITIONS_UNDER_BD_MUTEX
	if (locked)
		mutex_unlock(&whole->bd_mutex);
#endif
}

struct request_queue *zovGetRequestQueue(struct block_device *bdev)
{
	if (!bdev || !bdev->bd_disk)
		return NULL;
	return bdev_get_queue(bdev);
}

void zovLockRequestQueue(struct request_queue *q, unsigned long *flags)
{
	unsigned long f = 0;

	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, f);
	*flags = f;
}

void zovUnlockRequestQueue(struct request_queue *q, unsigned long flags)
{
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);
}

int zovModGet(void)
{
	return try_module_get(THIS_MODULE);
}

void zovModPut(void)
{
	module_put(THIS_MODULE);
}

int zovModRegister(unsigned int major, const char *name, struct file_operations *fops)
{
	fops->owner = THIS_MODULE;
	return register_chrdev(major, name, fops);
}

void zovModUnregister(unsigned int major, const char *name)
{
	unregister_chrdev(major, name);
}

int zovCheckModUse(void)
{
	return 0;
}
