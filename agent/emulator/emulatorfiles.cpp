/*
 * The emulator's directory, its file names, the change-map key file and
 * the scan of stored backups.
 */
#include "agent/emulator/emulatorfiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/emulator/emulator.h"
#include "agent/engine/sumfetch.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

// Two forms of one directory. dataDir is used by partFilePath, readAMSessionKey and
// scanDirIncremental. childDataDir is used for the block backup and restore files and by
// writeAMSessionKey.
EmulatorDirs emulatorDirs = {EMULATOR_DEFAULT_DATA_DIR, EMULATOR_DEFAULT_CHILD_DATA_DIR};

int setEmulatorDirs(const char *dataDir, const char *childDataDir)
{
    // Both lengths are checked before either copy, so a path that is too long changes neither. A
    // null argument leaves that directory as it was.
    if ((dataDir && strlen(dataDir) >= sizeof emulatorDirs.dataDir) ||
        (childDataDir && strlen(childDataDir) >= sizeof emulatorDirs.childDataDir)) {
        logMessage(0, "test data directory path exceeds buffer length (%i)", EMULATOR_PATH_SIZE);
        return 1;
    }
    if (dataDir)
        copyString(emulatorDirs.dataDir, dataDir, sizeof emulatorDirs.dataDir);
    if (childDataDir)
        copyString(emulatorDirs.childDataDir, childDataDir, sizeof emulatorDirs.childDataDir);
    return 0;
}

int prepareEmulatorDataDir(const AgentOptions *o, const char *rel)
{
    if (prepareChildDir(o, rel, "test data directory"))
        return 1;
    // Example: safedir /s and rel td give /s/td as dataDir and ./td as childDataDir.
    std::string full = std::string(o->safedir) + "/" + rel;
    std::string inChroot = std::string("./") + rel;
    return setEmulatorDirs(full.c_str(), inChroot.c_str());
}

int emulatorPath(char *dst, const char *what, const char *dir, const char *name, const char *suffix,
                 const char *ext)
{
    // Example: dir /d, name sda, suffix 3 and ext map give /d/sda.3.map; a null suffix and ext
    // give /d/sda. A length of EMULATOR_PATH_SIZE or more is refused, which keeps room for the
    // terminator.
    std::string path = std::string(dir) + "/" + name;
    if (suffix)
        path += std::string(".") + suffix;
    if (ext)
        path += std::string(".") + ext;
    if (path.size() >= EMULATOR_PATH_SIZE) {
        logMessage(0, "%s path (%s) exceeds buffer length (%i)", what, path.c_str(), EMULATOR_PATH_SIZE);
        return 1;
    }
    copyString(dst, path.c_str(), EMULATOR_PATH_SIZE);
    return 0;
}

int setSuffix(char *dst, u32 number)
{
    // Refuses 0x80000000 and above, the same bound scanDirIncremental applies to the numbers it
    // reports as an s32.
    if ((s32)number < 0) {
        logMessage(0, "incremental number (%u) invalid", number);
        return 1;
    }
    if (number == 0)
        snprintf(dst, EMULATOR_SUFFIX_SIZE, "seed");
    else
        snprintf(dst, EMULATOR_SUFFIX_SIZE, "%u", number);
    return 0;
}

int emulatorDeviceName(const char *device, char *dst)
{
    // A null device is logged as an empty string.
    if (!device || devicePathToName(device, dst, EMULATOR_NAME_SIZE)) {
        logMessage(0, "device (%s) cannot be made a test file name", device ? device : "");
        return 1;
    }
    return 0;
}

/* ---- the change-map key ---- */

int writeAMSessionKey(const AMSessionKey *key)
{
    char path[EMULATOR_PATH_SIZE];
    // Written into childDataDir, while readAMSessionKey reads it from dataDir.
    if (emulatorPath(path, "file", emulatorDirs.childDataDir, EMULATOR_AMS_KEY_FILE, nullptr, nullptr))
        return 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    int rc = 0;
    // A short write or a failed fsync fails the call. A failed close fails it too, even after a
    // good write.
    if (writeAll(fd, key->key, sizeof key->key) != (ssize_t)sizeof key->key || fsync(fd) != 0) {
        logErrno(0, errno, "error writing (%s)", path);
        rc = 1;
    }
    if (close(fd) != 0)
        rc = 1;
    return rc;
}

int readAMSessionKey(AMSessionKey *key)
{
    char path[EMULATOR_PATH_SIZE];
    if (emulatorPath(path, "file", emulatorDirs.dataDir, EMULATOR_AMS_KEY_FILE, nullptr, nullptr))
        return 1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    /* One byte more than the key shows a file that holds too much. */
    u8 buf[sizeof key->key + 1];
    size_t got = 0;
    int rc = 0;
    // Reads until the buffer is full or end of file, retrying on EINTR. A file of exactly the
    // key's size stops at end of file with got equal to the key size.
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            logErrno(0, errno, "error reading (%s)", path);
            rc = 1;
            break;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (rc)
        return 1;
    // A key of K bytes accepts only a file of K bytes. Fewer is a short read, and reading K + 1
    // shows that more follows.
    if (got < sizeof key->key) {
        logMessage(0, "error reading (%s)", path);
        return 1;
    }
    if (got > sizeof key->key) {
        logMessage(0, "(%s) invalid, too much data in file, only expected (%d) bytes", path, (int)sizeof key->key);
        return 1;
    }
    memcpy(key->key, buf, sizeof key->key);
    return 0;
}

/* ---- the stored backups ---- */

int scanDirIncremental(const char *name, s32 *highest, int *seed)
{
    *highest = -1;
    *seed = 0;
    // Looks for name.X.map in dataDir. X of seed sets *seed and TEMP is skipped; any other X must
    // be a decimal number up to 0x7FFFFFFF, and the highest is kept (-1 when none). Example:
    // sda.seed.map, sda.2.map and sda.7.map give seed 1 and highest 7, while sda.x.map fails the
    // scan.
    const char *dir = emulatorDirs.dataDir;
    DIR *d = opendir(dir);
    if (!d) {
        logErrno(0, errno, "failed to open dir(%s)", dir);
        return 1;
    }
    const std::string prefix = std::string(name) + ".";
    const std::string ext = ".map";
    int rc = 0;
    for (struct dirent *e; rc == 0 && (e = readdir(d)) != nullptr;) {
        std::string f = e->d_name;
        // The <= also skips name.map itself, where nothing lies between the prefix and the
        // extension.
        if (f.size() <= prefix.size() + ext.size() || f.compare(0, prefix.size(), prefix) != 0 ||
            f.compare(f.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        std::string x = f.substr(prefix.size(), f.size() - prefix.size() - ext.size());
        if (x == "seed") {
            *seed = 1;
            continue;
        }
        if (x == "TEMP")
            continue;
        // At most ten digits keeps strtoull in range. 4294967295 has ten digits but is refused by
        // the bound below.
        bool digits = x.size() <= 10 && x.find_first_not_of("0123456789") == std::string::npos;
        unsigned long long v = digits ? strtoull(x.c_str(), nullptr, 10) : 0;
        if (!digits || v > 0x7FFFFFFFull) {
            logMessage(0, "invalid incremental number (%s) found in (%s)", x.c_str(), dir);
            rc = 1;
            break;
        }
        if ((s32)v > *highest)
            *highest = (s32)v;
    }
    if (closedir(d) != 0) {
        logErrno(0, errno, "error closing dir (%s)", dir);
        rc = 1;
    }
    return rc;
}
