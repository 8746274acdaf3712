/*
 * Tasks, sleeping and waking, signals, the atomic-context check.
 *
 * Every task is a real thread.  A task sleeps on its own condition
 * variable under the one scheduler lock; whoever wakes it (an up, a
 * complete, a signal, wake_up_process) does so under the same lock, so
 * no wake-up is lost.  An uninterruptible sleep longer than the hung-task
 * limit is reported with what every task is doing.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/delay.h>
#include <linux/gfp.h>
#include "internal.h"

/* Each host thread has its own copy. ks_task_set_current, ks_adopt_current and the thread entry
   functions set it, and task_exit clears it. */
__thread struct task_struct *ks_current_task;

/* A doubly linked list through ks.next_task and ks.prev_task. New tasks are pushed at the front.
   Joinable tasks stay on it after exiting until they are joined. */
static struct task_struct *tasks;		/* live tasks, under the scheduler lock */
/* Taken and incremented under the scheduler lock. Pids are never reused. */
static int next_pid = 1;
/* The number of KS_TASK_KTHREAD tasks not yet exited. It is raised in ks_task_new and lowered in
   task_exit, in complete_and_exit, or when a thread fails to start. */
static int kthreads_alive;
/* Zero means the limit has not been decided yet. hung_limit then reads the environment. */
static unsigned int hung_seconds;

static unsigned int hung_limit(void)
{
	/* The environment is read only while the value is zero. A missing or zero KS_HUNG_SECONDS
	   gives 60; "5" gives 5, and "0" gives 60. */
	if (!hung_seconds) {
		const char *env = ksh_getenv("KS_HUNG_SECONDS");

		hung_seconds = env ? (unsigned int)simple_strtoul(env, 0, 10) : 60;
		if (!hung_seconds)
			hung_seconds = 60;
	}
	return hung_seconds;
}

void ks_set_hung_seconds(unsigned int seconds)
{
	/* Passing zero makes the next hung_limit call consult KS_HUNG_SECONDS again. */
	hung_seconds = seconds;
}

struct task_struct *ks_task_new(const char *name, int kind)
{
	struct task_struct *t = ksh_alloc(sizeof(*t));

	t->state = TASK_RUNNING;
	ks_strlcpy(t->comm, name, sizeof(t->comm));
	t->ks.cond = ksh_cond_new();
	t->ks.kind = kind;
	/* IRQ tasks start in interrupt context with interrupts off. ks_might_sleep therefore rejects
	   any sleep from them, and ks_irq_enable never clears irqs_off for them. */
	if (kind == KS_TASK_IRQ) {
		t->ks.in_irq = 1;
		t->ks.irqs_off = 1;
	}
	/* The pid and the list link are set under the same lock that task_by_pid and report_tasks walk
	   under. */
	ksh_sched_lock();
	t->pid = next_pid++;
	/* Each task is its own thread group. */
	t->tgid = t->pid;
	t->ks.next_task = tasks;
	if (tasks)
		tasks->ks.prev_task = t;
	tasks = t;
	if (kind == KS_TASK_KTHREAD)
		kthreads_alive++;
	ksh_sched_unlock();
	return t;
}

/* With the scheduler lock held. */
static void unlink_task(struct task_struct *t)
{
	/* Clearing both links at the end makes a second unlink of the same task a no-op. With no prev,
	   and with t not the head, nothing is changed. */
	if (t->ks.prev_task)
		t->ks.prev_task->ks.next_task = t->ks.next_task;
	else if (tasks == t)
		tasks = t->ks.next_task;
	if (t->ks.next_task)
		t->ks.next_task->ks.prev_task = t->ks.prev_task;
	t->ks.next_task = 0;
	t->ks.prev_task = 0;
}

void ks_task_free(struct task_struct *t)
{
	/* The task is unlinked under the lock before its condition variable and memory are freed. No
	   one else may still use t after this. */
	ksh_sched_lock();
	unlink_task(t);
	ksh_sched_unlock();
	ksh_cond_free(t->ks.cond);
	ksh_free(t);
}

void ks_task_set_current(struct task_struct *t)
{
	ks_current_task = t;
}

static void adopted_thread_end(void *p)
{
	struct task_struct *t = p;

	/* Clears current only if this thread still runs as the adopted task. */
	if (ks_current_task == t)
		ks_current_task = 0;
	ks_task_free(t);
}

struct task_struct *ks_adopt_current(void)
{
	/* Gives a thread not started here a task of its own, named "test". That task is freed
	   automatically when the host thread ends. */
	struct task_struct *t = ks_task_new("test", KS_TASK_USER);

	ks_current_task = t;
	ksh_on_thread_end(adopted_thread_end, t);
	return t;
}

/* ---- the atomic-context check ------------------------------------------- */

static void describe_atomic(struct task_struct *t, char *buf, size_t size)
{
	size_t n = 0;
	int i;

	/* The result is a suffix appended to the might_sleep message, with each entry starting "; ".
	   It stays empty when no spinlock is held. */
	buf[0] = 0;
	/* snprintf returns the length it wanted. Once n reaches size the output is truncated and the
	   loop stops. */
	for (i = 0; i < t->ks.nheld && n < size; i++) {
		struct ks_held_lock *h = &t->ks.held[i];

		/* Only spinlocks are listed. Held mutexes and semaphores are skipped. */
		if (h->kind != KS_LOCK_SPIN)
			continue;
		n += snprintf(buf + n, size - n, "; holding spinlock %s taken at %s:%d",
			      h->info->name ? h->info->name : "?", ks_basename(h->file), h->line);
	}
}

void ks_might_sleep(const char *what, const char *file, int line)
{
	struct task_struct *t = current;
	char held[512];

	/* Silent unless one of the four atomic markers is set. For example, inside spin_lock_irqsave
	   both spin_depth and irqs_off are 1, so a sleep there is reported. */
	if (!t->ks.spin_depth && !t->ks.irqs_off && !t->ks.in_irq && !t->ks.preempt)
		return;
	describe_atomic(t, held, sizeof(held));
	ks_fail(file, line,
		"BUG: sleeping function %s called from invalid context (spinlocks %d, irqs_disabled %d, in_irq %d, preempt %d)%s",
		what, t->ks.spin_depth, t->ks.irqs_off, t->ks.in_irq, t->ks.preempt, held);
}

unsigned long ks_irq_save(void)
{
	struct task_struct *t = current;
	/* Returns 0x200 when interrupts were on and 0 when they were already off. ks_irq_restore
	   inverts this, so nested pairs restore the outer state. Outer save gives 0x200, inner save
	   gives 0, inner restore keeps them off, outer restore turns them on. */
	unsigned long flags = t->ks.irqs_off ? 0 : 0x200;

	t->ks.irqs_off = 1;
	return flags;
}

void ks_irq_restore(unsigned long flags)
{
	current->ks.irqs_off = (flags & 0x200) ? 0 : 1;
}

void ks_irq_disable(void)
{
	current->ks.irqs_off = 1;
}

void ks_irq_enable(void)
{
	struct task_struct *t = current;

	/* An IRQ task keeps interrupts off whatever it calls. */
	if (t->ks.in_irq)
		return;
	t->ks.irqs_off = 0;
}

int ks_irqs_disabled(void)
{
	return current->ks.irqs_off;
}

void ks_preempt_disable(void)
{
	current->ks.preempt++;
}

void ks_preempt_enable(void)
{
	struct task_struct *t = current;

	/* An unmatched enable is reported and the count stays at zero. */
	if (t->ks.preempt <= 0)
		ks_fail(0, 0, "preempt_enable without preempt_disable");
	else
		t->ks.preempt--;
}

int ks_preempt_count(void)
{
	struct task_struct *t = current;

	/* Held spinlocks count as preemption disabled. */
	return t->ks.preempt + t->ks.spin_depth;
}

int ks_in_irq(void)
{
	return current->ks.in_irq;
}

int ks_in_atomic(void)
{
	struct task_struct *t = current;

	/* Unlike ks_might_sleep, this ignores irqs_off alone. */
	return t->ks.preempt || t->ks.spin_depth || t->ks.in_irq;
}

/* ---- sleeping ------------------------------------------------------------- */

void ks_waitlist_add(struct ks_waitlist *wl, struct ks_waiter *w)
{
	/* Appends in FIFO order. It resets granted so a reused waiter starts ungranted. Every caller
	   shown holds the scheduler lock. */
	w->next = 0;
	w->granted = 0;
	if (wl->tail)
		wl->tail->next = w;
	else
		wl->head = w;
	wl->tail = w;
}

void ks_waitlist_remove(struct ks_waitlist *wl, struct ks_waiter *w)
{
	struct ks_waiter **pp = &wl->head, *prev = 0;

	/* A linear walk. prev ends on the node before w so the tail can move back. A waiter not on the
	   list leaves the list unchanged. */
	while (*pp && *pp != w) {
		prev = *pp;
		pp = &(*pp)->next;
	}
	if (!*pp)
		return;
	*pp = w->next;
	if (wl->tail == w)
		wl->tail = prev;
	w->next = 0;
}

void ks_waiter_grant(struct ks_waiter *w)
{
	/* granted is set before the signal. The sleep loop tests granted, so a spurious wake-up just
	   loops. */
	w->granted = 1;
	ksh_cond_signal(w->task->ks.cond);
}

/* With the scheduler lock held: what each task is doing, for a hang. */
static void report_tasks(void)
{
	struct task_struct *t;

	for (t = tasks; t; t = t->ks.next_task) {
		if (t->ks.sleeping)
			ks_report("  task %s pid %d sleeps in %s at %s:%d\n", t->comm, t->pid,
				  t->ks.sleep_what, ks_basename(t->ks.sleep_file), t->ks.sleep_line);
		else
			ks_report("  task %s pid %d is running\n", t->comm, t->pid);
	}
}

/* sleep_since starts the hang timer. The other fields feed report_tasks and ks_task_blocked_in. */
static void sleep_begin(struct task_struct *t, int interruptible, const char *what,
			const char *file, int line)
{
	t->ks.sleeping = 1;
	t->ks.sleep_interruptible = interruptible;
	t->ks.sleep_what = what;
	t->ks.sleep_file = file;
	t->ks.sleep_line = line;
	t->ks.sleep_since = ksh_monotonic_ns();
}

/* One step of a sleep; reports a hang once.  With the scheduler lock held. */
static void sleep_step(struct task_struct *t, unsigned long long deadline, int *reported)
{
	unsigned long long now = ksh_monotonic_ns();
	unsigned int slice = 1000;

	/* The wait is capped at 1000 ms. A nearer deadline shortens it to the remaining whole
	   milliseconds plus one. For example, 250.4 ms left gives 251. */
	if (deadline && deadline > now && (deadline - now) / 1000000ULL < slice)
		slice = (unsigned int)((deadline - now) / 1000000ULL) + 1;
	ksh_cond_wait(t->ks.cond, slice);
	/* Only uninterruptible sleeps are checked, and reported stops a second report in the same
	   sleep. The limit in seconds is scaled to nanoseconds before comparing. */
	if (!t->ks.sleep_interruptible && !*reported &&
	    ksh_monotonic_ns() - t->ks.sleep_since > (unsigned long long)hung_limit() * 1000000000ULL) {
		*reported = 1;
		ks_report("kernel stand-in: task %s pid %d blocked for more than %u seconds in %s at %s:%d\n",
			  t->comm, t->pid, hung_limit(), t->ks.sleep_what, ks_basename(t->ks.sleep_file),
			  t->ks.sleep_line);
		report_tasks();
		ks_fail_fatal(t->ks.sleep_file, t->ks.sleep_line, "hung task %s in %s", t->comm,
			      t->ks.sleep_what);
	}
}

/* The caller holds the scheduler lock and has queued w. It returns 0 when granted, -EINTR or
   -ETIMEDOUT. The caller must dequeue w on failure. */
int ks_sleep_on(struct ks_waiter *w, int interruptible, unsigned long long timeout_ns,
		const char *what, const char *file, int line)
{
	struct task_struct *t = w->task;
	/* timeout_ns 0 means no deadline. */
	unsigned long long deadline = timeout_ns ? ksh_monotonic_ns() + timeout_ns : 0;
	int reported = 0, ret = 0;

	sleep_begin(t, interruptible, what, file, line);
	/* granted is tested first, so a grant that races with a signal or timeout still counts as
	   success. */
	while (!w->granted) {
		if (interruptible && signal_pending(t)) {
			ret = -EINTR;
			break;
		}
		if (deadline && ksh_monotonic_ns() >= deadline) {
			ret = -ETIMEDOUT;
			break;
		}
		sleep_step(t, deadline, &reported);
	}
	/* From here report_tasks shows the task as running. */
	t->ks.sleeping = 0;
	return ret;
}

void ks_set_current_state(long state)
{
	struct task_struct *t = current;

	t->state = state;
	/* A full barrier, so the new state is visible before the caller goes on to test its wake
	   condition. */
	__sync_synchronize();
}

/* Sleeps until woken (state back to running), a signal, or the deadline. */
static long schedule_until(unsigned long long deadline, const char *file, int line)
{
	struct task_struct *t = current;
	int reported = 0;

	/* Sleep-in-atomic is checked before the lock is taken, even when no sleep follows. */
	ks_might_sleep("schedule", file, line);
	ksh_sched_lock();
	/* A wake_up_process that came after set_current_state has already reset the state. It does so
	   under this lock, so the wake-up is seen here rather than lost; the task only yields. */
	if (t->state == TASK_RUNNING) {
		ksh_sched_unlock();
		ksh_yield();
		return 0;
	}
	sleep_begin(t, t->state == TASK_INTERRUPTIBLE, "schedule", file, line);
	/* The loop ends when wake_up_process sets the state, on a signal if the state is
	   interruptible, or at the deadline. */
	while (t->state != TASK_RUNNING) {
		if (t->state == TASK_INTERRUPTIBLE && signal_pending(t))
			break;
		if (deadline && ksh_monotonic_ns() >= deadline)
			break;
		sleep_step(t, deadline, &reported);
	}
	/* Forced back to running whichever way the loop ended. */
	t->state = TASK_RUNNING;
	t->ks.sleeping = 0;
	ksh_sched_unlock();
	return 0;
}

void ks_schedule(const char *file, int line)
{
	schedule_until(0, file, line);
}

long ks_schedule_timeout(long timeout, const char *file, int line)
{
	unsigned long long start = ksh_monotonic_ns(), deadline = 0, ns, elapsed;

	if (timeout < 0) {
		/* A negative timeout is reported, the state is reset and 0 is returned without sleeping. */
		ks_fail(file, line, "schedule_timeout: wrong timeout value %ld", timeout);
		current->state = TASK_RUNNING;
		return 0;
	}
	if (timeout != MAX_SCHEDULE_TIMEOUT) {
		/* Jiffies are scaled to nanoseconds. With HZ 100 one jiffy is 10,000,000 ns, so a timeout
		   of 5 waits 50 ms. MAX_SCHEDULE_TIMEOUT leaves the deadline at 0, meaning none. */
		ns = (unsigned long long)timeout * (1000000000ULL / HZ);
		deadline = start + ns;
	}
	schedule_until(deadline, file, line);
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		return timeout;
	/* Elapsed time is rounded down to whole jiffies. With HZ 100, a timeout of 5 and a wake after
	   23 ms, elapsed is 2 and 3 is returned; a full timeout returns 0. */
	elapsed = (ksh_monotonic_ns() - start) / (1000000000ULL / HZ);
	return elapsed >= (unsigned long long)timeout ? 0 : timeout - (long)elapsed;
}

void ks_yield(const char *file, int line)
{
	ks_might_sleep("yield", file, line);
	ksh_yield();
}

int ks_cond_resched(const char *file, int line)
{
	/* The result is always 0 here. */
	ks_might_sleep("cond_resched", file, line);
	ksh_yield();
	return 0;
}

int wake_up_process(struct task_struct *p)
{
	int woken = 0;

	ksh_sched_lock();
	/* Only a task not already running is woken, and only then is 1 returned. State and signal
	   change under the scheduler lock, which schedule_until also sleeps under. */
	if (p->state != TASK_RUNNING) {
		p->state = TASK_RUNNING;
		ksh_cond_signal(p->ks.cond);
		woken = 1;
	}
	ksh_sched_unlock();
	return woken;
}

void ks_msleep(unsigned int msecs, const char *file, int line)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	/* The extra jiffy keeps rounding from cutting the sleep short. An uninterruptible state means
	   only the timeout or wake_up_process ends it. */
	ks_schedule_timeout((long)msecs_to_jiffies(msecs) + 1, file, line);
}

unsigned long ks_msleep_interruptible(unsigned int msecs, const char *file, int line)
{
	long left;

	set_current_state(TASK_INTERRUPTIBLE);
	left = ks_schedule_timeout((long)msecs_to_jiffies(msecs) + 1, file, line);
	/* The milliseconds left are nonzero only when a signal or wake-up ended the sleep early. */
	return jiffies_to_msecs((unsigned long)left);
}

void udelay(unsigned long usecs)
{
	ksh_sleep_us(usecs);
}

void ndelay(unsigned long nsecs)
{
	/* Rounds up to whole microseconds: 1500 ns gives 2 µs, and 0 gives 0. */
	ksh_sleep_us((nsecs + 999) / 1000);
}

/* ---- wait queues ------------------------------------------------------------- */

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	(void)mode;
	(void)sync;
	(void)key;
	/* mode, sync and key are ignored. It returns 1 only if the task was not already running. */
	return wake_up_process(wait->task);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);

	/* The entry is removed only when a task was actually woken. list_del_init leaves it empty, so
	   finish_wait sees it as already gone. */
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	/* Non-exclusive entries go at the head and exclusive ones at the tail, so __wake_up meets
	   every non-exclusive waiter first. */
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	list_add(&wait->task_list, &q->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	list_add_tail(&wait->task_list, &q->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	list_del(&wait->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
}

static void prepare(wait_queue_head_t *q, wait_queue_t *wait, int state, int exclusive)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	/* An entry still queued from an earlier prepare is not added twice. The emptiness test needs
	   the entry initialised as an empty list. */
	if (list_empty(&wait->task_list)) {
		if (exclusive) {
			wait->flags |= WQ_FLAG_EXCLUSIVE;
			list_add_tail(&wait->task_list, &q->task_list);
		} else {
			wait->flags &= ~WQ_FLAG_EXCLUSIVE;
			list_add(&wait->task_list, &q->task_list);
		}
	}
	/* The state is set while q->lock is held, so a waker taking that lock afterwards finds both
	   the entry and the sleeping state. */
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	prepare(q, wait, state, 0);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	prepare(q, wait, state, 1);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	/* The state is reset first. The entry is then removed only if an autoremove wake-up has not
	   already taken it off. */
	__set_current_state(TASK_RUNNING);
	spin_lock_irqsave(&q->lock, flags);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
	wait_queue_t *curr, *next;
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		/* The flags are read before the call because a woken task may dequeue and reuse its entry. */
		unsigned int wflags = curr->flags;

		/* Stops after nr exclusive entries have actually been woken. nr 0 never reaches zero after
		   the decrement, so everything is woken. */
		if (curr->func(curr, mode, 0, key) && (wflags & WQ_FLAG_EXCLUSIVE) && !--nr)
			break;
	}
	spin_unlock_irqrestore(&q->lock, flags);
}

/* ---- threads ----------------------------------------------------------------- */

static void task_exit(struct task_struct *t, int code)
{
	int joinable;

	/* A task must not exit holding locks. */
	ks_check_no_locks_held(t, "exiting", 0, 0);
	ksh_sched_lock();
	/* A joined task is freed by its joiner as soon as the lock is given up. */
	joinable = t->ks.joinable;
	/* Exit code and exited are published before the joiners are granted. ks_thread_join reads them
	   under the same lock. */
	t->ks.exit_code = code;
	t->ks.exited = 1;
	if (t->ks.kind == KS_TASK_KTHREAD)
		kthreads_alive--;
	/* Every joiner queued on this task is woken. */
	while (t->ks.join_wait.head) {
		struct ks_waiter *w = t->ks.join_wait.head;

		ks_waitlist_remove(&t->ks.join_wait, w);
		ks_waiter_grant(w);
	}
	/* Non-joinable tasks leave the list and are freed here. Joinable ones stay on the list for
	   ks_thread_join to free. */
	if (!joinable)
		unlink_task(t);
	ksh_sched_unlock();
	ks_current_task = 0;
	if (!joinable) {
		ksh_cond_free(t->ks.cond);
		ksh_free(t);
	}
}

static void kthread_main(void *p)
{
	struct task_struct *t = p;

	/* Binds this host thread to t. fn's return value becomes the exit code. */
	ks_current_task = t;
	task_exit(t, t->ks.fn(t->ks.arg));
}

long ks_kernel_thread(int (*fn)(void *), void *arg, unsigned long flags, const char *file, int line)
{
	struct task_struct *parent = current, *t;
	pid_t pid;
	int err;

	(void)flags;
	ks_might_sleep("kernel_thread", file, line);
	/* Fault injection can fail the call with -ENOMEM before any task exists. */
	if (ks_fault_check(KS_ALLOC_THREAD, GFP_KERNEL, file, line))
		return -ENOMEM;
	t = ks_task_new(parent->comm, KS_TASK_KTHREAD);
	t->ks.fn = fn;
	t->ks.arg = arg;
	/* The child takes the parent's name and blocked-signal mask. */
	t->blocked = parent->blocked;
	pid = t->pid;	/* t may be gone as soon as the thread runs */
	err = ksh_thread_start(kthread_main, t);
	/* A failed start undoes the kthread count that ks_task_new added. */
	if (err) {
		ksh_sched_lock();
		kthreads_alive--;
		ksh_sched_unlock();
		ks_task_free(t);
		return err;
	}
	return pid;
}

void complete_and_exit(struct completion *comp, long code)
{
	struct task_struct *t = current;

	if (t->ks.kind == KS_TASK_KTHREAD) {
		/* Gone as far as whoever waits for comp can tell. */
		ksh_sched_lock();
		/* Setting the kind to user stops task_exit from lowering the count a second time. The
		   count drops before complete, so a waiter on comp sees it already lowered. */
		kthreads_alive--;
		t->ks.kind = KS_TASK_USER;
		ksh_sched_unlock();
	}
	if (comp)
		complete(comp);
	task_exit(t, (int)code);
	/* Ends the host thread after task_exit has released or freed the task. */
	ksh_thread_exit();
}

static void user_main(void *p)
{
	struct task_struct *t = p;

	ks_current_task = t;
	/* Same as kthread_main, for tasks made by ks_thread_start. */
	task_exit(t, t->ks.fn(t->ks.arg));
}

struct task_struct *ks_thread_start(int (*fn)(void *), void *arg, const char *name)
{
	struct task_struct *t = ks_task_new(name ? name : "user", KS_TASK_USER);

	t->ks.fn = fn;
	t->ks.arg = arg;
	/* Joinable, so task_exit leaves the struct for ks_thread_join to read and free. */
	t->ks.joinable = 1;
	/* Returns null when the host thread cannot start. */
	if (ksh_thread_start(user_main, t) != 0) {
		ks_task_free(t);
		return 0;
	}
	return t;
}

int ks_thread_join(struct task_struct *t)
{
	struct ks_waiter w;
	int code;

	ks_might_sleep("ks_thread_join", __FILE__, __LINE__);
	ksh_sched_lock();
	/* The waiter is requeued each time round until exited is set. The sleep is uninterruptible, so
	   a long join can trip the hung-task report. */
	while (!t->ks.exited) {
		w.task = current;
		ks_waitlist_add(&t->ks.join_wait, &w);
		ks_sleep_on(&w, 0, 0, "ks_thread_join", __FILE__, __LINE__);
		ks_waitlist_remove(&t->ks.join_wait, &w);
	}
	code = t->ks.exit_code;
	ksh_sched_unlock();
	/* t is freed here, so it must not be used afterwards, nor joined a second time. */
	ks_task_free(t);
	return code;
}

int ks_task_pid(struct task_struct *t)
{
	return t->pid;
}

/* With the scheduler lock held. */
static struct task_struct *task_by_pid(pid_t pid)
{
	struct task_struct *t;

	/* Exited joinable tasks still on the list are skipped. */
	for (t = tasks; t; t = t->ks.next_task)
		if (t->pid == pid && !t->ks.exited)
			return t;
	return 0;
}

struct task_struct *find_task_by_pid(pid_t pid)
{
	struct task_struct *t;

	ksh_sched_lock();
	/* The pointer is returned after the lock is dropped, without any reference taken. */
	t = task_by_pid(pid);
	ksh_sched_unlock();
	return t;
}

struct task_struct *ks_task_by_name(const char *name)
{
	struct task_struct *t;

	ksh_sched_lock();
	/* The first live task with that name. When nothing matches the loop ends with t null. */
	for (t = tasks; t; t = t->ks.next_task)
		if (!t->ks.exited && strcmp(t->comm, name) == 0)
			break;
	ksh_sched_unlock();
	return t;
}

int ks_kernel_threads(void)
{
	int n;

	ksh_sched_lock();
	n = kthreads_alive;
	ksh_sched_unlock();
	return n;
}

int ks_task_wait_blocked(struct task_struct *t, unsigned int timeout_ms)
{
	/* Polls every 500 µs. It returns 0 once the task is seen sleeping in any kind of sleep, and -1
	   at the deadline. */
	unsigned long long deadline = ksh_monotonic_ns() + (unsigned long long)timeout_ms * 1000000ULL;

	for (;;) {
		int sleeping;

		ksh_sched_lock();
		sleeping = t->ks.sleeping;
		ksh_sched_unlock();
		if (sleeping)
			return 0;
		if (ksh_monotonic_ns() >= deadline)
			return -1;
		ksh_sleep_us(500);
	}
}

const char *ks_task_blocked_in(struct task_struct *t)
{
	const char *what;

	ksh_sched_lock();
	/* Null while the task is running. */
	what = t->ks.sleeping ? t->ks.sleep_what : 0;
	ksh_sched_unlock();
	return what;
}

/* ---- signals ------------------------------------------------------------------- */

/* With the scheduler lock held. */
static void deliver(struct task_struct *t, int sig)
{
	/* The signal is always recorded as pending. A blocked signal does not signal the task's
	   condition variable. */
	sigaddset(&t->pending.signal, sig);
	if (!sigismember(&t->blocked, sig))
		ksh_cond_signal(t->ks.cond);
}

int kill_proc(pid_t pid, int sig, int priv)
{
	struct task_struct *t;
	/* priv is ignored. -ESRCH means no live task has that pid. */
	int ret = -ESRCH;

	(void)priv;
	ksh_sched_lock();
	t = task_by_pid(pid);
	if (t) {
		deliver(t, sig);
		ret = 0;
	}
	ksh_sched_unlock();
	return ret;
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	(void)priv;
	ksh_sched_lock();
	/* No lookup is done, so the result is always 0. */
	deliver(p, sig);
	ksh_sched_unlock();
	return 0;
}

int ks_send_signal(int pid, int sig)
{
	return kill_proc(pid, sig, 1);
}

void flush_signals(struct task_struct *t)
{
	ksh_sched_lock();
	/* Clears every pending signal, whether blocked or not. */
	sigemptyset(&t->pending.signal);
	ksh_sched_unlock();
}

void allow_signal(int sig)
{
	struct task_struct *t = current;

	ksh_sched_lock();
	sigdelset(&t->blocked, sig);
	ksh_sched_unlock();
}

void disallow_signal(int sig)
{
	struct task_struct *t = current;

	ksh_sched_lock();
	sigaddset(&t->blocked, sig);
	/* A pending instance of the signal is discarded along with the unblocking. */
	sigdelset(&t->pending.signal, sig);
	ksh_sched_unlock();
}

/* Leaves user space: a kernel thread named name that blocks every signal. */
void daemonize(const char *name, ...)
{
	struct task_struct *t = current;
	va_list ap;

	va_start(ap, name);
	/* The name is formatted and truncated to fit comm. */
	vsnprintf(t->comm, sizeof(t->comm), name, ap);
	va_end(ap);
	ksh_sched_lock();
	sigfillset(&t->blocked);
	sigemptyset(&t->pending.signal);
	ksh_sched_unlock();
	t->mm = 0;
}

static int report_kthreads(void)
{
	/* Waits up to 2 s, polling every 2 ms, for exiting kernel threads to finish. It then lists
	   those still alive and returns their count. */
	unsigned long long deadline = ksh_monotonic_ns() + 2000000000ULL;
	struct task_struct *t;
	int n;

	/* Threads on their way out get a moment to finish. */
	while (ks_kernel_threads() && ksh_monotonic_ns() < deadline)
		ksh_sleep_us(2000);
	ksh_sched_lock();
	n = kthreads_alive;
	for (t = tasks; t; t = t->ks.next_task)
		if (t->ks.kind == KS_TASK_KTHREAD && !t->ks.exited)
			ks_report("leak: kernel thread %s pid %d still running\n", t->comm, t->pid);
	ksh_sched_unlock();
	return n;
}

static struct ks_leak_reporter kthread_reporter = { "kernel threads", report_kthreads, 0 };

static void __attribute__((constructor)) sched_setup(void)
{
	/* Runs as a constructor, so the reporter is registered before main. */
	ks_register_leak_reporter(&kthread_reporter);
}
