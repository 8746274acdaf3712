/*
 * Tasks.  Every kernel thread, every test thread acting as a process and
 * every completion ("interrupt") thread of the stand-in is a real,
 * preemptive thread with its own task_struct.
 */
#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

#include <ks/base.h>
#include <ks/task.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/signal.h>
#include <linux/jiffies.h>
#include <linux/time.h>
#include <linux/spinlock.h>
#include <linux/completion.h>
#include <linux/rwsem.h>
#include <linux/capability.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/atomic.h>

/* TASK_ZOMBIE and TASK_DEAD are defined only for the kernel versions that have them. */
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_STOPPED 4
#if KS_BEFORE(2, 6, 9)
#define TASK_ZOMBIE 16
#endif
#if KS_SINCE(2, 6, 20)
#define TASK_DEAD 64
#endif

#if KS_SINCE(2, 6, 16)
#define TASK_COMM_LEN 16
#endif

#define PF_EXITING 0x00000004
#define PF_KTHREAD_STANDIN 0x00200000

#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_THREAD 0x00010000
/* Combines the three sharing flags: 0x200 | 0x400 | 0x800 = 0xe00. */
#define CLONE_KERNEL (CLONE_FS | CLONE_FILES | CLONE_SIGHAND)

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

struct mm_struct;
struct bio;

struct task_struct {
	volatile long state;
	unsigned long flags;
	pid_t pid;
	pid_t tgid;
	char comm[16];
	struct mm_struct *mm;
	sigset_t blocked;
	struct sigpending pending;
	/* bios submitted from inside a make_request function (2.6.22 on) */
	struct bio *bio_list;
	struct bio **bio_tail;
	struct ks_taskinfo ks;
};

/* Callers set the state before schedule or schedule_timeout, as the two schedule_timeout_* macros
   below do. __set_current_state and set_task_state store to state directly instead. */
void ks_set_current_state(long state);
#define set_current_state(s) ks_set_current_state(s)
#define __set_current_state(s) (current->state = (s))
#define set_task_state(tsk, s) ((tsk)->state = (s))

/* Each scheduling call gets the caller's file and line from the macros below, which expand at the
   call site. */
void ks_schedule(const char *file, int line);
long ks_schedule_timeout(long timeout, const char *file, int line);
void ks_yield(const char *file, int line);
int ks_cond_resched(const char *file, int line);

#define schedule() ks_schedule(__FILE__, __LINE__)
#define schedule_timeout(t) ks_schedule_timeout((t), __FILE__, __LINE__)
#define yield() ks_yield(__FILE__, __LINE__)
#define cond_resched() ks_cond_resched(__FILE__, __LINE__)
#if KS_SINCE(2, 6, 14)
/* Comma expressions: the state is set first, and the macro yields schedule_timeout's return value. */
#define schedule_timeout_interruptible(t) \
	(set_current_state(TASK_INTERRUPTIBLE), schedule_timeout(t))
#define schedule_timeout_uninterruptible(t) \
	(set_current_state(TASK_UNINTERRUPTIBLE), schedule_timeout(t))
#endif

int wake_up_process(struct task_struct *tsk);

void daemonize(const char *name, ...);
void allow_signal(int sig);
void disallow_signal(int sig);
void flush_signals(struct task_struct *t);
int kill_proc(pid_t pid, int sig, int priv);
int send_sig(int sig, struct task_struct *p, int priv);

/* A signal counts when it is in pending and not in blocked, checked in the first word only. For
   example, pending 0x5 with blocked 0x4 leaves 0x1, so it returns 1. */
static inline int signal_pending(struct task_struct *p)
{
	return (p->pending.signal.sig[0] & ~p->blocked.sig[0]) != 0;
}

struct task_struct *find_task_by_pid(pid_t pid);

/* Whether the calling process holds the capability (see linux/capability.h). */
int capable(int cap);

#endif
