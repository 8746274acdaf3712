/*
 * The driver tests' fixture (kernel C, built with the driver).
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/highmem.h>

/* Sets signalThread to a count of 1. fxDiskNew calls this first, so every new disk starts with the
   semaphore free for one holder. */
void fxLoad(void)
{
	sema_init(&signalThread, 1);
}

/* Only the whole disk, dev[0], gets a device number here; partitions are added later by
   fxPartition. The disk always has FX_MAJOR, 16 minors and seed 7. */
void fxDiskNew(struct fx_disk *d, unsigned long long sectors)
{
	struct ks_disk_config c;

	fxLoad();
	/* Zeroing d leaves every fs[] null, and fxDiskFree relies on that to unmount only what fxMount
	   mounted. */
	memset(d, 0, sizeof(*d));
	memset(&c, 0, sizeof(c));
	c.major = FX_MAJOR;
	c.minors = 16;
	c.sectors = sectors;
	c.max_latency_us = 200;
	c.seed = 7;
	d->disk = ks_disk_create(&c);
	d->dev[0] = ks_disk_dev(d->disk, 0);
}

unsigned int fxPartition(struct fx_disk *d, int p, unsigned long long start, unsigned long long sectors)
{
	ks_disk_add_partition(d->disk, p, start, sectors);
	d->dev[p] = ks_disk_dev(d->disk, p);
	/* The start sector is kept so fxFillBlocks can place partition blocks on the whole-disk image. */
	d->start[p] = start;
	return d->dev[p];
}

struct ks_fs *fxMount(struct fx_disk *d, int p, unsigned int blockSize)
{
	d->fs[p] = ks_fs_mount(d->dev[p], blockSize);
	return d->fs[p];
}

void fxFillBlocks(struct fx_disk *d, int p, unsigned int blockSize, u32 count, unsigned char (*byte)(u32))
{
	unsigned char *buf = vmalloc(blockSize);
	u32 n;

	for (n = 0; n < count; n++) {
		memset(buf, byte(n), blockSize);
		/* The byte offset is the start sector times 512 plus n blocks. For example, start 2048,
		   blockSize 4096 and n 3 give 1048576 + 12288 = 1060864. The cast makes n * blockSize
		   64-bit before the add. */
		ks_disk_write(d->disk, (d->start[p] << 9) + (unsigned long long)n * blockSize, buf, blockSize);
	}
	vfree(buf);
}

void fxDiskFree(struct fx_disk *d)
{
	int p;

	/* Only slots that fxMount filled are unmounted; the final memset lets the same struct be
	   reused with fxDiskNew. */
	for (p = 0; p < FX_PARTS; p++)
		if (d->fs[p])
			ks_fs_umount(d->fs[p]);
	ks_disk_destroy(d->disk);
	memset(d, 0, sizeof(*d));
}

Backup *fxSession(unsigned int dev, u32 numBlocks)
{
	Backup *b = newBackup();

	if (!b) {
		kst_fail(__FILE__, __LINE__, "no memory for a session");
		return NULL;
	}
	/* numBlocks is set before getDiskInfo, which fills the rest of diskInfo from dev. A nonzero
	   answer fails the test and returns NULL. */
	b->diskInfo.numBlocks = numBlocks;
	if (getDiskInfo(&b->diskInfo, dev)) {
		kst_fail(__FILE__, __LINE__, "device %u:%u is not mounted", MAJOR(dev), MINOR(dev));
		kfree(b);
		return NULL;
	}
	/* Records the make-request function that getRealMRF reports for the session's queue. */
	b->diskInfo.realMRF = getRealMRF(getRequestQueue(b));
	return b;
}

void fxSessionFree(Backup *b)
{
	u32 pages;

	/* closeBlockMap accepts a map with no pages, so a session that never loaded a map or a cache
	   can still be freed. The page counts are not used. */
	closeBlockMap(&b->blockMap, &pages);
	closeBlockMap(&b->cacheMap, &pages);
	closeDiskInfo(&b->diskInfo);
	kfree(b);
}

static int blockIO(unsigned int dev, int rw, unsigned int blockSize, u32 block, u32 n, void *buf)
{
	/* The block number is converted to 512-byte sectors. For example, blockSize 1024 and block 10
	   give sector 20 and a length of n * 1024 bytes. */
	return ks_bio_rw(dev, rw, (unsigned long long)block * (blockSize / 512), buf, (size_t)n * blockSize);
}

int fxWriteBlocks(unsigned int dev, unsigned int blockSize, u32 block, u32 n, unsigned char fill)
{
	size_t len = (size_t)n * blockSize;
	void *buf = vmalloc(len);
	int ret;

	memset(buf, fill, len);
	ret = blockIO(dev, KS_WRITE, blockSize, block, n, buf);
	vfree(buf);
	return ret;
}

int fxReadBlocks(unsigned int dev, unsigned int blockSize, u32 block, u32 n, void *buf)
{
	return blockIO(dev, KS_READ, blockSize, block, n, buf);
}

void fxMapBits(BlockMap *m, unsigned char *bits)
{
	u32 n;

	for (n = 0; n < m->size; n++) {
		/* Bit n is on page n >> 15, byte (n & 0x7FFF) >> 3, bit n & 7. For example, n = 32770 is
		   page 1, byte 0, bit 2. Each page is mapped and unmapped once per bit. */
		unsigned char *page = kmap(m->map[n >> ZOV_MAP_PAGE_SHIFT]);

		bits[n] = (page[(n & ZOV_MAP_BIT_MASK) >> 3] >> (n & 7)) & 1;
		kunmap(m->map[n >> ZOV_MAP_PAGE_SHIFT]);
	}
}

int fxMapEquals(BlockMap *m, const u32 *want, int n)
{
	/* At least one byte is allocated, so an empty map still gets a buffer. */
	unsigned char *bits = vmalloc(m->size ? m->size : 1);
	int i, ok = 1;
	u32 set = 0, k;

	fxMapBits(m, bits);
	/* The map matches when every wanted block is inside the map and set, and when the total number
	   of set bits equals n. */
	for (i = 0; i < n; i++)
		if (want[i] >= m->size || !bits[want[i]])
			ok = 0;
	for (k = 0; k < m->size; k++)
		set += bits[k];
	vfree(bits);
	return ok && set == (u32)n;
}

struct request_queue *fxQueue(struct fx_disk *d)
{
	return ks_disk_gendisk(d->disk)->queue;
}

make_request_fn *fxQueueFn(struct fx_disk *d)
{
	return fxQueue(d)->make_request_fn;
}

make_request_fn *fxOwnFn(struct fx_disk *d)
{
	return fxQueue(d)->ks_own_fn;
}

int fxListedQueues(void)
{
	struct list_head *pos;
	int n = 0;

	/* Walks queueListHead directly, taking none of the list's locks. */
	list_for_each(pos, &queueListHead)
		n++;
	return n;
}

int fxListedDevices(struct request_queue *q)
{
	QueueList *ql;
	struct list_head *pos;
	int n = 0;

	/* Counts devList only in the first entry whose rQueue is q. */
	list_for_each_entry(ql, &queueListHead, list)
		if (ql->rQueue == q) {
			list_for_each(pos, &ql->devList)
				n++;
			return n;
		}
	return -1;
}

int fxLogged(const char *text)
{
	/* A found line has an index of 0 or more. */
	return ks_printk_find(0, text) >= 0;
}

int fxStart(Backup *b, unsigned int dev, u32 blocks, u32 maxCacheBlocks)
{
	return ioctlStartBackup(b, dev, blocks, maxCacheBlocks);
}

/* Carries the session, the buffer and its length into callbacks that ks_proc_run calls with a
   single pointer. */
struct fx_call {
	Backup *b;
	const unsigned char *data;
	u32 n;
};

static int snapShotCall(void *arg)
{
	struct fx_call *c = arg;

	/* The buffer is cast to user memory because the call runs as process p, so the driver's user
	   copies reach the test's array. */
	return ioctlSnapShot(c->b, (AMSessionKey __user *)c->data, c->n);
}

int fxSnapShot(struct ks_proc *p, Backup *b, const unsigned char *key)
{
	static const unsigned char zero[QUILLAN_KEY_LEN];
	struct fx_call c;

	c.b = b;
	/* A null key is replaced by a static array of QUILLAN_KEY_LEN bytes, so the call always reads
	   c.n bytes from a real buffer. */
	c.data = key ? key : zero;
	c.n = QUILLAN_KEY_LEN;
	return ks_proc_run(p, snapShotCall, &c);
}

static int loadMapCall(void *arg)
{
	struct fx_call *c = arg;
	UserBlockMap ubm;

	/* mapLen is in bits, as in fxLoadMap's bits argument. */
	ubm.map = (unsigned char __user *)c->data;
	ubm.mapLen = c->n;
	return ioctlLoadBlockMap(c->b, &ubm);
}

int fxLoadMap(struct ks_proc *p, Backup *b, const unsigned char *bitmap, u32 bits)
{
	struct fx_call c;

	c.b = b;
	c.data = bitmap;
	c.n = bits;
	return ks_proc_run(p, loadMapCall, &c);
}

unsigned char *fxAllBlocks(u32 bits)
{
	/* bits / 8 + 1 bytes are allocated. For example, 20 bits give 3 bytes (24 bits), and 16 bits
	   also give 3 bytes. */
	unsigned char *m = vmalloc(bits / 8 + 1);

	memset(m, 0xff, bits / 8 + 1);
	return m;
}

/* Remembers vmas made by fxRegion so that fxEnd can free them. regions counts calls so that each
   region gets its own start address. */
static struct vm_area_struct *fakeVMAs[8];
static int regions;

unsigned long fxRegion(Backup *b, int slot, int pages)
{
	struct vm_area_struct *vma = kmalloc(sizeof(*vma), GFP_KERNEL);
	int i;

	memset(vma, 0, sizeof(*vma));
	/* Addresses of no real object: doReadBlocks only compares them. */
	vma->vm_start = 0x7f0000000000UL + (unsigned long)++regions * 0x1000000UL;
	/* Starts are 0x1000000 bytes apart, so regions do not overlap while pages * PAGE_SIZE stays
	   below that. */
	vma->vm_end = vma->vm_start + (unsigned long)pages * PAGE_SIZE;
	for (i = 0; i < pages; i++) {
		b->vmAreas[slot].mmPages[i] = alloc_page(GFP_KERNEL);
		/* Every page is preset to 0xcc, so bytes that doReadBlocks never wrote keep that value.
		   Each page is counted with zovCountPages. */
		memset(page_address(b->vmAreas[slot].mmPages[i]), 0xcc, PAGE_SIZE);
		zovCountPages(b, 1);
	}
	b->vmAreas[slot].vmPages = pages;
	b->vmAreas[slot].vma = vma;
	/* The vma goes into the first empty slot. */
	for (i = 0; i < 8; i++)
		if (!fakeVMAs[i]) {
			fakeVMAs[i] = vma;
			break;
		}
	return vma->vm_start;
}

void fxUnloadMaps(void)
{
	closeAllAMS();
	restoreAllQueues();
}

void fxEnd(Backup *b)
{
	int i;

	/* closeBackup runs before the vmas are freed, while b->vmAreas still points at them. */
	closeBackup(b);
	for (i = 0; i < 8; i++)
		if (fakeVMAs[i]) {
			kfree(fakeVMAs[i]);
			fakeVMAs[i] = NULL;
		}
}

int fxRead(Backup *b, int slot, u32 start, u32 n)
{
	/* The region's start address is passed as the user data pointer; slot must hold a region made
	   by fxRegion. */
	return ioctlReadBlocks(b, start, n, (void __user *)b->vmAreas[slot].vma->vm_start);
}

const unsigned char *fxBlock(Backup *b, int slot, u32 i)
{
	return (const unsigned char *)mmPageAddr(b, slot, i);
}

int fxBlockHolds(Backup *b, int slot, u32 i, unsigned char v)
{
	const unsigned char *p = fxBlock(b, slot, i);
	int k;

	/* The comparison length is the session's file-system blockSize. */
	for (k = 0; k < b->diskInfo.blockSize; k++)
		if (p[k] != v)
			return 0;
	return 1;
}

void fxModuleLoad(void)
{
	if (ks_module_load() != 0)
		kst_fail(__FILE__, __LINE__, "the module does not load");
}

void fxModuleUnload(void)
{
	if (ks_module_unload() != 0)
		kst_fail(__FILE__, __LINE__, "the module does not unload");
}

int fxOpen(struct fx_agent *a)
{
	a->proc = ks_proc_new();
	/* Each agent gets its own process; a->fd holds the descriptor, or the negative error. */
	a->fd = ks_open(a->proc, QUILLAN_MAJOR, QUILLAN_MINOR, KS_O_RDWR);
	return a->fd;
}

void fxClose(struct fx_agent *a)
{
	/* a->proc is cleared, so a second fxClose does nothing. */
	if (a->proc)
		ks_proc_exit(a->proc);
	a->proc = NULL;
}

long fxIoctl(struct fx_agent *a, unsigned int cmd, const void *arg)
{
	return ks_ioctl(a->proc, a->fd, cmd, (unsigned long)arg);
}

long fxCmdStart(struct fx_agent *a, unsigned int dev, u32 blocks, u32 maxCacheBlocks)
{
	StartBackup r;

	/* dev is split into major and minor, as the StartBackup record carries them. */
	r.major = MAJOR(dev);
	r.minor = MINOR(dev);
	r.totalBlocks = blocks;
	r.maxCacheBlocks = maxCacheBlocks;
	return fxIoctl(a, doStartBackup, &r);
}

long fxCmdSnapShot(struct fx_agent *a, const unsigned char *key, u32 len)
{
	static const unsigned char zero[QUILLAN_KEY_LEN];
	SnapShot r;

	memset(&r, 0, sizeof(r));
	/* len is sent unchanged and is not tied to the key's size. A null key uses a static array of
	   QUILLAN_KEY_LEN bytes. */
	r.amsKey = (AMSessionKey *)(key ? key : zero);
	r.len = len;
	return fxIoctl(a, doSnapShot, &r);
}

long fxCmdState(struct fx_agent *a, State *s)
{
	GetState r;

	memset(&r, 0, sizeof(r));
	r.s = s;
	/* len tells the driver the size of the caller's State. */
	r.len = sizeof(*s);
	return fxIoctl(a, doGetState, &r);
}

long fxCmdAutoMapState(struct fx_agent *a, AutoMapState *s)
{
	GetAutoMapState r;

	memset(&r, 0, sizeof(r));
	r.ams = s;
	r.len = sizeof(*s);
	return fxIoctl(a, doGetAutoMapState, &r);
}

long fxCmdLoadMap(struct fx_agent *a, const unsigned char *bitmap, u32 bits)
{
	UserBlockMap ubm;
	LoadBlockMap r;

	memset(&ubm, 0, sizeof(ubm));
	memset(&r, 0, sizeof(r));
	ubm.map = (unsigned char *)bitmap;
	ubm.mapLen = bits;
	/* There are two levels: LoadBlockMap points at the UserBlockMap, which points at the bitmap
	   and its length in bits. */
	r.bm = &ubm;
	r.len = sizeof(ubm);
	return fxIoctl(a, doLoadBlockMap, &r);
}

long fxCmdGetAutoMap(struct fx_agent *a, unsigned char *bitmap, u32 bits)
{
	UserBlockMap ubm;
	GetAutoMap r;

	memset(&ubm, 0, sizeof(ubm));
	memset(&r, 0, sizeof(r));
	ubm.map = bitmap;
	ubm.mapLen = bits;
	r.bm = &ubm;
	r.len = sizeof(ubm);
	return fxIoctl(a, doGetAutoMap, &r);
}

long fxCmdRead(struct fx_agent *a, u32 start, u32 n, unsigned long region)
{
	ReadBlocks r;

	r.startBlockNum = start;
	r.numBlocks = n;
	/* region is an address in the agent's process, as from fxMap. */
	r.data = (void *)region;
	return fxIoctl(a, doReadBlocks, &r);
}

long fxCmdDirty(struct fx_agent *a, u32 *block)
{
	DirtyBlock r;

	r.blockNum = block;
	return fxIoctl(a, doGetDirtyBlock, &r);
}

int fxMap(struct fx_agent *a, size_t len, unsigned long *addr)
{
	return ks_mmap(a->proc, a->fd, len, KS_PROT_READ, KS_MAP_PRIVATE, 0, addr);
}
