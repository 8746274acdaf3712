/*
 * Reads and writes the partition-table file laid out in partfile.h, over a plain file descriptor,
 * returning 0 on success and 1 on a logged failure. writePartHeader lays down the 36-byte header
 * from offset 0, so the position ends at the first record, and writeAddressAndSectors then appends
 * records one after another. setPartFileDirty patches the dirty field in place without moving the
 * caller's position. On reading, readPartHeader checks the header and leaves the position at
 * offset 36, where readAddressAndSectors reads records in order.
 */
#include "agent/emulator/partfile.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

int writePartHeader(int fd, const PartFileHeader *h)
{
    u8 b[PART_FILE_RECORDS_OFFSET];
    putUINT32BE(b, PART_FILE_MAGIC);
    putUINT32BE(b + 4, PART_FILE_TYPE_MAGIC);
    putUINT16BE(b + 8, PART_FILE_HEADER_SIZE);
    putUINT32BE(b + 10, PART_FILE_VERSION);
    // Only the low 16 bits of dirty fit at offset 14, the field setPartFileDirty later rewrites.
    putUINT16BE(b + 14, h->dirty);
    putUINT32BE(b + 16, h->safeSetID);
    putUINT32BE(b + 20, h->incrementalID);
    putUINT32BE(b + 24, h->sectorSize);
    putUINT32BE(b + 28, h->numSectors);
    putUINT32BE(b + 32, PART_FILE_ENTRY_MAGIC);
    // Seeking to 0 first lets the header be rewritten after records have been appended, and leaves
    // the position at PART_FILE_RECORDS_OFFSET.
    if (lseek(fd, 0, SEEK_SET) != 0 || writeAll(fd, b, sizeof b) != (ssize_t)sizeof b) {
        logErrno(0, errno, "error writing part file header");
        return 1;
    }
    return 0;
}

/* The first n header bytes from offset 0. */
static int readHeaderBytes(int fd, u8 *b, u32 n)
{
    // A file shorter than n bytes gives a short read and is reported as the wrong type.
    if (lseek(fd, 0, SEEK_SET) != 0 || fullRead(fd, b, n) != (ssize_t)n) {
        logMessage(0, "part file not correct type or corrupt");
        return 1;
    }
    return 0;
}

int checkPartFileStart(int fd)
{
    // Fourteen bytes cover offsets 0 to 13: both magics, the header size and the version.
    u8 b[14];
    if (readHeaderBytes(fd, b, sizeof b))
        return 1;
    if (getUINT32BE(b) != PART_FILE_MAGIC || getUINT32BE(b + 4) != PART_FILE_TYPE_MAGIC) {
        logMessage(0, "part file not correct type or corrupt");
        return 1;
    }
    if (getUINT16BE(b + 8) != PART_FILE_HEADER_SIZE) {
        logMessage(0, "error part file header has invalid, found (%i) expecting (%i)", (int)getUINT16BE(b + 8),
                   PART_FILE_HEADER_SIZE);
        return 1;
    }
    if (getUINT32BE(b + 10) != PART_FILE_VERSION) {
        logMessage(0, "unknown part file version found");
        return 1;
    }
    return 0;
}

int readPartHeader(int fd, PartFileHeader *h)
{
    u8 b[PART_FILE_RECORDS_OFFSET];
    // checkPartFileStart reads only 14 bytes, so the whole 36 are read again from offset 0, which
    // also leaves the position at the first record.
    if (checkPartFileStart(fd) || readHeaderBytes(fd, b, sizeof b))
        return 1;
    if (getUINT32BE(b + 32) != PART_FILE_ENTRY_MAGIC) {
        logMessage(0, "part file corrupt or invalid: part entry magic number not found");
        return 1;
    }
    h->dirty = getUINT16BE(b + 14);
    h->safeSetID = getUINT32BE(b + 16);
    h->incrementalID = getUINT32BE(b + 20);
    h->sectorSize = getUINT32BE(b + 24);
    h->numSectors = getUINT32BE(b + 28);
    const u32 ss = h->sectorSize;
    // The fields are stored before this check, so h is filled in even when the sector size is
    // refused.
    if (ss != 512 && ss != 1024 && ss != 2048 && ss != 4096) {
        logMessage(0, "part file has an invalid sector size (%u)", ss);
        return 1;
    }
    return 0;
}

int setPartFileDirty(int fd, u16 dirty)
{
    // checkPartFileStart seeks to 0 and reads, so the caller's position is saved first.
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0 || checkPartFileStart(fd))
        return 1;
    u8 b[2];
    putUINT16BE(b, dirty);
    // pwrite at the fixed offset 14 does not move the file offset.
    int rc = pwrite(fd, b, 2, 14) == 2 ? 0 : 1;
    if (rc)
        logErrno(0, errno, "error writing part file header (dirty)");
    // The check is not skipped on a failed write, so the position is restored either way; after
    // two 512-byte records it is 36 + 2 × 524 = 1084.
    if (lseek(fd, here, SEEK_SET) != here) {
        logMessage(0, "lseek failed");
        rc = 1;
    }
    return rc;
}

int writeAddressAndSectors(int fd, u64 lba, const u8 *sector, u32 sectorSize)
{
    // A record head is a 4-byte magic then an 8-byte LBA, so each record takes 12 + sectorSize
    // bytes.
    u8 head[12];
    putUINT32BE(head, PART_FILE_RECORD_MAGIC);
    putUINT64BE(head + 4, lba);
    if (writeAll(fd, head, sizeof head) != (ssize_t)sizeof head ||
        writeAll(fd, sector, sectorSize) != (ssize_t)sectorSize) {
        logErrno(0, errno, "error writing part file record");
        return 1;
    }
    return 0;
}

int readAddressAndSectors(int fd, u64 *lba, u8 *sector, u32 sectorSize)
{
    u8 head[12];
    // At end of file the short read fails here, so the caller must stop after numSectors records.
    if (fullRead(fd, head, sizeof head) != (ssize_t)sizeof head || getUINT32BE(head) != PART_FILE_RECORD_MAGIC) {
        logMessage(0, "part file corrupt or invalid: part entry magic number not found");
        return 1;
    }
    if (fullRead(fd, sector, sectorSize) != (ssize_t)sectorSize) {
        logMessage(0, "part file corrupt or invalid: record cut short");
        return 1;
    }
    // lba is written only after both reads succeed.
    getUINT64BE(head + 4, lba);
    return 0;
}
