/*
 * zovcache: the copy-on-write cache of a running backup (the kbackupd
 * thread that serves the requests the backup hook holds back, the saved
 * blocks in their hash table) and the snapshot block reader.
 *
 * Functions answer 0 or one of the result codes of quillan.h unless said
 * otherwise; the function that fails logs why.
 */
#ifndef ZOV_ZOVCACHE_H
#define ZOV_ZOVCACHE_H

#include "shim-2.6.h"
#include <linux/completion.h>
#include <linux/buffer_head.h>

struct Backup;

/* ---- the copy-on-write cache ------------------------------------------------------- */

#define ZOV_HASH_BUCKETS 4096
#define ZOV_HASH_MASK 0xFFF

/* One saved block. */
typedef struct CachePage {
	struct CachePage *next;		/* in its bucket */
	char *data;			/* block-size bytes from the data slab */
	u32 blockNum;
} CachePage;

/* A bucket: its list (newest first) and the semaphore held to search or change it. */
typedef struct HashTable {
	CachePage *busy;
	struct semaphore sem;
} HashTable;

int newBlockTable(struct Backup *b);
void freeBlockTable(struct Backup *b);
int startWorkQueue(struct Backup *b);
/* The entry and data slabs: 0, or 5 without a message (ioctlStartBackup logs it). */
int newCacheSlabs(struct Backup *b);
int newCacheMap(struct Backup *b);
int saveBlock(struct Backup *b, const char *data, u32 n);
int cacheRead(struct Backup *b, char *dest, u32 n);
int cleanUpCache(struct Backup *b);
void closeCache(struct Backup *b);
int ioctlGetDirtyBlock(struct Backup *b, u32 __user *blockNum);
void waitForMRs(struct Backup *b);
void killWorkQueue(struct Backup *b);

/* ---- the snapshot block reader ------------------------------------------------------- */

typedef struct BIORequest {
	struct bio *bio;
	struct completion event;	/* zeroed; the reader waits on the buffer head */
} BIORequest;

int allocateBlockRequests(struct Backup *b);
void freeMMBRs(struct Backup *b);
int allocateBRCache(struct Backup *b);
void closeBRCache(struct Backup *b);
/* Prepares a buffer head and a one-segment read bio of block n at page + offset. */
void initBH(struct Backup *b, struct buffer_head *bh, struct page *page, unsigned int offset, u32 n);
void initBIO(struct Backup *b, struct bio *bio, struct buffer_head *bh, u32 n);
/* A buffer head and a one-segment bio, retried until memory is found. */
void allocBHAndBIO(struct Backup *b, struct buffer_head **bh, struct bio **bio);
/* Drops the reader's references on a completed read and frees its buffer head. */
void releaseBHAndBIO(struct Backup *b, struct buffer_head *bh, struct bio *bio);
int ioctlReadBlocks(struct Backup *b, u32 startBlockNum, u32 numBlocks, void __user *data);
/* The kernel address of block i of a call into region slot. */
char *mmPageAddr(struct Backup *b, int slot, u32 i);

#endif
