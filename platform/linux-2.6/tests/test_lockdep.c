/*
 * The lock-order checker: a cycle among lock classes fails with both
 * places even when no deadlock happened in the run; a consistent order,
 * same-class nesting and trylocks do not; a spinlock taken in interrupt
 * context and with interrupts enabled fails.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/rwsem.h>
#include "tests/kstest.h"

/* True when what occurs anywhere in s; the tests use it to match parts of the recorded failure
   text. */
static int contains(const char *s, const char *what)
{
	return strstr(s, what) != 0;
}

KS_TEST(two_locks_taken_in_both_orders_fail)
{
	spinlock_t a, b;

	spin_lock_init(&a);
	spin_lock_init(&b);
	/* From here on, checker failures are recorded and counted by kst_recorded_failures. */
	kst_expect_failures();
	spin_lock(&a);
	spin_lock(&b);
	spin_unlock(&b);
	spin_unlock(&a);
	KS_CHECK_EQ(kst_recorded_failures(), 0);

	/* In one thread this never deadlocks, yet b then a reverses the recorded order a then b. The
	   report names &a as taken, &b as held, and the earlier order. */
	spin_lock(&b);
	spin_lock(&a);
	spin_unlock(&a);
	spin_unlock(&b);
	KS_CHECK_EQ(kst_recorded_failures(), 1);
	KS_CHECK(contains(kst_last_recorded(), "possible circular locking: &a taken at test_lockdep.c"));
	KS_CHECK(contains(kst_last_recorded(), "while holding &b"));
	KS_CHECK(contains(kst_last_recorded(), "the reverse order was seen: &a (taken at test_lockdep.c"));
}

KS_TEST(a_cycle_of_three_classes_fails_on_its_last_order)
{
	struct rw_semaphore x, y, z;

	init_rwsem(&x);
	init_rwsem(&y);
	init_rwsem(&z);
	kst_expect_failures();
	down_read(&x);
	down_write(&y);
	up_write(&y);
	up_read(&x);
	/* The orders so far are x before y and y before z. Read and write take part alike, so taking x
	   while holding z closes the cycle, and that last step is the one failure. */
	down_read(&y);
	down_read(&z);
	up_read(&z);
	up_read(&y);
	KS_CHECK_EQ(kst_recorded_failures(), 0);
	down_write(&z);
	down_read(&x);
	up_read(&x);
	up_write(&z);
	KS_CHECK_EQ(kst_recorded_failures(), 1);
	KS_CHECK(contains(kst_last_recorded(), "&x taken at"));
	KS_CHECK(contains(kst_last_recorded(), "while holding &z"));
}

KS_TEST(consistent_orders_same_class_nesting_and_trylocks_pass)
{
	spinlock_t outer, inner[3];
	int i;

	spin_lock_init(&outer);
	for (i = 0; i < 3; i++)
		spin_lock_init(&inner[i]);	/* one class */
	kst_expect_failures();
	/* outer always comes before inner. The inner locks share one class, so i = 2 taking inner[0]
	   inside inner[2] still counts only as same-class nesting. */
	for (i = 0; i < 3; i++) {
		spin_lock(&outer);
		spin_lock(&inner[i]);
		spin_lock(&inner[(i + 1) % 3]);
		spin_unlock(&inner[(i + 1) % 3]);
		spin_unlock(&inner[i]);
		spin_unlock(&outer);
	}
	/* A trylock cannot wait, so it orders nothing. */
	spin_lock(&inner[0]);
	/* Holding inner[0] while taking outer reverses the loop's order, but trylocks are not counted. */
	KS_CHECK(spin_trylock(&outer));
	spin_unlock(&outer);
	spin_unlock(&inner[0]);
	KS_CHECK_EQ(kst_recorded_failures(), 0);
}

/* safe_lock is taken in interrupt context, and elsewhere only with interrupts saved off. irq_lock
   is taken both in interrupt context and with interrupts on, which makes it the only failure. */
static spinlock_t irq_lock, safe_lock;

static void in_irq(void *unused)
{
	spin_lock(&safe_lock);
	spin_unlock(&safe_lock);
	spin_lock(&irq_lock);
	spin_unlock(&irq_lock);
}

KS_TEST(a_spinlock_of_interrupt_context_taken_with_interrupts_on_fails)
{
	unsigned long flags;

	spin_lock_init(&irq_lock);
	spin_lock_init(&safe_lock);
	kst_expect_failures();
	spin_lock_irqsave(&safe_lock, flags);
	spin_unlock_irqrestore(&safe_lock, flags);
	spin_lock(&irq_lock);
	spin_unlock(&irq_lock);
	/* Runs in_irq in interrupt context; this call produces the single recorded report, which names
	   irq_lock. */
	ks_run_in_irq(in_irq, 0);
	KS_CHECK_EQ(kst_recorded_failures(), 1);
	KS_CHECK(contains(kst_last_recorded(), "inconsistent lock state: &irq_lock taken in interrupt context"));
}
