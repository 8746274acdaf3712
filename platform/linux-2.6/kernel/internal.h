/*
 * Shared by the stand-in's kernel-side files: the sleep machinery, the
 * raw locks of its own tables, held-lock records and leak reporters.
 */
#ifndef KS_INTERNAL_H
#define KS_INTERNAL_H

#include <linux/kernel.h>
#include <linux/sched.h>
#include "host/host.h"
#include "kstandin.h"

/* ---- raw locks: the stand-in's own tables; never checked, never sleep ---- */

typedef struct {
	volatile int v;
} ks_raw_lock;

#define KS_RAW_LOCK_INIT { 0 }

static inline void ks_raw_lock_take(ks_raw_lock *l)
{
	int spins = 0;

	while (__atomic_exchange_n(&l->v, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(&l->v, __ATOMIC_RELAXED)) {
			if (++spins > 200) {
				ksh_yield();
				spins = 0;
			}
		}
	}
}

static inline void ks_raw_lock_give(ks_raw_lock *l)
{
	__atomic_store_n(&l->v, 0, __ATOMIC_RELEASE);
}

/* ---- sleeping ---------------------------------------------------------- */

struct ks_waiter {
	struct ks_waiter *next;
	struct task_struct *task;
	int granted;
	int kind;			/* what the sleeper wants (rwsem: read or write) */
};

/* With the scheduler lock held. */
void ks_waitlist_add(struct ks_waitlist *wl, struct ks_waiter *w);
void ks_waitlist_remove(struct ks_waitlist *wl, struct ks_waiter *w);
/* Grants w and wakes its task. */
void ks_waiter_grant(struct ks_waiter *w);

/*
 * Sleeps (scheduler lock held, w queued) until w is granted: 0; or, when
 * interruptible, until a signal is pending: -EINTR, with w still queued.
 * timeout_ns 0 means none; on expiry answers -ETIMEDOUT.
 */
int ks_sleep_on(struct ks_waiter *w, int interruptible, unsigned long long timeout_ns,
		const char *what, const char *file, int line);

/* ---- held locks and lock classes ------------------------------------------ */

void ks_lock_acquire(struct ks_lockinfo *info, const void *lock, int kind, int trylock,
		     const char *file, int line);
void ks_lock_release(struct ks_lockinfo *info, const void *lock, int kind, const char *file, int line);
/* Fails when the task holds checked locks, naming them (e.g. at thread exit). */
void ks_check_no_locks_held(struct task_struct *t, const char *when, const char *file, int line);
const char *ks_lock_kind_name(int kind);

/* ---- reports ---------------------------------------------------------------- */

void ks_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Like ks_fail, but never returns: for what would hang the test. */
void ks_fail_fatal(const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4), noreturn));

/* A part of the stand-in that counts objects kernel code must give back. */
struct ks_leak_reporter {
	const char *name;
	int (*report)(void);		/* prints each leaked object, answers their number */
	struct ks_leak_reporter *next;
};
void ks_register_leak_reporter(struct ks_leak_reporter *r);

/* Fault injection, for the allocators. */
int ks_fault_check(unsigned int kind, unsigned int gfp, const char *file, int line);

/* Task helpers. */
struct task_struct *ks_task_new(const char *name, int kind);
void ks_task_free(struct task_struct *t);
void ks_task_set_current(struct task_struct *t);
int ks_task_is_kthread_alive_count(void);
const char *ks_basename(const char *path);

#endif
