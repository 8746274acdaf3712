/*
 * Mutexes: one owner, released by the owner only, never taken twice by
 * the same task; all three mistakes fail the test.
 */
#ifndef _LINUX_MUTEX_H
#define _LINUX_MUTEX_H

#include <ks/version.h>

#if KS_BEFORE(2, 6, 16)
#error "linux/mutex.h: no such header before 2.6.16"
#endif

#include <ks/base.h>
#include <ks/lockinfo.h>
#include <asm/atomic.h>

/* locked is nonzero while held, wait holds the tasks sleeping for it, and ks carries the name
   given at initialization. */
struct mutex {
	int locked;
	struct ks_waitlist wait;
	struct ks_lockinfo ks;
};

/* A static mutex starts unlocked and takes the variable's name as text. */
#define __MUTEX_INITIALIZER(name) { 0, KS_WAITLIST_INIT, KS_LOCKINFO_INIT(#name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void ks_mutex_init(struct mutex *lock, const char *name, const void *key);
void ks_mutex_lock(struct mutex *lock, const char *file, int line);
int ks_mutex_lock_interruptible(struct mutex *lock, const char *file, int line);
int ks_mutex_trylock(struct mutex *lock, const char *file, int line);
void ks_mutex_unlock(struct mutex *lock, const char *file, int line);

/* The static __ks_key gives each mutex_init line its own address, so all mutexes initialized at
   the same line share one key. */
#define mutex_init(lock) do { \
	static char __ks_key; \
	ks_mutex_init((lock), #lock, &__ks_key); \
} while (0)

#define mutex_lock(lock) ks_mutex_lock((lock), __FILE__, __LINE__)
#define mutex_lock_interruptible(lock) ks_mutex_lock_interruptible((lock), __FILE__, __LINE__)
/* 1 when taken, 0 when busy. */
#define mutex_trylock(lock) ks_mutex_trylock((lock), __FILE__, __LINE__)
#define mutex_unlock(lock) ks_mutex_unlock((lock), __FILE__, __LINE__)
/* Reads locked without taking anything, so another task can change the answer right after. */
#define mutex_is_locked(lock) ((lock)->locked != 0)
#if KS_SINCE(2, 6, 18)
/* The subclass is dropped, so nested locking behaves like a plain mutex_lock. */
#define mutex_lock_nested(lock, subclass) ks_mutex_lock((lock), __FILE__, __LINE__)
#endif

#endif
