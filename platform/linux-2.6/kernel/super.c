/*
 * Super blocks and a small file system over a block device, enough for
 * get_super, fsync_bdev and freeze_bdev/thaw_bdev to do what the kernel's
 * do to a mounted file system.
 *
 * Writers pass the super block's freeze gate: a writer counts itself in
 * under fs_lock unless the file system is frozen, in which case it sleeps
 * until the thaw.  freeze_bdev closes the gate, waits until the writers
 * inside are out, writes the buffered blocks through the block layer and
 * waits for them; no write of the file system is in flight after that, so
 * the device's image at that instant is the golden snapshot.
 *
 * An external file system is a real one of the host, mounted on the
 * device that stands for an emulated disk: the host's callbacks say
 * whether it is mounted and do the freeze, the thaw and the sync.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include <linux/genhd.h>
#include <linux/bio.h>
#include "internal.h"

struct dirty {
	unsigned long long block;
	unsigned char *data;
	struct dirty *next;
};

struct ks_fs {
	struct super_block sb;
	struct block_device *bdev;
	unsigned int dev;
	unsigned int blocksize;
	spinlock_t fs_lock;		/* writers, the dirty list */
	struct semaphore flush_sem;	/* one flush at a time, so versions land in order */
	int writers;			/* inside the gate */
	wait_queue_head_t writers_gone;
	struct dirty *dirty;
	unsigned char *golden;
	size_t golden_len;
	int freezes;
	int mounted;
	const struct ks_fs_ops *ops;	/* an external file system */
	void *ctx;
	struct ks_fs *next;
};

static ks_raw_lock supers_lock = KS_RAW_LOCK_INIT;
static struct ks_fs *all_fs;

static void set_blocksize(struct ks_fs *fs, unsigned int blocksize)
{
	int bits;

	for (bits = 9; (1u << bits) < blocksize; bits++)
		;
	fs->blocksize = blocksize;
	fs->sb.s_blocksize = blocksize;
	fs->sb.s_blocksize_bits = (unsigned char)bits;
}

static struct ks_fs *fs_new(unsigned int dev, unsigned int blocksize, const struct ks_fs_ops *ops, void *ctx)
{
	struct ks_fs *fs;

	fs = ksh_alloc(sizeof(*fs));
	fs->dev = dev;
	fs->ops = ops;
	fs->ctx = ctx;
	fs->bdev = ks_bdev_get_internal(dev);
	if (ks_blkdev_open(fs->bdev) != 0) {
		ks_bdev_put_internal(fs->bdev);
		ksh_free(fs);
		return 0;
	}
	spin_lock_init(&fs->fs_lock);
	sema_init(&fs->flush_sem, 1);
	init_waitqueue_head(&fs->writers_gone);
	fs->sb.s_dev = dev;
	fs->sb.s_bdev = fs->bdev;
	set_blocksize(fs, blocksize);
	init_rwsem(&fs->sb.s_umount);
	init_waitqueue_head(&fs->sb.s_wait_unfrozen);
	fs->sb.s_count = 1;
	atomic_set(&fs->sb.s_active, 1);
	fs->sb.s_fs_info = fs;
	snprintf(fs->sb.s_id, sizeof(fs->sb.s_id), "%u:%u", MAJOR(dev), MINOR(dev));
	fs->mounted = 1;
	ks_raw_lock_take(&supers_lock);
	fs->next = all_fs;
	all_fs = fs;
	ks_raw_lock_give(&supers_lock);
	return fs;
}

struct ks_fs *ks_fs_mount(unsigned int dev, unsigned int blocksize)
{
	if (blocksize < 512 || blocksize > 4096 || (blocksize & (blocksize - 1))) {
		ks_report("kernel stand-in: block size %u of a file system must be 512 to 4096\n", blocksize);
		return 0;
	}
	return fs_new(dev, blocksize, 0, 0);
}

struct ks_fs *ks_fs_external(unsigned int dev, const struct ks_fs_ops *ops, void *ctx)
{
	return fs_new(dev, 512, ops, ctx);
}

/* Whether an external file system is mounted now; its block size is taken over. */
static int external_mounted(struct ks_fs *fs)
{
	unsigned int blocksize = 0;

	if (!fs->ops->mounted(fs->ctx, &blocksize))
		return 0;
	if (blocksize >= 512 && !(blocksize & (blocksize - 1)))
		set_blocksize(fs, blocksize);
	return 1;
}

struct super_block *get_super(struct block_device *bdev)
{
	struct ks_fs *fs;

	might_sleep();
	if (!bdev)
		return 0;
	ks_raw_lock_take(&supers_lock);
	for (fs = all_fs; fs; fs = fs->next)
		if (fs->bdev == bdev && fs->mounted)
			break;
	if (fs)
		fs->sb.s_count++;
	ks_raw_lock_give(&supers_lock);
	if (!fs)
		return 0;
	if (fs->ops && !external_mounted(fs)) {
		ks_raw_lock_take(&supers_lock);
		fs->sb.s_count--;
		ks_raw_lock_give(&supers_lock);
		return 0;
	}
	down_read(&fs->sb.s_umount);
	return &fs->sb;
}

void drop_super(struct super_block *sb)
{
	ks_raw_lock_take(&supers_lock);
	sb->s_count--;
	ks_raw_lock_give(&supers_lock);
	up_read(&sb->s_umount);
}

/* ---- writing ---------------------------------------------------------------------- */

static int enter(struct ks_fs *fs)
{
	for (;;) {
		spin_lock(&fs->fs_lock);
		if (!fs->sb.s_frozen) {
			fs->writers++;
			spin_unlock(&fs->fs_lock);
			return 0;
		}
		spin_unlock(&fs->fs_lock);
		vfs_check_frozen(&fs->sb, SB_FREEZE_WRITE);
	}
}

static void leave(struct ks_fs *fs)
{
	spin_lock(&fs->fs_lock);
	if (--fs->writers == 0)
		wake_up_all(&fs->writers_gone);
	spin_unlock(&fs->fs_lock);
}

static int block_io(struct ks_fs *fs, int rw, unsigned long long block, void *buf, unsigned int nblocks)
{
	unsigned long long sector = block * (fs->blocksize >> 9);
	size_t len = (size_t)nblocks * fs->blocksize, done = 0;
	int err = 0;

	while (done < len && !err) {
		size_t piece = len - done > BIO_MAX_SIZE ? BIO_MAX_SIZE : len - done;

		err = ks_bio_rw(fs->dev, rw, sector + (done >> 9), (char *)buf + done, piece);
		done += piece;
	}
	return err;
}

/* Writes the buffered blocks; with the fs inside the gate or frozen. */
static int flush(struct ks_fs *fs)
{
	struct dirty *list, *d;
	int err = 0;

	down(&fs->flush_sem);
	spin_lock(&fs->fs_lock);
	list = fs->dirty;
	fs->dirty = 0;
	spin_unlock(&fs->fs_lock);
	while ((d = list) != 0) {
		int e = block_io(fs, KS_WRITE, d->block, d->data, 1);

		if (e && !err)
			err = e;
		list = d->next;
		ksh_free(d->data);
		ksh_free(d);
	}
	up(&fs->flush_sem);
	return err;
}

/* A direct write makes older buffered versions of its blocks void. */
static void forget_dirty(struct ks_fs *fs, unsigned long long block, unsigned int nblocks)
{
	struct dirty **pp = &fs->dirty, *gone = 0, *d;

	spin_lock(&fs->fs_lock);
	while ((d = *pp) != 0) {
		if (d->block >= block && d->block < block + nblocks) {
			*pp = d->next;
			d->next = gone;
			gone = d;
		} else {
			pp = &d->next;
		}
	}
	spin_unlock(&fs->fs_lock);
	while ((d = gone) != 0) {
		gone = d->next;
		ksh_free(d->data);
		ksh_free(d);
	}
}

int ks_fs_write(struct ks_fs *fs, unsigned long long block, const void *buf, unsigned int nblocks, int flags)
{
	int err = 0;
	unsigned int i;

	enter(fs);
	if (!(flags & KS_FS_BUFFERED)) {
		forget_dirty(fs, block, nblocks);
		err = block_io(fs, KS_WRITE, block, (void *)buf, nblocks);
		leave(fs);
		return err;
	}
	for (i = 0; i < nblocks; i++) {
		struct dirty *d = ksh_alloc(sizeof(*d)), *o;

		d->block = block + i;
		d->data = ksh_alloc(fs->blocksize);
		memcpy(d->data, (const char *)buf + (size_t)i * fs->blocksize, fs->blocksize);
		spin_lock(&fs->fs_lock);
		/* A newer write of the block replaces the older one. */
		for (o = fs->dirty; o; o = o->next)
			if (o->block == d->block)
				break;
		if (o) {
			memcpy(o->data, d->data, fs->blocksize);
			spin_unlock(&fs->fs_lock);
			ksh_free(d->data);
			ksh_free(d);
			continue;
		}
		d->next = fs->dirty;
		fs->dirty = d;
		spin_unlock(&fs->fs_lock);
	}
	leave(fs);
	return err;
}

int ks_fs_read(struct ks_fs *fs, unsigned long long block, void *buf, unsigned int nblocks)
{
	return block_io(fs, KS_READ, block, buf, nblocks);
}

int ks_fs_flush(struct ks_fs *fs)
{
	int err;

	enter(fs);
	err = flush(fs);
	leave(fs);
	return err;
}

/* ---- sync, freeze and thaw ----------------------------------------------------------- */

int sync_blockdev(struct block_device *bdev)
{
	might_sleep();
	return 0;
}

int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb = get_super(bdev);

	int err = 0;

	if (sb) {
		struct ks_fs *fs = sb->s_fs_info;

		if (fs->ops)
			err = fs->ops->sync(fs->ctx);
		else
			flush(fs);
		drop_super(sb);
	}
	return err ? err : sync_blockdev(bdev);
}

static int no_writers(struct ks_fs *fs)
{
	int none;

	spin_lock(&fs->fs_lock);
	none = fs->writers == 0;
	spin_unlock(&fs->fs_lock);
	return none;
}

static void record_golden(struct ks_fs *fs)
{
	struct gendisk *disk = fs->bdev->bd_disk;
	unsigned long long start = 0, len = (unsigned long long)fs->bdev->bd_inode->i_size;

	if (fs->bdev->bd_part)
		start = (unsigned long long)fs->bdev->bd_part->start_sect << 9;
	if (!fs->golden) {
		fs->golden = ksh_alloc((size_t)len);
		fs->golden_len = (size_t)len;
	}
	ks_disk_read(disk->ks, start, fs->golden, fs->golden_len);
	fs->freezes++;
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;

#if KS_SINCE(2, 6, 17) && KS_BEFORE(2, 6, 20)
	mutex_lock(&bdev->bd_mount_mutex);
#else
	down(&bdev->bd_mount_sem);
#endif
	sb = get_super(bdev);
	if (sb && ((struct ks_fs *)sb->s_fs_info)->ops) {
		struct ks_fs *fs = sb->s_fs_info;

		if (fs->ops->freeze(fs->ctx) != 0) {
			drop_super(sb);
			sb = 0;
		} else {
			sb->s_frozen = SB_FREEZE_TRANS;
			fs->freezes++;
		}
	} else if (sb && !(sb->s_flags & MS_RDONLY)) {
		struct ks_fs *fs = sb->s_fs_info;

		spin_lock(&fs->fs_lock);
		sb->s_frozen = SB_FREEZE_WRITE;
		spin_unlock(&fs->fs_lock);
		wait_event(fs->writers_gone, no_writers(fs));
		flush(fs);
		sb->s_frozen = SB_FREEZE_TRANS;
		smp_wmb();
		record_golden(fs);
	}
	sync_blockdev(bdev);
	return sb;
}

void thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	if (sb) {
		if (sb->s_bdev != bdev)
			ks_fail(0, 0, "thaw_bdev of a super block of another device");
		if (((struct ks_fs *)sb->s_fs_info)->ops) {
			struct ks_fs *fs = sb->s_fs_info;

			fs->ops->thaw(fs->ctx);
		}
		sb->s_frozen = SB_UNFROZEN;
		smp_wmb();
		wake_up_all(&sb->s_wait_unfrozen);
		drop_super(sb);
	}
#if KS_SINCE(2, 6, 17) && KS_BEFORE(2, 6, 20)
	mutex_unlock(&bdev->bd_mount_mutex);
#else
	up(&bdev->bd_mount_sem);
#endif
}

void ks_fs_freeze(struct ks_fs *fs)
{
	freeze_bdev(fs->bdev);
}

void ks_fs_thaw(struct ks_fs *fs)
{
	thaw_bdev(fs->bdev, fs->sb.s_frozen ? &fs->sb : 0);
}

int ks_fs_frozen(struct ks_fs *fs)
{
	return fs->sb.s_frozen != SB_UNFROZEN;
}

const void *ks_fs_golden(struct ks_fs *fs, size_t *len)
{
	if (len)
		*len = fs->golden ? fs->golden_len : 0;
	return fs->golden;
}

int ks_fs_freezes(struct ks_fs *fs)
{
	return fs->freezes;
}

void ks_fs_umount(struct ks_fs *fs)
{
	struct ks_fs **pp;

	ks_fs_flush(fs);
	/* Waits for every get_super reference to be dropped. */
	down_write(&fs->sb.s_umount);
	fs->mounted = 0;
	up_write(&fs->sb.s_umount);
	if (fs->sb.s_count != 1)
		ks_fail(0, 0, "unmount of %s with %d get_super reference(s) still held", fs->sb.s_id,
			fs->sb.s_count - 1);
	ks_raw_lock_take(&supers_lock);
	for (pp = &all_fs; *pp && *pp != fs; pp = &(*pp)->next)
		;
	if (*pp)
		*pp = fs->next;
	ks_raw_lock_give(&supers_lock);
	ks_blkdev_close(fs->bdev);
	ks_bdev_put_internal(fs->bdev);
	ksh_free(fs->golden);
	ksh_free(fs);
}
