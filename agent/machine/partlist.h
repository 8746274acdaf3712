/*
 * The partition list: the machine's disks, partitions, MD and
 * device-mapper devices, LVM volume groups and logical volumes, swap and
 * loop devices, read from /proc/partitions, with a type that tells the
 * backup server which kind of backup fits each:
 *
 *   1 ext2/ext3 file system        4 LVM volume group
 *   2 whole disk                   5 swap, loop or disk placeholder
 *   3 MD or device-mapper "_config" entry, or no supported file system
 *   6 ReiserFS file system
 *
 * Besides the devices the list holds parent entries (wholeDisk 1, numbers
 * 0): a logical volume's group (its VG name, from `lvdisplay -a` in the
 * library directory), "<device>_config" for md and dm- devices, "loop" for
 * loop devices, and with diskaspartition "<disk>-" for a whole disk without
 * partitions, which is then listed as a partition of it.  Each entry's
 * parentName is the parent seen last (a run of devices under one parent
 * gives one parent entry).
 *
 * Results: 0 success, 1 failure (logged).
 */
#ifndef AGENT_MACHINE_PARTLIST_H
#define AGENT_MACHINE_PARTLIST_H

#include "runtime/types.h"

#define PART_LIST_TEXT_SIZE 20480

enum PartListType {
    PART_LIST_EXT = 1,
    PART_LIST_DISK = 2,
    PART_LIST_CONFIG = 3,
    PART_LIST_VOLUME_GROUP = 4,
    PART_LIST_OTHER = 5,
    PART_LIST_REISERFS = 6,
};

struct PartListEntry {
    char devicePath[PART_LIST_TEXT_SIZE];
    char parentName[PART_LIST_TEXT_SIZE];
    char targetPath[PART_LIST_TEXT_SIZE];  /* always empty; carried for the server */
    u8 wholeDisk;
    u8 mounted;
    u8 canBackUp;
    u32 major;
    u32 minor;
    u32 sizeKB;
    u32 type;
};

/* Where the list looks: the real files by default, other ones in tests. */
struct PartListSources {
    const char *partitions;  /* "/proc/partitions" */
    const char *swaps;       /* "/proc/swaps" */
    const char *mounts;      /* "/etc/mtab" */
    const char *devDir;      /* "/dev": device paths are devDir/<name> */
    /* 1 for a whole disk (isWholeDisk of runtime/files.h) */
    int (*isWholeDisk)(const char *devicePath);
};
extern const PartListSources systemPartListSources;

/* The list in a new array (*list, free() it) of *count entries; sources
 * null means systemPartListSources. */
int listPartitions(PartListEntry **list, u32 *count, u8 diskAsPartition, const PartListSources *sources = nullptr);

/* A whole disk another line of the partitions file names as its
 * partition (same major, higher minor, a name that begins with name). */
bool hasPartitions(const char *name, const char *path, u32 major, u32 minor, const PartListSources *sources);
/* 0 when path is the first field of a line of the swaps file (swap),
 * else 1. */
int isSwap(const char *path, const char *swaps);

#endif
