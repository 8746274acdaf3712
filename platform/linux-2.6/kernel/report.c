/*
 * Reports of broken kernel rules, the failure hook, and the leak check
 * that asks every part of the stand-in for what kernel code still holds.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include "internal.h"

/* Failures are counted and the last message kept under report_lock, printed with the current task
   and a backtrace, then handed to the failure hook; without a hook, or when fatal, the process
   aborts. ks_leak_check asks each registered reporter for its count while ks_report also copies
   printed text into leak_text. */
static ks_raw_lock report_lock = KS_RAW_LOCK_INIT;
static ks_failure_hook failure_hook;
static int failure_count;
static char last_failure[1024];

static struct ks_leak_reporter *reporters;
static int collecting;
static char leak_text[8192];
static size_t leak_len;

const char *ks_basename(const char *path)
{
	const char *slash = strrchr(path, '/');

	return slash ? slash + 1 : path;
}

void ks_report(const char *fmt, ...)
{
	char buf[2048];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	ksh_print(buf);
	/* During a leak check the text is also appended to leak_text, cut short once the 8192-byte
	   buffer is full. */
	if (collecting && leak_len < sizeof(leak_text) - 1) {
		ks_strlcpy(leak_text + leak_len, buf, sizeof(leak_text) - leak_len);
		leak_len += strlen(leak_text + leak_len);
	}
}

void ks_set_failure_hook(ks_failure_hook hook)
{
	ks_raw_lock_take(&report_lock);
	failure_hook = hook;
	ks_raw_lock_give(&report_lock);
}

int ks_failure_count(void)
{
	return __atomic_load_n(&failure_count, __ATOMIC_SEQ_CST);
}

const char *ks_last_failure(void)
{
	return last_failure;
}

void ks_clear_failures(void)
{
	ks_raw_lock_take(&report_lock);
	failure_count = 0;
	last_failure[0] = 0;
	ks_raw_lock_give(&report_lock);
}

static void fail_message(const char *msg, int fatal)
{
	/* The hook is read under the lock but called after it is dropped, so ks_fail returns only when
	   a hook is set. */
	ks_failure_hook hook;
	struct task_struct *t = ks_current_task;

	ks_raw_lock_take(&report_lock);
	failure_count++;
	ks_strlcpy(last_failure, msg, sizeof(last_failure));
	hook = failure_hook;
	ks_raw_lock_give(&report_lock);

	ks_report("kernel stand-in: %s [task %s pid %d]\n", msg, t ? t->comm : "?", t ? t->pid : 0);
	ksh_backtrace();
	if (hook)
		hook(msg);
	if (fatal || !hook)
		ksh_abort();
}

static void vfail(int fatal, const char *file, int line, const char *fmt, va_list ap)
{
	char msg[1024];
	size_t n;

	vsnprintf(msg, sizeof(msg), fmt, ap);
	n = strlen(msg);
	/* Appends " at file:line" with the base name when a place is given; a NULL file leaves the
	   message as it is. */
	if (file && n < sizeof(msg))
		snprintf(msg + n, sizeof(msg) - n, " at %s:%d", ks_basename(file), line);
	fail_message(msg, fatal);
}

void ks_fail(const char *file, int line, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfail(0, file, line, fmt, ap);
	va_end(ap);
}

/* For what cannot go on: a self-deadlock would hang the test. */
void ks_fail_fatal(const char *file, int line, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfail(1, file, line, fmt, ap);
	va_end(ap);
	ksh_abort();
}

/* Never returns: ks_fail_fatal aborts, and the loop follows it. */
void ks_bug(const char *file, int line)
{
	ks_fail_fatal(file, line, "kernel BUG");
	for (;;)
		;
}

int ks_warn(const char *cond, const char *file, int line)
{
	/* Returns 1, the value WARN_ON gives for a true condition, once the report has returned. */
	ks_fail(file, line, "WARN_ON(%s)", cond);
	return 1;
}

void panic(const char *fmt, ...)
{
	char msg[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	ks_fail_fatal(0, 0, "Kernel panic: %s", msg);
	for (;;)
		;
}

void dump_stack(void)
{
	ksh_backtrace();
}

void ks_register_leak_reporter(struct ks_leak_reporter *r)
{
	/* The newest reporter goes first. */
	ks_raw_lock_take(&report_lock);
	r->next = reporters;
	reporters = r;
	ks_raw_lock_give(&report_lock);
}

/* Resets the collected text, sums each reporter's count and prints a total line only when
   something is held; the text stays readable through ks_leak_report until the next check. */
int ks_leak_check(void)
{
	struct ks_leak_reporter *r;
	int total = 0;

	leak_len = 0;
	leak_text[0] = 0;
	collecting = 1;
	for (r = reporters; r; r = r->next)
		total += r->report();
	if (total)
		ks_report("kernel stand-in: %d object(s) still held by kernel code\n", total);
	collecting = 0;
	return total;
}

const char *ks_leak_report(void)
{
	return leak_text;
}
