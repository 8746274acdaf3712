/*
 * Emulated disks: a gendisk and request queue over a memory or file image,
 * whose own make-request function does the I/O asynchronously.
 *
 * Submitted bios wait in the disk (each until its due time: now plus a
 * random latency), or in a gate that holds them; the disk's completion
 * threads take the one due first, move its data between its pages and the
 * image -- a read copies when it completes, so a write that reached the
 * image in between is what the read returns -- and complete it in
 * interrupt context.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/completion.h>
#include "internal.h"

/* The injected-error table holds this many rules; ks_disk_inject_error drops any more without a
   word. */
#define MAX_ERRORS 32
/* execute stops recording past this many entries but still does the I/O; ks_disk_log_clear starts
   over. */
#define MAX_LOG 100000
/* ks_disk_create refuses more completion threads than this. */
#define MAX_THREADS 16

/* One submitted bio, waiting in the disk's pending list or in a gate. due is monotonic
   nanoseconds. seq is the submission order and breaks ties between equal due times. */
struct pending {
	struct bio *bio;
	unsigned long long due;
	unsigned long seq;
	struct pending *next;
};

/* Catches bios of the given directions that overlap sectors [sector, sector + sectors) and holds
   them until opened. limit caps how many it catches; a negative limit means no cap. held_total
   counts every bio ever caught and never goes down. */
struct ks_gate {
	struct ks_disk *disk;
	int directions;
	unsigned long long sector;
	unsigned long long sectors;
	int limit;
	int held_total;
	int open;
	struct pending *held;
	struct ks_waitlist waiters;
	struct ks_gate *next;
};

/* An error rule. err is stored positive and negated when a matching bio runs. */
struct injected {
	unsigned long long sector;
	unsigned long long sectors;
	int directions;
	int err;
};

/* One emulated disk. The image is mem when it lives in memory, or fd, a file. gd.ks and
   gd.private_data point back here, and the queue's queuedata does too. */
struct ks_disk {
	struct gendisk gd;
	struct request_queue *q;
	unsigned long long sectors;
	unsigned char *mem;
	int fd;
	ks_raw_lock data_lock;		/* the image */
	/* under the scheduler lock */
	struct pending *pending;
	/* Counts bios from submission until after their completion, held ones included;
	   ks_disk_wait_idle waits for zero. */
	int inflight;
	struct ks_waitlist workers_idle;
	struct ks_waitlist idle_wait;
	struct ks_waitlist exit_wait;
	int stopping;
	int threads_alive;
	unsigned long seq;
	unsigned int min_latency, max_latency;
	unsigned long long rng;
	/* Bytes per completion piece before 2.6.24; 0 completes the whole bio at once. */
	unsigned int partial;
	struct injected errors[MAX_ERRORS];
	int nerrors;
	struct ks_io_record *log;
	int nlog;
	struct ks_gate *gates;
	struct ks_disk *next;
};

static ks_raw_lock disks_lock = KS_RAW_LOCK_INIT;
static struct ks_disk *disks;

/* Finds the disk whose minor range holds dev, and sets partno to the offset from its first minor.
   Example: major 8, first_minor 16, 16 minors, dev 8:18 gives partno 2. partno is untouched when
   no disk matches. */
struct gendisk *ks_find_disk(unsigned int dev, int *partno)
{
	struct ks_disk *d;
	struct gendisk *found = 0;

	ks_raw_lock_take(&disks_lock);
	for (d = disks; d; d = d->next) {
		unsigned int first = MKDEV(d->gd.major, d->gd.first_minor);

		if (dev >= first && dev < first + (unsigned int)d->gd.minors) {
			found = &d->gd;
			*partno = (int)(dev - first);
			break;
		}
	}
	ks_raw_lock_give(&disks_lock);
	return found;
}

/* ---- the I/O engine ------------------------------------------------------------ */

static unsigned long long next_random(struct ks_disk *d)
{
	/* A 64-bit xorshift step with shifts 13, 7 and 17, called under the scheduler lock; the same
	   seed gives the same series of latencies. */
	d->rng ^= d->rng << 13;
	d->rng ^= d->rng >> 7;
	d->rng ^= d->rng << 17;
	return d->rng;
}

static int overlaps(unsigned long long s1, unsigned long long n1, unsigned long long s2, unsigned long long n2)
{
	/* Half-open ranges. An empty first range counts as one sector: s1 = 10, n1 = 0 against 10 + 4
	   gives 10 < 14 and 10 < 11, so it overlaps. An empty second range matches nothing. */
	return s1 < s2 + n2 && s2 < s1 + (n1 ? n1 : 1);
}

static int direction_of(struct bio *bio)
{
	/* Gives the KS_IO_WRITE or KS_IO_READ bit that gate and error direction masks are tested
	   against. */
	return bio_data_dir(bio) ? KS_IO_WRITE : KS_IO_READ;
}

/* With the scheduler lock held. */
static void wake_worker(struct ks_disk *d)
{
	/* Wakes only the first idle worker; it rescans the whole pending list, so one is enough per
	   new bio. */
	struct ks_waiter *w = d->workers_idle.head;

	if (w) {
		ks_waitlist_remove(&d->workers_idle, w);
		ks_waiter_grant(w);
	}
}

static void wake_all(struct ks_waitlist *wl)
{
	while (wl->head) {
		struct ks_waiter *w = wl->head;

		ks_waitlist_remove(wl, w);
		ks_waiter_grant(w);
	}
}

/* Queues a bio with due = now + latency, the latency in microseconds. Example: min 100, max 300
   gives 100 + r % 201, so 100 to 300 us. inflight rises here even for a bio a gate catches. */
void ks_disk_submit(struct gendisk *gd, struct bio *bio)
{
	struct ks_disk *d = gd->ks;
	struct pending *p = ksh_alloc(sizeof(*p));
	struct ks_gate *g;
	unsigned long long lat;

	p->bio = bio;
	ksh_sched_lock();
	p->seq = ++d->seq;
	lat = d->min_latency;
	if (d->max_latency > d->min_latency)
		lat += next_random(d) % (d->max_latency - d->min_latency + 1);
	p->due = ksh_monotonic_ns() + lat * 1000ULL;
	d->inflight++;
	for (g = d->gates; g; g = g->next) {
		/* Open gates and gates at their limit catch nothing; a limit of 0 catches no bio at all. */
		if (g->open || (g->limit >= 0 && g->held_total >= g->limit))
			continue;
		if (!(g->directions & direction_of(bio)) ||
		    !overlaps(bio->bi_sector, bio_sectors(bio), g->sector, g->sectors))
			continue;
		/* The first matching gate, newest first, takes the bio; its due is replaced when the gate
		   opens. Waiters in ks_gate_wait are woken to recount. */
		p->next = g->held;
		g->held = p;
		g->held_total++;
		wake_all(&g->waiters);
		ksh_sched_unlock();
		return;
	}
	/* The pending list is unsorted; take_due finds the order by scanning. */
	p->next = d->pending;
	d->pending = p;
	wake_worker(d);
	ksh_sched_unlock();
}

/* With the scheduler lock held: the pending bio due first, unlinked if due now. */
static struct pending *take_due(struct ks_disk *d, unsigned long long *wait_ns)
{
	/* A linear scan for the lowest due, then the lowest seq. When it is not yet due it stays
	   linked and wait_ns is the time left; with nothing pending wait_ns stays 0. */
	struct pending **pp, **best = 0;
	unsigned long long now = ksh_monotonic_ns();

	for (pp = &d->pending; *pp; pp = &(*pp)->next)
		if (!best || (*pp)->due < (*best)->due || ((*pp)->due == (*best)->due && (*pp)->seq < (*best)->seq))
			best = pp;
	*wait_ns = 0;
	if (!best)
		return 0;
	if ((*best)->due > now) {
		*wait_ns = (*best)->due - now;
		return 0;
	}
	{
		struct pending *p = *best;

		*best = p->next;
		return p;
	}
}

/* off and len are in bytes, and callers hold data_lock. A failed file read or write is only
   reported, so the bio still completes with its own error. */
static void copy_image(struct ks_disk *d, unsigned long long off, void *buf, size_t len, int write)
{
	if (d->mem) {
		if (write)
			memcpy(d->mem + off, buf, len);
		else
			memcpy(buf, d->mem + off, len);
		return;
	}
	if ((write ? ksh_file_pwrite(d->fd, buf, len, off) : ksh_file_pread(d->fd, buf, len, off)) < 0)
		ks_report("kernel stand-in: I/O on the image of disk %s failed\n", d->gd.disk_name);
}

/* Moves the bio's data; its error (0, an injected one, -EIO past the end). */
static int execute(struct ks_disk *d, struct pending *p)
{
	/* Error rules are read under the scheduler lock but the copy runs outside it, so rules added
	   while the data moves can still apply to this bio. */
	struct bio *bio = p->bio;
	int write = bio_data_dir(bio) != 0, err = 0, i;
	unsigned long long off = (unsigned long long)bio->bi_sector << 9;
	struct bio_vec *v;

	ksh_sched_lock();
	/* Every rule is tested and the last match wins. */
	for (i = 0; i < d->nerrors; i++)
		if ((d->errors[i].directions & direction_of(bio)) &&
		    overlaps(bio->bi_sector, bio_sectors(bio), d->errors[i].sector, d->errors[i].sectors))
			err = -d->errors[i].err;
	ksh_sched_unlock();
	/* Past the end beats any injected error. Example: 100 sectors is 51200 bytes; 1024 bytes at
	   sector 99 start at 50688 and reach 51712, so -EIO. */
	if (off + bio->bi_size > d->sectors << 9)
		err = -EIO;
	/* Held across every segment, so no other bio, ks_disk_read or ks_disk_write interleaves with
	   this bio's copy. A failed write leaves the image as it was. */
	ks_raw_lock_take(&d->data_lock);
	bio_for_each_segment(v, bio, i) {
		char *data = (char *)page_address(v->bv_page) + v->bv_offset;

		if (!err)
			copy_image(d, off, data, v->bv_len, write);
		else if (!write)
			memset(data, 0xee, v->bv_len);	/* what a failed read leaves is junk */
		off += v->bv_len;
	}
	ks_raw_lock_give(&d->data_lock);
	ksh_sched_lock();
	/* When the log is full the record is dropped without a word. */
	if (d->nlog < MAX_LOG) {
		struct ks_io_record *r = &d->log[d->nlog++];

		r->write = write;
		r->sector = bio->bi_sector;
		r->sectors = bio_sectors(bio);
		r->error = err;
		r->seq = p->seq;
	}
	ksh_sched_unlock();
	return err;
}

/* Before 2.6.24 a bio completes in pieces of d->partial bytes: 4096 bytes with partial 1536 gives
   1536, 1536, then 1024. A bio of 0 bytes gets one call with 0. */
static void complete_bio(struct ks_disk *d, struct bio *bio, int err)
{
#if KS_BEFORE(2, 6, 24)
	unsigned int left = bio->bi_size, piece;

	if (!left) {
		bio_endio(bio, 0, err);
		return;
	}
	/* The bio may be gone after its last piece: count on our own. */
	while (left) {
		piece = d->partial && d->partial < left ? d->partial : left;
		left -= piece;
		bio_endio(bio, piece, err);
	}
#else
	bio_endio(bio, err);
#endif
}

/* A completion thread. It holds the scheduler lock except while a bio executes and completes, and
   sleeps on workers_idle until the next due time or a wake. */
static void worker_main(void *arg)
{
	struct task_struct *t = arg;
	struct ks_disk *d = t->ks.arg;
	struct ks_waiter w;

	ks_task_set_current(t);
	ksh_sched_lock();
	for (;;) {
		unsigned long long wait_ns;
		struct pending *p = take_due(d, &wait_ns);

		if (!p) {
			/* Exits only once stopping is set and pending is empty. Held bios sit in gates, not
			   here, which is why ks_disk_destroy frees the gates first. */
			if (d->stopping && !d->pending)
				break;
			w.task = t;
			w.kind = 0;
			ks_waitlist_add(&d->workers_idle, &w);
			ks_sleep_on(&w, 1, wait_ns, "disk idle", __FILE__, __LINE__);
			ks_waitlist_remove(&d->workers_idle, &w);
			continue;
		}
		/* Dropped so submitters and other workers go on; with several threads, bios finish in
		   parallel and out of due order. */
		ksh_sched_unlock();
		complete_bio(d, p->bio, execute(d, p));
		ksh_free(p);
		ksh_sched_lock();
		/* Lowered only after the end_io calls ran, so a caller of ks_disk_wait_idle sees every
		   completion finished. */
		if (--d->inflight == 0)
			wake_all(&d->idle_wait);
	}
	d->threads_alive--;
	wake_all(&d->exit_wait);
	ksh_sched_unlock();
	/* The thread frees its own task before it ends. */
	ks_task_free(t);
	ks_task_set_current(0);
}

/* The queue's own make-request function. */
static int disk_make_request(struct request_queue *q, struct bio *bio)
{
	/* The queue's function, reached after make_request in block.c has moved a partition's bio onto
	   the whole disk. It returns 0 so that loop does not submit again. */
	struct ks_disk *d = q->queuedata;
	unsigned int total = 0;
	struct bio_vec *v;
	int i;

	if (!bio->bi_bdev || bio->bi_bdev->bd_disk != &d->gd) {
		ks_fail(0, 0, "bio for block device %u:%u handed to the queue of disk %s",
			bio->bi_bdev ? MAJOR(bio->bi_bdev->bd_dev) : 0, bio->bi_bdev ? MINOR(bio->bi_bdev->bd_dev) : 0,
			d->gd.disk_name);
#if KS_BEFORE(2, 6, 24)
		bio_endio(bio, bio->bi_size, -EIO);
#else
		bio_endio(bio, -EIO);
#endif
		return 0;
	}
	/* A bad segment or size mismatch is reported but the bio is still queued. */
	bio_for_each_segment(v, bio, i) {
		if (v->bv_offset + v->bv_len > PAGE_SIZE)
			ks_fail(0, 0, "bio segment %d passes the end of its page (offset %u, length %u)", i,
				v->bv_offset, v->bv_len);
		total += v->bv_len;
	}
	if (total != bio->bi_size)
		ks_fail(0, 0, "bio of %u bytes whose segments hold %u", bio->bi_size, total);
	ks_disk_submit(&d->gd, bio);
	return 0;
}

/* ---- disks -------------------------------------------------------------------- */

struct ks_disk *ks_disk_create(const struct ks_disk_config *c)
{
	/* Defaults: 4 threads, major 8, 16 minors, name sda. */
	struct ks_disk *d, *o;
	int i, threads = c->threads > 0 ? c->threads : 4;
	unsigned int major = c->major ? c->major : 8;
	int minors = c->minors > 0 ? c->minors : 16;

	/* 0 sectors is refused. */
	if (!c->sectors || threads > MAX_THREADS) {
		ks_report("kernel stand-in: ks_disk_create needs sectors and at most %d threads\n", MAX_THREADS);
		return 0;
	}
	ks_raw_lock_take(&disks_lock);
	/* Refused when the minor range overlaps a disk on the same major. Example: 8:0 with 16 minors
	   exists, a new first_minor 8 gives 8 < 16 and 0 < 24, a clash. */
	for (o = disks; o; o = o->next)
		if (o->gd.major == (int)major && (int)c->first_minor < o->gd.first_minor + o->gd.minors &&
		    o->gd.first_minor < (int)c->first_minor + minors)
			break;
	ks_raw_lock_give(&disks_lock);
	if (o) {
		ks_report("kernel stand-in: disk numbers %u:%u taken by %s\n", major, c->first_minor, o->gd.disk_name);
		return 0;
	}
	d = ksh_alloc(sizeof(*d));
	d->sectors = c->sectors;
	d->fd = -1;
	if (c->file) {
		d->fd = ksh_file_open(c->file, c->sectors << 9);
		if (d->fd < 0) {
			ks_report("kernel stand-in: cannot open disk image %s (%d)\n", c->file, d->fd);
			ksh_free(d);
			return 0;
		}
	} else {
		d->mem = ksh_map(c->sectors << 9);
	}
	d->log = ksh_alloc(MAX_LOG * sizeof(*d->log));
	d->min_latency = c->min_latency_us;
	/* A max below min is raised to min, giving a fixed latency. */
	d->max_latency = c->max_latency_us > c->min_latency_us ? c->max_latency_us : c->min_latency_us;
	/* A seed of 0 takes the fixed default. */
	d->rng = c->seed ? c->seed : 0x2545f4914f6cdd1dULL;
	d->gd.major = (int)major;
	d->gd.first_minor = (int)c->first_minor;
	d->gd.minors = minors;
	ks_strlcpy(d->gd.disk_name, c->name ? c->name : "sda", sizeof(d->gd.disk_name));
	/* Indexed by partno - 1; ks_disk_add_partition fills it. */
	d->gd.part = ksh_alloc((size_t)minors * sizeof(*d->gd.part));
	d->gd.capacity = c->sectors;
	d->gd.private_data = d;
	d->gd.ks = d;
	d->q = blk_alloc_queue(GFP_KERNEL);
	/* With no_queue_lock the queue has no lock, and queue_fn in block.c reads make_request_fn with
	   an atomic load instead. */
	d->q->queue_lock = c->no_queue_lock ? 0 : &d->q->__queue_lock;
	d->q->queuedata = d;
	blk_queue_make_request(d->q, disk_make_request);
	d->gd.queue = d->q;
	for (i = 0; i < threads; i++) {
		/* IRQ tasks, so bios complete in interrupt context. threads_alive rises before each start,
		   so a thread that exits early cannot take it below 0. */
		struct task_struct *t = ks_task_new("irq/disk", KS_TASK_IRQ);

		t->ks.arg = d;
		d->threads_alive++;
		if (ksh_thread_start(worker_main, t) != 0)
			ks_fail_fatal(0, 0, "cannot start the completion threads of disk %s", d->gd.disk_name);
	}
	/* Published last, so ks_find_disk never finds a disk half built. */
	ks_raw_lock_take(&disks_lock);
	d->next = disks;
	disks = d;
	ks_raw_lock_give(&disks_lock);
	return d;
}

int ks_disk_add_partition(struct ks_disk *d, int partno, unsigned long long start, unsigned long long sectors)
{
	struct hd_struct *p;

	/* partno runs 1 to minors - 1, the partition must end by the disk's last sector, and the slot
	   must be free; with 16 minors partno 16 gives -EINVAL. */
	if (partno < 1 || partno >= d->gd.minors || start + sectors > d->sectors || d->gd.part[partno - 1])
		return -EINVAL;
	p = ksh_alloc(sizeof(*p));
	p->start_sect = start;
	p->nr_sects = sectors;
	p->partno = partno;
	d->gd.part[partno - 1] = p;
	return 0;
}

struct gendisk *ks_disk_gendisk(struct ks_disk *d)
{
	return &d->gd;
}

unsigned int ks_disk_dev(struct ks_disk *d, int partno)
{
	/* partno 0 is the whole disk. */
	return MKDEV((unsigned int)d->gd.major, (unsigned int)(d->gd.first_minor + partno));
}

/* Waits on wl until cond(arg) holds (checked under the scheduler lock): 0, or -1 after timeout_ms. */
static int wait_until(int (*cond)(void *), void *arg, struct ks_waitlist *wl, unsigned int timeout_ms,
		      const char *what)
{
	/* The deadline is absolute, so spurious wakes do not stretch it. It returns -1 only if cond is
	   still false at the deadline; a timeout of 0 tests once. */
	unsigned long long deadline = ksh_monotonic_ns() + (unsigned long long)timeout_ms * 1000000ULL;
	struct ks_waiter w;
	int ok;

	ksh_sched_lock();
	while (!(ok = cond(arg))) {
		unsigned long long now = ksh_monotonic_ns();

		if (now >= deadline)
			break;
		w.task = current;
		w.kind = 0;
		ks_waitlist_add(wl, &w);
		ks_sleep_on(&w, 1, deadline - now, what, __FILE__, __LINE__);
		ks_waitlist_remove(wl, &w);
	}
	ksh_sched_unlock();
	return ok ? 0 : -1;
}

static int is_idle(void *d)
{
	return ((struct ks_disk *)d)->inflight == 0;
}

static int threads_gone(void *d)
{
	return ((struct ks_disk *)d)->threads_alive == 0;
}

int ks_disk_wait_idle(struct ks_disk *d, unsigned int timeout_ms)
{
	return wait_until(is_idle, d, &d->idle_wait, timeout_ms, "ks_disk_wait_idle");
}

int ks_disk_inflight(struct ks_disk *d)
{
	int n;

	ksh_sched_lock();
	n = d->inflight;
	ksh_sched_unlock();
	return n;
}

void ks_disk_destroy(struct ks_disk *d)
{
	struct ks_disk **pp;
	struct block_device *whole;
	int i;

	/* Steps run in order: wait for the bios, check for hooks and opens, unlink from disks, release
	   the gates, stop the threads, then free. */
	if (ks_disk_wait_idle(d, 60000) != 0)
		ks_fail(0, 0, "disk %s destroyed with %d bios that never completed", d->gd.disk_name,
			ks_disk_inflight(d));
	if (d->q->make_request_fn != d->q->ks_own_fn)
		ks_fail(0, 0, "disk %s destroyed while its queue is hooked", d->gd.disk_name);
	/* An internal reference, so it counts in no bdget leak report. */
	whole = ks_bdev_get_internal(ks_disk_dev(d, 0));
	if (whole->bd_openers)
		ks_fail(0, 0, "disk %s destroyed while open (mounted?)", d->gd.disk_name);
	ks_bdev_put_internal(whole);
	ks_raw_lock_take(&disks_lock);
	for (pp = &disks; *pp && *pp != d; pp = &(*pp)->next)
		;
	if (*pp)
		*pp = d->next;
	ks_raw_lock_give(&disks_lock);
	/* ks_gate_free opens each gate, moving its held bios to pending so the workers still run them
	   before stopping. */
	while (d->gates)
		ks_gate_free(d->gates);
	ksh_sched_lock();
	/* Set before the wake so every woken worker sees it. */
	d->stopping = 1;
	wake_all(&d->workers_idle);
	ksh_sched_unlock();
	wait_until(threads_gone, d, &d->exit_wait, 60000, "ks_disk_destroy");
	for (i = 0; i < d->gd.minors; i++)
		ksh_free(d->gd.part[i]);
	ksh_free(d->gd.part);
	blk_cleanup_queue(d->q);
	if (d->mem)
		ksh_unmap(d->mem, d->sectors << 9);
	else
		ksh_file_close(d->fd);
	ksh_free(d->log);
	ksh_free(d);
}

int ks_disk_read(struct ks_disk *d, unsigned long long offset, void *buf, size_t len)
{
	/* Reads the image directly, skipping queue, latency, errors and log. Example: 8 sectors is
	   4096 bytes, so offset 4000 length 200 gives -1. */
	if (offset + len > d->sectors << 9)
		return -1;
	ks_raw_lock_take(&d->data_lock);
	copy_image(d, offset, buf, len, 0);
	ks_raw_lock_give(&d->data_lock);
	return 0;
}

int ks_disk_write(struct ks_disk *d, unsigned long long offset, const void *buf, size_t len)
{
	if (offset + len > d->sectors << 9)
		return -1;
	ks_raw_lock_take(&d->data_lock);
	copy_image(d, offset, (void *)buf, len, 1);
	ks_raw_lock_give(&d->data_lock);
	return 0;
}

void ks_disk_set_latency(struct ks_disk *d, unsigned int min_us, unsigned int max_us)
{
	ksh_sched_lock();
	d->min_latency = min_us;
	/* Only bios submitted later get the new range; queued ones keep their due times. */
	d->max_latency = max_us > min_us ? max_us : min_us;
	ksh_sched_unlock();
}

void ks_disk_set_partial(struct ks_disk *d, unsigned int bytes)
{
	ksh_sched_lock();
	d->partial = bytes;
	ksh_sched_unlock();
}

void ks_disk_inject_error(struct ks_disk *d, unsigned long long sector, unsigned long long sectors,
			  int directions, int err)
{
	ksh_sched_lock();
	if (d->nerrors < MAX_ERRORS) {
		d->errors[d->nerrors].sector = sector;
		d->errors[d->nerrors].sectors = sectors;
		d->errors[d->nerrors].directions = directions;
		/* -EIO and EIO give the same rule; a full table drops it. */
		d->errors[d->nerrors].err = err < 0 ? -err : err;
		d->nerrors++;
	}
	ksh_sched_unlock();
}

void ks_disk_clear_errors(struct ks_disk *d)
{
	ksh_sched_lock();
	/* Rules are checked when a bio executes, so clearing also spares bios already queued. */
	d->nerrors = 0;
	ksh_sched_unlock();
}

int ks_disk_log_count(struct ks_disk *d)
{
	int n;

	ksh_sched_lock();
	n = d->nlog;
	ksh_sched_unlock();
	return n;
}

int ks_disk_log_entry(struct ks_disk *d, int i, struct ks_io_record *out)
{
	int ok = 0;

	ksh_sched_lock();
	if (i >= 0 && i < d->nlog) {
		*out = d->log[i];
		ok = 1;
	}
	ksh_sched_unlock();
	return ok ? 0 : -1;
}

void ks_disk_log_clear(struct ks_disk *d)
{
	ksh_sched_lock();
	d->nlog = 0;
	ksh_sched_unlock();
}

/* ---- gates ------------------------------------------------------------------------ */

struct ks_gate *ks_gate_new(struct ks_disk *d, int directions, unsigned long long sector,
			    unsigned long long sectors, int count)
{
	/* count becomes the limit. The gate goes to the head of the list, so it is checked before
	   older gates. */
	struct ks_gate *g = ksh_alloc(sizeof(*g));

	g->disk = d;
	g->directions = directions;
	g->sector = sector;
	g->sectors = sectors;
	g->limit = count;
	ksh_sched_lock();
	g->next = d->gates;
	d->gates = g;
	ksh_sched_unlock();
	return g;
}

struct gate_count {
	struct ks_gate *gate;
	int n;
};

static int gate_has_held(void *arg)
{
	struct gate_count *c = arg;

	return c->gate->held_total >= c->n;
}

/* 0 once the gate has caught n bios in total, counting those already released; -1 after
   timeout_ms. */
int ks_gate_wait(struct ks_gate *g, int n, unsigned int timeout_ms)
{
	struct gate_count c;

	c.gate = g;
	c.n = n;
	return wait_until(gate_has_held, &c, &g->waiters, timeout_ms, "ks_gate_wait");
}

int ks_gate_held(struct ks_gate *g)
{
	int n;

	ksh_sched_lock();
	n = g->held_total;
	ksh_sched_unlock();
	return n;
}

void ks_gate_open(struct ks_gate *g)
{
	struct ks_disk *d = g->disk;
	/* Read before the lock; every released bio gets this due, so seq decides their order. */
	unsigned long long now = ksh_monotonic_ns();

	ksh_sched_lock();
	g->open = 1;
	/* Each move wakes one worker. The gate stays open from now on and catches nothing more. */
	while (g->held) {
		struct pending *p = g->held;

		g->held = p->next;
		p->due = now;
		p->next = d->pending;
		d->pending = p;
		wake_worker(d);
	}
	ksh_sched_unlock();
}

void ks_gate_free(struct ks_gate *g)
{
	struct ks_gate **pp;

	/* Opened first so its held bios go to pending and are not lost. */
	ks_gate_open(g);
	ksh_sched_lock();
	for (pp = &g->disk->gates; *pp && *pp != g; pp = &(*pp)->next)
		;
	if (*pp)
		*pp = g->next;
	ksh_sched_unlock();
	ksh_free(g);
}

/* ---- I/O as a submitter ---------------------------------------------------------------- */

struct ks_io {
	/* One I/O of this module: copy pages between buf and the bio, and the block device opened for
	   it. opened is set only once ks_blkdev_open succeeds, so io_release closes only then. */
	struct bio *bio;
	struct completion done;
	int error;
	int rw;
	void *buf;
	size_t len;
	int npages;
	struct page *pages[BIO_MAX_PAGES];
	struct block_device *bdev;
	int opened;
	void (*done_fn)(void *arg, int error);	/* nobody waits: called at completion */
	void *done_arg;
};

static void io_release(struct ks_io *io);

/* The bio's end: wakes the waiter, or finishes an I/O nobody waits for. */
static void io_finished(struct ks_io *io)
{
	/* With no waiter the io is released before the callback, so the read data is in buf by then
	   and the callback may free buf; this runs in the completion's interrupt context. */
	if (io->done_fn) {
		void (*fn)(void *, int) = io->done_fn;
		void *arg = io->done_arg;
		int err = io->error;

		io_release(io);
		fn(arg, err);
		return;
	}
	complete(&io->done);
}

#if KS_BEFORE(2, 6, 24)
static int io_end(struct bio *bio, unsigned int bytes_done, int err)
{
	struct ks_io *io = bio->bi_private;

	/* Keeps the last nonzero error over all pieces, and returns 1 until bi_size reaches 0, so
	   io_finished runs once, on the last piece. */
	if (err)
		io->error = err;
	if (bio->bi_size)
		return 1;
	io_finished(io);
	return 0;
}
#else
static void io_end(struct bio *bio, int err)
{
	struct ks_io *io = bio->bi_private;

	io->error = err;
	io_finished(io);
}
#endif

static struct ks_io *io_submit(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len,
			       void (*done)(void *, int), void *arg);

struct ks_io *ks_bio_submit(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len)
{
	return io_submit(dev, rw, sector, buf, len, 0, 0);
}

void ks_bio_submit_async(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len,
			 void (*done)(void *arg, int error), void *arg)
{
	/* io_submit returns 0 only for a bad length, and then done gets -EINVAL at once. */
	if (!io_submit(dev, rw, sector, buf, len, done, arg))
		done(arg, -EINVAL);
}

static struct ks_io *io_submit(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len,
			       void (*done)(void *, int), void *arg)
{
	struct ks_io *io;
	int i, err;

	/* The length must be a whole number of 512-byte sectors, from 512 to BIO_MAX_SIZE; 1000 is
	   refused. */
	if (!len || len % 512 || len > BIO_MAX_SIZE) {
		ks_fail(0, 0, "ks_bio_submit of %lu bytes: a multiple of 512 up to %lu", (unsigned long)len,
			(unsigned long)BIO_MAX_SIZE);
		return 0;
	}
	io = ksh_alloc(sizeof(*io));
	init_completion(&io->done);
	io->rw = rw;
	io->buf = buf;
	io->len = len;
	io->done_fn = done;
	io->done_arg = arg;
	io->bdev = ks_bdev_get_internal(dev);
	err = ks_blkdev_open(io->bdev);
	/* A failed open, such as -ENXIO for a number with no disk, finishes the io at once with no bio
	   and no pages. */
	if (err) {
		io->error = err;
		io_finished(io);
		return io;
	}
	io->opened = 1;
	/* Example: 9216 bytes with 4096-byte pages gives 3 pages of 4096, 4096 and 1024. */
	io->npages = (int)((len + PAGE_SIZE - 1) / PAGE_SIZE);
	io->bio = ks_bio_alloc_internal(io->npages, __FILE__, __LINE__);
	for (i = 0; i < io->npages; i++) {
		size_t piece = len - (size_t)i * PAGE_SIZE < PAGE_SIZE ? len - (size_t)i * PAGE_SIZE : PAGE_SIZE;

		io->pages[i] = ks_alloc_page_internal(__FILE__, __LINE__);
		/* Writes fill the pages before submitting; reads copy back in io_release. */
		if (rw == KS_WRITE)
			memcpy(page_address(io->pages[i]), (char *)buf + (size_t)i * PAGE_SIZE, piece);
		bio_add_page(io->bio, io->pages[i], (unsigned int)piece, 0);
	}
	io->bio->bi_bdev = io->bdev;
	io->bio->bi_sector = sector;
	/* KS_READA sets the read-ahead bit; any other rw but KS_WRITE reads plainly. */
	io->bio->bi_rw = rw == KS_WRITE ? (1UL << BIO_RW) : rw == KS_READA ? (1UL << BIO_RW_AHEAD) : 0;
	io->bio->bi_end_io = io_end;
	io->bio->bi_private = io;
	ks_generic_make_request(io->bio, __FILE__, __LINE__);
	return io;
}

int ks_io_done(struct ks_io *io)
{
	int done;

	ksh_sched_lock();
	/* Tests the completion count under the scheduler lock; it serves only waited ios, since one
	   with done_fn is freed at completion. */
	done = io->done.done > 0;
	ksh_sched_unlock();
	return done;
}

int ks_io_wait(struct ks_io *io)
{
	int err;

	/* Each waited io needs exactly one ks_io_wait; the io is freed on return. */
	wait_for_completion(&io->done);
	err = io->error;
	io_release(io);
	return err;
}

/* Hands a read's data over and gives everything back. */
static void io_release(struct ks_io *io)
{
	int i;

	for (i = 0; i < io->npages; i++) {
		size_t piece = io->len - (size_t)i * PAGE_SIZE < PAGE_SIZE ? io->len - (size_t)i * PAGE_SIZE : PAGE_SIZE;

		/* Copies back for every rw but KS_WRITE, even after an error, when the pages hold the 0xee
		   fill of a failed read. */
		if (io->rw != KS_WRITE)
			memcpy((char *)io->buf + (size_t)i * PAGE_SIZE, page_address(io->pages[i]), piece);
		put_page(io->pages[i]);
	}
	/* Put after the pages, then the device closed and its reference dropped, the reverse of
	   io_submit's order. */
	if (io->bio)
		bio_put(io->bio);
	if (io->opened)
		ks_blkdev_close(io->bdev);
	ks_bdev_put_internal(io->bdev);
	ksh_free(io);
}

int ks_bio_rw(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len)
{
	struct ks_io *io = ks_bio_submit(dev, rw, sector, buf, len);

	/* A NULL io means a bad length, reported as -EINVAL. */
	return io ? ks_io_wait(io) : -EINVAL;
}

/* A queue left with a function that is not its own is a hook never undone. */
static int report_hooks(void)
{
	/* blk_queue_make_request sets make_request_fn and ks_own_fn together; any queue where they now
	   differ is counted and reported. */
	struct ks_disk *d;
	int n = 0;

	ks_raw_lock_take(&disks_lock);
	for (d = disks; d; d = d->next)
		if (d->q->make_request_fn != d->q->ks_own_fn) {
			ks_report("leak: the queue of disk %s is still hooked (make_request_fn %p)\n", d->gd.disk_name,
				  (void *)d->q->make_request_fn);
			n++;
		}
	ks_raw_lock_give(&disks_lock);
	return n;
}

static struct ks_leak_reporter hook_reporter = { "queue hooks", report_hooks, 0 };

/* Runs at load, so the hook report is registered before any disk exists. */
static void __attribute__((constructor)) disk_setup(void)
{
	ks_register_leak_reporter(&hook_reporter);
}
