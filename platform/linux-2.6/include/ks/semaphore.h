/*
 * Counting semaphores, shared by asm/semaphore.h (before 2.6.26) and
 * linux/semaphore.h (from 2.6.26).  They have no owner: any task may up
 * what another downed.  Sleepers are served in arrival order.
 */
#ifndef _KS_SEMAPHORE_H
#define _KS_SEMAPHORE_H

#include <ks/base.h>
#include <ks/lockinfo.h>

struct semaphore {
	int count;
	struct ks_waitlist wait;
	struct ks_lockinfo ks;
};

#define __SEMAPHORE_INITIALIZER(name, n) { (n), KS_WAITLIST_INIT, KS_LOCKINFO_INIT(#name) }
#define __DECLARE_SEMAPHORE_GENERIC(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)
#define DECLARE_MUTEX(name) __DECLARE_SEMAPHORE_GENERIC(name, 1)
#define DECLARE_MUTEX_LOCKED(name) __DECLARE_SEMAPHORE_GENERIC(name, 0)

void ks_sema_init(struct semaphore *sem, int val, const char *name);
void ks_down(struct semaphore *sem, const char *file, int line);
int ks_down_interruptible(struct semaphore *sem, const char *file, int line);
int ks_down_trylock(struct semaphore *sem, const char *file, int line);
void ks_up(struct semaphore *sem, const char *file, int line);

#define sema_init(sem, val) ks_sema_init((sem), (val), #sem)
#define init_MUTEX(sem) ks_sema_init((sem), 1, #sem)
#define init_MUTEX_LOCKED(sem) ks_sema_init((sem), 0, #sem)

#define down(sem) ks_down((sem), __FILE__, __LINE__)
/* 0, or -EINTR when a signal came first (the count is not taken). */
#define down_interruptible(sem) ks_down_interruptible((sem), __FILE__, __LINE__)
/* 0 when taken, 1 when the count was 0. */
#define down_trylock(sem) ks_down_trylock((sem), __FILE__, __LINE__)
#define up(sem) ks_up((sem), __FILE__, __LINE__)

#endif
