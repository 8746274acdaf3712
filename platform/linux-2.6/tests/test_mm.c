/*
 * Memory of the stand-in: leak accounting by place, fault injection by
 * count, place and flags, page reference counts, slab constructors, and
 * the checks on frees.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/version.h>
#include "tests/kstest.h"

/* Nonzero when what occurs anywhere in s. */
static int contains(const char *s, const char *what)
{
	return strstr(s, what) != 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 20)
/* The cache type name depends on the release. */
#define CACHE_T struct kmem_cache
#else
#define CACHE_T kmem_cache_t
#endif

static int ctor_calls;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
/* Before 2.6.24 the constructor takes a different argument list. It fills all 64 bytes of the
   object size used by make_cache, so a test can tell that it ran. */
static void obj_ctor(struct kmem_cache *cache, void *obj)
#else
static void obj_ctor(void *obj, CACHE_T *cache, unsigned long flags)
#endif
{
	ctor_calls++;
	memset(obj, 0xc7, 64);
}

/* Gives a cache of 64-byte objects, with or without obj_ctor. Before 2.6.23 the call takes one
   more argument, and it is passed 0. The cache is 0 when creation fails. */
static CACHE_T *make_cache(const char *name, int with_ctor)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
	return kmem_cache_create(name, 64, 0, SLAB_HWCACHE_ALIGN, with_ctor ? obj_ctor : 0);
#else
	return kmem_cache_create(name, 64, 0, SLAB_HWCACHE_ALIGN, with_ctor ? obj_ctor : 0, 0);
#endif
}

KS_TEST(leak_check_names_each_missed_free)
{
	char where[64];
	CACHE_T *cache;
	struct page *page;
	void *k, *v, *obj;
	int kline;

	/* The line is taken on the same line as the kmalloc so that it matches the file:line in the
	   leak report. */
	kline = __LINE__; k = kmalloc(40, GFP_KERNEL);
	v = vmalloc(10000);
	page = alloc_page(GFP_KERNEL);
	cache = make_cache("leakcache", 0);
	obj = kmem_cache_alloc(cache, GFP_KERNEL);
	KS_REQUIRE(k && v && page && cache && obj);

	/* kmalloc, vmalloc, page, cache and its object. */
	KS_CHECK_EQ(ks_leak_check(), 5);
	snprintf(where, sizeof(where), "kmalloc of 40 bytes allocated at test_mm.c:%d", kline);
	KS_CHECK(contains(ks_leak_report(), where));
	/* The 10000 bytes are reported as 12288, which is three whole 4096-byte pages. */
	KS_CHECK(contains(ks_leak_report(), "vmalloc of 12288 bytes"));
	KS_CHECK(contains(ks_leak_report(), "page of order 0 (count 1)"));
	KS_CHECK(contains(ks_leak_report(), "slab cache leakcache created at test_mm.c"));
	KS_CHECK(contains(ks_leak_report(), "object of cache leakcache"));

	kfree(k);
	KS_CHECK_EQ(ks_leak_check(), 4);
	vfree(v);
	__free_page(page);
	kmem_cache_free(cache, obj);
	/* After the vmalloc area, the page and the object are freed, only the cache itself is still
	   counted. */
	KS_CHECK_EQ(ks_leak_check(), 1);
	kmem_cache_destroy(cache);
	KS_CHECK_EQ(ks_leak_check(), 0);
	/* With nothing leaked, the report is empty. */
	KS_CHECK(strcmp(ks_leak_report(), "") == 0);
}

static int alloc_here_line;

static void *alloc_here(void)
{
	/* The line is recorded on the allocating line so that ks_fail_at can name it. */
	alloc_here_line = __LINE__; return kmalloc(8, GFP_KERNEL);
}

KS_TEST(fault_injection_fails_exactly_the_chosen_allocation)
{
	struct ks_fault_rule atomic_only;
	void *p[6];
	struct page *page;
	/* The baseline keeps earlier tests' kmallocs out of the count. */
	unsigned long before = ks_alloc_count(KS_ALLOC_KMALLOC);
	int i;

	/* The third kmalloc from now, once; pages are not counted. */
	ks_fail_nth(KS_ALLOC_KMALLOC, 3);
	page = alloc_page(GFP_KERNEL);
	for (i = 0; i < 5; i++)
		p[i] = kmalloc(16, GFP_KERNEL);
	KS_CHECK(page != 0);
	/* Only the third kmalloc fails. The failed attempt still counts, so the count rises by 5 and
	   one failure is injected. */
	KS_CHECK(p[0] && p[1] && !p[2] && p[3] && p[4]);
	KS_CHECK_EQ(ks_alloc_count(KS_ALLOC_KMALLOC) - before, 5);
	KS_CHECK_EQ(ks_injected_failures(), 1);
	for (i = 0; i < 5; i++)
		kfree(p[i]);
	__free_page(page);

	/* By place: only the line in alloc_here fails. */
	kfree(alloc_here());
	ks_fault_clear();
	/* alloc_here has already run once, so alloc_here_line holds its line before the rule reads it. */
	ks_fail_at("test_mm.c", alloc_here_line);
	p[0] = alloc_here();
	p[1] = kmalloc(8, GFP_KERNEL);
	KS_CHECK(p[0] == 0 && p[1] != 0);
	kfree(p[1]);

	/* By flags: atomic allocations only. */
	ks_fault_clear();
	memset(&atomic_only, 0, sizeof(atomic_only));
	atomic_only.kinds = KS_ALLOC_ALL;
	/* The rule matches when the flags masked with __GFP_WAIT equal 0. GFP_ATOMIC lacks __GFP_WAIT
	   and fails, while GFP_NOIO carries it and succeeds. */
	atomic_only.gfp_mask = __GFP_WAIT;
	atomic_only.gfp_value = 0;
	atomic_only.times = -1;
	ks_fault_add(&atomic_only);
	p[0] = kmalloc(8, GFP_ATOMIC);
	p[1] = kmalloc(8, GFP_NOIO);
	KS_CHECK(p[0] == 0 && p[1] != 0);
	kfree(p[1]);
	/* The rules are cleared so they do not reach later tests. */
	ks_fault_clear();
}

static int quick(void *unused)
{
	return 0;
}

KS_TEST(fault_injection_covers_threads_and_caches)
{
	CACHE_T *cache;
	long pid;

	ks_fail_nth(KS_ALLOC_THREAD, 1);
	/* The one-shot rule fails only the first thread creation with -ENOMEM; the next creation gets
	   a pid. */
	KS_CHECK_EQ(kernel_thread(quick, 0, CLONE_KERNEL), -ENOMEM);
	pid = kernel_thread(quick, 0, CLONE_KERNEL);
	KS_CHECK(pid > 0);

	ks_fail_nth(KS_ALLOC_CACHE, 1);
	/* The same one-shot pattern applies to cache creation and then to one object allocation from
	   the cache. */
	KS_CHECK(make_cache("failcache", 0) == 0);
	cache = make_cache("failcache", 0);
	KS_REQUIRE(cache != 0);
	ks_fail_nth(KS_ALLOC_SLAB, 1);
	KS_CHECK(kmem_cache_alloc(cache, GFP_NOIO) == 0);
	kmem_cache_destroy(cache);
}

KS_TEST(page_references_and_compound_heads)
{
	struct ks_mem_counts counts;
	struct page *page, *big;

	page = alloc_page(GFP_KERNEL);
	KS_REQUIRE(page != 0);
	KS_CHECK_EQ(page_count(page), 1);
	KS_CHECK(virt_to_page((char *)page_address(page) + 100) == page);
	/* With two references, __free_page only drops one, so the page stays counted and writable
	   until put_page releases the last one. */
	get_page(page);
	__free_page(page);
	/* The second reference keeps it. */
	ks_mem_counts(&counts);
	KS_CHECK_EQ(counts.pages, 1);
	memset(page_address(page), 1, PAGE_SIZE);
	put_page(page);
	ks_mem_counts(&counts);
	KS_CHECK_EQ(counts.pages, 0);

	/* Order 2 gives four pages joined as one compound. A reference taken on a tail page lands on
	   the head, whose count becomes 2; put_page on another tail brings it back to 1, and
	   __free_pages frees the whole block. */
	big = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KS_REQUIRE(big != 0);
	KS_CHECK(PageCompound(big + 3));
	get_page(big + 3);
	KS_CHECK_EQ(page_count(big), 2);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 22)
	KS_CHECK(compound_head(big + 3) == big);
#else
	KS_CHECK((struct page *)(big + 3)->private == big);
#endif
	put_page(big + 2);
	__free_pages(big, 2);
	ks_mem_counts(&counts);
	KS_CHECK_EQ(counts.pages, 0);
}

KS_TEST(fresh_memory_is_not_zero_unless_asked)
{
	unsigned char *a = kmalloc(64, GFP_KERNEL);
	unsigned char *b = kmalloc(64, GFP_KERNEL | KS_GFP_ZERO);	/* __GFP_ZERO from 2.6.16 */
	unsigned long z = get_zeroed_page(GFP_KERNEL);

	KS_REQUIRE(a && b && z);
	/* Plain kmalloc memory is expected to be nonzero at both ends. Byte 4095 is the last byte of a
	   4096-byte page. */
	KS_CHECK(a[0] != 0 && a[63] != 0);
	KS_CHECK(b[0] == 0 && b[63] == 0);
	KS_CHECK(((unsigned char *)z)[4095] == 0);
	/* One byte past the largest kmalloc size must fail. */
	KS_CHECK(kmalloc(KS_KMALLOC_MAX_SIZE + 1, GFP_KERNEL) == 0);	/* KMALLOC_MAX_SIZE from 2.6.20 */
	kfree(a);
	kfree(b);
	free_page(z);
}

KS_TEST(slab_constructs_each_object_once)
{
	CACHE_T *cache;
	void *a, *b, *c;

	/* ctor_calls is static, so it is reset before counting. */
	ctor_calls = 0;
	cache = make_cache("ctorcache", 1);
	KS_REQUIRE(cache != 0);
	a = kmem_cache_alloc(cache, GFP_KERNEL);
	b = kmem_cache_alloc(cache, GFP_KERNEL);
	KS_CHECK_EQ(ctor_calls, 2);
	/* The constructor's fill byte shows through. */
	KS_CHECK(((unsigned char *)a)[10] == 0xc7);
	kmem_cache_free(cache, a);
	c = kmem_cache_alloc(cache, GFP_KERNEL);
	/* A freed object comes back constructed, without a second call. */
	KS_CHECK(c == a);
	KS_CHECK_EQ(ctor_calls, 2);

	/* Destroying a cache that still has objects fails and keeps it. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
	KS_CHECK_EQ(kmem_cache_destroy(cache), 1);
#else
	/* From 2.6.19 kmem_cache_destroy returns nothing, so only the logged error shows that the
	   destroy failed while b and c were still allocated. */
	kmem_cache_destroy(cache);
#endif
	KS_CHECK(ks_printk_find(0, "<3>slab error in kmem_cache_destroy(): cache `ctorcache': Can't free all objects") >= 0);
	kmem_cache_free(cache, b);
	kmem_cache_free(cache, c);
	/* With both objects freed, the same cache can now be destroyed. */
	kmem_cache_destroy(cache);
}

KS_TEST(bad_frees_are_reported)
{
	CACHE_T *one, *two;
	unsigned char *p, *q;
	void *obj;
	int local;

	/* The bad frees below are recorded rather than failing the test, and each report is read back
	   through kst_last_recorded. */
	kst_expect_failures();
	p = kmalloc(24, GFP_KERNEL);
	kfree(p);
	kfree(p);
	KS_CHECK(contains(kst_last_recorded(), "double kfree of memory allocated at test_mm.c"));

	q = vmalloc(100);
	kfree(q);
	KS_CHECK(contains(kst_last_recorded(), "kfree of vmalloc memory"));
	/* The wrong free left the area allocated, so vfree still releases it. */
	vfree(q);

	/* A stack address that no allocator handed out. */
	kfree(&local);
	KS_CHECK(contains(kst_last_recorded(), "which no allocator of the kernel gave"));

	one = make_cache("cacheone", 0);
	two = make_cache("cachetwo", 0);
	KS_REQUIRE(one && two);
	KS_CHECK(make_cache("cacheone", 0) == 0);
	KS_CHECK(contains(kst_last_recorded(), "duplicate cache cacheone"));
	obj = kmem_cache_alloc(one, GFP_KERNEL);
	/* Freeing into the wrong cache is reported with the cache the object belongs to; the correct
	   free follows. */
	kmem_cache_free(two, obj);
	KS_CHECK(contains(kst_last_recorded(), "object of cache cacheone"));
	kmem_cache_free(one, obj);
	kmem_cache_destroy(one);
	kmem_cache_destroy(two);

	/* A write after free is found when the poisoned memory is checked. */
	p = kmalloc(24, GFP_KERNEL);
	kfree(p);
	p[5] = 1;
	/* Five failures have been recorded so far: the double kfree, the kfree of vmalloc memory, the
	   stack kfree, the duplicate cache and the wrong-cache free. The write to byte 5 after the
	   free shows up only when the next check inspects the poison, which makes six. */
	KS_CHECK_EQ(kst_recorded_failures(), 5);
	ks_leak_check();
	KS_CHECK(contains(kst_last_recorded(), "write after free: byte 5 of memory allocated at test_mm.c"));
	KS_CHECK_EQ(kst_recorded_failures(), 6);
}
