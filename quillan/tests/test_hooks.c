/*
 * Hooked request queues: the list, the two hooks and their decisions,
 * the reaction to a caching failure, and giving every queue its own
 * function back.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/sched.h>
#include <linux/delay.h>

#define BS 4096
#define SPB (BS / 512)

/* Two partitions of one disk, mounted, with a session each. */
struct hook_fx {
	struct fx_disk d;
	Backup *b1, *b2;
	AutoMapSession *ams1, *ams2;
};

static void setUp(struct hook_fx *f, u32 blocks1)
{
	memset(f, 0, sizeof(*f));
	fxDiskNew(&f->d, 1 << 20);
	fxPartition(&f->d, 1, 2048, 100000);
	fxPartition(&f->d, 2, 102400, 100000);
	fxMount(&f->d, 1, BS);
	fxMount(&f->d, 2, BS);
	f->b1 = fxSession(f->d.dev[1], blocks1);
	f->b2 = fxSession(f->d.dev[2], 12500);
}

/* Both partitions tracked, in sync. */
static void track(struct hook_fx *f, int which)
{
	if (which & 1) {
		newAMS(f->b1, &f->ams1);
		f->ams1->state = 1;
	}
	if (which & 2) {
		newAMS(f->b2, &f->ams2);
		f->ams2->state = 1;
	}
}

static void tearDown(struct hook_fx *f)
{
	closeAllAMS();
	restoreAllQueues();
	fxSessionFree(f->b1);
	fxSessionFree(f->b2);
	fxDiskFree(&f->d);
}

KS_TEST(hooks_partitions_share_one_queue_entry)
{
	struct hook_fx f;
	struct request_queue *q;
	static const u32 five[] = { 5 }, seven[] = { 7, 8 };
	char buf[BS];

	setUp(&f, 1000);
	q = fxQueue(&f.d);
	track(&f, 3);
	KS_CHECK_EQ(setMRF(f.b1, zovAMRF), 0);
	KS_CHECK_EQ(setMRF(f.b2, zovAMRF), 0);
	KS_CHECK(fxQueueFn(&f.d) == zovAMRF);
	KS_CHECK_EQ(fxListedQueues(), 1);
	KS_CHECK_EQ(fxListedDevices(q), 2);
	KS_CHECK(getRealMRF(q) == fxOwnFn(&f.d));
	/* Hooking again adds nothing. */
	KS_CHECK_EQ(setMRF(f.b1, zovAMRF), 0);
	KS_CHECK_EQ(fxListedDevices(q), 2);

	/* Each write lands in its own device's map; reads in none. */
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[1], BS, 5, 1, 0x11), 0);
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[2], BS, 7, 2, 0x22), 0);
	KS_CHECK_EQ(fxReadBlocks(f.d.dev[1], BS, 9, 1, buf), 0);
	KS_CHECK(fxMapEquals(&f.ams1->map, five, 1));
	KS_CHECK(fxMapEquals(&f.ams2->map, seven, 2));
	KS_CHECK_EQ(buf[0], 0);

	/* A write past the first device's map (1000 blocks) puts it out of sync. */
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[1], BS, 1000, 1, 0x33), 0);
	KS_CHECK_EQ(f.ams1->state, 0);
	KS_CHECK_EQ(f.ams2->state, 1);

	/* Unhooking: the queue keeps its hook while a device is left. */
	KS_CHECK_EQ(closeAMS(f.b1), 0);
	KS_CHECK(fxQueueFn(&f.d) == zovAMRF);
	KS_CHECK_EQ(fxListedDevices(q), 1);
	KS_CHECK_EQ(closeAMS(f.b2), 0);
	KS_CHECK(fxQueueFn(&f.d) == fxOwnFn(&f.d));
	KS_CHECK_EQ(fxListedQueues(), 0);
	tearDown(&f);
}

KS_TEST(hooks_caching_failure_reactions)
{
	struct hook_fx f;
	struct request_queue *q;

	/* No other device tracked: the queue's own function is back, every map out of sync. */
	setUp(&f, 12500);
	q = fxQueue(&f.d);
	track(&f, 1);
	setMRF(f.b1, zovMRF);
	errorAMS(f.b1);
	KS_CHECK(fxQueueFn(&f.d) == fxOwnFn(&f.d));
	KS_CHECK_EQ(fxListedQueues(), 0);
	KS_CHECK_EQ(f.ams1->state, 0);
	tearDown(&f);

	/* Another device of the queue still tracks: the automap-only hook. */
	setUp(&f, 12500);
	q = fxQueue(&f.d);
	track(&f, 3);
	setMRF(f.b2, zovAMRF);
	setMRF(f.b1, zovMRF);
	errorAMS(f.b1);
	KS_CHECK(fxQueueFn(&f.d) == zovAMRF);
	KS_CHECK_EQ(f.ams1->state, 0);
	KS_CHECK_EQ(f.ams2->state, 1);
	KS_CHECK_EQ(countQueueAMS(q), 2);
	tearDown(&f);

	/* The failing device has none, the other has one: the automap-only hook too. */
	setUp(&f, 12500);
	track(&f, 2);
	setMRF(f.b2, zovAMRF);
	setMRF(f.b1, zovMRF);
	errorAMS(f.b1);
	KS_CHECK(fxQueueFn(&f.d) == zovAMRF);
	KS_CHECK_EQ(f.ams2->state, 1);
	tearDown(&f);

	ks_printk_clear();
	unsetQueueMRFAMS(NULL);
	KS_CHECK(fxLogged("<3>unsetQueueMRFAMS: Could not unset MRFS for request queue because queue was null."));
	KS_CHECK_EQ(countQueueAMS(NULL), 0);
	KS_CHECK(getRealMRF(NULL) == NULL);
	KS_CHECK(fxLogged("<4>getRealMRF: Can't get MRF on NULL queue."));
}

/* Module unload gives every queue its own function back, whatever its maps did. */
KS_TEST(hooks_every_queue_restored_at_unload)
{
	struct hook_fx f;
	struct request_queue *q;

	setUp(&f, 12500);
	q = fxQueue(&f.d);
	track(&f, 2);
	setMRF(f.b2, zovAMRF);
	setMRF(f.b1, zovMRF);	/* a backed-up device without a change map */
	closeAllAMS();
	/* Its device is still listed: the hook stays. */
	KS_CHECK(fxQueueFn(&f.d) == zovMRF);
	KS_CHECK_EQ(fxListedDevices(q), 1);
	restoreAllQueues();
	waitForHooks();
	KS_CHECK(fxQueueFn(&f.d) == fxOwnFn(&f.d));
	KS_CHECK_EQ(fxListedQueues(), 0);
	tearDown(&f);

	/* Destroying the change maps while a backup runs leaves the backup's hook. */
	setUp(&f, 12500);
	q = fxQueue(&f.d);
	track(&f, 1);
	setMRF(f.b1, zovMRF);
	activeSession = f.b1;
	closeAllAMS();
	KS_CHECK(fxQueueFn(&f.d) == zovMRF);
	KS_CHECK_EQ(fxListedDevices(q), 1);
	activeSession = NULL;
	tearDown(&f);
}

/* ---- the backup hook's decisions, with the test draining the FIFO as kbackupd would ---- */

static void drain(Backup *b)
{
	MakeRequest *mr;

	while ((mr = getTopMR(b)) != NULL) {
		callRealMRF(b, mr->bio);
		closeMR(mr);
		atomic_dec(&b->mrInQueue);
	}
}

/* Submits one request of n blocks at block of dev: queued by the hook or not. */
static int queued(Backup *b, unsigned int dev, int rw, u32 block, u32 n, u32 *first, u32 *last)
{
	void *buf = vmalloc(n * BS);
	struct ks_io *io;
	int held, before = atomic_read(&b->mrInQueue);

	memset(buf, 0x5c, n * BS);
	io = ks_bio_submit(dev, rw, (unsigned long long)block * SPB, buf, n * BS);
	held = atomic_read(&b->mrInQueue) - before;
	if (held && first) {
		*first = b->mrTail->startBN;
		*last = b->mrTail->endBN;
	}
	if (held)
		KS_CHECK(!ks_io_done(io));
	drain(b);
	KS_CHECK_EQ(ks_io_wait(io), 0);
	vfree(buf);
	return held;
}

KS_TEST(hooks_backup_hook_holds_back_unsettled_blocks)
{
	struct hook_fx f;
	Backup *b;
	u32 pages, first = 0, last = 0;
	static const u32 ten[] = { 10 }, other[] = { 3 };

	setUp(&f, 12500);
	b = f.b1;
	track(&f, 3);
	KS_REQUIRE(newBlockMap(&b->cacheMap, 12500, NULL, 1, &pages) == 0);
	setMRF(f.b2, zovAMRF);
	setMRF(b, zovMRF);
	activeSession = b;

	/* Before the switch (state 2) nothing is held; writes are still recorded. */
	b->state = QU_STATE_STARTED;
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_WRITE, 10, 1, NULL, NULL), 0);
	KS_CHECK(fxMapEquals(&f.ams1->map, ten, 1));

	b->state = QU_STATE_SNAPSHOT;
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_WRITE, 10, 1, &first, &last), 1);
	KS_CHECK_EQ(first, 10);
	KS_CHECK_EQ(last, 10);
	/* A read over an unsettled block waits behind the writes; a read-ahead never does. */
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_READ, 11, 1, NULL, NULL), 1);
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_READA, 11, 1, NULL, NULL), 0);
	/* Settled blocks pass; a write that spans both is held once with its whole range. */
	setBlock(&b->cacheMap, 20);
	setBlock(&b->cacheMap, 21);
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_WRITE, 20, 2, NULL, NULL), 0);
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_WRITE, 20, 4, &first, &last), 1);
	KS_CHECK_EQ(first, 20);
	KS_CHECK_EQ(last, 23);
	/* The other partition of the disk passes and keeps its own map. */
	KS_CHECK_EQ(queued(b, f.d.dev[2], KS_WRITE, 3, 1, NULL, NULL), 0);
	KS_CHECK(fxMapEquals(&f.ams2->map, other, 1));

	/* With the map loaded, blocks the backup does not read need nothing. */
	KS_REQUIRE(newBlockMap(&b->blockMap, 12500, NULL, 1, &pages) == 0);
	setBlock(&b->blockMap, 40);
	b->state = QU_STATE_MAP_LOADED;
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_WRITE, 41, 1, NULL, NULL), 0);
	KS_CHECK_EQ(queued(b, f.d.dev[1], KS_WRITE, 40, 1, NULL, NULL), 1);

	activeSession = NULL;
	tearDown(&f);
}

/* No memory for a request record: state 13, the device's interception ends, the write still lands. */
KS_TEST(hooks_request_record_failure_passes_the_write)
{
	struct hook_fx f;
	struct ks_fault_rule rule;
	unsigned char buf[BS];
	unsigned long injected = ks_injected_failures();
	u32 pages;

	setUp(&f, 12500);
	track(&f, 1);
	KS_REQUIRE(newBlockMap(&f.b1->cacheMap, 12500, NULL, 1, &pages) == 0);
	setMRF(f.b1, zovMRF);
	activeSession = f.b1;
	f.b1->state = QU_STATE_SNAPSHOT;

	memset(&rule, 0, sizeof(rule));
	rule.kinds = KS_ALLOC_KMALLOC;
	rule.file = "zovintercept.c";
	rule.gfp_mask = 0xffffu;
	rule.gfp_value = GFP_NOIO;
	rule.times = 1;
	ks_fault_add(&rule);
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[1], BS, 12, 1, 0x6d), 0);
	KS_CHECK_EQ(ks_injected_failures(), injected + 1);
	KS_CHECK_EQ(f.b1->state, QU_STATE_REQUEST_NOMEM);
	KS_CHECK_EQ(atomic_read(&f.b1->mrInQueue), 0);
	KS_CHECK(fxQueueFn(&f.d) == fxOwnFn(&f.d));
	KS_CHECK_EQ(f.ams1->state, 0);
	ks_disk_read(f.d.disk, (2048ULL + 12 * SPB) * 512, buf, BS);
	KS_CHECK_EQ(buf[0], 0x6d);
	KS_CHECK_EQ(buf[BS - 1], 0x6d);

	activeSession = NULL;
	tearDown(&f);
}

/* A hook that finds no function to pass a request to ends it with an error instead of losing it. */
KS_TEST(hooks_no_real_function_ends_the_request)
{
	struct hook_fx f;
	struct request_queue *q;
	unsigned long flags;

	setUp(&f, 12500);
	q = fxQueue(&f.d);
	/* Hooked behind the list's back: nothing records the real function. */
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = zovAMRF;
	spin_unlock_irqrestore(q->queue_lock, flags);
	ks_printk_clear();
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[1], BS, 3, 1, 0x44), -EIO);
	KS_CHECK(fxLogged("<2>zovAMRF: request intercepted for unknown device major=8 realMRF="));
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = fxOwnFn(&f.d);
	spin_unlock_irqrestore(q->queue_lock, flags);
	tearDown(&f);
}

#if ZOV_PARTITIONS_UNDER_BD_MUTEX
#include <linux/mutex.h>

/*
 * Another task holds the whole disk's bd_mutex (an open, a close, a BLKPG
 * of some other partition) while writes to both partitions go through the
 * hook: they pass without waiting for it and each lands in its own
 * partition's map.  The holder lets go after 5 s at the latest, so a hook
 * that waited for the mutex fails the test instead of hanging it.
 */
static struct block_device *heldWhole;
static volatile int mutexHeld, mutexRelease;

static int holdWholeDiskMutex(void *unused)
{
	int i;

	(void)unused;
	mutex_lock(&heldWhole->bd_mutex);
	mutexHeld = 1;
	for (i = 0; i < 5000 && !mutexRelease; i++)
		msleep(1);
	mutexHeld = 0;
	mutex_unlock(&heldWhole->bd_mutex);
	return 0;
}

KS_TEST(hooks_partition_lookup_while_another_task_holds_bd_mutex)
{
	struct hook_fx f;
	struct task_struct *t;
	static const u32 fiveSix[] = { 5, 6 }, seven[] = { 7, 8 };
	int i, heldThrough;

	setUp(&f, 1000);
	track(&f, 3);
	KS_CHECK_EQ(setMRF(f.b1, zovAMRF), 0);
	KS_CHECK_EQ(setMRF(f.b2, zovAMRF), 0);
	heldWhole = ks_bdev_open(f.d.dev[0]);
	KS_REQUIRE(heldWhole != NULL);
	mutexHeld = mutexRelease = 0;
	t = ks_thread_start(holdWholeDiskMutex, NULL, "bd_mutex holder");
	for (i = 0; i < 5000 && !mutexHeld; i++)
		msleep(1);
	KS_REQUIRE(mutexHeld);

	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[1], BS, 5, 1, 0x11), 0);
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[2], BS, 7, 2, 0x22), 0);
	heldThrough = mutexHeld;
	mutexRelease = 1;
	KS_CHECK_EQ(ks_thread_join(t), 0);
	KS_CHECK(heldThrough);

	/* With the mutex free the hook takes it and gives it back. */
	KS_CHECK_EQ(fxWriteBlocks(f.d.dev[1], BS, 6, 1, 0x33), 0);
	KS_CHECK(mutex_trylock(&heldWhole->bd_mutex));
	mutex_unlock(&heldWhole->bd_mutex);

	KS_CHECK(fxMapEquals(&f.ams1->map, fiveSix, 2));
	KS_CHECK(fxMapEquals(&f.ams2->map, seven, 2));
	ks_bdev_close(heldWhole);
	tearDown(&f);
}
#endif
