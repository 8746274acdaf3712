/*
 * Page geometry of 4096-byte pages, page-wide clear and copy built on memset and memcpy, and a
 * virt_to_page that passes the caller's file and line.
 */
#ifndef _ASM_X86_64_PAGE_H
#define _ASM_X86_64_PAGE_H

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
/* Rounds up to the next page boundary. For example, 0x1001 + 0xfff = 0x2000, and masking keeps
   0x2000; an address that is already aligned stays the same. */
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

struct page;

void *memset(void *s, int c, __SIZE_TYPE__ n);
void *memcpy(void *to, const void *from, __SIZE_TYPE__ n);

#define clear_page(page) memset((page), 0, PAGE_SIZE)
#define copy_page(to, from) memcpy((to), (from), PAGE_SIZE)

/* Only for memory of the page allocator; anything else fails the test. */
struct page *ks_virt_to_page(const void *addr, const char *file, int line);
#define virt_to_page(addr) ks_virt_to_page((const void *)(addr), __FILE__, __LINE__)

#endif
