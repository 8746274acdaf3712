/*
 * Read-write semaphores, fair as Linux's: a task that finds a sleeper
 * queued sleeps behind it, so a waiting writer blocks new readers, and a
 * reader that takes the read side twice deadlocks behind a waiting writer
 * exactly as on a real kernel.  A writer that finishes wakes the readers
 * at the head of the queue together, or the writer there.
 */
#ifndef _LINUX_RWSEM_H
#define _LINUX_RWSEM_H

#include <ks/base.h>
#include <ks/lockinfo.h>
#include <linux/types.h>

struct rw_semaphore {
	long activity;			/* readers inside; -1 for a writer */
	struct ks_waitlist wait;
	struct ks_lockinfo ks;
};

#define __RWSEM_INITIALIZER(name) { 0, KS_WAITLIST_INIT, KS_LOCKINFO_INIT(#name) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void ks_init_rwsem(struct rw_semaphore *sem, const char *name, const void *key);
void ks_down_read(struct rw_semaphore *sem, const char *file, int line);
int ks_down_read_trylock(struct rw_semaphore *sem, const char *file, int line);
void ks_down_write(struct rw_semaphore *sem, const char *file, int line);
int ks_down_write_trylock(struct rw_semaphore *sem, const char *file, int line);
void ks_up_read(struct rw_semaphore *sem, const char *file, int line);
void ks_up_write(struct rw_semaphore *sem, const char *file, int line);
void ks_downgrade_write(struct rw_semaphore *sem, const char *file, int line);

#define init_rwsem(sem) do { \
	static char __ks_key; \
	ks_init_rwsem((sem), #sem, &__ks_key); \
} while (0)

#define down_read(sem) ks_down_read((sem), __FILE__, __LINE__)
#define down_read_trylock(sem) ks_down_read_trylock((sem), __FILE__, __LINE__)
#define down_write(sem) ks_down_write((sem), __FILE__, __LINE__)
#define down_write_trylock(sem) ks_down_write_trylock((sem), __FILE__, __LINE__)
#define up_read(sem) ks_up_read((sem), __FILE__, __LINE__)
#define up_write(sem) ks_up_write((sem), __FILE__, __LINE__)
#define downgrade_write(sem) ks_downgrade_write((sem), __FILE__, __LINE__)
#define rwsem_is_locked(sem) ((sem)->activity != 0)

#endif
