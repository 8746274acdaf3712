/*
 * Gives kernel addresses for pages by returning each page's stored address. kmap also checks that
 * the caller may sleep, and kmap_atomic keeps preemption disabled until the matching
 * kunmap_atomic.
 */
#ifndef _LINUX_HIGHMEM_H
#define _LINUX_HIGHMEM_H

#include <linux/mm.h>
#include <linux/preempt.h>

/* x86-64 has no high memory: every page has its kernel address. */

enum km_type {
	KM_BOUNCE_READ,
	KM_SKB_SUNRPC_DATA,
	KM_SKB_DATA_SOFTIRQ,
	KM_USER0,
	KM_USER1,
	KM_BIO_SRC_IRQ,
	KM_BIO_DST_IRQ,
	KM_PTE0,
	KM_PTE1,
	KM_IRQ0,
	KM_IRQ1,
	KM_SOFTIRQ0,
	KM_SOFTIRQ1,
	KM_TYPE_NR
};

static inline void *ks_kmap(struct page *page, const char *file, int line)
{
	ks_might_sleep("kmap", file, line);
	return page_address(page);
}

#define kmap(page) ks_kmap((page), __FILE__, __LINE__)
#define kunmap(page) do { (void)(page); } while (0)

/* Atomic until the matching kunmap_atomic. */
static inline void *kmap_atomic(struct page *page, enum km_type type)
{
	(void)type;
	/* Pairs with the enable in ks_kunmap_atomic, so any sleep between the two counts as sleeping
	   while atomic. */
	ks_preempt_disable();
	return page_address(page);
}

static inline void ks_kunmap_atomic(void *addr)
{
	(void)addr;
	ks_preempt_enable();
}

#define kunmap_atomic(addr, type) ks_kunmap_atomic(addr)

#endif
