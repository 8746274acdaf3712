/*
 * Partition tables: the master boot record, the sectors between it and the
 * first partition, and the chain of extended boot records, read from a
 * device and sent to the backup server, and written back on restore.
 *
 * An MBR or EBR is one sector: four 16-byte entries at 446, 462, 478 and
 * 494 (byte 4 the type, bytes 8-11 the LBA start and 12-15 the LBA size,
 * little-endian) and 0x55 0xAA at 510.  Types 0x05, 0x0F and 0x85 are
 * extended; 0 is an empty entry.  The first extended entry met sets
 * extBase; every later one points at extBase + start.
 *
 * Gap sectors of a record: n = its lowest non-zero start among its non-empty
 * entries; n <= 2048 gives sectors 1 .. n-1, a larger n sectors 1 .. 62,
 * none without such an entry.  They are counted from the start of the
 * device for every record, so each EBR sends the same sectors again.
 *
 * On the socket (the request handlers answer the request and send the end
 * codes around these):
 *   backup   enc {PROT_PART_INFO, u32 sectorSize, u32 numSectors}, then
 *            numSectors records in the clear: u32 PROT_PART_DATA, u64 lba,
 *            the sector's bytes; depth first: a record, its gap sectors,
 *            then the subtree of each extended entry in entry order
 *   restore  numSectors such records from the server, all read before the
 *            destination is opened and the first is written
 *
 * A crafted disk cannot make the walk run away: an LBA already read, an
 * extBase + start past 2^32 - 1, more than PART_MAX_RECORDS records or more
 * than PART_MAX_BYTES of sectors fail the backup.  A restore refuses,
 * before it allocates or writes anything, a sector size other than 512,
 * 1024, 2048 or 4096, a total above PART_MAX_BYTES, a record whose code is
 * not PROT_PART_DATA and a sector number above 2^32 - 1.
 *
 * Results: 0 success, 1 failure (logged), unless noted.
 */
#ifndef AGENT_MACHINE_PARTTABLE_H
#define AGENT_MACHINE_PARTTABLE_H

#include "agent/conn/agentprop.h"
#include "agent/proto/encmsg.h"
#include "runtime/types.h"

#define PART_SECTOR_DEFAULT 512
#define PART_SIGNATURE_OFFSET 510
#define PART_ENTRIES_OFFSET 446
#define PART_ENTRIES 4
#define PART_MAX_GAP 2047
/* Records of one table (MBR and EBRs), and bytes of its sectors. */
#define PART_MAX_RECORDS 256u
#define PART_MAX_BYTES (64u << 20)

struct AgentPartBUProp;
struct AgentPartRProp;

struct PartDevice {
    const char *path;  /* borrowed */
    int fd;
    u32 extBase;       /* start of the first extended partition met, 0 before */
    u32 sectorSize;
    u32 records;                       /* records read so far */
    u32 visited[PART_MAX_RECORDS];     /* their LBAs */
    u64 bytes;                         /* bytes of their sectors and gaps */
};

struct PartRecord;

struct PartEntry {
    u8 type;
    u32 start;
    u32 size;
    PartRecord *child;  /* an extended entry's EBR */
};

struct PartRecord {
    u8 *sector;         /* sectorSize bytes as read */
    u32 lba;
    PartEntry entries[PART_ENTRIES];
    u32 gapCount;
    u32 firstGap;       /* always 1 */
    u8 *gap;            /* gapCount sectors */
};

struct PartBackupRequest {
    u32 safeSetID;
    u32 IncrementalID;
    char *devicePath;
    int (*send)(AgentPartBUProp *prop);
};

struct PartRestoreRequest {
    char *restoreToDev;
    u32 sectorSize;
    u32 numSectors;
    u32 partitionType;
    char *srcDev;
    u32 IncrementalID;
    u32 safeSetID;
    char *timeOfBackup;
    int (*receive)(AgentPartRProp *prop);
};

struct AgentPartBUProp {
    PartBackupRequest *request;
    PartDevice *device;
    PartRecord *tree;
    u32 sectorSize;
    u32 numSectors;     /* sectors that will be sent */
    AgentProp *conn;
    EncMsg *msg;
    u8 *sendBuf;        /* one record on the wire */
};

struct PartSector {
    u64 lba;
    u8 *sector;
};

struct AgentPartRProp {
    PartRestoreRequest *request;
    PartSector *records;  /* numSectors, null until received */
    int fd;               /* destination, -1 until opened */
    AgentProp *conn;
};

/* ---- backup ---- */

int partitionBackupRequest(PartBackupRequest *request, AgentProp *conn);
int netWritePartitionRecordsCallBack(AgentPartBUProp *prop);
int netSendPartitionRecordTree(AgentPartBUProp *prop, const PartRecord *record);
int netSendPartitionRecord(AgentPartBUProp *prop, u64 lba, const u8 *sector);

/* The device's sector size (BLKSSZGET), 512 with a warning when the
 * device does not tell. */
void getSectorSize(PartDevice *device);
/*
 * The table of the open device as a tree, MBR at its root; null when a
 * record cannot be read or lacks its signature, or the walk breaks a bound
 * (see the header).
 */
PartRecord *readPartitionTree(PartDevice *device);
/* One record at lba and, through its extended entries, its subtree (the
 * device's walk state grows). */
PartRecord *getPartRecord(PartDevice *device, u32 lba);
void freePartRecord(PartRecord *record);
/* records: MBR and EBRs; partitions: entries neither empty nor extended;
 * extended: extended entries of the root; extra: gap sectors. */
void countPartRecords(const PartRecord *tree, u32 *records, u32 *partitions, u32 *extended, u32 *extra);
int seekSector(int fd, u32 sector, u32 sectorSize);
/* 0 when sector 0 of path ends 0x55 0xAA, else 1. */
int isValidPartTable(const char *path);

/* ---- restore ---- */

int partitionRestoreRequest(PartRestoreRequest *request, AgentProp *conn);
/* The sector size and count are checked here, before anything is
 * allocated. */
int checkPartRestoreRequest(const PartRestoreRequest *request);
/* Reads every record from the socket, then opens the destination by the
 * rule of restoredevice.h. */
int netReadPartitionRecordsCallBack(AgentPartRProp *prop);
/* Writes every sector, syncs, and asks the kernel to read the table again
 * (a refusal only logged: the machine must then be rebooted). */
int writePartRecordToDevice(AgentPartRProp *prop);

#endif
