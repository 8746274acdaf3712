/*
 * Requests mapped to partitions and blocks, automap sessions in their
 * table, and the two automap commands.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>

/* A request as the hooks see it: the whole disk, an absolute sector. */
static struct bio *request(struct block_device *whole, sector_t sector, unsigned int size, int rw)
{
	/* Only the device, start sector, byte size and direction are set; no data page is attached, so
	   the bio only describes a request to the mapping functions, and each caller releases it with
	   bio_put. */
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	bio->bi_bdev = whole;
	bio->bi_sector = sector;
	bio->bi_size = size;
	bio->bi_rw = rw;
	return bio;
}

/* Worked row: "two blocks" with 4096-byte blocks has 8 sectors per block; sector 2048 + 8 is 8
   sectors into the partition, so block 1, and 8192 bytes end before sector offset 24, so the last
   block is (24 - 1) / 8 = 2. "Clamped at the end" starts at block 99998 / 8 = 12499 and runs past
   the 12500th block, so the result stops at 12499. */
KS_TEST(request_to_blocks_table)
{
	/* Partition [2048, 2048 + 100000) unless said; result -1 for none. */
	static const struct {
		const char *what;
		unsigned int blockSize;
		unsigned long start, len, sector;
		unsigned int size;
		long first, last;
	} rows[] = {
		{ "first block", 4096, 2048, 100000, 2048, 4096, 0, 0 },
		{ "two blocks", 4096, 2048, 100000, 2048 + 8, 8192, 1, 2 },
		{ "size not a multiple of 512", 4096, 2048, 100000, 2048, 4097, 0, 1 },
		{ "512-byte blocks", 512, 2048, 100000, 2048 + 5, 1024, 5, 6 },
		{ "1 KiB blocks, unaligned", 1024, 2048, 100000, 2048 + 3, 1024, 1, 2 },
		{ "partition edge: last block", 4096, 2048, 100000, 2048 + 99992, 4096, 12499, 12499 },
		{ "clamped at the end", 4096, 2048, 100000, 2048 + 99998, 8192, 12499, 12499 },
		{ "at the end", 4096, 2048, 100000, 2048 + 100000, 4096, -1, -1 },
		{ "wholly before the partition", 4096, 2048, 100000, 0, 4096, -1, -1 },
		{ "into the partition from before", 4096, 2048, 100000, 2040, 8192, 0, 0 },
		{ "size 0 (a flush)", 4096, 2048, 100000, 0, 0, -1, -1 },
		{ "size 0 inside", 4096, 2048, 100000, 4096, 0, -1, -1 },
		{ "whole disk", 1024, 0, 1 << 20, 0, 512, 0, 0 },
		{ "a large request", 4096, 0, 1 << 20, 8, 1 << 20, 1, 256 },
	};
	unsigned int r;

	for (r = 0; r < ARRAY_SIZE(rows); r++) {
		DiskInfo di;
		struct bio *bio = request(NULL, rows[r].sector, rows[r].size, WRITE);
		/* Sentinels, so a failure message shows whether BIOToBlockNumbers wrote the outputs at
		   all. */
		u32 first = 0xdead, last = 0xdead;
		int touched;

		memset(&di, 0, sizeof(di));
		di.partitionStart = rows[r].start;
		di.partitionLen = rows[r].len;
		di.blockSize = rows[r].blockSize;
		di.sectorsPerBlock = rows[r].blockSize / 512;
		/* Block sizes here are powers of two, so ffs gives the exact log2: 4096 gives 8 sectors,
		   ffs(8) = 4, shift 3. */
		di.sectorsPerBlockShift = ffs(di.sectorsPerBlock) - 1;
		touched = BIOToBlockNumbers(bio, &di, &first, &last);
		/* A negative expected first block means the row expects no block touched, and the outputs
		   are not compared. */
		if (rows[r].first < 0) {
			if (touched)
				kst_fail(__FILE__, __LINE__, "%s: touches %u-%u, want none", rows[r].what, first, last);
		} else if (!touched || first != rows[r].first || last != rows[r].last) {
			kst_fail(__FILE__, __LINE__, "%s: %d %u-%u, want %ld-%ld", rows[r].what, touched, first, last,
				 rows[r].first, rows[r].last);
		}
		bio_put(bio);
	}
}

/* Partition 1 covers [2048, 102048) and partition 3 covers [200000, 250000); a sector outside both
   maps to minor 0. The row at 249999 shows that the start sector decides, even though its 4096
   bytes run past the partition's end. */
KS_TEST(request_to_partition_table)
{
	static const struct {
		unsigned long sector;
		unsigned int minor;
	} rows[] = {
		{ 0, 0 }, { 2047, 0 }, { 2048, 1 }, { 102047, 1 }, { 102048, 0 },
		{ 200000, 3 }, { 249999, 3 }, { 250000, 0 }, { 500000, 0 },
	};
	struct fx_disk d;
	struct block_device *whole;
	unsigned int r;

	fxDiskNew(&d, 1 << 20);
	fxPartition(&d, 1, 2048, 100000);
	fxPartition(&d, 3, 200000, 50000);	/* partition 2 is absent */
	/* The requests carry the whole disk and absolute sectors, as the hooks see them, so the whole
	   disk is opened rather than a partition. */
	whole = ks_bdev_open(d.dev[0]);
	for (r = 0; r < ARRAY_SIZE(rows); r++) {
		struct bio *bio = request(whole, rows[r].sector, 4096, WRITE);

		if (BIOToMinor(bio) != rows[r].minor)
			kst_fail(__FILE__, __LINE__, "sector %lu: minor %u, want %u", rows[r].sector, BIOToMinor(bio),
				 rows[r].minor);
		bio_put(bio);
	}
	ks_bdev_close(whole);
	fxDiskFree(&d);
}

KS_TEST(automap_table_and_page_accounting)
{
	struct fx_disk d;
	Backup *b;
	AutoMapSession *ams = NULL;
	/* The count is global, so only the change from this value is checked. */
	u32 before = atomic_read(&curAllocAMPages);

	fxDiskNew(&d, 1 << 20);
	fxPartition(&d, 1, 2048, 600000);
	fxMount(&d, 1, 4096);
	b = fxSession(d.dev[1], 70000);
	KS_REQUIRE(b);
	/* The slot is major * 256 + minor, so (8, 1) is 2049; a minor of 256 or a major of 259 has no
	   slot and answers -1. */
	KS_CHECK_EQ(amListSlot(b->diskInfo.kdev), 8 * 256 + 1);
	KS_CHECK_EQ(amListSlot(MKDEV(259, 0)), -1);
	KS_CHECK_EQ(amListSlot(MKDEV(8, 256)), -1);

	KS_REQUIRE(newAMS(b, &ams) == 0);
	KS_CHECK(amList[8 * 256 + 1] == ams);
	KS_CHECK_EQ(ams->state, 0);
	KS_CHECK_EQ(ams->map.size, 70000);
	/* A 70000-bit map needs 8750 bytes, which is more than two 4096-byte pages, so three pages are
	   counted. */
	KS_CHECK_EQ(atomic_read(&curAllocAMPages), before + 3);
	KS_CHECK_EQ(closeAMS(b), 0);
	KS_CHECK(amList[8 * 256 + 1] == NULL);
	/* A second close finds no session for the device and answers 2. */
	KS_CHECK_EQ(closeAMS(b), 2);
	KS_CHECK_EQ(atomic_read(&curAllocAMPages), before);

	/* doUnload's and unload's sweep. */
	KS_REQUIRE(newAMS(b, NULL) == 0);
	closeAllAMS();
	KS_CHECK(amList[8 * 256 + 1] == NULL);
	KS_CHECK_EQ(atomic_read(&curAllocAMPages), before);

	/* A map that cannot be made: the message, the map's result, nothing kept. */
	ks_fail_nth(KS_ALLOC_PAGE, 2);
	KS_CHECK_EQ(newAMS(b, NULL), 5);
	KS_CHECK(fxLogged("<3>newAMS: failed to create new device map"));
	KS_CHECK(amList[8 * 256 + 1] == NULL);
	fxSessionFree(b);
	fxDiskFree(&d);
}

/* updateAM records the writes of an in-sync session only; past its map it falls out of sync. */
KS_TEST(automap_update_records_writes)
{
	struct fx_disk d;
	struct block_device *whole;
	Backup *b;
	AutoMapSession *ams;
	struct bio *bio;
	static const u32 written[] = { 3, 4, 5, 99 };

	fxDiskNew(&d, 1 << 20);
	fxPartition(&d, 2, 4096, 8 * 1000);
	fxMount(&d, 2, 4096);
	whole = ks_bdev_open(d.dev[0]);
	/* The partition holds 8000 sectors, or 1000 blocks of 4096 bytes, but the map has only 100
	   bits. */
	b = fxSession(d.dev[2], 100);		/* the map is shorter than the partition */
	KS_REQUIRE(b && newAMS(b, &ams) == 0);

	/* Not in sync yet (no snapshot): nothing recorded. */
	bio = request(whole, 4096 + 3 * 8, 4096, WRITE);
	updateAM(8, 2, bio);
	KS_CHECK(fxMapEquals(&ams->map, NULL, 0));
	ams->state = 1;
	/* With state 1 the same request grown to three blocks records blocks 3, 4 and 5. */
	bio->bi_size = 3 * 4096;
	updateAM(8, 2, bio);
	bio_put(bio);
	/* A 512-byte write one sector into block 99 still marks the whole block 99. */
	bio = request(whole, 4096 + 99 * 8 + 1, 512, WRITE);
	updateAM(8, 2, bio);
	/* Another device's write is not this map's. */
	updateAM(8, 1, bio);
	bio_put(bio);
	KS_CHECK(fxMapEquals(&ams->map, written, ARRAY_SIZE(written)));
	KS_CHECK_EQ(ams->state, 1);

	/* Blocks 99 to 101: two lie past the map, each logs. */
	bio = request(whole, 4096 + 99 * 8, 3 * 4096, WRITE);
	ks_printk_clear();
	updateAM(8, 2, bio);
	bio_put(bio);
	KS_CHECK_EQ(ams->state, 0);
	KS_CHECK_EQ(ks_printk_count_matching("<4>updateAM: device resize detected (block "), 2);
	KS_CHECK(fxLogged("<4>updateAM: device resize detected (block 100 in size 100) in automap update, automap not in sync"));
	closeAllAMS();
	fxSessionFree(b);
	ks_bdev_close(whole);
	fxDiskFree(&d);
}

/* Bundles one command's inputs and outputs, because ks_proc_run passes a single pointer; 64 bytes
   of bitmap hold the 300-bit map's 38 bytes. */
struct am_call {
	Backup *b;
	AutoMapState st;
	u32 len;
	UserBlockMap ubm;
	unsigned char bitmap[64];
};

/* Adapters with the signature ks_proc_run takes; each returns the command's answer. */
static int getState(void *arg)
{
	struct am_call *c = arg;

	return ioctlGetAutoMapState(c->b, &c->st, c->len);
}

static int getMap(void *arg)
{
	struct am_call *c = arg;

	return ioctlGetAutoMap(c->b, &c->ubm);
}

KS_TEST(automap_commands)
{
	struct fx_disk d;
	struct ks_proc *proc = ks_proc_new();
	struct am_call c;
	AutoMapSession *ams;
	unsigned char guard[76];
	u32 pages;

	fxDiskNew(&d, 1 << 20);
	fxPartition(&d, 1, 2048, 100000);
	fxMount(&d, 1, 1024);
	memset(&c, 0, sizeof(c));
	c.b = fxSession(d.dev[1], 300);
	KS_REQUIRE(c.b);

	/* No automap session: an all-zero record. */
	memset(&c.st, 0x77, sizeof(c.st));
	c.len = sizeof(c.st);
	KS_CHECK_EQ(ks_proc_run(proc, getState, &c), 0);
	memset(guard, 0, sizeof(guard));
	KS_CHECK(memcmp(&c.st, guard, sizeof(c.st)) == 0);

	KS_REQUIRE(newAMS(c.b, &ams) == 0);
	ams->state = 1;
	memset(ams->sessionKey.key, 0xA5, sizeof(ams->sessionKey.key));
	memset(&c.st, 0x77, sizeof(c.st));
	KS_CHECK_EQ(ks_proc_run(proc, getState, &c), 0);
	KS_CHECK_EQ(c.st.major, 8);
	KS_CHECK_EQ(c.st.minor, 1);
	KS_CHECK_EQ(c.st.state, 1);
	KS_CHECK_EQ(c.st.mapLen, 300);
	/* mapSize is the map in bytes: (300 + 7) / 8 = 38. */
	KS_CHECK_EQ(c.st.mapSize, 38);
	KS_CHECK_EQ(c.st.amsKey.key[55], 0xA5);

	/* A short len copies exactly that much. */
	memset(&c.st, 0x77, sizeof(c.st));
	/* Six bytes cover the 4-byte major and the two low bytes of minor; byte 6 keeps 0x77, proving
	   no more was copied. */
	c.len = 6;
	KS_CHECK_EQ(ks_proc_run(proc, getState, &c), 0);
	KS_CHECK_EQ(c.st.major, 8);
	KS_CHECK_EQ(((unsigned char *)&c.st)[4], 1);
	KS_CHECK_EQ(((unsigned char *)&c.st)[5], 0);
	KS_CHECK_EQ(((unsigned char *)&c.st)[6], 0x77);
	/* A fault on the record's first byte makes the copy-out answer 7. */
	ks_user_fault_add((unsigned long)&c.st, 1);
	c.len = sizeof(c.st);
	KS_CHECK_EQ(ks_proc_run(proc, getState, &c), 7);
	KS_CHECK(fxLogged("<3>ioctlGetAutoMapState: copy to user space failed"));
	ks_user_fault_clear();

	/* doGetAutoMap: only in state 4, only with the change map, only at its size. */
	c.ubm.map = c.bitmap;
	c.ubm.mapLen = 300;
	/* A started session has no change map loaded; the snapshot state then finds blockMap empty;
	   both answer 2. */
	c.b->state = QU_STATE_STARTED;
	KS_CHECK_EQ(ks_proc_run(proc, getMap, &c), 2);
	KS_CHECK(fxLogged("<3>ioctlGetAutoMap: backup error map not loaded "));
	c.b->state = QU_STATE_SNAPSHOT;
	KS_CHECK_EQ(ks_proc_run(proc, getMap, &c), 2);
	KS_CHECK(fxLogged("<3>ioctlGetAutoMap: backup error automap is NULL "));
	KS_REQUIRE(newBlockMap(&c.b->blockMap, 300, NULL, 1, &pages) == 0);
	zovCountPages(c.b, pages);
	/* Bit 9 is byte 1, bit 1 (0x02); bit 299 is byte 37, bit 3 (0x08). */
	setBlock(&c.b->blockMap, 9);
	setBlock(&c.b->blockMap, 299);
	/* A user length other than the kernel map's 300 bits is refused with 2. */
	c.ubm.mapLen = 301;
	KS_CHECK_EQ(ks_proc_run(proc, getMap, &c), 2);
	KS_CHECK(fxLogged("<3>ioctlGetAutoMap: backup error map size mismatch kernel map size=300 user map size=301"));
	c.ubm.mapLen = 300;
	ks_user_fault_add((unsigned long)c.bitmap, 1);
	KS_CHECK_EQ(ks_proc_run(proc, getMap, &c), 7);
	KS_CHECK(c.b->blockMap.map != NULL);	/* kept for another try */
	ks_user_fault_clear();
	/* A successful copy frees the map and returns its counted pages, so a further call finds no
	   map and answers 2. */
	KS_CHECK_EQ(ks_proc_run(proc, getMap, &c), 0);
	KS_CHECK_EQ(c.bitmap[1], 0x02);
	KS_CHECK_EQ(c.bitmap[37], 0x08);
	KS_CHECK(c.b->blockMap.map == NULL);
	KS_CHECK_EQ(atomic_read(&c.b->curAllocPages), 0);
	KS_CHECK_EQ(ks_proc_run(proc, getMap, &c), 2);

	closeAllAMS();
	fxSessionFree(c.b);
	ks_proc_exit(proc);
	fxDiskFree(&d);
}
