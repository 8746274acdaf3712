/*
 * The stand-in's per-task state: what the task holds and whether it may
 * sleep, where it sleeps, and how its thread runs.  Embedded in
 * task_struct; kernel code never looks at it.
 */
#ifndef _KS_TASK_H
#define _KS_TASK_H

#include <ks/lockinfo.h>

struct ksh_cond;

struct ks_held_lock {
	const void *lock;
	struct ks_lockinfo *info;
	int kind;
	int irqs_were_off;
	const char *file;
	int line;
};

#define KS_MAX_HELD 48

/* Kinds of tasks. */
#define KS_TASK_USER		0	/* a test thread acting as a user process */
#define KS_TASK_KTHREAD		1	/* made by kernel_thread */
#define KS_TASK_IRQ		2	/* runs completions: interrupt context */

struct ks_taskinfo {
	struct ksh_cond *cond;		/* where this task sleeps */
	int kind;
	int spin_depth;			/* spinlocks held */
	int irqs_off;			/* interrupts disabled */
	int in_irq;			/* running a completion */
	int preempt;			/* preempt_disable, kmap_atomic */
	int nheld;
	struct ks_held_lock held[KS_MAX_HELD];
	/* sleeping: guarded by the scheduler lock */
	int sleeping;
	int sleep_interruptible;
	const char *sleep_what;
	const char *sleep_file;
	int sleep_line;
	unsigned long long sleep_since;
	/* the thread */
	int (*fn)(void *);
	void *arg;
	int exit_code;
	int exited;
	int joinable;
	struct ks_waitlist join_wait;
	struct task_struct *next_task;	/* registry of live tasks */
	struct task_struct *prev_task;
	void *user;			/* the process (mm) the task acts for */
};

#endif
