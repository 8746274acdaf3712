/*
 * What the host C library gives the stand-in's kernel side.  Only basic C
 * types cross this line, so the kernel side is compiled against the
 * stand-in headers alone and never sees a libc header.
 */
#ifndef KS_HOST_H
#define KS_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory (zeroed; exhaustion of the host aborts). */
void *ksh_alloc(size_t n);
void *ksh_alloc_aligned(size_t align, size_t n);
void ksh_free(void *p);
/* Large zeroed memory, given back with ksh_unmap. */
void *ksh_map(size_t n);
void ksh_unmap(void *p, size_t n);
/*
 * Memory of pages: npages zeroed pages, page-aligned.  Once the page
 * arena is made, pages come from it.
 */
void *ksh_page_alloc(size_t npages);
void ksh_page_free(void *p, size_t npages);
/*
 * The page arena: one shared memory file of bytes from which every page
 * allocated from now on comes, so that another process mapping the file
 * sees the very pages kernel code fills.  Its descriptor, or -errno.
 */
int ksh_page_arena_create(size_t bytes);
int ksh_page_arena_fd(void);
/* Where p lies in the arena file, or -1 when it is not arena memory. */
long long ksh_page_arena_offset(const void *p);
/* Address space no other object of the process will ever occupy. */
unsigned long ksh_reserve_addresses(size_t n);
void ksh_release_addresses(unsigned long addr, size_t n);

/* The scheduler lock: every sleep and wake-up happens under it. */
void ksh_sched_lock(void);
void ksh_sched_unlock(void);

/* Where one task sleeps; waited on with the scheduler lock held. */
struct ksh_cond;
struct ksh_cond *ksh_cond_new(void);
void ksh_cond_free(struct ksh_cond *c);
/* 0 when signalled (or spuriously), 1 after timeout_ms. */
int ksh_cond_wait(struct ksh_cond *c, unsigned int timeout_ms);
void ksh_cond_signal(struct ksh_cond *c);

/* Threads: detached; 0 or a negative errno. */
int ksh_thread_start(void (*fn)(void *), void *arg);
void ksh_thread_exit(void) __attribute__((noreturn));
void ksh_yield(void);
void ksh_sleep_us(unsigned long us);
/* Calls fn(arg) when a thread the stand-in did not start ends. */
void ksh_on_thread_end(void (*fn)(void *), void *arg);

/* Clocks. */
void ksh_realtime(long long *sec, long *nsec);
unsigned long long ksh_monotonic_ns(void);

/* Diagnostics. */
void ksh_print(const char *text);
void ksh_backtrace(void);
void ksh_abort(void) __attribute__((noreturn));
const char *ksh_getenv(const char *name);
void ksh_entropy(void *buf, size_t n);

/*
 * The memory of another process (by pid): n bytes between local and its
 * address remote.  The bytes not copied (a fault ends the copy at the
 * page that cannot be reached).
 */
unsigned long ksh_remote_copy(int pid, void *local, unsigned long remote, unsigned long n, int to_remote);

/* Files behind emulated disks: descriptors, bytes moved or -errno. */
int ksh_file_open(const char *path, unsigned long long size);
long ksh_file_pread(int fd, void *buf, size_t n, unsigned long long off);
long ksh_file_pwrite(int fd, const void *buf, size_t n, unsigned long long off);
void ksh_file_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
