/*
 * The interfaces the snapshot driver uses, by header, written the way a
 * driver source switches on the release: this file must build with
 * -std=gnu89 -Werror in every release mode, and the case runs the parts
 * that a partition lookup and a snapshot switch need.
 */
#include <linux/version.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
#include <linux/config.h>
#endif
#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/ioctl.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/gfp.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
#endif
#include <linux/rwsem.h>
#include <linux/completion.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
#include <linux/mutex.h>
#endif
#include <linux/sched.h>
#include <linux/list.h>
#include <linux/bitops.h>
#include <linux/random.h>
#include <linux/time.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/buffer_head.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
#include <linux/uaccess.h>
#else
#include <asm/uaccess.h>
#endif
#include "tests/kstest.h"

/* What a driver's shim header makes of the release differences. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 20)
typedef struct kmem_cache shim_cache_t;
#else
typedef kmem_cache_t shim_cache_t;
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
#define SHIM_LOCK_DISK(bdev) mutex_lock(&(bdev)->bd_mutex)
#define SHIM_UNLOCK_DISK(bdev) mutex_unlock(&(bdev)->bd_mutex)
#else
#define SHIM_LOCK_DISK(bdev) do { } while (0)
#define SHIM_UNLOCK_DISK(bdev) do { } while (0)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
#define SHIM_CACHE_CREATE(name, size) kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, 0)
#else
#define SHIM_CACHE_CREATE(name, size) kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, 0, 0)
#endif

/* The partition of an absolute sector, as a write hook finds it. */
static int minor_of(struct block_device *whole, sector_t sector)
{
	struct gendisk *disk = whole->bd_disk;
	int p, minor = disk->first_minor;

	SHIM_LOCK_DISK(whole);
	for (p = 1; p < disk->minors; p++) {
		struct hd_struct *part = disk->part[p - 1];

		if (part && part->start_sect <= sector && sector < part->start_sect + part->nr_sects) {
			minor = disk->first_minor + p;
			break;
		}
	}
	SHIM_UNLOCK_DISK(whole);
	return minor;
}

static int worker(void *arg)
{
	struct completion *done = arg;

	daemonize("kbackupd");
	allow_signal(SIGKILL);
	complete_and_exit(done, 0);
}

KS_TEST(driver_interfaces_build_and_run_in_every_release)
{
	struct ks_disk_config c;
	struct ks_disk *d;
	struct block_device *part, *whole;
	struct super_block *sb;
	struct ks_fs *fs;
	shim_cache_t *cache;
	struct timespec t0, t1;
	unsigned char key[56];
	unsigned long flags;
	spinlock_t lock;
	DECLARE_COMPLETION(done);
	char name[32];
	void *obj;

	memset(&c, 0, sizeof(c));
	c.sectors = 4096;
	d = ks_disk_create(&c);
	KS_REQUIRE(d != 0);
	ks_disk_add_partition(d, 1, 64, 1024);
	ks_disk_add_partition(d, 3, 2048, 1024);
	fs = ks_fs_mount(ks_disk_dev(d, 3), 1024);
	KS_REQUIRE(fs != 0);

	/* The device of a command's major and minor, as the driver forms it. */
	part = bdget((8 << 20) | 3);
	whole = part->bd_contains;
	KS_REQUIRE(part->bd_disk && whole);
	KS_CHECK_EQ(part->bd_part->start_sect, 2048);
	KS_CHECK_EQ(get_capacity(part->bd_disk), 4096);
	KS_CHECK_EQ(minor_of(whole, 70), 1);
	KS_CHECK_EQ(minor_of(whole, 2100), 3);
	KS_CHECK_EQ(minor_of(whole, 1500), 0);	/* between partitions: the disk */

	sb = get_super(part);
	KS_REQUIRE(sb != 0);
	KS_CHECK_EQ(sb->s_blocksize, 1024);
	drop_super(sb);

	snprintf(name, sizeof(name), "zovHT%02x%02x", 8, 3);
	cache = SHIM_CACHE_CREATE(name, 40);
	KS_REQUIRE(cache != 0);
	obj = kmem_cache_alloc(cache, GFP_NOIO);
	kmem_cache_free(cache, obj);
	kmem_cache_destroy(cache);

	spin_lock_init(&lock);
	spin_lock_irqsave(&lock, flags);
	spin_unlock_irqrestore(&lock, flags);

	t0 = current_kernel_time();
	sb = freeze_bdev(part);
	t1 = current_kernel_time();
	KS_CHECK(sb != 0);
	thaw_bdev(part, sb);
	KS_CHECK(t1.tv_sec > t0.tv_sec || (t1.tv_sec == t0.tv_sec && t1.tv_nsec >= t0.tv_nsec));
	memset(key, 0xff, sizeof(key));
	get_random_bytes(key, sizeof(key));

	KS_CHECK(kernel_thread(worker, &done, CLONE_KERNEL) > 0);
	wait_for_completion(&done);

	bdput(part);
	ks_fs_umount(fs);
	ks_disk_destroy(d);
}
