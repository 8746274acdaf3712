/*
 * Wait queues: a head holds a spinlock and a list of entries, each naming a task and the wake
 * function __wake_up calls for it. The wait_event macros queue an entry with prepare_to_wait, test
 * the condition, and call schedule only if it is still false. They loop until it holds, then leave
 * with finish_wait. The condition is tested again after every prepare_to_wait.
 */
#ifndef _LINUX_WAIT_H
#define _LINUX_WAIT_H

#include <linux/list.h>
#include <linux/spinlock.h>

struct task_struct;
typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
	unsigned int flags;
	struct task_struct *task;
	wait_queue_func_t func;
	struct list_head task_list;
};

struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { KS_SPIN_LOCK_INIT(#name ".lock"), { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define init_waitqueue_head(q) do { \
	spin_lock_init(&(q)->lock); \
	INIT_LIST_HEAD(&(q)->task_list); \
} while (0)

/* Leaves the list links zero and uses default_wake_function; DEFINE_WAIT instead links the entry
   to itself, so it reads as an empty list until added. */
#define __WAITQUEUE_INITIALIZER(name, tsk) { 0, tsk, default_wake_function, { 0, 0 } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)

#define DEFINE_WAIT(name) wait_queue_t name = { 0, current, autoremove_wake_function, \
	{ &(name).task_list, &(name).task_list } }

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->task = p;
	q->func = default_wake_function;
}

/* Reads the list without taking the head's lock, so a caller that does not hold it can get an
   answer that is already stale. */
static inline int waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
/* The _all forms pass nr 0; the interruptible forms pass mode 1, the state
   wait_event_interruptible sleeps in. */
#define wake_up(q) __wake_up((q), 3, 1, 0)
#define wake_up_nr(q, nr) __wake_up((q), 3, (nr), 0)
#define wake_up_all(q) __wake_up((q), 3, 0, 0)
#define wake_up_interruptible(q) __wake_up((q), 1, 1, 0)
#define wake_up_interruptible_all(q) __wake_up((q), 1, 0, 0)

/* State 1 is the only state in which a pending signal ends the wait, with ret set to -ERESTARTSYS.
   Any other state waits on through signals. The condition is evaluated once per pass, so it must
   have no side effects. */
#define __ks_wait_event(wq, condition, state, ret) do { \
	DEFINE_WAIT(__wait); \
	for (;;) { \
		prepare_to_wait(&(wq), &__wait, (state)); \
		if (condition) \
			break; \
		if ((state) == 1 && signal_pending(current)) { \
			(ret) = -ERESTARTSYS; \
			break; \
		} \
		schedule(); \
	} \
	finish_wait(&(wq), &__wait); \
} while (0)

/* Tests the condition once before building an entry; the break leaves the do-while at once. It
   sleeps in state 2, so signals never end it. */
#define wait_event(wq, condition) do { \
	int __ks_ret = 0; \
	if (condition) \
		break; \
	__ks_wait_event(wq, condition, 2, __ks_ret); \
	(void)__ks_ret; \
} while (0)

/* A statement expression: 0 if the condition held, or -ERESTARTSYS if a signal ended the sleep
   first. */
#define wait_event_interruptible(wq, condition) ({ \
	int __ks_ret = 0; \
	if (!(condition)) \
		__ks_wait_event(wq, condition, 1, __ks_ret); \
	__ks_ret; })

#endif
