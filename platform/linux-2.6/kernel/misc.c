/*
 * Time, randomness, the module, and the small library functions.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/time.h>
#include <linux/jiffies.h>
#include <linux/random.h>
#include <linux/module.h>
#include <linux/bitops.h>
#include "internal.h"

/* ---- time ------------------------------------------------------------------- */

static ks_raw_lock clock_lock = KS_RAW_LOCK_INIT;
/* While set, each read of the clock answers manual_ns and then advances it by manual_step;
   otherwise the host's real time is used. */
static int clock_is_manual;
static long long manual_ns;
static long long manual_step;
static unsigned long long boot_ns;

/* Splits the current time into whole seconds and nanoseconds. Only the manual branch runs under
   clock_lock; the host is read after the lock is given back. */
static void now(long long *sec, long *nsec)
{
	ks_raw_lock_take(&clock_lock);
	if (clock_is_manual) {
		*sec = manual_ns / NSEC_PER_SEC;
		*nsec = (long)(manual_ns % NSEC_PER_SEC);
		manual_ns += manual_step;
		ks_raw_lock_give(&clock_lock);
		return;
	}
	ks_raw_lock_give(&clock_lock);
	ksh_realtime(sec, nsec);
}

void ks_clock_manual(long long sec, long nsec, long long step_ns)
{
	ks_raw_lock_take(&clock_lock);
	clock_is_manual = 1;
	/* For example, ks_clock_manual(10, 500, 1000) makes the first read 10 s + 500 ns, the next 10
	   s + 1500 ns, and so on. */
	manual_ns = sec * NSEC_PER_SEC + nsec;
	manual_step = step_ns;
	ks_raw_lock_give(&clock_lock);
}

void ks_clock_real(void)
{
	ks_raw_lock_take(&clock_lock);
	clock_is_manual = 0;
	ks_raw_lock_give(&clock_lock);
}

struct timespec current_kernel_time(void)
{
	struct timespec ts;
	long long sec;
	long nsec;

	now(&sec, &nsec);
	ts.tv_sec = (time_t)sec;
	ts.tv_nsec = nsec;
	return ts;
}

void ks_getnstimeofday(struct timespec *ts)
{
	*ts = current_kernel_time();
}

void do_gettimeofday(struct timeval *tv)
{
	struct timespec ts = current_kernel_time();

	tv->tv_sec = ts.tv_sec;
	/* Truncates rather than rounds: 1999 ns becomes 1 microsecond. */
	tv->tv_usec = ts.tv_nsec / 1000;
}

/* Ticks since misc_setup recorded boot_ns, less 300 * HZ. The subtraction is unsigned, so the
   first values sit just below the top of unsigned long and wrap to 0 after 300 seconds. With HZ
   100, a tick is 10,000,000 ns and the value at load is ULONG_MAX - 29999. */
unsigned long ks_jiffies(void)
{
	/* Starts a little before wrapping, as the kernel's does. */
	return (unsigned long)((ksh_monotonic_ns() - boot_ns) / (1000000000ULL / HZ)) - 300UL * HZ;
}

/* ---- randomness: splitmix64, seeded from the host unless a test seeds it ---- */

static ks_raw_lock random_lock = KS_RAW_LOCK_INIT;
static unsigned long long random_state;
static int random_seeded;

/* A seed set here keeps get_random_bytes from taking host entropy, so a test gets the same bytes
   on every run. */
void ks_random_seed(unsigned long long seed)
{
	ks_raw_lock_take(&random_lock);
	random_state = seed;
	random_seeded = 1;
	ks_raw_lock_give(&random_lock);
}

/* Caller must hold random_lock; random_state is advanced on every call. */
static unsigned long long next_random(void)
{
	unsigned long long z;

	random_state += 0x9e3779b97f4a7c15ULL;
	z = random_state;
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

/* Takes a fresh seed from the host on first use if no test has seeded. Each 8-byte draw fills one
   chunk; the last chunk takes only the first n bytes of the draw, so 13 bytes use two draws, 8
   then 5. nbytes of 0 or less draws nothing. */
void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = buf;
	int i;

	ks_raw_lock_take(&random_lock);
	if (!random_seeded) {
		ksh_entropy(&random_state, sizeof(random_state));
		random_seeded = 1;
	}
	for (i = 0; i < nbytes; i += 8) {
		unsigned long long r = next_random();
		int n = nbytes - i < 8 ? nbytes - i : 8;

		memcpy(p + i, &r, (size_t)n);
	}
	ks_raw_lock_give(&random_lock);
}

/* ---- the module ----------------------------------------------------------------- */

struct module __this_module = { MODULE_STATE_LIVE, "module", ATOMIC_INIT(0) };

/* Registrations past eight are dropped without notice. */
#define MAX_CALLS 8

static initcall_t inits[MAX_CALLS];
static exitcall_t exits[MAX_CALLS];
static int ninits, nexits, loaded;

void ks_module_register_init(initcall_t fn)
{
	if (ninits < MAX_CALLS)
		inits[ninits++] = fn;
}

void ks_module_register_exit(exitcall_t fn)
{
	if (nexits < MAX_CALLS)
		exits[nexits++] = fn;
}

/* Runs the inits in registration order with the module COMING and stops at the first nonzero
   answer, which it returns. On failure loaded stays 0 and no exit function runs. */
int ks_module_load(void)
{
	int i, err = 0;

	if (loaded)
		return -EEXIST;
	__this_module.state = MODULE_STATE_COMING;
	for (i = 0; i < ninits && !err; i++)
		err = inits[i]();
	__this_module.state = MODULE_STATE_LIVE;
	if (!err)
		loaded = 1;
	return err;
}

/* Refused with -EBUSY while any reference is held. The exits run in reverse registration order,
   with the module GOING. */
int ks_module_unload(void)
{
	int i;

	if (!loaded)
		return -ENOENT;
	if (atomic_read(&__this_module.ks_refcount) > 0)
		return -EBUSY;
	__this_module.state = MODULE_STATE_GOING;
	for (i = nexits - 1; i >= 0; i--)
		exits[i]();
	__this_module.state = MODULE_STATE_LIVE;
	loaded = 0;
	return 0;
}

/* Lets a test make try_module_get refuse, as it does during unload. */
void ks_module_set_going(int going)
{
	__this_module.state = going ? MODULE_STATE_GOING : MODULE_STATE_LIVE;
}

unsigned int ks_module_refs(void)
{
	return (unsigned int)atomic_read(&__this_module.ks_refcount);
}

int try_module_get(struct module *module)
{
	/* A null module stands for built-in code: always gettable and never counted. */
	if (!module)
		return 1;
	if (module->state == MODULE_STATE_GOING)
		return 0;
	atomic_inc(&module->ks_refcount);
	return 1;
}

void __module_get(struct module *module)
{
	if (module)
		atomic_inc(&module->ks_refcount);
}

void module_put(struct module *module)
{
	if (!module)
		return;
	/* An unmatched put would take the count from 0 to -1; it is put back to 0 and reported. */
	if (ks_atomic_sub_return(1, &module->ks_refcount) < 0) {
		atomic_inc(&module->ks_refcount);
		ks_fail(0, 0, "module_put of module %s without a reference", module->name);
	}
}

unsigned int module_refcount(struct module *module)
{
	return (unsigned int)atomic_read(&module->ks_refcount);
}

static int report_module(void)
{
	int refs = atomic_read(&__this_module.ks_refcount);

	if (refs)
		ks_report("leak: module holds %d reference(s)\n", refs);
	return refs > 0 ? refs : 0;
}

static struct ks_leak_reporter module_reporter = { "module", report_module, 0 };

/* ---- library ------------------------------------------------------------------------- */

size_t ks_strlcpy(char *to, const char *from, size_t size)
{
	/* Answers the full length of from so callers can detect truncation: size 4 with "hello" writes
	   "hel" and answers 5. Size 0 writes nothing. */
	size_t len = strlen(from);

	if (size) {
		size_t n = len >= size ? size - 1 : len;

		memcpy(to, from, n);
		to[n] = 0;
	}
	return len;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	unsigned long value = 0;

	/* Base 0 picks the base from the prefix: "017" is octal 15 and "0x1f" is 31. "0x" with no hex
	   digit after it stays octal and stops at the 'x', answering 0. */
	if (!base) {
		base = 10;
		if (cp[0] == '0') {
			base = 8;
			cp++;
			if ((cp[0] == 'x' || cp[0] == 'X') &&
			    ((cp[1] >= '0' && cp[1] <= '9') || (cp[1] >= 'a' && cp[1] <= 'f') ||
			     (cp[1] >= 'A' && cp[1] <= 'F'))) {
				cp++;
				base = 16;
			}
		}
	} else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
		cp += 2;
	}
	for (;; cp++) {
		unsigned int digit;

		if (*cp >= '0' && *cp <= '9')
			digit = (unsigned int)(*cp - '0');
		else if (*cp >= 'a' && *cp <= 'z')
			digit = (unsigned int)(*cp - 'a' + 10);
		else if (*cp >= 'A' && *cp <= 'Z')
			digit = (unsigned int)(*cp - 'A' + 10);
		else
			break;
		/* A letter or digit outside the base ends the number, as a non-alphanumeric character
		   does. */
		if (digit >= base)
			break;
		value = value * base + digit;
	}
	if (endp)
		*endp = (char *)cp;
	return value;
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	/* Only a leading '-' is recognised; '+' and whitespace end the parse at once. */
	if (*cp == '-')
		return -(long)simple_strtoul(cp + 1, endp, base);
	return (long)simple_strtoul(cp, endp, base);
}

/* Scans one bit at a time and answers size when no set bit lies at or after offset. */
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	for (; offset < size; offset++)
		if (test_bit((long)offset, addr))
			return offset;
	return size;
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	for (; offset < size; offset++)
		if (!test_bit((long)offset, addr))
			return offset;
	return size;
}

/* ---- between tests ----------------------------------------------------------------------- */

void ks_reset(void)
{
	/* Clears the per-test state and puts the clock back on host time. */
	ks_printk_clear();
	ks_fault_clear();
	ks_user_reset();
	ks_clear_failures();
	ks_clock_real();
}

/* Runs before main, so jiffies count from program load and the module's references are checked for
   leaks. */
static void __attribute__((constructor)) misc_setup(void)
{
	boot_ns = ksh_monotonic_ns();
	ks_register_leak_reporter(&module_reporter);
}
