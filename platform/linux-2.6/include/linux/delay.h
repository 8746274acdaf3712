/*
 * Busy waits and sleeping waits. mdelay(5) spins 5000 microseconds through udelay, while the
 * sleeping calls pass the caller's place so that context checks can name it.
 */
#ifndef _LINUX_DELAY_H
#define _LINUX_DELAY_H

#include <ks/base.h>

/* Busy waits: allowed in atomic context. */
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
#define mdelay(n) udelay((n) * 1000UL)

/* Sleeps. */
void ks_msleep(unsigned int msecs, const char *file, int line);
unsigned long ks_msleep_interruptible(unsigned int msecs, const char *file, int line);
#define msleep(ms) ks_msleep((ms), __FILE__, __LINE__)
#if KS_SINCE(2, 6, 16)
#define msleep_interruptible(ms) ks_msleep_interruptible((ms), __FILE__, __LINE__)
#define ssleep(s) msleep((s) * 1000)
#endif

#endif
