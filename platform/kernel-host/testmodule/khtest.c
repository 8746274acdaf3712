/*
 * khtest: the kernel host's test module (see khtest.h), in 2.6 kernel C.
 *
 * The hook, the freeze and the write records are the module's, not a
 * session's: one queue hooked and one file system frozen at a time.  A
 * freeze is held by a kernel thread of the module (what freeze_bdev takes
 * must not go back to user space) until KT_THAW or the module's exit,
 * whatever happens to the file that asked for it, so tests can leave a
 * file system frozen on purpose.  Regions are a session's: at most two, read-only and private,
 * their pages zeroed at mmap and held until the mapping's close.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/completion.h>
#include <asm/atomic.h>
#include <asm/processor.h>
#include <linux/sched.h>
#include <asm/uaccess.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
#endif
#include "quillan/2.6/quillan.h"
#include "platform/kernel-host/testmodule/khtest.h"

#include "tests/pagesupply.h"

/* Counts and records the writes that reach one block device, holds a frozen file system and reads
   disk pages into a session's mapped region, all driven through a character device's ioctls and
   mmap. kt_hook puts kt_mrf in a queue's make-request slot; kt_mrf counts each bio under rec_lock
   and then passes it to the saved function. kt_freeze starts the freezer thread and waits for its
   result; thaw releases that thread and waits for it to exit. kt_mmap fills a session slot with
   zeroed pages, supply hands those pages to faults, and read_region submits bios straight into
   them. kt_vm_close or kt_release frees the pages. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kernel host test module");

/* One mmap of the device: npages zero marks the slot free; otherwise pages[0..npages) are the
   pages the module allocated for it. */
struct kt_region {
	struct vm_area_struct *vma;	/* the mapping that owns the pages */
	int npages;
	struct page *pages[KT_MAX_REGION_PAGES];
};

struct kt_session {
	/* Taken by mmap, KT_READ and the mapping's close, so a region cannot be freed while a read
	   fills its pages. */
	struct semaphore sem;		/* the regions */
	struct kt_region regions[2];
};

static DECLARE_MUTEX(cmd_sem);		/* the hook and the freeze */
static spinlock_t rec_lock = SPIN_LOCK_UNLOCKED;	/* the counters and records */
/* Non-null exactly while a queue is hooked; real_fn is the function it had before. */
static struct request_queue *hooked_q;
static make_request_fn *real_fn;
static int freezing;			/* the freezer thread runs */
static kt_dev freeze_dev;
static int freeze_result;
static struct completion freeze_done, freezer_gone;
static struct semaphore thaw_sem;
static kt_write recs[KT_MAX_WRITES];
static int nrecs;
static kt_u64 writes, reads, write_sectors;
/* Counters reported by KT_STATS: sessions and regions change under rec_lock, freezes under
   cmd_sem. */
static int sessions, regions, freezes;

/* ---- the hook -------------------------------------------------------------- */

static int kt_mrf(struct request_queue *q, struct bio *bio)
{
	make_request_fn *fn;
	unsigned long flags;

	/* Counters, records and real_fn are read under one lock, so a bio never mixes a reset by
	   kt_hook with old counts. Writes past KT_MAX_WRITES still raise writes and write_sectors;
	   only the record is dropped. */
	spin_lock_irqsave(&rec_lock, flags);
	if (bio_data_dir(bio) == WRITE) {
		writes++;
		write_sectors += bio_sectors(bio);
		if (nrecs < KT_MAX_WRITES) {
			recs[nrecs].sector = bio->bi_sector;
			recs[nrecs].sectors = bio_sectors(bio);
			nrecs++;
		}
	} else {
		reads++;
	}
	fn = real_fn;
	spin_unlock_irqrestore(&rec_lock, flags);
	/* The saved function is called outside the lock, because submitting to the real queue can take
	   other locks. */
	return fn(q, bio);
}

/* Swaps the queue's function under its lock, as the driver does. */
static make_request_fn *swap_fn(struct request_queue *q, make_request_fn *fn)
{
	make_request_fn *old;
	unsigned long flags = 0;

	/* A queue without a lock is swapped with no locking; flags starts at zero so it is defined on
	   that path too. */
	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	old = q->make_request_fn;
	q->make_request_fn = fn;
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);
	return old;
}

static int kt_hook(kt_dev *d)
{
	struct block_device *bdev;
	unsigned long flags;
	int ret = 0;

	/* bdget runs before cmd_sem is taken and is released with bdput on every path, including the
	   refusals. */
	bdev = bdget(MKDEV(d->major, d->minor));
	down(&cmd_sem);
	if (hooked_q) {
		ret = KT_ERR_INVALID;
	} else if (!bdev->bd_disk || !bdev->bd_disk->queue) {
		ret = KT_ERR_NO_DEVICE;
	} else {
		/* The records are cleared and real_fn is saved before kt_mrf is installed, so the first
		   hooked bio already finds the function to forward to. */
		spin_lock_irqsave(&rec_lock, flags);
		nrecs = 0;
		writes = reads = write_sectors = 0;
		real_fn = bdev_get_queue(bdev)->make_request_fn;
		spin_unlock_irqrestore(&rec_lock, flags);
		hooked_q = bdev_get_queue(bdev);
		swap_fn(hooked_q, kt_mrf);
	}
	up(&cmd_sem);
	bdput(bdev);
	return ret;
}

/* With cmd_sem held. */
static void unhook(void)
{
	if (hooked_q) {
		swap_fn(hooked_q, real_fn);
		/* Clearing hooked_q allows KT_HOOK again; the records stay readable until the next hook
		   clears them. */
		hooked_q = 0;
	}
}

/* ---- freeze, thaw, sync, block size ----------------------------------------------- */

/* Freezes freeze_dev and holds the freeze until thaw_sem is given. */
static int freezer(void *unused)
{
	struct block_device *bdev = bdget(MKDEV(freeze_dev.major, freeze_dev.minor));
	struct super_block *sb;

	/* freeze_result is published before freeze_done is signalled, so kt_freeze reads a settled
	   value. */
	daemonize("ktfreeze");
	sb = freeze_bdev(bdev);
	freeze_result = sb ? 0 : KT_ERR_NO_DEVICE;
	complete(&freeze_done);
	if (sb) {
		/* A signal makes down_interruptible fail, so the loop retries; only an up on thaw_sem ends
		   the freeze. */
		while (down_interruptible(&thaw_sem))
			;
	}
	thaw_bdev(bdev, sb);
	bdput(bdev);
	/* freezer_gone tells the waiter that thaw_bdev and bdput are finished. */
	complete_and_exit(&freezer_gone, 0);
}

static int kt_freeze(kt_dev *d)
{
	long pid;
	int ret;

	/* cmd_sem stays held through the thread's start and result, so a second KT_FREEZE or a KT_THAW
	   cannot see a half-started freeze. */
	down(&cmd_sem);
	if (freezing) {
		up(&cmd_sem);
		return KT_ERR_INVALID;
	}
	freeze_dev = *d;
	/* The completions and the semaphore must be set up before kernel_thread, because the new
	   thread uses them at once. */
	init_completion(&freeze_done);
	init_completion(&freezer_gone);
	sema_init(&thaw_sem, 0);
	pid = kernel_thread(freezer, 0, 0);
	if (pid < 0) {
		up(&cmd_sem);
		return KT_ERR_NO_MEMORY;
	}
	wait_for_completion(&freeze_done);
	ret = freeze_result;
	/* When the freeze fails, the thread is already on its way out; waiting for freezer_gone lets
	   the next freeze reuse the completions. */
	if (ret)
		wait_for_completion(&freezer_gone);
	else
		freezing = 1;
	if (!ret)
		freezes++;
	up(&cmd_sem);
	return ret;
}

/* With cmd_sem held. */
static int thaw(void)
{
	if (!freezing)
		return KT_ERR_INVALID;
	up(&thaw_sem);
	/* Returns only after the thread has thawed and exited, so the next KT_FREEZE can start at
	   once. */
	wait_for_completion(&freezer_gone);
	freezing = 0;
	return 0;
}

static int kt_sync(kt_dev *d)
{
	struct block_device *bdev = bdget(MKDEV(d->major, d->minor));

	/* fsync_bdev's result is not passed on; KT_SYNC answers 0 for any device. */
	fsync_bdev(bdev);
	bdput(bdev);
	return 0;
}

static int get_blocksize(kt_blocksize *b)
{
	struct block_device *bdev = bdget(MKDEV(b->dev.major, b->dev.minor));
	struct super_block *sb = get_super(bdev);
	kt_u32 size;

	/* The block device is put at once; sb carries the reference get_super took, which drop_super
	   releases after the size is read. */
	bdput(bdev);
	if (!sb)
		return KT_ERR_NO_DEVICE;
	size = (kt_u32)sb->s_blocksize;
	drop_super(sb);
	return put_user(size, b->out) ? KT_ERR_COPY_TO_USER : 0;
}

/* ---- reading into a region ----------------------------------------------------------- */

struct kt_wait {
	/* left counts bios not yet finished; the one whose completion brings it to zero signals done.
	   error keeps the last nonzero error. */
	atomic_t left;
	struct completion done;
	int error;
};

static void kt_bio_done(struct bio *bio, int err)
{
	struct kt_wait *w = bio->bi_private;

	if (err)
		w->error = err;
	bio_put(bio);
	if (atomic_dec_and_test(&w->left))
		complete(&w->done);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
static int kt_end_io(struct bio *bio, unsigned int bytes_done, int err)
{
	/* Before 2.6.24 end_io can run for part of a bio; a nonzero bi_size means bytes are still
	   pending, so completion waits for the final call. */
	if (bio->bi_size)
		return 1;
	kt_bio_done(bio, err);
	return 0;
}
#else
static void kt_end_io(struct bio *bio, int err)
{
	kt_bio_done(bio, err);
}
#endif

static struct kt_region *region_at(struct kt_session *s, unsigned long addr)
{
	int i;

	/* Only a region's exact start address matches: start plus one page finds nothing and KT_READ
	   answers KT_ERR_INVALID. */
	for (i = 0; i < 2; i++)
		if (s->regions[i].vma && s->regions[i].vma->vm_start == addr)
			return &s->regions[i];
	return 0;
}

static int read_region(struct kt_session *s, kt_read *r)
{
	struct block_device *bdev;
	struct kt_region *reg;
	struct kt_wait w;
	kt_u32 i;
	int ret = 0;

	down(&s->sem);
	reg = region_at(s, (unsigned long)r->region);
	/* count must be 1..npages; asking for 16 pages into a one-page region is refused. */
	if (!reg || !r->count || r->count > (kt_u32)reg->npages) {
		up(&s->sem);
		return KT_ERR_INVALID;
	}
	bdev = bdget(MKDEV(r->dev.major, r->dev.minor));
	if (!bdev->bd_disk) {
		bdput(bdev);
		up(&s->sem);
		return KT_ERR_NO_DEVICE;
	}
	/* left is set to the full count before any bio is submitted, so an early completion cannot
	   reach zero while bios are still being sent. */
	atomic_set(&w.left, (int)r->count);
	init_completion(&w.done);
	w.error = 0;
	for (i = 0; i < r->count; i++) {
		struct bio *bio = bio_alloc(GFP_NOIO, 1);

		bio->bi_bdev = bdev;
		/* Each page-sized unit becomes its 512-byte sector: with 4096-byte pages the shift is 3,
		   so first 100 reads sectors 800..807 into pages[0]. */
		bio->bi_sector = (sector_t)(r->first + i) << (PAGE_SHIFT - 9);
		bio_add_page(bio, reg->pages[i], PAGE_SIZE, 0);
		bio->bi_end_io = kt_end_io;
		bio->bi_private = &w;
		submit_bio(READ, bio);
	}
	wait_for_completion(&w.done);
	if (w.error)
		ret = KT_ERR_IO;
	bdput(bdev);
	up(&s->sem);
	return ret;
}

/* ---- copies -------------------------------------------------------------------------- */

static int kt_echo_copy(kt_echo *e)
{
	char *buf;
	int ret = 0;

	/* len must be 1..KT_MAX_ECHO; the bytes go through a kernel buffer, so each direction's
	   failure has its own code. */
	if (!e->len || e->len > KT_MAX_ECHO)
		return KT_ERR_INVALID;
	buf = kmalloc(e->len, GFP_KERNEL);
	if (!buf)
		return KT_ERR_NO_MEMORY;
	if (copy_from_user(buf, e->in, e->len))
		ret = KT_ERR_COPY_FROM_USER;
	else if (copy_to_user(e->out, buf, e->len))
		ret = KT_ERR_COPY_TO_USER;
	kfree(buf);
	return ret;
}

static int kt_stats_out(kt_stats __user *out)
{
	kt_stats st;
	unsigned long flags;

	/* Zeroed first, so struct padding copied to user space holds no stack bytes. */
	memset(&st, 0, sizeof(st));
	/* The freeze fields and the I/O counters come under different locks, so the two halves are not
	   one snapshot. */
	down(&cmd_sem);
	st.freezes = (kt_u32)freezes;
	st.frozen = (kt_u32)freezing;
	up(&cmd_sem);
	spin_lock_irqsave(&rec_lock, flags);
	st.writes = writes;
	st.reads = reads;
	st.write_sectors = write_sectors;
	st.sessions = (kt_u32)sessions;
	st.regions = (kt_u32)regions;
	spin_unlock_irqrestore(&rec_lock, flags);
	return copy_to_user(out, &st, sizeof(st)) ? KT_ERR_COPY_TO_USER : 0;
}

static int kt_writes_out(kt_writes __user *arg)
{
	kt_writes w;
	kt_write *copy;
	unsigned long flags;
	int n, ret = 0;

	if (copy_from_user(&w, arg, sizeof(w)))
		return KT_ERR_COPY_FROM_USER;
	if (w.max > KT_MAX_WRITES)
		w.max = KT_MAX_WRITES;
	/* The buffer is allocated before the spinlock, since a GFP_KERNEL allocation may sleep; the
	   user copies come after unlock for the same reason. */
	copy = kmalloc(sizeof(*copy) * KT_MAX_WRITES, GFP_KERNEL);
	if (!copy)
		return KT_ERR_NO_MEMORY;
	spin_lock_irqsave(&rec_lock, flags);
	/* n is the smaller of the records held and the caller's max (clamped to KT_MAX_WRITES); the
	   records are the oldest, in arrival order. */
	n = nrecs < (int)w.max ? nrecs : (int)w.max;
	memcpy(copy, recs, sizeof(*copy) * n);
	spin_unlock_irqrestore(&rec_lock, flags);
	w.count = (kt_u32)n;
	if (copy_to_user(w.out, copy, sizeof(*copy) * n) || copy_to_user(arg, &w, sizeof(w)))
		ret = KT_ERR_COPY_TO_USER;
	kfree(copy);
	return ret;
}

/* ---- the character device -------------------------------------------------------------- */

static int kt_ioctl(struct inode *inode, struct file *f, unsigned int cmd, unsigned long arg)
{
	struct kt_session *s = f->private_data;
	/* One buffer for whichever argument record the command carries. */
	union {
		kt_dev dev;
		kt_blocksize bs;
		kt_read read;
		kt_echo echo;
	} rec;
	int ret;

	switch (cmd) {
	case doGetVersionMajor:
		return put_user(3, (int __user *)arg) ? KT_ERR_COPY_TO_USER : 0;
	case doGetVersionMinor:
		return put_user(1, (int __user *)arg) ? KT_ERR_COPY_TO_USER : 0;
	case KT_HOOK:
	case KT_FREEZE:
	case KT_SYNC:
		if (copy_from_user(&rec.dev, (void __user *)arg, sizeof(rec.dev)))
			return KT_ERR_COPY_FROM_USER;
		return cmd == KT_HOOK ? kt_hook(&rec.dev) : cmd == KT_FREEZE ? kt_freeze(&rec.dev) : kt_sync(&rec.dev);
	case KT_UNHOOK:
		down(&cmd_sem);
		ret = hooked_q ? 0 : KT_ERR_INVALID;
		unhook();
		up(&cmd_sem);
		return ret;
	case KT_THAW:
		down(&cmd_sem);
		ret = thaw();
		up(&cmd_sem);
		return ret;
	case KT_STATS:
		return kt_stats_out((kt_stats __user *)arg);
	case KT_WRITES:
		return kt_writes_out((kt_writes __user *)arg);
	case KT_BLOCKSIZE:
		if (copy_from_user(&rec.bs, (void __user *)arg, sizeof(rec.bs)))
			return KT_ERR_COPY_FROM_USER;
		return get_blocksize(&rec.bs);
	case KT_READ:
		if (copy_from_user(&rec.read, (void __user *)arg, sizeof(rec.read)))
			return KT_ERR_COPY_FROM_USER;
		return read_region(s, &rec.read);
	case KT_ECHO:
		if (copy_from_user(&rec.echo, (void __user *)arg, sizeof(rec.echo)))
			return KT_ERR_COPY_FROM_USER;
		return kt_echo_copy(&rec.echo);
	}
	printk(KERN_ERR "%s: ioctl command not found\n", __FUNCTION__);
	return QU_ERR_UNKNOWN_COMMAND;
}

static void free_region(struct kt_region *reg)
{
	unsigned long flags;
	int i;

	/* A free slot is skipped, so a slot freed by the mapping's close and again by release is
	   counted down once. */
	if (!reg->npages)
		return;
	for (i = 0; i < reg->npages; i++)
		__free_page(reg->pages[i]);
	reg->npages = 0;
	reg->vma = 0;
	spin_lock_irqsave(&rec_lock, flags);
	regions--;
	spin_unlock_irqrestore(&rec_lock, flags);
}

/* The region's page at address, with a reference; a fork's copy of a mapping gets region 0's. */
static struct page *supply(struct vm_area_struct *vma, unsigned long address)
{
	struct kt_session *s;
	struct kt_region *reg = 0;
	unsigned long idx;
	int i;

	/* idx is the page offset inside the mapping: an address three pages past vm_start gives idx 3.
	   Each returned page carries an extra reference from get_page. */
	if (!vma->vm_file)
		return 0;
	s = vma->vm_file->private_data;
	for (i = 0; i < 2; i++)
		if (s->regions[i].vma == vma)
			reg = &s->regions[i];
	if (!reg && s->regions[0].npages)
		reg = &s->regions[0];
	idx = (address - vma->vm_start) >> PAGE_SHIFT;
	if (!reg || idx >= (unsigned long)reg->npages)
		return 0;
	get_page(reg->pages[idx]);
	return reg->pages[idx];
}

KS_PAGE_SUPPLY(kt, supply)

static void kt_vm_close(struct vm_area_struct *vma)
{
	struct kt_session *s;
	int i;

	/* Only the mapping a region records frees it; a fork's copy closing matches no slot. Pages a
	   copy already mapped keep the references supply took. */
	if (!vma->vm_file)
		return;
	s = vma->vm_file->private_data;
	down(&s->sem);
	for (i = 0; i < 2; i++)
		if (s->regions[i].vma == vma)
			free_region(&s->regions[i]);
	up(&s->sem);
}

static struct vm_operations_struct kt_vm_ops = {
	.close = kt_vm_close,
	KS_PAGE_SUPPLY_OP(kt),
};

static int kt_mmap(struct file *f, struct vm_area_struct *vma)
{
	struct kt_session *s = f->private_data;
	struct kt_region *reg = 0;
	unsigned long flags;
	int i, n = (int)((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);

	/* Refuses writable, shared or unreadable mappings, a nonzero offset and sizes outside
	   1..KT_MAX_REGION_PAGES; 16 * 4096 bytes gives n = 16. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) || !(vma->vm_flags & VM_READ) || vma->vm_pgoff ||
	    n < 1 || n > KT_MAX_REGION_PAGES)
		return -EINVAL;
	down(&s->sem);
	for (i = 0; i < 2 && !reg; i++)
		if (!s->regions[i].npages)
			reg = &s->regions[i];
	/* Both slots in use: a third mmap on the same file fails with -EINVAL. */
	if (!reg) {
		up(&s->sem);
		return -EINVAL;
	}
	for (i = 0; i < n; i++) {
		reg->pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!reg->pages[i]) {
			/* A failed allocation frees the pages already taken, leaving the slot empty. */
			while (i-- > 0)
				__free_page(reg->pages[i]);
			up(&s->sem);
			return -ENOMEM;
		}
	}
	reg->npages = n;
	reg->vma = vma;
	vma->vm_ops = &kt_vm_ops;
	spin_lock_irqsave(&rec_lock, flags);
	regions++;
	spin_unlock_irqrestore(&rec_lock, flags);
	up(&s->sem);
	return 0;
}

static int kt_open(struct inode *inode, struct file *f)
{
	struct kt_session *s = kmalloc(sizeof(*s), GFP_KERNEL);
	unsigned long flags;

	if (!s)
		return -ENOMEM;
	/* Zeroing leaves both region slots free (npages zero). */
	memset(s, 0, sizeof(*s));
	init_MUTEX(&s->sem);
	f->private_data = s;
	spin_lock_irqsave(&rec_lock, flags);
	sessions++;
	spin_unlock_irqrestore(&rec_lock, flags);
	return 0;
}

static int kt_release(struct inode *inode, struct file *f)
{
	struct kt_session *s = f->private_data;
	unsigned long flags;

	/* Regions whose mapping was never closed are freed here. */
	free_region(&s->regions[0]);
	free_region(&s->regions[1]);
	kfree(s);
	spin_lock_irqsave(&rec_lock, flags);
	sessions--;
	spin_unlock_irqrestore(&rec_lock, flags);
	return 0;
}

static ssize_t kt_rw(struct file *f, char __user *buf, size_t len, loff_t *pos)
{
	/* read always returns 0 bytes. */
	return 0;
}

static struct file_operations kt_fops = {
	.owner = THIS_MODULE,
	.read = kt_rw,
	.ioctl = kt_ioctl,
	.mmap = kt_mmap,
	.open = kt_open,
	.release = kt_release,
};

static int __init kt_init(void)
{
	int err = register_chrdev(KT_MAJOR, "khtest", &kt_fops);

	printk(KERN_INFO "%s: khtest %s\n", __FUNCTION__, err ? "load FAILED" : "loaded");
	return err;
}

static void __exit kt_exit(void)
{
	down(&cmd_sem);
	/* Unloading thaws and unhooks, so no freezer thread runs and no queue still points at kt_mrf
	   after the module is gone. */
	thaw();
	unhook();
	up(&cmd_sem);
	unregister_chrdev(KT_MAJOR, "khtest");
}

module_init(kt_init);
module_exit(kt_exit);
