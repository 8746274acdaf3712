/*
 * Request queues and submission.
 *
 * generic_make_request remaps a bio of a partition onto its whole disk
 * (absolute sector) and calls the queue's make_request_fn, and calls it
 * again while it answers non-zero (it changed bi_bdev: resubmit).  From
 * 2.6.22 a bio submitted from inside a make_request_fn waits in a list
 * until that function has returned; before, it goes straight through.
 */
#ifndef _LINUX_BLKDEV_H
#define _LINUX_BLKDEV_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/genhd.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/gfp.h>

struct request_queue;

#if KS_BEFORE(2, 6, 23)
typedef struct request_queue request_queue_t;
#endif

typedef int (make_request_fn)(struct request_queue *q, struct bio *bio);

struct request_queue {
	spinlock_t __queue_lock;
	spinlock_t *queue_lock;		/* 0 for a queue without one */
	make_request_fn *make_request_fn;
	void *queuedata;
	unsigned long queue_flags;
	unsigned short hardsect_size;
	unsigned int max_sectors;
	make_request_fn *ks_own_fn;	/* the function the queue was made with */
};

static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_disk->queue;
}

struct request_queue *blk_alloc_queue(KS_GFP_T gfp);
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_cleanup_queue(struct request_queue *q);

void ks_generic_make_request(struct bio *bio, const char *file, int line);
void ks_submit_bio(int rw, struct bio *bio, const char *file, int line);
#define generic_make_request(bio) ks_generic_make_request((bio), __FILE__, __LINE__)
#define submit_bio(rw, bio) ks_submit_bio((rw), (bio), __FILE__, __LINE__)

#endif
