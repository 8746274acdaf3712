/*
 * The partition-table file (.part): a partition-table backup as the server
 * emulator keeps it.  Big-endian:
 *
 *    0  u32  magic 0xf0e1f2f4
 *    4  u32  type magic 0xf0f4e8e4
 *    8  u16  header size 22
 *   10  u32  version 0x00010000
 *   14  u16  dirty: 1 while the file is written
 *   16  u32  safeSetID
 *   20  u32  incrementalID
 *   24  u32  sectorSize
 *   28  u32  numSectors
 *   32  u32  entry magic 0xf0f2f3f4
 *   36       numSectors records: u32 0xf0f3f3f4, u64 lba, sectorSize bytes
 *
 * The records are the MBR and each EBR (no gap sectors), depth first.
 * Results: 0 success, 1 failure (logged).
 */
#ifndef AGENT_EMULATOR_PARTFILE_H
#define AGENT_EMULATOR_PARTFILE_H

#include "runtime/types.h"

#define PART_FILE_MAGIC 0xf0e1f2f4u
#define PART_FILE_TYPE_MAGIC 0xf0f4e8e4u
#define PART_FILE_ENTRY_MAGIC 0xf0f2f3f4u
#define PART_FILE_RECORD_MAGIC 0xf0f3f3f4u
#define PART_FILE_HEADER_SIZE 22
#define PART_FILE_VERSION 0x00010000u
#define PART_FILE_RECORDS_OFFSET 36

struct PartFileHeader {
    u16 dirty;
    u32 safeSetID;
    u32 incrementalID;
    u32 sectorSize;
    u32 numSectors;
};

/* The whole header and the entry magic at offset 0; the position is then
 * at the first record. */
int writePartHeader(int fd, const PartFileHeader *h);
/* Checks and reads the header (a sector size other than 512, 1024, 2048
 * or 4096 is refused); the position is then at the first record. */
int readPartHeader(int fd, PartFileHeader *h);
/* Seeks to 0 and checks the magics, the header size and the version. */
int checkPartFileStart(int fd);
/* Rewrites the dirty field in place; the file position is kept. */
int setPartFileDirty(int fd, u16 dirty);
/* One record at the current position. */
int writeAddressAndSectors(int fd, u64 lba, const u8 *sector, u32 sectorSize);
int readAddressAndSectors(int fd, u64 *lba, u8 *sector, u32 sectorSize);

#endif
