#ifndef _ASM_X86_64_CURRENT_H
#define _ASM_X86_64_CURRENT_H

struct task_struct;

/* The task of the calling thread; made on first use for outside threads. */
extern __thread struct task_struct *ks_current_task;
struct task_struct *ks_adopt_current(void);

static inline struct task_struct *get_current(void)
{
	struct task_struct *t = ks_current_task;

	if (__builtin_expect(t == 0, 0))
		t = ks_adopt_current();
	return t;
}

#define current get_current()

#endif
