/*
 * The stand-in's locks and sleeps with real threads: rwsem writer
 * preference, semaphores upped by another thread, signals interrupting a
 * sleep, completions, wait queues, and the atomic-sleep check.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/rwsem.h>
#include <linux/completion.h>
#include <linux/wait.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/delay.h>
#include <asm/semaphore.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
#include <linux/mutex.h>
#endif
#include "tests/kstest.h"

/* Order in which the threads of a case got their lock. */
static char order[16];
/* The index of the next free slot in order. It is taken with an atomic add, so threads noting at
   the same time get distinct slots. */
static int norder;

static void note(char c)
{
	int i = __atomic_fetch_add(&norder, 1, __ATOMIC_SEQ_CST);

	order[i] = c;
}

/* Must run before a case starts its threads, or the slots from the last case remain. */
static void reset_order(void)
{
	memset(order, 0, sizeof(order));
	norder = 0;
}

/* Shared by the rwsem cases, by row 2 of sleep_in_atomic and by exit_holding. */
static DECLARE_RWSEM(rw);

static int rw_writer(void *unused)
{
	down_write(&rw);
	note('W');
	up_write(&rw);
	return 0;
}

static int rw_reader(void *unused)
{
	down_read(&rw);
	note('R');
	up_read(&rw);
	return 0;
}

KS_TEST(rwsem_waiting_writer_blocks_new_readers)
{
	struct task_struct *w, *r;

	reset_order();
	down_read(&rw);
	w = ks_thread_start(rw_writer, 0, "writer");
	KS_REQUIRE(ks_task_wait_blocked(w, 5000) == 0);
	KS_CHECK(strcmp(ks_task_blocked_in(w), "down_write") == 0);

	/* A reader arriving behind the queued writer must wait too. */
	KS_CHECK_EQ(down_read_trylock(&rw), 0);
	r = ks_thread_start(rw_reader, 0, "reader");
	KS_REQUIRE(ks_task_wait_blocked(r, 5000) == 0);
	KS_CHECK(strcmp(ks_task_blocked_in(r), "down_read") == 0);
	/* The pause gives a wrongly woken thread time to note; norder still 0 shows that neither
	   thread got in. */
	msleep(20);
	KS_CHECK_EQ(norder, 0);

	/* Releasing the only read hold lets the queued writer in first and then the reader, so the
	   order is "WR". */
	up_read(&rw);
	ks_thread_join(w);
	ks_thread_join(r);
	KS_CHECK(strcmp(order, "WR") == 0);
}

static int rw_holder(void *arg)
{
	struct completion *release = arg;

	down_read(&rw);
	wait_for_completion(release);
	up_read(&rw);
	return 0;
}

KS_TEST(rwsem_readers_share_and_writer_waits_for_them)
{
	DECLARE_COMPLETION(release);
	struct task_struct *holder, *w;

	reset_order();
	holder = ks_thread_start(rw_holder, &release, "holder");
	/* The holder blocks in wait_for_completion, so once it is blocked it already holds the read
	   lock. */
	KS_REQUIRE(ks_task_wait_blocked(holder, 5000) == 0);
	/* A second reader gets in while the first holds it. */
	KS_CHECK_EQ(down_read_trylock(&rw), 1);
	up_read(&rw);
	/* A writer cannot get in while any reader holds the lock. */
	KS_CHECK_EQ(down_write_trylock(&rw), 0);

	w = ks_thread_start(rw_writer, 0, "writer");
	KS_REQUIRE(ks_task_wait_blocked(w, 5000) == 0);
	KS_CHECK_EQ(norder, 0);
	complete(&release);
	ks_thread_join(holder);
	ks_thread_join(w);
	/* Only the writer notes, so "W" shows that it got in after the holder let go. */
	KS_CHECK(strcmp(order, "W") == 0);
}

static struct semaphore sem;

static int sem_taker(void *arg)
{
	down(&sem);
	note(*(char *)arg);
	return 0;
}

KS_TEST(semaphore_upped_by_another_thread_wakes_sleepers_in_order)
{
	struct task_struct *a, *b;
	char ca = 'a', cb = 'b';

	reset_order();
	/* With the count at 0, both takers block, a first and then b. */
	sema_init(&sem, 0);
	a = ks_thread_start(sem_taker, &ca, "a");
	KS_REQUIRE(ks_task_wait_blocked(a, 5000) == 0);
	b = ks_thread_start(sem_taker, &cb, "b");
	KS_REQUIRE(ks_task_wait_blocked(b, 5000) == 0);
	KS_CHECK(strcmp(ks_task_blocked_in(a), "down") == 0);

	/* Each up wakes only the oldest sleeper: a runs while b stays blocked, and the count returns
	   to 0 because each up was used. */
	up(&sem);
	ks_thread_join(a);
	KS_CHECK(strcmp(order, "a") == 0);
	KS_CHECK(ks_task_blocked_in(b) != 0);
	up(&sem);
	ks_thread_join(b);
	KS_CHECK(strcmp(order, "ab") == 0);
	KS_CHECK_EQ(sem.count, 0);
}

KS_TEST(semaphore_counts_and_trylock)
{
	/* Trace: 2 becomes 1, then 0, and the third try fails with 1; one up makes it 1 and a take
	   makes it 0; two ups leave 2. */
	sema_init(&sem, 2);
	KS_CHECK_EQ(down_trylock(&sem), 0);
	KS_CHECK_EQ(down_trylock(&sem), 0);
	KS_CHECK_EQ(down_trylock(&sem), 1);
	up(&sem);
	KS_CHECK_EQ(down_trylock(&sem), 0);
	up(&sem);
	up(&sem);
	KS_CHECK_EQ(sem.count, 2);
}

/* Shared between the test and sig_thread. result is 0 when down succeeded, and sig_thread sets
   -EINTR when a signal cut it short. */
struct sig_case {
	struct semaphore sem;
	int allow;
	int result;
	struct completion done;
};

static int sig_thread(void *arg)
{
	struct sig_case *c = arg;

	daemonize("ksigtest");
	/* After daemonize, SIGKILL reaches the sleep only if it is allowed here. flush_signals clears
	   the pending signal once an interrupted down has returned. */
	if (c->allow)
		allow_signal(SIGKILL);
	c->result = down_interruptible(&c->sem);
	if (c->result)
		flush_signals(current);
	complete_and_exit(&c->done, 0);
}

KS_TEST(signal_interrupts_a_sleep_only_when_allowed)
{
	static struct sig_case c;
	int allow;

	/* Runs with allow set to 1 first and then to 0. */
	for (allow = 1; allow >= 0; allow--) {
		long pid;
		struct task_struct *t;

		sema_init(&c.sem, 0);
		init_completion(&c.done);
		c.allow = allow;
		/* The value 99 shows whether the thread wrote its result. */
		c.result = 99;
		pid = kernel_thread(sig_thread, &c, CLONE_KERNEL);
		KS_REQUIRE(pid > 0);
		t = find_task_by_pid((pid_t)pid);
		KS_REQUIRE(t != 0);
		KS_REQUIRE(ks_task_wait_blocked(t, 5000) == 0);
		KS_CHECK_EQ(ks_send_signal((int)pid, SIGKILL), 0);
		if (!allow) {
			/* Blocked after daemonize: the sleep goes on. */
			msleep(50);
			KS_CHECK(ks_task_blocked_in(t) != 0);
			/* The ignored signal leaves the thread asleep, so an up is needed to let it finish
			   with result 0. */
			up(&c.sem);
		}
		wait_for_completion(&c.done);
		KS_CHECK_EQ(c.result, allow ? -EINTR : 0);
		/* An interrupted down took nothing. */
		KS_CHECK_EQ(c.sem.count, 0);
	}
	/* Both threads have exited. */
	KS_CHECK_EQ(ks_kernel_threads(), 0);
}

/* Shared with sleep_in_atomic and with atomic_context_allows_what_does_not_sleep. */
static struct completion comp;

static int comp_waiter(void *unused)
{
	wait_for_completion(&comp);
	note('c');
	return 0;
}

KS_TEST(completion_wakes_one_waiter_per_complete_and_counts_early_ones)
{
	struct task_struct *a, *b;
	int waited;

	reset_order();
	init_completion(&comp);
	/* Completions given before any waiter are counted, so two completes let two waits return
	   without blocking. */
	complete(&comp);
	complete(&comp);
	wait_for_completion(&comp);
	wait_for_completion(&comp);

	a = ks_thread_start(comp_waiter, 0, "a");
	b = ks_thread_start(comp_waiter, 0, "b");
	KS_REQUIRE(ks_task_wait_blocked(a, 5000) == 0);
	KS_REQUIRE(ks_task_wait_blocked(b, 5000) == 0);
	complete(&comp);
	/* One waiter wakes, however long the machine takes to run it; the other sleeps on. */
	for (waited = 0; waited < 5000 && __atomic_load_n(&norder, __ATOMIC_SEQ_CST) < 1; waited++)
		msleep(1);
	KS_CHECK_EQ(norder, 1);
	/* Exactly one of the two threads is still blocked. */
	KS_CHECK_EQ((ks_task_blocked_in(a) != 0) + (ks_task_blocked_in(b) != 0), 1);
	msleep(20);
	KS_CHECK_EQ(norder, 1);
	/* complete_all releases the remaining waiter. */
	complete_all(&comp);
	ks_thread_join(a);
	ks_thread_join(b);
	KS_CHECK_EQ(norder, 2);
}

static DECLARE_WAIT_QUEUE_HEAD(wq);
static volatile int wq_flag;

static int wq_waiter(void *unused)
{
	wait_event(wq, wq_flag != 0);
	return wq_flag;
}

static struct task_struct *sleeper;
static volatile int woken;

/* The state is set before woken is tested, so a wake_up_process arriving between the test and
   schedule is not lost. The return value 7 marks that the loop was left. */
static int schedule_waiter(void *unused)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	while (!woken) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 7;
}

KS_TEST(wait_queue_and_wake_up_process)
{
	struct task_struct *t;

	wq_flag = 0;
	t = ks_thread_start(wq_waiter, 0, "wq");
	KS_REQUIRE(ks_task_wait_blocked(t, 5000) == 0);
	wake_up(&wq);	/* condition still false: goes back to sleep */
	msleep(10);
	KS_CHECK(ks_task_blocked_in(t) != 0);
	wq_flag = 5;
	wake_up(&wq);
	KS_CHECK_EQ(ks_thread_join(t), 5);

	woken = 0;
	sleeper = ks_thread_start(schedule_waiter, 0, "sleeper");
	KS_REQUIRE(ks_task_wait_blocked(sleeper, 5000) == 0);
	KS_CHECK(strcmp(ks_task_blocked_in(sleeper), "schedule") == 0);
	/* woken is set before the wake, so the woken thread leaves its loop. */
	woken = 1;
	wake_up_process(sleeper);
	KS_CHECK_EQ(ks_thread_join(sleeper), 7);
}

/* ---- the atomic-sleep check ------------------------------------------------- */

static spinlock_t lock = SPIN_LOCK_UNLOCKED;
/* The line of the sleeping call in the last row run. */
static int fired_line;

static int contains(const char *s, const char *what)
{
	return strstr(s, what) != 0;
}

/* Runs one sleeping call in one atomic context; the line of the call. */
static int sleep_in_atomic(int row)
{
	unsigned long flags;
	struct page *page;
	void *p;
	int line = 0;

	/* sem is given a count of 1 and comp is completed in advance, so no call actually waits. Each
	   report comes from the atomic context alone. */
	sema_init(&sem, 1);
	init_completion(&comp);
	complete(&comp);
	switch (row) {
	case 0:
		spin_lock(&lock);
		line = __LINE__; down(&sem);
		spin_unlock(&lock);
		up(&sem);
		break;
	case 1:
		spin_lock_irqsave(&lock, flags);
		line = __LINE__; p = kmalloc(16, GFP_KERNEL);
		spin_unlock_irqrestore(&lock, flags);
		kfree(p);
		break;
	case 2:
		local_irq_save(flags);
		line = __LINE__; down_read(&rw);
		local_irq_restore(flags);
		up_read(&rw);
		break;
	case 3:
		preempt_disable();
		line = __LINE__; wait_for_completion(&comp);
		preempt_enable();
		break;
	case 4:
		spin_lock(&lock);
		line = __LINE__; page = alloc_page(GFP_NOIO);
		spin_unlock(&lock);
		__free_page(page);
		break;
	case 5:
		spin_lock_irq(&lock);
		line = __LINE__; msleep(1);
		spin_unlock_irq(&lock);
		break;
	}
	return line;
}

/* The index matches the case numbers in sleep_in_atomic. Row 5's msleep is expected to be reported
   under schedule. */
static const char *row_names[] = { "down", "kmalloc", "down_read", "wait_for_completion",
				   "alloc_pages", "schedule" };

KS_TEST(sleeping_in_atomic_context_fails_with_the_place)
{
	char where[64];
	int row;

	for (row = 0; row < 6; row++) {
		kst_expect_failures();
		fired_line = sleep_in_atomic(row);
		ks_set_failure_hook(0);
		/* Each row gives exactly one report, which names the call and its file:line. */
		KS_CHECK_EQ(kst_recorded_failures(), 1);
		KS_CHECK(contains(kst_last_recorded(), "sleeping function"));
		KS_CHECK(contains(kst_last_recorded(), row_names[row]));
		snprintf(where, sizeof(where), "test_sync.c:%d", fired_line);
		KS_CHECK(contains(kst_last_recorded(), where));
	}
	/* The spinlock is named with the place it was taken. */
	kst_expect_failures();
	/* The report is expected to name the lock by its initializer text, SPIN_LOCK_UNLOCKED. */
	sleep_in_atomic(0);
	KS_CHECK(contains(kst_last_recorded(), "holding spinlock SPIN_LOCK_UNLOCKED taken at test_sync.c"));
}

KS_TEST(atomic_context_allows_what_does_not_sleep)
{
	unsigned long flags;
	void *p;

	/* GFP_ATOMIC, trylock, complete and udelay inside an irqsave section are expected to record no
	   failure. */
	kst_expect_failures();
	sema_init(&sem, 1);
	spin_lock_irqsave(&lock, flags);
	p = kmalloc(32, GFP_ATOMIC);
	KS_CHECK_EQ(down_trylock(&sem), 0);
	up(&sem);
	complete(&comp);
	udelay(1);
	spin_unlock_irqrestore(&lock, flags);
	kfree(p);
	/* Interrupts are enabled again: sleeping is fine. */
	down(&sem);
	up(&sem);
	KS_CHECK_EQ(kst_recorded_failures(), 0);
}

static int exit_holding(void *unused)
{
	down_read(&rw);
	return 0;
}

KS_TEST(lock_misuse_is_reported)
{
	static DECLARE_RWSEM(other);
	struct task_struct *t;

	kst_expect_failures();
	/* An unlock of a spinlock the task does not hold, a recursive down_read and an exit with a
	   read hold give three reports. */
	spin_unlock(&lock);
	KS_CHECK(contains(kst_last_recorded(), "spin_unlock of SPIN_LOCK_UNLOCKED, which this task does not hold"));

	down_read(&other);
	down_read(&other);
	KS_CHECK(contains(kst_last_recorded(), "recursive down_read of other"));
	up_read(&other);
	up_read(&other);

	t = ks_thread_start(exit_holding, 0, "holder");
	ks_thread_join(t);
	KS_CHECK(contains(kst_last_recorded(), "holder exiting with locks held: rwsem (read) rw"));
	KS_CHECK_EQ(kst_recorded_failures(), 3);
	/* The dead task's read hold is gone with it; give the count back. */
	rw.activity = 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
static DEFINE_MUTEX(mtx);

/* mutex_trylock gives 0 while the test task holds mtx; the unlock that follows comes from a
   non-owner and is reported. */
static int mutex_other(void *unused)
{
	int got = mutex_trylock(&mtx);

	mutex_unlock(&mtx);
	return got;
}

KS_TEST(mutex_owner_rules)
{
	struct task_struct *t;

	kst_expect_failures();
	mutex_lock(&mtx);
	t = ks_thread_start(mutex_other, 0, "other");
	KS_CHECK_EQ(ks_thread_join(t), 0);
	KS_CHECK(contains(kst_last_recorded(), "mutex_unlock of mtx by a task that does not own it"));
	/* The owner's unlock leaves the mutex free, and only the non-owner unlock counts as a failure. */
	mutex_unlock(&mtx);
	KS_CHECK_EQ(mutex_is_locked(&mtx), 0);
	KS_CHECK_EQ(kst_recorded_failures(), 1);
}
#endif
