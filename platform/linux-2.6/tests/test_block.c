/*
 * The block layer: generic_make_request (partition remap, resubmission,
 * nested submission per release, hooks swapped under the queue lock),
 * completions (asynchronous, in interrupt context, read data taken at
 * completion, errors in the release's end_io arity), gates and latency.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/buffer_head.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include "tests/kstest.h"

/* Partition 1 spans absolute sectors 2048 to 6143 of new_disk's 8192-sector disk; partition bios
   give relative sectors, so sector 10 of partition 1 is absolute 2058, byte offset 2058 * 512 in
   the image. */
#define PART_START 2048
#define PART_SECTORS 4096

/* A memory-backed disk of 8192 sectors at major 8 with partition 1 added; when creation fails it
   answers null and adds no partition, and callers stop at KS_REQUIRE. */
static struct ks_disk *new_disk(unsigned int first_minor, const char *name)
{
	struct ks_disk_config c;
	struct ks_disk *d;

	memset(&c, 0, sizeof(c));
	c.name = name;
	c.major = 8;
	c.first_minor = first_minor;
	c.sectors = 8192;
	d = ks_disk_create(&c);
	if (d)
		ks_disk_add_partition(d, 1, PART_START, PART_SECTORS);
	return d;
}

static struct request_queue *queue_of(struct ks_disk *d)
{
	return ks_disk_gendisk(d)->queue;
}

/* Swaps the make-request function under the queue lock with interrupts off, as a driver hooking a
   queue does; the zeroed config in new_disk leaves no_queue_lock at 0, so queue_lock exists. */
static void set_fn(struct request_queue *q, make_request_fn *fn)
{
	unsigned long flags;

	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = fn;
	spin_unlock_irqrestore(q->queue_lock, flags);
}

/* Byte i becomes seed + 7 * i, truncated to 8 bits, so buffers with different seeds differ and a
   copy landing in the wrong place shows up in memcmp. */
static void fill(unsigned char *buf, size_t len, unsigned char seed)
{
	size_t i;

	for (i = 0; i < len; i++)
		buf[i] = (unsigned char)(seed + i * 7);
}

/* ---- a recording hook ---- */

#define SEEN_MAX 64
/* Atomic because churn threads and the swapping loop can run recording_hook at the same time. */
static atomic_t nseen;
static sector_t seen_sector[SEEN_MAX];
static dev_t seen_dev[SEEN_MAX];
/* The queue's function before hooking; hooks forward to it, and each test puts it back before
   destroying the disk because the leak check reports a queue still hooked. */
static make_request_fn *real_fn;

/* Counts every bio but records sector and device only for the first 64 slots, then hands the bio
   to real_fn so it still executes. */
static int recording_hook(struct request_queue *q, struct bio *bio)
{
	/* Adding then subtracting one gives each caller a distinct slot: the first bio gets 0. */
	int i = ks_atomic_add_return(1, &nseen) - 1;	/* atomic_inc_return: 2.6.16 on */

	if (i < SEEN_MAX) {
		seen_sector[i] = bio->bi_sector;
		seen_dev[i] = bio->bi_bdev->bd_dev;
	}
	return real_fn(q, bio);
}

static void hook(struct ks_disk *d)
{
	atomic_set(&nseen, 0);
	real_fn = queue_of(d)->make_request_fn;
	set_fn(queue_of(d), recording_hook);
}

KS_TEST(partition_bio_reaches_the_hook_remapped_to_the_whole_disk)
{
	static unsigned char buf[4096], back[4096];
	struct ks_disk *d = new_disk(0, "sda");

	KS_REQUIRE(d != 0);
	hook(d);
	fill(buf, sizeof(buf), 3);
	/* The write goes to partition 1, yet the hook must see the remapped absolute sector 2058 on
	   the whole disk 8:0. */
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 1), KS_WRITE, 10, buf, sizeof(buf)), 0);
	KS_CHECK_EQ(atomic_read(&nseen), 1);
	KS_CHECK_EQ(seen_sector[0], PART_START + 10);
	KS_CHECK_EQ(seen_dev[0], MKDEV(8, 0));
	KS_CHECK_EQ(ks_disk_read(d, (PART_START + 10) * 512ULL, back, sizeof(back)), 0);
	KS_CHECK(memcmp(buf, back, sizeof(buf)) == 0);

	/* Past the partition's end: refused before any make_request_fn. */
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 1), KS_READ, PART_SECTORS - 4, back, sizeof(back)), -EIO);
	/* Sector 4092 plus 8 sectors exceeds the 4096-sector partition; the count staying at 1 shows
	   the bio was refused before reaching the hook. */
	KS_CHECK_EQ(atomic_read(&nseen), 1);
	KS_CHECK(ks_printk_find(0, "attempt to access beyond end of device") >= 0);
	/* A partition the table does not have. */
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 2), KS_READ, 0, back, sizeof(back)), -ENXIO);

	set_fn(queue_of(d), real_fn);
	ks_disk_destroy(d);
}

/* Arguments of one submitter thread; errors counts rounds where the write or read failed or the
   data read back differed. */
struct churn {
	struct ks_disk *disk;
	int index;
	int errors;
};

/* Each of 40 rounds writes and reads back 1 KiB at 64 + 16 * index + 2 * (i % 8); index 1 in round
   9 gives 64 + 16 + 2 = 82, so each thread stays within its own 16 sectors. */
static int churn_io(void *arg)
{
	struct churn *c = arg;
	unsigned char buf[1024], back[1024];
	int i;

	for (i = 0; i < 40; i++) {
		unsigned long long sector = 64 + (unsigned long long)c->index * 16 + (i % 8) * 2;

		fill(buf, sizeof(buf), (unsigned char)(c->index * 40 + i));
		/* Short-circuit order: the read runs only after the write succeeded, and memcmp only after
		   both did. */
		if (ks_bio_rw(ks_disk_dev(c->disk, 0), KS_WRITE, sector, buf, sizeof(buf)) ||
		    ks_bio_rw(ks_disk_dev(c->disk, 0), KS_READ, sector, back, sizeof(back)) ||
		    memcmp(buf, back, sizeof(buf)))
			c->errors++;
	}
	return 0;
}

KS_TEST(hook_swapped_while_bios_are_in_flight)
{
	static unsigned char a[4096], b[4096], back[4096];
	struct churn churns[4];
	struct task_struct *threads[4];
	struct ks_disk *d = new_disk(0, "sda");
	struct ks_gate *gate;
	struct ks_io *held;
	int i;

	KS_REQUIRE(d != 0);
	/* Holds only the first write touching sectors 100 to 107; the 4 KiB write at sector 100 is 8
	   sectors, so it passes the hook and then stops inside the disk. */
	gate = ks_gate_new(d, KS_IO_WRITE, 100, 8, 1);
	hook(d);
	fill(a, sizeof(a), 1);
	fill(b, sizeof(b), 2);
	held = ks_bio_submit(ks_disk_dev(d, 0), KS_WRITE, 100, a, sizeof(a));
	KS_REQUIRE(ks_gate_wait(gate, 1, 5000) == 0);
	KS_CHECK_EQ(atomic_read(&nseen), 1);

	/* Unhooked while the first write is held in the disk. */
	set_fn(queue_of(d), real_fn);
	/* This write goes through real_fn alone; nseen staying at 1 shows the swap took effect while
	   the earlier bio was still held. */
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 0), KS_WRITE, 200, b, sizeof(b)), 0);
	KS_CHECK_EQ(atomic_read(&nseen), 1);
	KS_CHECK_EQ(ks_io_done(held), 0);
	ks_gate_open(gate);
	KS_CHECK_EQ(ks_io_wait(held), 0);
	ks_disk_read(d, 100 * 512ULL, back, sizeof(back));
	KS_CHECK(memcmp(a, back, sizeof(a)) == 0);

	/* Submitters keep going while the hook comes and goes. */
	for (i = 0; i < 4; i++) {
		churns[i].disk = d;
		churns[i].index = i;
		churns[i].errors = 0;
		threads[i] = ks_thread_start(churn_io, &churns[i], "churn");
	}
	/* 200 swaps 100 microseconds apart, alternating the recorder and the real function while the
	   churn threads submit. */
	for (i = 0; i < 200; i++) {
		set_fn(queue_of(d), i % 2 ? real_fn : recording_hook);
		udelay(100);
	}
	set_fn(queue_of(d), real_fn);
	for (i = 0; i < 4; i++) {
		ks_thread_join(threads[i]);
		KS_CHECK_EQ(churns[i].errors, 0);
	}
	/* More than the one held write means the recorder saw churn bios during the swapping. */
	KS_CHECK(atomic_read(&nseen) > 1);
	ks_gate_free(gate);
	ks_disk_destroy(d);
}

/* ---- resubmission to another device ---- */

static struct block_device *target;
static atomic_t remaps;

/* Points the bio at target 8 sectors further on and answers nonzero, so generic_make_request
   resubmits it to target's queue and disk a never executes it. */
static int remapping_hook(struct request_queue *q, struct bio *bio)
{
	atomic_inc(&remaps);
	bio->bi_bdev = target;
	bio->bi_sector += 8;
	return 1;
}

KS_TEST(nonzero_answer_resubmits_to_the_remapped_device)
{
	static unsigned char buf[4096], back[4096], zero[4096];
	struct ks_disk *a = new_disk(0, "sda"), *b = new_disk(16, "sdb");
	struct ks_fs *fs;

	KS_REQUIRE(a && b);
	fs = ks_fs_mount(ks_disk_dev(b, 0), 4096);	/* opens sdb */
	KS_REQUIRE(fs != 0);
	/* A bdget device is tied to its disk only while it is open, as the last test shows; the mount
	   above keeps sdb open so the resubmitted bio finds sdb's queue. */
	target = bdget(ks_disk_dev(b, 0));
	atomic_set(&remaps, 0);
	real_fn = queue_of(a)->make_request_fn;
	set_fn(queue_of(a), remapping_hook);

	fill(buf, sizeof(buf), 9);
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(a, 0), KS_WRITE, 0, buf, sizeof(buf)), 0);
	KS_CHECK_EQ(atomic_read(&remaps), 1);
	/* The data must sit at sdb's sector 8 (byte 4096) while sda's sector 0 stays as the all-zero
	   static buffer. */
	ks_disk_read(b, 8 * 512, back, sizeof(back));
	KS_CHECK(memcmp(buf, back, sizeof(buf)) == 0);
	ks_disk_read(a, 0, back, sizeof(back));
	KS_CHECK(memcmp(zero, back, sizeof(back)) == 0);

	set_fn(queue_of(a), real_fn);
	bdput(target);
	ks_fs_umount(fs);
	ks_disk_destroy(a);
	ks_disk_destroy(b);
}

/* ---- a bio submitted from inside a make_request_fn ---- */

static char trace[8];
static int ntrace;
static struct completion nested_done;
static struct page *nested_page;

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
/* Before 2.6.24 end_io may be called per piece; a nonzero bi_size means bytes remain, so only the
   last call puts the bio and signals. */
static int nested_end(struct bio *bio, unsigned int bytes, int err)
{
	if (bio->bi_size)
		return 1;
	bio_put(bio);
	complete(&nested_done);
	return 0;
}
#else
static void nested_end(struct bio *bio, int err)
{
	bio_put(bio);
	complete(&nested_done);
}
#endif

/* For the bio at sector 0, submits a 512-byte write to sector 8 from inside the make-request
   function, tracing H before and R after; the nested bio comes back through this hook and traces
   n, so the order of R and n shows whether the nested submission ran at once or after this call
   returned. */
static int nesting_hook(struct request_queue *q, struct bio *bio)
{
	if (bio->bi_sector == 0) {
		struct bio *nested = bio_alloc(GFP_NOIO, 1);

		trace[ntrace++] = 'H';
		nested->bi_bdev = bio->bi_bdev;
		nested->bi_sector = 8;
		nested->bi_rw = 1UL << BIO_RW;
		bio_add_page(nested, nested_page, 512, 0);
		nested->bi_end_io = nested_end;
		generic_make_request(nested);
		trace[ntrace++] = 'R';
	} else {
		trace[ntrace++] = 'n';
	}
	return real_fn(q, bio);
}

KS_TEST(bio_submitted_inside_make_request_waits_from_2_6_22)
{
	static unsigned char buf[512];
	struct ks_disk *d = new_disk(0, "sda");

	KS_REQUIRE(d != 0);
	memset(trace, 0, sizeof(trace));
	ntrace = 0;
	init_completion(&nested_done);
	nested_page = alloc_page(GFP_KERNEL);
	real_fn = queue_of(d)->make_request_fn;
	set_fn(queue_of(d), nesting_hook);
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 0), KS_WRITE, 0, buf, sizeof(buf)), 0);
	/* ks_bio_rw waits only for the outer bio; the nested one must complete before its page is
	   freed and the trace read. */
	wait_for_completion(&nested_done);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 22)
	KS_CHECK(strcmp(trace, "HRn") == 0);
#else
	KS_CHECK(strcmp(trace, "HnR") == 0);
#endif
	set_fn(queue_of(d), real_fn);
	__free_page(nested_page);
	ks_disk_destroy(d);
}

/* A read held at the gate, then a write to the same range that is not held; the read must return
   the newer data because a read copies when it completes. */
KS_TEST(gated_read_returns_what_was_written_before_it_completed)
{
	static unsigned char old[4096], new[4096], got[4096];
	struct ks_disk *d = new_disk(0, "sda");
	struct ks_gate *gate;
	struct ks_io *read;

	KS_REQUIRE(d != 0);
	fill(old, sizeof(old), 1);
	fill(new, sizeof(new), 100);
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 0), KS_WRITE, 56, old, sizeof(old)), 0);
	gate = ks_gate_new(d, KS_IO_READ, 56, 8, 1);
	read = ks_bio_submit(ks_disk_dev(d, 0), KS_READ, 56, got, sizeof(got));
	KS_REQUIRE(ks_gate_wait(gate, 1, 5000) == 0);
	KS_CHECK_EQ(ks_bio_rw(ks_disk_dev(d, 0), KS_WRITE, 56, new, sizeof(new)), 0);
	/* Gives a wrongly early completion time to show before checking the read is still pending. */
	msleep(5);
	KS_CHECK_EQ(ks_io_done(read), 0);
	ks_gate_open(gate);
	KS_CHECK_EQ(ks_io_wait(read), 0);
	KS_CHECK(memcmp(got, new, sizeof(got)) == 0);
	ks_gate_free(gate);
	ks_disk_destroy(d);
}

/* ---- completion arity and errors ---- */

static int end_calls, end_error;
static unsigned int end_bytes;
static struct completion end_done;

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
/* Per-piece arity: accumulates the bytes of each call and signals only after the last piece, when
   bi_size reaches 0. */
static int counting_end(struct bio *bio, unsigned int bytes, int err)
{
	end_calls++;
	end_bytes += bytes;
	end_error = err;
	if (bio->bi_size)
		return 1;
	complete(&end_done);
	return 0;
}
#else
/* Single-call arity; the test expects bi_size still to hold the whole 4096 bytes when it is
   called. */
static void counting_end(struct bio *bio, int err)
{
	end_calls++;
	end_bytes += bio->bi_size;
	end_error = err;
	complete(&end_done);
}
#endif

/* One bio of 4 KiB; its uptodate flag after completion. */
static int one_bio(struct ks_disk *d, unsigned long rw, sector_t sector)
{
	/* One 4 KiB bio (8 sectors) on the whole disk, waited for through counting_end; answers the
	   BIO_UPTODATE bit. */
	struct block_device *bdev = ks_bdev_open(ks_disk_dev(d, 0));
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	int uptodate;

	end_calls = 0;
	end_bytes = 0;
	/* Neither 0 nor a negative errno, so an end_io that never stored its error shows in the
	   checks. */
	end_error = 1;
	init_completion(&end_done);
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio->bi_rw = rw;
	bio_add_page(bio, page, 4096, 0);
	bio->bi_end_io = counting_end;
	generic_make_request(bio);
	wait_for_completion(&end_done);
	uptodate = test_bit(BIO_UPTODATE, &bio->bi_flags);
	bio_put(bio);
	__free_page(page);
	ks_bdev_close(bdev);
	return uptodate;
}

KS_TEST(errors_reach_end_io_in_the_arity_of_the_release)
{
	struct ks_disk *d = new_disk(0, "sda");

	KS_REQUIRE(d != 0);
	/* Splits each 4 KiB bio into four 1 KiB completions before 2.6.24; later releases complete it
	   whole. */
	ks_disk_set_partial(d, 1024);
	/* Errnos are given positive here and reach end_io negated, as the checks on end_error show. */
	ks_disk_inject_error(d, 16, 1, KS_IO_READ, EIO);
	ks_disk_inject_error(d, 40, 8, KS_IO_WRITE, EOPNOTSUPP);

	KS_CHECK_EQ(one_bio(d, 0, 0), 1);
	KS_CHECK_EQ(end_error, 0);
	KS_CHECK_EQ(one_bio(d, 0, 12), 0);	/* 12..19 touches sector 16 */
	KS_CHECK_EQ(end_error, -EIO);
	KS_CHECK_EQ(one_bio(d, 0, 8), 1);	/* 8..15 does not */
	KS_CHECK_EQ(one_bio(d, 1UL << BIO_RW, 40), 0);
	KS_CHECK_EQ(end_error, -EOPNOTSUPP);
	/* one_bio resets the counters, so the counts checked below are those of this last read only. */
	KS_CHECK_EQ(one_bio(d, 0, 40), 1);	/* reads of that range are fine */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
	/* Four pieces of 1 KiB, each with the bytes done. */
	KS_CHECK_EQ(end_calls, 4);
	KS_CHECK_EQ(end_bytes, 4096);
#else
	/* One call, the bio whole. */
	KS_CHECK_EQ(end_calls, 1);
	KS_CHECK_EQ(end_bytes, 4096);
#endif
	ks_disk_destroy(d);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
static int sleepy_end(struct bio *bio, unsigned int bytes, int err)
{
	if (bio->bi_size)
		return 1;
	msleep(1);
	complete(&end_done);
	return 0;
}
#else
static void sleepy_end(struct bio *bio, int err)
{
	msleep(1);
	complete(&end_done);
}
#endif

/* The stock read completion, then a signal that it has wholly returned. */
static void read_sync_then_done(struct buffer_head *bh, int uptodate)
{
	/* end_buffer_read_sync unlocks the buffer, waking the reader, and drops the reference;
	   completing only after it returns tells the test the completion no longer touches the buffer
	   head. */
	end_buffer_read_sync(bh, uptodate);
	complete(&end_done);
}

KS_TEST(completions_run_in_interrupt_context)
{
	struct ks_disk *d = new_disk(0, "sda");
	static unsigned char data[1024];
	struct block_device *bdev;
	struct buffer_head *bh;
	struct page *page;
	struct bio *bio;

	KS_REQUIRE(d != 0);
	fill(data, sizeof(data), 77);
	/* Block 3 of 1 KiB blocks starts at byte 3072, matching b_blocknr 3 with b_size 1024. */
	ks_disk_write(d, 3 * 1024, data, sizeof(data));
	bdev = ks_bdev_open(ks_disk_dev(d, 0));

	/* A buffer head read: submit_bh, the completion unlocks, the reader wakes. */
	page = alloc_page(GFP_KERNEL);
	bh = alloc_buffer_head(GFP_NOIO);
	KS_REQUIRE(page && bh);
	bh->b_size = 1024;
	bh->b_blocknr = 3;
	bh->b_bdev = bdev;
	bh->b_end_io = read_sync_then_done;
	set_bh_page(bh, page, 1024);
	set_buffer_mapped(bh);
	init_completion(&end_done);
	/* submit_bh takes a locked, mapped buffer; the get_bh reference is the one
	   end_buffer_read_sync drops, which brings b_count back to 0. */
	lock_buffer(bh);
	get_bh(bh);
	submit_bh(READ, bh);
	wait_on_buffer(bh);
	KS_CHECK(buffer_uptodate(bh));
	KS_CHECK(memcmp(bh->b_data, data, sizeof(data)) == 0);
	/*
	 * The reader wakes at the unlock, before the completion drops the
	 * reference submit_bh's caller took: count and free only once it
	 * has returned.
	 */
	wait_for_completion(&end_done);
	KS_CHECK_EQ(atomic_read(&bh->b_count), 0);
	free_buffer_head(bh);

	/* An end_io that sleeps breaks the interrupt-context rule. */
	kst_expect_failures();
	init_completion(&end_done);
	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio_add_page(bio, page, 512, 0);
	bio->bi_end_io = sleepy_end;
	generic_make_request(bio);
	wait_for_completion(&end_done);
	/* Removing the hook before the checks lets any later broken rule abort again. */
	ks_set_failure_hook(0);
	KS_CHECK_EQ(kst_recorded_failures(), 1);
	KS_CHECK(strstr(kst_last_recorded(), "sleeping function schedule called from invalid context") != 0);
	KS_CHECK(strstr(kst_last_recorded(), "in_irq 1") != 0);
	bio_put(bio);
	__free_page(page);
	ks_bdev_close(bdev);
	ks_disk_destroy(d);
}

/* 64 one-sector writes with a seeded latency of 0 to 3000 microseconds; the log lists bios in
   execution order with seq in submission order, so any decrease of seq means a later bio executed
   first. */
KS_TEST(completions_overtake_each_other_under_latency)
{
	struct ks_disk_config c;
	struct ks_disk *d;
	struct ks_io *ios[64];
	static unsigned char bufs[64][512];
	struct ks_io_record r;
	unsigned long last = 0;
	int i, out_of_order = 0;

	memset(&c, 0, sizeof(c));
	c.sectors = 1024;
	c.min_latency_us = 0;
	c.max_latency_us = 3000;
	c.seed = 7;
	d = ks_disk_create(&c);
	KS_REQUIRE(d != 0);
	for (i = 0; i < 64; i++)
		ios[i] = ks_bio_submit(ks_disk_dev(d, 0), KS_WRITE, (unsigned long long)i, bufs[i], 512);
	for (i = 0; i < 64; i++)
		KS_CHECK_EQ(ks_io_wait(ios[i]), 0);
	KS_REQUIRE(ks_disk_log_count(d) == 64);
	for (i = 0; i < 64; i++) {
		ks_disk_log_entry(d, i, &r);
		if (r.seq < last)
			out_of_order = 1;
		last = r.seq;
	}
	KS_CHECK(out_of_order);
	ks_disk_destroy(d);
}

KS_TEST(leak_check_names_hooks_and_device_references)
{
	struct ks_disk *d = new_disk(0, "sda");
	struct block_device *b;

	KS_REQUIRE(d != 0);
	b = bdget(ks_disk_dev(d, 1));
	real_fn = queue_of(d)->make_request_fn;
	set_fn(queue_of(d), recording_hook);
	/* The test expects exactly two items, the bdget reference on 8:1 and the hooked queue, each
	   named in the report. */
	KS_CHECK_EQ(ks_leak_check(), 2);
	KS_CHECK(strstr(ks_leak_report(), "block device 8:1 holds 1 bdget reference(s), the last taken at test_block.c") != 0);
	KS_CHECK(strstr(ks_leak_report(), "the queue of disk sda is still hooked") != 0);
	/* Never opened: not tied to its disk. */
	KS_CHECK(b->bd_disk == 0);
	bdput(b);
	set_fn(queue_of(d), real_fn);
	KS_CHECK_EQ(ks_leak_check(), 0);
	ks_disk_destroy(d);
}
