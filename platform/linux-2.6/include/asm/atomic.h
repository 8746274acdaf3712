/*
 * Implements the kernel's atomic_t on GCC atomic builtins: each read-modify-write is sequentially
 * consistent, while atomic_read and atomic_set are plain accesses to the volatile counter. The
 * _and_test, _negative and _return forms all derive from ks_atomic_add_return and
 * ks_atomic_sub_return, which yield the value after the change. KS_SINCE makes the calls of newer
 * kernels visible only when building for them.
 */
#ifndef _ASM_X86_64_ATOMIC_H
#define _ASM_X86_64_ATOMIC_H

#include <ks/version.h>

typedef struct {
	volatile int counter;
} atomic_t;

#define ATOMIC_INIT(i) { (i) }

#define atomic_read(v) ((v)->counter)
#define atomic_set(v, i) (((v)->counter) = (i))

static inline void atomic_add(int i, atomic_t *v)
{
	__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);
}

static inline void atomic_sub(int i, atomic_t *v)
{
	__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);
}

/* The new value; the kernel offers these as atomic_*_return from 2.6.16. */
static inline int ks_atomic_add_return(int i, atomic_t *v)
{
	/* __atomic_add_fetch returns the value after the addition, unlike __atomic_fetch_add above; a
	   counter at 1 with i = -1 gives 0. */
	return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}

static inline int ks_atomic_sub_return(int i, atomic_t *v)
{
	return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}

static inline int atomic_sub_and_test(int i, atomic_t *v)
{
	return ks_atomic_sub_return(i, v) == 0;
}

static inline int atomic_add_negative(int i, atomic_t *v)
{
	return ks_atomic_add_return(i, v) < 0;
}

#define atomic_inc(v) atomic_add(1, (v))
#define atomic_dec(v) atomic_sub(1, (v))
#define atomic_inc_and_test(v) (ks_atomic_add_return(1, (v)) == 0)
#define atomic_dec_and_test(v) (ks_atomic_sub_return(1, (v)) == 0)
#if KS_SINCE(2, 6, 16)
#define atomic_add_return(i, v) ks_atomic_add_return((i), (v))
#define atomic_sub_return(i, v) ks_atomic_sub_return((i), (v))
#define atomic_inc_return(v) ks_atomic_add_return(1, (v))
#define atomic_dec_return(v) ks_atomic_sub_return(1, (v))
#endif

#if KS_SINCE(2, 6, 15)
static inline int atomic_cmpxchg(atomic_t *v, int old, int new)
{
	/* Returns the value found before the swap, which equals old only when the swap took place. */
	return __sync_val_compare_and_swap(&v->counter, old, new);
}

static inline int atomic_xchg(atomic_t *v, int new)
{
	return __atomic_exchange_n(&v->counter, new, __ATOMIC_SEQ_CST);
}

/* Adds a unless the counter equals u, returning 1 if it added: counter 3, a 1, u 0 becomes 4 and
   returns 1, while counter 0 is left alone and returns 0. If another thread changes the counter
   between the read and the swap, the loop retries with the value the swap found. */
static inline int atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v);

	while (c != u) {
		int old = atomic_cmpxchg(v, c, c + a);

		if (old == c)
			return 1;
		c = old;
	}
	return 0;
}

#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)
#endif

#define smp_mb__before_atomic_dec() __sync_synchronize()
#define smp_mb__after_atomic_dec() __sync_synchronize()
#define smp_mb__before_atomic_inc() __sync_synchronize()
#define smp_mb__after_atomic_inc() __sync_synchronize()
#define smp_mb__before_clear_bit() __sync_synchronize()
#define smp_mb__after_clear_bit() __sync_synchronize()

#endif
