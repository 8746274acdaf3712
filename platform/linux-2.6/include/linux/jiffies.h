/*
 * Supplies jiffies as a call to ks_jiffies and converts between ticks and milliseconds.
 */
#ifndef _LINUX_JIFFIES_H
#define _LINUX_JIFFIES_H

#include <linux/types.h>
#include <asm/param.h>

/* Ticks of HZ per second since the stand-in started. */
unsigned long ks_jiffies(void);
#define jiffies (ks_jiffies())
#define jiffies_64 ((u64)ks_jiffies())

/* Compares by signed difference so the order survives wraparound: a=1, b=ULONG_MAX gives -1 - 1 =
   -2 < 0, so a is after b. */
#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#define MAX_JIFFY_OFFSET ((~0UL >> 1) - 1)

static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)(j * 1000 / HZ);
}

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	return ((unsigned long)m * HZ + 999) / 1000;
}

#endif
