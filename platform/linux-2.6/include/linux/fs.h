/*
 * Files, inodes, character devices, block devices and super blocks.
 */
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/list.h>
#include <linux/wait.h>
#include <linux/rwsem.h>
#include <linux/stat.h>
#include <linux/ioctl.h>
#include <linux/time.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>
#if KS_SINCE(2, 6, 16)
#include <linux/mutex.h>
#endif

/* Directions for I/O; WRITE is 1, matching bit 0 as tested by bio_data_dir. */
#define READ 0
#define WRITE 1
#define READA 2

/* Open-mode bits held in f_mode, combined as FMODE_READ | FMODE_WRITE = 3. */
#define FMODE_READ 1
#define FMODE_WRITE 2

#define MS_RDONLY 1

/* Freeze levels compared by vfs_check_frozen. A caller checking at SB_FREEZE_WRITE goes on only
   once s_frozen drops to SB_UNFROZEN. */
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_TRANS 2

struct page;
struct module;
struct vm_area_struct;
struct poll_table_struct;
struct gendisk;
struct hd_struct;
struct super_block;
struct block_device;
struct ks_bdev_info;

typedef void *fl_owner_t;

struct inode {
	unsigned long i_ino;
	atomic_t i_count;
	umode_t i_mode;
	dev_t i_rdev;
	loff_t i_size;
	struct super_block *i_sb;
	struct block_device *i_bdev;
	void *i_private;
};

static inline unsigned iminor(struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

static inline unsigned imajor(struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}

struct dentry {
	struct inode *d_inode;
};

struct vfsmount;

#if KS_SINCE(2, 6, 20)
struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};
#endif

struct file_operations;

struct file {
#if KS_SINCE(2, 6, 20)
	/* From 2.6.20 the dentry lives in f_path, and f_dentry becomes a macro for f_path.dentry, so
	   code naming f_dentry builds with either layout. */
	struct path f_path;
#define f_dentry f_path.dentry
#else
	struct dentry *f_dentry;
#endif
	const struct file_operations *f_op;
	atomic_t f_count;
	unsigned int f_flags;
	mode_t f_mode;
	loff_t f_pos;
	void *private_data;
	struct dentry ks_dentry;	/* the stand-in's own */
	struct inode ks_inode;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
#if KS_SINCE(2, 6, 11)
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
#endif
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
#if KS_SINCE(2, 6, 18)
	/* From 2.6.18 flush also receives the owner id; before, it takes only the file. */
	int (*flush)(struct file *, fl_owner_t id);
#else
	int (*flush)(struct file *);
#endif
	int (*release)(struct inode *, struct file *);
};

#if KS_SINCE(2, 6, 19)
/* Expands to const from 2.6.19, so register_chrdev takes a const table there and a plain one
   before. */
#define KS_FOPS_CONST const
#else
#define KS_FOPS_CONST
#endif

int register_chrdev(unsigned int major, const char *name, KS_FOPS_CONST struct file_operations *fops);
#if KS_SINCE(2, 6, 23)
/* From 2.6.23 it returns nothing; before, it returns an int status. */
void unregister_chrdev(unsigned int major, const char *name);
#else
int unregister_chrdev(unsigned int major, const char *name);
#endif

void ks_get_file(struct file *f);
#define get_file(f) ks_get_file(f)
void fput(struct file *f);

/* ---- block devices ---- */

struct block_device {
	dev_t bd_dev;
	struct inode *bd_inode;
	int bd_openers;
#if KS_SINCE(2, 6, 16)
	struct mutex bd_mutex;		/* open, close and the partition table */
#else
	struct semaphore bd_sem;
#endif
#if KS_SINCE(2, 6, 17) && KS_BEFORE(2, 6, 20)
	/* A mutex only from 2.6.17 through 2.6.19; earlier and later releases use a semaphore under
	   the name bd_mount_sem. */
	struct mutex bd_mount_mutex;	/* held from freeze_bdev to thaw_bdev */
#else
	struct semaphore bd_mount_sem;	/* held from freeze_bdev to thaw_bdev */
#endif
	void *bd_holder;
	int bd_holders;
	struct block_device *bd_contains;	/* the whole disk */
	unsigned bd_block_size;
	struct hd_struct *bd_part;		/* 0 for a whole disk */
	unsigned bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;		/* set while the device is open */
	struct list_head bd_list;
	struct ks_bdev_info *ks;
};

/* A reference to the device of that number (made when new); never null. */
struct block_device *ks_bdget(dev_t dev, const char *file, int line);
#define bdget(dev) ks_bdget((dev), __FILE__, __LINE__)
void bdput(struct block_device *bdev);

/* ---- super blocks ---- */

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	unsigned long s_flags;
	struct rw_semaphore s_umount;
	int s_count;
	atomic_t s_active;
	struct block_device *s_bdev;
	int s_frozen;
	wait_queue_head_t s_wait_unfrozen;
	char s_id[32];
	void *s_fs_info;
};

/* Sleeps on s_wait_unfrozen until s_frozen is below level. With SB_FREEZE_TRANS (2), a write
   freeze (1) still lets the caller through, while a transaction freeze (2) holds it. */
#define vfs_check_frozen(sb, level) wait_event((sb)->s_wait_unfrozen, ((sb)->s_frozen < (level)))

/* With s_umount held for reading and a reference, or 0 when nothing is mounted. */
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);
/* Syncs the file system and blocks its writers; answers its super block (or 0). */
struct super_block *freeze_bdev(struct block_device *bdev);
void thaw_bdev(struct block_device *bdev, struct super_block *sb);
int fsync_bdev(struct block_device *bdev);
int sync_blockdev(struct block_device *bdev);

#endif
