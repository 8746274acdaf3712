/*
 * Bit operations on arrays of unsigned long, bit 0 the least significant
 * bit of the first word (on little-endian x86-64 the same as byte nr / 8,
 * bit nr % 8).  The atomic ones are full barriers.
 */
#ifndef _ASM_X86_64_BITOPS_H
#define _ASM_X86_64_BITOPS_H

/* The word index and mask for bit nr with a 64-bit unsigned long: bit 70 lies in word 1 under mask
   1UL << 6. */
#define KS_BITOP_WORD(nr) ((nr) / 64)
#define KS_BITOP_MASK(nr) (1UL << ((nr) % 64))

static inline void set_bit(long nr, volatile unsigned long *addr)
{
	/* Each atomic form changes only its own bit in a single read-modify-write, so concurrent
	   changes to other bits of the same word are kept. */
	__atomic_fetch_or(addr + KS_BITOP_WORD(nr), KS_BITOP_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + KS_BITOP_WORD(nr), ~KS_BITOP_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void change_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(addr + KS_BITOP_WORD(nr), KS_BITOP_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
	/* The test_and_ forms return the bit as it was before the change, taken from the old word
	   value that the builtin returns. */
	return (__atomic_fetch_or(addr + KS_BITOP_WORD(nr), KS_BITOP_MASK(nr), __ATOMIC_SEQ_CST) &
		KS_BITOP_MASK(nr)) != 0;
}

static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_and(addr + KS_BITOP_WORD(nr), ~KS_BITOP_MASK(nr), __ATOMIC_SEQ_CST) &
		KS_BITOP_MASK(nr)) != 0;
}

static inline int test_and_change_bit(long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_xor(addr + KS_BITOP_WORD(nr), KS_BITOP_MASK(nr), __ATOMIC_SEQ_CST) &
		KS_BITOP_MASK(nr)) != 0;
}

/* The double-underscore forms are plain read-modify-writes that can lose concurrent updates to the
   same word, so callers must have the word to themselves. */
static inline void __set_bit(long nr, volatile unsigned long *addr)
{
	addr[KS_BITOP_WORD(nr)] |= KS_BITOP_MASK(nr);
}

static inline void __clear_bit(long nr, volatile unsigned long *addr)
{
	addr[KS_BITOP_WORD(nr)] &= ~KS_BITOP_MASK(nr);
}

static inline int __test_and_set_bit(long nr, volatile unsigned long *addr)
{
	int old = (addr[KS_BITOP_WORD(nr)] & KS_BITOP_MASK(nr)) != 0;

	addr[KS_BITOP_WORD(nr)] |= KS_BITOP_MASK(nr);
	return old;
}

static inline int __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	int old = (addr[KS_BITOP_WORD(nr)] & KS_BITOP_MASK(nr)) != 0;

	addr[KS_BITOP_WORD(nr)] &= ~KS_BITOP_MASK(nr);
	return old;
}

static inline int test_bit(long nr, const volatile unsigned long *addr)
{
	return (addr[KS_BITOP_WORD(nr)] & KS_BITOP_MASK(nr)) != 0;
}

/* Position of the first set bit plus one, 0 for none. */
static inline int ffs(int x)
{
	return __builtin_ffs(x);
}

/* Position of the last set bit plus one, 0 for none. */
static inline int fls(int x)
{
	/* For x = 0x10, clz gives 27, so fls is 5; any negative x gives 32. */
	return x ? 32 - __builtin_clz((unsigned int)x) : 0;
}

/* Undefined for 0, like the kernel's. */
static inline unsigned long __ffs(unsigned long word)
{
	return __builtin_ctzl(word);
}

static inline unsigned long ffz(unsigned long word)
{
	/* Gives the index of the lowest clear bit; when every bit is set, ~word is 0 and the result is
	   undefined. */
	return __builtin_ctzl(~word);
}

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
#define find_first_bit(addr, size) find_next_bit((addr), (size), 0)
#define find_first_zero_bit(addr, size) find_next_zero_bit((addr), (size), 0)

static inline unsigned int hweight32(unsigned int w)
{
	return __builtin_popcount(w);
}

static inline unsigned long hweight64(unsigned long long w)
{
	return __builtin_popcountll(w);
}

/* Casting to the narrow type first drops the higher bits: hweight8(0x1ff) counts only 0xff, giving
   8. */
#define hweight8(w) hweight32((unsigned char)(w))
#define hweight16(w) hweight32((unsigned short)(w))
#define hweight_long(w) hweight64(w)

#endif
