#ifndef _LINUX_PREEMPT_H
#define _LINUX_PREEMPT_H

/* A task with preemption disabled is atomic: it may not sleep. */
void ks_preempt_disable(void);
void ks_preempt_enable(void);
int ks_preempt_count(void);

#define preempt_disable() ks_preempt_disable()
#define preempt_enable() ks_preempt_enable()
#define preempt_enable_no_resched() ks_preempt_enable()
#define preempt_count() ks_preempt_count()

#endif
