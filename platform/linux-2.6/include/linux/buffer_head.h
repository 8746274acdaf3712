/*
 * Buffer heads: one block of a page, with a lock bit that is held while
 * the block's I/O is in flight.
 */
#ifndef _LINUX_BUFFER_HEAD_H
#define _LINUX_BUFFER_HEAD_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/gfp.h>
#include <linux/bitops.h>
#include <asm/atomic.h>
#include <asm/system.h>

/* Bit numbers within b_state. BH_PrivateStart follows the last bit defined, so it is 13 when the
   two 2.6.9 bits are present and 11 before. */
enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
#if KS_SINCE(2, 6, 9)
	BH_Ordered,
	BH_Eopnotsupp,
#endif
	BH_PrivateStart
};

struct buffer_head;
typedef void (bh_end_io_t)(struct buffer_head *bh, int uptodate);

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	struct page *b_page;
	/* Reference count raised by get_bh and lowered by put_bh. */
	atomic_t b_count;
#if KS_SINCE(2, 6, 17)
	/* Block size in bytes; the type is size_t from 2.6.17 and u32 before that. */
	size_t b_size;
#else
	u32 b_size;
#endif
	sector_t b_blocknr;
	/* Address of the block's bytes. bh_offset keeps the low 12 bits as the offset within the page,
	   so an address ending in 0x400 gives 1024. */
	char *b_data;
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
};

/* Generates set_buffer_X, clear_buffer_X and buffer_X for one state bit. For example,
   BUFFER_FNS(Lock, locked) yields buffer_locked, which tests BH_Lock. */
#define BUFFER_FNS(bit, name) \
static inline void set_buffer_##name(struct buffer_head *bh) \
{ \
	set_bit(BH_##bit, &(bh)->b_state); \
} \
static inline void clear_buffer_##name(struct buffer_head *bh) \
{ \
	clear_bit(BH_##bit, &(bh)->b_state); \
} \
static inline int buffer_##name(const struct buffer_head *bh) \
{ \
	return test_bit(BH_##bit, &(bh)->b_state); \
}

/* Atomic test-and-set and test-and-clear forms that answer the bit's old value.
   test_set_buffer_locked answers non-zero when the lock bit was already set by someone else. */
#define TAS_BUFFER_FNS(bit, name) \
static inline int test_set_buffer_##name(struct buffer_head *bh) \
{ \
	return test_and_set_bit(BH_##bit, &(bh)->b_state); \
} \
static inline int test_clear_buffer_##name(struct buffer_head *bh) \
{ \
	return test_and_clear_bit(BH_##bit, &(bh)->b_state); \
}

/* Only Dirty, Lock and Req also get the test-and-change forms; the other bits have just set, clear
   and test. */
BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
TAS_BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
#if KS_SINCE(2, 6, 9)
BUFFER_FNS(Ordered, ordered)
BUFFER_FNS(Eopnotsupp, eopnotsupp)
#endif

#define bh_offset(bh) ((unsigned long)(bh)->b_data & ~PAGE_MASK)

static inline void get_bh(struct buffer_head *bh)
{
	atomic_inc(&bh->b_count);
}

static inline void put_bh(struct buffer_head *bh)
{
	/* The barrier comes first so that this task's earlier writes to the buffer are ordered before
	   its reference is dropped. */
	smp_mb__before_atomic_dec();
	atomic_dec(&bh->b_count);
}

struct buffer_head *ks_alloc_buffer_head(KS_GFP_T gfp, const char *file, int line);
void ks_free_buffer_head(struct buffer_head *bh, const char *file, int line);
#define alloc_buffer_head(gfp) ks_alloc_buffer_head((gfp), __FILE__, __LINE__)
#define free_buffer_head(bh) ks_free_buffer_head((bh), __FILE__, __LINE__)

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);

/* Takes the lock bit, passing the caller's file and line so that any report names the place. */
void ks_lock_buffer(struct buffer_head *bh, const char *file, int line);
void unlock_buffer(struct buffer_head *bh);
/* Waits until the lock bit is clear without taking it. */
void ks_wait_on_buffer(struct buffer_head *bh, const char *file, int line);
#define lock_buffer(bh) ks_lock_buffer((bh), __FILE__, __LINE__)
#define wait_on_buffer(bh) ks_wait_on_buffer((bh), __FILE__, __LINE__)

/* Submits the block as a one-segment bio; b_end_io is called when done. */
int ks_submit_bh(int rw, struct buffer_head *bh, const char *file, int line);
#define submit_bh(rw, bh) ks_submit_bh((rw), (bh), __FILE__, __LINE__)
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);

#endif
