/*
 * The test side of the 2.6 kernel stand-in.
 *
 * Kernel code (the driver, kernel-side test helpers) is compiled against
 * the stand-in headers in include/; the tests drive it through these
 * functions.  This header needs no kernel header and no libc header
 * beyond <stddef.h>, so C tests compiled in the kernel build and C++ tests
 * (GoogleTest) compiled in the user build can both include it.  Kernel
 * objects appear only as pointers to declared structures.
 *
 * Broken kernel rules (sleeping in atomic context, a lock taken twice or
 * released by a non-holder, a lock-order cycle, a bad or double free, a
 * task blocked for too long) are reported with the place and a backtrace
 * and abort the program, unless a failure hook is installed.
 */
#ifndef KSTANDIN_H
#define KSTANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct;
struct ks_disk;
struct ks_gate;
struct ks_io;
struct ks_fs;
struct ks_proc;
struct gendisk;
struct file;
struct page;

/* ---- failures -------------------------------------------------------- */

/*
 * With a hook installed, a broken rule calls hook(message) instead of
 * aborting, and the kernel code goes on (a BUG still aborts).  0 removes
 * the hook.
 */
typedef void (*ks_failure_hook)(const char *message);
void ks_set_failure_hook(ks_failure_hook hook);
/* Broken rules reported so far, and the last message ("" for none). */
int ks_failure_count(void);
const char *ks_last_failure(void);
void ks_clear_failures(void);

/*
 * Seconds an uninterruptible sleep may last before it is reported as a
 * hung task with every task's place (default 60, or KS_HUNG_SECONDS).
 */
void ks_set_hung_seconds(unsigned int seconds);

/* ---- printk ------------------------------------------------------------ */

/*
 * Every printk is kept as lines.  A line is stored as the kernel log shows
 * it: it starts with its level ("<3>..."; "<4>" when the text gave none),
 * has no newline, and text printed without a newline runs into the next
 * printk's text (whose own "<n>" then stays in the line).  A line still
 * open counts as the last line.
 */
int ks_printk_count(void);
/* The i-th line, or 0; valid until ks_printk_clear. level may be 0. */
const char *ks_printk_line(int i, int *level);
/* Index of the first line at or after from that contains text, or -1. */
int ks_printk_find(int from, const char *text);
int ks_printk_count_matching(const char *text);
void ks_printk_clear(void);
/* Also write each line to standard error (also set by KS_PRINTK_ECHO=1). */
void ks_printk_echo(int on);

/* ---- memory: accounting, leaks and fault injection -------------------- */

#define KS_ALLOC_PAGE 0x0001u		/* alloc_pages and friends */
#define KS_ALLOC_KMALLOC 0x0002u	/* kmalloc, kzalloc, kstrdup */
#define KS_ALLOC_VMALLOC 0x0004u
#define KS_ALLOC_SLAB 0x0008u		/* kmem_cache_alloc */
#define KS_ALLOC_CACHE 0x0010u		/* kmem_cache_create */
#define KS_ALLOC_BIO 0x0020u		/* bio_alloc */
#define KS_ALLOC_BH 0x0040u		/* alloc_buffer_head */
#define KS_ALLOC_THREAD 0x0080u		/* kernel_thread */
#define KS_ALLOC_ALL 0xffffu

struct ks_mem_counts {
	long pages;		/* pages allocated and not yet back */
	long kmalloc;
	long vmalloc;
	long slab_objects;
	long caches;
	long bios;
	long bhs;
};
void ks_mem_counts(struct ks_mem_counts *out);

/*
 * Everything kernel code still holds: memory by kind and place, caches,
 * module references, kernel threads still running, and the block and
 * file objects of the stand-in's other parts.  Each is printed; answers
 * how many there are.  It also checks the freed memory still kept
 * poisoned, so a write after free is reported (as a broken rule) here at
 * the latest.
 */
int ks_leak_check(void);
/* The text the last ks_leak_check printed ("" when it found nothing). */
const char *ks_leak_report(void);

/*
 * A fault rule makes allocations fail (NULL, or a negative errno for
 * kernel_thread).  An allocation matches when its kind is in kinds, its
 * place matches file (a path suffix, 0 for any) and line (0 for any), and
 * its flags satisfy (gfp & gfp_mask) == gfp_value.  The first skip
 * matching allocations pass; the next times fail (-1: all of them).
 */
struct ks_fault_rule {
	unsigned int kinds;
	const char *file;
	int line;
	unsigned int gfp_mask;
	unsigned int gfp_value;
	unsigned long skip;
	long times;
};
void ks_fault_add(const struct ks_fault_rule *rule);
/* Fails the nth (1-based) allocation of the kinds from now on, once. */
void ks_fail_nth(unsigned int kinds, unsigned long nth);
/* Fails every allocation made at file:line (line 0: anywhere in file). */
void ks_fail_at(const char *file, int line);
void ks_fault_clear(void);
/* Allocations seen (also the failed ones) of the kinds since start. */
unsigned long ks_alloc_count(unsigned int kinds);
/* Allocations failed by rules so far. */
unsigned long ks_injected_failures(void);

/* ---- the module -------------------------------------------------------- */

/* Runs the module_init functions; their result (0 or a negative errno). */
int ks_module_load(void);
/*
 * Like rmmod: -EBUSY while the module has references; otherwise runs the
 * module_exit functions and answers 0.
 */
int ks_module_unload(void);
/* Marks the module as going away (no new references) or live again. */
void ks_module_set_going(int going);
unsigned int ks_module_refs(void);

/* ---- tasks --------------------------------------------------------------- */

/*
 * A test thread acting as a user process: fn(arg) runs on a new thread
 * with its own task; ks_thread_join waits for it and answers fn's result.
 */
struct task_struct *ks_thread_start(int (*fn)(void *), void *arg, const char *name);
int ks_thread_join(struct task_struct *task);
int ks_task_pid(struct task_struct *task);
/* The live task with that name (comm), or 0. */
struct task_struct *ks_task_by_name(const char *name);
/* Kernel threads still running. */
int ks_kernel_threads(void);
/* Delivers sig to the task with that pid: 0, or -ESRCH (3). */
int ks_send_signal(int pid, int sig);
/*
 * Waits until the task sleeps in a kernel wait (semaphore, rwsem, mutex,
 * completion, wait queue, schedule): 0, or -1 after timeout_ms.
 */
int ks_task_wait_blocked(struct task_struct *task, unsigned int timeout_ms);
/* What the task sleeps in ("down", "down_read", ...), or 0 when running. */
const char *ks_task_blocked_in(struct task_struct *task);

/* ---- time and randomness --------------------------------------------------- */

/*
 * With the manual clock, the kernel's time of day (current_kernel_time,
 * getnstimeofday, do_gettimeofday) reads the set value and advances by
 * step_ns after every read.  jiffies and sleeps keep real time.
 */
void ks_clock_manual(long long sec, long nsec, long long step_ns);
void ks_clock_real(void);
/* Makes get_random_bytes repeatable. */
void ks_random_seed(unsigned long long seed);

/* ---- the lock-order checker --------------------------------------------- */

/* On by default. */
void ks_lockdep_enable(int on);
/* Runs fn(arg) on the calling task as an interrupt would: atomic, irqs off. */
void ks_run_in_irq(void (*fn)(void *), void *arg);

/* ---- emulated disks ----------------------------------------------------------- */

/*
 * A disk registered with the block layer (gendisk, request queue, whole-
 * disk device major:first_minor) whose own make-request function does the
 * I/O on a memory or file image.  Every bio completes later on one of the
 * disk's completion threads, in interrupt context; a read copies its data
 * when it completes, not when it is submitted.  With latencies set, each
 * bio waits a random time in [min, max] microseconds, so completions
 * overtake each other as an elevator would let them.
 */
struct ks_disk_config {
	const char *name;		/* "sda" if 0 */
	unsigned int major;		/* 8 if 0 */
	unsigned int first_minor;
	int minors;			/* 16 if 0: the whole disk and partitions 1..minors-1 */
	unsigned long long sectors;	/* capacity in 512-byte sectors */
	const char *file;		/* backing file (made or resized), 0 for memory */
	int no_queue_lock;		/* a queue without queue_lock (as make-request-only queues) */
	int threads;			/* completion threads, 4 if 0 */
	unsigned int min_latency_us;
	unsigned int max_latency_us;
	unsigned long long seed;	/* of the latency choice */
};
struct ks_disk *ks_disk_create(const struct ks_disk_config *config);
/* Waits for the disk's I/O, unregisters it and frees it. */
void ks_disk_destroy(struct ks_disk *disk);
/* Partition partno (1..minors-1) at [start, start + sectors). */
int ks_disk_add_partition(struct ks_disk *disk, int partno, unsigned long long start,
			  unsigned long long sectors);
/* The disk's gendisk (its queue is gendisk->queue). */
struct gendisk *ks_disk_gendisk(struct ks_disk *disk);
/* The device number (kernel encoding, major << 20 | minor) of partno, 0 = whole disk. */
unsigned int ks_disk_dev(struct ks_disk *disk, int partno);
/* The image, bypassing the block layer: 0 or -1 beyond the end. */
int ks_disk_read(struct ks_disk *disk, unsigned long long offset, void *buf, size_t len);
int ks_disk_write(struct ks_disk *disk, unsigned long long offset, const void *buf, size_t len);
void ks_disk_set_latency(struct ks_disk *disk, unsigned int min_us, unsigned int max_us);
/*
 * Before 2.6.24: complete each bio in pieces of bytes (end_io called once
 * per piece with the bytes done).  0 for whole completions.
 */
void ks_disk_set_partial(struct ks_disk *disk, unsigned int bytes);

#define KS_IO_READ 1
#define KS_IO_WRITE 2

/* Bios of the directions that touch [sector, sector + sectors) fail with -err. */
void ks_disk_inject_error(struct ks_disk *disk, unsigned long long sector, unsigned long long sectors,
			  int directions, int err);
void ks_disk_clear_errors(struct ks_disk *disk);

/* Every bio the disk executed, in the order it did. */
struct ks_io_record {
	int write;
	unsigned long long sector;	/* absolute */
	unsigned int sectors;
	int error;
	unsigned long seq;		/* the order of submission to the disk */
};
int ks_disk_log_count(struct ks_disk *disk);
int ks_disk_log_entry(struct ks_disk *disk, int i, struct ks_io_record *out);
void ks_disk_log_clear(struct ks_disk *disk);
/* Bios submitted to the disk and not completed yet. */
int ks_disk_inflight(struct ks_disk *disk);
/* Waits until none is in flight: 0, or -1 after timeout_ms. */
int ks_disk_wait_idle(struct ks_disk *disk, unsigned int timeout_ms);

/*
 * A gate holds the next bios of the directions that touch the range, up
 * to count of them (-1: all), before they execute, until it is opened.
 */
struct ks_gate *ks_gate_new(struct ks_disk *disk, int directions, unsigned long long sector,
			    unsigned long long sectors, int count);
/* Waits until the gate has held n bios: 0, or -1 after timeout_ms. */
int ks_gate_wait(struct ks_gate *gate, int n, unsigned int timeout_ms);
int ks_gate_held(struct ks_gate *gate);
/* Lets what it holds go on; it holds no more. */
void ks_gate_open(struct ks_gate *gate);
/* Opens the gate if needed and frees it. */
void ks_gate_free(struct ks_gate *gate);

/*
 * Opens the block device as a kernel user would (blkdev_get): it is tied
 * to its disk (bd_disk, bd_contains, bd_part) until the last close.  Null
 * when no disk or partition has that number.
 */
struct block_device;
struct block_device *ks_bdev_open(unsigned int dev);
void ks_bdev_close(struct block_device *bdev);

/* ---- I/O as a submitter would do it ------------------------------------------------ */

#define KS_READ 0
#define KS_WRITE 1
#define KS_READA 2		/* a read-ahead read */

/*
 * One bio of len bytes (a multiple of 512, at most 256 pages) at sector of
 * the device (partition sectors are relative), submitted by the calling
 * task through generic_make_request, so the queue's current make-request
 * function sees it.  0, or the bio's error.
 */
int ks_bio_rw(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len);
/* The same, not waited for; a read's data reaches buf in ks_io_wait. */
struct ks_io *ks_bio_submit(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len);
int ks_io_wait(struct ks_io *io);
int ks_io_done(struct ks_io *io);
/*
 * The same, with nobody waiting: done(arg, error) is called once, when
 * the bio completed (in interrupt context, after a read's data reached
 * buf), or at once when the device cannot be opened.
 */
void ks_bio_submit_async(unsigned int dev, int rw, unsigned long long sector, void *buf, size_t len,
			 void (*done)(void *arg, int error), void *arg);

/* ---- a small file system: writers, freeze and the golden image ----------------------- */

/*
 * Mounts a "file system" of blocksize bytes per block on the device: a
 * super block that get_super, fsync_bdev and freeze_bdev find.  Its
 * writers pass the super block's freeze gate: freeze_bdev closes it,
 * waits for the writers inside, flushes the buffered blocks through the
 * block layer and waits for them, and then records the device's image:
 * the golden snapshot, what a snapshot taken at that freeze must equal.
 */
struct ks_fs *ks_fs_mount(unsigned int dev, unsigned int blocksize);
/* Flushes, waits for every reference to the super block, unmounts. */
void ks_fs_umount(struct ks_fs *fs);
#define KS_FS_BUFFERED 1	/* into the block cache; flushed by fsync, freeze, ks_fs_flush */
/* Writes nblocks blocks from block; blocks while the fs is frozen.  0 or an error. */
int ks_fs_write(struct ks_fs *fs, unsigned long long block, const void *buf, unsigned int nblocks, int flags);
int ks_fs_read(struct ks_fs *fs, unsigned long long block, void *buf, unsigned int nblocks);
int ks_fs_flush(struct ks_fs *fs);
/* freeze_bdev and thaw_bdev on the fs's device, as a kernel caller would. */
void ks_fs_freeze(struct ks_fs *fs);
void ks_fs_thaw(struct ks_fs *fs);
int ks_fs_frozen(struct ks_fs *fs);
/* The image recorded at the last freeze (the device's bytes), or 0. */
const void *ks_fs_golden(struct ks_fs *fs, size_t *len);
int ks_fs_freezes(struct ks_fs *fs);

/*
 * A real file system of the host, mounted on a device that stands for an
 * emulated disk: get_super finds it while mounted() says it is mounted
 * (with its block size), freeze_bdev and thaw_bdev call freeze and thaw
 * (a freeze that fails makes freeze_bdev answer no super block), and
 * fsync_bdev calls sync.  The callbacks run in the caller's task and may
 * block.  The device stays open while it is attached.  0 when the device
 * has no disk.
 */
struct ks_fs_ops {
	int (*mounted)(void *ctx, unsigned int *blocksize);
	int (*freeze)(void *ctx);	/* 0 or a negative errno */
	void (*thaw)(void *ctx);
	int (*sync)(void *ctx);
};
struct ks_fs *ks_fs_external(unsigned int dev, const struct ks_fs_ops *ops, void *ctx);

/* ---- processes, files, mappings and user memory ----------------------------------------- */

/*
 * A user process: its open files and mappings.  Calls on a process run in
 * the calling task with the process's address space as current->mm.
 */
struct ks_proc *ks_proc_new(void);
/* A child: every open file shared (one more reference each), every mapping copied. */
struct ks_proc *ks_proc_fork(struct ks_proc *parent);
/*
 * A process has every capability (it runs as root) until this drops them:
 * capable() then answers 0 in its calls.  A fork inherits the setting.
 */
void ks_proc_set_capable(struct ks_proc *proc, int capable);
/*
 * Runs fn(arg) in the calling task as a system call of the process would
 * run (current->mm is the process's), so kernel code called directly can
 * reach the process's memory; answers fn's result.
 */
int ks_proc_run(struct ks_proc *proc, int (*fn)(void *), void *arg);
/* Unmaps everything, closes every file, frees the process. */
void ks_proc_exit(struct ks_proc *proc);

#define KS_O_RDONLY 0
#define KS_O_WRONLY 1
#define KS_O_RDWR 2

/* Opens the character device major:minor: a descriptor, or a negative errno. */
int ks_open(struct ks_proc *proc, unsigned int major, unsigned int minor, int flags);
int ks_close(struct ks_proc *proc, int fd);
/* The driver's answer as the system call returns it (negative errno or result). */
long ks_ioctl(struct ks_proc *proc, int fd, unsigned int cmd, unsigned long arg);

#define KS_PROT_READ 1
#define KS_PROT_WRITE 2
#define KS_MAP_SHARED 1
#define KS_MAP_PRIVATE 2

/* 0 with the mapping's address in *addr, or a negative errno. */
int ks_mmap(struct ks_proc *proc, int fd, size_t len, int prot, int flags, unsigned long pgoff,
	    unsigned long *addr);
/* Unmaps a whole mapping (its exact start and length): 0 or -EINVAL. */
int ks_munmap(struct ks_proc *proc, unsigned long addr, size_t len);

#define KS_SIGSEGV (-11)	/* no mapping or no access there */
#define KS_SIGBUS (-7)		/* the page supply answered no page */

/*
 * Reads the process's memory at addr as the process would (through the
 * page supply for mapped pages): 0, KS_SIGSEGV or KS_SIGBUS.
 */
int ks_user_read(struct ks_proc *proc, unsigned long addr, void *buf, size_t len);

/*
 * copy_from_user, copy_to_user, get_user and put_user read and write the
 * caller's memory directly, mapped regions through their page supply, and
 * fault on the first page, on addresses of no mapping that lie in a
 * mapping's place, and on the ranges added here.
 */
void ks_user_fault_add(unsigned long addr, size_t len);
void ks_user_fault_clear(void);

/*
 * A process of the host system, as kernel code's user: its user memory is
 * that process's own (copy_from_user and the others reach it through the
 * host, and fault where it has no access), and its mappings lie where it
 * reserved them.
 */
struct ks_proc *ks_proc_remote(int pid);

/*
 * Open files without a descriptor table: ks_file_open (the open file
 * operation runs for proc) gives a file with one reference; every
 * ks_file_get needs a ks_file_put, and the last put releases it.
 */
int ks_file_open(struct ks_proc *proc, unsigned int major, unsigned int minor, int flags, struct file **out);
void ks_file_get(struct file *file);
void ks_file_put(struct ks_proc *proc, struct file *file);
long ks_file_ioctl(struct ks_proc *proc, struct file *file, unsigned int cmd, unsigned long arg);
/*
 * mmap of the file for proc.  at is where the mapping goes: required for
 * a remote process (page-aligned, overlapping none of its mappings), 0
 * for the others (the stand-in reserves the addresses).
 */
int ks_file_mmap(struct ks_proc *proc, struct file *file, unsigned long at, size_t len, int prot, int flags,
		 unsigned long pgoff, unsigned long *addr);
/*
 * The npages pages of proc's mapping from addr, supplied as an access
 * would (the page supply runs for pages not yet there), each with one
 * more reference that ks_page_put gives back: 0, or KS_SIGSEGV (no such
 * mapping) or KS_SIGBUS with pages[i] null where no page was supplied.
 */
int ks_user_pages(struct ks_proc *proc, unsigned long addr, size_t npages, struct page **pages);
void *ks_page_address(struct page *page);
void ks_page_put(struct page *page);

/* ---- between tests ------------------------------------------------------- */

/* Clears printk lines, fault rules, user fault ranges and failure counts. */
void ks_reset(void);

#ifdef __cplusplus
}
#endif

#endif
