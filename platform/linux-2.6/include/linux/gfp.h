/*
 * Allocation flags and the page allocator.  Every allocation whose flags
 * allow sleeping (__GFP_WAIT) checks that the caller may sleep; every
 * allocation can be made to fail by the test (see kstandin.h).
 */
#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H

#include <ks/base.h>
#include <linux/types.h>

#if KS_SINCE(2, 6, 15)
#define KS_GFP_T gfp_t
#else
#define KS_GFP_T unsigned int
#endif

#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_COMP 0x4000u
/* Zeroed memory: the stand-in's flag in every release, the kernel's name from 2.6.16. */
#define KS_GFP_ZERO 0x8000u
#if KS_SINCE(2, 6, 16)
#define __GFP_ZERO KS_GFP_ZERO
#endif

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_HIGHUSER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HIGHMEM)
#define GFP_DMA __GFP_DMA

struct page;

struct page *ks_alloc_pages(KS_GFP_T gfp, unsigned int order, const char *file, int line);
void ks_free_pages(struct page *page, unsigned int order, const char *file, int line);
unsigned long ks_get_free_pages(KS_GFP_T gfp, unsigned int order, const char *file, int line);
void ks_free_pages_addr(unsigned long addr, unsigned int order, const char *file, int line);

#define alloc_pages(gfp, order) ks_alloc_pages((gfp), (order), __FILE__, __LINE__)
#define alloc_page(gfp) ks_alloc_pages((gfp), 0, __FILE__, __LINE__)
#define __free_pages(page, order) ks_free_pages((page), (order), __FILE__, __LINE__)
#define __free_page(page) ks_free_pages((page), 0, __FILE__, __LINE__)
#define __get_free_pages(gfp, order) ks_get_free_pages((gfp), (order), __FILE__, __LINE__)
#define __get_free_page(gfp) ks_get_free_pages((gfp), 0, __FILE__, __LINE__)
#define get_zeroed_page(gfp) ks_get_free_pages((gfp) | KS_GFP_ZERO, 0, __FILE__, __LINE__)
#define free_pages(addr, order) ks_free_pages_addr((addr), (order), __FILE__, __LINE__)
#define free_page(addr) ks_free_pages_addr((addr), 0, __FILE__, __LINE__)

#endif
