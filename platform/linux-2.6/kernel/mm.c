/*
 * Memory: pages, kmalloc, vmalloc and slab caches, with accounting by
 * place, checks of every free, and fault injection.
 *
 * Every object carries a header that names its kind, its size and the
 * line that allocated it.  New memory is filled with 0x5a unless zeroing
 * was asked for, so code that relies on fresh memory being zero shows up.
 * Freed memory is filled with 0x6b and kept aside for a while; when it
 * leaves that quarantine the filling is checked, so a write after free is
 * reported with both places.  A double free, a free of foreign memory and
 * a free to the wrong cache are reported at once.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/hardirq.h>
#include "internal.h"

/* Allocation and freeing go through a header placed directly before each kmalloc, vmalloc or slab
   object, or through the struct page array for pages. The header or page records the kind, size
   and allocation place, and is linked into a live list under mm_lock so the leak reporter can list
   what remains. Every public allocation except ks_alloc_page_internal first asks ks_fault_check,
   which may make it fail by rule. A free checks the magic and kind, unlinks the object, marks it
   freed and hands its bytes to the quarantine ring, whose evictions check the poison and give the
   memory back to the host. Freed slab objects of a cache with a constructor skip the quarantine
   and are kept for reuse. */
#define MAGIC_LIVE 0x4b534c56u
#define MAGIC_FREE 0x4b534652u

#define KIND_KMALLOC 1
#define KIND_VMALLOC 2
#define KIND_SLAB 3

#define FRESH_BYTE 0x5a
#define POISON_BYTE 0x6b

#define QUARANTINE_ENTRIES 2048
#define QUARANTINE_BYTES (16UL << 20)
#define MAX_EVICT 64

/* Header placed immediately before each object's data, so obj_header and obj_data convert by one
   struct width; prev/next link it into at most one list at a time (a live list or a cache's
   constructed list), and base/total describe the host block that holds header and data together. */
struct ks_obj {
	unsigned int magic;
	unsigned int kind;
	size_t size;
	const char *file;
	int line;
	const char *free_file;
	int free_line;
	struct ks_obj *prev;
	struct ks_obj *next;
	/* Set only for slab objects; kmem_cache_free compares it with the cache it is given. */
	struct ks_kmem_cache *cache;
	void *base;
	size_t total;
} __attribute__((aligned(16)));

/* Slab cache record, on the global caches list from creation until destroy; nlive counts the
   objects in live, and constructed holds freed objects of a cache with a constructor, ready to be
   handed out again without constructing them twice. */
struct ks_kmem_cache {
	unsigned int magic;
	const char *name;
	size_t size;
	size_t align;
	unsigned long flags;
	ks_slab_ctor_t ctor;
#if KS_BEFORE(2, 6, 23)
	ks_slab_ctor_t dtor;
#endif
	struct ks_obj *live;
	struct ks_obj *constructed;	/* freed objects, still constructed */
	long nlive;
	const char *file;
	int line;
	struct ks_kmem_cache *next;
};

/* Guards the live lists, the cache list, the page hash, the counts and the quarantine ring;
   release_quarantined is only called after it has been dropped. */
static ks_raw_lock mm_lock = KS_RAW_LOCK_INIT;
static struct ks_obj *live_kmalloc, *live_vmalloc;
static struct ks_kmem_cache *caches;
static struct page *live_pages;
static struct ks_mem_counts counts;

/* ---- quarantine: freed memory kept poisoned for a while -------------------------- */

struct quarantined {
	void *data;		/* the poisoned bytes */
	size_t size;
	void *base;		/* what to give back to the host */
	struct page *pages;	/* or a block of struct page */
	const char *file;	/* where it was allocated */
	int line;
	const char *free_file;
	int free_line;
};

/* Ring of freed blocks: the oldest is at q_head, q_len entries are in use and q_bytes is their
   total size. */
static struct quarantined quarantine[QUARANTINE_ENTRIES];
static unsigned int q_head, q_len;
static size_t q_bytes;

/* Scans for the first byte that lost its poison and reports its offset with both places, then
   returns the memory: a page block through ksh_page_free with 1 << order pages plus its struct
   page array, anything else through ksh_free of base. The memory is returned whenever the report
   returns. */
static void release_quarantined(struct quarantined *q)
{
	const unsigned char *p = q->data;
	size_t i;

	for (i = 0; i < q->size; i++)
		if (p[i] != POISON_BYTE)
			break;
	if (i < q->size)
		ks_fail(0, 0, "write after free: byte %lu of memory allocated at %s:%d and freed at %s:%d",
			(unsigned long)i, ks_basename(q->file), q->line, ks_basename(q->free_file),
			q->free_line);
	if (q->pages) {
		ksh_page_free(q->base, 1u << q->pages->ks.order);
		ksh_free(q->pages);
	} else {
		ksh_free(q->base);
	}
}

/* Takes ownership of the memory; with mm_lock held. */
static void quarantine_add(struct quarantined *q, struct quarantined *evicted, int *nevicted)
{
	/* The poison must be in place before the block is queued, since eviction treats any byte other
	   than POISON_BYTE as a write after free. */
	memset(q->data, POISON_BYTE, q->size);
	/* Evicts the oldest entries until a slot is free and the new block fits under
	   QUARANTINE_BYTES, but at most MAX_EVICT per call. A full ring needs one eviction, so the
	   slot written below is always free, while the byte limit may stay exceeded. A block bigger
	   than QUARANTINE_BYTES empties the ring (up to 64 entries) and is still queued. */
	while (q_len && *nevicted < MAX_EVICT &&
	       (q_len == QUARANTINE_ENTRIES || q_bytes + q->size > QUARANTINE_BYTES)) {
		evicted[(*nevicted)++] = quarantine[q_head];
		q_bytes -= quarantine[q_head].size;
		q_head = (q_head + 1) % QUARANTINE_ENTRIES;
		q_len--;
	}
	/* Tail slot of the ring: with q_head 2040 and q_len 10 it is (2040 + 10) % 2048 = 2. */
	quarantine[(q_head + q_len) % QUARANTINE_ENTRIES] = *q;
	q_len++;
	q_bytes += q->size;
}

static void quarantine_put(struct quarantined *q)
{
	/* Evicted blocks are copied out under the lock and checked and freed only after it is dropped,
	   so the scan, the host frees and any failure report never run with mm_lock held. */
	struct quarantined evicted[MAX_EVICT];
	int i, n = 0;

	ks_raw_lock_take(&mm_lock);
	quarantine_add(q, evicted, &n);
	ks_raw_lock_give(&mm_lock);
	for (i = 0; i < n; i++)
		release_quarantined(&evicted[i]);
}

/* Queues memory that has no struct page block: data and size name the span poisoned now and
   checked at eviction, and base is what ksh_free gets afterwards. */
void ks_quarantine(void *data, size_t size, void *base, const char *file, int line, const char *free_file,
		   int free_line)
{
	struct quarantined q;

	q.data = data;
	q.size = size;
	q.base = base;
	q.pages = 0;
	q.file = file;
	q.line = line;
	q.free_file = free_file;
	q.free_line = free_line;
	quarantine_put(&q);
}

/* ---- fault injection ------------------------------------------------------------ */

#define MAX_RULES 32
#define NKINDS 16

static ks_raw_lock fault_lock = KS_RAW_LOCK_INIT;
static struct ks_fault_rule rules[MAX_RULES];
static int nrules;
static unsigned long alloc_counts[NKINDS];
static unsigned long injected;

/* True when file ends with suffix at a path component boundary; a NULL suffix matches every file
   and a NULL file matches no suffix. For "fs/ext2/inode.c", suffix "inode.c" matches because the
   byte before it is '/', "ode.c" does not, and a suffix beginning with '/' needs no boundary. */
static int path_matches(const char *file, const char *suffix)
{
	size_t fl, sl;

	if (!suffix)
		return 1;
	if (!file)
		return 0;
	fl = strlen(file);
	sl = strlen(suffix);
	if (sl > fl || strcmp(file + fl - sl, suffix) != 0)
		return 0;
	return sl == fl || file[fl - sl - 1] == '/' || suffix[0] == '/';
}

/* Counts the call, then tries the rules in order. Each rule that matches kind, file, line (0 for
   any) and the masked gfp, and still has times left, either spends one skip while the search goes
   on, or, with no skip left, fails this call and ends the search. Positive times counts down to 0,
   after which the rule never matches; negative times never runs out. */
int ks_fault_check(unsigned int kind, unsigned int gfp, const char *file, int line)
{
	int i, fail = 0;

	ks_raw_lock_take(&fault_lock);
	/* The bit index of kind picks the counter: kind 8 counts in alloc_counts[3], and with several
	   bits set only the lowest is counted. */
	alloc_counts[__builtin_ctz(kind)]++;
	for (i = 0; i < nrules && !fail; i++) {
		struct ks_fault_rule *r = &rules[i];

		if (!(r->kinds & kind) || !r->times || !path_matches(file, r->file))
			continue;
		/* A rule with gfp_mask 0 and gfp_value 0 accepts every gfp. */
		if ((r->line && r->line != line) || (gfp & r->gfp_mask) != r->gfp_value)
			continue;
		if (r->skip) {
			r->skip--;
			continue;
		}
		if (r->times > 0)
			r->times--;
		injected++;
		fail = 1;
	}
	ks_raw_lock_give(&fault_lock);
	return fail;
}

void ks_fault_add(const struct ks_fault_rule *rule)
{
	/* Rules are stored by value, so the caller's struct may go away, but its file string is kept
	   by pointer. */
	ks_raw_lock_take(&fault_lock);
	if (nrules < MAX_RULES)
		rules[nrules++] = *rule;
	ks_raw_lock_give(&fault_lock);
	if (nrules >= MAX_RULES)
		ks_report("kernel stand-in: at most %d fault rules\n", MAX_RULES);
}

/* nth counts matching allocations from now: nth 3 sets skip to 2, so the first two pass and the
   third fails once; nth 0 and nth 1 both fail the next one. */
void ks_fail_nth(unsigned int kinds, unsigned long nth)
{
	struct ks_fault_rule r;

	memset(&r, 0, sizeof(r));
	r.kinds = kinds;
	r.skip = nth ? nth - 1 : 0;
	r.times = 1;
	ks_fault_add(&r);
}

void ks_fail_at(const char *file, int line)
{
	struct ks_fault_rule r;

	memset(&r, 0, sizeof(r));
	r.kinds = KS_ALLOC_ALL;
	r.file = file;
	r.line = line;
	r.times = -1;
	ks_fault_add(&r);
}

/* Drops all rules; the per-kind counts and the injected total are kept. */
void ks_fault_clear(void)
{
	ks_raw_lock_take(&fault_lock);
	nrules = 0;
	ks_raw_lock_give(&fault_lock);
}

/* Sums the counter of each bit set in kinds, so several kinds can be asked for in one call. */
unsigned long ks_alloc_count(unsigned int kinds)
{
	unsigned long n = 0;
	int i;

	ks_raw_lock_take(&fault_lock);
	for (i = 0; i < NKINDS; i++)
		if (kinds & (1u << i))
			n += alloc_counts[i];
	ks_raw_lock_give(&fault_lock);
	return n;
}

unsigned long ks_injected_failures(void)
{
	return injected;
}

/* ---- objects: kmalloc, vmalloc, slab ----------------------------------------------- */

static void list_link(struct ks_obj **head, struct ks_obj *o)
{
	/* Pushes o at the head of a doubly linked list. */
	o->prev = 0;
	o->next = *head;
	if (*head)
		(*head)->prev = o;
	*head = o;
}

static void list_unlink(struct ks_obj **head, struct ks_obj *o)
{
	/* With no prev, o was the head, so the head moves on to o->next; o's own links are cleared at
	   the end. */
	if (o->prev)
		o->prev->next = o->next;
	else
		*head = o->next;
	if (o->next)
		o->next->prev = o->prev;
	o->prev = o->next = 0;
}

static void *obj_data(struct ks_obj *o)
{
	return o + 1;
}

static struct ks_obj *obj_header(const void *p)
{
	return (struct ks_obj *)p - 1;
}

/* Lays out header and data in one aligned host block: offset is the header size rounded up to
   align, and the header fills the bytes just before offset, so data starts on an align boundary.
   With vmalloc's PAGE_SIZE alignment and a header smaller than a page, offset is one page: the
   header sits at the end of the first page and the data starts page-aligned. A size of 0 still
   takes 1 data byte. */
static struct ks_obj *obj_new(unsigned int kind, size_t size, size_t align, int zero, const char *file, int line)
{
	size_t hdr = sizeof(struct ks_obj), offset, total;
	char *base;
	struct ks_obj *o;

	if (align < 16)
		align = 16;
	offset = (hdr + align - 1) / align * align;
	total = offset + (size ? size : 1);
	base = ksh_alloc_aligned(align, total);
	o = (struct ks_obj *)(base + offset - hdr);
	o->magic = MAGIC_LIVE;
	o->kind = kind;
	o->size = size;
	o->file = file;
	o->line = line;
	o->base = base;
	o->total = total;
	if (!zero)
		memset(obj_data(o), FRESH_BYTE, size);
	return o;
}

static const char *kind_name(unsigned int kind)
{
	switch (kind) {
	case KIND_KMALLOC:
		return "kmalloc";
	case KIND_VMALLOC:
		return "vmalloc";
	case KIND_SLAB:
		return "slab";
	}
	return "unknown";
}

/* Checks that p is a live object of the kind; 0 after a report. */
static struct ks_obj *obj_check(const void *p, unsigned int kind, const char *what, const char *file, int line)
{
	/* The header is read from just before p, so p must be a pointer an allocator returned. A freed
	   header reports both places, any other magic means foreign memory, and a wrong kind names the
	   allocator that owns it, as in a kfree of slab memory. */
	struct ks_obj *o = obj_header(p);

	if (o->magic == MAGIC_FREE) {
		ks_fail(file, line, "double %s of memory allocated at %s:%d, already freed at %s:%d", what,
			ks_basename(o->file), o->line, ks_basename(o->free_file), o->free_line);
		return 0;
	}
	if (o->magic != MAGIC_LIVE) {
		ks_fail(file, line, "%s of %p, which no allocator of the kernel gave", what, p);
		return 0;
	}
	if (o->kind != kind) {
		ks_fail(file, line, "%s of %s memory allocated at %s:%d", what, kind_name(o->kind),
			ks_basename(o->file), o->line);
		return 0;
	}
	return o;
}

/* The header keeps MAGIC_FREE and the free place while the block waits in the quarantine, which is
   how a second free is reported with both places; only the data span is poisoned, while eviction
   frees from base and so releases the header too. */
static void obj_release(struct ks_obj *o, const char *file, int line)
{
	struct quarantined q;

	o->magic = MAGIC_FREE;
	o->free_file = file;
	o->free_line = line;
	q.data = obj_data(o);
	q.size = o->size;
	q.base = o->base;
	q.pages = 0;
	q.file = o->file;
	q.line = o->line;
	q.free_file = file;
	q.free_line = line;
	quarantine_put(&q);
}

/* Accounts a new object in its list; its data. */
static void *obj_track(struct ks_obj **list, long *counter, struct ks_obj *o)
{
	ks_raw_lock_take(&mm_lock);
	list_link(list, o);
	(*counter)++;
	ks_raw_lock_give(&mm_lock);
	return obj_data(o);
}

/* Checks, unaccounts and frees an object of the kind (nothing for NULL). */
static void obj_free(const void *p, unsigned int kind, struct ks_obj **list, long *counter, const char *what,
		     const char *file, int line)
{
	struct ks_obj *o;

	/* NULL is accepted silently; a failed check leaves the object on its list and counted. */
	if (!p)
		return;
	o = obj_check(p, kind, what, file, line);
	if (!o)
		return;
	ks_raw_lock_take(&mm_lock);
	list_unlink(list, o);
	(*counter)--;
	ks_raw_lock_give(&mm_lock);
	obj_release(o, file, line);
}

/* Order matters: the sleep check, then fault injection, which counts the call even when the size
   is then refused, then the size limit. Objects are 16-byte aligned, and KS_GFP_ZERO only skips
   the FRESH_BYTE fill. */
void *ks_kmalloc(size_t size, KS_GFP_T gfp, const char *file, int line)
{
	struct ks_obj *o;

	if (gfp & __GFP_WAIT)
		ks_might_sleep("kmalloc", file, line);
	if (ks_fault_check(KS_ALLOC_KMALLOC, gfp, file, line))
		return 0;
	if (size > KS_KMALLOC_MAX_SIZE) {
		ks_report("kernel stand-in: kmalloc of %lu bytes (above %d) answers NULL at %s:%d\n",
			  (unsigned long)size, KS_KMALLOC_MAX_SIZE, ks_basename(file), line);
		return 0;
	}
	o = obj_new(KIND_KMALLOC, size, 16, gfp & KS_GFP_ZERO, file, line);
	return obj_track(&live_kmalloc, &counts.kmalloc, o);
}

void ks_kfree(const void *p, const char *file, int line)
{
	obj_free(p, KIND_KMALLOC, &live_kmalloc, &counts.kmalloc, "kfree", file, line);
}

#if KS_SINCE(2, 6, 13)
char *ks_kstrdup(const char *s, gfp_t gfp, const char *file, int line)
{
	size_t n;
	char *copy;

	if (!s)
		return 0;
	/* n includes the terminating NUL, so the copy is a complete string; a NULL source or a failed
	   kmalloc gives NULL. */
	n = strlen(s) + 1;
	copy = ks_kmalloc(n, gfp, file, line);
	if (copy)
		memcpy(copy, s, n);
	return copy;
}
#endif

void *ks_vmalloc(unsigned long size, const char *file, int line)
{
	struct ks_obj *o;

	/* Size is rounded up to whole pages, so 5000 bytes with 4096-byte pages gives an 8192-byte
	   object whose whole span is poisoned and checked after vfree. A size of 0 returns NULL after
	   the fault check has counted it. */
	ks_might_sleep("vmalloc", file, line);
	if (ks_fault_check(KS_ALLOC_VMALLOC, GFP_KERNEL, file, line) || !size)
		return 0;
	o = obj_new(KIND_VMALLOC, PAGE_ALIGN(size), PAGE_SIZE, 0, file, line);
	return obj_track(&live_vmalloc, &counts.vmalloc, o);
}

void ks_vfree(const void *p, const char *file, int line)
{
	/* The interrupt report does not stop the free when a failure hook lets ks_fail return. */
	if (in_interrupt())
		ks_fail(file, line, "vfree in interrupt context");
	obj_free(p, KIND_VMALLOC, &live_vmalloc, &counts.vmalloc, "vfree", file, line);
}

/* ---- slab caches ------------------------------------------------------------------- */

#define MAGIC_CACHE 0x4b534343u

/* Rejects a missing name, interrupt context, sizes below a pointer or above 4 MiB, and a
   destructor without a constructor, then refuses a name already in use. name is stored by pointer,
   so the caller's string must outlive the cache. Alignment is 64 with SLAB_HWCACHE_ALIGN and 16
   otherwise, raised to align when larger: align 8 gives 16, align 128 gives 128. */
static struct ks_kmem_cache *cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					  ks_slab_ctor_t ctor, ks_slab_ctor_t dtor, const char *file, int line)
{
	struct ks_kmem_cache *c;

	ks_might_sleep("kmem_cache_create", file, line);
	if (!name || in_interrupt() || size < sizeof(void *) || size > (4UL << 20) || (dtor && !ctor)) {
		ks_fail(file, line, "kmem_cache_create with a bad argument (name %s, size %lu)",
			name ? name : "NULL", (unsigned long)size);
		return 0;
	}
	if (ks_fault_check(KS_ALLOC_CACHE, GFP_KERNEL, file, line))
		return 0;
	ks_raw_lock_take(&mm_lock);
	for (c = caches; c; c = c->next)
		if (strcmp(c->name, name) == 0)
			break;
	ks_raw_lock_give(&mm_lock);
	if (c) {
		printk("kmem_cache_create: duplicate cache %s\n", name);
		ks_fail(file, line, "kmem_cache_create: duplicate cache %s (created at %s:%d)", name,
			ks_basename(c->file), c->line);
		return 0;
	}
	c = ksh_alloc(sizeof(*c));
	c->magic = MAGIC_CACHE;
	c->name = name;
	c->size = size;
	c->align = (flags & SLAB_HWCACHE_ALIGN) ? 64 : 16;
	if (align > c->align)
		c->align = align;
	c->flags = flags;
	c->ctor = ctor;
#if KS_BEFORE(2, 6, 23)
	c->dtor = dtor;
#endif
	c->file = file;
	c->line = line;
	ks_raw_lock_take(&mm_lock);
	c->next = caches;
	caches = c;
	counts.caches++;
	ks_raw_lock_give(&mm_lock);
	return c;
}

#if KS_BEFORE(2, 6, 23)
struct ks_kmem_cache *ks_kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					   ks_slab_ctor_t ctor, ks_slab_ctor_t dtor, const char *file, int line)
{
	return cache_create(name, size, align, flags, ctor, dtor, file, line);
}
#else
struct ks_kmem_cache *ks_kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					   ks_slab_ctor_t ctor, const char *file, int line)
{
	return cache_create(name, size, align, flags, ctor, 0, file, line);
}
#endif

/* Calls the constructor with the argument order and flags of the configured kernel version. */
static void construct(struct ks_kmem_cache *c, void *obj)
{
#if KS_BEFORE(2, 6, 22)
	c->ctor(obj, c, SLAB_CTOR_CONSTRUCTOR);
#elif KS_BEFORE(2, 6, 24)
	c->ctor(obj, c, 0);
#else
	c->ctor(c, obj);
#endif
}

static int cache_check(struct ks_kmem_cache *c, const char *what, const char *file, int line)
{
	/* Only a pointer whose magic is MAGIC_CACHE passes; NULL or anything else is reported and the
	   caller gives up. */
	if (!c || c->magic != MAGIC_CACHE) {
		ks_fail(file, line, "%s on %s", what, c ? "something that is not a live cache" : "a NULL cache");
		return 0;
	}
	return 1;
}

/* A parked constructed object is reused first: it leaves constructed, is marked live and takes the
   new allocation place, keeping its contents and its cache. Otherwise a new object is made; with a
   constructor the FRESH_BYTE fill is skipped and the constructor runs on it. A zeroing request
   clears the data last, after construction or reuse. */
void *ks_kmem_cache_alloc(struct ks_kmem_cache *c, KS_GFP_T gfp, const char *file, int line)
{
	struct ks_obj *o = 0;

	if (gfp & __GFP_WAIT)
		ks_might_sleep("kmem_cache_alloc", file, line);
	if (!cache_check(c, "kmem_cache_alloc", file, line))
		return 0;
	if (ks_fault_check(KS_ALLOC_SLAB, gfp, file, line))
		return 0;
	ks_raw_lock_take(&mm_lock);
	if (c->constructed) {
		o = c->constructed;
		list_unlink(&c->constructed, o);
	}
	ks_raw_lock_give(&mm_lock);
	if (o) {
		o->magic = MAGIC_LIVE;
		o->file = file;
		o->line = line;
	} else {
		o = obj_new(KIND_SLAB, c->size, c->align, (gfp & KS_GFP_ZERO) || c->ctor, file, line);
		o->cache = c;
		if (c->ctor)
			construct(c, obj_data(o));
	}
	if (gfp & KS_GFP_ZERO)
		memset(obj_data(o), 0, c->size);
	ks_raw_lock_take(&mm_lock);
	list_link(&c->live, o);
	c->nlive++;
	counts.slab_objects++;
	ks_raw_lock_give(&mm_lock);
	return obj_data(o);
}

/* Unlike kfree, NULL is reported, and the object must be live slab memory made for this very
   cache. Objects of a cache with a constructor are marked freed, so a second free is still caught,
   and parked on constructed: they are neither poisoned nor quarantined. All others go through
   obj_release. */
void ks_kmem_cache_free(struct ks_kmem_cache *c, void *p, const char *file, int line)
{
	struct ks_obj *o;

	if (!cache_check(c, "kmem_cache_free", file, line))
		return;
	if (!p) {
		ks_fail(file, line, "kmem_cache_free of NULL to cache %s", c->name);
		return;
	}
	o = obj_check(p, KIND_SLAB, "kmem_cache_free", file, line);
	if (!o)
		return;
	if (o->cache != c) {
		ks_fail(file, line, "object of cache %s (allocated at %s:%d) freed to cache %s", o->cache->name,
			ks_basename(o->file), o->line, c->name);
		return;
	}
	ks_raw_lock_take(&mm_lock);
	list_unlink(&c->live, o);
	c->nlive--;
	counts.slab_objects--;
	if (c->ctor) {
		o->magic = MAGIC_FREE;
		o->free_file = file;
		o->free_line = line;
		list_link(&c->constructed, o);
		ks_raw_lock_give(&mm_lock);
		return;
	}
	ks_raw_lock_give(&mm_lock);
	obj_release(o, file, line);
}

/* Returns 1 and keeps the cache while objects are live. Otherwise it unlinks the cache, hands each
   parked object straight back to the host (after the destructor on kernels that have one), clears
   the magic, frees the record and returns 0. */
int ks_kmem_cache_destroy(struct ks_kmem_cache *c, const char *file, int line)
{
	struct ks_kmem_cache **pp;
	struct ks_obj *o;

	ks_might_sleep("kmem_cache_destroy", file, line);
	if (in_interrupt())
		ks_fail(file, line, "kmem_cache_destroy in interrupt context");
	if (!cache_check(c, "kmem_cache_destroy", file, line))
		return 1;
	if (c->nlive) {
		printk(KERN_ERR "slab error in kmem_cache_destroy(): cache `%s': Can't free all objects\n",
		       c->name);
		dump_stack();
		return 1;
	}
	ks_raw_lock_take(&mm_lock);
	for (pp = &caches; *pp && *pp != c; pp = &(*pp)->next)
		;
	if (*pp)
		*pp = c->next;
	counts.caches--;
	ks_raw_lock_give(&mm_lock);
	while ((o = c->constructed) != 0) {
		list_unlink(&c->constructed, o);
#if KS_BEFORE(2, 6, 23)
		if (c->dtor)
			c->dtor(obj_data(o), c, 0);
#endif
		ksh_free(o->base);
	}
	c->magic = 0;
	ksh_free(c);
	return 0;
}

int kmem_cache_shrink(struct ks_kmem_cache *c)
{
	/* Reports 1 while objects are live and 0 otherwise; nothing is freed. */
	return c->nlive ? 1 : 0;
}

unsigned int kmem_cache_size(struct ks_kmem_cache *c)
{
	return (unsigned int)c->size;
}

/* ---- pages --------------------------------------------------------------------------- */

#define PAGE_HASH_SIZE 4096

/* Buckets by page frame number; each page of a block is hashed on its own, so an address inside a
   tail page still finds its struct page, while only the head sits on live_pages. */
static struct page *page_hash[PAGE_HASH_SIZE];

static unsigned int page_hash_of(const void *addr)
{
	/* With 4096-byte pages, address 0x12345678 has frame 0x12345 and lands in bucket 0x345. */
	return (unsigned int)(((unsigned long)addr >> PAGE_SHIFT) % PAGE_HASH_SIZE);
}

static void page_link(struct page *head, unsigned int n)
{
	unsigned int i;

	for (i = 0; i < n; i++) {
		unsigned int h = page_hash_of(head[i].virtual);

		head[i].ks.next_hash = page_hash[h];
		page_hash[h] = &head[i];
	}
	head->ks.prev_live = 0;
	head->ks.next_live = live_pages;
	if (live_pages)
		live_pages->ks.prev_live = head;
	live_pages = head;
}

static void page_unlink(struct page *head, unsigned int n)
{
	unsigned int i;

	/* Walks each page's bucket chain to unlink it; a page that is not found there is skipped. */
	for (i = 0; i < n; i++) {
		struct page **pp = &page_hash[page_hash_of(head[i].virtual)];

		while (*pp && *pp != &head[i])
			pp = &(*pp)->ks.next_hash;
		if (*pp)
			*pp = head[i].ks.next_hash;
	}
	if (head->ks.prev_live)
		head->ks.prev_live->ks.next_live = head->ks.next_live;
	else
		live_pages = head->ks.next_live;
	if (head->ks.next_live)
		head->ks.next_live->ks.prev_live = head->ks.prev_live;
}

static struct page *pages_new(KS_GFP_T gfp, unsigned int order, const char *file, int line);

struct page *ks_alloc_pages(KS_GFP_T gfp, unsigned int order, const char *file, int line)
{
	if (gfp & __GFP_WAIT)
		ks_might_sleep("alloc_pages", file, line);
	/* Orders above 10 give NULL after the fault check has counted the call. */
	if (ks_fault_check(KS_ALLOC_PAGE, gfp, file, line) || order > 10)
		return 0;
	return pages_new(gfp, order, file, line);
}

struct page *ks_alloc_page_internal(const char *file, int line)
{
	/* Skips the sleep check and fault injection; a single page requested with KS_GFP_ZERO, so no
	   FRESH_BYTE fill. */
	return pages_new(GFP_KERNEL | KS_GFP_ZERO, 0, file, line);
}

/* Takes the struct page array and the data pages from the host separately; each struct page points
   at its own page of data and records order and allocation place. Only a multi-page block
   requested with __GFP_COMP is marked compound, in the form of the configured kernel version. The
   reference count is set on the head alone. */
static struct page *pages_new(KS_GFP_T gfp, unsigned int order, const char *file, int line)
{
	unsigned int i, n;
	struct page *pages;
	char *data;

	n = 1u << order;
	pages = ksh_alloc(n * sizeof(struct page));
	data = ksh_page_alloc(n);
	if (!(gfp & KS_GFP_ZERO))
		memset(data, FRESH_BYTE, n * PAGE_SIZE);
	for (i = 0; i < n; i++) {
		struct page *p = &pages[i];

		p->virtual = data + i * PAGE_SIZE;
		INIT_LIST_HEAD(&p->lru);
		p->ks.magic = MAGIC_LIVE;
		p->ks.order = order;
		p->ks.file = file;
		p->ks.line = line;
		if (n > 1 && (gfp & __GFP_COMP)) {
#if KS_BEFORE(2, 6, 22)
			set_bit(PG_compound, &p->flags);
			p->private = (unsigned long)pages;
#elif KS_BEFORE(2, 6, 26)
			set_bit(PG_compound, &p->flags);
			if (i > 0) {
				set_bit(PG_reclaim, &p->flags);
				p->first_page = pages;
			}
#else
			if (i == 0) {
				set_bit(PG_head, &p->flags);
			} else {
				set_bit(PG_tail, &p->flags);
				p->first_page = pages;
			}
#endif
		}
	}
	atomic_set(&pages->_count, 1);
	ks_raw_lock_take(&mm_lock);
	page_link(pages, n);
	counts.pages += n;
	ks_raw_lock_give(&mm_lock);
	return pages;
}

/* Compound tails map to their head; before 2.6.22 every compound page, the head included, stores
   the head in private, so the head maps to itself. Pages not marked compound return themselves. */
static struct page *head_of(struct page *page)
{
#if KS_BEFORE(2, 6, 22)
	if (PageCompound(page))
		return (struct page *)page->private;
#else
	if (PageTail(page))
		return page->first_page;
#endif
	return page;
}

static int page_check(struct page *page, const char *what, const char *file, int line)
{
	/* The struct page array of a freed block stays allocated until the quarantine evicts it, so
	   until then a page used after free is reported with both places. */
	if (!page) {
		ks_fail(file, line, "%s of a NULL page", what);
		return 0;
	}
	if (page->ks.magic == MAGIC_FREE) {
		ks_fail(file, line, "%s of a free page (allocated at %s:%d, freed at %s:%d)", what,
			ks_basename(page->ks.file), page->ks.line, ks_basename(page->ks.free_file),
			page->ks.free_line);
		return 0;
	}
	if (page->ks.magic != MAGIC_LIVE) {
		ks_fail(file, line, "%s of %p, which is not a page of the page allocator", what, (void *)page);
		return 0;
	}
	return 1;
}

/* Unlinks and unaccounts the whole block, marks every struct page freed so a tail page is caught
   too, and queues the data with its struct page array; eviction checks the poison and frees both. */
static void page_release(struct page *head, const char *file, int line)
{
	unsigned int i, n = 1u << head->ks.order;
	struct quarantined q;

	ks_raw_lock_take(&mm_lock);
	page_unlink(head, n);
	counts.pages -= n;
	ks_raw_lock_give(&mm_lock);
	for (i = 0; i < n; i++) {
		head[i].ks.magic = MAGIC_FREE;
		head[i].ks.free_file = file;
		head[i].ks.free_line = line;
	}
	q.data = head->virtual;
	q.size = n * PAGE_SIZE;
	q.base = head->virtual;
	q.pages = head;
	q.file = head->ks.file;
	q.line = head->ks.line;
	q.free_file = file;
	q.free_line = line;
	quarantine_put(&q);
}

void ks_get_page(struct page *page, const char *file, int line)
{
	/* A tail page of a compound block takes the reference on its head; a count of 0 or less is
	   reported instead of raised. */
	if (!page_check(page, "get_page", file, line))
		return;
	page = head_of(page);
	if (atomic_read(&page->_count) <= 0) {
		ks_fail(file, line, "get_page of a page whose count is %d (allocated at %s:%d)",
			atomic_read(&page->_count), ks_basename(page->ks.file), page->ks.line);
		return;
	}
	atomic_inc(&page->_count);
}

void ks_put_page(struct page *page, const char *file, int line)
{
	if (!page_check(page, "put_page", file, line))
		return;
	page = head_of(page);
	if (atomic_read(&page->_count) <= 0) {
		ks_fail(file, line, "put_page of a page whose count is %d (allocated at %s:%d)",
			atomic_read(&page->_count), ks_basename(page->ks.file), page->ks.line);
		return;
	}
	/* Dropping the last reference releases the whole block. */
	if (atomic_dec_and_test(&page->_count))
		page_release(page, file, line);
}

/* Needs the head page and the order it was allocated with, then drops just one reference: after an
   extra get_page the count goes from 2 to 1 and the pages stay live. */
void ks_free_pages(struct page *page, unsigned int order, const char *file, int line)
{
	if (!page_check(page, "__free_pages", file, line))
		return;
	if (head_of(page) != page) {
		ks_fail(file, line, "__free_pages of a tail page of a compound page");
		return;
	}
	if (page->ks.order != order) {
		ks_fail(file, line, "__free_pages of order %u on pages allocated with order %u at %s:%d", order,
			page->ks.order, ks_basename(page->ks.file), page->ks.line);
		return;
	}
	ks_put_page(page, file, line);
}

unsigned long ks_get_free_pages(KS_GFP_T gfp, unsigned int order, const char *file, int line)
{
	struct page *page = ks_alloc_pages(gfp, order, file, line);

	return page ? (unsigned long)page_address(page) : 0;
}

/* Accepts any address within a page: it is masked down to the page start and compared with each
   virtual in its bucket. */
static struct page *page_of(const void *addr)
{
	struct page *p;
	const char *page_start = (const char *)((unsigned long)addr & PAGE_MASK);

	ks_raw_lock_take(&mm_lock);
	for (p = page_hash[page_hash_of(addr)]; p; p = p->ks.next_hash)
		if (p->virtual == page_start)
			break;
	ks_raw_lock_give(&mm_lock);
	return p;
}

struct page *ks_virt_to_page(const void *addr, const char *file, int line)
{
	struct page *p = page_of(addr);

	if (!p)
		ks_fail(file, line, "virt_to_page of %p, which is not memory of the page allocator", addr);
	return p;
}

void ks_free_pages_addr(unsigned long addr, unsigned int order, const char *file, int line)
{
	struct page *page;

	/* An address of 0 is ignored; one outside the page allocator is reported by ks_virt_to_page
	   and nothing is freed. */
	if (!addr)
		return;
	page = ks_virt_to_page((const void *)addr, file, line);
	if (page)
		ks_free_pages(page, order, file, line);
}

/* ---- accounting ---------------------------------------------------------------------- */

void ks_mem_counts(struct ks_mem_counts *out)
{
	ks_raw_lock_take(&mm_lock);
	*out = counts;
	ks_raw_lock_give(&mm_lock);
}

void ks_mem_count_add(int bio, int bh)
{
	/* Adds signed deltas, so a negative value undoes an earlier add. */
	ks_raw_lock_take(&mm_lock);
	counts.bios += bio;
	counts.bhs += bh;
	ks_raw_lock_give(&mm_lock);
}

static int report_objects(struct ks_obj *o, const char *what)
{
	/* One leak line per object in the list; the count is returned. Callers hold mm_lock. */
	int n = 0;

	for (; o; o = o->next, n++)
		ks_report("leak: %s of %lu bytes allocated at %s:%d\n", what, (unsigned long)o->size,
			  ks_basename(o->file), o->line);
	return n;
}

/* Checks every quarantined block now, so writes after free show up. */
static void quarantine_flush(void)
{
	struct quarantined q;

	/* Takes one entry at a time from the head and drops mm_lock before checking it, as
	   quarantine_put does; stops when the ring is empty. */
	for (;;) {
		ks_raw_lock_take(&mm_lock);
		if (!q_len) {
			ks_raw_lock_give(&mm_lock);
			return;
		}
		q = quarantine[q_head];
		q_bytes -= q.size;
		q_head = (q_head + 1) % QUARANTINE_ENTRIES;
		q_len--;
		ks_raw_lock_give(&mm_lock);
		release_quarantined(&q);
	}
}

/* Flushes the quarantine first, so write-after-free reports come before the leak list. The total
   counts every live kmalloc and vmalloc object, each live page block once by its head, each
   remaining cache itself and each live object in it; parked constructed objects are not counted. */
static int report_memory(void)
{
	struct ks_kmem_cache *c;
	struct page *p;
	int n = 0;

	quarantine_flush();
	ks_raw_lock_take(&mm_lock);
	n += report_objects(live_kmalloc, "kmalloc");
	n += report_objects(live_vmalloc, "vmalloc");
	for (p = live_pages; p; p = p->ks.next_live, n++)
		ks_report("leak: page of order %u (count %d) allocated at %s:%d\n", p->ks.order,
			  atomic_read(&p->_count), ks_basename(p->ks.file), p->ks.line);
	for (c = caches; c; c = c->next, n++) {
		char what[80];

		ks_report("leak: slab cache %s created at %s:%d\n", c->name, ks_basename(c->file), c->line);
		snprintf(what, sizeof(what), "object of cache %s", c->name);
		n += report_objects(c->live, what);
	}
	ks_raw_lock_give(&mm_lock);
	return n;
}

static struct ks_leak_reporter memory_reporter = { "memory", report_memory, 0 };

/* Runs at program load, so the memory reporter is registered before any leak check. */
static void __attribute__((constructor)) mm_setup(void)
{
	ks_register_leak_reporter(&memory_reporter);
}
