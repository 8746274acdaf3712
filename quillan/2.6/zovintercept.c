/*
 * zovlib: block bitmaps, counted users, automap sessions, the hooked-queue
 * list and the two hooks, the copy-on-write cache with kbackupd, and the
 * snapshot block reader.
 *
 * Log lines start with the kernel level and the name of the reporting
 * function; where a format ends in "%s" it is given "\n".
 */
#include "zov-2.6.h"
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/vmalloc.h>
#include <linux/highmem.h>
#include <linux/random.h>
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
		return 2;
	}
	memset(m, 0, sizeof(*m));
	initBlockMapLocks(m);
	npages = mapPages(mapBytes(bits));
	m->map = vmalloc(npages * sizeof(struct page *));
	if (!m->map) {
		printk(KERN_ERR "%s: failed allocating (%d) bytes of memory for block map page array\n",
		       "newBlockMap", (int)(npages * sizeof(struct page *)));
		return 5;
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
			return 5;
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
				return 6;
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
			return 7;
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
		return 5;
	memset(ams, 0, sizeof(*ams));
	ams->diskInfo = b->diskInfo;
	ams->diskInfo.superBlock = NULL;
	ams->state = 0;
	if (ams->diskInfo.blockSize == 0)
		printk(KERN_CRIT "%s: Blocksize set to 0 when making automap%s", "newAMS", "\n");
	/* A device outside the table (major or minor above 255) has no change map. */
	if (ams->diskInfo.blockSize == 0 || slot < 0) {
		kfree(ams);
		return 2;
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
		return 2;
	ams = removeAMS(slot);
	if (!ams)
		return 2;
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
		return 7;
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
		ret = 2;
		goto out;
	}
	zovReaderStart(&b->blockMap.users, &b->blockMap.usersLock);
	if (!b->blockMap.map) {
		printk(KERN_ERR "%s: backup error automap is NULL %s", __FUNCTION__, "\n");
		ret = 2;
	} else if (b->blockMap.size != ubm->mapLen) {
		printk(KERN_ERR "%s: backup error map size mismatch kernel map size=%u user map size=%u\n",
		       __FUNCTION__, b->blockMap.size, ubm->mapLen);
		ret = 2;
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

void unsetQueueMRFAMS(struct request_queue *q)
{
	QueueList *ql;
	DevList *dl;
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
	zovReaderStart(&amListUsers, &amListUsersLock);
	list_for_each_entry(dl, &ql->devList, list) {
		AutoMapSession *ams = __amsOf(dl->kdev);

		if (ams)
			ams->state = 0;
	}
	zovReaderEnd(&amListUsers);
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
	DevList *dl;

	zovReaderStart(&queueListUsers, &queueListUsersLock);
	list_for_each_entry(ql, &queueListHead, list)
		if (isInDevList(ql, kdev)) {
			found = ql;
			break;
		}
	if (found) {
		zovReaderStart(&amListUsers, &amListUsersLock);
		list_for_each_entry(dl, &found->devList, list) {
			AutoMapSession *ams = __amsOf(dl->kdev);

			if (ams)
				ams->state = 0;
		}
		zovReaderEnd(&amListUsers);
	}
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

/* ==== held-back requests ====================================================================== */

struct semaphore signalThread;
int backup_cachePID;
int backup_cacheThreadContinue;
DECLARE_COMPLETION(backup_cacheThreadStartCompleted);
DECLARE_COMPLETION(backup_cacheThreadExited);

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

/* ==== the copy-on-write cache ================================================================== */

int newBlockTable(Backup *b)
{
	int i;

	snprintf(b->htCacheName, sizeof(b->htCacheName), "zovHT%02x%02x", MAJOR(b->diskInfo.kdev),
		 MINOR(b->diskInfo.kdev));
	b->htCache = zovCacheCreate(b->htCacheName, sizeof(HashTable));
	if (!b->htCache) {
		printk(KERN_ERR "%s: kmem_cache_create failed for HashTable structs during backup start major=%d minor=%d\n",
		       "newBlockTable", MAJOR(b->diskInfo.kdev), MINOR(b->diskInfo.kdev));
		return 5;
	}
	b->blockTable = vmalloc(ZOV_HASH_BUCKETS * sizeof(HashTable *));
	if (!b->blockTable)
		return 5;
	memset(b->blockTable, 0, ZOV_HASH_BUCKETS * sizeof(HashTable *));
	for (i = 0; i < ZOV_HASH_BUCKETS; i++) {
		HashTable *ht = kmem_cache_alloc(b->htCache, GFP_KERNEL);

		if (!ht)
			return 5;
		memset(ht, 0, sizeof(*ht));
		sema_init(&ht->sem, 1);
		b->blockTable[i] = ht;
	}
	return 0;
}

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

int startWorkQueue(Backup *b)
{
	int pid;

	down(&signalThread);
	backup_cacheThreadContinue = 1;
	init_completion(&backup_cacheThreadStartCompleted);
	init_completion(&backup_cacheThreadExited);
	pid = kernel_thread(backup_cache, NULL, CLONE_KERNEL);
	backup_cachePID = pid;
	if (pid < 0) {
		printk(KERN_ERR "%s: error starting cache thread%s", "startWorkQueue", "\n");
		up(&signalThread);
		return pid;
	}
	b->startedCacheThread = 1;
	wait_for_completion(&backup_cacheThreadStartCompleted);
	return 0;
}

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
	if (!b->cpCache || !b->dataCache) {
		printk(KERN_ERR "%s: kmem_cache_create failed during backup start major=%d minor=%d\n",
		       "ioctlStartBackup", major, minor);
		return 5;
	}
	return 0;
}

int newCacheMap(Backup *b)
{
	u32 pages;
	int ret = newBlockMap(&b->cacheMap, (u32)b->diskInfo.numBlocks, NULL, 1, &pages);

	if (ret) {
		printk(KERN_ERR "%s: error creating cache map of size=%u\n", "newCacheMap",
		       (u32)b->diskInfo.numBlocks);
		return ret;
	}
	zovCountPages(b, pages);
	return 0;
}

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
		CachePage *cp = *head;

		*head = cp->next;
		freeCachePage(b, cp);
	}
}

/* A block handed out, or settled, needs no saved copy. */
static int needsSaving(Backup *b, u32 n)
{
	if (b->state == QU_STATE_MAP_LOADED && !blockInMap(&b->blockMap, n))
		return 0;
	return !blockInMap(&b->cacheMap, n);
}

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
	if (atomic_read(&b->peakAllocCPs) < atomic_read(&b->curAllocCPs))
		atomic_set(&b->peakAllocCPs, atomic_read(&b->curAllocCPs));
	cp->blockNum = n;
	memcpy(cp->data, data, b->diskInfo.blockSize);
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
	allocBHAndBIO(b, &bh, &bio);
	initBH(b, bh, page, 0, n);
	initBIO(b, bio, bh, n);
	callRealMRF(b, bio);
	wait_on_buffer(bh);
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
		for (n = mr->startBN;; n++) {
			if (doWeCacheBlock(b, n))
				cacheBlock(b, n);
			if (n == mr->endBN)
				break;
		}
		callRealMRF(b, mr->bio);
		for (n = mr->startBN;; n++) {
			settleBlock(b, n);
			if (n == mr->endBN)
				break;
		}
	} else {
		callRealMRF(b, mr->bio);
	}
	closeMR(mr);
	atomic_dec(&b->mrInQueue);
}

static int backup_cache(void *unused)
{
	Backup *b;
	MakeRequest *mr;

	daemonize("kbackupd");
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
	up(&signalThread);
	printk(KERN_INFO "%s: backupd thread exiting%s", "backup_cache", "\n");
	complete_and_exit(&backup_cacheThreadExited, 0);
	return 0;
}

int cacheRead(Backup *b, char *dest, u32 n)
{
	HashTable *ht;
	CachePage *cp, *prev;
	int ret = 0;

	down_read(&b->cacheUsers);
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
		return 3;
	}
	for (i = 0; i < ZOV_HASH_BUCKETS; i++) {
		HashTable *ht = b->blockTable[i];
		CachePage **link;

		down(&ht->sem);
		link = &ht->busy;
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

int ioctlGetDirtyBlock(Backup *b, u32 __user *blockNum)
{
	u32 value = QU_NO_DIRTY_BLOCK;
	int i;

	if (!b->blockMap.map || b->state != QU_STATE_MAP_LOADED)
		return 2;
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
	return (u32)b->maxVMPages * b->diskInfo.blocksPerPage;
}

int allocateBlockRequests(Backup *b)
{
	u32 n = readSlots(b);

	b->mmBIORequests = vmalloc(n * sizeof(BIORequest *));
	if (!b->mmBIORequests)
		return 5;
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

void allocBHAndBIO(Backup *b, struct buffer_head **bh, struct bio **bio)
{
	while (!(*bh = alloc_buffer_head(GFP_NOIO)))
		yield();
	while (!(*bio = bio_alloc(GFP_NOIO, 1)))
		yield();
	atomic_inc(&b->curAllocBRs);
	atomic_inc(&b->totalAllocBRs);
}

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

	return (char *)page_address(b->vmAreas[slot].mmPages[i / bpp]) + (i % bpp) * b->diskInfo.blockSize;
}

static int isRequestSubmitted(Backup *b, u32 i)
{
	return b->mmBIORequests[i] != NULL;
}

static u32 readBlocks(Backup *b, u32 start, u32 count, int slot)
{
	u32 i, submitted = 0, bpp = b->diskInfo.blocksPerPage;

	for (i = 0; i < count; i++) {
		u32 n = start + i;
		BIORequest *br;
		struct buffer_head *bh;
		struct bio *bio;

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
		if (handOut && b->state == QU_STATE_MAP_LOADED)
			handOutBlock(b, start + i);
	}
	return ret;
}

/* A block saved while its read was in flight: the saved copy is the snapshot's. */
static void readCheckCache(Backup *b, u32 start, u32 count, int slot)
{
	u32 i;

	for (i = 0; i < count; i++)
		if (isRequestSubmitted(b, i))
			cacheRead(b, mmPageAddr(b, slot, i), start + i);
}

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
	return (u64)di->partitionLen >> di->sectorsPerBlockShift;
}

int ioctlReadBlocks(Backup *b, u32 start, u32 numBlocks, void __user *data)
{
	u32 end = start + numBlocks, submitted, cached = 0;
	unsigned long regionBytes;
	int slot, ret = 2;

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
	regionBytes = (unsigned long)b->vmAreas[slot].vmPages * PAGE_SIZE;
	/* Compared by division: the product of the two can wrap. */
	if (numBlocks > regionBytes / (unsigned long)b->diskInfo.blockSize) {
		printk(KERN_ERR "%s: tried to read (%u) number of blocks size (%u) and mmap region can hold (%lu) bytes\n",
		       __FUNCTION__, numBlocks, (u32)b->diskInfo.blockSize, regionBytes);
		goto out;
	}
	ret = 0;
	if (!numBlocks)
		goto out;
	submitted = readBlocks(b, start, numBlocks, slot);
	if (submitted < numBlocks)
		cached = readFromCache(b, start, numBlocks, slot);
	if (submitted + cached != numBlocks) {
		printk(KERN_ERR "%s: read (%u) blocks from disk and (%u) blocks from cache and expected to read (%u) blocks\n",
		       __FUNCTION__, submitted, cached, numBlocks);
		waitForSubmitted(b, start, numBlocks, 0);
		freeSubmitted(b, numBlocks);
		ret = 2;
		goto out;
	}
	ret = waitForSubmitted(b, start, numBlocks, 1);
	if (ret == QU_ERR_UNREADABLE)
		printk(KERN_WARNING "%s: Received an IO error while reading sectors for backup.  Some sectors could not be read%s",
		       __FUNCTION__, "\n");
	readCheckCache(b, start, numBlocks, slot);
	if (submitted)
		freeSubmitted(b, numBlocks);
out:
	up(&b->bSem);
	return ret;
}
