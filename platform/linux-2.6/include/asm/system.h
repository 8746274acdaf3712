/*
 * Memory barriers and atomic exchange map onto GCC builtins, and every barrier kind is the same
 * full fence. The interrupt macros forward to per-task hooks, and those hooks decide whether the
 * task counts as atomic.
 */
#ifndef _ASM_X86_64_SYSTEM_H
#define _ASM_X86_64_SYSTEM_H

#include <linux/kernel.h>

#define mb() __sync_synchronize()
#define rmb() __sync_synchronize()
#define wmb() __sync_synchronize()
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#define set_mb(var, value) do { (var) = (value); mb(); } while (0)

/*
 * Interrupts are modelled per task: disabling them makes the task atomic
 * (it may not sleep) until they are enabled again.
 */
unsigned long ks_irq_save(void);
void ks_irq_restore(unsigned long flags);
void ks_irq_disable(void);
void ks_irq_enable(void);
int ks_irqs_disabled(void);

#define local_irq_save(flags) do { typecheck(unsigned long, flags); (flags) = ks_irq_save(); } while (0)
#define local_irq_restore(flags) do { typecheck(unsigned long, flags); ks_irq_restore(flags); } while (0)
#define local_irq_disable() ks_irq_disable()
#define local_irq_enable() ks_irq_enable()
/* Reports 0 while interrupts are disabled and 0x200 otherwise, so only whether flags is zero tells
   the state. */
#define local_save_flags(flags) do { typecheck(unsigned long, flags); (flags) = ks_irqs_disabled() ? 0 : 0x200; } while (0)
#define irqs_disabled() ks_irqs_disabled()

#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
/* Answers the value found at ptr; the swap took place only if that value equals old. */
#define cmpxchg(ptr, old, new) __sync_val_compare_and_swap((ptr), (old), (new))

#endif
