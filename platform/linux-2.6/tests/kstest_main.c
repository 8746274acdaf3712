/*
 * The harness of the stand-in's tests: runs one case (named on the command
 * line) or all of them, with the leak check after each.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "tests/kstest.h"

#define MAX_CASES 256

struct kcase {
	const char *name;
	kst_fn fn;
};

static struct kcase cases[MAX_CASES];
static int ncases;
static int failures;
static int recorded;
static char last_recorded[1024];

void kst_register(const char *name, kst_fn fn)
{
	if (ncases < MAX_CASES) {
		cases[ncases].name = name;
		cases[ncases].fn = fn;
		ncases++;
	}
}

void kst_fail(const char *file, int line, const char *fmt, ...)
{
	va_list ap;

	fprintf(stderr, "%s:%d: ", file, line);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	__atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
}

int kst_failed(void)
{
	return failures;
}

static void record(const char *message)
{
	__atomic_add_fetch(&recorded, 1, __ATOMIC_SEQ_CST);
	snprintf(last_recorded, sizeof(last_recorded), "%s", message);
}

void kst_expect_failures(void)
{
	recorded = 0;
	last_recorded[0] = 0;
	ks_set_failure_hook(record);
}

int kst_recorded_failures(void)
{
	return __atomic_load_n(&recorded, __ATOMIC_SEQ_CST);
}

const char *kst_last_recorded(void)
{
	return last_recorded;
}

/* The kernel log a failed case leaves (its last lines), for diagnosis without a rerun. */
static void show_log(void)
{
	int n = ks_printk_count(), i = n > 200 ? n - 200 : 0;

	if (!n)
		return;
	fprintf(stderr, "kernel log (%d lines%s):\n", n, i ? ", the last 200" : "");
	for (; i < n; i++)
		fprintf(stderr, "  %s\n", ks_printk_line(i, 0));
}

static int run(struct kcase *c)
{
	int before = failures;

	ks_reset();
	ks_set_failure_hook(0);
	c->fn();
	ks_set_failure_hook(0);
	if (ks_leak_check())
		kst_fail(__FILE__, __LINE__, "%s left kernel objects behind", c->name);
	if (failures != before)
		show_log();
	printf("%s %s\n", failures == before ? "PASS" : "FAIL", c->name);
	return failures == before;
}

int main(int argc, char **argv)
{
	int i, ok = 1, found = 0;

	setvbuf(stdout, NULL, _IOLBF, 0);
	for (i = 0; i < ncases; i++) {
		if (argc > 1 && strcmp(argv[1], cases[i].name) != 0)
			continue;
		found = 1;
		ok &= run(&cases[i]);
	}
	if (!found) {
		/* A case compiled out in this release mode. */
		printf("SKIP %s (not in this release)\n", argc > 1 ? argv[1] : "");
		return 77;
	}
	return ok ? 0 : 1;
}
