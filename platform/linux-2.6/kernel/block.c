/*
 * Block devices, request queues, generic_make_request, bios and buffer
 * heads.
 *
 * A block_device exists for every number asked for (bdget never fails);
 * it is tied to its disk only while open (the file system on it, or the
 * stand-in's own submissions), as in the kernel: bd_disk, bd_contains and
 * bd_part are unset on a device nobody opened.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/buffer_head.h>
#include <linux/wait.h>
#include "internal.h"

#define MAGIC_LIVE 0x4b53424fu
#define MAGIC_FREE 0x4b534246u

/* ---- block devices ---------------------------------------------------------- */

struct ks_bdev_info {
	int refs;			/* every reference */
	int kernel_refs;		/* taken by kernel code with bdget */
	const char *file;		/* the last bdget */
	int line;
	struct inode inode;
};

static ks_raw_lock bdev_lock = KS_RAW_LOCK_INIT;
static LIST_HEAD(all_bdevs);

static struct block_device *bdev_find(dev_t dev, int make)
{
	struct block_device *b;

	ks_raw_lock_take(&bdev_lock);
	list_for_each_entry(b, &all_bdevs, bd_list)
		if (b->bd_dev == dev)
			goto found;
	b = 0;
	if (make) {
		b = ksh_alloc(sizeof(*b));
		b->ks = ksh_alloc(sizeof(*b->ks));
		b->bd_dev = dev;
		b->bd_inode = &b->ks->inode;
		b->bd_inode->i_mode = S_IFBLK | 0600;
		b->bd_inode->i_rdev = dev;
		b->bd_inode->i_bdev = b;
		b->bd_block_size = 512;
#if KS_SINCE(2, 6, 16)
		mutex_init(&b->bd_mutex);
#else
		init_MUTEX(&b->bd_sem);
#endif
#if KS_SINCE(2, 6, 17) && KS_BEFORE(2, 6, 20)
		mutex_init(&b->bd_mount_mutex);
#else
		init_MUTEX(&b->bd_mount_sem);
#endif
		list_add_tail(&b->bd_list, &all_bdevs);
	}
found:
	ks_raw_lock_give(&bdev_lock);
	return b;
}

struct block_device *ks_bdget(dev_t dev, const char *file, int line)
{
	struct block_device *b;

	ks_might_sleep("bdget", file, line);
	b = bdev_find(dev, 1);
	ks_raw_lock_take(&bdev_lock);
	b->ks->refs++;
	b->ks->kernel_refs++;
	b->ks->file = file;
	b->ks->line = line;
	ks_raw_lock_give(&bdev_lock);
	return b;
}

void bdput(struct block_device *b)
{
	int bad = 0;

	ks_raw_lock_take(&bdev_lock);
	if (b->ks->kernel_refs <= 0) {
		bad = 1;
	} else {
		b->ks->kernel_refs--;
		b->ks->refs--;
	}
	ks_raw_lock_give(&bdev_lock);
	if (bad)
		ks_fail(0, 0, "bdput of block device %u:%u without a bdget", MAJOR(b->bd_dev), MINOR(b->bd_dev));
}

struct block_device *ks_bdev_get_internal(unsigned int dev)
{
	struct block_device *b = bdev_find(dev, 1);

	ks_raw_lock_take(&bdev_lock);
	b->ks->refs++;
	ks_raw_lock_give(&bdev_lock);
	return b;
}

void ks_bdev_put_internal(struct block_device *b)
{
	ks_raw_lock_take(&bdev_lock);
	b->ks->refs--;
	ks_raw_lock_give(&bdev_lock);
}

/* With bdev_lock held. */
static int open_locked(struct block_device *b)
{
	struct gendisk *disk;
	int partno;

	if (b->bd_openers) {
		b->bd_openers++;
		return 0;
	}
	disk = ks_find_disk(b->bd_dev, &partno);
	if (!disk)
		return -ENXIO;
	if (partno) {
		struct hd_struct *part = disk->part[partno - 1];
		struct block_device *whole;

		if (!part)
			return -ENXIO;
		ks_raw_lock_give(&bdev_lock);
		whole = bdev_find(MKDEV(disk->major, disk->first_minor), 1);
		ks_raw_lock_take(&bdev_lock);
		open_locked(whole);
		whole->ks->refs++;
		b->bd_contains = whole;
		b->bd_part = part;
		b->bd_inode->i_size = (loff_t)part->nr_sects << 9;
	} else {
		b->bd_contains = b;
		b->bd_part = 0;
		b->bd_inode->i_size = (loff_t)get_capacity(disk) << 9;
	}
	b->bd_disk = disk;
	b->bd_openers = 1;
	return 0;
}

int ks_blkdev_open(struct block_device *b)
{
	int err;

	ks_raw_lock_take(&bdev_lock);
	err = open_locked(b);
	ks_raw_lock_give(&bdev_lock);
	return err;
}

static void close_locked(struct block_device *b)
{
	if (--b->bd_openers)
		return;
	if (b->bd_contains && b->bd_contains != b) {
		b->bd_contains->ks->refs--;
		close_locked(b->bd_contains);
	}
	b->bd_disk = 0;
	b->bd_part = 0;
	b->bd_contains = 0;
}

void ks_blkdev_close(struct block_device *b)
{
	ks_raw_lock_take(&bdev_lock);
	close_locked(b);
	ks_raw_lock_give(&bdev_lock);
}

struct block_device *ks_bdev_open(unsigned int dev)
{
	struct block_device *b = ks_bdev_get_internal(dev);

	if (ks_blkdev_open(b) != 0) {
		ks_bdev_put_internal(b);
		return 0;
	}
	return b;
}

void ks_bdev_close(struct block_device *b)
{
	ks_blkdev_close(b);
	ks_bdev_put_internal(b);
}

static int report_bdevs(void)
{
	struct block_device *b;
	int n = 0;

	ks_raw_lock_take(&bdev_lock);
	list_for_each_entry(b, &all_bdevs, bd_list) {
		if (b->ks->kernel_refs > 0) {
			ks_report("leak: block device %u:%u holds %d bdget reference(s), the last taken at %s:%d\n",
				  MAJOR(b->bd_dev), MINOR(b->bd_dev), b->ks->kernel_refs, ks_basename(b->ks->file),
				  b->ks->line);
			n += b->ks->kernel_refs;
		}
	}
	ks_raw_lock_give(&bdev_lock);
	return n;
}

static struct ks_leak_reporter bdev_reporter = { "block devices", report_bdevs, 0 };

/* ---- request queues ------------------------------------------------------------ */

struct request_queue *blk_alloc_queue(KS_GFP_T gfp)
{
	struct request_queue *q;

	if (gfp & __GFP_WAIT)
		might_sleep();
	q = ksh_alloc(sizeof(*q));
	spin_lock_init(&q->__queue_lock);
	q->hardsect_size = 512;
	q->max_sectors = 255;
	return q;
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
	q->make_request_fn = mfn;
	q->ks_own_fn = mfn;
}

void blk_cleanup_queue(struct request_queue *q)
{
	ksh_free(q);
}

/* The queue's function, read as every writer of it writes: under its lock. */
static make_request_fn *queue_fn(struct request_queue *q)
{
	make_request_fn *fn;
	unsigned long flags;

	if (!q->queue_lock)
		return __atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE);
	spin_lock_irqsave(q->queue_lock, flags);
	fn = q->make_request_fn;
	spin_unlock_irqrestore(q->queue_lock, flags);
	return fn;
}

/* ---- bios ----------------------------------------------------------------------- */

struct ks_bio_info {
	unsigned int magic;
	int completed;
	const char *file;
	int line;
	const char *free_file;
	int free_line;
	struct bio *prev;
	struct bio *next;
};

struct bio_block {
	struct bio bio;
	struct ks_bio_info info;
	struct bio_vec vecs[1];
};

static ks_raw_lock bio_lock = KS_RAW_LOCK_INIT;
static struct bio *live_bios;

static void bio_destroy(struct bio *bio)
{
	struct ks_bio_info *info = bio->ks;

	ks_raw_lock_take(&bio_lock);
	if (info->prev)
		info->prev->ks->next = info->next;
	else
		live_bios = info->next;
	if (info->next)
		info->next->ks->prev = info->prev;
	ks_raw_lock_give(&bio_lock);
	ks_mem_count_add(-1, 0);
	info->magic = MAGIC_FREE;
	/* Everything but the pointer to the record that says it is freed. */
	ks_quarantine(bio, offsetof(struct bio, ks), bio, info->file, info->line, info->free_file,
		      info->free_line);
}

static struct bio *bio_new(int nr, const char *file, int line)
{
	size_t size = sizeof(struct bio_block) + (size_t)(nr > 1 ? nr - 1 : 0) * sizeof(struct bio_vec);
	struct bio_block *b = ksh_alloc(size);
	struct bio *bio = &b->bio;

	bio->ks = &b->info;
	bio->ks->magic = MAGIC_LIVE;
	bio->ks->file = file;
	bio->ks->line = line;
	bio->bi_flags = 1UL << BIO_UPTODATE;
	bio->bi_max_vecs = (unsigned int)nr;
	bio->bi_io_vec = nr ? b->vecs : 0;
	bio->bi_destructor = bio_destroy;
	atomic_set(&bio->bi_cnt, 1);
	ks_raw_lock_take(&bio_lock);
	bio->ks->next = live_bios;
	if (live_bios)
		live_bios->ks->prev = bio;
	live_bios = bio;
	ks_raw_lock_give(&bio_lock);
	ks_mem_count_add(1, 0);
	return bio;
}

struct bio *ks_bio_alloc(KS_GFP_T gfp, int nr, const char *file, int line)
{
	if (gfp & __GFP_WAIT)
		ks_might_sleep("bio_alloc", file, line);
	if (nr < 0 || nr > BIO_MAX_PAGES || ks_fault_check(KS_ALLOC_BIO, gfp, file, line))
		return 0;
	return bio_new(nr, file, line);
}

struct bio *ks_bio_alloc_internal(int nr, const char *file, int line)
{
	return bio_new(nr, file, line);
}

static int bio_check(struct bio *bio, const char *what, const char *file, int line)
{
	if (!bio) {
		ks_fail(file, line, "%s of a NULL bio", what);
		return 0;
	}
	if (!bio->ks || bio->ks->magic != MAGIC_LIVE) {
		ks_fail(file, line, "%s of a bio that is freed or was never allocated", what);
		return 0;
	}
	return 1;
}

void ks_bio_put(struct bio *bio, const char *file, int line)
{
	if (!bio_check(bio, "bio_put", file, line))
		return;
	if (atomic_read(&bio->bi_cnt) <= 0) {
		ks_fail(file, line, "bio_put of a bio without references (allocated at %s:%d)",
			ks_basename(bio->ks->file), bio->ks->line);
		return;
	}
	if (atomic_dec_and_test(&bio->bi_cnt)) {
		bio->ks->free_file = file;
		bio->ks->free_line = line;
		bio->bi_destructor(bio);
	}
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct bio_vec *v;

	if (bio->bi_vcnt >= bio->bi_max_vecs || offset + len > PAGE_SIZE)
		return 0;
	v = &bio->bi_io_vec[bio->bi_vcnt++];
	v->bv_page = page;
	v->bv_len = len;
	v->bv_offset = offset;
	bio->bi_size += len;
	return (int)len;
}

#if KS_BEFORE(2, 6, 24)
void bio_endio(struct bio *bio, unsigned int bytes_done, int error)
{
	if (!bio_check(bio, "bio_endio", 0, 0))
		return;
	if (bio->ks->completed)
		ks_fail(0, 0, "bio completed again after its last byte (allocated at %s:%d)",
			ks_basename(bio->ks->file), bio->ks->line);
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		error = -EIO;
	if (bytes_done > bio->bi_size) {
		printk(KERN_ERR "%s: want %u bytes done, only %u left\n", __FUNCTION__, bytes_done, bio->bi_size);
		bytes_done = bio->bi_size;
	}
	bio->bi_size -= bytes_done;
	bio->bi_sector += bytes_done >> 9;
	if (!bio->bi_size)
		bio->ks->completed = 1;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, bytes_done, error);
}
#else
void bio_endio(struct bio *bio, int error)
{
	if (!bio_check(bio, "bio_endio", 0, 0))
		return;
	if (bio->ks->completed)
		ks_fail(0, 0, "bio completed twice (allocated at %s:%d)", ks_basename(bio->ks->file), bio->ks->line);
	bio->ks->completed = 1;
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		error = -EIO;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
}
#endif

static void end_with_error(struct bio *bio, int error)
{
#if KS_BEFORE(2, 6, 24)
	bio_endio(bio, bio->bi_size, error);
#else
	bio_endio(bio, error);
#endif
}

static int report_bios(void)
{
	struct bio *b;
	int n = 0;

	ks_raw_lock_take(&bio_lock);
	for (b = live_bios; b; b = b->ks->next, n++)
		ks_report("leak: bio (count %d) allocated at %s:%d\n", atomic_read(&b->bi_cnt),
			  ks_basename(b->ks->file), b->ks->line);
	ks_raw_lock_give(&bio_lock);
	return n;
}

static struct ks_leak_reporter bio_reporter = { "bios", report_bios, 0 };

/* ---- generic_make_request ---------------------------------------------------------- */

static void bad_sector(struct bio *bio, sector_t limit)
{
	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%u:%u: rw=%ld, want=%llu, limit=%llu\n", MAJOR(bio->bi_bdev->bd_dev),
	       MINOR(bio->bi_bdev->bd_dev), (long)bio->bi_rw,
	       (unsigned long long)bio->bi_sector + bio_sectors(bio), (unsigned long long)limit);
	set_bit(BIO_EOF, &bio->bi_flags);
	end_with_error(bio, -EIO);
}

static void make_request(struct bio *bio)
{
	int ret;

	bio->ks->completed = 0;
	do {
		struct block_device *bdev = bio->bi_bdev;
		struct request_queue *q;
		sector_t limit, nr = bio_sectors(bio);
		make_request_fn *fn;

		if (!bdev || !bdev->bd_disk || !bdev->bd_disk->queue) {
			printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %u:%u (%llu)\n",
			       bdev ? MAJOR(bdev->bd_dev) : 0, bdev ? MINOR(bdev->bd_dev) : 0,
			       (unsigned long long)bio->bi_sector);
			end_with_error(bio, -EIO);
			return;
		}
		q = bdev_get_queue(bdev);
		limit = (sector_t)(bdev->bd_inode->i_size >> 9);
		if (limit && (limit < nr || limit - nr < bio->bi_sector)) {
			bad_sector(bio, limit);
			return;
		}
		/* A partition's bio becomes a bio of its whole disk. */
		if (bdev != bdev->bd_contains) {
			bio->bi_sector += bdev->bd_part->start_sect;
			bio->bi_bdev = bdev->bd_contains;
		}
		fn = queue_fn(q);
		ret = fn(q, bio);
	} while (ret);
}

void ks_generic_make_request(struct bio *bio, const char *file, int line)
{
	ks_might_sleep("generic_make_request", file, line);
	if (!bio_check(bio, "generic_make_request", file, line))
		return;
#if KS_SINCE(2, 6, 22)
	{
		struct task_struct *t = current;

		/* Called from a make_request_fn: runs when that returns. */
		if (t->bio_tail) {
			bio->bi_next = 0;
			*t->bio_tail = bio;
			t->bio_tail = &bio->bi_next;
			return;
		}
		do {
			t->bio_list = bio->bi_next;
			if (!bio->bi_next)
				t->bio_tail = &t->bio_list;
			else
				bio->bi_next = 0;
			make_request(bio);
			bio = t->bio_list;
		} while (bio);
		t->bio_tail = 0;
	}
#else
	make_request(bio);
#endif
}

void ks_submit_bio(int rw, struct bio *bio, const char *file, int line)
{
	bio->bi_rw |= (unsigned long)rw;
	ks_generic_make_request(bio, file, line);
}

/* ---- buffer heads ----------------------------------------------------------------------- */

struct bh_block {
	unsigned int magic;
	const char *file;
	int line;
	struct bh_block *prev;
	struct bh_block *next;
	struct buffer_head bh;
};

static ks_raw_lock bh_lock = KS_RAW_LOCK_INIT;
static struct bh_block *live_bhs;

#define BH_WAIT_TABLE 64
static wait_queue_head_t bh_wait[BH_WAIT_TABLE];

static wait_queue_head_t *bh_waitq(struct buffer_head *bh)
{
	return &bh_wait[((unsigned long)bh >> 6) % BH_WAIT_TABLE];
}

struct buffer_head *ks_alloc_buffer_head(KS_GFP_T gfp, const char *file, int line)
{
	struct bh_block *b;

	if (gfp & __GFP_WAIT)
		ks_might_sleep("alloc_buffer_head", file, line);
	if (ks_fault_check(KS_ALLOC_BH, gfp, file, line))
		return 0;
	b = ksh_alloc(sizeof(*b));
	b->magic = MAGIC_LIVE;
	b->file = file;
	b->line = line;
	INIT_LIST_HEAD(&b->bh.b_assoc_buffers);
	ks_raw_lock_take(&bh_lock);
	b->next = live_bhs;
	if (live_bhs)
		live_bhs->prev = b;
	live_bhs = b;
	ks_raw_lock_give(&bh_lock);
	ks_mem_count_add(0, 1);
	return &b->bh;
}

void ks_free_buffer_head(struct buffer_head *bh, const char *file, int line)
{
	struct bh_block *b = container_of(bh, struct bh_block, bh);

	if (b->magic != MAGIC_LIVE) {
		ks_fail(file, line, "free_buffer_head of a buffer head that is freed or was never allocated");
		return;
	}
	if (atomic_read(&bh->b_count) != 0 || buffer_locked(bh))
		ks_fail(file, line, "free_buffer_head of a buffer head still in use (count %d%s), allocated at %s:%d",
			atomic_read(&bh->b_count), buffer_locked(bh) ? ", locked" : "", ks_basename(b->file),
			b->line);
	ks_raw_lock_take(&bh_lock);
	if (b->prev)
		b->prev->next = b->next;
	else
		live_bhs = b->next;
	if (b->next)
		b->next->prev = b->prev;
	ks_raw_lock_give(&bh_lock);
	ks_mem_count_add(0, -1);
	b->magic = MAGIC_FREE;
	ks_quarantine(bh, sizeof(*bh), b, b->file, b->line, file, line);
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	bh->b_page = page;
	bh->b_data = (char *)page_address(page) + offset;
}

void ks_lock_buffer(struct buffer_head *bh, const char *file, int line)
{
	ks_might_sleep("lock_buffer", file, line);
	while (test_set_buffer_locked(bh))
		wait_event(*bh_waitq(bh), !buffer_locked(bh));
}

void unlock_buffer(struct buffer_head *bh)
{
	clear_buffer_locked(bh);
	smp_mb__after_clear_bit();
	wake_up_all(bh_waitq(bh));
}

void ks_wait_on_buffer(struct buffer_head *bh, const char *file, int line)
{
	ks_might_sleep("wait_on_buffer", file, line);
	if (buffer_locked(bh))
		wait_event(*bh_waitq(bh), !buffer_locked(bh));
}

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
	put_bh(bh);
}

#if KS_BEFORE(2, 6, 24)
static int end_bio_bh_io_sync(struct bio *bio, unsigned int bytes_done, int err)
{
	struct buffer_head *bh = bio->bi_private;

	if (bio->bi_size)
		return 1;
#else
static void end_bio_bh_io_sync(struct bio *bio, int err)
{
	struct buffer_head *bh = bio->bi_private;
#endif
#if KS_SINCE(2, 6, 9)
	if (err == -EOPNOTSUPP) {
		set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
		set_buffer_eopnotsupp(bh);
	}
#endif
	bh->b_end_io(bh, test_bit(BIO_UPTODATE, &bio->bi_flags));
	bio_put(bio);
#if KS_BEFORE(2, 6, 24)
	return 0;
#endif
}

int ks_submit_bh(int rw, struct buffer_head *bh, const char *file, int line)
{
	struct bio *bio;

	if (!buffer_locked(bh) || !buffer_mapped(bh) || !bh->b_end_io)
		ks_fail(file, line, "submit_bh of a buffer head that is not locked and mapped, or has no end_io");
	set_buffer_req(bh);
	bio = ks_bio_alloc_internal(1, file, line);
	bio->bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = (unsigned int)bh->b_size;
	bio->bi_io_vec[0].bv_offset = (unsigned int)bh_offset(bh);
	bio->bi_vcnt = 1;
	bio->bi_size = (unsigned int)bh->b_size;
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;
	bio_get(bio);
	ks_submit_bio(rw, bio, file, line);
	bio_put(bio);
	return 0;
}

static int report_bhs(void)
{
	struct bh_block *b;
	int n = 0;

	ks_raw_lock_take(&bh_lock);
	for (b = live_bhs; b; b = b->next, n++)
		ks_report("leak: buffer head (count %d) allocated at %s:%d\n", atomic_read(&b->bh.b_count),
			  ks_basename(b->file), b->line);
	ks_raw_lock_give(&bh_lock);
	return n;
}

static struct ks_leak_reporter bh_reporter = { "buffer heads", report_bhs, 0 };

static void __attribute__((constructor)) block_setup(void)
{
	int i;

	for (i = 0; i < BH_WAIT_TABLE; i++)
		init_waitqueue_head(&bh_wait[i]);
	ks_register_leak_reporter(&bdev_reporter);
	ks_register_leak_reporter(&bio_reporter);
	ks_register_leak_reporter(&bh_reporter);
}
