/*
 * The statistics of a session, printed to the kernel log when it ends.
 */
#ifndef ZOV_STATS_H
#define ZOV_STATS_H

#include <linux/types.h>
#include <linux/time.h>

struct Backup;

typedef struct Stats {
	u32 driverVerMajor;
	u32 driverVerMinor;
	u32 driverVerMinor2;		/* left 0 */
	u32 major;
	u32 minor;
	u32 state;
	u32 partitionStart;
	s32 blockSize;
	s32 blocksPerPage;
	u32 partitionSizeKB;
	u32 numBlocks;
	s32 maxVMPages;
	s32 vmPages;			/* pages in both regions */
	u32 maxCacheBlocks;
	s32 curAllocAMPages;		/* of every change map */
	s32 totalAllocPages;
	s32 curAllocPages;
	s32 totalAllocBRs;
	s32 curAllocBRs;
	s32 totalAllocCPs;
	s32 curAllocCPs;
	s32 peakAllocCPs;
	s32 totalCBs;
	s32 curCBs;
	s32 totalReadBlocks;
	s32 totalReadCBs;
	s32 totalCleanedCBs;
	s32 ioctlCount;
	struct timespec eTimeToFreeze;
	struct timespec eTimeFrozen;
} Stats;

void setStats(struct Backup *b, Stats *s);
void printStats(const Stats *s);
/* Copies min(len, sizeof(Stats)) bytes of the session's statistics out: 0, 5 or 7. */
int ioctlGetStats(struct Backup *b, void __user *data, u32 len);

#endif
