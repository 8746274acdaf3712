/*
 * zov-2.6: the module quillan: load and unload, the character device
 * /dev/quillan (major 120) with its file operations, the ioctl dispatch to
 * the commands, the two read-only regions of a session, and the backup
 * session with its snapshot.
 */
#include "zov-2.6.h"
#include <linux/init.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/random.h>
#include <linux/poll.h>
#include <asm/uaccess.h>

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Backup Driver");

/* Set to 1 by zovInit once the character device is registered and back to 0 by zovUnload; open and
   ioctl refuse every call unless it is exactly 1. */
u32 initDone;
/* Module-wide claim, read and written under busyLock, that a backup is being started or run; the
   session that sets it records that in its ownsBusy, so only that session's releaseBusy clears it. */
u32 busy;
ZOV_DEFINE_SPINLOCK(busyLock);
/* The session whose start completed, set and cleared only with activeSessionUsers held for
   writing, so a reader of that semaphore sees either no session or one that closeBackup has not
   yet begun to free. */
Backup *activeSession;
DECLARE_RWSEM(activeSessionUsers);

/* ==== sessions and devices =============================================================== */

Backup *newBackup(void)
{
	/* Zeroing leaves every region slot without pages, both maps without pages and every counter at
	   0, which the checks in closeBackup and findVMA rely on when a session closes without ever
	   starting. */
	Backup *b = kmalloc(sizeof(*b), GFP_KERNEL);

	if (!b)
		return NULL;
	memset(b, 0, sizeof(*b));
	sema_init(&b->bSem, 1);
	b->state = QU_STATE_OPEN;
	init_rwsem(&b->writers);
	init_rwsem(&b->cacheUsers);
	spin_lock_init(&b->mrLock);
	atomic_set(&b->mrInQueue, 0);
	initBlockMapLocks(&b->blockMap);
	initBlockMapLocks(&b->cacheMap);
	return b;
}

/* Fills di for kdev: it keeps a reference on the block device in di->bdev for closeDiskInfo, reads
   the block size from the mounted file system's super block, and takes the partition's start and
   length in 512-byte sectors; a device with no super block fails with QU_ERR_NO_DEVICE. */
int getDiskInfo(DiskInfo *di, dev_t kdev)
{
	struct super_block *sb;
	struct block_device *bdev;

	di->superBlock = NULL;
	di->kdev = kdev;
	/* bdev is stored before any check, so the closeDiskInfo calls on the error paths drop its
	   reference. */
	di->bdev = bdev = bdget(kdev);
	sb = bdev ? get_super(bdev) : NULL;
	if (!sb) {
		printk(KERN_ERR "%s: device major=%d minor=%d not found, getting super block failed\n", __FUNCTION__,
		       MAJOR(kdev), MINOR(kdev));
		closeDiskInfo(di);
		return QU_ERR_NO_DEVICE;
	}
	di->superBlock = sb;
	di->blockSize = (int)sb->s_blocksize;
	/* Example: 4096-byte blocks on 4096-byte pages give blocksPerPage 1, sectorsPerBlock 8 and
	   shift 3; 1024-byte blocks give 4, 2 and 1. */
	di->blocksPerPage = PAGE_SIZE / (u32)di->blockSize;
	di->sectorsPerBlock = di->blockSize / 512;
	/* A block size under 512 bytes gives 0 sectors per block and is refused with
	   QU_ERR_BLOCK_SIZE. */
	if (di->sectorsPerBlock == 0) {
		printk(KERN_WARNING "%s: device %x has bad block size %d\n", __FUNCTION__, (unsigned int)kdev,
		       di->blockSize);
		closeDiskInfo(di);
		return QU_ERR_BLOCK_SIZE;
	}
	/* ffs returns the 1-based index of the lowest set bit, so for a power of two this is its log2:
	   8 gives ffs 4, shift 3. */
	di->sectorsPerBlockShift = ffs(di->sectorsPerBlock) - 1;
	/* A partition takes start and length from its partition record; a whole disk starts at sector
	   0 and spans its capacity; with neither, both stay 0 and only a warning is logged. */
	if (bdev->bd_part) {
		di->partitionStart = bdev->bd_part->start_sect;
		di->partitionLen = bdev->bd_part->nr_sects;
	} else if (bdev->bd_disk) {
		di->partitionStart = 0;
		di->partitionLen = get_capacity(bdev->bd_disk);
	} else {
		di->partitionStart = 0;
		di->partitionLen = 0;
		printk(KERN_WARNING "%s: can't detect device %x size.\n", __FUNCTION__, (unsigned int)kdev);
	}
	/* Sectors are 512 bytes, so halving gives KB: 2048 sectors give 1024 KB. */
	di->partitionSizeKB = di->partitionLen / 2;
	/* The super block is needed only for the block size; on success only the bdev reference stays
	   held. */
	drop_super(sb);
	di->superBlock = NULL;
	return 0;
}

void closeDiskInfo(DiskInfo *di)
{
	if (di->superBlock) {
		drop_super(di->superBlock);
		di->superBlock = NULL;
	}
	if (di->bdev) {
		bdput(di->bdev);
		di->bdev = NULL;
	}
}

/* Returns the minor number of the disk that contains kdev (the disk a partition lies on), or -1
   when the device or its containing disk cannot be found; the reference taken by bdget is dropped
   on every path. */
int getDiskMinor(dev_t kdev)
{
	struct block_device *bdev = bdget(kdev);
	int minor;

	if (!bdev) {
		printk(KERN_ERR "%s: Could not get block device for MAJOR=%d, MINOR=%d\n", __FUNCTION__, MAJOR(kdev),
		       MINOR(kdev));
		return -1;
	}
	if (!bdev->bd_contains || !bdev->bd_disk) {
		printk(KERN_ERR "%s: Parent block device not valid for MAJOR=%d, MINOR=%d\n", __FUNCTION__,
		       MAJOR(kdev), MINOR(kdev));
		bdput(bdev);
		return -1;
	}
	minor = MINOR(bdev->bd_contains->bd_dev);
	bdput(bdev);
	return minor;
}

/* ==== the regions ==================================================================== */

int findVMA(Backup *b, struct vm_area_struct *vma)
{
	int i;

	/* A slot matches only while it has pages, so an emptied slot whose vma field once held this
	   pointer never matches. */
	for (i = 0; i < QUILLAN_MAX_REGIONS; i++)
		if (b->vmAreas[i].vmPages && b->vmAreas[i].vma == vma)
			return i;
	return -1;
}

int checkVMA(Backup *b, unsigned long start)
{
	int i;

	/* Finds the slot whose mapping begins at start, by the same rule that only slots with pages
	   count. */
	for (i = 0; i < QUILLAN_MAX_REGIONS; i++)
		if (b->vmAreas[i].vmPages && b->vmAreas[i].vma && b->vmAreas[i].vma->vm_start == start)
			return i;
	return -1;
}

int maxBVMAs(Backup *b)
{
	int i;

	/* Returns the first slot without pages, where zovMMAP puts the next region, or -1 when all
	   QUILLAN_MAX_REGIONS slots hold one. */
	for (i = 0; i < QUILLAN_MAX_REGIONS; i++)
		if (!b->vmAreas[i].vmPages)
			return i;
	return -1;
}

int getVMAPageCount(Backup *b)
{
	int i, n = 0;

	/* The sum over all slots is what the statistics report as vmPages. */
	for (i = 0; i < QUILLAN_MAX_REGIONS; i++)
		n += b->vmAreas[i].vmPages;
	return n;
}

/* Frees the slot's first vmPages pages and uncounts each one, then marks the slot empty; on an
   empty slot it only clears vma, so closeBackup can call it on every slot. */
void freeMMPages(Backup *b, int slot)
{
	BackupVMA *r = &b->vmAreas[slot];
	int i;

	for (i = 0; i < r->vmPages; i++) {
		__free_page(r->mmPages[i]);
		r->mmPages[i] = NULL;
		zovUncountPages(b, 1);
	}
	r->vmPages = 0;
	r->vma = NULL;
}

/* ==== the session's commands ============================================================ */

static int copyOut(void __user *to, const void *from, u32 len, size_t size)
{
	/* At most size bytes go out: a shorter user buffer receives a prefix of the record, a longer
	   one the whole record with its tail untouched. */
	if (copy_to_user(to, from, min_t(size_t, len, size))) {
		printk(KERN_ERR "%s: copy to user space %s\n", __FUNCTION__, "failed");
		return QU_ERR_COPY_TO_USER;
	}
	return 0;
}

static void releaseBusy(Backup *b)
{
	/* Only the session that made the claim gives it back, so a session refused at start cannot
	   clear the claim of the one running. */
	spin_lock(&busyLock);
	if (b->ownsBusy) {
		busy = 0;
		b->ownsBusy = 0;
	}
	spin_unlock(&busyLock);
}

int ioctlStartBackup(Backup *b, dev_t kdev, u32 totalBlocks, u32 maxCacheBlocks)
{
	int ret;

	/* The claim is made before bSem is taken, so of two sessions starting at once only one passes;
	   the other is marked REFUSED and returns at once. */
	spin_lock(&busyLock);
	if (busy) {
		spin_unlock(&busyLock);
		b->state = QU_STATE_REFUSED;
		printk(KERN_ERR "%s: another backup operation is open can't start backup on device major=%d minor=%d\n",
		       __FUNCTION__, MAJOR(kdev), MINOR(kdev));
		return QU_ERR_BACKUP_RUNNING;
	}
	busy = 1;
	b->ownsBusy = 1;
	spin_unlock(&busyLock);

	down(&b->bSem);
	if (b->state != QU_STATE_OPEN) {
		printk(KERN_ERR "%s: tried to start backup on device major=%d minor=%d that is already busy\n",
		       __FUNCTION__, MAJOR(kdev), MINOR(kdev));
		ret = QU_ERR_NOT_IDLE;
		goto refused;
	}
	/* numBlocks and maxCacheBlocks come from the caller; getDiskInfo sets other fields and leaves
	   numBlocks as set here. */
	b->maxCacheBlocks = maxCacheBlocks;
	b->diskInfo.numBlocks = totalBlocks;
	ret = getDiskInfo(&b->diskInfo, kdev);
	if (ret)
		goto refused;
	/* From STARTING on a failure jumps to out, not refused: the claim on busy stays with this
	   session until closeBackup, which frees whatever part was built. */
	b->state = QU_STATE_STARTING;
	/* Example: 4096-byte blocks on 4096-byte pages allow ZOV_MAX_VM_PAGES pages, 1024-byte blocks
	   a quarter of that; the min caps the result at ZOV_MAX_VM_PAGES. */
	b->maxVMPages = min_t(int, b->diskInfo.blockSize * ZOV_MAX_VM_PAGES / (int)PAGE_SIZE, ZOV_MAX_VM_PAGES);
	ret = newBlockTable(b);
	if (ret)
		goto out;
	ret = startWorkQueue(b);
	if (ret)
		goto out;
	ret = newCacheSlabs(b);
	if (ret) {
		printk(KERN_ERR "%s: kmem_cache_create failed during backup start major=%d minor=%d\n",
		       __FUNCTION__, MAJOR(kdev), MINOR(kdev));
		goto out;
	}
	ret = newCacheMap(b);
	if (ret)
		goto out;
	b->diskInfo.realMRF = getRealMRF(getRequestQueue(b));
	if (!b->diskInfo.realMRF) {
		printk(KERN_ERR "%s: error getting real MRF for major=%d minor=%d\n", __FUNCTION__, MAJOR(kdev),
		       MINOR(kdev));
		ret = QU_ERR_NOT_INITIALISED;
		goto out;
	}
	if (allocateBlockRequests(b) || allocateBRCache(b)) {
		ret = QU_ERR_NO_MEMORY;
		goto out;
	}
	/* The session is published only after every part is built; taking the semaphore for writing
	   waits out its current readers. */
	down_write(&activeSessionUsers);
	activeSession = b;
	up_write(&activeSessionUsers);
	/* STARTED is the only state from which ioctlSnapShot goes on. */
	b->state = QU_STATE_STARTED;
	printk(KERN_INFO "%s: backup started for device major=%d minor=%d\n", __FUNCTION__, MAJOR(kdev),
	       MINOR(kdev));
	goto out;
refused:
	/* Nothing was built: let another backup start. */
	releaseBusy(b);
out:
	up(&b->bSem);
	return ret;
}

int ioctlNoLoadFromAutoMap(Backup *b)
{
	/* Read by __snapChoice under the same bSem, so the flag cannot change while a snapshot is
	   deciding. */
	down(&b->bSem);
	b->noLoadFromAutoMap = 1;
	up(&b->bSem);
	return 0;
}

int ioctlNoStartAutoMap(Backup *b)
{
	/* Also read under bSem by __snapChoice, where it makes a snapshot go without an automap
	   session, closing any the device has. */
	down(&b->bSem);
	b->noStartAutoMap = 1;
	up(&b->bSem);
	return 0;
}

int ioctlSync(Backup *b)
{
	/* Before a start has set bdev there is nothing to flush, and the call still returns 0. */
	if (b->diskInfo.bdev)
		fsync_bdev(b->diskInfo.bdev);
	return 0;
}

int ioctlGetState(Backup *b, State __user *us, u32 len)
{
	State s;

	/* The fields are read together under bSem and copied out only after it is released. */
	down(&b->bSem);
	s.major = MAJOR(b->diskInfo.kdev);
	s.minor = MINOR(b->diskInfo.kdev);
	s.state = b->state;
	s.blockSize = b->diskInfo.blockSize;
	/* The largest region zovMMAP accepts, in bytes. */
	s.mmapSize = b->maxVMPages * (int)PAGE_SIZE;
	up(&b->bSem);
	return copyOut(us, &s, len, sizeof(s));
}

/* Example: from 1.900000000 to 3.100000000 gives 2 s and -800000000 ns, which the borrow turns
   into 1 s and 200000000 ns. */
struct timespec calcTimeDiff(struct timespec earlier, struct timespec later)
{
	struct timespec d;

	d.tv_sec = later.tv_sec - earlier.tv_sec;
	d.tv_nsec = later.tv_nsec - earlier.tv_nsec;
	if (d.tv_nsec < 0) {
		d.tv_sec--;
		d.tv_nsec += NSEC_PER_SEC;
	}
	return d;
}

/* What the snapshot does with the device's automap session. */
#define SNAP_WITHOUT 0		/* none, and none is made */
#define SNAP_NEW 1		/* none: make one */
#define SNAP_DROP 2		/* destroy it; go without */
#define SNAP_RENEW 3		/* destroy it and make a new one */
#define SNAP_MISMATCH 4		/* in sync, but another backup's key */
#define SNAP_TAKE 5		/* in sync: the session takes its change map */

/* The caller is a reader of amList. */
static int __snapChoice(Backup *b, AutoMapSession *ams, const AMSessionKey *key, int slot)
{
	/* The tests run in order: no automap session gives WITHOUT or NEW (WITHOUT when one is not
	   wanted or the device has no table slot); an existing one is dropped if unwanted, renewed
	   when out of sync or not to be loaded, rejected on a different key, renewed on a size change,
	   and its map is taken only when all these pass. */
	if (!ams)
		return b->noStartAutoMap || slot < 0 ? SNAP_WITHOUT : SNAP_NEW;
	if (b->noStartAutoMap)
		return SNAP_DROP;
	if (ams->state != 1 || b->noLoadFromAutoMap)
		return SNAP_RENEW;
	if (memcmp(ams->sessionKey.key, key->key, QUILLAN_KEY_LEN))
		return SNAP_MISMATCH;
	if (ams->map.size != (u32)b->diskInfo.numBlocks) {
		printk(KERN_WARNING "%s: device resize detected, device has (%u) blocks and automap has (%u), resetting automap\n",
		       "ioctlSnapShot", (u32)b->diskInfo.numBlocks, ams->map.size);
		/* The automap session is marked out of sync before it is renewed. */
		ams->state = 0;
		return SNAP_RENEW;
	}
	return SNAP_TAKE;
}

/*
 * The switch, with writers held for writing and the file system frozen:
 * the session takes the change map the device's automap session gathered
 * since its last snapshot and the automap session goes on with an empty
 * one; writes from here on are held back by the hook.
 */
static void snapSwitch(Backup *b, AutoMapSession *ams)
{
	/* Without an automap session only the state moves; with one, the two change maps swap their
	   page arrays rather than copy bits, and the locks are taken automap session, session map,
	   automap map, and released in reverse. */
	unsigned long amsFlags, mapFlags, amsMapFlags;
	struct page **pages;

	if (!ams) {
		b->state = QU_STATE_SNAPSHOT;
		return;
	}
	amsFlags = waitForAMSUsers(ams, 0);
	if (ams->state == 1) {
		mapFlags = waitForBlockMapUsers(&b->blockMap, 1);
		amsMapFlags = waitForBlockMapUsers(&ams->map, 1);
		pages = b->blockMap.map;
		/* The sizes agree: the session's map was made with ams->map.size, which __snapChoice
		   checked against numBlocks, so each side receives a map of its own size. */
		b->blockMap.map = ams->map.map;
		ams->map.map = pages;
		zovWriterEnd(&ams->map.usersLock, amsMapFlags);
		zovWriterEnd(&b->blockMap.usersLock, mapFlags);
	} else {
		/* A new or renewed automap session has no changes to hand over; from this snapshot it
		   counts as in sync, so the next snapshot can take its map. */
		ams->state = 1;
	}
	b->state = QU_STATE_SNAPSHOT;
	zovWriterEnd(&ams->usersLock, amsFlags);
}

int ioctlSnapShot(Backup *b, AMSessionKey __user *ukey, u32 len)
{
	AMSessionKey key;
	AutoMapSession *ams;
	struct block_device *bdev = b->diskInfo.bdev;
	struct super_block *sb;
	struct timespec t0, t1, t2;
	int slot, choice, ret = 0;
	u32 pages;

	down(&b->bSem);
	if (b->state != QU_STATE_STARTED) {
		ret = QU_ERR_INVALID;
		goto out;
	}
	if (b->blockMap.map) {
		/* Left by an attempt that failed after taking the change map's size. */
		closeBlockMap(&b->blockMap, &pages);
		zovUncountPages(b, pages);
	}
	/* Zeroed first so a key shorter than the record compares with zeros in its tail. */
	memset(&key, 0, sizeof(key));
	if (copy_from_user(&key, ukey, min_t(u32, len, sizeof(key)))) {
		printk(KERN_ERR "%s: copy from user space %s\n", __FUNCTION__, "failed");
		ret = QU_ERR_COPY_FROM_USER;
		goto out;
	}
	slot = amListSlot(b->diskInfo.kdev);

	zovReaderStart(&amListUsers, &amListUsersLock);
	ams = slot < 0 ? NULL : amList[slot];
	choice = __snapChoice(b, ams, &key, slot);
	if (choice == SNAP_MISMATCH) {
		zovReaderEnd(&amListUsers);
		printk(KERN_ERR "%s: session key mismatch%s", __FUNCTION__, "\n");
		goto out;
	}
	if (choice == SNAP_NEW || choice == SNAP_DROP || choice == SNAP_RENEW) {
		/* Creating or destroying an entry takes the table's writer turn: not as its reader. */
		zovReaderEnd(&amListUsers);
		/* DROP and RENEW close the existing automap session; NEW and RENEW then make one. */
		if (choice != SNAP_NEW)
			closeAMS(b);
		if (choice != SNAP_DROP) {
			ret = newAMS(b, NULL);
			if (ret) {
				printk(KERN_ERR "%s: new automap failed%s", __FUNCTION__, "\n");
				goto out;
			}
		}
		/* Taken again before the entry is read a second time, since closeAMS and newAMS changed
		   it. */
		zovReaderStart(&amListUsers, &amListUsersLock);
	}
	/* Held as a reader up to the switch: no one can destroy the automap session meanwhile. */
	ams = slot < 0 ? NULL : amList[slot];
	if (choice == SNAP_TAKE) {
		/* An empty map of the automap session's size, which snapSwitch will hand to the automap
		   session in exchange for its gathered one. */
		ret = newBlockMap(&b->blockMap, ams->map.size, NULL, 1, &pages);
		if (ret) {
			zovReaderEnd(&amListUsers);
			printk(KERN_ERR "%s: failed to create new device map%s", __FUNCTION__, "\n");
			goto out;
		}
		zovCountPages(b, pages);
	}
	if (ams) {
		/* Each snapshot gives the automap session a fresh random key; the next snapshot takes its
		   map only when the caller presents that key, and answers SNAP_MISMATCH otherwise. */
		zovReaderStart(&ams->users, &ams->usersLock);
		memset(ams->sessionKey.key, 0xFF, QUILLAN_KEY_LEN);
		get_random_bytes(ams->sessionKey.key, QUILLAN_KEY_LEN);
		zovReaderEnd(&ams->users);
	}
	/* The hook is installed before the freeze, so from the switch on no write reaches the device
	   without passing it. */
	if (setMRF(b, zovMRF)) {
		zovReaderEnd(&amListUsers);
		printk(KERN_ERR "%s: device major=%d minor=%d not valid\n", __FUNCTION__, MAJOR(b->diskInfo.kdev),
		       MINOR(b->diskInfo.kdev));
		ret = QU_ERR_INVALID;
		goto out;
	}
	printk(KERN_ERR "%s: Going to freez: %d.%d\n", __FUNCTION__, MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
	t0 = current_kernel_time();
	/* freeze_bdev flushes the file system and holds new writes until thaw_bdev; it returns the
	   super block that thaw_bdev needs. */
	sb = freeze_bdev(bdev);
	t1 = current_kernel_time();
	if (!sb) {
		thaw_bdev(bdev, NULL);
		zovReaderEnd(&amListUsers);
		printk(KERN_ERR "%s: freeze_bdev could not freeze the device.%s", __FUNCTION__, "\n");
		ret = QU_ERR_INVALID;
		goto out;
	}
	/* Holding writers for writing waits out every hook deciding on a request, so each request sees
	   either the old state and maps or the new ones. */
	down_write(&b->writers);
	snapSwitch(b, ams);
	up_write(&b->writers);
	zovReaderEnd(&amListUsers);
	thaw_bdev(bdev, sb);
	t2 = current_kernel_time();
	/* eTimeToFreeze covers the freeze alone; eTimeFrozen runs from the start of the freeze to
	   after the thaw. */
	b->eTimeToFreeze = calcTimeDiff(t0, t1);
	b->eTimeFrozen = calcTimeDiff(t0, t2);
out:
	up(&b->bSem);
	return ret;
}

/* Moves the state on unless a failure was recorded meanwhile: 1 when it moved. */
static int switchState(Backup *b, u32 from, u32 to)
{
	return cmpxchg(&b->state, from, to) == from;
}

int ioctlLoadBlockMap(Backup *b, UserBlockMap *ubm)
{
	int ret;
	u32 pages;

	down(&b->bSem);
	/* Accepted once per snapshot: the state moves from SNAPSHOT to LOADING_MAP, so a second call
	   finds LOADING_MAP or later and is refused. */
	if (!switchState(b, QU_STATE_SNAPSHOT, QU_STATE_LOADING_MAP)) {
		printk(KERN_ERR "%s: backup error snapshot not %s\n", __FUNCTION__, "complete");
		ret = QU_ERR_INVALID;
		goto out;
	}
	if (b->blockMap.map) {
		/* The change map of the snapshot, not fetched. */
		closeBlockMap(&b->blockMap, &pages);
		zovUncountPages(b, pages);
	}
	ret = newBlockMap(&b->blockMap, ubm->mapLen, ubm->map, 0, &pages);
	if (ret) {
		printk(KERN_ERR "%s: error creating map of size=%u\n", "newBUBlockMap", ubm->mapLen);
		/* A failure leaves MAP_ERROR unless another state was recorded meanwhile, in which case
		   that state stays. */
		switchState(b, QU_STATE_LOADING_MAP, QU_STATE_MAP_ERROR);
		printk(KERN_ERR "%s: backup error failed to load device map%s", __FUNCTION__, "\n");
		goto out;
	}
	zovCountPages(b, pages);
	down_write(&b->writers);
	/* MAP_LOADED is set under writers so no hook is still deciding with the old state; the cache
	   is cleaned only once every request can see the new one. */
	switchState(b, QU_STATE_LOADING_MAP, QU_STATE_MAP_LOADED);
	up_write(&b->writers);
	cleanUpCache(b);
out:
	up(&b->bSem);
	return ret;
}

/*
 * The hook of the device's queue when the session ends: the automap-only
 * hook while a device of the queue still tracks its changes, else none.
 */
static void closeHook(Backup *b, u32 state)
{
	/* With the device's automap session in sync, the queue keeps the automap-only hook; a session
	   that never started leaves the queue as it is; otherwise the automap-only hook stays while
	   countQueueAMS reports more than one, else the queue's hook is removed. A failed setMRF marks
	   the device's automap session with errorAMSDEV and falls through. */
	struct request_queue *q = getRequestQueue(b);
	AutoMapSession *ams;
	int inSync;

	zovReaderStart(&amListUsers, &amListUsersLock);
	ams = __amsOf(b->diskInfo.kdev);
	inSync = ams && ams->state == 1;
	zovReaderEnd(&amListUsers);
	if (inSync) {
		if (setMRF(b, zovAMRF) == 0)
			return;
		errorAMSDEV(b->diskInfo.kdev);
	}
	if (state == QU_STATE_OPEN)
		return;
	if (countQueueAMS(q) > 1) {
		if (setMRF(b, zovAMRF) == 0)
			return;
		errorAMSDEV(b->diskInfo.kdev);
	}
	unsetQueueMRFAMS(q);
}

void closeBackup(Backup *b)
{
	Stats st;
	u32 state, pages;
	int slot;

	/* bSem keeps every ioctl of this session out while it is torn down; writers keeps every hook
	   out while the hook and the state change. */
	down(&b->bSem);
	down_write(&b->writers);
	state = b->state;
	if (b->diskInfo.bdev)
		closeHook(b, state);
	/* From here the hook and kbackupd leave the session alone. */
	if (state <= QU_STATE_MAP_LOADED)
		b->state = QU_STATE_ENDING;
	/*
	 * writers is released before the queued requests are waited for, not
	 * after.  The hook queues a request only in the states SNAPSHOT to
	 * MAP_LOADED, and it decides under writers: once the state set above
	 * is seen (ENDING, or a failure state), nothing more joins the FIFO
	 * and the wait only sees it shrink.  Holding writers through the wait
	 * would stall every request to the device in the hook, for as long as
	 * kbackupd takes to serve the FIFO, and gain nothing.
	 */
	up_write(&b->writers);

	/* Freeing must wait for the queued requests, the withdrawal of activeSession and the end of
	   the work queue, since each of these can still use the session's maps and caches. */
	waitForMRs(b);
	/* Waits out every hook still deciding on a request of this session. */
	down_write(&activeSessionUsers);
	if (activeSession == b)
		activeSession = NULL;
	up_write(&activeSessionUsers);
	killWorkQueue(b);

	for (slot = 0; slot < QUILLAN_MAX_REGIONS; slot++)
		freeMMPages(b, slot);
	freeMMBRs(b);
	closeBRCache(b);
	closeCache(b);
	closeDiskInfo(&b->diskInfo);
	if (b->blockMap.map) {
		closeBlockMap(&b->blockMap, &pages);
		zovUncountPages(b, pages);
	}
	if (b->cacheMap.map) {
		closeBlockMap(&b->cacheMap, &pages);
		zovUncountPages(b, pages);
	}
	freeBlockTable(b);
	/* A session that never started prints no statistics. */
	if (state != QU_STATE_OPEN) {
		setStats(b, &st);
		printStats(&st);
		printk(KERN_INFO "%s: backup finished device major=%d minor=%d\n", __FUNCTION__,
		       MAJOR(b->diskInfo.kdev), MINOR(b->diskInfo.kdev));
	}
	up(&b->bSem);
	/* The claim on busy is given back only after everything is freed, so another backup can start
	   only once this one is gone. */
	releaseBusy(b);
	kfree(b);
}

/* ==== statistics ========================================================================== */

void setStats(Backup *b, Stats *s)
{
	/* Zeroed first, so driverVerMinor2 and any unset field read 0; every counter is one atomic
	   read, not a consistent set. */
	memset(s, 0, sizeof(*s));
	s->driverVerMajor = ZOV_VERSION_MAJOR;
	s->driverVerMinor = ZOV_VERSION_MINOR;
	s->major = MAJOR(b->diskInfo.kdev);
	s->minor = MINOR(b->diskInfo.kdev);
	s->state = b->state;
	s->partitionStart = (u32)b->diskInfo.partitionStart;
	s->blockSize = b->diskInfo.blockSize;
	s->blocksPerPage = (s32)b->diskInfo.blocksPerPage;
	s->partitionSizeKB = (u32)b->diskInfo.partitionSizeKB;
	s->numBlocks = (u32)b->diskInfo.numBlocks;
	s->maxVMPages = b->maxVMPages;
	s->vmPages = getVMAPageCount(b);
	s->maxCacheBlocks = b->maxCacheBlocks;
	s->curAllocAMPages = atomic_read(&curAllocAMPages);
	s->totalAllocPages = atomic_read(&b->totalAllocPages);
	s->curAllocPages = atomic_read(&b->curAllocPages);
	s->totalAllocBRs = atomic_read(&b->totalAllocBRs);
	s->curAllocBRs = atomic_read(&b->curAllocBRs);
	s->totalAllocCPs = atomic_read(&b->totalAllocCPs);
	s->curAllocCPs = atomic_read(&b->curAllocCPs);
	s->peakAllocCPs = atomic_read(&b->peakAllocCPs);
	s->totalCBs = atomic_read(&b->totalCBs);
	s->curCBs = atomic_read(&b->curCBs);
	s->totalReadBlocks = atomic_read(&b->totalReadBlocks);
	s->totalReadCBs = atomic_read(&b->totalReadCBs);
	s->totalCleanedCBs = atomic_read(&b->totalCleanedCBs);
	s->ioctlCount = atomic_read(&b->ioctlCount);
	s->eTimeToFreeze = b->eTimeToFreeze;
	s->eTimeFrozen = b->eTimeFrozen;
}

void printStats(const Stats *s)
{
	/* Prints every field except the driver version. */
	const char *f = "printStats";

	printk(KERN_INFO "%s: device: major(%u) minor(%u)\n", f, s->major, s->minor);
	printk(KERN_INFO "%s: state: %u\n", f, s->state);
	printk(KERN_INFO "%s: block size: %i\n", f, s->blockSize);
	printk(KERN_INFO "%s: partition size (KB): %u\n", f, s->partitionSizeKB);
	printk(KERN_INFO "%s: file system size (blocks): %u\n", f, s->numBlocks);
	printk(KERN_INFO "%s: pages allocated for write journal: %d\n", f, s->curAllocAMPages);
	printk(KERN_INFO "%s: max cache size in blocks: %i\n", f, (int)s->maxCacheBlocks);
	printk(KERN_INFO "%s: total pages allocated: %d\n", f, s->totalAllocPages);
	printk(KERN_INFO "%s: current pages allocated: %d\n", f, s->curAllocPages);
	printk(KERN_INFO "%s: total Block Requests allocated: %d\n", f, s->totalAllocBRs);
	printk(KERN_INFO "%s: current Block Requests allocated: %d\n", f, s->curAllocBRs);
	printk(KERN_INFO "%s: total cached blocks: %d\n", f, s->totalAllocCPs);
	printk(KERN_INFO "%s: current cached blocks: %d\n", f, s->curAllocCPs);
	printk(KERN_INFO "%s: peak cached blocks: %d\n", f, s->peakAllocCPs);
	printk(KERN_INFO "%s: total block cache data structures: %d\n", f, s->totalCBs);
	printk(KERN_INFO "%s: current block cache data structures: %d\n", f, s->curCBs);
	printk(KERN_INFO "%s: total reads from disk: %d\n", f, s->totalReadBlocks);
	printk(KERN_INFO "%s: total reads from cache: %d\n", f, s->totalReadCBs);
	printk(KERN_INFO "%s: blocks cleaned from cache: %d\n", f, s->totalCleanedCBs);
	printk(KERN_INFO "%s: partition start (sector): %u\n", f, s->partitionStart);
	printk(KERN_INFO "%s: blocks per page: %i\n", f, s->blocksPerPage);
	printk(KERN_INFO "%s: max buffer size in pages: %i\n", f, s->maxVMPages);
	printk(KERN_INFO "%s: buffer pages allocated: %i\n", f, s->vmPages);
	printk(KERN_INFO "%s: commands processed: %d\n", f, s->ioctlCount);
	printk(KERN_INFO "%s: time to freeze in seconds: %d.%09d\n", f, (int)s->eTimeToFreeze.tv_sec,
	       (int)s->eTimeToFreeze.tv_nsec);
	printk(KERN_INFO "%s: time frozen in seconds: %d.%09d\n", f, (int)s->eTimeFrozen.tv_sec,
	       (int)s->eTimeFrozen.tv_nsec);
}

/* ==== the device: regions, file operations, the module =========================================== */

static void zovVMopen(struct vm_area_struct *vma)
{
}

static void zovVMclose(struct vm_area_struct *vma)
{
	Backup *b;
	int slot;

	/* A mapping with no session behind it is left alone; one that fills no slot (a copy a forked
	   child inherited) frees nothing. */
	if (!vma->vm_file || !(b = vma->vm_file->private_data))
		return;
	down(&b->bSem);
	slot = findVMA(b, vma);
	/* Unmapping a region frees its pages and reopens its slot for a later mmap. */
	if (slot >= 0)
		freeMMPages(b, slot);
	up(&b->bSem);
}

/* The region page at address, with a reference for the mapping; none gives a bus error. */
static struct page *zovSupplyPage(struct vm_area_struct *vma, unsigned long address)
{
	Backup *b;
	unsigned long index;
	struct page *page;
	int slot;

	if (!vma->vm_file || !(b = vma->vm_file->private_data)) {
		printk(KERN_WARNING "%s: vma does not have associated backup%s", "zovVMnopage", "\n");
		return NULL;
	}
	slot = findVMA(b, vma);
	if (slot < 0) {
		/* A copy of the first region that a forked child inherited. */
		if (!b->vmAreas[0].vmPages) {
			printk(KERN_ERR "%s: vma is not found in associated backup%s", "zovVMnopage", "\n");
			return NULL;
		}
		slot = 0;
	}
	/* Example: with 4096-byte pages, an address 3*4096 + 100 bytes into the mapping gives index 3. */
	index = (address - vma->vm_start) >> PAGE_SHIFT;
	if (index >= (unsigned long)b->vmAreas[slot].vmPages) {
		printk(KERN_WARNING "%s: Bad vm address%s", "zovVMnopage", "\n");
		return NULL;
	}
	page = b->vmAreas[slot].mmPages[index];
	/* The reference belongs to the page table; the region's own reference is dropped by
	   freeMMPages. */
	get_page(page);
	return page;
}

#if ZOV_VM_FAULT
static int zovVMfault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = zovSupplyPage(vma, (unsigned long)vmf->virtual_address);

	/* A NULL page from zovSupplyPage becomes a bus error for the faulting task. */
	if (!page)
		return VM_FAULT_SIGBUS;
	vmf->page = page;
	return VM_FAULT_MINOR;
}
#else
static struct page *zovVMnopage(struct vm_area_struct *vma, unsigned long address, int *type)
{
	struct page *page = zovSupplyPage(vma, address);

	if (!page)
		return NOPAGE_SIGBUS;
	/* type may be NULL; the fault is reported as minor, no disk read being needed. */
	if (type)
		*type = VM_FAULT_MINOR;
	return page;
}
#endif

/* open does nothing, so a forked child's copy of a mapping is not recorded in any slot. */
static struct vm_operations_struct zovVMOps = {
	.open = zovVMopen,
	.close = zovVMclose,
#if ZOV_VM_FAULT
	.fault = zovVMfault,
#else
	.nopage = zovVMnopage,
#endif
};

/* The driver's codes as the errors the kernel wants from open and mmap. */
static int zovErrno(int code)
{
	/* Example: QU_ERR_NO_MEMORY gives -ENOMEM, QU_ERR_BLOCK_SIZE gives -EBUSY, and any code not
	   listed gives -EINVAL. */
	switch (code) {
	case QU_ERR_NOT_INITIALISED:
		return -ENODEV;
	case QU_ERR_BLOCK_SIZE:
		return -EBUSY;
	case QU_ERR_NO_MEMORY:
		return -ENOMEM;
	}
	return -EINVAL;
}

static int zovMMAP(struct file *file, struct vm_area_struct *vma)
{
	Backup *b = file->private_data;
	BackupVMA *r;
	unsigned long pages;
	int slot, i, ret = QU_ERR_INVALID;

	if (!b)
		return zovErrno(QU_ERR_INVALID);
	/* Among these three flags only VM_READ may be set: a shared or writable mapping is refused
	   before bSem is taken. */
	if ((vma->vm_flags & (VM_READ | VM_WRITE | VM_SHARED)) != VM_READ)
		return zovErrno(QU_ERR_INVALID);
	down(&b->bSem);
	/* A region needs a started session and offset 0. */
	if (b->state < QU_STATE_STARTED || vma->vm_pgoff != 0)
		goto out;
	slot = maxBVMAs(b);
	if (slot < 0)
		goto out;
	/* Example: a 64 KB mapping on 4096-byte pages needs 16 pages, and must lie between 1 and
	   maxVMPages pages. */
	pages = (vma->vm_end - vma->vm_start) / PAGE_SIZE;
	if (pages < 1 || pages > (unsigned long)b->maxVMPages)
		goto out;
	r = &b->vmAreas[slot];
	for (i = 0; i < (int)pages; i++) {
		struct page *page = alloc_page(GFP_KERNEL);

		if (!page) {
			/* vmPages is set to the pages allocated so far, so freeMMPages frees only those. */
			r->vmPages = i;
			freeMMPages(b, slot);
			ret = QU_ERR_NO_MEMORY;
			goto out;
		}
		/* No stale kernel memory reaches user space. */
		memset(page_address(page), 0, PAGE_SIZE);
		r->mmPages[i] = page;
		zovCountPages(b, 1);
	}
	r->vmPages = (int)pages;
	r->vma = vma;
	/* Nothing is mapped now; each page is supplied on its first fault through zovVMOps. */
	vma->vm_ops = &zovVMOps;
	ret = 0;
out:
	up(&b->bSem);
	return ret ? zovErrno(ret) : 0;
}

static int zovOpen(struct inode *inode, struct file *file)
{
	Backup *b;

	/* The driver snapshots and reads any block device: administrators only. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (initDone != 1)
		return zovErrno(QU_ERR_NOT_INITIALISED);
	/* Each open owns one session, kept in private_data until release, and one module reference;
	   when the reference is refused the session is freed and open fails with -EBUSY. */
	b = newBackup();
	if (!b)
		return zovErrno(QU_ERR_NO_MEMORY);
	file->private_data = b;
	if (!zovModGet()) {
		file->private_data = NULL;
		kfree(b);
		return zovErrno(QU_ERR_BLOCK_SIZE);
	}
	return 0;
}

static int zovRelease(struct inode *inode, struct file *file)
{
	Backup *b = file->private_data;

	if (!b)
		return QU_ERR_INVALID;
	/* The session is detached before it is closed; the module reference is dropped last, after
	   closeBackup has run. */
	file->private_data = NULL;
	closeBackup(b);
	zovModPut();
	return 0;
}

static ssize_t zovRead(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	/* Read, write and poll report nothing: data moves through ioctl and the regions. */
	return 0;
}

static ssize_t zovWrite(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	return 0;
}

static unsigned int zovPoll(struct file *file, struct poll_table_struct *wait)
{
	return 0;
}

/* doUnload: every change map goes. */
static int zovShutdown(void)
{
	if (zovCheckModUse())
		return -1;
	/* Every automap session is closed, with its change map. */
	closeAllAMS();
	return 0;
}

static int zovPutVersion(unsigned long arg, int version)
{
	/* The version goes to user space as an int at the address in arg. */
	if (copy_to_user((int __user *)arg, &version, sizeof(version))) {
		printk(KERN_ERR "%s: copy to user space %s\n", "zovIOCTL", "failed");
		return QU_ERR_COPY_TO_USER;
	}
	return 0;
}

/* Copies a command's record in; 0 or 6. */
#define COPY_IN(rec, arg) (copy_from_user(&(rec), (void __user *)(arg), sizeof(rec)) ? QU_ERR_COPY_FROM_USER : 0)

/* Each command copies its argument record into one member of the union, the only one live in that
   call, and passes its fields to the handler; LoadBlockMap and GetAutoMap also copy the
   UserBlockMap their record points to. Returns the driver's own codes, not negative errnos. */
static int zovIOCTL(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	union {
		GetBlockSize gbs;
		StartBackup sb;
		SnapShot ss;
		GetState gs;
		GetAutoMapState gams;
		LoadBlockMap lbm;
		GetAutoMap gam;
		DirtyBlock db;
		ReadBlocks rb;
	} r;
	UserBlockMap ubm;
	Backup *b;

	if (initDone != 1)
		return QU_ERR_NOT_INITIALISED;
	b = file->private_data;
	if (!b)
		return QU_ERR_INVALID;
	/* Counts every command on the session, unknown ones included. */
	atomic_inc(&b->ioctlCount);
	switch (cmd) {
	case doGetBlockSize:
		if (COPY_IN(r.gbs, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlGetBlockSize(b, ZOV_MKDEV(r.gbs.major, r.gbs.minor), r.gbs.bs, r.gbs.len);
	case doStartBackup:
		if (COPY_IN(r.sb, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlStartBackup(b, ZOV_MKDEV(r.sb.major, r.sb.minor), r.sb.totalBlocks, r.sb.maxCacheBlocks);
	case doSnapShot:
		if (COPY_IN(r.ss, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlSnapShot(b, r.ss.amsKey, r.ss.len);
	case doGetState:
		if (COPY_IN(r.gs, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlGetState(b, r.gs.s, r.gs.len);
	case doGetAutoMapState:
		if (COPY_IN(r.gams, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlGetAutoMapState(b, r.gams.ams, r.gams.len);
	case doNoLoadFromAutoMap:
		return ioctlNoLoadFromAutoMap(b);
	case doNoStartAutoMap:
		return ioctlNoStartAutoMap(b);
	case doLoadBlockMap:
		if (COPY_IN(r.lbm, arg) || COPY_IN(ubm, r.lbm.bm))
			return QU_ERR_COPY_FROM_USER;
		return ioctlLoadBlockMap(b, &ubm);
	case doGetAutoMap:
		if (COPY_IN(r.gam, arg) || COPY_IN(ubm, r.gam.bm))
			return QU_ERR_COPY_FROM_USER;
		return ioctlGetAutoMap(b, &ubm);
	case doGetDirtyBlock:
		if (COPY_IN(r.db, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlGetDirtyBlock(b, r.db.blockNum);
	case doReadBlocks:
		if (COPY_IN(r.rb, arg))
			return QU_ERR_COPY_FROM_USER;
		return ioctlReadBlocks(b, r.rb.startBlockNum, r.rb.numBlocks, r.rb.data);
	case doGetVersionMajor:
		return zovPutVersion(arg, ZOV_VERSION_MAJOR);
	case doGetVersionMinor:
		return zovPutVersion(arg, ZOV_VERSION_MINOR);
	case doSync:
		return ioctlSync(b);
	case doUnload:
		return zovShutdown();
	case doShutdown:
		return QU_ERR_BLOCK_SIZE;
	}
	printk(KERN_ERR "%s: ioctl command not found%s", __FUNCTION__, "\n");
	return QU_ERR_UNKNOWN_COMMAND;
}

static struct file_operations zovFileOps = {
	.read = zovRead,
	.write = zovWrite,
	.poll = zovPoll,
	.ioctl = zovIOCTL,
	.mmap = zovMMAP,
	.open = zovOpen,
	.release = zovRelease,
};

/* Order matters: automap sessions go first, then every queue gets its own function back and hooks
   still running are waited out, so no request can enter module code once the device is
   unregistered. */
static int zovUnload(void)
{
	if (zovCheckModUse())
		return -1;
	closeAllAMS();
	/* Whatever their devices' maps did, no queue may keep a hook into this module. */
	restoreAllQueues();
	waitForHooks();
	zovModUnregister(QUILLAN_MAJOR, QUILLAN_MODULE);
	/* Calls still reaching ioctl from here on are refused with QU_ERR_NOT_INITIALISED. */
	initDone = 0;
	printk(KERN_INFO "%s: quillan version %d.%d.%d build %d ready to be unloaded\n", __FUNCTION__,
	       ZOV_VERSION_MAJOR, ZOV_VERSION_MINOR, ZOV_VERSION_MINOR2, ZOV_BUILD);
	return 0;
}

static int __init zovInit(void)
{
	int err;

	/* Set up before the device is registered, as calls can arrive as soon as it is. */
	sema_init(&signalThread, 1);
	err = zovModRegister(QUILLAN_MAJOR, QUILLAN_MODULE, &zovFileOps);
	if (err < 0) {
		printk(KERN_INFO "%s: quillan version %d.%d.%d build %d %s\n", __FUNCTION__, ZOV_VERSION_MAJOR,
		       ZOV_VERSION_MINOR, ZOV_VERSION_MINOR2, ZOV_BUILD, "load FAILED");
		return err;
	}
	/* Set only after registration succeeded, so open and ioctl work only on a loaded module. */
	initDone = 1;
	printk(KERN_INFO "%s: quillan version %d.%d.%d build %d %s\n", __FUNCTION__, ZOV_VERSION_MAJOR,
	       ZOV_VERSION_MINOR, ZOV_VERSION_MINOR2, ZOV_BUILD, "loaded");
	return 0;
}

static void __exit zovExit(void)
{
	zovUnload();
	printk(KERN_INFO "%s: quillan version %d.%d.%d build %d exiting\n", __FUNCTION__, ZOV_VERSION_MAJOR,
	       ZOV_VERSION_MINOR, ZOV_VERSION_MINOR2, ZOV_BUILD);
}

module_init(zovInit);
module_exit(zovExit);

/* Uses its own DiskInfo, not the session's, so any device with a mounted file system can be asked
   at any time; on failure nothing is copied and the code is returned. */
int ioctlGetBlockSize(Backup *b, dev_t kdev, BlockSize __user *ubs, u32 len)
{
	BlockSize bs;
	DiskInfo di;
	int ret;

	bs.major = MAJOR(kdev);
	bs.minor = MINOR(kdev);
	bs.blockSize = -1;
	bs.partitionSizeKB = 0;
	memset(&di, 0, sizeof(di));
	ret = getDiskInfo(&di, kdev);
	if (ret)
		return ret;
	bs.blockSize = di.blockSize;
	bs.partitionSizeKB = (u32)di.partitionSizeKB;
	closeDiskInfo(&di);
	return copyOut(ubs, &bs, len, sizeof(bs));
}

int ioctlGetStats(Backup *b, void __user *data, u32 len)
{
	/* Filled under bSem and copied out after bSem is released. */
	Stats *s = kmalloc(sizeof(*s), GFP_KERNEL);
	int ret;

	if (!s)
		return QU_ERR_NO_MEMORY;
	down(&b->bSem);
	setStats(b, s);
	up(&b->bSem);
	ret = copyOut(data, s, len, sizeof(*s));
	kfree(s);
	return ret;
}
