/*
 * kmalloc and slab caches.  Every object is accounted to the place that
 * allocated it, so a leak or a bad free names the line; allocations can be
 * made to fail by count or by place (kstandin.h).  A cache keeps its freed
 * objects constructed, so its constructor runs once per object, as with
 * the kernel's slab.  Names of live caches are unique: creating a second
 * cache of the same name fails.
 */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/gfp.h>

#if KS_BEFORE(2, 6, 16)
#define ks_kmem_cache kmem_cache_s
#else
#define ks_kmem_cache kmem_cache
#endif
struct ks_kmem_cache;

#if KS_BEFORE(2, 6, 20)
typedef struct ks_kmem_cache kmem_cache_t;
#define SLAB_KERNEL GFP_KERNEL
#define SLAB_ATOMIC GFP_ATOMIC
#define SLAB_NOIO GFP_NOIO
#define SLAB_NOFS GFP_NOFS
#endif

#define SLAB_RED_ZONE 0x00000400UL
#define SLAB_POISON 0x00000800UL
#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_CACHE_DMA 0x00004000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_PANIC 0x00040000UL

#if KS_BEFORE(2, 6, 22)
#define SLAB_CTOR_CONSTRUCTOR 0x001UL
#define SLAB_CTOR_ATOMIC 0x002UL
#define SLAB_CTOR_VERIFY 0x004UL
#endif

/* The largest kmalloc; bigger requests answer NULL.  The kernel names it from 2.6.20. */
#define KS_KMALLOC_MAX_SIZE (128 * 1024)
#if KS_SINCE(2, 6, 20)
#define KMALLOC_MAX_SIZE KS_KMALLOC_MAX_SIZE
#endif

void *ks_kmalloc(size_t size, KS_GFP_T gfp, const char *file, int line);
void ks_kfree(const void *obj, const char *file, int line);
#define kmalloc(size, gfp) ks_kmalloc((size), (gfp), __FILE__, __LINE__)
#define kfree(obj) ks_kfree((obj), __FILE__, __LINE__)
#if KS_SINCE(2, 6, 14)
#define kzalloc(size, gfp) ks_kmalloc((size), (gfp) | KS_GFP_ZERO, __FILE__, __LINE__)
#endif
#if KS_SINCE(2, 6, 16)
#define kcalloc(n, size, gfp) \
	((size) != 0 && (n) > ~(size_t)0 / (size) ? (void *)0 : \
	 ks_kmalloc((n) * (size), (gfp) | KS_GFP_ZERO, __FILE__, __LINE__))
#endif

#if KS_BEFORE(2, 6, 23)
typedef void (*ks_slab_ctor_t)(void *obj, struct ks_kmem_cache *cache, unsigned long flags);
struct ks_kmem_cache *ks_kmem_cache_create(const char *name, size_t size, size_t align,
					   unsigned long flags, ks_slab_ctor_t ctor,
					   ks_slab_ctor_t dtor, const char *file, int line);
#define kmem_cache_create(name, size, align, flags, ctor, dtor) \
	ks_kmem_cache_create((name), (size), (align), (flags), (ctor), (dtor), __FILE__, __LINE__)
#elif KS_BEFORE(2, 6, 24)
typedef void (*ks_slab_ctor_t)(void *obj, struct ks_kmem_cache *cache, unsigned long flags);
struct ks_kmem_cache *ks_kmem_cache_create(const char *name, size_t size, size_t align,
					   unsigned long flags, ks_slab_ctor_t ctor,
					   const char *file, int line);
#define kmem_cache_create(name, size, align, flags, ctor) \
	ks_kmem_cache_create((name), (size), (align), (flags), (ctor), __FILE__, __LINE__)
#else
typedef void (*ks_slab_ctor_t)(struct ks_kmem_cache *cache, void *obj);
struct ks_kmem_cache *ks_kmem_cache_create(const char *name, size_t size, size_t align,
					   unsigned long flags, ks_slab_ctor_t ctor,
					   const char *file, int line);
#define kmem_cache_create(name, size, align, flags, ctor) \
	ks_kmem_cache_create((name), (size), (align), (flags), (ctor), __FILE__, __LINE__)
#endif

/* Before 2.6.19 0, or 1 when objects were still allocated (the cache stays). */
int ks_kmem_cache_destroy(struct ks_kmem_cache *cache, const char *file, int line);
#if KS_BEFORE(2, 6, 19)
#define kmem_cache_destroy(cache) ks_kmem_cache_destroy((cache), __FILE__, __LINE__)
#else
#define kmem_cache_destroy(cache) ((void)ks_kmem_cache_destroy((cache), __FILE__, __LINE__))
#endif

void *ks_kmem_cache_alloc(struct ks_kmem_cache *cache, KS_GFP_T gfp, const char *file, int line);
void ks_kmem_cache_free(struct ks_kmem_cache *cache, void *obj, const char *file, int line);
int kmem_cache_shrink(struct ks_kmem_cache *cache);
unsigned int kmem_cache_size(struct ks_kmem_cache *cache);
#define kmem_cache_alloc(cache, gfp) ks_kmem_cache_alloc((cache), (gfp), __FILE__, __LINE__)
#define kmem_cache_free(cache, obj) ks_kmem_cache_free((cache), (obj), __FILE__, __LINE__)
#if KS_SINCE(2, 6, 17)
#define kmem_cache_zalloc(cache, gfp) ks_kmem_cache_alloc((cache), (gfp) | KS_GFP_ZERO, __FILE__, __LINE__)
#endif

#endif
