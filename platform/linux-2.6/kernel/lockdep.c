/*
 * Held-lock records: which checked locks (spinlocks, rwsems, mutexes)
 * each task holds and where it took them.  They name the lock in the
 * atomic-sleep report, catch a lock taken twice or released by a task
 * that does not hold it, and catch a task that ends holding a lock.
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include "internal.h"

const char *ks_lock_kind_name(int kind)
{
	switch (kind) {
	case KS_LOCK_SPIN:
		return "spinlock";
	case KS_LOCK_RWSEM_READ:
		return "rwsem (read)";
	case KS_LOCK_RWSEM_WRITE:
		return "rwsem (write)";
	case KS_LOCK_MUTEX:
		return "mutex";
	}
	return "lock";
}

static const char *lock_name(struct ks_lockinfo *info)
{
	return info->name ? info->name : "(unnamed)";
}

void ks_lock_acquire(struct ks_lockinfo *info, const void *lock, int kind, int trylock,
		     const char *file, int line)
{
	struct task_struct *t = current;
	struct ks_held_lock *h;
	int i;

	for (i = 0; i < t->ks.nheld; i++) {
		h = &t->ks.held[i];
		if (h->lock != lock || trylock)
			continue;
		if (kind == KS_LOCK_RWSEM_READ && h->kind == KS_LOCK_RWSEM_READ) {
			/* Deadlocks as soon as a writer queues in between. */
			ks_fail(file, line, "recursive down_read of %s, first taken at %s:%d", lock_name(info),
				ks_basename(h->file), h->line);
			break;
		}
		ks_fail_fatal(file, line, "self-deadlock: %s %s taken again, first taken at %s:%d",
			      ks_lock_kind_name(kind), lock_name(info), ks_basename(h->file), h->line);
	}
	if (t->ks.nheld >= KS_MAX_HELD) {
		ks_fail(file, line, "more than %d locks held", KS_MAX_HELD);
		return;
	}
	h = &t->ks.held[t->ks.nheld++];
	h->lock = lock;
	h->info = info;
	h->kind = kind;
	h->irqs_were_off = t->ks.irqs_off;
	h->file = file;
	h->line = line;
}

void ks_lock_release(struct ks_lockinfo *info, const void *lock, int kind, const char *file, int line)
{
	struct task_struct *t = current;
	int i;

	for (i = t->ks.nheld - 1; i >= 0; i--)
		if (t->ks.held[i].lock == lock && t->ks.held[i].kind == kind)
			break;
	if (i < 0) {
		ks_fail(file, line, "release of %s %s, which this task does not hold", ks_lock_kind_name(kind),
			lock_name(info));
		return;
	}
	for (; i < t->ks.nheld - 1; i++)
		t->ks.held[i] = t->ks.held[i + 1];
	t->ks.nheld--;
}

void ks_check_no_locks_held(struct task_struct *t, const char *when, const char *file, int line)
{
	char buf[768];
	size_t n = 0;
	int i;

	if (!t->ks.nheld)
		return;
	buf[0] = 0;
	for (i = 0; i < t->ks.nheld && n < sizeof(buf); i++) {
		struct ks_held_lock *h = &t->ks.held[i];

		n += snprintf(buf + n, sizeof(buf) - n, "%s%s %s taken at %s:%d", i ? "; " : "",
			      ks_lock_kind_name(h->kind), lock_name(h->info), ks_basename(h->file), h->line);
	}
	ks_fail(file, line, "task %s %s with locks held: %s", t->comm, when, buf);
}
