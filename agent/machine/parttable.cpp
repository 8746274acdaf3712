/*
 * Reads a disk's MBR partition record, and through its extended partitions the chain of records
 * behind it, into a tree of PartRecord nodes. It sends that tree to the backup server, and on
 * restore it writes received sectors back to a device. readPartitionTree resets the PartDevice
 * counters, and getPartRecord recurses into each extended entry. refuseRecord and readGap share
 * one visited list and one byte total, so a looping or oversized table is refused. Backup sends an
 * encrypted count header, then each record followed by its gap sectors, depth first. Restore first
 * reads and checks every sector from the socket, then opens the target, writes the sectors and
 * asks the kernel to re-read the table.
 */
#include "agent/machine/parttable.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "agent/machine/restoredevice.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

#ifndef BLKSSZGET
// These are Linux block-device ioctl numbers, defined here only when the system headers lack them.
#define BLKSSZGET 0x1268
#endif
#ifndef BLKRRPART
#define BLKRRPART 0x125F
#endif

/* Bytes of one record on the wire: code, LBA, sector. */
static const u32 PART_RECORD_HEAD = 12;

// Entries store start and size little-endian whatever the host byte order, so the bytes 01 02 00
// 00 give 513.
static u32 getUINT32LittleEndian(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// These MBR partition type bytes mark an extended partition, whose start holds another partition
// record rather than data.
static bool isExtended(u8 type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// A valid MBR or extended record has the bytes 0x55 0xAA at PART_SIGNATURE_OFFSET.
static bool hasPartSignature(const u8 *sector)
{
    return sector[PART_SIGNATURE_OFFSET] == 0x55 && sector[PART_SIGNATURE_OFFSET + 1] == 0xAA;
}

// The sector number is widened to off_t before multiplying, so the product is not computed in 32
// bits. Returns 1 when lseek lands anywhere other than the requested offset.
int seekSector(int fd, u32 sector, u32 sectorSize)
{
    off_t at = (off_t)sector * sectorSize;
    if (lseek(fd, at, SEEK_SET) != at) {
        logMessage(0, "Seeking to sector %u failed", sector);
        return 1;
    }
    return 0;
}

/* One sector at number into dst. */
static int readSector(int fd, u32 sector, u32 sectorSize, u8 *dst)
{
    if (seekSector(fd, sector, sectorSize))
        return 1;
    // A short read counts as a failure, so dst holds a whole sector only when the result is 0.
    if (fullRead(fd, dst, sectorSize) != (ssize_t)sectorSize) {
        logMessage(0, "Reading sector %u failed", sector);
        return 1;
    }
    return 0;
}

// Falls back to PART_SECTOR_DEFAULT when the ioctl fails or reports a size of zero or less.
void getSectorSize(PartDevice *device)
{
    device->sectorSize = PART_SECTOR_DEFAULT;
    int size = 0;
    if (ioctl(device->fd, BLKSSZGET, &size) == 0 && size > 0) {
        device->sectorSize = (u32)size;
        logDebug(0, "Got the sector size from kernel: %u", device->sectorSize);
    } else {
        logMessage(1, "Was unable to get sector size for device from kernel, using: %u", device->sectorSize);
    }
}

// Frees the children recursively, then the record's own buffers. A null record is ignored, so
// callers can free a half-built record.
void freePartRecord(PartRecord *record)
{
    if (!record)
        return;
    for (PartEntry &e : record->entries)
        freePartRecord(e.child);
    free(record->sector);
    free(record->gap);
    free(record);
}

/* The walk's bounds: 1 (logged) when lba was read already or one more
 * record of bytes would break them. */
static int refuseRecord(PartDevice *device, u32 lba, u64 bytes)
{
    // A loop in the extended chain would otherwise recurse forever; the visited list catches any
    // lba that was read before.
    for (u32 i = 0; i < device->records; i++) {
        if (device->visited[i] == lba) {
            logMessage(0, "Partition record at sector %u links back to a record already read", lba);
            return 1;
        }
    }
    if (device->records >= PART_MAX_RECORDS) {
        logMessage(0, "Partition table has more than %u records", PART_MAX_RECORDS);
        return 1;
    }
    // bytes is what this record will hold, and the total is reserved here before anything is
    // allocated.
    if (device->bytes + bytes > PART_MAX_BYTES) {
        logMessage(0, "Partition table needs more than %u bytes", PART_MAX_BYTES);
        return 1;
    }
    // Only an accepted record is recorded and counted.
    device->visited[device->records++] = lba;
    device->bytes += bytes;
    return 0;
}

/* The record's gap sectors (see the header). */
static int readGap(PartDevice *device, PartRecord *r)
{
    // n becomes the lowest nonzero start among used entries, and the gap is the n - 1 sectors from
    // sector 1 up to it. Example: a lowest start of 2048 gives sectors 1 to 2047 when 2048 is at
    // most PART_MAX_GAP + 1, and a fixed count otherwise. With no used entry there is no gap.
    u32 n = 0;
    for (const PartEntry &e : r->entries)
        if (e.type != 0 && e.start != 0 && (n == 0 || e.start < n))
            n = e.start;
    r->firstGap = 1;
    r->gapCount = n == 0 ? 0 : n <= PART_MAX_GAP + 1 ? n - 1 : 62;
    if (!r->gapCount)
        return 0;
    const u32 ss = device->sectorSize;
    // Gap bytes count toward the same PART_MAX_BYTES total as records.
    if (device->bytes + (u64)r->gapCount * ss > PART_MAX_BYTES) {
        logMessage(0, "Partition table needs more than %u bytes", PART_MAX_BYTES);
        return 1;
    }
    device->bytes += (u64)r->gapCount * ss;
    r->gap = (u8 *)allocInstance((size_t)r->gapCount * ss, "partition gap sectors");
    if (!r->gap)
        return 1;
    // Gap sector i lands at offset i times the sector size in r->gap, the layout that
    // netSendPartitionRecordTree reads back.
    for (u32 i = 0; i < r->gapCount; i++)
        if (readSector(device->fd, r->firstGap + i, ss, r->gap + (size_t)i * ss))
            return 1;
    return 0;
}

// On any failure this returns null after freeing this record and every child already read. The
// device counters keep what was already reserved.
PartRecord *getPartRecord(PartDevice *device, u32 lba)
{
    const u32 ss = device->sectorSize;
    if (refuseRecord(device, lba, ss))
        return nullptr;
    logDebug(1, "reading partition record at offset %.8u", lba);
    PartRecord *r = (PartRecord *)allocZeroedInstance(sizeof(PartRecord), "partition record");
    if (!r)
        return nullptr;
    r->lba = lba;
    r->sector = (u8 *)allocInstance(ss, "sector with partition record");
    if (!r->sector || readSector(device->fd, lba, ss, r->sector)) {
        freePartRecord(r);
        return nullptr;
    }
    if (!hasPartSignature(r->sector)) {
        logMessage(0, "Invalid partition record signature (%x %x).  This drive does not appear to contain a valid "
                      "partition record.",
                   r->sector[PART_SIGNATURE_OFFSET], r->sector[PART_SIGNATURE_OFFSET + 1]);
        freePartRecord(r);
        return nullptr;
    }
    // Each of the PART_ENTRIES 16-byte entries has its type byte at offset 4, its start sector at
    // 8 and its sector count at 12.
    for (int i = 0; i < PART_ENTRIES; i++) {
        const u8 *e = r->sector + PART_ENTRIES_OFFSET + 16 * i;
        r->entries[i].type = e[4];
        r->entries[i].start = getUINT32LittleEndian(e + 8);
        r->entries[i].size = getUINT32LittleEndian(e + 12);
        logDebug(1, "partition entry (type=0x%.2x), at %.8u size %.8u", r->entries[i].type, r->entries[i].start,
                 r->entries[i].size);
    }
    if (readGap(device, r)) {
        freePartRecord(r);
        return nullptr;
    }
    // The first extended entry seen on the device is absolute and becomes extBase, and every later
    // link is relative to it. Example: a primary extended entry at 2048 reads the record at 2048.
    // A link in that record with start 100000 then reads 102048.
    for (PartEntry &e : r->entries) {
        if (!isExtended(e.type))
            continue;
        logDebug(1, "found extended partition LBAstart=%.8u LBAsize=%.8u", e.start, e.size);
        u64 at = e.start;
        if (device->extBase == 0)
            device->extBase = e.start;
        else
            at += device->extBase;
        // The sum is kept in 64 bits, so a link that would pass the 32-bit sector range is refused
        // instead of wrapping.
        if (at > 0xFFFFFFFFu) {
            logMessage(0, "Extended partition record beyond sector %u (%u + %u)", 0xFFFFFFFFu, device->extBase,
                       e.start);
            freePartRecord(r);
            return nullptr;
        }
        e.child = getPartRecord(device, (u32)at);
        if (!e.child) {
            freePartRecord(r);
            return nullptr;
        }
    }
    return r;
}

// The shared counters are reset before the walk starts at sector 0, so a PartDevice can be walked
// again.
PartRecord *readPartitionTree(PartDevice *device)
{
    device->extBase = 0;
    device->records = 0;
    device->bytes = 0;
    return getPartRecord(device, 0);
}

// Counts every record in the tree and its gap sectors, plus each used entry that is not an
// extended link.
static void countRecords(const PartRecord *r, u32 *records, u32 *partitions, u32 *extra)
{
    (*records)++;
    *extra += r->gapCount;
    for (const PartEntry &e : r->entries) {
        if (e.type != 0 && !isExtended(e.type))
            (*partitions)++;
        if (e.child)
            countRecords(e.child, records, partitions, extra);
    }
}

void countPartRecords(const PartRecord *tree, u32 *records, u32 *partitions, u32 *extended, u32 *extra)
{
    *records = *partitions = *extended = *extra = 0;
    if (!tree)
        return;
    countRecords(tree, records, partitions, extra);
    // Extended partitions are counted only among the top record's entries, not among the links
    // further down the chain.
    for (const PartEntry &e : tree->entries)
        if (isExtended(e.type))
            (*extended)++;
}

/* ---- backup ---- */

int netSendPartitionRecord(AgentPartBUProp *prop, u64 lba, const u8 *sector)
{
    // Each frame is a 4-byte big-endian code, an 8-byte big-endian LBA, then the sector, so a
    // 512-byte sector takes 524 bytes. sendBuf must hold PART_RECORD_HEAD plus sectorSize bytes.
    logDebug(1, "sending partition record at LBA offset (%llu)", (unsigned long long)lba);
    u8 *p = prop->sendBuf;
    putUINT32BE(p, PROT_PART_DATA);
    putUINT64BE(p + 4, lba);
    memcpy(p + PART_RECORD_HEAD, sector, prop->sectorSize);
    const size_t n = PART_RECORD_HEAD + prop->sectorSize;
    if (writeAll(prop->conn->sockWrite, p, n) != (ssize_t)n) {
        logMessage(0, "Error sending partition record");
        return 1;
    }
    return 0;
}

// Sends depth first: a record, then its gap sectors under their own sector numbers, then each
// child's subtree in entry order. The number of frames is records plus gap sectors, which is the
// numSectors sent in the header.
int netSendPartitionRecordTree(AgentPartBUProp *prop, const PartRecord *r)
{
    if (netSendPartitionRecord(prop, r->lba, r->sector))
        return 1;
    for (u32 i = 0; i < r->gapCount; i++)
        if (netSendPartitionRecord(prop, (u64)r->firstGap + i, r->gap + (size_t)i * prop->sectorSize))
            return 1;
    for (const PartEntry &e : r->entries)
        if (e.child && netSendPartitionRecordTree(prop, e.child))
            return 1;
    return 0;
}

// The header with code, sector size and sector count is sent encrypted, and the frames after it go
// raw over the same socket. Clearing msg first keeps earlier contents out of the header.
int netWritePartitionRecordsCallBack(AgentPartBUProp *prop)
{
    EncMsg *m = prop->msg;
    encMsgClear(m);
    if (encMsgPutUINT32(m, PROT_PART_INFO) || encMsgPutUINT32(m, prop->sectorSize) ||
        encMsgPutUINT32(m, prop->numSectors)) {
        logMessage(0, "error encrypting message");
        return 1;
    }
    if (sendEncMsg(m, prop->conn->sockWrite)) {
        logMessage(0, "error sending PROT_ENCRYPTED_MSG to host");
        return 1;
    }
    return netSendPartitionRecordTree(prop, prop->tree);
}

// The device is open only while the tree is read; sending works from the tree in memory. rc stays
// 1 unless request->send runs, in which case its result is returned. The tree, message, send
// buffer and device struct are freed on every path after the open.
int partitionBackupRequest(PartBackupRequest *request, AgentProp *conn)
{
    logDebug(0, "partition backup requested for %s", request->devicePath);
    AgentPartBUProp prop;
    memset(&prop, 0, sizeof prop);
    prop.request = request;
    prop.conn = conn;
    PartDevice *dev = (PartDevice *)allocZeroedInstance(sizeof(PartDevice), "partition device");
    int rc = 1;
    if (!dev)
        return 1;
    prop.device = dev;
    dev->path = request->devicePath;
    dev->fd = open(request->devicePath, O_RDONLY | O_CLOEXEC);
    if (dev->fd < 0) {
        logErrno(0, errno, "failed to open device %s", request->devicePath);
        free(dev);
        return 1;
    }
    getSectorSize(dev);
    prop.tree = readPartitionTree(dev);
    close(dev->fd);
    dev->fd = -1;
    if (prop.tree) {
        u32 records = 0, partitions = 0, extended = 0, extra = 0;
        countPartRecords(prop.tree, &records, &partitions, &extended, &extra);
        logMessage(2, "Found %u partition(s), %u extended partition(s) and %u extra sector(s)", partitions,
                   extended, extra);
        logMessage(2, "Need to back up %i sectors", (int)(records + extra));
        prop.sectorSize = dev->sectorSize;
        // Example: 3 records with 2047 gap sectors need 2050 sectors, which is also the number of
        // frames the tree produces.
        prop.numSectors = records + extra;
        prop.sendBuf = (u8 *)allocInstance(PART_RECORD_HEAD + dev->sectorSize, "AgentPartBUProp->sendBuf");
        if (prop.sendBuf && newPropEncMsg(conn, &prop.msg) == 0)
            rc = request->send(&prop);
    }
    freePartRecord(prop.tree);
    freePropEncMsg(prop.msg);
    free(prop.sendBuf);
    free(dev);
    return rc;
}

// Only sector 0 is read and only its signature is tested. 0 means a signature is present, and a
// device that cannot be opened or read gives 1, the same as a missing signature.
int isValidPartTable(const char *path)
{
    logDebug(1, "checking for valaid partition table: %s", path);
    PartDevice dev;
    memset(&dev, 0, sizeof dev);
    dev.path = path;
    dev.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (dev.fd < 0) {
        logErrno(0, errno, "failed to open device %s", path);
        return 1;
    }
    getSectorSize(&dev);
    int rc = 1;
    u8 *sector = (u8 *)allocInstance(dev.sectorSize, "partition record");
    if (sector && readSector(dev.fd, 0, dev.sectorSize, sector) == 0)
        rc = hasPartSignature(sector) ? 0 : 1;
    free(sector);
    close(dev.fd);
    logDebug(1, "returning %d for  %s", rc, path);
    return rc;
}

/* ---- restore ---- */

int checkPartRestoreRequest(const PartRestoreRequest *request)
{
    // This is checked before anything is allocated or read. All numSectors sectors are held in
    // memory at once, so 4096-byte sectors allow at most PART_MAX_BYTES / 4096 of them, and the
    // u64 product cannot overflow.
    const u32 ss = request->sectorSize;
    if (ss != 512 && ss != 1024 && ss != 2048 && ss != 4096) {
        logMessage(0, "Invalid sector size (%u) in partition restore request", ss);
        return 1;
    }
    if (request->numSectors == 0) {
        logMessage(0, "no partition records to restore");
        return 1;
    }
    if ((u64)request->numSectors * ss > PART_MAX_BYTES) {
        logMessage(0, "Partition restore of (%u) sectors of (%u) bytes is above the limit of (%u) bytes",
                   request->numSectors, ss, PART_MAX_BYTES);
        return 1;
    }
    return 0;
}

// The array is zeroed, so entries never filled have null sector pointers. Freeing up to n
// therefore works even after a partial read.
static void freePartSectors(PartSector *records, u32 n)
{
    if (!records)
        return;
    for (u32 i = 0; i < n; i++)
        free(records[i].sector);
    free(records);
}

static int readPartitionRecords(AgentPartRProp *prop)
{
    const PartRestoreRequest *req = prop->request;
    if (checkPartRestoreRequest(req))
        return 1;
    // The array is zeroed so that a read which stops early leaves null sector pointers.
    // prop->records is set at once so that the caller frees it on every path.
    PartSector *records = (PartSector *)allocZeroedInstance(sizeof(PartSector) * req->numSectors, "partition sectors");
    if (!records)
        return 1;
    prop->records = records;
    const int sock = prop->conn->sockRead;
    for (u32 i = 0; i < req->numSectors; i++) {
        logDebugAs(1, "netReadPartitionRecordsCallBack", "receiving partition record sector #%i", (int)i);
        u32 code;
        u64 lba;
        if (netSafeReadUINT32(sock, &code) || netSafeReadUINT64(sock, &lba))
            return 1;
        /* A stream out of step with its records would put other bytes on
         * sector 0 of a disk: the code word must be the record's. */
        if (checkExpectedValue(PROT_PART_DATA, code))
            return 1;
        // The LBA must fit the u32 that seekSector takes, which makes the later cast in
        // writePartRecordToDevice lossless.
        if (lba > 0xFFFFFFFFu) {
            logMessage(0, "Partition record for sector (%llu) is beyond sector %u", (unsigned long long)lba,
                       0xFFFFFFFFu);
            return 1;
        }
        records[i].lba = lba;
        records[i].sector = (u8 *)allocInstance(req->sectorSize, "partition sector");
        if (!records[i].sector || netSafeRead(sock, records[i].sector, req->sectorSize))
            return 1;
    }
    /* Every sector is in before the device is taken, so that a refusal
     * leaves nothing unread on the socket and the server reads our error
     * code.  The device is opened as every restore that writes one opens
     * it (a block device, not mounted, exclusively) and stays ours until
     * the sectors are on it. */
    prop->fd = openRestoreDestination(req->restoreToDev);
    if (prop->fd < 0) {
        logMessage(0, "could not open partition restore device");
        return 1;
    }
    return 0;
}

// Adds a general failure message on top of the specific one that readPartitionRecords already
// logged.
int netReadPartitionRecordsCallBack(AgentPartRProp *prop)
{
    if (readPartitionRecords(prop) == 0)
        return 0;
    logMessage(0, "reading partition records from network failed");
    return 1;
}

// Sectors are written in the order they were received, each at its own LBA. A failed table re-read
// is logged but still returns 0, because the sectors are already on the device.
int writePartRecordToDevice(AgentPartRProp *prop)
{
    const PartRestoreRequest *req = prop->request;
    if (prop->fd < 0) {
        logMessage(0, "invalid device file descriptor");
        return 1;
    }
    if (!prop->records || req->numSectors == 0) {
        logMessage(0, "no partition records to restore");
        return 1;
    }
    for (u32 i = 0; i < req->numSectors; i++) {
        logDebug(1, "writing a sector");
        if (seekSector(prop->fd, (u32)prop->records[i].lba, req->sectorSize))
            return 1;
        if (writeAll(prop->fd, prop->records[i].sector, req->sectorSize) != (ssize_t)req->sectorSize) {
            logErrno(0, errno, "error writing partition restore to device");
            return 1;
        }
    }
    // sync flushes the writes before BLKRRPART asks the kernel to re-read the partition table.
    sync();
    sleep(2);
    if (ioctl(prop->fd, BLKRRPART, nullptr) == 0) {
        logMessage(2, "The partition table has been re-read and updated.");
    } else {
        logErrno(0, errno, "Telling kernel to re-read partition table failed");
        logMessage(0, "The machine will need to be rebooted to read the new partition table.");
    }
    return 0;
}

// prop starts with no records and fd set to -1, so the cleanup below closes and frees only what
// receive opened or read. request->receive must read the sectors and open the device before
// writePartRecordToDevice runs.
int partitionRestoreRequest(PartRestoreRequest *request, AgentProp *conn)
{
    logDebug(0, "partition restore requested for %s", request->restoreToDev);
    AgentPartRProp prop = {request, nullptr, -1, conn};
    int rc = 1;
    if (request->receive(&prop) == 0 && writePartRecordToDevice(&prop) == 0)
        rc = 0;
    if (prop.fd >= 0)
        close(prop.fd);
    freePartSectors(prop.records, request->numSectors);
    return rc;
}
