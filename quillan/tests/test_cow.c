/*
 * The copy-on-write cache and kbackupd: writes held back until the old
 * contents are saved, the order requests reach the device in, failures
 * that must never lose a write, the thread's life, and the dirty-block
 * protocol.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/delay.h>
#include <linux/sched.h>

#define BS 4096
#define SPB (BS / 512)
#define PSTART 2048ULL
#define PBLOCKS 2048
#define PART_SECTOR(block) (PSTART + (unsigned long long)(block) * SPB)

struct cow_fx {
	struct fx_disk d;
	struct ks_fs *fs;
	struct ks_proc *proc;
	Backup *b;
};

static unsigned char oldByte(u32 block)
{
	return (unsigned char)(block * 7 + 1);
}

/* A mounted partition whose blocks hold their old contents. */
static void setUp(struct cow_fx *f)
{
	memset(f, 0, sizeof(*f));
	fxDiskNew(&f->d, 1 << 20);
	fxPartition(&f->d, 1, PSTART, PBLOCKS * SPB);
	f->fs = fxMount(&f->d, 1, BS);
	fxFillBlocks(&f->d, 1, BS, 64, oldByte);
	f->proc = ks_proc_new();
	f->b = newBackup();
}

/* A backup in state 4 (snapshot taken). */
static void snapshot(struct cow_fx *f, u32 maxCacheBlocks)
{
	KS_CHECK_EQ(fxStart(f->b, f->d.dev[1], PBLOCKS, maxCacheBlocks), 0);
	KS_CHECK_EQ(fxSnapShot(f->proc, f->b, NULL), 0);
	KS_CHECK_EQ(f->b->state, QU_STATE_SNAPSHOT);
	fxRegion(f->b, 0, 256);
}

static void tearDown(struct cow_fx *f)
{
	if (f->b)
		fxEnd(f->b);
	fxUnloadMaps();
	ks_proc_exit(f->proc);
	fxDiskFree(&f->d);
}

static int fsWrite(struct cow_fx *f, u32 block, u32 n, unsigned char v)
{
	unsigned char *buf = vmalloc(n * BS);
	int ret;

	memset(buf, v, n * BS);
	ret = ks_fs_write(f->fs, block, buf, n, 0);
	vfree(buf);
	return ret;
}

/* Every byte of the device's block is v. */
static int deviceHolds(struct cow_fx *f, u32 block, unsigned char v)
{
	unsigned char buf[BS];
	int i;

	ks_disk_read(f->d.disk, PART_SECTOR(block) << 9, buf, BS);
	for (i = 0; i < BS; i++)
		if (buf[i] != v)
			return 0;
	return 1;
}

/* The disk's executed requests touching block: their kinds in order ('r', 'w'). */
static void ioAt(struct cow_fx *f, u32 block, char *out, int size)
{
	int i, n = 0;
	unsigned long long s = PART_SECTOR(block);

	for (i = 0; i < ks_disk_log_count(f->d.disk) && n < size - 1; i++) {
		struct ks_io_record r;

		ks_disk_log_entry(f->d.disk, i, &r);
		if (r.sector < s + SPB && s < r.sector + r.sectors)
			out[n++] = r.write ? 'w' : 'r';
	}
	out[n] = 0;
}

KS_TEST(cow_write_waits_for_its_old_block)
{
	struct cow_fx f;
	char io[16];

	setUp(&f);
	snapshot(&f, 100);
	ks_disk_log_clear(f.d.disk);
	KS_CHECK_EQ(fsWrite(&f, 5, 1, 0xA5), 0);
	ioAt(&f, 5, io, sizeof(io));
	KS_CHECK(strcmp(io, "rw") == 0);
	KS_CHECK(deviceHolds(&f, 5, 0xA5));
	KS_CHECK_EQ(blockInMap(&f.b->cacheMap, 5), 1);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 1);
	/* The snapshot read gives the old contents, from the cache. */
	KS_CHECK_EQ(fxRead(f.b, 0, 4, 3), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(4)));
	KS_CHECK(fxBlockHolds(f.b, 0, 1, oldByte(5)));
	KS_CHECK(fxBlockHolds(f.b, 0, 2, oldByte(6)));
	/* Written again: settled, not saved again. */
	ks_disk_log_clear(f.d.disk);
	KS_CHECK_EQ(fsWrite(&f, 5, 1, 0xA6), 0);
	ioAt(&f, 5, io, sizeof(io));
	KS_CHECK(strcmp(io, "w") == 0);
	KS_CHECK_EQ(atomic_read(&f.b->totalCBs), 1);
	tearDown(&f);
}

KS_TEST(cow_spanning_write_saves_only_unsettled_blocks)
{
	struct cow_fx f;
	char io[16];

	setUp(&f);
	snapshot(&f, 100);
	KS_CHECK_EQ(fsWrite(&f, 10, 2, 0x10), 0);
	KS_CHECK_EQ(atomic_read(&f.b->totalCBs), 2);
	ks_disk_log_clear(f.d.disk);
	KS_CHECK_EQ(fsWrite(&f, 9, 4, 0x20), 0);
	KS_CHECK_EQ(atomic_read(&f.b->totalCBs), 4);
	ioAt(&f, 9, io, sizeof(io));
	KS_CHECK(strcmp(io, "rw") == 0);
	ioAt(&f, 10, io, sizeof(io));
	KS_CHECK(strcmp(io, "w") == 0);
	ioAt(&f, 12, io, sizeof(io));
	KS_CHECK(strcmp(io, "rw") == 0);
	KS_CHECK_EQ(fxRead(f.b, 0, 9, 4), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(9)));
	KS_CHECK(fxBlockHolds(f.b, 0, 1, oldByte(10)));
	KS_CHECK(fxBlockHolds(f.b, 0, 3, oldByte(12)));
	tearDown(&f);
}

struct async_write {
	struct cow_fx *f;
	u32 block;
	unsigned char v;
};

static int writer(void *arg)
{
	struct async_write *w = arg;

	return fsWrite(w->f, w->block, 1, w->v);
}

/*
 * The requests on the block in the order they were handed to the disk
 * (the disk may execute them in another order, as an elevator would).
 */
static void submittedAt(struct cow_fx *f, u32 block, char *out, int size)
{
	unsigned long last = 0;
	int n = 0, i;
	unsigned long long s = PART_SECTOR(block);

	for (;;) {
		unsigned long best = ~0UL;
		char kind = 0;

		for (i = 0; i < ks_disk_log_count(f->d.disk); i++) {
			struct ks_io_record r;

			ks_disk_log_entry(f->d.disk, i, &r);
			if (r.sector < s + SPB && s < r.sector + r.sectors && r.seq > last && r.seq < best) {
				best = r.seq;
				kind = r.write ? 'w' : 'r';
			}
		}
		if (!kind || n == size - 1)
			break;
		out[n++] = kind;
		last = best;
	}
	out[n] = 0;
}

/* A read-ahead is never held; a read over a block still being preserved waits behind the write. */
KS_TEST(cow_reads_wait_behind_writes_read_ahead_does_not)
{
	struct cow_fx f;
	struct ks_gate *g;
	struct task_struct *w;
	struct async_write aw;
	struct ks_io *read, *ahead;
	unsigned char rbuf[BS], abuf[BS];
	char io[16];

	setUp(&f);
	snapshot(&f, 100);
	ks_disk_log_clear(f.d.disk);
	/* Hold kbackupd's read of the old block 7. */
	g = ks_gate_new(f.d.disk, KS_IO_READ, PART_SECTOR(7), SPB, 1);
	aw.f = &f;
	aw.block = 7;
	aw.v = 0x77;
	w = ks_thread_start(writer, &aw, "writer");
	KS_REQUIRE(ks_gate_wait(g, 1, 5000) == 0);
	read = ks_bio_submit(f.d.dev[1], KS_READ, 7 * SPB, rbuf, BS);
	ahead = ks_bio_submit(f.d.dev[1], KS_READA, 7 * SPB, abuf, BS);
	KS_CHECK_EQ(ks_io_wait(ahead), 0);
	KS_CHECK_EQ(abuf[0], oldByte(7));
	msleep(10);
	KS_CHECK(!ks_io_done(read));
	ks_gate_open(g);
	KS_CHECK_EQ(ks_thread_join(w), 0);
	KS_CHECK_EQ(ks_io_wait(read), 0);
	submittedAt(&f, 7, io, sizeof(io));
	/* kbackupd's read, the read-ahead, the write, then the held-back read. */
	KS_CHECK(strcmp(io, "rrwr") == 0);
	ks_gate_free(g);
	tearDown(&f);
}

/* ---- failures ---- */

enum { F_PAGE, F_ENTRY, F_DATA, F_LIMIT, F_READ_ERROR, F_REQUEST };

/* Fails an allocation without I/O made in the driver's source file. */
static void addRule(const char *file, unsigned int kinds, unsigned long skip)
{
	struct ks_fault_rule rule;

	memset(&rule, 0, sizeof(rule));
	rule.kinds = kinds;
	rule.file = file;
	rule.gfp_mask = 0xffffu;
	rule.gfp_value = GFP_NOIO;
	rule.skip = skip;
	rule.times = 1;
	ks_fault_add(&rule);
}

/* How many writes the device executed on the block. */
static int writesAt(struct cow_fx *f, u32 block)
{
	char io[32], *p;
	int n = 0;

	ioAt(f, block, io, sizeof(io));
	for (p = io; *p; p++)
		n += *p == 'w';
	return n;
}

KS_TEST(cow_failures_never_lose_a_write)
{
	static const struct {
		int failure;
		u32 state;
		const char *log;
	} rows[] = {
		{ F_PAGE, QU_STATE_CACHE_FULL, NULL },
		{ F_ENTRY, QU_STATE_CACHE_FULL, "<3>getCacheBlock: system out of memory, failed to allocate cache object." },
		{ F_DATA, QU_STATE_CACHE_FULL, "<3>getCacheBlock: system out of memory failed to allocate block for write cache" },
		{ F_LIMIT, QU_STATE_CACHE_FULL, "<3>getCacheBlock: configured max cache memory reached (0 blocks) failed to allocate cache object" },
		{ F_READ_ERROR, QU_STATE_READ_ERROR, "<3>cacheBlock: Block read error blockNum=5 MAJOR=8 MINOR=1" },
		{ F_REQUEST, QU_STATE_REQUEST_NOMEM, NULL },
	};
	unsigned int r;

	for (r = 0; r < ARRAY_SIZE(rows); r++) {
		struct cow_fx f;
		AutoMapSession *ams;

		setUp(&f);
		snapshot(&f, rows[r].failure == F_LIMIT ? 0 : 100);
		ams = amList[8 * 256 + 1];
		KS_REQUIRE(ams && ams->state == 1);
		ks_printk_clear();
		ks_disk_log_clear(f.d.disk);
		switch (rows[r].failure) {
		case F_PAGE:
			addRule("zovcache.c", KS_ALLOC_PAGE, 0);
			break;
		case F_ENTRY:
			addRule("zovcache.c", KS_ALLOC_SLAB, 0);
			break;
		case F_DATA:
			addRule("zovcache.c", KS_ALLOC_SLAB, 1);
			break;
		case F_READ_ERROR:
			ks_disk_inject_error(f.d.disk, PART_SECTOR(5), SPB, KS_IO_READ, EIO);
			break;
		case F_REQUEST:
			addRule("zovintercept.c", KS_ALLOC_KMALLOC, 0);
			break;
		}
		KS_CHECK_EQ(fsWrite(&f, 5, 1, 0x51), 0);
		ks_fault_clear();
		ks_disk_clear_errors(f.d.disk);
		if (f.b->state != rows[r].state)
			kst_fail(__FILE__, __LINE__, "row %u: state %u, want %u", r, f.b->state, rows[r].state);
		if (rows[r].log && !fxLogged(rows[r].log))
			kst_fail(__FILE__, __LINE__, "row %u: no line \"%s\"", r, rows[r].log);
		/* Interception ends: the change map no longer knows every write. */
		KS_CHECK_EQ(ams->state, 0);
		KS_CHECK(fxQueueFn(&f.d) == fxOwnFn(&f.d));
		/* Every write reaches the device exactly once, the failed one too. */
		KS_CHECK_EQ(fsWrite(&f, 5, 1, 0x52), 0);
		KS_CHECK_EQ(fsWrite(&f, 6, 1, 0x61), 0);
		KS_CHECK(deviceHolds(&f, 5, 0x52));
		KS_CHECK(deviceHolds(&f, 6, 0x61));
		KS_CHECK_EQ(writesAt(&f, 5), 2);
		KS_CHECK_EQ(writesAt(&f, 6), 1);
		/* The snapshot can no longer be read. */
		KS_CHECK_EQ(fxRead(f.b, 0, 5, 1), 2);
		tearDown(&f);
	}
}

/* Buffer heads and bios are retried until memory is found: nothing fails. */
KS_TEST(cow_buffer_allocations_are_retried)
{
	struct cow_fx f;
	unsigned long injected = ks_injected_failures();

	setUp(&f);
	snapshot(&f, 100);
	addRule("zovcache.c", KS_ALLOC_BH, 0);
	addRule("zovcache.c", KS_ALLOC_BIO, 0);
	KS_CHECK_EQ(fsWrite(&f, 4, 1, 0x44), 0);
	KS_CHECK_EQ(ks_injected_failures(), injected + 2);
	KS_CHECK_EQ(f.b->state, QU_STATE_SNAPSHOT);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 1);
	KS_CHECK_EQ(fxRead(f.b, 0, 4, 1), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(4)));
	tearDown(&f);
}

/* A signal to kbackupd is cleared: the thread sleeps again and goes on preserving. */
KS_TEST(cow_thread_survives_a_signal)
{
	struct cow_fx f;
	struct task_struct *t;
	int i, asleep = 0;

	setUp(&f);
	snapshot(&f, 100);
	t = ks_task_by_name("kbackupd");
	KS_REQUIRE(t != NULL);
	KS_REQUIRE(ks_task_wait_blocked(t, 5000) == 0);
	KS_CHECK_EQ(ks_send_signal(ks_task_pid(t), SIGKILL), 0);
	msleep(20);
	for (i = 0; i < 20; i++) {
		asleep += ks_task_blocked_in(t) != NULL;
		msleep(2);
	}
	KS_CHECK_EQ(asleep, 20);
	KS_CHECK_EQ(fsWrite(&f, 3, 1, 0x33), 0);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 1);
	KS_CHECK_EQ(fxRead(f.b, 0, 3, 1), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(3)));
	tearDown(&f);
	KS_CHECK_EQ(ks_kernel_threads(), 0);
}

/* A failed thread start answers the kernel's error and leaves the way open for the next start. */
KS_TEST(cow_thread_start_failure_then_restart)
{
	struct cow_fx f;

	setUp(&f);
	ks_fail_nth(KS_ALLOC_THREAD, 1);
	KS_CHECK_EQ(fxStart(f.b, f.d.dev[1], PBLOCKS, 100), -ENOMEM);
	KS_CHECK(fxLogged("<3>startWorkQueue: error starting cache thread"));
	KS_CHECK_EQ(f.b->state, QU_STATE_STARTING);
	KS_CHECK_EQ(ks_kernel_threads(), 0);
	fxEnd(f.b);
	f.b = newBackup();
	snapshot(&f, 100);
	KS_CHECK_EQ(ks_kernel_threads(), 1);
	KS_CHECK_EQ(fsWrite(&f, 8, 1, 0x88), 0);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 1);
	tearDown(&f);
	KS_CHECK_EQ(ks_kernel_threads(), 0);
	KS_CHECK_EQ(signalThread.count, 1);
}

struct dirty_call {
	Backup *b;
	u32 block;
	u32 *where;
};

static int dirty(void *arg)
{
	struct dirty_call *c = arg;

	return ioctlGetDirtyBlock(c->b, c->where);
}

/* The dirty-block protocol, and cleaning the cache of blocks the backup will not read. */
KS_TEST(cow_dirty_blocks_and_cleaning)
{
	struct cow_fx f;
	struct dirty_call c;
	unsigned char *map;

	setUp(&f);
	snapshot(&f, 100);
	c.b = f.b;
	c.where = &c.block;
	KS_CHECK_EQ(fsWrite(&f, 9, 1, 0x99), 0);
	KS_CHECK_EQ(fsWrite(&f, 3, 2, 0x34), 0);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 3);
	KS_CHECK_EQ(ks_proc_run(f.proc, dirty, &c), 2);

	/* The map holds 3 and 9, not 4. */
	map = vmalloc(PBLOCKS / 8);
	memset(map, 0, PBLOCKS / 8);
	map[0] = 1 << 3;
	map[1] = 1 << 1;
	KS_CHECK_EQ(fxLoadMap(f.proc, f.b, map, PBLOCKS), 0);
	KS_CHECK_EQ(f.b->state, QU_STATE_MAP_LOADED);
	KS_CHECK_EQ(atomic_read(&f.b->totalCleanedCBs), 1);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 2);
	KS_CHECK_EQ(blockInMap(&f.b->cacheMap, 4), 0);

	KS_CHECK_EQ(ks_proc_run(f.proc, dirty, &c), 0);
	KS_CHECK_EQ(c.block, 3);
	KS_CHECK_EQ(ks_proc_run(f.proc, dirty, &c), 0);
	KS_CHECK_EQ(c.block, 3);
	KS_CHECK_EQ(fxRead(f.b, 0, 3, 1), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(3)));
	KS_CHECK_EQ(ks_proc_run(f.proc, dirty, &c), 0);
	KS_CHECK_EQ(c.block, 9);
	KS_CHECK_EQ(fxRead(f.b, 0, 9, 1), 0);
	KS_CHECK(fxBlockHolds(f.b, 0, 0, oldByte(9)));
	KS_CHECK_EQ(ks_proc_run(f.proc, dirty, &c), 0);
	KS_CHECK_EQ(c.block, QU_NO_DIRTY_BLOCK);
	KS_CHECK_EQ(atomic_read(&f.b->curCBs), 0);
	/* A block number that cannot be stored. */
	ks_user_fault_add((unsigned long)&c.block, 4);
	KS_CHECK_EQ(ks_proc_run(f.proc, dirty, &c), -EFAULT);
	ks_user_fault_clear();
	vfree(map);
	tearDown(&f);
}
