/*
 * Disks and their partitions.
 */
#ifndef _LINUX_GENHD_H
#define _LINUX_GENHD_H

#include <ks/base.h>
#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/fs.h>

struct request_queue;
struct ks_disk;

struct hd_struct {
	/* Where the partition begins on its whole disk, and its length, both in sectors;
	   generic_make_request remaps a partition bio onto the disk's absolute sectors. */
	sector_t start_sect;
	sector_t nr_sects;
	int partno;
};

struct block_device_operations {
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	int (*ioctl)(struct inode *, struct file *, unsigned, unsigned long);
	struct module *owner;
};

struct gendisk {
	int major;
	int first_minor;
	int minors;			/* the whole disk and its partitions */
	char disk_name[32];
	struct hd_struct **part;	/* partition p is part[p - 1], 0 when absent */
	struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	/* Disk size in 512-byte sectors, the unit that bio_sectors also uses; read and written only
	   through get_capacity and set_capacity. */
	sector_t capacity;
	int flags;
	struct ks_disk *ks;
};

static inline sector_t get_capacity(struct gendisk *disk)
{
	return disk->capacity;
}

static inline void set_capacity(struct gendisk *disk, sector_t size)
{
	disk->capacity = size;
}

static inline struct block_device *ks_bdget_disk(struct gendisk *disk, int index, const char *file, int line)
{
	/* Device number of the disk's first minor plus index. With first_minor 16, index 2 names minor
	   18, and index 0 is the whole disk. */
	return ks_bdget(MKDEV(disk->major, disk->first_minor) + index, file, line);
}

#define bdget_disk(disk, index) ks_bdget_disk((disk), (index), __FILE__, __LINE__)

#endif
