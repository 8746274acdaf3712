/*
 * Builds the partition list by reading the partitions file line by line and turning each parsed
 * line into one device entry, with a parent entry added before it where one is needed.
 * listPartitions reads the file and the LVM volumes once, then passes each line to listLine, which
 * fills two reused scratch entries and appends them through addPartListEntry to an array that
 * realloc grows. The lastName string is shared across lines. It holds the parent added most
 * recently or the last whole disk, so each later partition takes it as parentName and a repeated
 * parent is not added twice. Every text field is copied through fits, and any failure discards the
 * whole list.
 */
#include "agent/machine/partlist.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/fsmaps/ext2map.h"
#include "agent/machine/parttable.h"
#include "agent/fsmaps/reiserfsmap.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/process.h"

const PartListSources systemPartListSources = {"/proc/partitions", "/proc/swaps", "/etc/mtab", "/dev", isWholeDisk};

/* Longest device name taken from a line of the partitions file. */
#define PART_NAME_MAX 255

/* One line of the partitions file: " major minor blocks name". */
struct PartitionLine {
    u32 major;
    u32 minor;
    u32 blocks;
    char name[PART_NAME_MAX + 1];
};

// Major and minor are read as int and stored only when all four fields match. The header line of
// the partitions file and blank lines therefore return false. The %255 width keeps the name within
// PART_NAME_MAX plus its terminator. Example: "   8  1  52428800 sda1" gives 8, 1, 52428800 and
// "sda1".
static bool parsePartitionLine(const std::string &line, PartitionLine *out)
{
    int major, minor;
    return sscanf(line.c_str(), " %d %d %u %255[^\n ]", &major, &minor, &out->blocks, out->name) == 4 &&
           (out->major = (u32)major, out->minor = (u32)minor, true);
}

/* Every line of path, whole, however long. */
static bool readLines(const char *path, std::vector<std::string> *lines)
{
    // The "e" mode opens the file close-on-exec, so a child started while it is open does not
    // inherit the descriptor.
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline grows buf as needed, so a line of any length is kept whole. Each stored line keeps
    // its trailing newline, and the sscanf patterns stop at it.
    while ((n = getline(&buf, &cap, f)) >= 0)
        lines->emplace_back(buf, (size_t)n);
    free(buf);
    fclose(f);
    return true;
}

// Only a path that isWholeDisk accepts can have partitions. Example: name "sda", major 8, minor 0.
// A line "8 1 ... sda1" has the same major, a higher minor and a name starting with "sda", so the
// result is true. An unreadable partitions file gives false.
bool hasPartitions(const char *name, const char *path, u32 major, u32 minor, const PartListSources *src)
{
    if (!src->isWholeDisk(path))
        return false;
    std::vector<std::string> lines;
    if (!readLines(src->partitions, &lines))
        return false;
    const size_t len = strlen(name);
    for (const std::string &l : lines) {
        PartitionLine p;
        if (parsePartitionLine(l, &p) && p.major == major && p.minor > minor && strncmp(p.name, name, len) == 0)
            return true;
    }
    return false;
}

// A missing or unreadable swaps file counts as not swap (1). The header line of the swaps file
// never matches because its size, used and priority columns are not numbers. So only a full
// five-field line whose first field equals path gives 0.
int isSwap(const char *path, const char *swaps)
{
    logDebug(1, "checking if partition is swap: %s", path);
    std::vector<std::string> lines;
    if (!readLines(swaps, &lines)) {
        logMessage(1, "Unable to open %s .", swaps);
        return 1;
    }
    for (const std::string &l : lines) {
        char first[1024], type[64];
        int size, used, prio;
        if (sscanf(l.c_str(), "%1023s %63s %d %d %d", first, type, &size, &used, &prio) == 5 &&
            strcmp(first, path) == 0)
            return 0;
    }
    return 1;
}

/* ---- LVM ---- */

struct LogicalVolume {
    // vg and lv are the VG Name and LV Name values in effect when a Block device line was seen.
    // major and minor come from that line.
    std::string vg;
    std::string lv;
    u32 major;
    u32 minor;
};

/* The logical volumes `lvdisplay -a` of the library directory reports;
 * none when the program is not there (a machine without LVM). */
static void readLogicalVolumes(std::vector<LogicalVolume> *out)
{
    std::string prog = std::string(agentOptions->libdir) + "/lvdisplay";
    if (access(prog.c_str(), X_OK) != 0) {
        logDebug(1, "no %s: no logical volumes", prog.c_str());
        return;
    }
    char *argv[] = {(char *)prog.c_str(), (char *)"-a", nullptr};
    struct sigaction saved;
    // SIGCHLD gets its default disposition while the command runs, so closeCommandArgv can collect
    // its status. Every exit path after this point restores the saved handler.
    setSigchldDefault(&saved);
    pid_t pid;
    FILE *f;
    const int flags = RUN_NO_STDIN | RUN_NULL_STDERR | RUN_CLEAN;
    if (openCommandArgv(argv, flags, &pid, &f)) {
        logErrno(1, errno, "failed to run command %s.", prog.c_str());
        restoreSigchld(&saved);
        return;
    }
    std::string vg, lv;
    CommandWatch w;
    watchCommandOutput(&w, pid, f, flags);
    // Each output line is matched against three labels at fixed indentation. A Block device line
    // appends one volume built from the most recent VG Name and LV Name lines, so those must come
    // before it in the output. Lines that match none of the labels are ignored.
    readCommandLines(&w, prog.c_str(), [&](const std::string &line) {
        char value[1024];
        int major, minor;
        if (sscanf(line.c_str(), "  VG Name                %1023[^\n ]", value) == 1)
            vg = value;
        else if (sscanf(line.c_str(), "  LV Name                %1023[^\n ]", value) == 1)
            lv = value;
        else if (sscanf(line.c_str(), "  Block device           %d:%d", &major, &minor) == 2)
            out->push_back({vg, lv, (u32)major, (u32)minor});
        return 0;
    });
    int status = closeCommandArgv(pid, f, flags);
    // A failed wait or a killed command is only logged, and the volumes already parsed are kept.
    if (status == -1 || WIFSIGNALED(status))
        logMessage(0, "Retrieving return value for command (%s) failed.", prog.c_str());
    restoreSigchld(&saved);
}

// Returns the first volume with the same device numbers. The pointer points into volumes and stays
// valid only while that vector is unchanged.
static const LogicalVolume *findLVMVolume(const std::vector<LogicalVolume> &volumes, u32 major, u32 minor)
{
    for (const LogicalVolume &v : volumes)
        if (v.major == major && v.minor == minor)
            return &v;
    return nullptr;
}

/* ---- the list ---- */

static bool fits(char *dst, const std::string &text, const char *message)
{
    // The text needs room for its terminating NUL. With PART_LIST_TEXT_SIZE at 20480, 20479
    // characters fit, while 20480 are refused and dst is left unchanged.
    if (text.size() >= PART_LIST_TEXT_SIZE) {
        logMessage(0, "%s", message);
        return false;
    }
    memcpy(dst, text.c_str(), text.size() + 1);
    return true;
}

static bool startsWith(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* The list as it grows, one entry at a time. */
struct PartList {
    PartListEntry *entries;
    u32 count;
};

static bool addPartListEntry(PartList *list, const PartListEntry &e)
{
    // The array grows by exactly one entry per call. On failure the old block is still in
    // list->entries, so the caller can free it.
    PartListEntry *grown = (PartListEntry *)realloc(list->entries, sizeof(PartListEntry) * ((size_t)list->count + 1));
    if (!grown) {
        logMessage(0, "Could not allocate memory for partitions");
        return false;
    }
    list->entries = grown;
    memcpy(&grown[list->count++], &e, sizeof e);
    return true;
}

/* Entry A (and any parent B) of one line; false on a failure that fails
 * the list. */
static bool listLine(const PartitionLine &p, u8 diskAsPartition, const PartListSources *src,
                     const std::vector<LogicalVolume> &volumes, std::string *lastName, PartListEntry *a,
                     PartListEntry *b, PartList *list)
{
    // a is the device entry and b the parent entry. Both are scratch buffers reused for every
    // line, so each is zeroed first to clear the previous line's fields.
    memset(a, 0, sizeof *a);
    std::string path = std::string(src->devDir) + "/" + p.name;
    if (!fits(a->devicePath, path, "Could not fit partition device path into buffer"))
        return false;
    // This is checked against devDir/name before a mount entry can replace the path.
    const bool hasParts = hasPartitions(p.name, a->devicePath, p.major, p.minor, src);
    struct mntent *m;
    // When the device is mounted, the mount entry's source replaces the path, and isWholeDisk then
    // tests that text.
    if (getMountEntryForPath(a->devicePath, &m, src->mounts) == 0 &&
        !fits(a->devicePath, m->mnt_fsname, "Could not fit partition device path into buffer"))
        return false;
    a->wholeDisk = src->isWholeDisk(a->devicePath) ? 1 : 0;
    a->type = PART_LIST_DISK;
    a->major = p.major;
    a->minor = p.minor;
    a->sizeKB = p.blocks;

    memset(b, 0, sizeof *b);
    b->wholeDisk = 1;
    b->canBackUp = 1;
    bool parent = true;
    // The parent is chosen by the first case that matches. An LVM volume gets its VG name as
    // parent, and its own path becomes the resolved LV name. md and dm- devices get
    // "<path>_config" and stop being whole disks. Loop devices share the parent "loop", which
    // cannot be backed up. With diskAsPartition, a whole disk without partitions gets "<path>-"
    // and is listed as its partition.
    const LogicalVolume *lv = findLVMVolume(volumes, p.major, p.minor);
    if (lv) {
        if (!fits(b->devicePath, lv->vg, "Could not fit special device path into buffer"))
            return false;
        char *real = realpath(lv->lv.c_str(), nullptr);
        if (!real) {
            logMessage(0, "Could not find real path for %s.", lv->lv.c_str());
            return false;
        }
        bool ok = fits(a->devicePath, real, "Could not fit lvName device path into buffer.");
        free(real);
        if (!ok)
            return false;
        b->type = PART_LIST_VOLUME_GROUP;
    } else if (startsWith(p.name, "md") || startsWith(p.name, "dm-")) {
        if (!fits(b->devicePath, std::string(a->devicePath) + "_config",
                  "Could not fit special device path into buffer."))
            return false;
        b->type = PART_LIST_CONFIG;
        a->wholeDisk = 0;
    } else if (startsWith(p.name, "loop")) {
        if (!fits(b->devicePath, "loop", "Could not fit speical device path into buffer."))
            return false;
        b->type = PART_LIST_OTHER;
        b->canBackUp = 0;
    } else if (diskAsPartition && a->wholeDisk && !hasParts) {
        if (!fits(b->devicePath, std::string(a->devicePath) + "-", "Could not fit special device path into buffer."))
            return false;
        b->type = PART_LIST_OTHER;
        a->wholeDisk = 0;
    } else {
        parent = false;
    }
    // A parent equal to lastName was already added by an earlier line, so a run such as loop0,
    // loop1 adds only one "loop" entry.
    if (parent && *lastName != b->devicePath) {
        if (!addPartListEntry(list, *b)) {
            logMessage(0, "Could not add fake partition to partition list.");
            return false;
        }
        *lastName = b->devicePath;
    }

    // Non-whole entries take the last parent or whole disk as parentName; for example, sda1 after
    // sda gets sda's path. Mounted entries can be backed up. The type is probed in the order ext,
    // ReiserFS, swap. Swap can be backed up even when unmounted, and anything else is type 3 and
    // can never be backed up.
    if (!a->wholeDisk) {
        copyString(a->parentName, lastName->c_str(), sizeof a->parentName);
        struct mntent *mm;
        a->mounted = getMountEntryForPath(a->devicePath, &mm, src->mounts) == 0 ? 1 : 0;
        a->canBackUp = a->mounted;
        if (isExtFileSystem(a->devicePath)) {
            a->type = PART_LIST_EXT;
        } else if (isReiserFs(a->devicePath)) {
            a->type = PART_LIST_REISERFS;
        } else if (isSwap(a->devicePath, src->swaps) == 0) {
            a->type = PART_LIST_OTHER;
            a->canBackUp = 1;
        } else {
            a->type = PART_LIST_CONFIG;
            a->canBackUp = 0;
            if (isReiserJRFs(a->devicePath))
                logMessage(1, "Detected unsupported ReiserFS format, with journal relocation: (%s).", a->devicePath);
        }
    } else {
        // A whole disk can be backed up only when its first sector carries a partition table
        // signature. It becomes the parent of the partitions that follow it.
        a->canBackUp = isValidPartTable(a->devicePath) == 0 ? 1 : 0;
        *lastName = a->devicePath;
    }
    if (!addPartListEntry(list, *a)) {
        logMessage(0, "Could not add fake partition to partition list.");
        return false;
    }
    return true;
}

// On any failure the partly built array is freed, *out stays null and *count stays 0. Lines that
// do not parse, such as the header, are skipped.
int listPartitions(PartListEntry **out, u32 *count, u8 diskAsPartition, const PartListSources *src)
{
    if (!src)
        src = &systemPartListSources;
    *out = nullptr;
    *count = 0;
    std::vector<std::string> lines;
    if (!readLines(src->partitions, &lines)) {
        logMessage(0, "Could not open %s for read!\n", src->partitions);
        return 1;
    }
    std::vector<LogicalVolume> volumes;
    readLogicalVolumes(&volumes);
    PartList list = {nullptr, 0};
    std::string lastName;
    // The two scratch entries live on the heap because each holds three text arrays of
    // PART_LIST_TEXT_SIZE bytes.
    PartListEntry *a = (PartListEntry *)malloc(sizeof(PartListEntry));
    PartListEntry *b = (PartListEntry *)malloc(sizeof(PartListEntry));
    bool ok = a && b;
    if (!ok)
        logMessage(0, "Could not allocate memory for partitions");
    for (size_t i = 0; ok && i < lines.size(); i++) {
        PartitionLine p;
        if (parsePartitionLine(lines[i], &p))
            ok = listLine(p, diskAsPartition, src, volumes, &lastName, a, b, &list);
    }
    free(a);
    free(b);
    if (!ok) {
        free(list.entries);
        return 1;
    }
    *out = list.entries;
    *count = list.count;
    return 0;
}
