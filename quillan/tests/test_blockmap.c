/*
 * Page-backed block bitmaps and the counted users that guard them.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/highmem.h>
#include <linux/sched.h>
#include <linux/delay.h>

/* Fixed seed, so every run draws the same sequence. */
static unsigned long long rnd = 88172645463325252ULL;

/* Xorshift with shifts 13, 7 and 17 over 64 bits; the low 32 bits are returned. */
static u32 next_rand(void)
{
	rnd ^= rnd << 13;
	rnd ^= rnd >> 7;
	rnd ^= rnd << 17;
	return (u32)rnd;
}

/* The map's bytes as one string (the pages in order), numBytes long. */
static unsigned char *mapBytesOf(BlockMap *m)
{
	/* The caller frees the result with vfree. The last page may be partial: 4097 bytes copy 4096
	   from page 0 and 1 from page 1. */
	unsigned char *out = vmalloc(m->numBytes);
	u32 i;

	for (i = 0; i < numPagesInBlockMap(m); i++) {
		u32 len = m->numBytes - i * 4096 < 4096 ? m->numBytes - i * 4096 : 4096;

		memcpy(out + i * 4096, kmap(m->map[i]), len);
		kunmap(m->map[i]);
	}
	return out;
}

/* Bytes are (bits + 7) / 8 and pages are bytes rounded up to 4096: 3 * 32768 + 9 bits need 12290
   bytes, so four pages. */
KS_TEST(blockmap_sizes_pages_and_fill)
{
	static const struct {
		u32 bits, bytes, pages;
	} rows[] = {
		{ 1, 1, 1 },
		{ 32767, 4096, 1 },
		{ 32768, 4096, 1 },
		{ 32769, 4097, 2 },
		{ 3 * 32768 + 9, 3 * 4096 + 2, 4 },
	};
	unsigned int r;

	for (r = 0; r < ARRAY_SIZE(rows); r++) {
		BlockMap m;
		u32 pages = 0, gone = 0, n;
		unsigned char *bytes;

		KS_CHECK_EQ(newBlockMap(&m, rows[r].bits, NULL, 1, &pages), 0);
		KS_CHECK_EQ(pages, rows[r].pages);
		KS_CHECK_EQ(m.numBytes, rows[r].bytes);
		KS_CHECK_EQ(numPagesInBlockMap(&m), rows[r].pages);
		bytes = mapBytesOf(&m);
		for (n = 0; n < m.numBytes; n++)
			KS_CHECK_EQ(bytes[n], 0);
		vfree(bytes);
		/* The last bit is inside, the next one outside. */
		KS_CHECK_EQ(setBlock(&m, rows[r].bits - 1), 0);
		KS_CHECK_EQ(blockInMap(&m, rows[r].bits - 1), 1);
		/* Past the end, setBlock answers the block number, unSetBlock answers 1 and blockInMap
		   answers 0. */
		KS_CHECK_EQ(setBlock(&m, rows[r].bits), rows[r].bits);
		KS_CHECK_EQ(unSetBlock(&m, rows[r].bits), 1);
		KS_CHECK_EQ(blockInMap(&m, rows[r].bits), 0);
		closeBlockMap(&m, &gone);
		KS_CHECK_EQ(gone, rows[r].pages);

		/* Any fill but 1 sets every bit. */
		KS_CHECK_EQ(newBlockMap(&m, rows[r].bits, NULL, 0, &pages), 0);
		KS_CHECK_EQ(blockInMap(&m, 0), 1);
		KS_CHECK_EQ(blockInMap(&m, rows[r].bits - 1), 1);
		closeBlockMap(&m, &gone);
	}
}

KS_TEST(blockmap_refuses_zero_and_wrapping_sizes)
{
	/* Rounding bits up to bytes adds 7, which wraps a u32: 0xFFFFFFF9 + 7 is 0. */
	static const u32 bad[] = { 0, 0xFFFFFFF9U, 0xFFFFFFFFU };
	unsigned int r;

	for (r = 0; r < ARRAY_SIZE(bad); r++) {
		BlockMap m;
		u32 pages = 77;
		char line[80];

		ks_printk_clear();
		KS_CHECK_EQ(newBlockMap(&m, bad[r], NULL, 1, &pages), 2);
		snprintf(line, sizeof(line), "<3>newBlockMap: block size size=%u invalid", bad[r]);
		KS_CHECK(fxLogged(line));
	}
}

/* Random set, clear and test against a reference; the pages stay the user bitmap format. */
KS_TEST(blockmap_matches_reference_bitset)
{
	/* Not a multiple of 8, so the last byte is partial; indices up to bits + 50 also exercise the
	   out-of-range answers. */
	const u32 bits = 100003;
	BlockMap m;
	unsigned char *ref = vmalloc((bits + 7) / 8), *bytes;
	u32 pages, i;

	memset(ref, 0, (bits + 7) / 8);
	KS_REQUIRE(newBlockMap(&m, bits, NULL, 1, &pages) == 0);
	for (i = 0; i < 60000; i++) {
		u32 n = next_rand() % (bits + 50);
		int inside = n < bits;

		switch (next_rand() % 3) {
		case 0:
			KS_CHECK_EQ(setBlock(&m, n), inside ? 0 : n);
			if (inside)
				ref[n / 8] |= 1 << (n % 8);
			break;
		case 1:
			KS_CHECK_EQ(unSetBlock(&m, n), inside ? 0 : 1);
			if (inside)
				ref[n / 8] &= ~(1 << (n % 8));
			break;
		default:
			KS_CHECK_EQ(blockInMap(&m, n), inside ? (ref[n / 8] >> (n % 8)) & 1 : 0);
		}
	}
	bytes = mapBytesOf(&m);
	/* The pages must match the reference layout exactly: bit n is bit n % 8 of byte n / 8. */
	KS_CHECK(memcmp(bytes, ref, m.numBytes) == 0);
	vfree(bytes);
	vfree(ref);
	closeBlockMap(&m, &pages);
}

KS_TEST(blockmap_allocation_failures_free_everything)
{
	BlockMap m;
	u32 pages;

	/* The third page of four. */
	ks_fail_nth(KS_ALLOC_PAGE, 3);
	KS_CHECK_EQ(newBlockMap(&m, 4 * 32768, NULL, 1, &pages), 5);
	KS_CHECK(fxLogged("<3>newBlockMap: failed allocating page number (2) for block map"));
	KS_CHECK(fxLogged("<3>newBlockMap: Out of Memory Error."));
	KS_CHECK(m.map == NULL);

	ks_fail_nth(KS_ALLOC_VMALLOC, 1);
	KS_CHECK_EQ(newBlockMap(&m, 10, NULL, 1, &pages), 5);
	KS_CHECK(fxLogged("<3>newBlockMap: failed allocating (8) bytes of memory for block map page array"));
}

struct user_map {
	BlockMap m;
	unsigned char *data;
	u32 bits;
	int ret;
};

/* The answer goes into ret, because this adapter returns 0 whatever newBlockMap answers. */
static int loadFromUser(void *arg)
{
	struct user_map *u = arg;
	u32 pages;

	u->ret = newBlockMap(&u->m, u->bits, u->data, 1, &pages);
	return 0;
}

static int copyToUser(void *arg)
{
	struct user_map *u = arg;

	return copyBlockMapToUser(&u->m, u->data);
}

/* A map copied in from user memory and out again is the same bytes; a fault answers 6 or 7. */
KS_TEST(blockmap_user_copies)
{
	struct ks_proc *proc = ks_proc_new();
	struct user_map u;
	unsigned char *back;
	u32 i, pages;

	/* 65636 bits need 8205 bytes across three pages. */
	u.bits = 2 * 32768 + 100;
	u.data = vmalloc(3 * 4096);
	back = vmalloc(3 * 4096);
	for (i = 0; i < 3 * 4096; i++)
		u.data[i] = (unsigned char)next_rand();
	ks_proc_run(proc, loadFromUser, &u);
	KS_REQUIRE(u.ret == 0);
	/* Bit 65635 is bit 3 of byte 8204, that is 2 * 4096 + 12. */
	KS_CHECK_EQ(blockInMap(&u.m, 2 * 32768 + 99), (u.data[2 * 4096 + 12] >> 3) & 1);
	memcpy(back, u.data, 3 * 4096);
	/* Zeroed first, so equality afterwards proves the copy-out wrote the bytes. */
	memset(u.data, 0, 3 * 4096);
	KS_CHECK_EQ(ks_proc_run(proc, copyToUser, &u), 0);
	KS_CHECK(memcmp(u.data, back, u.m.numBytes) == 0);

	/* A fault in the second page of user memory. */
	ks_user_fault_add((unsigned long)u.data + 4096 + 10, 1);
	KS_CHECK_EQ(ks_proc_run(proc, copyToUser, &u), 7);
	KS_CHECK(fxLogged("<3>ioctlGetAutoMap: copy to user space failed data="));
	closeBlockMap(&u.m, &pages);
	ks_proc_run(proc, loadFromUser, &u);
	KS_CHECK_EQ(u.ret, 6);
	KS_CHECK(fxLogged("bytesCopied=4096 bytesInMap=8205"));
	KS_CHECK(u.m.map == NULL);
	ks_user_fault_clear();
	vfree(u.data);
	vfree(back);
	ks_proc_exit(proc);
}

/* ---- counted users with real threads ---- */

static BlockMap shared;
/* Volatile, so each thread's loop rereads the flags set by the other threads. */
static volatile int readerIn, readerRelease, writerIn, writerRelease;

static int holdReader(void *unused)
{
	zovReaderStart(&shared.users, &shared.usersLock);
	readerIn = 1;
	while (!readerRelease)
		msleep(1);	/* a reader may sleep */
	readerIn = 0;
	zovReaderEnd(&shared.users);
	return 0;
}

/* waitForBlockMapUsers returns holding the spinlock with the saved flags, which zovWriterEnd needs
   to release it. */
static int takeWriter(void *unused)
{
	unsigned long flags = waitForBlockMapUsers(&shared, 0);

	writerIn = 1;
	while (!writerRelease)
		udelay(100);	/* holds the spinlock: busy, never sleeps */
	writerIn = 0;
	zovWriterEnd(&shared.usersLock, flags);
	return 0;
}

/* Polls for up to about 5000 ms; callers check the flag afterwards. */
static void waitFor(volatile int *flag, int value)
{
	int i;

	for (i = 0; i < 5000 && *flag != value; i++)
		msleep(1);
}

KS_TEST(counted_users_writer_waits_for_readers_and_excludes_new_ones)
{
	struct task_struct *r, *w, *late;
	u32 pages;

	KS_REQUIRE(newBlockMap(&shared, 64, NULL, 1, &pages) == 0);
	readerIn = readerRelease = writerIn = writerRelease = 0;

	/* An active reader holds the writer off. */
	r = ks_thread_start(holdReader, NULL, "reader");
	waitFor(&readerIn, 1);
	KS_REQUIRE(readerIn);
	w = ks_thread_start(takeWriter, NULL, "writer");
	msleep(50);
	KS_CHECK_EQ(writerIn, 0);
	readerRelease = 1;
	ks_thread_join(r);
	waitFor(&writerIn, 1);
	KS_CHECK_EQ(writerIn, 1);

	/* The writer's turn keeps a new reader out until it ends. */
	readerRelease = 0;
	late = ks_thread_start(holdReader, NULL, "late reader");
	msleep(50);
	KS_CHECK_EQ(readerIn, 0);
	writerRelease = 1;
	ks_thread_join(w);
	waitFor(&readerIn, 1);
	KS_CHECK_EQ(readerIn, 1);
	readerRelease = 1;
	ks_thread_join(late);
	/* With no reader or writer active, users is back to 1. */
	KS_CHECK_EQ(atomic_read(&shared.users), 1);
	closeBlockMap(&shared, &pages);
}
