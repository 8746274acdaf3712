/*
 * zov-2.6: the module quillan: its globals, the session record and the
 * description of a backed-up device.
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

u32 initDone;
u32 busy;
ZOV_DEFINE_SPINLOCK(busyLock);
Backup *activeSession;
DECLARE_RWSEM(activeSessionUsers);

/* ==== sessions and devices =============================================================== */

Backup *newBackup(void)
{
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

int getDiskInfo(DiskInfo *di, dev_t kdev)
{
	struct super_block *sb;
	struct block_device *bdev;

	di->superBlock = NULL;
	di->kdev = kdev;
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
	di->blocksPerPage = PAGE_SIZE / (u32)di->blockSize;
	di->sectorsPerBlock = di->blockSize / 512;
	if (di->sectorsPerBlock == 0) {
		printk(KERN_WARNING "%s: device %x has bad block size %d\n", __FUNCTION__, (unsigned int)kdev,
		       di->blockSize);
		closeDiskInfo(di);
		return QU_ERR_BLOCK_SIZE;
	}
	di->sectorsPerBlockShift = ffs(di->sectorsPerBlock) - 1;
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
	di->partitionSizeKB = di->partitionLen / 2;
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
