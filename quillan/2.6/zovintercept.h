/*
 * zovintercept: page-backed block bitmaps, the counted users that guard
 * the objects the write path reads, the change maps of devices (automap
 * sessions), the requests the backup hook holds back, and the partition
 * and blocks of a request.  The hooked-queue list and the hooks are
 * declared in queueList.h.
 *
 * Functions answer 0 or one of the result codes of quillan.h unless said
 * otherwise; the function that fails logs why.  A name starting with "__"
 * expects its caller to hold the lock it names.
 */
#ifndef ZOV_ZOVINTERCEPT_H
#define ZOV_ZOVINTERCEPT_H

#include "shim-2.6.h"
#include <asm/atomic.h>
#include "quillan.h"

struct Backup;

/* ---- counted users ----------------------------------------------------------
 *
 * The objects the block layer's write path reads (bitmaps, automap
 * sessions, the automap table, the hooked-queue list) carry a users count
 * (1 + readers) and a spinlock.  A reader counts itself in under the
 * spinlock and out without it, and may sleep in between.  A writer takes
 * the spinlock once the count shows no reader and keeps it for its whole
 * change, so no reader can start; it must not sleep until it ends.
 */
void zovReaderStart(atomic_t *users, spinlock_t *lock);
void zovReaderEnd(atomic_t *users);
/*
 * The writer's turn.  A writer already inside another writer's turn
 * (holding its spinlock) passes nested = 1: it then spins for its readers
 * instead of yielding the processor.
 */
unsigned long zovWriterStart(atomic_t *users, spinlock_t *lock, int nested);
void zovWriterEnd(spinlock_t *lock, unsigned long flags);

/* ---- block bitmaps --------------------------------------------------------- */

#define ZOV_MAP_PAGE_BYTES PAGE_SIZE
#define ZOV_MAP_PAGE_SHIFT 15		/* 32768 bits per page */
#define ZOV_MAP_BIT_MASK 0x7FFF

/*
 * A bitmap of size bits held in single pages: bit n is byte n >> 3, bit
 * n & 7 of the pages taken in order, so the pages are the user bitmap
 * format byte for byte.
 */
typedef struct BlockMap {
	u32 size;			/* bits */
	u32 numBytes;			/* (size + 7) / 8 */
	struct page **map;		/* vmalloc'ed array of (numBytes + 4095) / 4096 pages */
	atomic_t users;			/* counted users, guarded by usersLock */
	spinlock_t usersLock;
	struct semaphore sem;		/* held around each single-bit change or test */
} BlockMap;

/* Initialises the map's counted users and semaphore (a map without pages too). */
void initBlockMapLocks(BlockMap *m);
/*
 * bits zeroed (fill 1) or set (any other fill), or copied from the user
 * bitmap at data when data is not null.  0, 2 (no bits or too many), 5
 * (no memory) or 6 (user copy failed); *pages gets the pages held.
 */
int newBlockMap(BlockMap *m, u32 bits, const unsigned char __user *data, int fill, u32 *pages);
/* Frees the pages (none when the map has none); *pages gets their number. */
void closeBlockMap(BlockMap *m, u32 *pages);
/* 0 when set, n when n lies outside the map. */
u32 setBlock(BlockMap *m, u32 n);
/* 0 when cleared, 1 when n lies outside the map. */
int unSetBlock(BlockMap *m, u32 n);
/* 1 when set; 0 when clear or outside the map. */
int blockInMap(BlockMap *m, u32 n);
u32 numPagesInBlockMap(BlockMap *m);
/* The writer's turn on a map (see counted users). */
unsigned long waitForBlockMapUsers(BlockMap *m, int nested);
/* Copies the map's bytes to a user bitmap: 0, or 7 after logging. */
int copyBlockMapToUser(BlockMap *m, unsigned char __user *data);

/* ---- device descriptions ------------------------------------------------------ */

/* A block device backed up, or tracked by a change map. */
typedef struct DiskInfo {
	dev_t kdev;
	sector_t partitionStart;	/* first sector on the whole disk (0 for a disk) */
	int blockSize;			/* file-system block size */
	u32 blocksPerPage;		/* 4096 / blockSize */
	struct super_block *superBlock;	/* none once described */
	sector_t partitionSizeKB;
	sector_t numBlocks;		/* file-system blocks, from doStartBackup */
	make_request_fn *realMRF;	/* the queue's own make-request function */
	struct block_device *bdev;	/* a bdget reference, dropped by closeDiskInfo */
	sector_t partitionLen;		/* sectors (0 when unknown) */
	int sectorsPerBlock;
	int sectorsPerBlockShift;
} DiskInfo;

/* ---- automap sessions ---------------------------------------------------------- */

#define AMLIST_SLOTS (256 * 256)

/*
 * The change map of one device: which of its blocks were written since its
 * last snapshot, and the key that ties it to the backup that started it.
 */
typedef struct AutoMapSession {
	DiskInfo diskInfo;		/* a copy; its bdev reference is not its own */
	u32 state;			/* 1 in sync, 0 not; written without a lock */
	BlockMap map;			/* a set bit: written since the last snapshot */
	atomic_t users;			/* counted users, guarded by usersLock */
	spinlock_t usersLock;
	AMSessionKey sessionKey;
	struct AutoMapSession *next;	/* always none */
} AutoMapSession;

/* The amList slot of a device, or -1 for a device outside the table. */
int amListSlot(dev_t kdev);
/* The device's automap session, or none; the caller is a reader of amList. */
AutoMapSession *__amsOf(dev_t kdev);
unsigned long waitForAMListUsers(void);
unsigned long waitForAMSUsers(AutoMapSession *ams, int nested);

int newAMS(struct Backup *b, AutoMapSession **out);
void closeAM(AutoMapSession *ams);
int closeAMS(struct Backup *b);
void closeAllAMS(void);
/* Records a write of the device major:minor in its change map. */
void updateAM(unsigned int major, unsigned int minor, struct bio *bio);
int ioctlGetAutoMapState(struct Backup *b, AutoMapState __user *ams, u32 len);
int ioctlGetAutoMap(struct Backup *b, UserBlockMap *ubm);

/* ---- held-back requests ------------------------------------------------------------
 *
 * A write that would overwrite a block whose snapshot contents are not yet
 * saved is held back by the backup hook and queued, in order, for the
 * kbackupd thread of the copy-on-write cache (zovcache.h).
 */

/* A request held back for kbackupd. */
typedef struct MakeRequest {
	struct request_queue *q;
	struct bio *bio;
	u32 startBN;
	u32 endBN;
	struct MakeRequest *next;
} MakeRequest;

/* Appends the request to the session's queue and wakes kbackupd. */
void addMRToQueue(struct Backup *b, MakeRequest *mr);
MakeRequest *getTopMR(struct Backup *b);
void closeMR(MakeRequest *mr);
/* 1 when block n must still be preserved before it is overwritten. */
int doWeCacheBlock(struct Backup *b, u32 n);

/* ---- requests and blocks ---------------------------------------------------------- */

/* Read-ahead is the BIO_RW_AHEAD bit of bi_rw in every release (bio_rw_ahead() came with 2.6.9). */
#define zovBioRwAhead(bio) ((bio)->bi_rw & (1 << BIO_RW_AHEAD))
#define zovBioIsWrite(bio) (bio_data_dir(bio) == WRITE && !zovBioRwAhead(bio))
#define zovBioIsReadAhead(bio) (zovBioRwAhead(bio) && bio_data_dir(bio) != WRITE)

/* The partition minor of a request the kernel has remapped onto its disk. */
unsigned int BIOToMinor(struct bio *bio);
/*
 * The file-system blocks of the device di that a request touches: 1 with
 * *first <= *last, or 0 when it touches none.
 */
int BIOToBlockNumbers(struct bio *bio, const DiskInfo *di, u32 *first, u32 *last);

#endif
