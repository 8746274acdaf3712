/*
 * printk capture, the module and its references, kernel threads in the
 * leak check, time and randomness.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/random.h>
#include <linux/time.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include "tests/kstest.h"

KS_TEST(printk_keeps_lines_as_the_kernel_log_shows_them)
{
	int level = -1;

	/* The six calls give six captured lines: a call with no trailing newline has the next call's
	   text, level prefix and all, joined onto its line; the embedded newline in "two\nlines"
	   splits one call into two lines; and a line without a prefix gets level 4. */
	printk("<3>%s: ioctl command not found%s", "zovIOCTL", "\n");
	printk("no level given\n");
	printk(KERN_WARNING "%s: runs into the next line.", "unSetMRFDEV");
	printk(KERN_INFO "%s: next\n", "other");
	printk(KERN_INFO "two\nlines\n");
	printk(KERN_ERR "still open");

	KS_CHECK_EQ(ks_printk_count(), 6);
	KS_CHECK(strcmp(ks_printk_line(0, &level), "<3>zovIOCTL: ioctl command not found") == 0);
	KS_CHECK_EQ(level, 3);
	KS_CHECK(strcmp(ks_printk_line(1, &level), "<4>no level given") == 0);
	KS_CHECK_EQ(level, 4);
	KS_CHECK(strcmp(ks_printk_line(2, &level), "<4>unSetMRFDEV: runs into the next line.<6>other: next") == 0);
	KS_CHECK_EQ(level, 4);
	KS_CHECK(strcmp(ks_printk_line(3, 0), "<6>two") == 0);
	KS_CHECK(strcmp(ks_printk_line(4, 0), "<4>lines") == 0);
	KS_CHECK(strcmp(ks_printk_line(5, &level), "<3>still open") == 0);
	KS_CHECK_EQ(level, 3);
	KS_CHECK_EQ(ks_printk_find(0, "next"), 2);
	KS_CHECK_EQ(ks_printk_find(3, "next"), -1);
	KS_CHECK_EQ(ks_printk_count_matching("<4>"), 3);
	ks_printk_clear();
	KS_CHECK_EQ(ks_printk_count(), 0);
}

/* Counters that the module test compares after each load and unload. */
static int init_calls, exit_calls;

static int __init standin_init(void)
{
	init_calls++;
	return 0;
}

static void __exit standin_exit(void)
{
	exit_calls++;
}

module_init(standin_init);
module_exit(standin_exit);

KS_TEST(module_references_keep_it_loaded)
{
	KS_CHECK_EQ(ks_module_load(), 0);
	KS_CHECK_EQ(init_calls, 1);
	KS_CHECK_EQ(try_module_get(THIS_MODULE), 1);
	/* The extra reference taken just above makes the unload fail with -EBUSY before the exit
	   function runs, and the leak check counts that reference as one leak. */
	KS_CHECK_EQ(ks_module_unload(), -EBUSY);
	KS_CHECK_EQ(exit_calls, 0);
	KS_CHECK_EQ(ks_leak_check(), 1);
	KS_CHECK(strstr(ks_leak_report(), "module holds 1 reference(s)") != 0);

	/* While it goes away no new reference is given. */
	ks_module_set_going(1);
	KS_CHECK_EQ(try_module_get(THIS_MODULE), 0);
	ks_module_set_going(0);
	/* The reference must be dropped before the unload can succeed; the second unload then finds no
	   module loaded and gives -ENOENT. */
	module_put(THIS_MODULE);
	KS_CHECK_EQ(module_refcount(THIS_MODULE), 0);
	KS_CHECK_EQ(ks_module_unload(), 0);
	KS_CHECK_EQ(exit_calls, 1);
	KS_CHECK_EQ(ks_module_unload(), -ENOENT);
}

/* The test completes stop to release the thread, and the thread completes stopped on its way out. */
static struct completion stop, stopped;

static int lingering(void *unused)
{
	daemonize("lingering");
	wait_for_completion(&stop);
	/* complete_and_exit signals only as the thread leaves, so the test's wait on stopped ends with
	   the thread gone and the thread count back to 0. */
	complete_and_exit(&stopped, 0);
}

KS_TEST(a_running_kernel_thread_is_a_leak)
{
	struct task_struct *t;
	int pid;

	init_completion(&stop);
	init_completion(&stopped);
	pid = kernel_thread(lingering, 0, CLONE_KERNEL);
	KS_REQUIRE(pid > 0);
	t = find_task_by_pid((pid_t)pid);
	KS_REQUIRE(t != 0);
	/* It has its name (daemonize) once it waits to be stopped. */
	KS_REQUIRE(ks_task_wait_blocked(t, 5000) == 0);
	KS_REQUIRE(ks_task_by_name("lingering") == t);
	KS_CHECK_EQ(ks_kernel_threads(), 1);
	KS_CHECK_EQ(ks_leak_check(), 1);
	KS_CHECK(strstr(ks_leak_report(), "kernel thread lingering") != 0);
	complete(&stop);
	wait_for_completion(&stopped);
	KS_CHECK_EQ(ks_kernel_threads(), 0);
}

KS_TEST(random_bytes_repeat_under_a_seed)
{
	unsigned char a[56], b[56], c[56];

	/* Seeding 42 twice must give identical bytes, and seeding 43 must give different ones. */
	ks_random_seed(42);
	get_random_bytes(a, sizeof(a));
	ks_random_seed(42);
	get_random_bytes(b, sizeof(b));
	ks_random_seed(43);
	get_random_bytes(c, sizeof(c));
	KS_CHECK(memcmp(a, b, sizeof(a)) == 0);
	KS_CHECK(memcmp(a, c, sizeof(a)) != 0);
}

KS_TEST(manual_clock_steps_on_each_read)
{
	struct timespec t0, t1;

	/* Trace: the first read gives 100 s 999999999 ns, and the second read is 2 ns later, which
	   carries into the seconds as 101 s 1 ns. */
	ks_clock_manual(100, 999999999L, 2);
	t0 = current_kernel_time();
	t1 = current_kernel_time();
	KS_CHECK(t0.tv_sec == 100 && t0.tv_nsec == 999999999L);
	KS_CHECK(t1.tv_sec == 101 && t1.tv_nsec == 1);
	ks_clock_real();
	/* Back on the real clock, the reading is far beyond the manual value of 100 seconds. */
	t0 = current_kernel_time();
	KS_CHECK(t0.tv_sec > 1000000000L);
}
