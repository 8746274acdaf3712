/*
 * zovcache: the copy-on-write cache of a running backup: the kbackupd
 * thread that takes the requests the backup hook holds back
 * (zovintercept.c) and saves the old contents of their blocks before
 * passing them on, the saved blocks, and the snapshot block reader that
 * hands blocks out from the device or the cache.
 *
 * Log lines start with the kernel level and the name of the reporting
 * function; where a format ends in "%s" it is given "\n".
 */
#include "zov-2.6.h"
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/vmalloc.h>
#include <linux/highmem.h>
#include <asm/uaccess.h>

/* ==== the copy-on-write cache ================================================================== */

int backup_cachePID;
/* kbackupd keeps looping while this is 1; killWorkQueue clears it before raising signalThread, so
   the woken thread sees 0 and leaves its loop. */
int backup_cacheThreadContinue;
/* Both completions are re-initialised by startWorkQueue before each new thread, so one finished
   thread's signal cannot be mistaken for the next thread's. */
DECLARE_COMPLETION(backup_cacheThreadStartCompleted);
DECLARE_COMPLETION(backup_cacheThreadExited);

/* Builds the bucket array of the copy-on-write cache, one HashTable per bucket with its own
   semaphore, from a slab named after the device. A failure part way leaves a partly filled table
   behind; freeBlockTable skips null buckets, so it can release that state. */
int newBlockTable(Backup *b)
{
	int i;

	/* For major 8 and minor 1 the name is "zovHT0801"; the cpCache and dataCache names follow the
	   same pattern. */
	snprintf(b->htCacheName, sizeof(b->htCacheName), "zovHT%02x%02x", MAJOR(b->diskInfo.kdev),
		 MINOR(b->diskInfo.kdev));
	b->htCache = zovCacheCreate(b->htCacheName, sizeof(HashTable));
	if (!b->htCache) {
		printk(KERN_ERR "%s: kmem_cache_create failed for HashTable structs during backup start major=%d minor=%d\n",
		       "newBlockTable", MAJOR(b->diskInfo.kdev), MINOR(b->diskInfo.kdev));
		return QU_ERR_NO_MEMORY;
	}
	b->blockTable = vmalloc(ZOV_HASH_BUCKETS * sizeof(HashTable *));
	if (!b->blockTable)
		return QU_ERR_NO_MEMORY;
	/* The zeroing lets freeBlockTable tell buckets that were never allocated from ones it must
	   free. */
	memset(b->blockTable, 0, ZOV_HASH_BUCKETS * sizeof(HashTable *));
	for (i = 0; i < ZOV_HASH_BUCKETS; i++) {
		HashTable *ht = kmem_cache_alloc(b->htCache, GFP_KERNEL);

		if (!ht)
			return QU_ERR_NO_MEMORY;
		memset(ht, 0, sizeof(*ht));
		sema_init(&ht->sem, 1);
		b->blockTable[i] = ht;
	}
	return 0;
}

/* Safe to repeat: each freed pointer is set to NULL, and a second call finds nothing left to free. */
void freeBlockTable(Backup *b)
{
	int i;

	if (b->blockTable) {
		for (i = 0; i < ZOV_HASH_BUCKETS; i++)
			if (b->blockTable[i])
				kmem_cache_free(b->htCache, b->blockTable[i]);
		vfree(b->blockTable);
		b->blockTable = NULL;
	}
	if (b->htCache) {
		zovCacheDestroy(b->htCache);
		b->htCache = NULL;
	}
}

static int backup_cache(void *unused);

/* Starts kbackupd and returns only after the thread has signalled that it is running. signalThread
   is taken first. It is released again only when the start fails, so after a good start the
   thread's first down waits until someone ups the semaphore. */
int startWorkQueue(Backup *b)
{
	int pid;

	down(&signalThread);
	backup_cacheThreadContinue = 1;
	init_completion(&backup_cacheThreadStartCompleted);
	init_completion(&backup_cacheThreadExited);
	/* kernel_thread gives a pid or a negative error; waitForMRs and killWorkQueue read a
	   backup_cachePID of 0 or less as no running thread. */
	pid = kernel_thread(backup_cache, NULL, CLONE_KERNEL);
	backup_cachePID = pid;
	if (pid < 0) {
		printk(KERN_ERR "%s: error starting cache thread%s", "startWorkQueue", "\n");
		up(&signalThread);
		return pid;
	}
	b->startedCacheThread = 1;
	/* Returns only after backup_cache has daemonized and called complete. */
	wait_for_completion(&backup_cacheThreadStartCompleted);
	return 0;
}

/* Two slabs: one for CachePage headers, whose object size grows with blocksPerPage, and one whose
   objects each hold one block of data. dataCache is not tried when cpCache could not be made. */
int newCacheSlabs(Backup *b)
{
	unsigned int major = MAJOR(b->diskInfo.kdev), minor = MINOR(b->diskInfo.kdev);

	snprintf(b->cpCacheName, sizeof(b->cpCacheName), "zovCP%02x%02x", major, minor);
	b->cpCache = zovCacheCreate(b->cpCacheName,
				    sizeof(CachePage) + 4 * (b->diskInfo.blocksPerPage - 1));
	if (b->cpCache) {
		snprintf(b->dataCacheName, sizeof(b->dataCacheName), "zovDC%02x%02x", major, minor);
		b->dataCache = zovCacheCreate(b->dataCacheName, b->diskInfo.blockSize);
	}
	/* The command logs it: its line names the command that could not start. */
	if (!b->cpCache || !b->dataCache)
		return QU_ERR_NO_MEMORY;
	return 0;
}

int newCacheMap(Backup *b)
{
	u32 pages;
	/* The map has one bit per block of the device; the pages it takes are added to the session's
	   page counters. */
	int ret = newBlockMap(&b->cacheMap, (u32)b->diskInfo.numBlocks, NULL, 1, &pages);

	if (ret) {
		printk(KERN_ERR "%s: error creating cache map of size=%u\n", "newCacheMap",
		       (u32)b->diskInfo.numBlocks);
		return ret;
	}
	zovCountPages(b, pages);
	return 0;
}

/* Linear search of one bucket list. Returns the node holding block n, or NULL. *prev gets the node
   before it, or NULL when the match is the head, which is what an unlink needs. */
static CachePage *locateBlockInList(CachePage **head, u32 n, CachePage **prev)
{
	CachePage *cp, *before = NULL;

	for (cp = *head; cp; before = cp, cp = cp->next)
		if (cp->blockNum == n)
			break;
	if (prev)
		*prev = before;
	return cp;
}

/* The caller must hold the bucket's semaphore and must already have unlinked cp. Clearing the
   cacheMap bit marks the block as unsettled again. */
static void freeCachePage(Backup *b, CachePage *cp)
{
	unSetBlock(&b->cacheMap, cp->blockNum);
	kmem_cache_free(b->dataCache, cp->data);
	kmem_cache_free(b->cpCache, cp);
	atomic_dec(&b->curAllocCPs);
	atomic_dec(&b->curCBs);
}

static void closeList(Backup *b, CachePage **head)
{
	while (*head) {
		/* The head moves on before the node is freed, so cp->next is never read after the free. */
		CachePage *cp = *head;

		*head = cp->next;
		freeCachePage(b, cp);
	}
}

/* A block handed out, or settled, needs no saved copy. */
static int needsSaving(Backup *b, u32 n)
{
	/* Once the map is loaded, a block outside blockMap is either already handed out or not part of
	   the backup, so its old contents are no longer needed. */
	if (b->state == QU_STATE_MAP_LOADED && !blockInMap(&b->blockMap, n))
		return 0;
	return !blockInMap(&b->cacheMap, n);
}

/* Keeps a copy of one block's pre-write contents in its bucket. Returns 0 when the copy was stored
   or was not needed. It returns 1 when the cap was reached, a slab is missing or an allocation
   failed; the cap and allocation failures also set QU_STATE_CACHE_FULL. The check is made once
   without the lock to skip the semaphore, then again under it. */
int saveBlock(Backup *b, const char *data, u32 n)
{
	HashTable *ht;
	CachePage *cp;
	int ret = 1;

	if (!needsSaving(b, n))
		return 0;
	ht = b->blockTable[n & ZOV_HASH_MASK];
	down(&ht->sem);
	/* The reader hands blocks out under this semaphore: look again. */
	if (!needsSaving(b, n)) {
		ret = 0;
		goto out;
	}
	/* The cap counts copies held now, not copies ever made: with maxCacheBlocks 1000 and 1000
	   held, the next save fails even if many were freed before. */
	if ((u32)atomic_read(&b->curAllocCPs) >= b->maxCacheBlocks) {
		b->state = QU_STATE_CACHE_FULL;
		printk(KERN_ERR "%s: configured max cache memory reached (%u blocks) failed to allocate cache object\n",
		       "getCacheBlock", b->maxCacheBlocks);
		goto out;
	}
	if (!b->cpCache) {
		printk(KERN_CRIT "%s: b->cpCache was destroyed before kmem_cache_alloc!%s", "getCacheBlock", "\n");
		goto out;
	}
	/* GFP_NOIO keeps memory reclaim from starting I/O while a write to the device is held back for
	   this save. */
	cp = kmem_cache_alloc(b->cpCache, GFP_NOIO);
	if (!cp) {
		b->state = QU_STATE_CACHE_FULL;
		printk(KERN_ERR "%s: system out of memory, failed to allocate cache object.%s", "getCacheBlock", "\n");
		goto out;
	}
	memset(cp, 0, sizeof(*cp));
	if (!b->dataCache) {
		printk(KERN_CRIT "%s: b->dataCache was destroyed before kmem_cache_alloc!%s", "getCacheBlock", "\n");
		kmem_cache_free(b->cpCache, cp);
		goto out;
	}
	cp->data = kmem_cache_alloc(b->dataCache, GFP_NOIO);
	if (!cp->data) {
		kmem_cache_free(b->cpCache, cp);
		b->state = QU_STATE_CACHE_FULL;
		printk(KERN_ERR "%s: system out of memory failed to allocate block for write cache%s", "getCacheBlock",
		       "\n");
		goto out;
	}
	atomic_inc(&b->curAllocCPs);
	atomic_inc(&b->totalAllocCPs);
	atomic_inc(&b->curCBs);
	atomic_inc(&b->totalCBs);
	/* peakAllocCPs only ever rises, to the highest curAllocCPs seen. */
	if (atomic_read(&b->peakAllocCPs) < atomic_read(&b->curAllocCPs))
		atomic_set(&b->peakAllocCPs, atomic_read(&b->curAllocCPs));
	cp->blockNum = n;
	memcpy(cp->data, data, b->diskInfo.blockSize);
	/* New copies go at the head of the bucket list; ioctlGetDirtyBlock reports that head. */
	cp->next = ht->busy;
	ht->busy = cp;
	ret = 0;
out:
	up(&ht->sem);
	return ret;
}

/* Reads block n's old contents from the device and saves them. */
static void cacheBlock(Backup *b, u32 n)
{
	struct buffer_head *bh;
	struct bio *bio;
	struct page *page;

	/* Holding cacheUsers for reading keeps closeCache from destroying the slabs during the read
	   and save. */
	down_read(&b->cacheUsers);
	if (b->state >= QU_STATE_ENDING)
		goto out;
	page = alloc_page(GFP_NOIO);
	if (!page) {
		b->state = QU_STATE_CACHE_FULL;
		errorAMS(b);
		goto out;
	}
	zovCountPages(b, 1);
	/* The read is synchronous: one buffer head and bio for block n go into a private page through
	   callRealMRF, and wait_on_buffer blocks until zovBHEndIO unlocks the buffer head. */
	allocBHAndBIO(b, &bh, &bio);
	initBH(b, bh, page, 0, n);
	initBIO(b, bio, bh, n);
	callRealMRF(b, bio);
	wait_on_buffer(bh);
	/* bioDone passes the bio's BIO_UPTODATE bit to zovBHEndIO as the success flag, so this bit
	   decides whether the read succeeded. */
	if (!test_bit(BIO_UPTODATE, &bio->bi_flags)) {
		b->state = QU_STATE_READ_ERROR;
		printk(KERN_ERR "%s: Block read error blockNum=%u MAJOR=%d MINOR=%d\n", "cacheBlock", n,
		       MAJOR(b->diskInfo.kdev), MINOR(b->diskInfo.kdev));
		errorAMS(b);
	} else if (saveBlock(b, page_address(page), n)) {
		printk(KERN_ERR "%s: Error caching blockNum=%u MAJOR=%d MINOR=%d\n", "cacheBlock", n,
		       MAJOR(b->diskInfo.kdev), MINOR(b->diskInfo.kdev));
		errorAMS(b);
	}
	/* The page counted at allocation is uncounted here, so curAllocPages returns to its value
	   before the call. */
	releaseBHAndBIO(b, bh, bio);
	__free_page(page);
	zovUncountPages(b, 1);
out:
	up_read(&b->cacheUsers);
}

/*
 * Marks a block's snapshot contents settled, under its bucket's semaphore
 * like every hand-out: a block the reader handed out meanwhile (and whose
 * copy it freed) stays unsettled, or a later read would look for a copy
 * that is gone.
 */
static void settleBlock(Backup *b, u32 n)
{
	/* The bucket is chosen by n & ZOV_HASH_MASK, the same way saveBlock, cacheRead and
	   handOutBlock choose it, so all of them serialise on one semaphore per block. */
	HashTable *ht = b->blockTable[n & ZOV_HASH_MASK];

	down(&ht->sem);
	if (doWeCacheBlock(b, n))
		setBlock(&b->cacheMap, n);
	up(&ht->sem);
}

/*
 * A held-back write reaches the device only after the old contents of
 * its blocks are saved; the blocks count as settled only once it has
 * been passed on (the reader re-checks the cache for that interval).
 */
static void processMR(Backup *b, MakeRequest *mr)
{
	u32 n;

	if (zovBioIsWrite(mr->bio)) {
		/* The range is inclusive. Checking for endBN after the body, rather than testing n <=
		   endBN, keeps the loop finite even when endBN is the largest u32. For example, startBN 10
		   and endBN 12 visit 10, 11 and 12. */
		for (n = mr->startBN;; n++) {
			if (doWeCacheBlock(b, n))
				cacheBlock(b, n);
			if (n == mr->endBN)
				break;
		}
		/* The write goes to the device only after every old block it overwrites has been saved. */
		callRealMRF(b, mr->bio);
		for (n = mr->startBN;; n++) {
			settleBlock(b, n);
			if (n == mr->endBN)
				break;
		}
	} else {
		callRealMRF(b, mr->bio);
	}
	/* Lowering mrInQueue after closeMR is what waitForMRs waits on. */
	closeMR(mr);
	atomic_dec(&b->mrInQueue);
}

/* The kbackupd body. Each down of signalThread that succeeds handles at most one held-back request
   of activeSession, and only once the session is past QU_STATE_STARTED. The loop ends when
   backup_cacheThreadContinue is no longer 1. */
static int backup_cache(void *unused)
{
	Backup *b;
	MakeRequest *mr;

	daemonize("kbackupd");
	/* SIGKILL can reach the thread. It makes down_interruptible fail, and the signal is flushed so
	   the loop can keep waiting. */
	allow_signal(SIGKILL);
	printk(KERN_INFO "%s: kbackupd thread started%s", "backup_cache", "\n");
	complete(&backup_cacheThreadStartCompleted);
	for (;;) {
		if (down_interruptible(&signalThread)) {
			/* A signal would end every later wait at once. */
			flush_signals(current);
			continue;
		}
		if (backup_cacheThreadContinue != 1)
			break;
		b = activeSession;
		if (b && b->state > QU_STATE_STARTED) {
			mr = getTopMR(b);
			if (mr)
				processMR(b, mr);
		}
	}
	/* Gives back the count taken by the final wakeup before the thread signals that it has exited. */
	up(&signalThread);
	printk(KERN_INFO "%s: backupd thread exiting%s", "backup_cache", "\n");
	complete_and_exit(&backup_cacheThreadExited, 0);
	return 0;
}

/* Copies block n's saved contents into dest. Returns blockSize when a copy exists, and 0 when
   there is none or the cache is ending or not built. With the map loaded, the copy is handed out
   once: it is unlinked and freed, and the block leaves blockMap. In the snapshot state the copy
   stays. */
int cacheRead(Backup *b, char *dest, u32 n)
{
	HashTable *ht;
	CachePage *cp, *prev;
	int ret = 0;

	down_read(&b->cacheUsers);
	/* blockTable is NULL before newBlockTable runs and after freeBlockTable. */
	if (b->state >= QU_STATE_ENDING || !b->blockTable) {
		up_read(&b->cacheUsers);
		return 0;
	}
	ht = b->blockTable[n & ZOV_HASH_MASK];
	down(&ht->sem);
	cp = locateBlockInList(&ht->busy, n, &prev);
	if (cp) {
		memcpy(dest, cp->data, b->diskInfo.blockSize);
		atomic_inc(&b->totalReadCBs);
		ret = b->diskInfo.blockSize;
		if (b->state == QU_STATE_MAP_LOADED) {
			/* Handed out for good. */
			unSetBlock(&b->blockMap, n);
			if (prev)
				prev->next = cp->next;
			else
				ht->busy = cp->next;
			freeCachePage(b, cp);
		}
	}
	up(&ht->sem);
	up_read(&b->cacheUsers);
	return ret;
}

/* Once the map is loaded, frees every saved copy whose block is outside blockMap, since the backup
   will never ask for it. In any other state before ending it sets QU_STATE_MAP_ERROR and returns
   QU_ERR_BLOCK_SIZE. */
int cleanUpCache(Backup *b)
{
	int i, ret = 0;

	down_read(&b->cacheUsers);
	if (b->state >= QU_STATE_ENDING) {
		up_read(&b->cacheUsers);
		return 0;
	}
	if (b->state != QU_STATE_MAP_LOADED) {
		b->state = QU_STATE_MAP_ERROR;
		printk(KERN_ERR "%s: error cleaning cache%s", "ioctlLoadBlockMap", "\n");
		up_read(&b->cacheUsers);
		return QU_ERR_BLOCK_SIZE;
	}
	for (i = 0; i < ZOV_HASH_BUCKETS; i++) {
		HashTable *ht = b->blockTable[i];
		CachePage **link;

		down(&ht->sem);
		link = &ht->busy;
		/* link always points at the pointer that holds the current node. A kept node moves link
		   forward; a removed node is spliced out through it, so no prev pointer is needed. */
		while (*link) {
			CachePage *cp = *link;

			if (blockInMap(&b->blockMap, cp->blockNum)) {
				link = &cp->next;
				continue;
			}
			*link = cp->next;
			freeCachePage(b, cp);
			atomic_inc(&b->totalCleanedCBs);
		}
		up(&ht->sem);
	}
	up_read(&b->cacheUsers);
	return ret;
}

/* Frees every saved copy and both slabs. The write lock waits for all cacheUsers readers to leave
   first. blockTable itself is left for freeBlockTable. A second call finds cpCache NULL and
   returns at once. */
void closeCache(Backup *b)
{
	int i;

	down_write(&b->cacheUsers);
	if (!b->cpCache) {
		up_write(&b->cacheUsers);
		return;
	}
	for (i = 0; i < ZOV_HASH_BUCKETS; i++) {
		HashTable *ht = b->blockTable[i];

		/* The trylock only decides whether to log contention before waiting on the semaphore
		   anyway. */
		if (down_trylock(&ht->sem)) {
			printk(KERN_ERR "%s: ht->sem contended%s", __FUNCTION__, "\n");
			down(&ht->sem);
		}
		closeList(b, &ht->busy);
		up(&ht->sem);
	}
	zovCacheDestroy(b->cpCache);
	b->cpCache = NULL;
	if (b->dataCache) {
		zovCacheDestroy(b->dataCache);
		b->dataCache = NULL;
	}
	up_write(&b->cacheUsers);
}

/* Reports the head copy of the lowest-numbered non-empty bucket, or QU_NO_DIRTY_BLOCK when no copy
   is held. When curCBs is 0 the scan is skipped, and the scan also stops if the session reaches
   QU_STATE_ENDING. */
int ioctlGetDirtyBlock(Backup *b, u32 __user *blockNum)
{
	u32 value = QU_NO_DIRTY_BLOCK;
	int i;

	if (!b->blockMap.map || b->state != QU_STATE_MAP_LOADED)
		return QU_ERR_INVALID;
	down(&b->bSem);
	if (atomic_read(&b->curCBs) != 0) {
		down_read(&b->cacheUsers);
		for (i = 0; b->state < QU_STATE_ENDING && i < ZOV_HASH_BUCKETS; i++) {
			HashTable *ht = b->blockTable[i];
			int found = 0;

			down(&ht->sem);
			if (ht->busy) {
				value = ht->busy->blockNum;
				found = 1;
			}
			up(&ht->sem);
			if (found)
				break;
		}
		up_read(&b->cacheUsers);
	}
	up(&b->bSem);
	if (put_user(value, blockNum))
		return -EFAULT;
	return 0;
}

/* Polls with yield until every held-back request is finished. It gives up without waiting when
   kbackupd is not running or has stopped, because nothing would then empty the queue. */
void waitForMRs(Backup *b)
{
	unsigned long flags;

	if (backup_cachePID <= 0)
		return;
	spin_lock_irqsave(&b->mrLock, flags);
	while (atomic_read(&b->mrInQueue) > 0) {
		spin_unlock_irqrestore(&b->mrLock, flags);
		if (backup_cachePID <= 0) {
			printk(KERN_ERR "%s: backup_cache thread died during waitForMRs%s", __FUNCTION__, "\n");
			return;
		}
		yield();
		spin_lock_irqsave(&b->mrLock, flags);
	}
	spin_unlock_irqrestore(&b->mrLock, flags);
}

/* Only the session that started kbackupd stops it. The flag is cleared before signalThread is
   raised, so the woken thread exits instead of handling a request. */
void killWorkQueue(Backup *b)
{
	if (!b->startedCacheThread || backup_cachePID <= 0)
		return;
	backup_cacheThreadContinue = 0;
	up(&signalThread);
	wait_for_completion(&backup_cacheThreadExited);
	backup_cachePID = 0;
	b->startedCacheThread = 0;
}

/* ==== the snapshot block reader ==================================================================== */

static u32 readSlots(Backup *b)
{
	/* One slot per block that the largest region can hold; for example, 16 pages with 8 blocks per
	   page give 128 slots. */
	return (u32)b->maxVMPages * b->diskInfo.blocksPerPage;
}

int allocateBlockRequests(Backup *b)
{
	u32 n = readSlots(b);

	/* Slot i stands for block start + i of one read call; the zeroing makes every slot start as
	   not submitted. */
	b->mmBIORequests = vmalloc(n * sizeof(BIORequest *));
	if (!b->mmBIORequests)
		return QU_ERR_NO_MEMORY;
	memset(b->mmBIORequests, 0, n * sizeof(BIORequest *));
	return 0;
}

void freeMMBRs(Backup *b)
{
	if (b->mmBIORequests) {
		vfree(b->mmBIORequests);
		b->mmBIORequests = NULL;
	}
}

int allocateBRCache(Backup *b)
{
	return 0;
}

void closeBRCache(Backup *b)
{
}

static void zovBHEndIO(struct buffer_head *bh, int uptodate)
{
	/* uptodate is the bio's BIO_UPTODATE bit, passed on by bioDone. */
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		printk(KERN_WARNING "%s: buffer_head I/O error bh=%p, major=%d, minor=%d, block=%lu\n", __FUNCTION__,
		       bh, MAJOR(bh->b_bdev->bd_dev), MINOR(bh->b_bdev->bd_dev), (unsigned long)bh->b_blocknr);
	}
	/* The reader frees the buffer head once it is unlocked: drop ours first. */
	put_bh(bh);
	unlock_buffer(bh);
}

static void bioIOErrorLine(struct bio *bio)
{
	printk(KERN_WARNING "%s: IO error, bio=%p, major=%d, sector=" ZOV_SECTOR_FMT "\n", "zovBIOEndIO", bio,
	       MAJOR(bio->bi_bdev->bd_dev), ZOV_SECTOR_ARG(bio->bi_sector));
}

/* The whole bio is done: complete its buffer head and drop the allocation's reference. */
static void bioDone(struct bio *bio, int error)
{
	struct buffer_head *bh = bio->bi_private;

#if ZOV_BIO_EOPNOTSUPP
	if (error == -EOPNOTSUPP) {
		set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
		set_buffer_eopnotsupp(bh);
	}
#endif
	/* bio_put drops the allocation's reference. The reader's reference taken in initBIO remains
	   until releaseBHAndBIO. */
	bh->b_end_io(bh, test_bit(BIO_UPTODATE, &bio->bi_flags));
	bio_put(bio);
}

#if ZOV_BIO_ENDIO_TWO_ARGS
static void zovBIOEndIO(struct bio *bio, int error)
{
	if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		bioIOErrorLine(bio);
	bioDone(bio, error);
}
#else
/* The completion can be called for part of the bio. A nonzero bi_size means bytes remain, so the
   buffer head is left locked for a later call. */
static int zovBIOEndIO(struct bio *bio, unsigned int bytes_done, int error)
{
	if (bio->bi_size) {
		/* Part of it: the buffer head is completed once, at the end. */
		printk(KERN_WARNING "%s: IO info, size=%d\n", "zovBIOEndIO", (int)bio->bi_size);
		bioIOErrorLine(bio);
		return 1;
	}
	if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		bioIOErrorLine(bio);
	bioDone(bio, error);
	return 0;
}
#endif

/* Describes one block of the device at offset in page. The buffer head starts locked, so
   wait_on_buffer blocks until zovBHEndIO unlocks it. */
void initBH(Backup *b, struct buffer_head *bh, struct page *page, unsigned int offset, u32 n)
{
	bh->b_state = 0;
	bh->b_blocknr = n;
	bh->b_bdev = b->diskInfo.bdev;
	set_bh_page(bh, page, offset);
	bh->b_size = b->diskInfo.blockSize;
	bh->b_end_io = zovBHEndIO;
	bh->b_private = b;
	set_buffer_locked(bh);
	set_buffer_req(bh);
	set_buffer_mapped(bh);
	/* One reference for the reader, one for the completion. */
	get_bh(bh);
	get_bh(bh);
}

void initBIO(Backup *b, struct bio *bio, struct buffer_head *bh, u32 n)
{
	bio->bi_bdev = b->diskInfo.bdev;
	/* Absolute on the disk: the request bypasses the kernel's partition remapping. */
	bio->bi_sector = ((sector_t)n << b->diskInfo.sectorsPerBlockShift) + b->diskInfo.partitionStart;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = b->diskInfo.blockSize;
	bio->bi_io_vec[0].bv_offset = bh_offset(bh);
	bio->bi_vcnt = 1;
	bio->bi_idx = 0;
	bio->bi_size = b->diskInfo.blockSize;
	bio->bi_end_io = zovBIOEndIO;
	bio->bi_private = bh;
	bio->bi_rw = READ;
	/* The reader's reference; the allocation's goes at completion. */
	bio_get(bio);
}

/* Never fails: each allocation is retried after yield until memory is found. curAllocBRs counts
   pairs that are live, and releaseBHAndBIO lowers it. */
void allocBHAndBIO(Backup *b, struct buffer_head **bh, struct bio **bio)
{
	while (!(*bh = alloc_buffer_head(GFP_NOIO)))
		yield();
	while (!(*bio = bio_alloc(GFP_NOIO, 1)))
		yield();
	atomic_inc(&b->curAllocBRs);
	atomic_inc(&b->totalAllocBRs);
}

/* Must run only after the I/O has completed. It drops the reader's buffer-head reference before
   freeing the buffer head, and bio_put drops the reader's bio reference taken in initBIO. */
void releaseBHAndBIO(Backup *b, struct buffer_head *bh, struct bio *bio)
{
	bio->bi_private = NULL;
	put_bh(bh);
	free_buffer_head(bh);
	bio_put(bio);
	atomic_dec(&b->curAllocBRs);
}

char *mmPageAddr(Backup *b, int slot, u32 i)
{
	u32 bpp = b->diskInfo.blocksPerPage;

	/* For example, with 4 blocks per page and 1024-byte blocks, slot entry 6 is page 1 at offset
	   2048. */
	return (char *)page_address(b->vmAreas[slot].mmPages[i / bpp]) + (i % bpp) * b->diskInfo.blockSize;
}

static int isRequestSubmitted(Backup *b, u32 i)
{
	return b->mmBIORequests[i] != NULL;
}

/* Starts device reads, without waiting, for each block of start..start+count-1 not yet settled,
   straight into the region's pages. Each request goes in slot i for block start + i. Returns the
   number of reads started, so the others must come from the cache. */
static u32 readBlocks(Backup *b, u32 start, u32 count, int slot)
{
	u32 i, submitted = 0, bpp = b->diskInfo.blocksPerPage;

	for (i = 0; i < count; i++) {
		u32 n = start + i;
		BIORequest *br;
		struct buffer_head *bh;
		struct bio *bio;

		/* A settled block may have newer contents on the device than at the snapshot, so its data
		   must come from its saved copy. */
		if (blockInMap(&b->cacheMap, n))
			continue;
		while (!(br = kmalloc(sizeof(*br), GFP_NOIO)))
			yield();
		memset(br, 0, sizeof(*br));
		b->mmBIORequests[i] = br;
		allocBHAndBIO(b, &bh, &bio);
		br->bio = bio;
		initBH(b, bh, b->vmAreas[slot].mmPages[i / bpp], (i % bpp) * b->diskInfo.blockSize, n);
		initBIO(b, bio, bh, n);
		callRealMRF(b, bio);
		atomic_inc(&b->totalReadBlocks);
		submitted++;
	}
	return submitted;
}

/* Fills each slot that has no read started from the saved copy of its block, and returns how many
   copies were found. */
static u32 readFromCache(Backup *b, u32 start, u32 count, int slot)
{
	u32 i, copied = 0;

	for (i = 0; i < count; i++) {
		if (isRequestSubmitted(b, i))
			continue;
		if (cacheRead(b, mmPageAddr(b, slot, i), start + i))
			copied++;
		else
			printk(KERN_WARNING "%s: expected to read block number (%u) from cache and block not found in cache\n",
			       "readFromCache", start + i);
	}
	return copied;
}

static void zeroBIO(struct bio *bio)
{
	int j;

	for (j = 0; j < bio->bi_vcnt; j++) {
		struct bio_vec *bv = &bio->bi_io_vec[j];

		if (bv->bv_offset + bv->bv_len > PAGE_SIZE) {
			printk(KERN_CRIT "%s: BIO segment greater than page size (offset=%d, length=%d)",
			       "waitForSubmitted", (int)bv->bv_offset, (int)bv->bv_len);
			continue;
		}
		/* A failed read is zeroed so the caller gets zeros instead of whatever the region held
		   before. */
		memset((char *)kmap(bv->bv_page) + bv->bv_offset, 0, bv->bv_len);
		kunmap(bv->bv_page);
	}
}

/*
 * A block read from the device leaves the map for good, under its
 * bucket's semaphore: a copy kbackupd is saving meanwhile is either in the
 * bucket before (and found by readCheckCache) or not saved at all.
 */
static void handOutBlock(Backup *b, u32 n)
{
	HashTable *ht = b->blockTable[n & ZOV_HASH_MASK];

	down(&ht->sem);
	unSetBlock(&b->blockMap, n);
	up(&ht->sem);
}

/* Waits for every submitted read; a failed one is zeroed. 0, or 12 when one failed. */
static int waitForSubmitted(Backup *b, u32 start, u32 count, int handOut)
{
	u32 i;
	int ret = 0;

	for (i = 0; i < count; i++) {
		struct bio *bio;

		if (!isRequestSubmitted(b, i))
			continue;
		bio = b->mmBIORequests[i]->bio;
		wait_on_buffer((struct buffer_head *)bio->bi_private);
		if (!test_bit(BIO_UPTODATE, &bio->bi_flags)) {
			zeroBIO(bio);
			ret = QU_ERR_UNREADABLE;
		}
		/* In the snapshot state blockMap is still the change map and stays whole; a call that is
		   failing passes handOut 0, so its blocks stay in the map. */
		if (handOut && b->state == QU_STATE_MAP_LOADED)
			handOutBlock(b, start + i);
	}
	return ret;
}

/* A block saved while its read was in flight: the saved copy is the snapshot's. */
static void readCheckCache(Backup *b, u32 start, u32 count, int slot)
{
	u32 i;

	/* cacheRead changes the region only when a copy exists; with the map loaded it also frees that
	   copy. */
	for (i = 0; i < count; i++)
		if (isRequestSubmitted(b, i))
			cacheRead(b, mmPageAddr(b, slot, i), start + i);
}

/* bi_private holds the buffer head set in initBIO. Because this frees it, it must follow
   waitForSubmitted. */
static void freeSubmitted(Backup *b, u32 count)
{
	u32 i;

	for (i = 0; i < count; i++) {
		BIORequest *br = b->mmBIORequests[i];

		if (!br)
			continue;
		if (br->bio) {
			releaseBHAndBIO(b, br->bio->bi_private, br->bio);
			br->bio = NULL;
		}
		kfree(br);
		b->mmBIORequests[i] = NULL;
	}
}

/* The blocks of the device (0 when its length is not known). */
static u64 deviceBlocks(const DiskInfo *di)
{
	/* For example, 2097152 sectors with a shift of 3 give 262144 blocks. */
	return (u64)di->partitionLen >> di->sectorsPerBlockShift;
}

/* Fills the caller's mapped region with the snapshot contents of blocks start..start+numBlocks-1,
   one call at a time under bSem. Settled blocks come from the cache and the rest from the device.
   Copies saved while reads were in flight then replace what the device returned. Returns 0,
   QU_ERR_INVALID or QU_ERR_UNREADABLE. */
int ioctlReadBlocks(Backup *b, u32 start, u32 numBlocks, void __user *data)
{
	/* end is exclusive and can wrap when start is near the top of u32; the end < start test
	   catches that. */
	u32 end = start + numBlocks, submitted, cached = 0;
	unsigned long regionBytes;
	int slot, ret = QU_ERR_INVALID;

	down(&b->bSem);
	if (b->state != QU_STATE_SNAPSHOT && b->state != QU_STATE_MAP_LOADED) {
		printk(KERN_ERR "%s: state (%d) not valid\n", __FUNCTION__, (int)b->state);
		goto out;
	}
	if (end < start) {
		printk(KERN_ERR "%s: invalid block read range (%u-%u)\n", __FUNCTION__, start, end);
		goto out;
	}
	if (b->state == QU_STATE_MAP_LOADED) {
		if (!b->blockMap.map) {
			printk(KERN_ERR "%s: block map is null%s", __FUNCTION__, "\n");
			goto out;
		}
		if (end > b->blockMap.size) {
			printk(KERN_ERR "%s: end block number out of block map range%s", __FUNCTION__, "\n");
			goto out;
		}
	}
	if (!b->cacheMap.map) {
		printk(KERN_ERR "%s: cache map is null%s", __FUNCTION__, "\n");
		goto out;
	}
	if (end > b->cacheMap.size) {
		printk(KERN_ERR "%s: block num (%u) out of range (%u)\n", __FUNCTION__, end, b->cacheMap.size);
		goto out;
	}
	/* Never read past the device, whatever block count user space gave. */
	if (b->diskInfo.partitionLen && end > deviceBlocks(&b->diskInfo)) {
		printk(KERN_ERR "%s: block num (%u) out of range (%u)\n", __FUNCTION__, end,
		       (u32)deviceBlocks(&b->diskInfo));
		goto out;
	}
	slot = checkVMA(b, (unsigned long)data);
	if (slot < 0) {
		printk(KERN_ERR "%s: invalid data pointer%s", __FUNCTION__, "\n");
		goto out;
	}
	/* For example, 16 pages of 4096 bytes hold 65536 bytes, so at most 16 blocks of 4096 bytes
	   fit. */
	regionBytes = (unsigned long)b->vmAreas[slot].vmPages * PAGE_SIZE;
	/* Compared by division: the product of the two can wrap. */
	if (numBlocks > regionBytes / (unsigned long)b->diskInfo.blockSize) {
		printk(KERN_ERR "%s: tried to read (%u) number of blocks size (%u) and mmap region can hold (%lu) bytes\n",
		       __FUNCTION__, numBlocks, (u32)b->diskInfo.blockSize, regionBytes);
		goto out;
	}
	ret = 0;
	/* A request for zero blocks succeeds without reading anything. */
	if (!numBlocks)
		goto out;
	submitted = readBlocks(b, start, numBlocks, slot);
	if (submitted < numBlocks)
		cached = readFromCache(b, start, numBlocks, slot);
	/* A mismatch means a settled block had no copy. The reads already started are waited for
	   before their buffers are freed, and handOut 0 keeps their blocks in the map. */
	if (submitted + cached != numBlocks) {
		printk(KERN_ERR "%s: read (%u) blocks from disk and (%u) blocks from cache and expected to read (%u) blocks\n",
		       __FUNCTION__, submitted, cached, numBlocks);
		waitForSubmitted(b, start, numBlocks, 0);
		freeSubmitted(b, numBlocks);
		ret = QU_ERR_INVALID;
		goto out;
	}
	ret = waitForSubmitted(b, start, numBlocks, 1);
	if (ret == QU_ERR_UNREADABLE)
		printk(KERN_WARNING "%s: Received an IO error while reading sectors for backup.  Some sectors could not be read%s",
		       __FUNCTION__, "\n");
	/* This must come after the wait: a copy that kbackupd saved during a read is the snapshot's
	   version and overwrites the device data. */
	readCheckCache(b, start, numBlocks, slot);
	/* When nothing was submitted every slot is already NULL, so there is nothing to free. */
	if (submitted)
		freeSubmitted(b, numBlocks);
out:
	up(&b->bSem);
	return ret;
}
