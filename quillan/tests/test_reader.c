/*
 * The snapshot block reader: its checks, unreadable blocks, the race with
 * an overwrite, blocks handed out for good, and partial completions.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/delay.h>

#define BS 4096
#define SPB (BS / 512)
#define PSTART 2048ULL
#define PBLOCKS 2048
#define PART_SECTOR(block) (PSTART + (unsigned long long)(block) * SPB)

struct rd_fx {
	struct fx_disk d;
	struct ks_fs *fs;
	struct ks_proc *proc;
	Backup *b;
	unsigned long region0, region1;
};

static unsigned char oldByte(u32 block)
{
	return (unsigned char)(block * 13 + 5);
}

static void setUp(struct rd_fx *f, u32 blocks)
{
	memset(f, 0, sizeof(*f));
	fxDiskNew(&f->d, 1 << 20);
	fxPartition(&f->d, 1, PSTART, PBLOCKS * SPB);
	f->fs = fxMount(&f->d, 1, BS);
	fxFillBlocks(&f->d, 1, BS, 300, oldByte);
	f->proc = ks_proc_new();
	f->b = newBackup();
	KS_CHECK_EQ(fxStart(f->b, f->d.dev[1], blocks, 100), 0);
	f->region0 = fxRegion(f->b, 0, 256);
	f->region1 = fxRegion(f->b, 1, 8);
}

static void tearDown(struct rd_fx *f)
{
	fxEnd(f->b);
	fxUnloadMaps();
	ks_proc_exit(f->proc);
	fxDiskFree(&f->d);
}

static int readAt(struct rd_fx *f, unsigned long data, u32 start, u32 n)
{
	return ioctlReadBlocks(f->b, start, n, (void __user *)data);
}

KS_TEST(reader_checks_in_order)
{
	static const struct {
		u32 start, n;
		int region, offset;
		int ret;
		const char *log;
	} rows[] = {
		{ 0xFFFFFFF0U, 0x20, 0, 0, 2, "<3>ioctlReadBlocks: invalid block read range (4294967280-16)" },
		{ 2040, 9, 0, 0, 2, "<3>ioctlReadBlocks: block num (2049) out of range (2048)" },
		{ 2040, 8, 0, 0, 0, NULL },
		{ 0, 1, 0, 4096, 2, "<3>ioctlReadBlocks: invalid data pointer" },
		{ 0, 256, 0, 0, 0, NULL },
		{ 0, 257, 0, 0, 2, "<3>ioctlReadBlocks: tried to read (257) number of blocks size (4096) and mmap region can hold (1048576) bytes" },
		{ 0, 8, 1, 0, 0, NULL },
		{ 0, 9, 1, 0, 2, "<3>ioctlReadBlocks: tried to read (9) number of blocks size (4096) and mmap region can hold (32768) bytes" },
		{ 7, 0, 0, 0, 0, NULL },
	};
	struct rd_fx f;
	unsigned char *map;
	unsigned int r;

	setUp(&f, PBLOCKS);
	KS_CHECK_EQ(readAt(&f, f.region0, 0, 1), 2);
	KS_CHECK(fxLogged("<3>ioctlReadBlocks: state (2) not valid"));
	KS_REQUIRE(fxSnapShot(f.proc, f.b, NULL) == 0);
	for (r = 0; r < ARRAY_SIZE(rows); r++) {
		unsigned long data = (rows[r].region ? f.region1 : f.region0) + rows[r].offset;
		int ret;

		ks_printk_clear();
		ret = readAt(&f, data, rows[r].start, rows[r].n);
		if (ret != rows[r].ret)
			kst_fail(__FILE__, __LINE__, "row %u: %d, want %d", r, ret, rows[r].ret);
		if (rows[r].log && !fxLogged(rows[r].log))
			kst_fail(__FILE__, __LINE__, "row %u: no line \"%s\"", r, rows[r].log);
	}
	/* What a successful read put in the region: the blocks as they are. */
	KS_CHECK_EQ(readAt(&f, f.region0, 250, 6), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(250)));
	KS_CHECK(fxBlockHolds(f.b, 0, 5, oldByte(255)));

	/* With the map loaded, the map bounds the run. */
	map = fxAllBlocks(1000);
	KS_REQUIRE(fxLoadMap(f.proc, f.b, map, 1000) == 0);
	KS_CHECK_EQ(readAt(&f, f.region0, 990, 10), 0);
	KS_CHECK_EQ(readAt(&f, f.region0, 990, 11), 2);
	KS_CHECK(fxLogged("<3>ioctlReadBlocks: end block number out of block map range"));
	vfree(map);
	tearDown(&f);
}

/* A file system bigger than its device: no read is submitted past the device's end. */
KS_TEST(reader_never_reads_past_the_device)
{
	struct rd_fx f;

	setUp(&f, PBLOCKS + 64);
	KS_REQUIRE(fxSnapShot(f.proc, f.b, NULL) == 0);
	ks_disk_log_clear(f.d.disk);
	KS_CHECK_EQ(readAt(&f, f.region0, PBLOCKS - 1, 2), 2);
	KS_CHECK(fxLogged("<3>ioctlReadBlocks: block num (2049) out of range (2048)"));
	KS_CHECK_EQ(ks_disk_log_count(f.d.disk), 0);
	KS_CHECK_EQ(readAt(&f, f.region0, PBLOCKS - 1, 1), 0);
	tearDown(&f);
}

/* 2^20 + 1 blocks of 4 KiB: the byte count wraps to 4096 in 32 bits; the run must still be refused. */
KS_TEST(reader_refuses_a_count_whose_size_wraps)
{
	struct fx_disk d;
	struct ks_proc *proc = ks_proc_new();
	Backup *b = newBackup();
	const u32 blocks = (1U << 20) + 16;
	unsigned long region;

	fxDiskNew(&d, (unsigned long long)blocks * SPB);
	fxMount(&d, 0, BS);
	KS_REQUIRE(fxStart(b, d.dev[0], blocks, 100) == 0);
	region = fxRegion(b, 0, 1);
	/* A snapshot would copy the 4 GiB golden image: the checks only need the state. */
	b->state = QU_STATE_SNAPSHOT;
	KS_CHECK_EQ(ioctlReadBlocks(b, 0, (1U << 20) + 1, (void __user *)region), 2);
	KS_CHECK(fxLogged("<3>ioctlReadBlocks: tried to read (1048577) number of blocks size (4096) and mmap region can hold (4096) bytes"));
	KS_CHECK_EQ(ioctlReadBlocks(b, 0, 1, (void __user *)region), 0);
	fxEnd(b);
	fxUnloadMaps();
	ks_proc_exit(proc);
	fxDiskFree(&d);
}

KS_TEST(reader_unreadable_block_is_zeroed)
{
	struct rd_fx f;
	unsigned char *map;

	setUp(&f, PBLOCKS);
	KS_REQUIRE(fxSnapShot(f.proc, f.b, NULL) == 0);
	ks_disk_inject_error(f.d.disk, PART_SECTOR(7), SPB, KS_IO_READ, EIO);
	ks_printk_clear();
	KS_CHECK_EQ(readAt(&f, f.region0, 5, 5), 12);
	KS_CHECK(fxBlockHolds(f.b, 0, 1, oldByte(6)));
	KS_CHECK(fxBlockHolds(f.b, 0, 2, 0));
	KS_CHECK(fxBlockHolds(f.b, 0, 3, oldByte(8)));
	KS_CHECK_EQ(ks_printk_count_matching("Received an IO error"), 1);
	KS_CHECK(fxLogged("<4>ioctlReadBlocks: Received an IO error while reading sectors for backup.  Some sectors could not be read"));
	KS_CHECK(fxLogged("<4>zovBIOEndIO: IO error, bio="));
	KS_CHECK(fxLogged("<4>zovBHEndIO: buffer_head I/O error bh="));
	KS_CHECK(fxLogged("major=8, minor=1, block=7"));

	/* With the map loaded the block leaves it anyway. */
	map = fxAllBlocks(PBLOCKS);
	KS_REQUIRE(fxLoadMap(f.proc, f.b, map, PBLOCKS) == 0);
	KS_CHECK_EQ(readAt(&f, f.region0, 7, 1), 12);
	KS_CHECK_EQ(blockInMap(&f.b->blockMap, 7), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, 0));
	vfree(map);
	tearDown(&f);
}

struct race {
	struct rd_fx *f;
	int ret;
};

static int reader(void *arg)
{
	struct race *r = arg;

	r->ret = readAt(r->f, r->f->region0, 8, 3);
	return 0;
}

/* A block overwritten while its read is in flight is returned as the snapshot had it. */
KS_TEST(reader_race_with_an_overwrite)
{
	struct rd_fx f;
	struct race r;
	struct ks_gate *g;
	struct task_struct *t;
	unsigned char *map, buf[BS];

	setUp(&f, PBLOCKS);
	KS_REQUIRE(fxSnapShot(f.proc, f.b, NULL) == 0);
	map = fxAllBlocks(PBLOCKS);
	KS_REQUIRE(fxLoadMap(f.proc, f.b, map, PBLOCKS) == 0);
	g = ks_gate_new(f.d.disk, KS_IO_READ, PART_SECTOR(9), SPB, 1);
	r.f = &f;
	t = ks_thread_start(reader, &r, "reader");
	KS_REQUIRE(ks_gate_wait(g, 1, 5000) == 0);
	/* The write of block 9 completes while the read of block 9 is held. */
	memset(buf, 0xEE, BS);
	KS_CHECK_EQ(ks_fs_write(f.fs, 9, buf, 1, 0), 0);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 1);
	ks_gate_open(g);
	ks_thread_join(t);
	KS_CHECK_EQ(r.ret, 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(8)));
	KS_CHECK(fxBlockHolds(f.b, 0, 1, oldByte(9)));
	KS_CHECK(fxBlockHolds(f.b, 0, 2, oldByte(10)));
	/* Handed out: the saved copy is gone. */
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 0);
	KS_CHECK_EQ(blockInMap(&f.b->blockMap, 9), 0);
	ks_gate_free(g);
	vfree(map);
	tearDown(&f);
}

/* Once handed out a block is no longer preserved; a saved block read from the cache is freed. */
KS_TEST(reader_hands_blocks_out_in_state_6)
{
	struct rd_fx f;
	unsigned char *map, buf[BS];

	setUp(&f, PBLOCKS);
	KS_REQUIRE(fxSnapShot(f.proc, f.b, NULL) == 0);
	/* Block 12 in state 4: read, not handed out. */
	KS_CHECK_EQ(readAt(&f, f.region0, 12, 1), 0);
	map = fxAllBlocks(PBLOCKS);
	KS_REQUIRE(fxLoadMap(f.proc, f.b, map, PBLOCKS) == 0);
	KS_CHECK_EQ(blockInMap(&f.b->blockMap, 12), 1);

	KS_CHECK_EQ(readAt(&f, f.region0, 12, 1), 0);
	KS_CHECK_EQ(blockInMap(&f.b->blockMap, 12), 0);
	memset(buf, 0x12, BS);
	KS_CHECK_EQ(ks_fs_write(f.fs, 12, buf, 1, 0), 0);
	KS_CHECK_EQ(atomic_read(&f.b->totalCBs), 0);
	KS_CHECK_EQ(readAt(&f, f.region0, 12, 1), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, 0x12));

	memset(buf, 0x13, BS);
	KS_CHECK_EQ(ks_fs_write(f.fs, 13, buf, 1, 0), 0);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 1);
	KS_CHECK_EQ(readAt(&f, f.region0, 13, 1), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(13)));
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 0);
	KS_CHECK_EQ(atomic_read(&f.b->totalReadCBs), 1);
	KS_CHECK_EQ(atomic_read(&f.b->curAllocBRs), 0);
	vfree(map);
	tearDown(&f);
}

#if !ZOV_BIO_ENDIO_TWO_ARGS
/* Before 2.6.24 a device may complete a read in pieces: the buffer head completes once, at the end. */
KS_TEST(reader_partial_completions)
{
	struct rd_fx f;

	setUp(&f, PBLOCKS);
	KS_REQUIRE(fxSnapShot(f.proc, f.b, NULL) == 0);
	ks_disk_set_partial(f.d.disk, 1024);
	KS_CHECK_EQ(readAt(&f, f.region0, 20, 3), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(20)));
	KS_CHECK(fxBlockHolds(f.b, 0, 2, oldByte(22)));
	KS_CHECK_EQ(ks_printk_count_matching("<4>zovBIOEndIO: IO info, size=3072"), 3);
	KS_CHECK_EQ(ks_printk_count_matching("<4>zovBIOEndIO: IO info, size=1024"), 3);
	KS_CHECK_EQ(atomic_read(&f.b->curAllocBRs), 0);
	ks_disk_set_partial(f.d.disk, 0);
	tearDown(&f);
}
#endif
