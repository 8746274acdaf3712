/*
 * Bookkeeping that every lock of the stand-in carries: its name and class
 * (for the lock-order checker), its holder and the place it was taken
 * (for reports), and the queue of tasks sleeping on it.
 */
#ifndef _KS_LOCKINFO_H
#define _KS_LOCKINFO_H

struct task_struct;
struct ks_lock_class;
struct ks_waiter;

struct ks_lockinfo {
	const char *name;		/* as written at the definition or init */
	const void *key;		/* class key: a static of the init site, 0 = the lock itself */
	struct ks_lock_class *cls;	/* resolved at first use */
	struct task_struct *owner;	/* holder: spinlocks, mutexes, rwsem writers */
	const char *file;		/* where the holder took it */
	int line;
};

#define KS_LOCKINFO_INIT(lname) { lname, 0, 0, 0, 0, 0 }

/* FIFO of sleeping tasks; guarded by the scheduler lock. */
struct ks_waitlist {
	struct ks_waiter *head;
	struct ks_waiter *tail;
};

#define KS_WAITLIST_INIT { 0, 0 }

/* Kinds of locks, for the held-lock records. */
#define KS_LOCK_SPIN		1
#define KS_LOCK_RWSEM_READ	2
#define KS_LOCK_RWSEM_WRITE	3
#define KS_LOCK_MUTEX		4

#endif
