#ifndef _LINUX_KERNEL_H
#define _LINUX_KERNEL_H

#include <stdarg.h>
#include <ks/base.h>
#include <linux/stddef.h>
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/bitops.h>
#include <asm/bug.h>

#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define ULLONG_MAX (~0ULL)

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
#if KS_SINCE(2, 6, 24)
#define KERN_CONT ""
#endif

#define NORET_TYPE
#define ATTRIB_NORET __attribute__((noreturn))

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int ks_vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
#if KS_SINCE(2, 6, 16)
#define vprintk(fmt, args) ks_vprintk((fmt), (args))
#endif
int printk_ratelimit(void);
void dump_stack(void);
void panic(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

/* Formatting comes from the C library; the prototypes are the kernel's. */
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vsprintf(char *buf, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

struct completion;
NORET_TYPE void complete_and_exit(struct completion *comp, long code) ATTRIB_NORET;

/* Expands at the call site, so __FILE__ and __LINE__ name the driver's line rather than this
   header. */
#define might_sleep() ks_might_sleep("might_sleep", __FILE__, __LINE__)
#define might_sleep_if(cond) do { if (cond) might_sleep(); } while (0)

/* Strict type-checking min and max. */
#define min(x, y) ({ \
	__typeof__(x) _min1 = (x); \
	__typeof__(y) _min2 = (y); \
	(void)(&_min1 == &_min2); \
	_min1 < _min2 ? _min1 : _min2; })
/* Comparing the two locals' addresses makes the compiler warn when x and y differ in type. Each
   argument is evaluated once. */
#define max(x, y) ({ \
	__typeof__(x) _max1 = (x); \
	__typeof__(y) _max2 = (y); \
	(void)(&_max1 == &_max2); \
	_max1 > _max2 ? _max1 : _max2; })
/* min_t and max_t convert both values to the given type instead. So min_t(int, -1, 1u) is -1,
   while an unsigned comparison would pick 1u. */
#define min_t(type, x, y) ({ type __min1 = (x); type __min2 = (y); __min1 < __min2 ? __min1 : __min2; })
#define max_t(type, x, y) ({ type __max1 = (x); type __max2 = (y); __max1 > __max2 ? __max1 : __max2; })

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
/* a must be a power of two: ALIGN(13, 8) = (13 + 7) & ~7 = 16; roundup below divides instead, so
   any nonzero y works. */
#define ALIGN(x, a) (((x) + (a) - 1) & ~((__typeof__(x))(a) - 1))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#if KS_SINCE(2, 6, 19)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#endif

/* Subtracts the member's offset from the member pointer to reach the enclosing object. Assigning
   to __mptr first warns when ptr is not of the member's type. */
#define container_of(ptr, type, member) ({ \
	const __typeof__(((type *)0)->member) *__mptr = (ptr); \
	(type *)((char *)__mptr - offsetof(type, member)); })

/* The kernel's type check: a warning when x is not of the type. */
#define typecheck(type, x) ({ \
	type __dummy; \
	__typeof__(x) __dummy2; \
	(void)(&__dummy == &__dummy2); \
	1; })

#endif
