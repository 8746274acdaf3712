/*
 * Time as whole seconds plus nanoseconds or microseconds, the unit constants between them, and the
 * clock readers; getnstimeofday is spelled that way only from 2.6.16.
 */
#ifndef _LINUX_TIME_H
#define _LINUX_TIME_H

#include <linux/types.h>
#include <linux/jiffies.h>

struct timespec {
	time_t tv_sec;
	long tv_nsec;
};

struct timeval {
	time_t tv_sec;
	long tv_usec;
};

#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_USEC 1000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L

struct timespec current_kernel_time(void);
void ks_getnstimeofday(struct timespec *ts);
#if KS_SINCE(2, 6, 16)
#define getnstimeofday(ts) ks_getnstimeofday(ts)
#endif
void do_gettimeofday(struct timeval *tv);

/* Compares the fields one by one, so 1 s 0 ns and 0 s 1000000000 ns are unequal. */
static inline int timespec_equal(struct timespec *a, struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

#endif
