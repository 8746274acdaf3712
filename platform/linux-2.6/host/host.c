/*
 * The host side of the stand-in: threads, the scheduler lock, clocks,
 * memory and files from the C library.
 */
#define _GNU_SOURCE
#include "host/host.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Every host allocator passes its result through here, so running out of memory aborts with a
   message and callers never receive NULL. */
static void *checked(void *p)
{
	if (!p) {
		fputs("kernel stand-in: host memory exhausted\n", stderr);
		abort();
	}
	return p;
}

void *ksh_alloc(size_t n)
{
	/* A size of 0 becomes 1 so calloc returns a real block that passes the null check; calloc also
	   zeroes it. */
	return checked(calloc(1, n ? n : 1));
}

void *ksh_alloc_aligned(size_t align, size_t n)
{
	void *p = NULL;

	/* posix_memalign needs an alignment that is a power of two and a multiple of sizeof(void *);
	   smaller values are raised, so 4 becomes 8. */
	if (align < sizeof(void *))
		align = sizeof(void *);
	if (posix_memalign(&p, align, n ? n : 1) != 0)
		p = NULL;
	checked(p);
	memset(p, 0, n);
	return p;
}

void ksh_free(void *p)
{
	free(p);
}

void *ksh_map(size_t n)
{
	void *p = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

	return checked(p == MAP_FAILED ? NULL : p);
}

void ksh_unmap(void *p, size_t n)
{
	munmap(p, n);
}

/* ---- pages, and the arena they come from once it is made ---- */

#define HOST_PAGE 4096UL
#define ARENA_CLASSES 11	/* blocks of 1 to 1024 pages */

static struct {
	pthread_mutex_t lock;
	/* Stays -1 until ksh_page_arena_create succeeds; ksh_page_alloc tests it to choose between the
	   arena and the C library. */
	int fd;
	char *base;
	size_t size;
	size_t used;			/* handed out from the start, never given back */
	void *free[ARENA_CLASSES];	/* freed blocks of 1 << class pages, linked through their first word */
} arena = { PTHREAD_MUTEX_INITIALIZER, -1, NULL, 0, 0, { NULL } };

/* Rounds npages up to a power of two and returns its exponent: 1 page gives 0, 3 give 2 (a 4-page
   block), and 1025 give 11, beyond the arena classes. */
static unsigned int size_class(size_t npages)
{
	unsigned int c = 0;

	while (((size_t)1 << c) < npages)
		c++;
	return c;
}

static int in_arena(const void *p)
{
	return arena.base && (const char *)p >= arena.base && (const char *)p < arena.base + arena.size;
}

int ksh_page_arena_create(size_t bytes)
{
	void *p;
	int fd;

	bytes = (bytes + HOST_PAGE - 1) & ~(HOST_PAGE - 1);
	/* Refused with -EINVAL if the arena already exists or bytes is 0, so the arena is made at most
	   once. */
	if (arena.fd >= 0 || !bytes)
		return -EINVAL;
	fd = memfd_create("kernel-pages", MFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	if (ftruncate(fd, (off_t)bytes) != 0) {
		int err = errno;

		close(fd);
		return -err;
	}
	/* MAP_SHARED makes writes go to the memfd file, so another mapping of the descriptor sees the
	   same bytes. */
	p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	if (p == MAP_FAILED) {
		int err = errno;

		close(fd);
		return -err;
	}
	pthread_mutex_lock(&arena.lock);
	arena.base = p;
	arena.size = bytes;
	arena.fd = fd;
	pthread_mutex_unlock(&arena.lock);
	return fd;
}

int ksh_page_arena_fd(void)
{
	return arena.fd;
}

long long ksh_page_arena_offset(const void *p)
{
	return in_arena(p) ? (long long)((const char *)p - arena.base) : -1;
}

void *ksh_page_alloc(size_t npages)
{
	unsigned int c = size_class(npages ? npages : 1);
	size_t bytes = ((size_t)1 << c) * HOST_PAGE;
	void *p = NULL;

	/* Before the arena exists, pages come from the C library; ksh_page_free later returns these
	   with free because they fail in_arena. */
	if (arena.fd < 0)
		return ksh_alloc_aligned(HOST_PAGE, npages * HOST_PAGE);
	pthread_mutex_lock(&arena.lock);
	/* A freed block of the same class is reused before the untouched tail is used. */
	if (c < ARENA_CLASSES && arena.free[c]) {
		p = arena.free[c];
		arena.free[c] = *(void **)p;
	} else if (c < ARENA_CLASSES && arena.used + bytes <= arena.size) {
		p = arena.base + arena.used;
		arena.used += bytes;
	}
	pthread_mutex_unlock(&arena.lock);
	/* Reached when the class list is empty and the tail is too short, or for more than 1024 pages,
	   whose class has no list. */
	if (!p) {
		fputs("kernel stand-in: the page arena is full\n", stderr);
		abort();
	}
	/* Clears the whole block, including a reused block's link word and old contents. */
	memset(p, 0, bytes);
	return p;
}

void ksh_page_free(void *p, size_t npages)
{
	/* npages must match the allocation so the block returns to its own class; 3 and 4 pages both
	   map to class 2. */
	unsigned int c = size_class(npages ? npages : 1);

	if (!p)
		return;
	if (!in_arena(p)) {
		free(p);
		return;
	}
	pthread_mutex_lock(&arena.lock);
	*(void **)p = arena.free[c];
	arena.free[c] = p;
	pthread_mutex_unlock(&arena.lock);
}

unsigned long ksh_reserve_addresses(size_t n)
{
	void *p = mmap(NULL, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

	return (unsigned long)checked(p == MAP_FAILED ? NULL : p);
}

void ksh_release_addresses(unsigned long addr, size_t n)
{
	munmap((void *)addr, n);
}

static pthread_mutex_t sched_lock = PTHREAD_MUTEX_INITIALIZER;

void ksh_sched_lock(void)
{
	pthread_mutex_lock(&sched_lock);
}

void ksh_sched_unlock(void)
{
	pthread_mutex_unlock(&sched_lock);
}

struct ksh_cond {
	pthread_cond_t cond;
};

struct ksh_cond *ksh_cond_new(void)
{
	struct ksh_cond *c = ksh_alloc(sizeof(*c));
	pthread_condattr_t attr;

	pthread_condattr_init(&attr);
	/* The monotonic clock keeps the deadline built in ksh_cond_wait unaffected by changes to
	   wall-clock time. */
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&c->cond, &attr);
	pthread_condattr_destroy(&attr);
	return c;
}

void ksh_cond_free(struct ksh_cond *c)
{
	if (c) {
		pthread_cond_destroy(&c->cond);
		free(c);
	}
}

/* The caller must hold the scheduler lock; the wait releases it while sleeping and retakes it
   before returning. */
int ksh_cond_wait(struct ksh_cond *c, unsigned int timeout_ms)
{
	struct timespec until;

	clock_gettime(CLOCK_MONOTONIC, &until);
	/* The deadline is now plus timeout_ms: 2500 ms adds 2 s and 500000000 ns, and nanoseconds past
	   a full second carry into tv_sec. */
	until.tv_sec += timeout_ms / 1000;
	until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	return pthread_cond_timedwait(&c->cond, &sched_lock, &until) == ETIMEDOUT;
}

void ksh_cond_signal(struct ksh_cond *c)
{
	pthread_cond_signal(&c->cond);
}

struct start {
	void (*fn)(void *);
	void *arg;
};

static void *trampoline(void *p)
{
	/* The start record is copied and freed before fn runs, because fn may never return, for
	   example by calling ksh_thread_exit. */
	struct start s = *(struct start *)p;

	free(p);
	s.fn(s.arg);
	return NULL;
}

int ksh_thread_start(void (*fn)(void *), void *arg)
{
	struct start *s = ksh_alloc(sizeof(*s));
	pthread_attr_t attr;
	pthread_t t;
	int err;

	s->fn = fn;
	s->arg = arg;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	err = pthread_create(&t, &attr, trampoline, s);
	pthread_attr_destroy(&attr);
	if (err) {
		/* No thread was made, so the record is freed here; otherwise trampoline frees it. */
		free(s);
		return -err;
	}
	return 0;
}

void ksh_thread_exit(void)
{
	pthread_exit(NULL);
}

void ksh_yield(void)
{
	sched_yield();
}

void ksh_sleep_us(unsigned long us)
{
	struct timespec t = { (time_t)(us / 1000000), (long)(us % 1000000) * 1000 };

	/* nanosleep stores the time left in t, so after a signal only the remainder is slept. */
	while (nanosleep(&t, &t) != 0 && errno == EINTR)
		;
}

struct end_hook {
	void (*fn)(void *);
	void *arg;
};

static pthread_key_t end_key;
static pthread_once_t end_once = PTHREAD_ONCE_INIT;

/* Key destructor: at thread exit the C library calls it with the thread's non-null value, which
   runs the hook and then frees its record. */
static void run_end_hook(void *p)
{
	struct end_hook *h = p;

	h->fn(h->arg);
	free(h);
}

static void make_end_key(void)
{
	pthread_key_create(&end_key, run_end_hook);
}

void ksh_on_thread_end(void (*fn)(void *), void *arg)
{
	struct end_hook *h = ksh_alloc(sizeof(*h));

	h->fn = fn;
	h->arg = arg;
	/* The key is made once for all threads, but the record is stored for the calling thread only. */
	pthread_once(&end_once, make_end_key);
	pthread_setspecific(end_key, h);
}

void ksh_realtime(long long *sec, long *nsec)
{
	struct timespec t;

	clock_gettime(CLOCK_REALTIME, &t);
	*sec = t.tv_sec;
	*nsec = t.tv_nsec;
}

unsigned long long ksh_monotonic_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (unsigned long long)t.tv_sec * 1000000000ULL + (unsigned long long)t.tv_nsec;
}

void ksh_print(const char *text)
{
	fputs(text, stderr);
	fflush(stderr);
}

void ksh_backtrace(void)
{
	void *frames[48];
	int n = backtrace(frames, 48);

	backtrace_symbols_fd(frames, n, 2);
}

void ksh_abort(void)
{
	fflush(stdout);
	fflush(stderr);
	abort();
}

const char *ksh_getenv(const char *name)
{
	return getenv(name);
}

void ksh_entropy(void *buf, size_t n)
{
	unsigned char *p = buf;

	while (n > 0) {
		ssize_t got = getrandom(p, n, 0);

		if (got <= 0)
			continue;
		p += got;
		n -= (size_t)got;
	}
}

/* One remote piece per page, so that a fault ends the copy exactly at its page. */
#define REMOTE_PIECES 64

unsigned long ksh_remote_copy(int pid, void *local, unsigned long remote, unsigned long n, int to_remote)
{
	unsigned long done = 0;

	while (done < n) {
		struct iovec here, there[REMOTE_PIECES];
		unsigned long chunk = 0;
		ssize_t got;
		int pieces = 0;

		/* Cuts the next stretch into pieces that each end at a page boundary, at most 64 per call:
		   remote 0x1ff0 with n 100 gives pieces of 16 and 84 bytes. */
		while (pieces < REMOTE_PIECES && done + chunk < n) {
			unsigned long addr = remote + done + chunk;
			unsigned long piece = HOST_PAGE - (addr & (HOST_PAGE - 1));

			if (piece > n - done - chunk)
				piece = n - done - chunk;
			there[pieces].iov_base = (void *)addr;
			there[pieces].iov_len = piece;
			pieces++;
			chunk += piece;
		}
		here.iov_base = (char *)local + done;
		here.iov_len = chunk;
		got = to_remote ? process_vm_writev(pid, &here, 1, there, (unsigned long)pieces, 0) :
				  process_vm_readv(pid, &here, 1, there, (unsigned long)pieces, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		done += (unsigned long)got;
		/* A short count means a remote page could not be reached, so copying stops and the rest is
		   reported as not copied. */
		if ((unsigned long)got < chunk)
			break;
	}
	return n - done;
}

int ksh_file_open(const char *path, unsigned long long size)
{
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);

	if (fd < 0)
		return -errno;
	/* A nonzero size sets the file length, growing or cutting it; 0 leaves the length as it is. */
	if (size && ftruncate(fd, (off_t)size) != 0) {
		int err = errno;

		close(fd);
		return -err;
	}
	return fd;
}

long ksh_file_pread(int fd, void *buf, size_t n, unsigned long long off)
{
	size_t done = 0;

	while (done < n) {
		ssize_t got = pread(fd, (char *)buf + done, n - done, (off_t)(off + done));

		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -errno;
		/* At end of file the rest of the buffer is zero-filled and n is still returned, so a short
		   file reads as if padded with zeros. */
		if (got == 0) {
			memset((char *)buf + done, 0, n - done);
			break;
		}
		done += (size_t)got;
	}
	return (long)n;
}

long ksh_file_pwrite(int fd, const void *buf, size_t n, unsigned long long off)
{
	size_t done = 0;

	while (done < n) {
		ssize_t put = pwrite(fd, (const char *)buf + done, n - done, (off_t)(off + done));

		if (put < 0 && errno == EINTR)
			continue;
		if (put < 0)
			return -errno;
		/* pwrite may write fewer bytes than asked; the loop resumes where it stopped. */
		done += (size_t)put;
	}
	return (long)n;
}

void ksh_file_close(int fd)
{
	close(fd);
}
