/*
 * The test side of the 2.6 kernel stand-in.
 *
 * Kernel code (the driver, kernel-side test helpers) is compiled against
 * the stand-in headers in include/; the tests drive it through these
 * functions.  This header needs no kernel header and no libc header
 * beyond <stddef.h>, so C tests compiled in the kernel build and C++ tests
 * (GoogleTest) compiled in the user build can both include it.  Kernel
 * objects appear only as pointers to declared structures.
 *
 * Broken kernel rules (sleeping in atomic context, a lock taken twice or
 * released by a non-holder, a lock-order cycle, a bad or double free, a
 * task blocked for too long) are reported with the place and a backtrace
 * and abort the program, unless a failure hook is installed.
 */
#ifndef KSTANDIN_H
#define KSTANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct;

/* ---- failures -------------------------------------------------------- */

/*
 * With a hook installed, a broken rule calls hook(message) instead of
 * aborting, and the kernel code goes on (a BUG still aborts).  0 removes
 * the hook.
 */
typedef void (*ks_failure_hook)(const char *message);
void ks_set_failure_hook(ks_failure_hook hook);
/* Broken rules reported so far, and the last message ("" for none). */
int ks_failure_count(void);
const char *ks_last_failure(void);
void ks_clear_failures(void);

/*
 * Seconds an uninterruptible sleep may last before it is reported as a
 * hung task with every task's place (default 60, or KS_HUNG_SECONDS).
 */
void ks_set_hung_seconds(unsigned int seconds);

/* ---- printk ------------------------------------------------------------ */

/*
 * Every printk is kept as lines.  A line is stored as the kernel log shows
 * it: it starts with its level ("<3>..."; "<4>" when the text gave none),
 * has no newline, and text printed without a newline runs into the next
 * printk's text (whose own "<n>" then stays in the line).  A line still
 * open counts as the last line.
 */
int ks_printk_count(void);
/* The i-th line, or 0; valid until ks_printk_clear. level may be 0. */
const char *ks_printk_line(int i, int *level);
/* Index of the first line at or after from that contains text, or -1. */
int ks_printk_find(int from, const char *text);
int ks_printk_count_matching(const char *text);
void ks_printk_clear(void);
/* Also write each line to standard error (also set by KS_PRINTK_ECHO=1). */
void ks_printk_echo(int on);

/* ---- memory: accounting, leaks and fault injection -------------------- */

#define KS_ALLOC_PAGE 0x0001u		/* alloc_pages and friends */
#define KS_ALLOC_KMALLOC 0x0002u	/* kmalloc, kzalloc, kstrdup */
#define KS_ALLOC_VMALLOC 0x0004u
#define KS_ALLOC_SLAB 0x0008u		/* kmem_cache_alloc */
#define KS_ALLOC_CACHE 0x0010u		/* kmem_cache_create */
#define KS_ALLOC_BIO 0x0020u		/* bio_alloc */
#define KS_ALLOC_BH 0x0040u		/* alloc_buffer_head */
#define KS_ALLOC_THREAD 0x0080u		/* kernel_thread */
#define KS_ALLOC_ALL 0xffffu

struct ks_mem_counts {
	long pages;		/* pages allocated and not yet back */
	long kmalloc;
	long vmalloc;
	long slab_objects;
	long caches;
	long bios;
	long bhs;
};
void ks_mem_counts(struct ks_mem_counts *out);

/*
 * Everything kernel code still holds: memory by kind and place, caches,
 * module references, kernel threads still running, and the block and
 * file objects of the stand-in's other parts.  Each is printed; answers
 * how many there are.  It also checks the freed memory still kept
 * poisoned, so a write after free is reported (as a broken rule) here at
 * the latest.
 */
int ks_leak_check(void);
/* The text the last ks_leak_check printed ("" when it found nothing). */
const char *ks_leak_report(void);

/*
 * A fault rule makes allocations fail (NULL, or a negative errno for
 * kernel_thread).  An allocation matches when its kind is in kinds, its
 * place matches file (a path suffix, 0 for any) and line (0 for any), and
 * its flags satisfy (gfp & gfp_mask) == gfp_value.  The first skip
 * matching allocations pass; the next times fail (-1: all of them).
 */
struct ks_fault_rule {
	unsigned int kinds;
	const char *file;
	int line;
	unsigned int gfp_mask;
	unsigned int gfp_value;
	unsigned long skip;
	long times;
};
void ks_fault_add(const struct ks_fault_rule *rule);
/* Fails the nth (1-based) allocation of the kinds from now on, once. */
void ks_fail_nth(unsigned int kinds, unsigned long nth);
/* Fails every allocation made at file:line (line 0: anywhere in file). */
void ks_fail_at(const char *file, int line);
void ks_fault_clear(void);
/* Allocations seen (also the failed ones) of the kinds since start. */
unsigned long ks_alloc_count(unsigned int kinds);
/* Allocations failed by rules so far. */
unsigned long ks_injected_failures(void);

/* ---- the module -------------------------------------------------------- */

/* Runs the module_init functions; their result (0 or a negative errno). */
int ks_module_load(void);
/*
 * Like rmmod: -EBUSY while the module has references; otherwise runs the
 * module_exit functions and answers 0.
 */
int ks_module_unload(void);
/* Marks the module as going away (no new references) or live again. */
void ks_module_set_going(int going);
unsigned int ks_module_refs(void);

/* ---- tasks --------------------------------------------------------------- */

/*
 * A test thread acting as a user process: fn(arg) runs on a new thread
 * with its own task; ks_thread_join waits for it and answers fn's result.
 */
struct task_struct *ks_thread_start(int (*fn)(void *), void *arg, const char *name);
int ks_thread_join(struct task_struct *task);
int ks_task_pid(struct task_struct *task);
/* The live task with that name (comm), or 0. */
struct task_struct *ks_task_by_name(const char *name);
/* Kernel threads still running. */
int ks_kernel_threads(void);
/* Delivers sig to the task with that pid: 0, or -ESRCH (3). */
int ks_send_signal(int pid, int sig);
/*
 * Waits until the task sleeps in a kernel wait (semaphore, rwsem, mutex,
 * completion, wait queue, schedule): 0, or -1 after timeout_ms.
 */
int ks_task_wait_blocked(struct task_struct *task, unsigned int timeout_ms);
/* What the task sleeps in ("down", "down_read", ...), or 0 when running. */
const char *ks_task_blocked_in(struct task_struct *task);

/* ---- time and randomness --------------------------------------------------- */

/*
 * With the manual clock, the kernel's time of day (current_kernel_time,
 * getnstimeofday, do_gettimeofday) reads the set value and advances by
 * step_ns after every read.  jiffies and sleeps keep real time.
 */
void ks_clock_manual(long long sec, long nsec, long long step_ns);
void ks_clock_real(void);
/* Makes get_random_bytes repeatable. */
void ks_random_seed(unsigned long long seed);

/* ---- between tests ------------------------------------------------------- */

/* Clears printk lines, fault rules and failure counts. */
void ks_reset(void);

#ifdef __cplusplus
}
#endif

#endif
