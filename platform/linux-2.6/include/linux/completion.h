/*
 * A completion is a done count plus a FIFO wait list. The wait functions take the caller's file
 * and line for reports, and the interruptible and timed waits exist only from 2.6.11.
 */
#ifndef _LINUX_COMPLETION_H
#define _LINUX_COMPLETION_H

#include <ks/base.h>
#include <ks/lockinfo.h>
#include <linux/wait.h>

struct completion {
	unsigned int done;
	struct ks_waitlist wait;
};

#define COMPLETION_INITIALIZER(work) { 0, KS_WAITLIST_INIT }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	x->wait.head = 0;
	x->wait.tail = 0;
}

/* Resets only done and leaves the wait list untouched, unlike init_completion, which clears both. */
#define INIT_COMPLETION(x) ((x).done = 0)

void ks_wait_for_completion(struct completion *x, const char *file, int line);
int ks_wait_for_completion_interruptible(struct completion *x, const char *file, int line);
unsigned long ks_wait_for_completion_timeout(struct completion *x, unsigned long timeout,
					     const char *file, int line);
void complete(struct completion *x);
void complete_all(struct completion *x);

#define wait_for_completion(x) ks_wait_for_completion((x), __FILE__, __LINE__)
#if KS_SINCE(2, 6, 11)
#define wait_for_completion_interruptible(x) ks_wait_for_completion_interruptible((x), __FILE__, __LINE__)
#define wait_for_completion_timeout(x, t) ks_wait_for_completion_timeout((x), (t), __FILE__, __LINE__)
#endif

#endif
