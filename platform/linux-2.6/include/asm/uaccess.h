/*
 * User memory.  Every access may fault (and so may sleep); a fault ends
 * the copy at the first byte that cannot be reached: the copy functions
 * answer the bytes not copied (copy_from_user zero-fills them), get_user
 * and put_user answer -EFAULT.
 */
#ifndef _ASM_X86_64_UACCESS_H
#define _ASM_X86_64_UACCESS_H

#include <ks/base.h>
#include <linux/compiler.h>
#include <linux/errno.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

unsigned long ks_copy_from_user(void *to, const void __user *from, unsigned long n, const char *file, int line);
unsigned long ks_copy_to_user(void __user *to, const void *from, unsigned long n, const char *file, int line);

#define copy_from_user(to, from, n) ks_copy_from_user((to), (from), (n), __FILE__, __LINE__)
#define copy_to_user(to, from, n) ks_copy_to_user((to), (from), (n), __FILE__, __LINE__)
#define __copy_from_user(to, from, n) copy_from_user(to, from, n)
#define __copy_to_user(to, from, n) copy_to_user(to, from, n)

#define put_user(x, ptr) ({ \
	__typeof__(*(ptr)) __pu_val = (x); \
	ks_copy_to_user((ptr), &__pu_val, sizeof(*(ptr)), __FILE__, __LINE__) ? -EFAULT : 0; })
#define get_user(x, ptr) ({ \
	__typeof__(*(ptr)) __gu_val; \
	int __gu_err = ks_copy_from_user(&__gu_val, (ptr), sizeof(*(ptr)), __FILE__, __LINE__) ? -EFAULT : 0; \
	(x) = __gu_val; \
	__gu_err; })
#define __put_user(x, ptr) put_user(x, ptr)
#define __get_user(x, ptr) get_user(x, ptr)

/* A range that wraps or reaches past user space fails. */
#define access_ok(type, addr, size) \
	((unsigned long)(addr) + (unsigned long)(size) >= (unsigned long)(addr) && \
	 (unsigned long)(addr) + (unsigned long)(size) <= 0x00007ffffffff000UL)

#endif
