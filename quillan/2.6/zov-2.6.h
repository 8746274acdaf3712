/*
 * zov-2.6: the driver quillan as the kernel sees it: the module, the
 * character device /dev/quillan with its file operations and read-only
 * regions, and the backup session (one per open file) with its commands.
 */
#ifndef ZOV_26_H
#define ZOV_26_H

#include "shim-2.6.h"
#include "zovintercept.h"
#include "zovcache.h"
#include "queueList.h"
#include "stats.h"
#include <linux/rwsem.h>
#include <linux/time.h>

#define ZOV_VERSION_MAJOR 3
#define ZOV_VERSION_MINOR 1
#define ZOV_VERSION_MINOR2 0
#define ZOV_BUILD 9504

#define ZOV_MAX_VM_PAGES QUILLAN_MAX_REGION_PAGES

/* Device numbers as they cross the interface: major << 20 | minor. */
#define ZOV_MKDEV(major, minor) ((dev_t)QU_MKDEV((u32)(major), (u32)(minor)))

/* A mapped region: a slot of its session. */
typedef struct BackupVMA {
	int vmPages;			/* 0 when the slot is free */
	struct vm_area_struct *vma;	/* the mapping that owns the slot */
	struct page *mmPages[ZOV_MAX_VM_PAGES];	/* page i backs vm_start + i * 4096 */
} BackupVMA;

/*
 * A driver session: one open file.  Fields without a lock named are set
 * by the session's commands under bSem.
 */
typedef struct Backup {
	struct semaphore bSem;		/* the command semaphore */
	u32 state;			/* written under bSem (switches also under writers); read without locks */
	struct rw_semaphore writers;	/* read: a hook deciding on a request; write: state switches */
	int maxVMPages;
	BackupVMA vmAreas[QUILLAN_MAX_REGIONS];	/* set at mmap (bSem) and vm close */
	int noLoadFromAutoMap;
	int noStartAutoMap;
	struct timespec eTimeToFreeze;
	struct timespec eTimeFrozen;
	DiskInfo diskInfo;
	BlockMap blockMap;		/* the change map taken at the snapshot, then the blocks to read */

	/* the copy-on-write cache */
	HashTable **blockTable;		/* ZOV_HASH_BUCKETS buckets, each with its own semaphore */
	zov_kmem_cache_t *htCache;
	char htCacheName[32];
	BlockMap cacheMap;		/* a set bit: the block's snapshot contents are settled */
	struct rw_semaphore cacheUsers;	/* read: using the cache; write: tearing it down */
	zov_kmem_cache_t *cpCache;
	zov_kmem_cache_t *dataCache;
	char cpCacheName[32];
	char dataCacheName[32];
	u32 maxCacheBlocks;
	atomic_t mrInQueue;		/* requests held back and not finished */
	spinlock_t mrLock;		/* guards mrHead and mrTail (interrupts saved) */
	MakeRequest *mrHead;
	MakeRequest *mrTail;

	/* statistics */
	atomic_t ioctlCount;
	atomic_t totalAllocPages;
	atomic_t curAllocPages;
	atomic_t totalAllocCPs;
	atomic_t curAllocCPs;
	atomic_t peakAllocCPs;
	atomic_t totalCBs;
	atomic_t curCBs;
	atomic_t totalReadBlocks;
	atomic_t totalReadCBs;
	atomic_t totalCleanedCBs;
	atomic_t totalAllocBRs;
	atomic_t curAllocBRs;

	BIORequest **mmBIORequests;	/* the reader's slots, one per block of a call */
	int startedCacheThread;		/* this session started kbackupd */
	int ownsBusy;			/* this session set busy (busyLock) */
} Backup;

/* ---- the module's globals (their locks in globals.h) ---- */
#include "globals.h"

/* ---- the session's commands ---- */
/* A zeroed session in state 0 with its locks initialised (kmalloc'ed). */
Backup *newBackup(void);
int ioctlGetBlockSize(Backup *b, dev_t kdev, BlockSize __user *bs, u32 len);
int ioctlStartBackup(Backup *b, dev_t kdev, u32 totalBlocks, u32 maxCacheBlocks);
int ioctlSnapShot(Backup *b, AMSessionKey __user *key, u32 len);
int ioctlGetState(Backup *b, State __user *s, u32 len);
int ioctlNoLoadFromAutoMap(Backup *b);
int ioctlNoStartAutoMap(Backup *b);
int ioctlLoadBlockMap(Backup *b, UserBlockMap *ubm);
int ioctlSync(Backup *b);
void closeBackup(Backup *b);
int getDiskInfo(DiskInfo *di, dev_t kdev);
void closeDiskInfo(DiskInfo *di);
int getDiskMinor(dev_t kdev);
struct timespec calcTimeDiff(struct timespec earlier, struct timespec later);

/* ---- the regions ---- */
int findVMA(Backup *b, struct vm_area_struct *vma);
int checkVMA(Backup *b, unsigned long start);
int maxBVMAs(Backup *b);
int getVMAPageCount(Backup *b);
void freeMMPages(Backup *b, int slot);

/* The session's counters of its pages. */
#define zovCountPages(b, n) do { \
	atomic_add((n), &(b)->totalAllocPages); \
	atomic_add((n), &(b)->curAllocPages); \
} while (0)
#define zovUncountPages(b, n) atomic_sub((n), &(b)->curAllocPages)

#endif
