/*
 * bios: one block I/O of up to 256 page segments.
 *
 * Completion: bio_endio calls bi_end_io, before 2.6.24 with the bytes done
 * (a device may complete a bio in pieces; bi_size counts what is left and
 * end_io answers 1 while bytes remain), from 2.6.24 once with the error.
 */
#ifndef _LINUX_BIO_H
#define _LINUX_BIO_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/gfp.h>
#include <asm/atomic.h>

#define BIO_MAX_PAGES 256
/* 256 segments of 4096 bytes each gives 256 << 12 = 1048576 bytes per bio. */
#define BIO_MAX_SIZE (BIO_MAX_PAGES << 12)

struct page;
struct block_device;
struct bio;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

#if KS_BEFORE(2, 6, 24)
typedef int (bio_end_io_t)(struct bio *bio, unsigned int bytes_done, int error);
#else
typedef void (bio_end_io_t)(struct bio *bio, int error);
#endif
typedef void (bio_destructor_t)(struct bio *bio);

struct ks_bio_info;

struct bio {
	sector_t bi_sector;
	struct bio *bi_next;
	struct block_device *bi_bdev;
	unsigned long bi_flags;
	unsigned long bi_rw;
	/* Number of filled entries in bi_io_vec. bi_idx marks the first segment not yet done, so
	   bio_segments counts bi_vcnt - bi_idx. */
	unsigned short bi_vcnt;
	unsigned short bi_idx;
	unsigned short bi_phys_segments;
	unsigned short bi_hw_segments;
	/* Bytes still to transfer. bio_sectors shifts this by 9, so 4096 bytes give 8 sectors. */
	unsigned int bi_size;
	unsigned int bi_max_vecs;
	struct bio_vec *bi_io_vec;
	bio_end_io_t *bi_end_io;
	/* Reference count; bio_get raises it atomically. */
	atomic_t bi_cnt;
	void *bi_private;
	bio_destructor_t *bi_destructor;
	struct ks_bio_info *ks;
};

#define BIO_UPTODATE 0
#define BIO_RW_BLOCK 1
#define BIO_EOF 2
#define BIO_SEG_VALID 3
#define BIO_CLONED 4
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#if KS_SINCE(2, 6, 9)
#define BIO_EOPNOTSUPP 7
#endif
/* Flags are bit numbers within bi_flags. For example, BIO_CLONED (4) is tested with the mask 1UL
   << 4 = 0x10. */
#define bio_flagged(bio, flag) (((bio)->bi_flags & (1UL << (flag))) != 0)

#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4

/* Bit 0 of bi_rw gives the direction, 0 or 1, matching READ and WRITE in linux/fs.h. */
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#if KS_SINCE(2, 6, 9)
/* Answers the masked bit itself rather than 0 or 1; for read-ahead that is 2 when the flag is set. */
#define bio_rw_ahead(bio) ((bio)->bi_rw & (1 << BIO_RW_AHEAD))
#endif
#define bio_barrier(bio) ((bio)->bi_rw & (1 << BIO_RW_BARRIER))
#define bio_sync(bio) ((bio)->bi_rw & (1 << BIO_RW_SYNC))

#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_segments(bio) ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
/* Counts sectors in the current segment only, so a bv_len of 1024 gives 2. */
#define bio_cur_sectors(bio) (bio_iovec(bio)->bv_len >> 9)

/* Walks from start_idx up to bi_vcnt, advancing bvl and i together; segments before start_idx are
   never visited. */
#define __bio_for_each_segment(bvl, bio, i, start_idx) \
	for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt; bvl++, i++)
#define bio_for_each_segment(bvl, bio, i) __bio_for_each_segment(bvl, bio, i, (bio)->bi_idx)

struct bio *ks_bio_alloc(KS_GFP_T gfp, int nr_iovecs, const char *file, int line);
#define bio_alloc(gfp, nr) ks_bio_alloc((gfp), (nr), __FILE__, __LINE__)
void ks_bio_put(struct bio *bio, const char *file, int line);
#define bio_put(bio) ks_bio_put((bio), __FILE__, __LINE__)
#define bio_get(bio) atomic_inc(&(bio)->bi_cnt)
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);

#if KS_BEFORE(2, 6, 24)
void bio_endio(struct bio *bio, unsigned int bytes_done, int error);
/* Before 2.6.24 the caller also states how many bytes end with the error. */
#define bio_io_error(bio, bytes) bio_endio((bio), (bytes), -EIO)
#else
void bio_endio(struct bio *bio, int error);
#define bio_io_error(bio) bio_endio((bio), -EIO)
#endif

#endif
