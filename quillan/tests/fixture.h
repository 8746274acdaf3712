/*
 * What the driver's kernel C tests share: emulated disks with partitions
 * and file systems, sessions built without the character device, user
 * memory of a process, and a few checks.
 */
#ifndef QUILLAN_TESTS_FIXTURE_H
#define QUILLAN_TESTS_FIXTURE_H

#include "quillan/2.6/zov-2.6.h"
#include "kstandin.h"
#include "tests/kstest.h"

#define FX_MAJOR 8
#define FX_PARTS 4

/* A disk of sectors, 8:0, in memory, with partitions added by fxPartition. */
struct fx_disk {
	struct ks_disk *disk;
	unsigned int dev[FX_PARTS];	/* kernel device numbers; [0] is the whole disk */
	struct ks_fs *fs[FX_PARTS];	/* mounted file systems, or 0 */
	unsigned long long start[FX_PARTS];	/* first sectors */
};

void fxDiskNew(struct fx_disk *d, unsigned long long sectors);
/* What loading the module sets up for the driver's functions called directly (done by fxDiskNew). */
void fxLoad(void);
/* Partition p at [start, start + sectors); answers its device number. */
unsigned int fxPartition(struct fx_disk *d, int p, unsigned long long start, unsigned long long sectors);
/* Mounts a file system of blockSize on partition p (0: the whole disk). */
struct ks_fs *fxMount(struct fx_disk *d, int p, unsigned int blockSize);
/* Sets blocks 0 to count - 1 of partition p to byte(block), on the image directly. */
void fxFillBlocks(struct fx_disk *d, int p, unsigned int blockSize, u32 count, unsigned char (*byte)(u32));
/* Unmounts everything and destroys the disk. */
void fxDiskFree(struct fx_disk *d);

/*
 * A session describing the mounted device dev (as doStartBackup would
 * describe it) with numBlocks file-system blocks; no cache, no thread.
 */
Backup *fxSession(unsigned int dev, u32 numBlocks);
/* Frees what fxSession and the test gave it (maps, description). */
void fxSessionFree(Backup *b);

/*
 * A backup through the session's commands, called directly: the user
 * memory they copy lives in the test and is reached as process p's.
 */
int fxStart(Backup *b, unsigned int dev, u32 blocks, u32 maxCacheBlocks);
/* key: 56 bytes, or null for a key of zeros. */
int fxSnapShot(struct ks_proc *p, Backup *b, const unsigned char *key);
int fxLoadMap(struct ks_proc *p, Backup *b, const unsigned char *bitmap, u32 bits);
/* A bitmap of bits with every bit set (vmalloc'ed). */
unsigned char *fxAllBlocks(u32 bits);
/*
 * A region of pages in slot, as mmap would make it but without a
 * process: answers its start address, which doReadBlocks takes as data.
 */
unsigned long fxRegion(Backup *b, int slot, int pages);
/* Ends the session (closeBackup) and frees the regions' stand-ins. */
void fxEnd(Backup *b);
/* What unloading does to change maps and hooks (they outlive sessions). */
void fxUnloadMaps(void);
/* doReadBlocks into region slot; the bytes of block i of the last call. */
int fxRead(Backup *b, int slot, u32 start, u32 n);
const unsigned char *fxBlock(Backup *b, int slot, u32 i);
/* Every byte of that block is v. */
int fxBlockHolds(Backup *b, int slot, u32 i, unsigned char v);

/* Writes or reads blocks of blockSize of dev through the block layer (the hooks see them). */
int fxWriteBlocks(unsigned int dev, unsigned int blockSize, u32 block, u32 n, unsigned char fill);
int fxReadBlocks(unsigned int dev, unsigned int blockSize, u32 block, u32 n, void *buf);

/* Every bit of the map, as 0/1 bytes, into bits[0..size). */
void fxMapBits(BlockMap *m, unsigned char *bits);
/* The bits of m that are set, compared with the list want (n entries): 1 when equal. */
int fxMapEquals(BlockMap *m, const u32 *want, int n);

/* The disk's request queue and its current make-request function. */
struct request_queue *fxQueue(struct fx_disk *d);
make_request_fn *fxQueueFn(struct fx_disk *d);
/* The queue's own function, from before any hook. */
make_request_fn *fxOwnFn(struct fx_disk *d);
/* Entries in the hooked-queue list, and devices in the entry of a queue (-1: not listed). */
int fxListedQueues(void);
int fxListedDevices(struct request_queue *q);

/* ---- the module through its device, as the agent reaches it ---- */

/* A process with /dev/quillan open. */
struct fx_agent {
	struct ks_proc *proc;
	int fd;
};

/* Loads the module (fails the test if it cannot be loaded). */
void fxModuleLoad(void);
/* Unloads it; every file must be closed. */
void fxModuleUnload(void);
/* Opens the device in a new process: the descriptor or the negative error. */
int fxOpen(struct fx_agent *a);
/* Ends the process: unmaps its regions and closes the device. */
void fxClose(struct fx_agent *a);
long fxIoctl(struct fx_agent *a, unsigned int cmd, const void *arg);
long fxCmdStart(struct fx_agent *a, unsigned int dev, u32 blocks, u32 maxCacheBlocks);
/* key: 56 bytes or null for zeros. */
long fxCmdSnapShot(struct fx_agent *a, const unsigned char *key, u32 len);
long fxCmdState(struct fx_agent *a, State *s);
long fxCmdAutoMapState(struct fx_agent *a, AutoMapState *s);
long fxCmdLoadMap(struct fx_agent *a, const unsigned char *bitmap, u32 bits);
long fxCmdGetAutoMap(struct fx_agent *a, unsigned char *bitmap, u32 bits);
long fxCmdRead(struct fx_agent *a, u32 start, u32 n, unsigned long region);
long fxCmdDirty(struct fx_agent *a, u32 *block);
/* A read-only private mapping of len bytes at offset 0: 0 with *addr, or the error. */
int fxMap(struct fx_agent *a, size_t len, unsigned long *addr);

/* Whether a printk line containing text was logged since the last ks_printk_clear. */
int fxLogged(const char *text);

#endif
