/*
 * The backup session: the snapshot's automap cases, one backup in the
 * whole system, ending a session in every state, and the statistics.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/sched.h>

#define BS 4096
#define PBLOCKS 2048
#define FS_BLOCKS 2000

struct ses_fx {
	struct fx_disk d;
	struct ks_fs *fs;
	struct fx_agent a;
};

static void setUp(struct ses_fx *f)
{
	memset(f, 0, sizeof(*f));
	fxModuleLoad();
	fxDiskNew(&f->d, 1 << 20);
	fxPartition(&f->d, 1, 2048, PBLOCKS * 8);
	fxPartition(&f->d, 2, 40960, PBLOCKS * 8);
	f->fs = fxMount(&f->d, 1, BS);
}

static void tearDown(struct ses_fx *f)
{
	fxClose(&f->a);
	/* Change maps outlive sessions: the unload ends them while their disks exist. */
	fxModuleUnload();
	fxDiskFree(&f->d);
}

/*
 * Writes a block through the file system and returns once a session's
 * kbackupd has settled what it held: it passes a held write on before it
 * marks the block settled, so the write alone can return first (and a
 * read in between would read the block from disk too).
 */
static int fsWrite(struct ses_fx *f, u32 block, unsigned char v)
{
	unsigned char buf[BS];
	int ret;

	memset(buf, v, BS);
	ret = ks_fs_write(f->fs, block, buf, 1, 0);
	if (activeSession)
		waitForMRs(activeSession);
	return ret;
}

static AutoMapSession *device1AMS(void)
{
	return amList[8 * 256 + 1];
}

/* What the device's change map is before the backup of a row. */
#define PREP_NONE 0
#define PREP_IN_SYNC 1
#define PREP_OUT_OF_SYNC 2

/* What the row's snapshot leaves. */
#define AFTER_NONE 0		/* no automap session */
#define AFTER_NEW 1		/* a new one, in sync, with a new key; no change map for the session */
#define AFTER_TAKEN 2		/* the old one renewed: its change map handed to the session */
#define AFTER_UNCHANGED 3	/* refused: the old one as it was */

KS_TEST(snapshot_automap_cases)
{
	static const struct {
		const char *what;
		int prep, noStart, noLoad, otherKey, resized;
		long ret;
		u32 state;
		int after;
		const char *log;
	} rows[] = {
		{ "none, noStart", PREP_NONE, 1, 0, 0, 0, 0, 4, AFTER_NONE, NULL },
		{ "none", PREP_NONE, 0, 0, 0, 0, 0, 4, AFTER_NEW, NULL },
		{ "in sync, noStart", PREP_IN_SYNC, 1, 0, 0, 0, 0, 4, AFTER_NONE, NULL },
		{ "not in sync", PREP_OUT_OF_SYNC, 0, 0, 0, 0, 0, 4, AFTER_NEW, NULL },
		{ "in sync, noLoad", PREP_IN_SYNC, 0, 1, 0, 0, 0, 4, AFTER_NEW, NULL },
		{ "in sync, another key", PREP_IN_SYNC, 0, 0, 1, 0, 0, 2, AFTER_UNCHANGED,
		  "<3>ioctlSnapShot: session key mismatch" },
		{ "in sync, resized", PREP_IN_SYNC, 0, 0, 0, 1, 0, 4, AFTER_NEW,
		  "<4>ioctlSnapShot: device resize detected, device has (2001) blocks and automap has (2000), resetting automap" },
		{ "in sync, same key", PREP_IN_SYNC, 0, 0, 0, 0, 0, 4, AFTER_TAKEN, NULL },
	};
	unsigned int r;

	for (r = 0; r < ARRAY_SIZE(rows); r++) {
		struct ses_fx f;
		AutoMapState before, after;
		AutoMapSession *old, *now;
		unsigned char key[56], ff[56], map[FS_BLOCKS / 8];
		State st;
		long ret;
		static const u32 seven[] = { 7 };

		setUp(&f);
		memset(&before, 0, sizeof(before));
		if (rows[r].prep != PREP_NONE) {
			KS_REQUIRE(fxOpen(&f.a) >= 0);
			KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 100), 0);
			KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
			KS_CHECK_EQ(fxCmdAutoMapState(&f.a, &before), 0);
			fxClose(&f.a);
			KS_CHECK_EQ(fsWrite(&f, 7, 0x70), 0);
			if (rows[r].prep == PREP_OUT_OF_SYNC)
				KS_CHECK_EQ(fsWrite(&f, FS_BLOCKS + 10, 0x71), 0);
		}
		old = device1AMS();
		memcpy(key, before.amsKey.key, 56);
		if (rows[r].otherKey)
			key[17] ^= 1;
		KS_REQUIRE(fxOpen(&f.a) >= 0);
		KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS + rows[r].resized, 100), 0);
		if (rows[r].noStart)
			KS_CHECK_EQ(fxIoctl(&f.a, doNoStartAutoMap, NULL), 0);
		if (rows[r].noLoad)
			KS_CHECK_EQ(fxIoctl(&f.a, doNoLoadFromAutoMap, NULL), 0);
		ks_printk_clear();
		ret = fxCmdSnapShot(&f.a, key, 56);
		KS_CHECK_EQ(fxCmdState(&f.a, &st), 0);
		KS_CHECK_EQ(fxCmdAutoMapState(&f.a, &after), 0);
		now = device1AMS();
		if (ret != rows[r].ret || st.state != rows[r].state)
			kst_fail(__FILE__, __LINE__, "%s: answered %ld in state %u", rows[r].what, ret, st.state);
		if (rows[r].log && !fxLogged(rows[r].log))
			kst_fail(__FILE__, __LINE__, "%s: no line \"%s\"", rows[r].what, rows[r].log);
		memset(ff, 0xff, sizeof(ff));
		switch (rows[r].after) {
		case AFTER_NONE:
			if (now || after.state != 0)
				kst_fail(__FILE__, __LINE__, "%s: an automap session is left", rows[r].what);
			break;
		case AFTER_UNCHANGED:
			if (now != old || memcmp(after.amsKey.key, before.amsKey.key, 56) || !fxMapEquals(&now->map, seven, 1))
				kst_fail(__FILE__, __LINE__, "%s: the automap session changed", rows[r].what);
			break;
		default:
			if (!now || after.state != 1 || !memcmp(after.amsKey.key, before.amsKey.key, 56) ||
			    !memcmp(after.amsKey.key, ff, 56) || !fxMapEquals(&now->map, NULL, 0)) {
				kst_fail(__FILE__, __LINE__, "%s: no fresh automap session", rows[r].what);
				break;
			}
			/* The change map gathered since the last snapshot goes to the session, once. */
			memset(map, 0, sizeof(map));
			ret = fxCmdGetAutoMap(&f.a, map, FS_BLOCKS + rows[r].resized);
			if (rows[r].after == AFTER_TAKEN) {
				KS_CHECK_EQ(ret, 0);
				KS_CHECK_EQ(map[0], 0x80);
				KS_CHECK_EQ(fxCmdGetAutoMap(&f.a, map, FS_BLOCKS), 2);
			} else {
				KS_CHECK_EQ(ret, 2);
				KS_CHECK(fxLogged("<3>ioctlGetAutoMap: backup error automap is NULL "));
			}
		}
		tearDown(&f);
	}
}

struct racer {
	struct fx_agent a;
	unsigned int dev;
	volatile int *go;
	long ret;
};

static int race(void *arg)
{
	struct racer *r = arg;

	while (!*r->go)
		cpu_relax();
	r->ret = fxCmdStart(&r->a, r->dev, FS_BLOCKS, 10);
	return 0;
}

KS_TEST(racing_starts_one_wins)
{
	struct ses_fx f;
	int round;

	setUp(&f);
	fxMount(&f.d, 2, BS);
	for (round = 0; round < 10; round++) {
		volatile int go = 0;
		struct racer r1, r2;
		struct task_struct *t1, *t2;
		State st;

		KS_REQUIRE(fxOpen(&r1.a) >= 0 && fxOpen(&r2.a) >= 0);
		r1.dev = f.d.dev[1];
		r2.dev = f.d.dev[2];
		r1.go = r2.go = &go;
		t1 = ks_thread_start(race, &r1, "agent1");
		t2 = ks_thread_start(race, &r2, "agent2");
		go = 1;
		ks_thread_join(t1);
		ks_thread_join(t2);
		if (!((r1.ret == 0 && r2.ret == 9) || (r1.ret == 9 && r2.ret == 0)))
			kst_fail(__FILE__, __LINE__, "round %d: %ld and %ld", round, r1.ret, r2.ret);
		KS_CHECK_EQ(fxCmdState(r1.ret ? &r1.a : &r2.a, &st), 0);
		KS_CHECK_EQ(st.state, QU_STATE_REFUSED);
		fxClose(&r1.a);
		fxClose(&r2.a);
	}
	tearDown(&f);
}

KS_TEST(one_backup_at_a_time)
{
	struct ses_fx f;
	struct fx_agent b, c;
	State st;

	setUp(&f);
	KS_REQUIRE(fxOpen(&f.a) >= 0 && fxOpen(&b) >= 0);
	/* A failed start keeps nothing: the file may try again, another file may start. */
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[2], FS_BLOCKS, 10), 8);
	KS_CHECK_EQ(fxCmdState(&f.a, &st), 0);
	KS_CHECK_EQ(st.state, QU_STATE_OPEN);
	KS_CHECK_EQ(fxCmdStart(&b, f.d.dev[1], FS_BLOCKS, 10), 0);
	fxClose(&b);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 10), 0);

	/* While it runs: another file is refused for good; closing it changes nothing. */
	KS_REQUIRE(fxOpen(&b) >= 0);
	KS_CHECK_EQ(fxCmdStart(&b, f.d.dev[1], FS_BLOCKS, 10), 9);
	KS_CHECK(fxLogged("<3>ioctlStartBackup: another backup operation is open can't start backup on device major=8 minor=1"));
	KS_CHECK_EQ(fxCmdState(&b, &st), 0);
	KS_CHECK_EQ(st.state, QU_STATE_REFUSED);
	KS_CHECK_EQ(fxCmdRead(&b, 0, 1, 0), 2);
	KS_REQUIRE(fxOpen(&c) >= 0);
	fxClose(&c);
	KS_REQUIRE(fxOpen(&c) >= 0);
	KS_CHECK_EQ(fxCmdStart(&c, f.d.dev[1], FS_BLOCKS, 10), 9);
	fxClose(&c);

	/* Its owner ends it; the refused file, not idle, gets 11 and keeps no one out. */
	fxClose(&f.a);
	KS_CHECK_EQ(fxCmdStart(&b, f.d.dev[1], FS_BLOCKS, 10), 11);
	KS_CHECK(fxLogged("<3>ioctlStartBackup: tried to start backup on device major=8 minor=1 that is already busy"));
	KS_REQUIRE(fxOpen(&c) >= 0);
	KS_CHECK_EQ(fxCmdStart(&c, f.d.dev[1], FS_BLOCKS, 10), 0);
	/* A second start on the running file: refused, and the file is marked so. */
	KS_CHECK_EQ(fxCmdStart(&c, f.d.dev[1], FS_BLOCKS, 10), 9);
	KS_CHECK_EQ(fxCmdState(&c, &st), 0);
	KS_CHECK_EQ(st.state, QU_STATE_REFUSED);
	fxClose(&c);
	fxClose(&b);
	tearDown(&f);
}

/* Ending a session in each state frees everything (the harness's leak check) and prints its statistics once started. */
KS_TEST(release_in_every_state)
{
	static const u32 states[] = { 0, 1, 2, 4, 6, 10, 12 };
	unsigned int r;

	for (r = 0; r < ARRAY_SIZE(states); r++) {
		struct ses_fx f;
		struct fx_agent other;
		unsigned long region;
		unsigned char *all = fxAllBlocks(FS_BLOCKS);
		State st;

		setUp(&f);
		KS_REQUIRE(fxOpen(&f.a) >= 0);
		switch (states[r]) {
		case 1:
			ks_fail_nth(KS_ALLOC_CACHE, 2);
			KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 10), 5);
			KS_CHECK(fxLogged("<3>ioctlStartBackup: kmem_cache_create failed during backup start major=8 minor=1"));
			break;
		case 12:
			KS_REQUIRE(fxOpen(&other) >= 0);
			KS_CHECK_EQ(fxCmdStart(&other, f.d.dev[1], FS_BLOCKS, 10), 0);
			KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 10), 9);
			break;
		case 0:
			break;
		default:
			KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, states[r] == 10 ? 0 : 10), 0);
			KS_CHECK_EQ(fxMap(&f.a, 256 * 4096, &region), 0);
			if (states[r] == 2)
				break;
			KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
			KS_CHECK_EQ(fsWrite(&f, 3, 0x33), 0);
			if (states[r] == 6)
				KS_CHECK_EQ(fxCmdLoadMap(&f.a, all, FS_BLOCKS), 0);
		}
		KS_CHECK_EQ(fxCmdState(&f.a, &st), 0);
		if (st.state != states[r])
			kst_fail(__FILE__, __LINE__, "state %u, want %u", st.state, states[r]);
		ks_printk_clear();
		fxClose(&f.a);
		/* A refused file never had a device. */
		KS_CHECK_EQ(fxLogged(states[r] == 12 ? "<6>closeBackup: backup finished device major=0 minor=0" :
				     "<6>closeBackup: backup finished device major=8 minor=1"), states[r] != 0);
		if (states[r] != 0)
			KS_CHECK(fxLogged("<6>printStats: current pages allocated: 0"));
		if (states[r] == 12)
			fxClose(&other);
		vfree(all);
		tearDown(&f);
	}
}

/* A full backup with the statistics at its end, the freeze window timed, the snapshot the golden image. */
KS_TEST(backup_statistics_and_freeze_window)
{
	struct ses_fx f;
	unsigned long region;
	unsigned char *all = fxAllBlocks(FS_BLOCKS), buf[BS];
	const unsigned char *golden;
	size_t glen;
	u32 i, dirty;

	setUp(&f);
	ks_clock_manual(1000, 999999500, 400);
	for (i = 0; i < 40; i++)
		KS_CHECK_EQ(fsWrite(&f, i, (unsigned char)(i + 1)), 0);
	KS_REQUIRE(fxOpen(&f.a) >= 0);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 100), 0);
	KS_CHECK_EQ(fxMap(&f.a, 256 * 4096, &region), 0);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
	KS_CHECK(fxLogged("<3>ioctlSnapShot: Going to freez: 8.1"));
	KS_CHECK_EQ(ks_fs_freezes(f.fs), 1);
	golden = ks_fs_golden(f.fs, &glen);
	KS_CHECK_EQ(fsWrite(&f, 5, 0xee), 0);
	KS_CHECK_EQ(fxCmdLoadMap(&f.a, all, FS_BLOCKS), 0);
	KS_CHECK_EQ(fxCmdDirty(&f.a, &dirty), 0);
	KS_CHECK_EQ(dirty, 5);
	KS_CHECK_EQ(fxCmdRead(&f.a, 0, 40, region), 0);
	for (i = 0; i < 40; i++) {
		KS_CHECK_EQ(ks_user_read(f.a.proc, region + i * BS, buf, BS), 0);
		if (memcmp(buf, golden + i * BS, BS))
			kst_fail(__FILE__, __LINE__, "block %u differs from the snapshot", i);
	}
	KS_CHECK_EQ(fxCmdDirty(&f.a, &dirty), 0);
	KS_CHECK_EQ(dirty, QU_NO_DIRTY_BLOCK);
	ks_printk_clear();
	fxClose(&f.a);
	ks_clock_real();
	KS_CHECK(fxLogged("<6>printStats: device: major(8) minor(1)"));
	KS_CHECK(fxLogged("<6>printStats: state: 7"));
	KS_CHECK(fxLogged("<6>printStats: block size: 4096"));
	KS_CHECK(fxLogged("<6>printStats: partition size (KB): 8192"));
	KS_CHECK(fxLogged("<6>printStats: file system size (blocks): 2000"));
	KS_CHECK(fxLogged("<6>printStats: total cached blocks: 1"));
	KS_CHECK(fxLogged("<6>printStats: current cached blocks: 0"));
	KS_CHECK(fxLogged("<6>printStats: total reads from disk: 39"));
	KS_CHECK(fxLogged("<6>printStats: total reads from cache: 1"));
	KS_CHECK(fxLogged("<6>printStats: partition start (sector): 2048"));
	KS_CHECK(fxLogged("<6>printStats: max buffer size in pages: 256"));
	KS_CHECK(fxLogged("<6>printStats: buffer pages allocated: 0"));
	/* The clock steps 400 ns a read, across a second: t0, then t1 after the freeze, t2 after the thaw. */
	KS_CHECK(fxLogged("<6>printStats: time to freeze in seconds: 0.000000400"));
	KS_CHECK(fxLogged("<6>printStats: time frozen in seconds: 0.000000800"));
	KS_CHECK_EQ(ks_printk_count_matching("<6>printStats: "), 26);
	vfree(all);
	tearDown(&f);
}

struct closer {
	struct fx_agent *a;
	volatile int done;
};

static int closeFile(void *arg)
{
	struct closer *c = arg;

	fxClose(c->a);
	c->done = 1;
	return 0;
}

/*
 * A hook deciding on a request holds activeSessionUsers for reading: the
 * end of the session waits for it, and holds nothing a hook needs while
 * it waits.
 */
KS_TEST(closing_waits_for_hooks_in_flight)
{
	struct ses_fx f;
	struct closer c;
	struct task_struct *t;
	Backup *b;

	setUp(&f);
	KS_REQUIRE(fxOpen(&f.a) >= 0);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 10), 0);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
	b = activeSession;
	KS_REQUIRE(b != NULL);
	down_read(&activeSessionUsers);		/* as a hook would */
	c.a = &f.a;
	c.done = 0;
	t = ks_thread_start(closeFile, &c, "closer");
	KS_REQUIRE(ks_task_wait_blocked(t, 5000) == 0);
	KS_CHECK(strcmp(ks_task_blocked_in(t), "down_write") == 0);
	KS_CHECK(!c.done);
	/* What the hook takes next is free, and the session is already ending. */
	KS_CHECK(down_read_trylock(&b->writers));
	KS_CHECK_EQ(b->state, QU_STATE_ENDING);
	up_read(&b->writers);
	up_read(&activeSessionUsers);
	ks_thread_join(t);
	KS_CHECK(c.done);
	KS_CHECK(activeSession == NULL);
	tearDown(&f);
}

/*
 * A device backed up without a change map, on a disk whose two other
 * partitions keep one: its queue stays hooked for all three after the
 * session, and the module's unload gives it back its own function (the
 * leak check fails on a queue left hooked).
 */
KS_TEST(unload_restores_a_queue_hooked_for_a_device_without_map)
{
	struct ses_fx f;
	struct fx_agent b;
	int p;

	setUp(&f);
	fxPartition(&f.d, 3, 81920, PBLOCKS * 8);
	fxMount(&f.d, 2, BS);
	fxMount(&f.d, 3, BS);
	for (p = 2; p <= 3; p++) {
		KS_REQUIRE(fxOpen(&b) >= 0);
		KS_CHECK_EQ(fxCmdStart(&b, f.d.dev[p], FS_BLOCKS, 10), 0);
		KS_CHECK_EQ(fxCmdSnapShot(&b, NULL, 56), 0);
		fxClose(&b);
	}
	KS_REQUIRE(fxOpen(&f.a) >= 0);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], FS_BLOCKS, 10), 0);
	KS_CHECK_EQ(fxIoctl(&f.a, doNoStartAutoMap, NULL), 0);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
	fxClose(&f.a);
	KS_CHECK(fxQueueFn(&f.d) == zovAMRF);
	KS_CHECK_EQ(fxListedDevices(fxQueue(&f.d)), 3);
	KS_CHECK_EQ(amList[8 * 256 + 2]->state, 1);
	fxModuleUnload();
	KS_CHECK(fxQueueFn(&f.d) == fxOwnFn(&f.d));
	KS_CHECK_EQ(fxListedQueues(), 0);
	fxDiskFree(&f.d);
}
