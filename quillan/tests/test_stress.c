/*
 * The whole module under load: writer threads stamp blocks of a mounted
 * file system while full backups run one after another through the
 * device, as the agent runs them.  Seeded and bounded in time; its speed
 * is not asserted.
 *
 * Writes are direct or (every eighth block) buffered until the next flush,
 * sync or freeze.
 *
 * What must hold: every block a backup is handed equals the image the
 * file system had at the snapshot's freeze; each change map taken over
 * by a snapshot holds every block written since the previous snapshot;
 * and in the end the device holds the last write of every block.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/jiffies.h>
#include <linux/delay.h>
#include <linux/sched.h>

#define BS 4096
#define NB 1024			/* file-system blocks */
#define RUN 256			/* blocks per read, one region's worth */
#define WRITERS 3
#define SECONDS 2

struct stress {
	struct fx_disk d;
	struct ks_fs *fs;
	volatile int stop;
	atomic_t seq;			/* orders writes and snapshots */
	struct semaphore blockSem[NB];	/* held while a block is written and noted */
	u32 last[NB];			/* stamp of the last write, 0 for none */
	u32 doneStart[NB];		/* stamp and end of the last completed write */
	u32 doneEnd[NB];
};

/* The next stamp (the stand-in's atomic: 2.6.8 has no atomic_inc_return). */
#define nextSeq(s) ks_atomic_add_return(1, &(s)->seq)

static u32 next_rand(unsigned long long *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return (u32)*s;
}

/* A block's contents: its number and stamp, then the stamp's low byte. */
static void stamp(unsigned char *buf, u32 block, u32 seq)
{
	memset(buf, (unsigned char)seq, BS);
	memcpy(buf, &block, 4);
	memcpy(buf + 4, &seq, 4);
}

static u32 stampOf(const unsigned char *buf)
{
	u32 seq;

	memcpy(&seq, buf + 4, 4);
	return seq;
}

struct writer {
	struct stress *s;
	unsigned long long rnd;
	unsigned long writes;
};

static int writeLoop(void *arg)
{
	struct writer *w = arg;
	struct stress *s = w->s;
	unsigned char *buf = vmalloc(3 * BS);

	while (!s->stop) {
		u32 n = next_rand(&w->rnd) % NB, len = 1 + next_rand(&w->rnd) % 3, i, seq;
		int flags = 0;

		/*
		 * Every eighth block is written buffered only: the file system
		 * flushes an older buffered version without ordering it against
		 * a direct write of the same block, as a real one would not.
		 */
		if (n % 8 == 7) {
			flags = KS_FS_BUFFERED;
			len = 1;
		} else if (n % 8 + len > 7) {
			len = 7 - n % 8;
		}
		for (i = 0; i < len; i++)
			down(&s->blockSem[n + i]);
		seq = nextSeq(s);
		for (i = 0; i < len; i++)
			stamp(buf + i * BS, n + i, seq);
		if (ks_fs_write(s->fs, n, buf, len, flags))
			kst_fail(__FILE__, __LINE__, "write of block %u failed", n);
		for (i = 0; i < len; i++) {
			s->last[n + i] = seq;
			s->doneStart[n + i] = seq;
			s->doneEnd[n + i] = nextSeq(s);
			up(&s->blockSem[n + i]);
		}
		w->writes++;
		if (next_rand(&w->rnd) % 8 == 0)
			msleep(1);
	}
	vfree(buf);
	return 0;
}

/* One backup's agent. */
struct agent {
	struct fx_agent a;
	unsigned long block, cache;
	unsigned char *golden;
	unsigned char *inMap;		/* the loaded map, one byte a block */
	unsigned char *handedOut;
	unsigned char buf[BS];
	long handed;
};

/* The block at region index i equals the snapshot's. */
static void checkBlock(struct agent *g, unsigned long region, u32 i, u32 block)
{
	if (ks_user_read(g->a.proc, region + (unsigned long)i * BS, g->buf, BS))
		kst_fail(__FILE__, __LINE__, "region of block %u unreadable", block);
	else if (memcmp(g->buf, g->golden + (unsigned long)block * BS, BS))
		kst_fail(__FILE__, __LINE__, "block %u: stamp %u handed out, the snapshot had %u", block,
			 stampOf(g->buf), stampOf(g->golden + (unsigned long)block * BS));
	g->handed++;
}

static void drainDirty(struct agent *g)
{
	u32 block;

	for (;;) {
		KS_CHECK_EQ(fxCmdDirty(&g->a, &block), 0);
		if (block == QU_NO_DIRTY_BLOCK)
			return;
		KS_REQUIRE(block < NB && g->inMap[block] && !g->handedOut[block]);
		KS_CHECK_EQ(fxCmdRead(&g->a, block, 1, g->cache), 0);
		checkBlock(g, g->cache, 0, block);
		g->handedOut[block] = 1;
	}
}

KS_TEST(stress_backups_under_writes)
{
	struct stress *s = vmalloc(sizeof(*s));
	struct writer w[WRITERS];
	struct task_struct *t[WRITERS];
	struct agent *g = vmalloc(sizeof(*g));
	unsigned long long rnd = 0x5eed5eedULL;
	unsigned long end = jiffies + SECONDS * HZ;
	u32 *startCopy = vmalloc(NB * 4), *endCopy = vmalloc(NB * 4), prevSnapDone = 0;
	unsigned char *map = vmalloc(NB / 8), *changes = vmalloc(NB / 8), *dev = vmalloc(BS);
	AutoMapState ams;
	int i, backups = 0, haveMap = 0, earlyCloses = 0;
	unsigned long writes = 0;
	u32 n;

	memset(s, 0, sizeof(*s));
	memset(g, 0, sizeof(*g));
	g->golden = vmalloc(NB * BS);
	g->inMap = vmalloc(NB);
	g->handedOut = vmalloc(NB);
	for (n = 0; n < NB; n++)
		sema_init(&s->blockSem[n], 1);
	fxModuleLoad();
	fxDiskNew(&s->d, 1 << 20);
	fxPartition(&s->d, 1, 2048, NB * (BS / 512));
	s->fs = fxMount(&s->d, 1, BS);
	for (i = 0; i < WRITERS; i++) {
		w[i].s = s;
		w[i].rnd = 1000 + i;
		w[i].writes = 0;
		t[i] = ks_thread_start(writeLoop, &w[i], "writer");
	}

	while (time_before(jiffies, end) || backups < 3) {
		u32 mark, snapDone, start;
		int closeEarly = next_rand(&rnd) % 4 == 0, runs = 0;
		size_t glen;
		State st;

		KS_REQUIRE(fxOpen(&g->a) >= 0);
		KS_CHECK_EQ(fxCmdStart(&g->a, s->d.dev[1], NB, NB), 0);
		KS_CHECK_EQ(fxCmdAutoMapState(&g->a, &ams), 0);
		/* The change map stays in sync from one backup to the next. */
		KS_CHECK_EQ(ams.state, backups ? 1 : 0);
		KS_REQUIRE(fxMap(&g->a, RUN * BS, &g->block) == 0);
		KS_REQUIRE(fxMap(&g->a, RUN * BS, &g->cache) == 0);
		KS_CHECK_EQ(fxIoctl(&g->a, doSync, NULL), 0);

		/* Which blocks were written, and when, up to the snapshot. */
		mark = nextSeq(s);
		for (n = 0; n < NB; n++) {
			down(&s->blockSem[n]);
			startCopy[n] = s->doneStart[n];
			endCopy[n] = s->doneEnd[n];
			up(&s->blockSem[n]);
		}
		KS_CHECK_EQ(fxCmdSnapShot(&g->a, ams.amsKey.key, 56), 0);
		snapDone = nextSeq(s);
		KS_CHECK_EQ(fxCmdState(&g->a, &st), 0);
		KS_REQUIRE(st.state == QU_STATE_SNAPSHOT);
		memcpy(g->golden, ks_fs_golden(s->fs, &glen), NB * BS);

		/* The change map: every block written after the last snapshot, before this one. */
		if (backups) {
			KS_CHECK_EQ(fxCmdGetAutoMap(&g->a, changes, NB), 0);
			for (n = 0; n < NB; n++)
				if (startCopy[n] > prevSnapDone && endCopy[n] < mark &&
				    !(changes[n / 8] & (1 << (n % 8))))
					kst_fail(__FILE__, __LINE__, "block %u written at %u is not in the change map", n,
						 startCopy[n]);
			haveMap++;
		}
		/* The file system's own metadata, read before the map is loaded. */
		KS_CHECK_EQ(fxCmdRead(&g->a, 0, 8, g->block), 0);
		for (n = 0; n < 8; n++)
			checkBlock(g, g->block, n, n);

		memset(map, 0, NB / 8);
		for (n = 0; n < NB; n++) {
			g->inMap[n] = next_rand(&rnd) % 4 != 0;
			g->handedOut[n] = 0;
			if (g->inMap[n])
				map[n / 8] |= 1 << (n % 8);
		}
		KS_CHECK_EQ(fxCmdLoadMap(&g->a, map, NB), 0);
		KS_CHECK_EQ(fxCmdState(&g->a, &st), 0);
		KS_CHECK_EQ(st.state, QU_STATE_MAP_LOADED);

		for (start = 0; start < NB; start += RUN, runs++) {
			if (closeEarly && runs == 2) {
				earlyCloses++;
				break;
			}
			KS_CHECK_EQ(fxCmdRead(&g->a, start, RUN, g->block), 0);
			for (n = start; n < start + RUN; n++) {
				if (g->inMap[n] && !g->handedOut[n])
					checkBlock(g, g->block, n - start, n);
				g->handedOut[n] = 1;
			}
			drainDirty(g);
		}
		if (!closeEarly)
			drainDirty(g);
		prevSnapDone = snapDone;
		fxClose(&g->a);
		backups++;
	}

	s->stop = 1;
	for (i = 0; i < WRITERS; i++) {
		ks_thread_join(t[i]);
		writes += w[i].writes;
	}
	KS_CHECK_EQ(ks_fs_flush(s->fs), 0);
	for (n = 0; n < NB; n++) {
		ks_disk_read(s->d.disk, (2048ULL + n * (BS / 512)) << 9, dev, BS);
		if (s->last[n] && stampOf(dev) != s->last[n])
			kst_fail(__FILE__, __LINE__, "block %u holds stamp %u, its last write was %u", n, stampOf(dev),
				 s->last[n]);
	}
	KS_CHECK(haveMap >= 2);
	KS_CHECK(g->handed > 0);
	printk(KERN_INFO "stress: %d backups (%d closed early), %ld blocks handed out, %lu writes\n", backups,
	       earlyCloses, g->handed, writes);
	fxModuleUnload();
	fxDiskFree(&s->d);
	vfree(g->golden);
	vfree(g->inMap);
	vfree(g->handedOut);
	vfree(g);
	vfree(s);
	vfree(startCopy);
	vfree(endCopy);
	vfree(map);
	vfree(changes);
	vfree(dev);
}
