/*
 * Pages and mappings.  A page carries a reference count; it goes back to
 * the allocator when the count reaches 0, and a page that is mapped in a
 * process holds a reference for the mapping, so the driver's free of a
 * mapped page only drops its own reference.
 */
#ifndef _LINUX_MM_H
#define _LINUX_MM_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/gfp.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <asm/page.h>
#include <asm/atomic.h>

struct address_space;
struct file;
struct mm_struct;

struct ks_page_info {
	unsigned int magic;
	unsigned int order;
	const char *file;
	int line;
	const char *free_file;
	int free_line;
	struct page *next_live;
	struct page *prev_live;
	struct page *next_hash;
};

struct page {
	unsigned long flags;
	atomic_t _count;
	atomic_t _mapcount;
	unsigned long private;
	struct address_space *mapping;
	pgoff_t index;
	struct list_head lru;
	void *virtual;
#if KS_SINCE(2, 6, 22)
	struct page *first_page;	/* a tail page's head */
#endif
	struct ks_page_info ks;
};

#define PG_locked 0
#define PG_error 1
#define PG_referenced 2
#define PG_uptodate 3
#define PG_dirty 4
#define PG_lru 5
#define PG_active 6
#define PG_slab 7
#define PG_reserved 10
#define PG_private 11
#define PG_writeback 12
#if KS_BEFORE(2, 6, 26)
#define PG_compound 14
#else
#define PG_head 14
#define PG_tail 15
#endif
#define PG_reclaim 17

#define PageLocked(page) test_bit(PG_locked, &(page)->flags)
#define PageReserved(page) test_bit(PG_reserved, &(page)->flags)
#define SetPageReserved(page) set_bit(PG_reserved, &(page)->flags)
#define ClearPageReserved(page) clear_bit(PG_reserved, &(page)->flags)
#define PageUptodate(page) test_bit(PG_uptodate, &(page)->flags)
#define SetPageUptodate(page) set_bit(PG_uptodate, &(page)->flags)
#define ClearPageUptodate(page) clear_bit(PG_uptodate, &(page)->flags)
#define PageDirty(page) test_bit(PG_dirty, &(page)->flags)
#define SetPageDirty(page) set_bit(PG_dirty, &(page)->flags)

#if KS_BEFORE(2, 6, 22)
/* Every page of a compound page is marked, and its private is the head. */
#define PageCompound(page) test_bit(PG_compound, &(page)->flags)
#else
#if KS_BEFORE(2, 6, 26)
/* Every page of a compound page is marked; a tail page also carries PG_reclaim. */
#define KS_PG_HEAD_TAIL_MASK ((1UL << PG_compound) | (1UL << PG_reclaim))
#define PageCompound(page) test_bit(PG_compound, &(page)->flags)
#define PageHead(page) (((page)->flags & KS_PG_HEAD_TAIL_MASK) == (1UL << PG_compound))
#define PageTail(page) (((page)->flags & KS_PG_HEAD_TAIL_MASK) == KS_PG_HEAD_TAIL_MASK)
#else
#define PageHead(page) test_bit(PG_head, &(page)->flags)
#define PageTail(page) test_bit(PG_tail, &(page)->flags)
#define PageCompound(page) (PageHead(page) || PageTail(page))
#endif

static inline struct page *compound_head(struct page *page)
{
	if (PageTail(page))
		return page->first_page;
	return page;
}
#endif

#if KS_SINCE(2, 6, 16)
#define page_private(page) ((page)->private)
#define set_page_private(page, v) ((page)->private = (v))
#endif

void ks_get_page(struct page *page, const char *file, int line);
void ks_put_page(struct page *page, const char *file, int line);
#define get_page(page) ks_get_page((page), __FILE__, __LINE__)
#define put_page(page) ks_put_page((page), __FILE__, __LINE__)
#define page_count(page) atomic_read(&(page)->_count)

static inline void *page_address(struct page *page)
{
	return page->virtual;
}

/* Mappings of a process (vm_area_struct) and their page supply. */
#define VM_READ 0x00000001
#define VM_WRITE 0x00000002
#define VM_EXEC 0x00000004
#define VM_SHARED 0x00000008
#define VM_MAYREAD 0x00000010
#define VM_MAYWRITE 0x00000020
#define VM_MAYEXEC 0x00000040
#define VM_MAYSHARE 0x00000080
#define VM_IO 0x00004000
#define VM_DONTCOPY 0x00020000
#define VM_DONTEXPAND 0x00040000
#define VM_RESERVED 0x00080000

struct vm_operations_struct;

struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start;
	unsigned long vm_end;
	struct vm_area_struct *vm_next;
	unsigned long vm_page_prot;
	unsigned long vm_flags;
	struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;
	struct file *vm_file;
	void *vm_private_data;
	struct page **ks_ptes;		/* the pages mapped so far, each with a reference */
};

#if KS_SINCE(2, 6, 23)
#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_NONLINEAR 0x02

struct vm_fault {
	unsigned int flags;
	pgoff_t pgoff;
	void __user *virtual_address;
	struct page *page;
};

#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_WRITE 0x0008
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_MINOR 0
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS)
#elif KS_SINCE(2, 6, 18)
#define VM_FAULT_OOM 0x00
#define VM_FAULT_SIGBUS 0x01
#define VM_FAULT_MINOR 0x02
#define VM_FAULT_MAJOR 0x03
#define VM_FAULT_WRITE 0x10
#else
#define VM_FAULT_OOM (-1)
#define VM_FAULT_SIGBUS 0
#define VM_FAULT_MINOR 1
#define VM_FAULT_MAJOR 2
#endif

#if KS_BEFORE(2, 6, 26)
#define NOPAGE_SIGBUS ((struct page *)0)
#define NOPAGE_OOM ((struct page *)(-1))
#endif

struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
#if KS_SINCE(2, 6, 23)
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
#endif
#if KS_BEFORE(2, 6, 26)
	struct page *(*nopage)(struct vm_area_struct *area, unsigned long address, int *type);
#endif
};

struct mm_struct {
	struct vm_area_struct *mmap;
	struct rw_semaphore mmap_sem;
	atomic_t mm_users;
	void *ks_proc;			/* the stand-in's process */
};

#endif
