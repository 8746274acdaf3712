/*
 * Spinlocks, semaphores, read-write semaphores, mutexes, completions.
 *
 * Sleeping locks hand themselves over: up, up_write, mutex_unlock and
 * complete give the lock to the first sleeper in the queue, so sleepers
 * are served in arrival order and a newcomer cannot overtake them.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/rwsem.h>
#include <linux/completion.h>
#include <linux/smp_lock.h>
#include <linux/jiffies.h>
#include <asm/semaphore.h>
#if KS_SINCE(2, 6, 16)
#include <linux/mutex.h>
#endif
#include "internal.h"

/* Stored in ks_waiter.kind for waiters queued on a read-write semaphore. */
#define RWSEM_WANTS_READ 1
#define RWSEM_WANTS_WRITE 2

static void lockinfo_init(struct ks_lockinfo *info, const char *name, const void *key)
{
	info->name = name;
	info->key = key;
	/* Clears the owner and the acquire site along with the class. */
	info->cls = 0;
	info->owner = 0;
	info->file = 0;
	info->line = 0;
}

/* ---- spinlocks ------------------------------------------------------------ */

void ks_spin_init(spinlock_t *lock, const char *name, const void *key)
{
	/* slock 0 means free and 1 means taken. */
	lock->slock = 0;
	lockinfo_init(&lock->ks, name, key);
}

static void spin_take(spinlock_t *lock, const char *file, int line)
{
	struct task_struct *t = current;
	unsigned long long since = 0;
	unsigned int spins = 0;

	/* Recursion is caught before the lock is recorded as acquired, since spinning on it would
	   never end. */
	if (lock->ks.owner == t)
		ks_fail_fatal(file, line, "recursive spin_lock of %s, taken at %s:%d", lock->ks.name,
			      ks_basename(lock->ks.file), lock->ks.line);
	ks_lock_acquire(&lock->ks, lock, KS_LOCK_SPIN, 0, file, line);
	/* The exchange returns the old value, so 0 means this task took the lock. */
	while (__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE)) {
		cpu_relax();
		/* Every 128th failed spin yields the host thread. The lockup clock starts at the first
		   yield and becomes fatal after 60 s. */
		if (++spins % 128)
			continue;
		ksh_yield();
		if (!since) {
			since = ksh_monotonic_ns();
		} else if (ksh_monotonic_ns() - since > 60000000000ULL) {
			struct task_struct *owner = lock->ks.owner;

			ks_fail_fatal(file, line, "spinlock lockup on %s held by %s since %s:%d",
				      lock->ks.name, owner ? owner->comm : "?",
				      lock->ks.file ? ks_basename(lock->ks.file) : "?", lock->ks.line);
		}
	}
	lock->ks.owner = t;
	lock->ks.file = file;
	lock->ks.line = line;
	/* The raised spin_depth is what ks_might_sleep and ks_in_atomic see. */
	t->ks.spin_depth++;
}

void ks_spin_lock(spinlock_t *lock, const char *file, int line)
{
	spin_take(lock, file, line);
}

int ks_spin_trylock(spinlock_t *lock, const char *file, int line)
{
	struct task_struct *t = current;

	/* There is no recursion check here. A task that already holds the lock just gets 0. */
	if (__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE))
		return 0;
	ks_lock_acquire(&lock->ks, lock, KS_LOCK_SPIN, 1, file, line);
	lock->ks.owner = t;
	lock->ks.file = file;
	lock->ks.line = line;
	t->ks.spin_depth++;
	return 1;
}

void ks_spin_unlock(spinlock_t *lock, const char *file, int line)
{
	struct task_struct *t = current;

	/* An unlock by a non-owner is reported and the lock stays taken. */
	if (lock->ks.owner != t) {
		ks_fail(file, line, "spin_unlock of %s, which this task does not hold", lock->ks.name);
		return;
	}
	lock->ks.owner = 0;
	t->ks.spin_depth--;
	ks_lock_release(&lock->ks, lock, KS_LOCK_SPIN, file, line);
	/* The word is freed last, with release ordering, after owner and depth are cleared. */
	__atomic_store_n(&lock->slock, 0, __ATOMIC_RELEASE);
}

unsigned long ks_spin_lock_irqsave(spinlock_t *lock, const char *file, int line)
{
	/* Interrupts are saved before spinning, so flags reflect the state before the lock. */
	unsigned long flags = ks_irq_save();

	spin_take(lock, file, line);
	return flags;
}

void ks_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line)
{
	ks_spin_unlock(lock, file, line);
	/* Interrupts are restored only after the lock is free. */
	ks_irq_restore(flags);
}

/* ---- semaphores -------------------------------------------------------------- */

void ks_sema_init(struct semaphore *sem, int val, const char *name)
{
	sem->count = val;
	sem->wait.head = 0;
	sem->wait.tail = 0;
	lockinfo_init(&sem->ks, name, 0);
}

static int sem_down(struct semaphore *sem, int interruptible, const char *what, const char *file, int line)
{
	struct ks_waiter w;
	int ret;

	ks_might_sleep(what, file, line);
	ksh_sched_lock();
	/* The fast path needs a count and an empty queue, so a newcomer cannot overtake a sleeper. */
	if (sem->count > 0 && !sem->wait.head) {
		sem->count--;
		ksh_sched_unlock();
		return 0;
	}
	w.task = current;
	w.kind = 0;
	ks_waitlist_add(&sem->wait, &w);
	/* On success ks_up handed the unit over without raising count, so there is nothing to
	   decrement. */
	ret = ks_sleep_on(&w, interruptible, 0, what, file, line);
	/* Only an interruptible sleep fails. The waiter is then still queued and must be removed. */
	if (ret)
		ks_waitlist_remove(&sem->wait, &w);
	ksh_sched_unlock();
	return ret;
}

void ks_down(struct semaphore *sem, const char *file, int line)
{
	sem_down(sem, 0, "down", file, line);
}

int ks_down_interruptible(struct semaphore *sem, const char *file, int line)
{
	return sem_down(sem, 1, "down_interruptible", file, line);
}

/* Returns 1 when busy and 0 when taken, the inverse of ks_mutex_trylock. */
int ks_down_trylock(struct semaphore *sem, const char *file, int line)
{
	int busy = 1;

	(void)file;
	(void)line;
	ksh_sched_lock();
	if (sem->count > 0 && !sem->wait.head) {
		sem->count--;
		busy = 0;
	}
	ksh_sched_unlock();
	return busy;
}

void ks_up(struct semaphore *sem, const char *file, int line)
{
	struct ks_waiter *w;

	(void)file;
	(void)line;
	ksh_sched_lock();
	w = sem->wait.head;
	/* The unit goes straight to the first sleeper and count is not touched. */
	if (w) {
		ks_waitlist_remove(&sem->wait, w);
		ks_waiter_grant(w);
	} else {
		sem->count++;
	}
	ksh_sched_unlock();
}

/* ---- read-write semaphores ------------------------------------------------------- */

void ks_init_rwsem(struct rw_semaphore *sem, const char *name, const void *key)
{
	/* activity is the number of readers when positive, -1 for a writer and 0 when free. */
	sem->activity = 0;
	sem->wait.head = 0;
	sem->wait.tail = 0;
	lockinfo_init(&sem->ks, name, key);
}

/* With the scheduler lock held and the semaphore free or read-held. */
static void rwsem_wake(struct rw_semaphore *sem)
{
	struct ks_waiter *w = sem->wait.head;

	if (!w)
		return;
	/* A writer at the head is granted only when the semaphore is free. Ownership and activity are
	   set for it before it wakes. */
	if (w->kind == RWSEM_WANTS_WRITE) {
		if (sem->activity == 0) {
			ks_waitlist_remove(&sem->wait, w);
			sem->activity = -1;
			sem->ks.owner = w->task;
			ks_waiter_grant(w);
		}
		return;
	}
	/* Consecutive readers at the head are granted together up to the first writer. For a queue R,
	   R, W, R, two readers enter with activity 2, and W and the last R keep waiting. */
	while (w && w->kind == RWSEM_WANTS_READ) {
		struct ks_waiter *next = w->next;

		ks_waitlist_remove(&sem->wait, w);
		sem->activity++;
		ks_waiter_grant(w);
		w = next;
	}
}

static void rwsem_sleep(struct rw_semaphore *sem, int kind, const char *what, const char *file, int line)
{
	struct ks_waiter w;

	w.task = current;
	w.kind = kind;
	ks_waitlist_add(&sem->wait, &w);
	/* Uninterruptible. rwsem_wake dequeues before granting, so nothing is left to remove. */
	ks_sleep_on(&w, 0, 0, what, file, line);
}

void ks_down_read(struct rw_semaphore *sem, const char *file, int line)
{
	ks_might_sleep("down_read", file, line);
	/* The acquire is recorded before any sleep. */
	ks_lock_acquire(&sem->ks, sem, KS_LOCK_RWSEM_READ, 0, file, line);
	ksh_sched_lock();
	/* A queued writer blocks new readers even while readers hold the semaphore. */
	if (sem->activity >= 0 && !sem->wait.head)
		sem->activity++;
	else
		rwsem_sleep(sem, RWSEM_WANTS_READ, "down_read", file, line);
	ksh_sched_unlock();
}

int ks_down_read_trylock(struct rw_semaphore *sem, const char *file, int line)
{
	int got = 0;

	ksh_sched_lock();
	if (sem->activity >= 0 && !sem->wait.head) {
		sem->activity++;
		got = 1;
	}
	ksh_sched_unlock();
	if (got)
		ks_lock_acquire(&sem->ks, sem, KS_LOCK_RWSEM_READ, 1, file, line);
	return got;
}

void ks_down_write(struct rw_semaphore *sem, const char *file, int line)
{
	ks_might_sleep("down_write", file, line);
	ks_lock_acquire(&sem->ks, sem, KS_LOCK_RWSEM_WRITE, 0, file, line);
	ksh_sched_lock();
	if (sem->activity == 0 && !sem->wait.head) {
		sem->activity = -1;
		sem->ks.owner = current;
	} else {
		rwsem_sleep(sem, RWSEM_WANTS_WRITE, "down_write", file, line);
	}
	/* The site is set on both paths. In the sleep path rwsem_wake has already set the owner. */
	sem->ks.file = file;
	sem->ks.line = line;
	ksh_sched_unlock();
}

int ks_down_write_trylock(struct rw_semaphore *sem, const char *file, int line)
{
	int got = 0;

	ksh_sched_lock();
	if (sem->activity == 0 && !sem->wait.head) {
		sem->activity = -1;
		sem->ks.owner = current;
		sem->ks.file = file;
		sem->ks.line = line;
		got = 1;
	}
	ksh_sched_unlock();
	if (got)
		ks_lock_acquire(&sem->ks, sem, KS_LOCK_RWSEM_WRITE, 1, file, line);
	return got;
}

void ks_up_read(struct rw_semaphore *sem, const char *file, int line)
{
	ks_lock_release(&sem->ks, sem, KS_LOCK_RWSEM_READ, file, line);
	ksh_sched_lock();
	/* The release is recorded before this check, so a bad up_read still updates the held-lock
	   record. */
	if (sem->activity <= 0) {
		ksh_sched_unlock();
		ks_fail(file, line, "up_read of %s, which is not read-held", sem->ks.name);
		return;
	}
	/* Only the last reader leaving wakes the queue. */
	if (--sem->activity == 0)
		rwsem_wake(sem);
	ksh_sched_unlock();
}

void ks_up_write(struct rw_semaphore *sem, const char *file, int line)
{
	ksh_sched_lock();
	if (sem->activity != -1 || sem->ks.owner != current) {
		ksh_sched_unlock();
		ks_fail(file, line, "up_write of %s by a task that does not hold it for writing", sem->ks.name);
		return;
	}
	/* Freed before waking, so rwsem_wake can grant a queued writer or readers. */
	sem->activity = 0;
	sem->ks.owner = 0;
	rwsem_wake(sem);
	ksh_sched_unlock();
	ks_lock_release(&sem->ks, sem, KS_LOCK_RWSEM_WRITE, file, line);
}

void ks_downgrade_write(struct rw_semaphore *sem, const char *file, int line)
{
	ksh_sched_lock();
	if (sem->activity != -1 || sem->ks.owner != current) {
		ksh_sched_unlock();
		ks_fail(file, line, "downgrade_write of %s, which this task does not hold for writing",
			sem->ks.name);
		return;
	}
	/* Activity 1 is the caller now holding it as a reader. A writer at the head keeps waiting,
	   while readers at the head join in. */
	sem->activity = 1;
	sem->ks.owner = 0;
	rwsem_wake(sem);
	ksh_sched_unlock();
	ks_lock_release(&sem->ks, sem, KS_LOCK_RWSEM_WRITE, file, line);
	/* The write hold becomes a read hold, recorded as a trylock because no sleep occurs. */
	ks_lock_acquire(&sem->ks, sem, KS_LOCK_RWSEM_READ, 1, file, line);
}

/* ---- mutexes ------------------------------------------------------------------------ */

#if KS_SINCE(2, 6, 16)
void ks_mutex_init(struct mutex *lock, const char *name, const void *key)
{
	lock->locked = 0;
	lock->wait.head = 0;
	lock->wait.tail = 0;
	lockinfo_init(&lock->ks, name, key);
}

static int mutex_take(struct mutex *lock, int interruptible, const char *what, const char *file, int line)
{
	struct task_struct *t = current;
	struct ks_waiter w;
	int ret = 0;

	ks_might_sleep(what, file, line);
	/* A mutex already owned by this task would never be handed back, so recursion is fatal. */
	if (lock->ks.owner == t)
		ks_fail_fatal(file, line, "recursive %s of %s, taken at %s:%d", what, lock->ks.name,
			      ks_basename(lock->ks.file), lock->ks.line);
	ks_lock_acquire(&lock->ks, lock, KS_LOCK_MUTEX, 0, file, line);
	ksh_sched_lock();
	/* The fast path requires an empty queue as well, keeping handover in arrival order. */
	if (!lock->locked && !lock->wait.head) {
		lock->locked = 1;
		lock->ks.owner = t;
	} else {
		w.task = t;
		w.kind = 0;
		ks_waitlist_add(&lock->wait, &w);
		/* On success ks_mutex_unlock has already made this task the owner with locked still 1. */
		ret = ks_sleep_on(&w, interruptible, 0, what, file, line);
		if (ret)
			ks_waitlist_remove(&lock->wait, &w);
	}
	if (!ret) {
		lock->ks.file = file;
		lock->ks.line = line;
	}
	ksh_sched_unlock();
	/* An interrupted wait undoes the acquire recorded before sleeping. */
	if (ret)
		ks_lock_release(&lock->ks, lock, KS_LOCK_MUTEX, file, line);
	return ret;
}

void ks_mutex_lock(struct mutex *lock, const char *file, int line)
{
	mutex_take(lock, 0, "mutex_lock", file, line);
}

int ks_mutex_lock_interruptible(struct mutex *lock, const char *file, int line)
{
	return mutex_take(lock, 1, "mutex_lock_interruptible", file, line);
}

int ks_mutex_trylock(struct mutex *lock, const char *file, int line)
{
	int got = 0;

	ksh_sched_lock();
	/* No recursion check: an owner retrying just gets 0. */
	if (!lock->locked && !lock->wait.head) {
		lock->locked = 1;
		lock->ks.owner = current;
		lock->ks.file = file;
		lock->ks.line = line;
		got = 1;
	}
	ksh_sched_unlock();
	if (got)
		ks_lock_acquire(&lock->ks, lock, KS_LOCK_MUTEX, 1, file, line);
	return got;
}

void ks_mutex_unlock(struct mutex *lock, const char *file, int line)
{
	struct ks_waiter *w;

	ksh_sched_lock();
	/* An unlock by a non-owner is reported and the mutex is left unchanged. */
	if (!lock->locked || lock->ks.owner != current) {
		ksh_sched_unlock();
		ks_fail(file, line, "mutex_unlock of %s by a task that does not own it", lock->ks.name);
		return;
	}
	w = lock->wait.head;
	if (w) {
		ks_waitlist_remove(&lock->wait, w);
		/* locked stays 1 and ownership moves before the waiter runs, so no newcomer can take the
		   mutex in between. */
		lock->ks.owner = w->task;
		ks_waiter_grant(w);
	} else {
		lock->locked = 0;
		lock->ks.owner = 0;
	}
	ksh_sched_unlock();
	ks_lock_release(&lock->ks, lock, KS_LOCK_MUTEX, file, line);
}
#endif

/* ---- completions ------------------------------------------------------------------------ */

static int completion_wait(struct completion *x, int interruptible, unsigned long long timeout_ns,
			   const char *what, const char *file, int line)
{
	struct ks_waiter w;
	int ret;

	ks_might_sleep(what, file, line);
	ksh_sched_lock();
	/* done counts completions not yet consumed. UINT_MAX / 2 is the sticky value from
	   complete_all; it is never lowered, so every later wait passes. */
	if (x->done > 0) {
		if (x->done < UINT_MAX / 2)
			x->done--;
		ksh_sched_unlock();
		return 0;
	}
	w.task = current;
	w.kind = 0;
	ks_waitlist_add(&x->wait, &w);
	/* On success the completion was handed straight to this waiter, so done is not touched. */
	ret = ks_sleep_on(&w, interruptible, timeout_ns, what, file, line);
	if (ret)
		ks_waitlist_remove(&x->wait, &w);
	ksh_sched_unlock();
	return ret;
}

void ks_wait_for_completion(struct completion *x, const char *file, int line)
{
	completion_wait(x, 0, 0, "wait_for_completion", file, line);
}

int ks_wait_for_completion_interruptible(struct completion *x, const char *file, int line)
{
	/* Any failure, which here can only be a signal, becomes -ERESTARTSYS. */
	return completion_wait(x, 1, 0, "wait_for_completion_interruptible", file, line) ? -ERESTARTSYS : 0;
}

unsigned long ks_wait_for_completion_timeout(struct completion *x, unsigned long timeout,
					     const char *file, int line)
{
	unsigned long long start = ksh_monotonic_ns(), per_jiffy = 1000000000ULL / HZ, used;

	/* The added nanosecond keeps a zero timeout from meaning no deadline, so it times out at once.
	   A timeout returns 0. */
	if (completion_wait(x, 0, (unsigned long long)timeout * per_jiffy + 1, "wait_for_completion_timeout",
			    file, line))
		return 0;
	used = (ksh_monotonic_ns() - start) / per_jiffy;
	/* A success always returns at least 1. With HZ 100, a timeout of 10 and a completion after 35
	   ms, used is 3 and 7 is returned. */
	return used >= timeout ? 1 : timeout - (unsigned long)used;
}

void complete(struct completion *x)
{
	struct ks_waiter *w;

	ksh_sched_lock();
	w = x->wait.head;
	if (w) {
		ks_waitlist_remove(&x->wait, w);
		ks_waiter_grant(w);
	} else if (x->done < UINT_MAX / 2) {
		x->done++;
	}
	ksh_sched_unlock();
}

void complete_all(struct completion *x)
{
	ksh_sched_lock();
	/* Set before waking, so every later wait also passes without sleeping. */
	x->done = UINT_MAX / 2;
	while (x->wait.head) {
		struct ks_waiter *w = x->wait.head;

		ks_waitlist_remove(&x->wait, w);
		ks_waiter_grant(w);
	}
	ksh_sched_unlock();
}

/* ---- the big kernel lock: counted, not serialising ------------------------------------------ */

static __thread int bkl_depth;

void lock_kernel(void)
{
	/* A per-thread counter: one thread's lock_kernel never blocks another thread. */
	bkl_depth++;
}

void unlock_kernel(void)
{
	/* An unmatched unlock is reported and the depth stays at zero. */
	if (bkl_depth <= 0)
		ks_fail(0, 0, "unlock_kernel without lock_kernel");
	else
		bkl_depth--;
}

int kernel_locked(void)
{
	return bkl_depth > 0;
}
