/*
 * The vm fault entry of a test module, in the form of the release:
 * nopage before 2.6.26, fault from 2.6.26.
 *
 *   KS_PAGE_SUPPLY(prefix, supply)
 *	defines prefix_fault or prefix_nopage around
 *	struct page *supply(struct vm_area_struct *, unsigned long address),
 *	which returns the page for the address with a reference taken, or
 *	null when there is none (the access then gets a bus error);
 *   KS_PAGE_SUPPLY_OP(prefix)
 *	names it in a vm_operations_struct initialiser.
 *
 * Kernel C for the test modules only; include it after <linux/mm.h>.
 */
#ifndef KS_TESTS_PAGESUPPLY_H
#define KS_TESTS_PAGESUPPLY_H

#include <linux/version.h>
#include <linux/mm.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#define KS_PAGE_SUPPLY(prefix, supply)						\
static int prefix##_fault(struct vm_area_struct *vma, struct vm_fault *vmf)	\
{										\
	struct page *page = supply(vma, (unsigned long)vmf->virtual_address);	\
										\
	if (!page)								\
		return VM_FAULT_SIGBUS;						\
	vmf->page = page;							\
	return 0;								\
}
#define KS_PAGE_SUPPLY_OP(prefix) .fault = prefix##_fault
#else
#define KS_PAGE_SUPPLY(prefix, supply)						\
static struct page *prefix##_nopage(struct vm_area_struct *vma,		\
				    unsigned long address, int *type)		\
{										\
	struct page *page = supply(vma, address);				\
										\
	if (!page)								\
		return NOPAGE_SIGBUS;						\
	if (type)								\
		*type = VM_FAULT_MINOR;						\
	return page;								\
}
#define KS_PAGE_SUPPLY_OP(prefix) .nopage = prefix##_nopage
#endif

#endif
