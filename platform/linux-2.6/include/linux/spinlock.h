/*
 * Spinlocks.  A task that holds one is atomic: anything that may sleep
 * fails the test.  Taking a spinlock the task already holds, releasing
 * one it does not hold, and a cycle in the order of lock classes fail
 * the test too.  The _irq and _irqsave forms also disable interrupts for
 * the task; completions of the emulated devices run in interrupt context.
 */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include <ks/base.h>
#include <ks/lockinfo.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <asm/system.h>
#include <asm/processor.h>

typedef struct {
	volatile unsigned int slock;
	struct ks_lockinfo ks;
} spinlock_t;

#define KS_SPIN_LOCK_INIT(lname) { 0, KS_LOCKINFO_INIT(lname) }

#define SPIN_LOCK_UNLOCKED ((spinlock_t) KS_SPIN_LOCK_INIT("SPIN_LOCK_UNLOCKED"))
#if KS_SINCE(2, 6, 11)
#define DEFINE_SPINLOCK(x) spinlock_t x = KS_SPIN_LOCK_INIT(#x)
#endif
#if KS_SINCE(2, 6, 19)
#define __SPIN_LOCK_UNLOCKED(lname) ((spinlock_t) KS_SPIN_LOCK_INIT(#lname))
#endif

void ks_spin_init(spinlock_t *lock, const char *name, const void *key);
void ks_spin_lock(spinlock_t *lock, const char *file, int line);
int ks_spin_trylock(spinlock_t *lock, const char *file, int line);
void ks_spin_unlock(spinlock_t *lock, const char *file, int line);
unsigned long ks_spin_lock_irqsave(spinlock_t *lock, const char *file, int line);
void ks_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line);

/* Each init site is its own lock class, as with the kernel's checker. */
#define spin_lock_init(lock) do { \
	static char __ks_key; \
	ks_spin_init((lock), #lock, &__ks_key); \
} while (0)

#define spin_lock(lock) ks_spin_lock((lock), __FILE__, __LINE__)
#define spin_trylock(lock) ks_spin_trylock((lock), __FILE__, __LINE__)
#define spin_unlock(lock) ks_spin_unlock((lock), __FILE__, __LINE__)

#define spin_lock_irqsave(lock, flags) do { \
	typecheck(unsigned long, flags); \
	(flags) = ks_spin_lock_irqsave((lock), __FILE__, __LINE__); \
} while (0)
#define spin_unlock_irqrestore(lock, flags) do { \
	typecheck(unsigned long, flags); \
	ks_spin_unlock_irqrestore((lock), (flags), __FILE__, __LINE__); \
} while (0)

#define spin_lock_irq(lock) do { ks_irq_disable(); spin_lock(lock); } while (0)
#define spin_unlock_irq(lock) do { spin_unlock(lock); ks_irq_enable(); } while (0)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)

#define spin_is_locked(lock) ((lock)->slock != 0)
#define spin_unlock_wait(lock) do { while (spin_is_locked(lock)) cpu_relax(); } while (0)
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))

#endif
