/*
 * The two read-only regions of a session: the rules of mmap, the page
 * supply (nopage before 2.6.26, fault from 2.6.26), a forked child's
 * copy, and freeing at unmap.
 */
#include "fixture.h"
#include <linux/string.h>

#define BS 4096

struct map_fx {
	struct fx_disk d;
	struct fx_agent a;
};

static unsigned char byteOf(u32 block)
{
	return (unsigned char)(block + 1);
}

static void setUp(struct map_fx *f)
{
	memset(f, 0, sizeof(*f));
	fxModuleLoad();
	fxDiskNew(&f->d, 1 << 20);
	fxPartition(&f->d, 1, 2048, 2048 * 8);
	fxMount(&f->d, 1, BS);
	fxFillBlocks(&f->d, 1, BS, 300, byteOf);
	KS_CHECK(fxOpen(&f->a) >= 0);
}

static void tearDown(struct map_fx *f)
{
	fxClose(&f->a);
	/* Change maps outlive sessions: the unload ends them while their disks exist. */
	fxModuleUnload();
	fxDiskFree(&f->d);
}

static long pagesHeld(void)
{
	struct ks_mem_counts c;

	ks_mem_counts(&c);
	return c.pages;
}

KS_TEST(mmap_rules)
{
	struct map_fx f;
	unsigned long addr[3];
	long before;

	setUp(&f);
	/* Before doStartBackup. */
	KS_CHECK_EQ(fxMap(&f.a, 4096, &addr[0]), -EINVAL);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 2048, 10), 0);
	/* Writable, shared, at an offset, too long. */
	KS_CHECK_EQ(ks_mmap(f.a.proc, f.a.fd, 4096, KS_PROT_READ | KS_PROT_WRITE, KS_MAP_PRIVATE, 0, &addr[0]), -EINVAL);
	KS_CHECK_EQ(ks_mmap(f.a.proc, f.a.fd, 4096, KS_PROT_READ, KS_MAP_SHARED, 0, &addr[0]), -EINVAL);
	KS_CHECK_EQ(ks_mmap(f.a.proc, f.a.fd, 4096, KS_PROT_READ, KS_MAP_PRIVATE, 1, &addr[0]), -EINVAL);
	KS_CHECK_EQ(fxMap(&f.a, 257 * 4096, &addr[0]), -EINVAL);

	/* A page that cannot be had: nothing kept, the slot still free. */
	before = pagesHeld();
	ks_fail_nth(KS_ALLOC_PAGE, 5);
	KS_CHECK_EQ(fxMap(&f.a, 8 * 4096, &addr[0]), -ENOMEM);
	KS_CHECK_EQ(pagesHeld(), before);

	/* Two regions, then no third. */
	KS_CHECK_EQ(fxMap(&f.a, 256 * 4096, &addr[0]), 0);
	KS_CHECK_EQ(fxMap(&f.a, 4 * 4096, &addr[1]), 0);
	KS_CHECK_EQ(fxMap(&f.a, 4096, &addr[2]), -EINVAL);
	KS_CHECK_EQ(pagesHeld(), before + 260);
	/* Unmapping frees a region and its slot. */
	KS_CHECK_EQ(ks_munmap(f.a.proc, addr[1], 4 * 4096), 0);
	KS_CHECK_EQ(pagesHeld(), before + 256);
	KS_CHECK_EQ(fxMap(&f.a, 2 * 4096, &addr[1]), 0);
	tearDown(&f);
}

/* What the agent and its forked child read: zeros before any read, then the blocks. */
KS_TEST(regions_serve_pages_to_the_agent_and_its_child)
{
	struct map_fx f;
	struct ks_proc *child;
	unsigned long block, cache;
	unsigned char buf[64];
	int i, zero = 1;

	setUp(&f);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 2048, 10), 0);
	KS_REQUIRE(fxMap(&f.a, 256 * 4096, &block) == 0);
	/* The child is forked between the two maps, as the agent does. */
	child = ks_proc_fork(f.a.proc);
	KS_REQUIRE(fxMap(&f.a, 2 * 4096, &cache) == 0);
	/* Fresh region pages hold no stale memory. */
	for (i = 0; i < 256; i++) {
		KS_CHECK_EQ(ks_user_read(f.a.proc, block + (unsigned long)i * 4096 + 4000, buf, 64), 0);
		zero &= buf[0] == 0 && buf[63] == 0;
	}
	KS_CHECK(zero);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
	KS_CHECK_EQ(fxCmdRead(&f.a, 10, 256, block), 0);
	KS_CHECK_EQ(fxCmdRead(&f.a, 200, 2, cache), 0);
	KS_CHECK_EQ(ks_user_read(f.a.proc, block + 5 * 4096, buf, 8), 0);
	KS_CHECK_EQ(buf[0], 16);
	KS_CHECK_EQ(ks_user_read(f.a.proc, cache + 4096, buf, 8), 0);
	KS_CHECK_EQ(buf[7], 202);
	/* The child's copy of the first region, served from slot 0. */
	KS_CHECK_EQ(ks_user_read(child, block + 255 * 4096, buf, 8), 0);
	KS_CHECK_EQ(buf[0], (unsigned char)(10 + 255 + 1));
	/* data must be a region's start. */
	KS_CHECK_EQ(fxCmdRead(&f.a, 0, 1, block + 4096), 2);
	ks_proc_exit(child);
	tearDown(&f);
}

/* A forked copy of the second region reaches slot 0's pages; past them is a bus error. */
KS_TEST(page_supply_beyond_the_region)
{
	struct map_fx f;
	struct ks_proc *child;
	unsigned long first, second;
	unsigned char buf[8];

	setUp(&f);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 2048, 10), 0);
	KS_REQUIRE(fxMap(&f.a, 2 * 4096, &first) == 0);
	KS_REQUIRE(fxMap(&f.a, 8 * 4096, &second) == 0);
	child = ks_proc_fork(f.a.proc);
	KS_CHECK_EQ(ks_user_read(child, second + 4096, buf, 8), 0);
	ks_printk_clear();
	KS_CHECK_EQ(ks_user_read(child, second + 5 * 4096, buf, 8), KS_SIGBUS);
	KS_CHECK(fxLogged("<4>zovVMnopage: Bad vm address"));
	/* The child's unmap closes nothing of the parent's. */
	KS_CHECK_EQ(ks_munmap(child, second, 8 * 4096), 0);
	KS_CHECK_EQ(ks_user_read(f.a.proc, second + 7 * 4096, buf, 8), 0);
	/* With slot 0 unmapped, a stray copy has nowhere to go. */
	KS_CHECK_EQ(ks_munmap(f.a.proc, first, 2 * 4096), 0);
	KS_CHECK_EQ(ks_user_read(child, first, buf, 8), KS_SIGBUS);
	KS_CHECK(fxLogged("<3>zovVMnopage: vma is not found in associated backup"));
	ks_proc_exit(child);
	tearDown(&f);
}
