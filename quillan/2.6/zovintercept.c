/*
 * zovintercept: how the driver sees the writes to a device: counted users,
 * block bitmaps, the change maps of devices (automap sessions), the
 * partition and blocks of a request, the hooked-queue list, the requests
 * held back for kbackupd and the two make-request hooks.  The
 * copy-on-write cache that serves the held-back requests is zovcache.c.
 *
 * Log lines start with the kernel level and the name of the reporting
 * function; where a format ends in "%s" it is given "\n".
 */
#include "zov-2.6.h"
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/vmalloc.h>
#include <linux/highmem.h>
#include <linux/list.h>
#include <asm/uaccess.h>

/* ==== counted users ================================================================ */

void zovReaderStart(atomic_t *users, spinlock_t *lock)
{
	unsigned long flags;

	spin_lock_irqsave(lock, flags);
	atomic_inc(users);
	spin_unlock_irqrestore(lock, flags);
}

void zovReaderEnd(atomic_t *users)
{
	atomic_dec(users);
}

unsigned long zovWriterStart(atomic_t *users, spinlock_t *lock, int nested)
{
	unsigned long flags;

	for (;;) {
		spin_lock_irqsave(lock, flags);
		if (atomic_dec_and_test(users)) {
			/* No reader: keep the lock for the whole change. */
			atomic_inc(users);
			return flags;
		}
		atomic_inc(users);
		spin_unlock_irqrestore(lock, flags);
		/* Inside another writer's turn we hold its spinlock: never sleep. */
		if (nested)
			cpu_relax();
		else
			yield();
	}
}

void zovWriterEnd(spinlock_t *lock, unsigned long flags)
{
	spin_unlock_irqrestore(lock, flags);
}

/* ==== block bitmaps ================================================================= */

/* One place initialises the locks of every map, so they are one lock class. */
void initBlockMapLocks(BlockMap *m)
{
	atomic_set(&m->users, 1);
	spin_lock_init(&m->usersLock);
	sema_init(&m->sem, 1);
}

static u32 mapBytes(u32 bits)
{
	return bits / 8 + ((bits & 7) != 0);
}

static u32 mapPages(u32 bytes)
{
	return bytes / ZOV_MAP_PAGE_BYTES + ((bytes % ZOV_MAP_PAGE_BYTES) != 0);
}

/* The bytes of page i that belong to the map. */
static u32 mapChunk(BlockMap *m, u32 i)
{
	u32 pages = mapPages(m->numBytes);

	if (i == pages - 1 && m->numBytes % ZOV_MAP_PAGE_BYTES)
		return m->numBytes % ZOV_MAP_PAGE_BYTES;
	return ZOV_MAP_PAGE_BYTES;
}

int newBlockMap(BlockMap *m, u32 bits, const unsigned char __user *data, int fill, u32 *pages)
{
	u32 npages, i;

	if (bits + 7 <= 7) {
		printk(KERN_ERR "%s: block size size=%u invalid\n", "newBlockMap", bits);
		return QU_ERR_INVALID;
	}
	memset(m, 0, sizeof(*m));
	initBlockMapLocks(m);
	npages = mapPages(mapBytes(bits));
	m->map = vmalloc(npages * sizeof(struct page *));
	if (!m->map) {
		printk(KERN_ERR "%s: failed allocating (%d) bytes of memory for block map page array\n",
		       "newBlockMap", (int)(npages * sizeof(struct page *)));
		return QU_ERR_NO_MEMORY;
	}
	memset(m->map, 0, npages * sizeof(struct page *));
	m->size = bits;
	m->numBytes = mapBytes(bits);
	for (i = 0; i < npages; i++) {
		u32 chunk = mapChunk(m, i);
		char *addr;

		m->map[i] = alloc_page(GFP_HIGHUSER);
		if (!m->map[i]) {
			printk(KERN_ERR "%s: failed allocating page number (%d) for block map\n", "newBlockMap", (int)i);
			printk(KERN_ERR "%s: Out of Memory Error.%s", "newBlockMap", "\n");
			closeBlockMap(m, NULL);
			return QU_ERR_NO_MEMORY;
		}
		addr = kmap(m->map[i]);
		if (chunk < PAGE_SIZE)
			memset(addr + chunk, 0, PAGE_SIZE - chunk);
		if (data) {
			if (copy_from_user(addr, data + (unsigned long)i * ZOV_MAP_PAGE_BYTES, chunk)) {
				kunmap(m->map[i]);
				printk(KERN_ERR "%s: copy to user space failed data=%p bytesCopied=%d bytesInMap=%d\n",
				       "newBlockMap", data + (unsigned long)i * ZOV_MAP_PAGE_BYTES, (int)chunk,
				       (int)m->numBytes);
				printk(KERN_ERR "%s: Out of Memory Error.%s", "newBlockMap", "\n");
				closeBlockMap(m, NULL);
				return QU_ERR_COPY_FROM_USER;
			}
		} else {
			memset(addr, fill == 1 ? 0x00 : 0xFF, chunk);
		}
		kunmap(m->map[i]);
	}
	if (pages)
		*pages = npages;
	return 0;
}

void closeBlockMap(BlockMap *m, u32 *pages)
{
	u32 npages = mapPages(mapBytes(m->size)), i;

	if (pages)
		*pages = 0;
	if (!m->map)
		return;
	for (i = 0; i < npages; i++)
		if (m->map[i])
			__free_page(m->map[i]);
	vfree(m->map);
	m->map = NULL;
	m->size = 0;
	m->numBytes = 0;
	if (pages)
		*pages = npages;
}

u32 numPagesInBlockMap(BlockMap *m)
{
	return mapPages(m->numBytes);
}

unsigned long waitForBlockMapUsers(BlockMap *m, int nested)
{
	return zovWriterStart(&m->users, &m->usersLock, nested);
}

/* What the bit operations share: 1 when n lies in the map (and runs op), else 0. */
#define MAP_SET 0
#define MAP_CLEAR 1
#define MAP_TEST 2

static int mapBitOp(BlockMap *m, u32 n, int op, int *was)
{
	int inside = 0;

	zovReaderStart(&m->users, &m->usersLock);
	if (m->map && n < m->size) {
		unsigned long *word;

		inside = 1;
		down(&m->sem);
		word = kmap(m->map[n >> ZOV_MAP_PAGE_SHIFT]);
		if (op == MAP_SET)
			set_bit(n & ZOV_MAP_BIT_MASK, word);
		else if (op == MAP_CLEAR)
			clear_bit(n & ZOV_MAP_BIT_MASK, word);
		else
			*was = test_bit(n & ZOV_MAP_BIT_MASK, word);
		kunmap(m->map[n >> ZOV_MAP_PAGE_SHIFT]);
		up(&m->sem);
	}
	zovReaderEnd(&m->users);
	return inside;
}

u32 setBlock(BlockMap *m, u32 n)
{
	return mapBitOp(m, n, MAP_SET, NULL) ? 0 : n;
}

int unSetBlock(BlockMap *m, u32 n)
{
	return mapBitOp(m, n, MAP_CLEAR, NULL) ? 0 : 1;
}

int blockInMap(BlockMap *m, u32 n)
{
	int set = 0;

	mapBitOp(m, n, MAP_TEST, &set);
	return set;
}

int copyBlockMapToUser(BlockMap *m, unsigned char __user *data)
{
	u32 i, npages = mapPages(m->numBytes);

	for (i = 0; i < npages; i++) {
		u32 chunk = mapChunk(m, i);
		unsigned char __user *to = data + (unsigned long)i * ZOV_MAP_PAGE_BYTES;
		unsigned long left;

		left = copy_to_user(to, kmap(m->map[i]), chunk);
		kunmap(m->map[i]);
		if (left) {
			printk(KERN_ERR "%s: copy to user space failed data=%p bytesCopied=%d bytesInMap=%d\n",
			       "ioctlGetAutoMap", to, (int)chunk, (int)m->numBytes);
			return QU_ERR_COPY_TO_USER;
		}
	}
	return 0;
}

/* ==== automap sessions =============================================================== */

AutoMapSession *amList[AMLIST_SLOTS];
atomic_t amListUsers = ATOMIC_INIT(1);
ZOV_DEFINE_SPINLOCK(amListUsersLock);
atomic_t curAllocAMPages = ATOMIC_INIT(0);

int amListSlot(dev_t kdev)
{
	if (MAJOR(kdev) > 255 || MINOR(kdev) > 255)
		return -1;
	return (int)(MAJOR(kdev) * 256 + MINOR(kdev));
}

AutoMapSession *__amsOf(dev_t kdev)
{
	int slot = amListSlot(kdev);

	return slot < 0 ? NULL : amList[slot];
}

unsigned long waitForAMListUsers(void)
{
	return zovWriterStart(&amListUsers, &amListUsersLock, 0);
}

unsigned long waitForAMSUsers(AutoMapSession *ams, int nested)
{
	return zovWriterStart(&ams->users, &ams->usersLock, nested);
}

int newAMS(Backup *b, AutoMapSession **out)
{
	AutoMapSession *ams;
	unsigned long flags;
	int slot = amListSlot(b->diskInfo.kdev), ret;
	u32 pages;

	ams = kmalloc(sizeof(*ams), GFP_KERNEL);
	if (!ams)
		return QU_ERR_NO_MEMORY;
	memset(ams, 0, sizeof(*ams));
	ams->diskInfo = b->diskInfo;
	ams->diskInfo.superBlock = NULL;
	ams->state = 0;
	if (ams->diskInfo.blockSize == 0)
		printk(KERN_CRIT "%s: Blocksize set to 0 when making automap%s", "newAMS", "\n");
	/* A device outside the table (major or minor above 255) has no change map. */
	if (ams->diskInfo.blockSize == 0 || slot < 0) {
		kfree(ams);
		return QU_ERR_INVALID;
	}
	ret = newBlockMap(&ams->map, (u32)b->diskInfo.numBlocks, NULL, 1, &pages);
	if (ret) {
		printk(KERN_ERR "%s: failed to create new device map%s", "newAMS", "\n");
		kfree(ams);
		return ret;
	}
	atomic_add(pages, &curAllocAMPages);
	atomic_set(&ams->users, 1);
	spin_lock_init(&ams->usersLock);
	flags = waitForAMListUsers();
	amList[slot] = ams;
	zovWriterEnd(&amListUsersLock, flags);
	if (out)
		*out = ams;
	return 0;
}

void closeAM(AutoMapSession *ams)
{
	unsigned long flags;
	u32 pages;

	unSetMRFDEV(ams);
	/* No hook uses it any more once its readers are gone. */
	flags = waitForAMSUsers(ams, 0);
	zovWriterEnd(&ams->usersLock, flags);
	closeBlockMap(&ams->map, &pages);
	atomic_sub(pages, &curAllocAMPages);
	kfree(ams);
}

/* Takes the session out of its slot. */
static AutoMapSession *removeAMS(int slot)
{
	AutoMapSession *ams;
	unsigned long flags;

	flags = waitForAMListUsers();
	ams = amList[slot];
	amList[slot] = NULL;
	zovWriterEnd(&amListUsersLock, flags);
	return ams;
}

int closeAMS(Backup *b)
{
	int slot = amListSlot(b->diskInfo.kdev);
	AutoMapSession *ams;

	if (slot < 0)
		return QU_ERR_INVALID;
	ams = removeAMS(slot);
	if (!ams)
		return QU_ERR_INVALID;
	closeAM(ams);
	return 0;
}

void closeAllAMS(void)
{
	int slot;

	for (slot = 0; slot < AMLIST_SLOTS; slot++) {
		AutoMapSession *ams = removeAMS(slot);

		if (ams)
			closeAM(ams);
	}
}

void updateAM(unsigned int major, unsigned int minor, struct bio *bio)
{
	AutoMapSession *ams;
	u32 first, last, n;

	if (major > 255 || minor > 255)
		return;
	zovReaderStart(&amListUsers, &amListUsersLock);
	ams = amList[major * 256 + minor];
	if (!ams) {
		zovReaderEnd(&amListUsers);
		return;
	}
	zovReaderStart(&ams->users, &ams->usersLock);
	zovReaderEnd(&amListUsers);
	if (ams->state == 1 && BIOToBlockNumbers(bio, &ams->diskInfo, &first, &last)) {
		for (n = first;; n++) {
			if (setBlock(&ams->map, n)) {
				ams->state = 0;
				printk(KERN_WARNING "%s: device resize detected (block %d in size %d) in automap update, automap not in sync%s",
				       __FUNCTION__, (int)n, (int)ams->map.size, "\n");
			}
			if (n == last)
				break;
		}
	}
	zovReaderEnd(&ams->users);
}

int ioctlGetAutoMapState(Backup *b, AutoMapState __user *uams, u32 len)
{
	AutoMapState s;
	AutoMapSession *ams;

	memset(&s, 0, sizeof(s));
	down(&b->bSem);
	zovReaderStart(&amListUsers, &amListUsersLock);
	ams = __amsOf(b->diskInfo.kdev);
	if (ams) {
		zovReaderStart(&ams->users, &ams->usersLock);
		zovReaderEnd(&amListUsers);
		s.major = MAJOR(ams->diskInfo.kdev);
		s.minor = MINOR(ams->diskInfo.kdev);
		s.state = ams->state;
		s.mapLen = ams->map.size;
		s.mapSize = ams->map.numBytes;
		memcpy(s.amsKey.key, ams->sessionKey.key, QUILLAN_KEY_LEN);
		zovReaderEnd(&ams->users);
	} else {
		zovReaderEnd(&amListUsers);
	}
	up(&b->bSem);
	if (copy_to_user(uams, &s, min_t(u32, len, sizeof(s)))) {
		printk(KERN_ERR "%s: copy to user space %s\n", __FUNCTION__, "failed");
		return QU_ERR_COPY_TO_USER;
	}
	return 0;
}

int ioctlGetAutoMap(Backup *b, UserBlockMap *ubm)
{
	int ret;
	u32 pages;

	down(&b->bSem);
	if (b->state != QU_STATE_SNAPSHOT) {
		printk(KERN_ERR "%s: backup error map not loaded %s", __FUNCTION__, "\n");
		ret = QU_ERR_INVALID;
		goto out;
	}
	zovReaderStart(&b->blockMap.users, &b->blockMap.usersLock);
	if (!b->blockMap.map) {
		printk(KERN_ERR "%s: backup error automap is NULL %s", __FUNCTION__, "\n");
		ret = QU_ERR_INVALID;
	} else if (b->blockMap.size != ubm->mapLen) {
		printk(KERN_ERR "%s: backup error map size mismatch kernel map size=%u user map size=%u\n",
		       __FUNCTION__, b->blockMap.size, ubm->mapLen);
		ret = QU_ERR_INVALID;
	} else {
		ret = copyBlockMapToUser(&b->blockMap, ubm->map);
	}
	zovReaderEnd(&b->blockMap.users);
	if (ret == 0) {
		/* Handed over: the session no longer needs the change map. */
		closeBlockMap(&b->blockMap, &pages);
		zovUncountPages(b, pages);
	}
out:
	up(&b->bSem);
	return ret;
}

/* ==== requests: partitions and blocks ================================================== */

unsigned int BIOToMinor(struct bio *bio)
{
	struct block_device *whole = bio->bi_bdev;
	struct gendisk *disk = whole->bd_disk;
	unsigned int minor = disk->first_minor;
	int p, locked;

	zovLockPartitions(whole, &locked);
	for (p = 1; p < disk->minors; p++) {
		struct hd_struct *part = disk->part[p - 1];

		if (part && bio->bi_sector >= part->start_sect &&
		    bio->bi_sector - part->start_sect < part->nr_sects) {
			minor = disk->first_minor + p;
			break;
		}
	}
	zovUnlockPartitions(whole, locked);
	return minor;
}

/*
 * The partition blocks a request touches, into *first and *last; 0 when
 * it touches none.  The request's last sector is taken from its absolute
 * sectors before the partition's start is subtracted, so a request that
 * begins before the partition and reaches into it covers the partition's
 * sectors from 0 to where it ends, no more; one that ends before the
 * partition touches nothing.  (Counting its whole length from the
 * partition's sector 0 would take in blocks it never writes.)
 */
int BIOToBlockNumbers(struct bio *bio, const DiskInfo *di, u32 *first, u32 *last)
{
	u64 start = bio->bi_sector, end, partStart = di->partitionStart, len = di->partitionLen;
	u64 firstSector, lastSector;

	/* An empty request (a flush or barrier) touches nothing. */
	if (!bio->bi_size)
		return 0;
	end = start + (bio->bi_size + 511) / 512 - 1;
	if (end < partStart)
		return 0;
	firstSector = start > partStart ? start - partStart : 0;
	lastSector = end - partStart;
	if (lastSector >= len)
		lastSector = len ? len - 1 : 0;
	if (firstSector > lastSector)
		return 0;
	*first = (u32)(firstSector >> di->sectorsPerBlockShift);
	*last = (u32)(lastSector >> di->sectorsPerBlockShift);
	return *first <= *last;
}

/* ==== the hooked-queue list =============================================================== */

LIST_HEAD(queueListHead);
atomic_t queueListUsers = ATOMIC_INIT(1);
ZOV_DEFINE_SPINLOCK(queueListUsersLock);
atomic_t hooksInFlight = ATOMIC_INIT(0);

unsigned long waitForQueueListUsers(void)
{
	return zovWriterStart(&queueListUsers, &queueListUsersLock, 0);
}

/* The first entry of the queue; the caller uses the list. */
static QueueList *__findQueue(struct request_queue *q)
{
	QueueList *ql;

	list_for_each_entry(ql, &queueListHead, list)
		if (ql->rQueue == q)
			return ql;
	return NULL;
}

static make_request_fn *readMRF(struct request_queue *q)
{
	make_request_fn *fn;
	unsigned long flags;

	zovLockRequestQueue(q, &flags);
	fn = q->make_request_fn;
	zovUnlockRequestQueue(q, flags);
	return fn;
}

static void writeMRF(struct request_queue *q, make_request_fn *fn)
{
	unsigned long flags;

	zovLockRequestQueue(q, &flags);
	q->make_request_fn = fn;
	zovUnlockRequestQueue(q, flags);
}

int isInDevList(QueueList *ql, dev_t kdev)
{
	DevList *dl;

	list_for_each_entry(dl, &ql->devList, list)
		if (dl->kdev == kdev)
			return 1;
	return 0;
}

void addDevToList(QueueList *ql, DevList *dl)
{
	list_add_tail(&dl->list, &ql->devList);
}

int isInQueueList(struct request_queue *q, dev_t kdev)
{
	QueueList *ql;
	int found = 0;

	if (!q)
		return 0;
	zovReaderStart(&queueListUsers, &queueListUsersLock);
	ql = __findQueue(q);
	if (ql)
		found = isInDevList(ql, kdev);
	zovReaderEnd(&queueListUsers);
	return found;
}

void addQueueToList(struct request_queue *q, dev_t kdev)
{
	QueueList *ql, *listed;
	DevList *dl;
	unsigned long flags;

	if (!q) {
		printk(KERN_ERR "%s: Could not add queue to list (null).%s", __FUNCTION__, "\n");
		return;
	}
	while (!(ql = kmalloc(sizeof(*ql), GFP_NOIO)))
		yield();
	while (!(dl = kmalloc(sizeof(*dl), GFP_NOIO)))
		yield();
	memset(ql, 0, sizeof(*ql));
	memset(dl, 0, sizeof(*dl));
	dl->kdev = kdev;
	flags = waitForQueueListUsers();
	listed = __findQueue(q);
	if (listed) {
		if (!isInDevList(listed, kdev)) {
			addDevToList(listed, dl);
			dl = NULL;
		}
		zovWriterEnd(&queueListUsersLock, flags);
		kfree(ql);
		kfree(dl);
		return;
	}
	ql->realMRF = readMRF(q);
	ql->rQueue = q;
	INIT_LIST_HEAD(&ql->devList);
	addDevToList(ql, dl);
	list_add_tail(&ql->list, &queueListHead);
	zovWriterEnd(&queueListUsersLock, flags);
}

struct request_queue *getRequestQueue(Backup *b)
{
	return zovGetRequestQueue(b->diskInfo.bdev);
}

/* The queue of a device that only its number names. */
static struct request_queue *queueOfDevice(dev_t kdev)
{
	struct block_device *bdev = bdget(kdev);
	struct request_queue *q;

	if (!bdev)
		return NULL;
	q = zovGetRequestQueue(bdev);
	bdput(bdev);
	return q;
}

int setMRF(Backup *b, make_request_fn *fn)
{
	struct request_queue *q = getRequestQueue(b);

	if (!q)
		return 1;
	if (!isInQueueList(q, b->diskInfo.kdev))
		addQueueToList(q, b->diskInfo.kdev);
	writeMRF(q, fn);
	return 0;
}

/* Frees a list of DevList entries taken off their queue. */
static void freeDevList(struct list_head *head)
{
	DevList *dl, *tmp;

	list_for_each_entry_safe(dl, tmp, head, list) {
		list_del(&dl->list);
		kfree(dl);
	}
}

/* Sets the automap session of every device of the entry out of sync; the caller uses the list. */
static void unsyncQueueAMS(QueueList *ql)
{
	DevList *dl;

	zovReaderStart(&amListUsers, &amListUsersLock);
	list_for_each_entry(dl, &ql->devList, list) {
		AutoMapSession *ams = __amsOf(dl->kdev);

		if (ams)
			ams->state = 0;
	}
	zovReaderEnd(&amListUsers);
}

void unsetQueueMRFAMS(struct request_queue *q)
{
	QueueList *ql;
	unsigned long flags;

	if (!q) {
		printk(KERN_ERR "%s: Could not unset MRFS for request queue because queue was null.%s",
		       __FUNCTION__, "\n");
		return;
	}
	flags = waitForQueueListUsers();
	ql = __findQueue(q);
	if (!ql) {
		zovWriterEnd(&queueListUsersLock, flags);
		return;
	}
	unsyncQueueAMS(ql);
	if (!ql->realMRF)
		printk(KERN_CRIT "%s: Could not find real make request fn for queue.%s", __FUNCTION__, "\n");
	else
		writeMRF(q, ql->realMRF);
	list_del(&ql->list);
	zovWriterEnd(&queueListUsersLock, flags);
	freeDevList(&ql->devList);
	kfree(ql);
}

void unSetMRFDEV(AutoMapSession *ams)
{
	dev_t kdev = ams->diskInfo.kdev;
	struct request_queue *q = queueOfDevice(kdev);
	LIST_HEAD(gone);
	QueueList *ql, *freeQueue = NULL;
	DevList *dl, *tmp;
	unsigned long flags;
	int running;

	if (!q) {
		printk(KERN_WARNING "%s: Unable to get request queue for MAJOR=%d, MINOR=%d while unsetting MRF.",
		       "unSetMRFDEV", MAJOR(kdev), MINOR(kdev));
		return;
	}
	/* The device of a running backup keeps its queue's hook. */
	down_read(&activeSessionUsers);
	running = activeSession && activeSession->diskInfo.kdev == kdev;
	flags = waitForQueueListUsers();
	ql = __findQueue(q);
	if (ql && !running) {
		list_for_each_entry_safe(dl, tmp, &ql->devList, list)
			if (dl->kdev == kdev)
				list_move(&dl->list, &gone);
		if (list_empty(&ql->devList)) {
			list_del(&ql->list);
			if (ql->realMRF && readMRF(q) != ql->realMRF)
				writeMRF(q, ql->realMRF);
			freeQueue = ql;
		}
	}
	zovWriterEnd(&queueListUsersLock, flags);
	up_read(&activeSessionUsers);
	freeDevList(&gone);
	kfree(freeQueue);
}

int countQueueAMS(struct request_queue *q)
{
	QueueList *ql;
	DevList *dl;
	int n = 0;

	if (!q) {
		printk(KERN_ERR "%s: Could not count ams sessions for request queue because queue was null.%s",
		       __FUNCTION__, "\n");
		return 0;
	}
	zovReaderStart(&queueListUsers, &queueListUsersLock);
	ql = __findQueue(q);
	if (ql) {
		zovReaderStart(&amListUsers, &amListUsersLock);
		list_for_each_entry(dl, &ql->devList, list)
			if (__amsOf(dl->kdev))
				n++;
		zovReaderEnd(&amListUsers);
	}
	zovReaderEnd(&queueListUsers);
	return n;
}

void errorAMSDEV(dev_t kdev)
{
	QueueList *ql, *found = NULL;

	zovReaderStart(&queueListUsers, &queueListUsersLock);
	list_for_each_entry(ql, &queueListHead, list)
		if (isInDevList(ql, kdev)) {
			found = ql;
			break;
		}
	if (found)
		unsyncQueueAMS(found);
	zovReaderEnd(&queueListUsers);
}

void errorAMS(Backup *b)
{
	struct request_queue *q = getRequestQueue(b);
	AutoMapSession *ams;
	int has, count;

	zovReaderStart(&amListUsers, &amListUsersLock);
	ams = __amsOf(b->diskInfo.kdev);
	if (ams)
		ams->state = 0;
	has = ams != NULL;
	zovReaderEnd(&amListUsers);
	count = countQueueAMS(q);
	if ((has && count > 1) || (!has && count > 0)) {
		/* Other devices of the queue still track their changes. */
		if (setMRF(b, zovAMRF) == 0)
			return;
		errorAMSDEV(b->diskInfo.kdev);
	}
	unsetQueueMRFAMS(q);
}

make_request_fn *getRealMRF(struct request_queue *q)
{
	QueueList *ql;
	make_request_fn *fn = NULL;

	if (!q) {
		printk(KERN_WARNING "%s: Can't get MRF on NULL queue.%s", __FUNCTION__, "\n");
		return NULL;
	}
	zovReaderStart(&queueListUsers, &queueListUsersLock);
	list_for_each_entry(ql, &queueListHead, list)
		if (ql->rQueue == q && ql->realMRF) {
			fn = ql->realMRF;
			break;
		}
	if (!fn)
		fn = readMRF(q);
	zovReaderEnd(&queueListUsers);
	/* Never our own hooks: a request must not come back to us. */
	if (fn == zovMRF || fn == zovAMRF)
		fn = NULL;
	return fn;
}

int callRealMRF(Backup *b, struct bio *bio)
{
	struct request_queue *q = zovGetRequestQueue(bio->bi_bdev);

	if (!q) {
		printk(KERN_ERR "%s: Block read error: (bdev queue is null) MAJOR=%d MINOR=%d\n", __FUNCTION__,
		       MAJOR(b->diskInfo.kdev), MINOR(b->diskInfo.kdev));
		/* Its submitter waits for it: end it rather than lose it. */
		zovBioIOError(bio);
		return 0;
	}
	if (b->diskInfo.realMRF(q, bio))
		generic_make_request(bio);
	return 0;
}

void restoreAllQueues(void)
{
	LIST_HEAD(gone);
	QueueList *ql, *tmp;
	unsigned long flags;

	flags = waitForQueueListUsers();
	list_for_each_entry_safe(ql, tmp, &queueListHead, list) {
		if (ql->realMRF)
			writeMRF(ql->rQueue, ql->realMRF);
		list_move(&ql->list, &gone);
	}
	zovWriterEnd(&queueListUsersLock, flags);
	list_for_each_entry_safe(ql, tmp, &gone, list) {
		list_del(&ql->list);
		freeDevList(&ql->devList);
		kfree(ql);
	}
}

void waitForHooks(void)
{
	while (atomic_read(&hooksInFlight) > 0)
		yield();
}

/* ==== held-back requests ====================================================================== */

/* Counts the held-back requests for kbackupd (zovcache.c), plus one while no thread runs. */
struct semaphore signalThread;

void addMRToQueue(Backup *b, MakeRequest *mr)
{
	unsigned long flags;

	spin_lock_irqsave(&b->mrLock, flags);
	mr->next = NULL;
	if (b->mrTail)
		b->mrTail->next = mr;
	else
		b->mrHead = mr;
	b->mrTail = mr;
	atomic_inc(&b->mrInQueue);
	spin_unlock_irqrestore(&b->mrLock, flags);
	up(&signalThread);
}

MakeRequest *getTopMR(Backup *b)
{
	MakeRequest *mr;
	unsigned long flags;

	spin_lock_irqsave(&b->mrLock, flags);
	mr = b->mrHead;
	if (mr) {
		b->mrHead = mr->next;
		if (!b->mrHead)
			b->mrTail = NULL;
		mr->next = NULL;
	}
	spin_unlock_irqrestore(&b->mrLock, flags);
	return mr;
}

void closeMR(MakeRequest *mr)
{
	kfree(mr);
}

int doWeCacheBlock(Backup *b, u32 n)
{
	/* Outside the snapshot's blocks there is nothing to preserve. */
	if (n >= b->cacheMap.size)
		return 0;
	if (b->state == QU_STATE_MAP_LOADED && !blockInMap(&b->blockMap, n))
		return 0;
	return !blockInMap(&b->cacheMap, n);
}

/* ==== the hooks ============================================================================= */

/*
 * Holds the request back for kbackupd when it is the running backup's and
 * touches a block whose snapshot contents are not settled: 1 when queued.
 * activeSessionUsers stays held for reading across the whole decision, so
 * the session cannot end (and be freed) under us.
 */
static int holdBack(struct request_queue *q, struct bio *bio, unsigned int major, unsigned int minor)
{
	Backup *b;
	MakeRequest *mr;
	u32 first = 0, last = 0, n;
	int queued = 0, need = 0;

	down_read(&activeSessionUsers);
	b = activeSession;
	if (b && MAJOR(b->diskInfo.kdev) == major && MINOR(b->diskInfo.kdev) == minor) {
		down_read(&b->writers);
		if (b->state >= QU_STATE_SNAPSHOT && b->state <= QU_STATE_MAP_LOADED &&
		    BIOToBlockNumbers(bio, &b->diskInfo, &first, &last)) {
			for (n = first;; n++) {
				if (doWeCacheBlock(b, n)) {
					need = 1;
					break;
				}
				if (n == last)
					break;
			}
		}
		if (need) {
			mr = kmalloc(sizeof(*mr), GFP_NOIO);
			if (mr) {
				mr->q = q;
				mr->bio = bio;
				mr->startBN = first;
				mr->endBN = last;
				mr->next = NULL;
				addMRToQueue(b, mr);
				queued = 1;
			} else {
				b->state = QU_STATE_REQUEST_NOMEM;
				errorAMS(b);
			}
		}
		up_read(&b->writers);
	}
	up_read(&activeSessionUsers);
	return queued;
}

int zovMRF(struct request_queue *q, struct bio *bio)
{
	unsigned int major = bio->bi_bdev->bd_disk->major, minor;
	make_request_fn *fn;
	int ret = 0;

	atomic_inc(&hooksInFlight);
	set_current_state(TASK_RUNNING);
	minor = BIOToMinor(bio);
	/* Recorded first: once queued, the request may be gone at any time. */
	if (zovBioIsWrite(bio))
		updateAM(major, minor, bio);
	if (zovBioIsReadAhead(bio) || !holdBack(q, bio, major, minor)) {
		fn = getRealMRF(q);
		if (fn) {
			ret = fn(q, bio);
		} else {
			printk(KERN_CRIT "%s: request intercepted for unknown device major=%d minor=%d\n",
			       __FUNCTION__, major, minor);
			zovBioIOError(bio);
		}
	}
	atomic_dec(&hooksInFlight);
	return ret;
}

int zovAMRF(struct request_queue *q, struct bio *bio)
{
	unsigned int major = bio->bi_bdev->bd_disk->major;
	make_request_fn *fn;
	int ret = 0;

	atomic_inc(&hooksInFlight);
	if (zovBioIsWrite(bio))
		updateAM(major, BIOToMinor(bio), bio);
	fn = getRealMRF(q);
	if (fn) {
		ret = fn(q, bio);
	} else {
		printk(KERN_CRIT "%s: request intercepted for unknown device major=%d realMRF=%p\n", __FUNCTION__,
		       major, fn);
		zovBioIOError(bio);
	}
	atomic_dec(&hooksInFlight);
	return ret;
}
