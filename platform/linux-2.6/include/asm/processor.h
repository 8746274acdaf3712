#ifndef _ASM_X86_64_PROCESSOR_H
#define _ASM_X86_64_PROCESSOR_H

static inline void cpu_relax(void)
{
	__asm__ __volatile__("pause" : : : "memory");
}

long ks_kernel_thread(int (*fn)(void *), void *arg, unsigned long flags,
		      const char *file, int line);
/* The new thread's pid, or a negative errno. */
#define kernel_thread(fn, arg, flags) ks_kernel_thread((fn), (arg), (flags), __FILE__, __LINE__)

#endif
