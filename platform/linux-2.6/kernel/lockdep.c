/*
 * Held-lock records and the lock-order checker.
 *
 * Every checked lock (spinlock, rwsem, mutex) belongs to a class: the
 * place its init ran, or the lock itself when it was defined statically.
 * Taking a lock of class B while holding one of class A records the order
 * A -> B with both places.  When the new order closes a cycle with orders
 * seen before (B -> ... -> A), the test fails with the cycle: somewhere
 * two tasks can deadlock, whether or not this run did.  Plain semaphores
 * have no owner and are not checked (as with the kernel's own checker);
 * two locks of the same class held together are not ordered.
 *
 * A class taken both in interrupt context (a completion) and in process
 * context with interrupts enabled fails the test too: the interrupt can
 * come while the lock is held on the same CPU.
 *
 * The records also name the lock in the atomic-sleep report, catch a lock
 * taken twice or released by a task that does not hold it, and catch a
 * task that ends (or returns to user space) holding a lock.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/sched.h>
#include "internal.h"

#define MAX_CLASSES 2048
#define MAX_EDGES 16384
#define CLASS_HASH 1024

struct ks_lock_class {
	const void *key;
	const char *name;
	int id;
	struct ks_lock_class *next_hash;
	int first_edge;			/* index into edges, -1 for none */
	const char *irq_file;		/* first use in interrupt context */
	int irq_line;
	const char *irqs_on_file;	/* first use with interrupts enabled */
	int irqs_on_line;
	int irq_reported;
};

struct ks_lock_edge {
	int to;
	int next;			/* next edge of the same class */
	const char *from_file;		/* where the first lock was taken */
	int from_line;
	const char *to_file;		/* where the second was taken while holding it */
	int to_line;
	int reported;
};

static ks_raw_lock graph_lock = KS_RAW_LOCK_INIT;
static struct ks_lock_class classes[MAX_CLASSES];
static struct ks_lock_class *class_hash[CLASS_HASH];
static int nclasses;
static struct ks_lock_edge edges[MAX_EDGES];
static int nedges;
static int checker_off;
static int graph_full_reported;

void ks_lockdep_enable(int on)
{
	checker_off = !on;
}

/* With graph_lock held. */
static struct ks_lock_class *class_of(struct ks_lockinfo *info, const void *lock)
{
	const void *key = info->key ? info->key : lock;
	unsigned int h = (unsigned int)(((unsigned long)key >> 4) % CLASS_HASH);
	struct ks_lock_class *c;

	if (info->cls && info->cls->key == key)
		return info->cls;
	for (c = class_hash[h]; c; c = c->next_hash)
		if (c->key == key)
			break;
	if (!c) {
		if (nclasses == MAX_CLASSES)
			return 0;
		c = &classes[nclasses];
		c->id = nclasses++;
		c->key = key;
		c->name = info->name;
		c->first_edge = -1;
		c->next_hash = class_hash[h];
		class_hash[h] = c;
	}
	info->cls = c;
	return c;
}

static struct ks_lock_edge *find_edge(int from, int to)
{
	int e;

	for (e = classes[from].first_edge; e >= 0; e = edges[e].next)
		if (edges[e].to == to)
			return &edges[e];
	return 0;
}

/*
 * Depth-first search for a path from -> ... -> to; the path's edges go to
 * path[] (at most max), their number to *len.  With graph_lock held.
 */
static int find_path(int from, int to, unsigned char *seen, int *path, int *len, int max)
{
	int e;

	if (from == to)
		return 1;
	if (seen[from])
		return 0;
	seen[from] = 1;
	for (e = classes[from].first_edge; e >= 0; e = edges[e].next) {
		if (*len < max)
			path[*len] = e;
		(*len)++;
		if (find_path(edges[e].to, to, seen, path, len, max))
			return 1;
		(*len)--;
	}
	return 0;
}

static const char *class_name(int id)
{
	return classes[id].name ? classes[id].name : "(unnamed)";
}

/* With graph_lock held: the order held -> taken, checked and recorded. */
static void add_order(struct ks_held_lock *held, struct ks_lock_class *from, struct ks_lock_class *to,
		      const char *file, int line, char *report, size_t size)
{
	static unsigned char seen[MAX_CLASSES];
	int path[16], len = 0, i;
	struct ks_lock_edge *e;
	size_t n;

	if (from == to || find_edge(from->id, to->id))
		return;
	memset(seen, 0, sizeof(seen));
	if (find_path(to->id, from->id, seen, path, &len, 16)) {
		n = (size_t)snprintf(report, size,
				     "possible circular locking: %s taken at %s:%d while holding %s taken at %s:%d; "
				     "the reverse order was seen:",
				     class_name(to->id), ks_basename(file), line, class_name(from->id),
				     ks_basename(held->file), held->line);
		for (i = 0; i < len && i < 16 && n < size; i++) {
			struct ks_lock_edge *r = &edges[path[i]];
			int src = i ? edges[path[i - 1]].to : to->id;

			n += (size_t)snprintf(report + n, size - n, " %s (taken at %s:%d) then %s (at %s:%d);",
					      class_name(src), ks_basename(r->from_file), r->from_line,
					      class_name(r->to), ks_basename(r->to_file), r->to_line);
		}
	}
	if (nedges == MAX_EDGES) {
		if (!graph_full_reported++)
			ks_report("kernel stand-in: lock-order graph full, no more orders recorded\n");
		return;
	}
	e = &edges[nedges];
	e->to = to->id;
	e->next = from->first_edge;
	e->from_file = held->file;
	e->from_line = held->line;
	e->to_file = file;
	e->to_line = line;
	from->first_edge = nedges++;
}

/* With graph_lock held: interrupt-context use against use with interrupts on. */
static void check_irq_usage(struct task_struct *t, struct ks_lock_class *c, int kind, const char *file,
			    int line, char *report, size_t size)
{
	if (kind != KS_LOCK_SPIN)
		return;
	if (t->ks.in_irq) {
		if (!c->irq_file) {
			c->irq_file = file;
			c->irq_line = line;
		}
	} else if (!t->ks.irqs_off && !c->irqs_on_file) {
		c->irqs_on_file = file;
		c->irqs_on_line = line;
	}
	if (c->irq_file && c->irqs_on_file && !c->irq_reported) {
		c->irq_reported = 1;
		snprintf(report, size,
			 "inconsistent lock state: %s taken in interrupt context at %s:%d and with interrupts enabled at %s:%d",
			 class_name(c->id), ks_basename(c->irq_file), c->irq_line, ks_basename(c->irqs_on_file),
			 c->irqs_on_line);
	}
}

static void check_order(struct task_struct *t, struct ks_lockinfo *info, const void *lock, int kind,
			int trylock, const char *file, int line)
{
	char report[1024];
	struct ks_lock_class *c;
	int i;

	if (checker_off)
		return;
	report[0] = 0;
	ks_raw_lock_take(&graph_lock);
	c = class_of(info, lock);
	if (c) {
		check_irq_usage(t, c, kind, file, line, report, sizeof(report));
		for (i = 0; i < t->ks.nheld && !trylock && !report[0]; i++) {
			struct ks_held_lock *h = &t->ks.held[i];
			struct ks_lock_class *from = class_of(h->info, h->lock);

			if (from)
				add_order(h, from, c, file, line, report, sizeof(report));
		}
	}
	ks_raw_lock_give(&graph_lock);
	if (report[0])
		ks_fail(file, line, "%s", report);
}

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
	check_order(t, info, lock, kind, trylock, file, line);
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

void ks_check_user_return(struct task_struct *t, const char *what)
{
	char when[96];

	snprintf(when, sizeof(when), "returning to user space from %s", what);
	if (t->ks.nheld)
		ks_check_no_locks_held(t, when, 0, 0);
	else if (t->ks.spin_depth || t->ks.irqs_off || t->ks.preempt)
		ks_fail(0, 0, "%s returns to user space in atomic context (irqs_disabled %d, preempt %d)", what,
			t->ks.irqs_off, t->ks.preempt);
}

void ks_run_in_irq(void (*fn)(void *), void *arg)
{
	struct task_struct *t = current;
	int in_irq = t->ks.in_irq, irqs_off = t->ks.irqs_off;

	t->ks.in_irq = 1;
	t->ks.irqs_off = 1;
	fn(arg);
	t->ks.in_irq = in_irq;
	t->ks.irqs_off = irqs_off;
}
