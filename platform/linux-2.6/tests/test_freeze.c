/*
 * Super blocks and freeze: writers of the small file system block while
 * it is frozen, freeze flushes and waits for what they wrote, and the
 * golden image is the device at the freeze instant, under concurrent
 * writers.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/delay.h>
#include "tests/kstest.h"

/* BS is the block size given to ks_fs_mount, while PART_START and PART_SECTORS count 512-byte
   sectors. So the partition starts at byte PART_START << 9 = 524288, and file system block n lies
   at 524288 + n * BS on the disk. */
#define BS 4096
#define PART_START 1024ULL
#define PART_SECTORS 8192ULL
#define WRITERS 4
#define BLOCKS_EACH 16

static struct ks_disk *disk;
static struct ks_fs *fs;

static int setup(void)
{
	struct ks_disk_config c;

	memset(&c, 0, sizeof(c));
	c.sectors = 16384;
	c.max_latency_us = 300;
	disk = ks_disk_create(&c);
	if (!disk || ks_disk_add_partition(disk, 1, PART_START, PART_SECTORS))
		return -1;
	fs = ks_fs_mount(ks_disk_dev(disk, 1), BS);
	return fs ? 0 : -1;
}

static void teardown(void)
{
	ks_fs_umount(fs);
	ks_disk_destroy(disk);
}

/* Repeats the pair (writer, seq) in every 8-byte slot of the block; seq_of reads the seq from
   bytes 4..7 of the first slot. The tests take seq 0 to mean the block was never written. */
static void stamp(unsigned char *buf, unsigned int writer, unsigned int seq)
{
	unsigned int i;

	for (i = 0; i < BS; i += 8) {
		memcpy(buf + i, &writer, 4);
		memcpy(buf + i + 4, &seq, 4);
	}
}

static unsigned int seq_of(const unsigned char *block)
{
	unsigned int seq;

	memcpy(&seq, block + 4, 4);
	return seq;
}

/* The pointer argument carries the write flags: 0 gives a synchronous write, KS_FS_BUFFERED a
   buffered one. Both kinds put writer 9, seq 1 into block 3. */
static int one_write(void *arg)
{
	static unsigned char buf[BS];

	stamp(buf, 9, 1);
	return ks_fs_write(fs, 3, buf, 1, (int)(long)arg);
}

KS_TEST(writers_block_while_frozen_and_go_on_after_thaw)
{
	static unsigned char back[BS];
	struct task_struct *sync_writer, *buffered_writer;

	KS_REQUIRE(setup() == 0);
	ks_fs_freeze(fs);
	KS_CHECK(ks_fs_frozen(fs));
	sync_writer = ks_thread_start(one_write, (void *)0L, "writer");
	buffered_writer = ks_thread_start(one_write, (void *)(long)KS_FS_BUFFERED, "writer");
	/* Both writers must reach a blocked state, and after 20 ms they must still be blocked inside
	   the file system rather than have passed through. */
	KS_REQUIRE(ks_task_wait_blocked(sync_writer, 5000) == 0);
	KS_REQUIRE(ks_task_wait_blocked(buffered_writer, 5000) == 0);
	msleep(20);
	KS_CHECK(ks_task_blocked_in(sync_writer) != 0);
	KS_CHECK(ks_task_blocked_in(buffered_writer) != 0);
	/* Reads block 3 from the raw disk, past the file system, so seq 0 shows that neither the
	   synchronous nor the buffered write reached the device during the freeze. */
	ks_disk_read(disk, (PART_START << 9) + 3 * BS, back, BS);
	KS_CHECK_EQ(seq_of(back), 0);

	/* Thawing releases both writers: each join returns ks_fs_write's result, 0, and only then does
	   the device hold seq 1. */
	ks_fs_thaw(fs);
	KS_CHECK_EQ(ks_thread_join(sync_writer), 0);
	KS_CHECK_EQ(ks_thread_join(buffered_writer), 0);
	ks_disk_read(disk, (PART_START << 9) + 3 * BS, back, BS);
	KS_CHECK_EQ(seq_of(back), 1);
	teardown();
}

/* The test thread reads acked and sets stop while the writer runs, hence volatile. errors counts
   writes that returned nonzero. */
struct writer {
	unsigned int index;
	volatile unsigned int acked[BLOCKS_EACH];	/* last write of each block that returned */
	volatile int stop;
	int errors;
};

/* Writer k owns blocks k*16 .. k*16+15, so writer 2 uses 32..47. b is taken before seq is
   incremented, so block b receives seq b+1, b+17, and so on. Odd-indexed writers write buffered
   and flush on every fifth seq; even-indexed ones write synchronously. */
static int writer_main(void *arg)
{
	struct writer *w = arg;
	unsigned char buf[BS];
	unsigned int seq = 0;

	while (!w->stop) {
		unsigned int b = seq % BLOCKS_EACH;
		int flags = (w->index % 2) ? KS_FS_BUFFERED : 0;

		seq++;
		stamp(buf, w->index, seq);
		if (ks_fs_write(fs, (unsigned long long)w->index * BLOCKS_EACH + b, buf, 1, flags))
			w->errors++;
		/* Set only after the write returns, so any value the test reads before freezing belongs to
		   a write that had already finished. */
		w->acked[b] = seq;
		if (flags && seq % 5 == 0)
			ks_fs_flush(fs);
	}
	return 0;
}

KS_TEST(golden_image_is_the_device_at_the_freeze_under_concurrent_writers)
{
	static struct writer writers[WRITERS];
	static unsigned int before[WRITERS][BLOCKS_EACH];
	static unsigned char now[PART_SECTORS << 9], later[PART_SECTORS << 9];
	struct task_struct *threads[WRITERS];
	const unsigned char *golden;
	size_t len;
	int i, b, round;

	KS_REQUIRE(setup() == 0);
	for (i = 0; i < WRITERS; i++) {
		memset(&writers[i], 0, sizeof(writers[i]));
		writers[i].index = (unsigned int)i;
		threads[i] = ks_thread_start(writer_main, &writers[i], "writer");
	}
	/* Each of the three rounds snapshots acked, freezes, checks the golden image against the
	   device and against the snapshot, checks again after 30 ms, and thaws. */
	for (round = 1; round <= 3; round++) {
		msleep(20);
		for (i = 0; i < WRITERS; i++)
			for (b = 0; b < BLOCKS_EACH; b++)
				before[i][b] = writers[i].acked[b];
		ks_fs_freeze(fs);
		golden = ks_fs_golden(fs, &len);
		/* The golden image spans the whole partition: PART_SECTORS << 9 = 4194304 bytes, which
		   makes block i*16+b of the image start at byte (i*16+b)*BS. */
		KS_REQUIRE(golden && len == sizeof(now));
		/* The freeze count increases once per round, so it equals the round number. */
		KS_CHECK_EQ(ks_fs_freezes(fs), round);
		ks_disk_read(disk, PART_START << 9, now, sizeof(now));
		KS_CHECK(memcmp(golden, now, len) == 0);
		/* Everything acknowledged before the freeze is in the image. */
		for (i = 0; i < WRITERS; i++)
			for (b = 0; b < BLOCKS_EACH; b++)
				KS_CHECK(seq_of(golden + ((size_t)i * BLOCKS_EACH + (size_t)b) * BS) >= before[i][b]);
		/* Nothing changes while frozen. */
		msleep(30);
		ks_disk_read(disk, PART_START << 9, later, sizeof(later));
		KS_CHECK(memcmp(golden, later, len) == 0);
		ks_fs_thaw(fs);
	}
	for (i = 0; i < WRITERS; i++)
		writers[i].stop = 1;
	for (i = 0; i < WRITERS; i++) {
		ks_thread_join(threads[i]);
		KS_CHECK_EQ(writers[i].errors, 0);
	}
	teardown();
}

/* hooked_writes counts the write bios that pass counting_hook, and real_fn holds the queue's own
   make_request_fn, which receives every bio. */
static atomic_t hooked_writes;
static make_request_fn *real_fn;

static int counting_hook(struct request_queue *q, struct bio *bio)
{
	if (bio_data_dir(bio))
		atomic_inc(&hooked_writes);
	return real_fn(q, bio);
}

KS_TEST(freeze_flushes_through_the_queue_and_super_blocks_are_counted)
{
	static unsigned char buf[BS], back[BS];
	struct block_device *part, *whole;
	struct request_queue *q;
	struct super_block *sb;
	unsigned long flags;

	KS_REQUIRE(setup() == 0);
	part = bdget(ks_disk_dev(disk, 1));
	whole = bdget(ks_disk_dev(disk, 0));
	/* Only the partition carries the file system. */
	KS_CHECK(get_super(whole) == 0);
	/* The whole disk carries no super block, so freeze_bdev finds nothing to freeze and returns
	   null; thaw_bdev is then given null as well. */
	KS_CHECK(freeze_bdev(whole) == 0);
	thaw_bdev(whole, 0);
	/* get_super takes a reference that drop_super must release. */
	sb = get_super(part);
	KS_REQUIRE(sb != 0);
	KS_CHECK_EQ(sb->s_blocksize, BS);
	KS_CHECK(sb->s_bdev == part);
	drop_super(sb);

	/* fsync_bdev writes what is buffered. */
	stamp(buf, 1, 5);
	/* A buffered write stays off the device, so block 7 still reads seq 0 until fsync_bdev pushes
	   it to the disk. */
	KS_CHECK_EQ(ks_fs_write(fs, 7, buf, 1, KS_FS_BUFFERED), 0);
	ks_disk_read(disk, (PART_START << 9) + 7 * BS, back, BS);
	KS_CHECK_EQ(seq_of(back), 0);
	KS_CHECK_EQ(fsync_bdev(part), 0);
	ks_disk_read(disk, (PART_START << 9) + 7 * BS, back, BS);
	KS_CHECK_EQ(seq_of(back), 5);

	/* A freeze from kernel code: its flush meets the queue's hook. */
	q = part->bd_disk->queue;
	atomic_set(&hooked_writes, 0);
	real_fn = q->make_request_fn;
	/* The request function is swapped under queue_lock with interrupts saved, and the original is
	   restored the same way before the bdput calls and teardown. */
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = counting_hook;
	spin_unlock_irqrestore(q->queue_lock, flags);
	stamp(buf, 1, 6);
	/* The one buffered block 8 is all the flush inside freeze_bdev has to write, so exactly one
	   write bio passes the hook. */
	ks_fs_write(fs, 8, buf, 1, KS_FS_BUFFERED);
	sb = freeze_bdev(part);
	KS_CHECK(sb != 0 && sb->s_frozen == SB_FREEZE_TRANS);
	KS_CHECK_EQ(atomic_read(&hooked_writes), 1);
	/* thaw_bdev receives the super block that freeze_bdev returned, and afterwards the file system
	   reports that it is not frozen. */
	thaw_bdev(part, sb);
	KS_CHECK_EQ(fs ? ks_fs_frozen(fs) : 1, 0);
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = real_fn;
	spin_unlock_irqrestore(q->queue_lock, flags);
	bdput(part);
	bdput(whole);
	teardown();
}
