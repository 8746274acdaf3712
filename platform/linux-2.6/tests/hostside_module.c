/*
 * Kernel C for the test of what the stand-in gives a host process: a
 * character device (major 242) whose ioctl copies between user memory and
 * the module and fills its mapped pages, and the calls a driver makes on
 * a block device's file system.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <asm/uaccess.h>

#include "tests/pagesupply.h"

#define HS_MAJOR 242
#define HS_PAGES 4

#define HS_COPY_IN 1	/* 8192 bytes from arg into the buffer; answers the bytes not copied */
#define HS_COPY_OUT 2	/* the buffer to arg; answers the bytes not copied */
#define HS_FILL 3	/* fills the mapped pages with arg + page index */

static char buffer[8192];
static struct page *pages[HS_PAGES];
static struct vm_area_struct *owner;

static struct page *supply(struct vm_area_struct *vma, unsigned long address)
{
	unsigned long idx = (address - vma->vm_start) >> PAGE_SHIFT;

	if (idx >= HS_PAGES || !pages[idx])
		return 0;
	get_page(pages[idx]);
	return pages[idx];
}

KS_PAGE_SUPPLY(hs, supply)

static void hs_vm_close(struct vm_area_struct *vma)
{
	int i;

	if (vma != owner)
		return;
	for (i = 0; i < HS_PAGES; i++) {
		__free_page(pages[i]);
		pages[i] = 0;
	}
	owner = 0;
}

static struct vm_operations_struct hs_vm_ops = {
	.close = hs_vm_close,
	KS_PAGE_SUPPLY_OP(hs),
};

static int hs_mmap(struct file *f, struct vm_area_struct *vma)
{
	int i;

	if (owner || vma->vm_end - vma->vm_start != HS_PAGES * PAGE_SIZE)
		return -EINVAL;
	/* Zeroed by hand: 2.6.8 has no __GFP_ZERO. */
	for (i = 0; i < HS_PAGES; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		memset(page_address(pages[i]), 0, PAGE_SIZE);
	}
	owner = vma;
	vma->vm_ops = &hs_vm_ops;
	return 0;
}

static int hs_ioctl(struct inode *inode, struct file *f, unsigned int cmd, unsigned long arg)
{
	int i;

	switch (cmd) {
	case HS_COPY_IN:
		return (int)copy_from_user(buffer, (void __user *)arg, sizeof(buffer));
	case HS_COPY_OUT:
		return (int)copy_to_user((void __user *)arg, buffer, sizeof(buffer));
	case HS_FILL:
		for (i = 0; i < HS_PAGES && pages[i]; i++)
			memset(page_address(pages[i]), (int)arg + i, PAGE_SIZE);
		return 0;
	}
	return -ENOTTY;
}

static struct file_operations hs_fops = {
	.owner = THIS_MODULE,
	.ioctl = hs_ioctl,
	.mmap = hs_mmap,
};

static int __init hs_init(void)
{
	return register_chrdev(HS_MAJOR, "hostside", &hs_fops);
}

static void __exit hs_exit(void)
{
	unregister_chrdev(HS_MAJOR, "hostside");
}

module_init(hs_init);
module_exit(hs_exit);

/* ---- what a driver does to a block device's file system ---- */

static struct super_block *frozen;

/* The block size of the file system on dev, or -1 when none is mounted. */
int hs_blocksize(unsigned int dev)
{
	struct block_device *bdev = bdget(dev);
	struct super_block *sb = get_super(bdev);
	int size = -1;

	if (sb) {
		size = (int)sb->s_blocksize;
		drop_super(sb);
	}
	bdput(bdev);
	return size;
}

/* freeze_bdev: 1 when it answered a super block (kept until hs_thaw). */
int hs_freeze(unsigned int dev)
{
	struct block_device *bdev = bdget(dev);

	frozen = freeze_bdev(bdev);
	if (!frozen)
		thaw_bdev(bdev, 0);
	bdput(bdev);
	return frozen != 0;
}

void hs_thaw(unsigned int dev)
{
	struct block_device *bdev = bdget(dev);

	thaw_bdev(bdev, frozen);
	frozen = 0;
	bdput(bdev);
}

int hs_sync(unsigned int dev)
{
	struct block_device *bdev = bdget(dev);
	int err = fsync_bdev(bdev);

	bdput(bdev);
	return err;
}
