#ifndef _LINUX_HARDIRQ_H
#define _LINUX_HARDIRQ_H

#include <linux/preempt.h>

/* Completions of the emulated devices run in interrupt context. */
int ks_in_irq(void);
int ks_in_atomic(void);

#define in_irq() ks_in_irq()
#define in_interrupt() ks_in_irq()
#define in_softirq() 0
#define in_atomic() ks_in_atomic()

#endif
