/*
 * The emulator's side of a partition-table backup and restore: the records
 * go to, and come back from, name.part in the test data directory
 * (emulator.h), in the privileged process.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/emulator/emulator.h"
#include "agent/emulator/emulatorfiles.h"
#include "agent/emulator/partfile.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"

/* name.part (restored false) or name.part.restoredDevice of the device. */
static int partFilePath(const char *device, bool restored, char *path)
{
    char name[EMULATOR_NAME_SIZE];
    if (emulatorDeviceName(device, name))
        return 1;
    // Example: dataDir /d and device name sda give /d/sda.part, or /d/sda.part.restoredDevice for
    // the restore target.
    std::string p = std::string(emulatorDirs.dataDir) + "/" + name + ".part" + (restored ? ".restoredDevice" : "");
    if (p.size() >= EMULATOR_PATH_SIZE) {
        logMessage(0, "%s", restored ? "Partition restore device test file exceeds length"
                                     : "Partition test file exceeds length");
        return 1;
    }
    copyString(path, p.c_str(), EMULATOR_PATH_SIZE);
    return 0;
}

/* The record and, through its extended entries in entry order, its
 * subtree: the order of the backup, without the gap sectors. */
static void countTreeRecords(const PartRecord *r, u32 *n)
{
    (*n)++;
    // Visits children in the same order as writeTreeRecords, so numSectors equals the number of
    // records written.
    for (int i = 0; i < PART_ENTRIES; i++)
        if (r->entries[i].child)
            countTreeRecords(r->entries[i].child, n);
}

// Preorder: a record's address and sector, then each child's subtree in entry order.
static int writeTreeRecords(int fd, const PartRecord *r, u32 sectorSize)
{
    if (writeAddressAndSectors(fd, r->lba, r->sector, sectorSize))
        return 1;
    for (int i = 0; i < PART_ENTRIES; i++)
        if (r->entries[i].child && writeTreeRecords(fd, r->entries[i].child, sectorSize))
            return 1;
    return 0;
}

int testPartBackupCallBack(AgentPartBUProp *prop)
{
    char path[EMULATOR_PATH_SIZE];
    if (!prop->tree || partFilePath(prop->request->devicePath, false, path))
        return 1;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        logErrno(0, errno, "could not open partition test file");
        return 1;
    }
    PartFileHeader h;
    memset(&h, 0, sizeof h);
    // The header is written dirty, and setPartFileDirty clears it only after every record is
    // written. readPartFile refuses a dirty file.
    h.dirty = 1;
    h.sectorSize = prop->sectorSize;
    countTreeRecords(prop->tree, &h.numSectors);
    int rc = writePartHeader(fd, &h) || writeTreeRecords(fd, prop->tree, prop->sectorSize) ||
             setPartFileDirty(fd, 0);
    if (rc == 0 && fsync(fd) != 0) {
        logErrno(0, errno, "error syncing partition test file");
        rc = 1;
    }
    if (close(fd) != 0)
        rc = 1;
    // A failed backup leaves no name.part behind.
    if (rc)
        unlink(path);
    return rc ? 1 : 0;
}

/* The records of name.part into the restore's state. */
static int readPartFile(AgentPartRProp *prop, int fd)
{
    PartRestoreRequest *req = prop->request;
    PartFileHeader h;
    if (readPartHeader(fd, &h))
        return 1;
    if (h.dirty) {
        logMessage(0, "partition test file is dirty: its backup never finished");
        return 1;
    }
    req->sectorSize = h.sectorSize;
    req->numSectors = h.numSectors;
    // checkPartRestoreRequest sees the file's sector size and count before anything is allocated
    // from them.
    if (checkPartRestoreRequest(req))
        return 1;
    PartSector *records = (PartSector *)allocZeroedInstance(sizeof(PartSector) * h.numSectors, "partition sectors");
    if (!records)
        return 1;
    // Set before the loop, so sectors allocated before a failure stay reachable from
    // prop->records.
    prop->records = records;
    for (u32 i = 0; i < h.numSectors; i++) {
        records[i].sector = (u8 *)allocInstance(h.sectorSize, "partition sector");
        if (!records[i].sector || readAddressAndSectors(fd, &records[i].lba, records[i].sector, h.sectorSize))
            return 1;
        // Each sector address must fit in 32 bits.
        if (records[i].lba > 0xFFFFFFFFu) {
            logMessage(0, "Partition record for sector (%llu) is beyond sector %u",
                       (unsigned long long)records[i].lba, 0xFFFFFFFFu);
            return 1;
        }
    }
    return 0;
}

int testPartRestoreCallBack(AgentPartRProp *prop)
{
    char path[EMULATOR_PATH_SIZE], dest[EMULATOR_PATH_SIZE];
    const PartRestoreRequest *req = prop->request;
    if (partFilePath(req->srcDev, false, path) || partFilePath(req->srcDev, true, dest))
        return 1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "could not open partition test file");
        return 1;
    }
    // The source is closed whatever readPartFile returns.
    int rc = readPartFile(prop, fd);
    close(fd);
    if (rc)
        return 1;
    // Opened without O_TRUNC. On success the fd is left open in prop->fd.
    prop->fd = open(dest, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (prop->fd < 0) {
        logErrno(0, errno, "could not open partition restore device test file");
        return 1;
    }
    return 0;
}
