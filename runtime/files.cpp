#include "runtime/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/libccompat.h"
#include "runtime/log.h"

static const char MTAB_PATH[] = "/etc/mtab";
static const char DEV_PREFIX[] = "/dev/";
static const char MOUNTINFO_PATH[] = "/proc/self/mountinfo";
static const char MOUNTS_PATH[] = "/proc/mounts";

/* ---- devices and time ---- */

int devicePathToName(const char *path, char *dst, size_t size)
{
    size_t prefix = sizeof DEV_PREFIX - 1;
    if (strncmp(path, DEV_PREFIX, prefix) != 0) {
        logMessage(0, "device path (%s) invalid, must begin with (%s)", path, DEV_PREFIX);
        return 1;
    }
    size_t n = strlen(path);
    if (n <= prefix) {
        logMessage(0, "device path (%s) invalid, no file name specified", path);
        return 1;
    }
    if (n >= size) {
        logMessage(0, "device path (%s) too long", path);
        return 1;
    }
    size_t i;
    for (i = prefix; i < n; i++)
        dst[i - prefix] = path[i] == '/' ? '-' : path[i];
    dst[i - prefix] = '\0';
    return 0;
}

int getLocalTime(long *usec)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        logErrno(0, errno, "error getting localtime");
        return 1;
    }
    *usec = (long)tv.tv_usec;
    return 0;
}

/* ---- files and directories ---- */

/* read() until n bytes or end of file, retried on EINTR; the count or -1. */
static ssize_t readFull(int fd, u8 *dst, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

int statPath(const char *path, struct stat *st)
{
    if (stat(path, st) == 0)
        return 0;
    if (errno == ENOENT)
        logMessage(0, "%s not found", path);
    else
        logErrno(0, errno, "failed to stat %s", path);
    return 1;
}

int readFileToBuffer(const char *path, u8 **buf, u32 *len)
{
    struct stat st;
    *buf = nullptr;
    *len = 0;
    if (statPath(path, &st) != 0)
        return 1;
    if (!S_ISREG(st.st_mode)) {
        logMessage(0, "%s is not a regular file", path);
        return 1;
    }
    if ((unsigned long long)st.st_size > 0x7fffffffULL) {
        logMessage(0, "%s is too large", path);
        return 1;
    }
    size_t size = (size_t)st.st_size;
    *buf = (u8 *)allocZeroedInstance(size, "input buffer");
    if (!*buf)
        return 1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    ssize_t got = readFull(fd, *buf, size);
    int rc = 0;
    if (got < 0) {
        logErrno(0, errno, "error reading file");
        rc = 1;
    } else if ((size_t)got != size) {
        logMessage(0, "error reading entire file (expected %d) (read %d)", (int)size, (int)got);
        rc = 1;
    }
    if (close(fd) != 0) {
        logErrno(0, errno, "failed to close %s", path);
        rc = 1;
    }
    if (rc == 0)
        *len = (u32)size;
    return rc;
}

int md5File(int fd, u8 *md5, u32 chunkSize)
{
    if (chunkSize == 0)
        chunkSize = 4096;
    u8 *chunk = (u8 *)allocInstance(chunkSize, "read buffer");
    if (!chunk)
        return 1;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int rc = 1;
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        logMessage(0, "error initialising MD5");
        goto out;
    }
    for (;;) {
        ssize_t r = read(fd, chunk, chunkSize);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            logErrno(0, errno, "error reading file when computing MD5 sum");
            goto out;
        }
        if (r == 0)
            break;
        EVP_DigestUpdate(ctx, chunk, (size_t)r);
    }
    if (EVP_DigestFinal_ex(ctx, md5, nullptr) != 1) {
        logMessage(0, "error finishing MD5");
        goto out;
    }
    rc = 0;
out:
    EVP_MD_CTX_free(ctx);
    free(chunk);
    return rc;
}

/* A mkdir that treats an existing directory as success; 0 or 1, logged. */
static int mkdirIfMissing(const char *dir, mode_t mode)
{
    if (mkdir(dir, mode) == 0)
        return 0;
    int err = errno;
    if (err != EEXIST) {
        logErrno(0, err, "Failed to make parent directory (%s)", dir);
        return 1;
    }
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        logMessage(0, "Element in path is not a directory (%s)", dir);
        return 1;
    }
    return 0;
}

int makeParentDirs(const char *dir, mode_t mode)
{
    if (dir[0] == '\0' || strcmp(dir, ".") == 0 || strcmp(dir, "/") == 0)
        return 0;
    struct stat st;
    if (stat(dir, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        logMessage(0, "Element in path is not a directory (%s)", dir);
        return 1;
    }
    std::string parent(dir);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    size_t slash = parent.rfind('/');
    if (slash == std::string::npos)
        parent = ".";
    else
        parent.resize(slash == 0 ? 1 : slash);
    if (makeParentDirs(parent.c_str(), mode) != 0)
        return 1;
    return mkdirIfMissing(dir, mode);
}

int makePath(const char *path, mode_t mode, mode_t parentMode)
{
    if (path[0] == '\0')
        return 0;
    if (mkdir(path, mode) == 0)
        return 0;
    if (errno != ENOENT || path[0] != '/')
        return 1;

    /* O_PATH keeps the way back even into a directory we may not read. */
    int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0) {
        logErrno(0, errno, "Failed to get current directory");
        return 1;
    }
    int rc = 0;
    if (chdir("/") != 0) {
        logErrno(0, errno, "Failed to chdir to /");
        rc = 1;
    }
    std::string rest(path);
    size_t pos = 0;
    while (rc == 0 && pos < rest.size()) {
        size_t end = rest.find('/', pos);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty())
            continue;
        /* The directory asked for gets its own mode, the parents theirs. */
        bool last = rest.find_first_not_of('/', pos) == std::string::npos;
        if (mkdirIfMissing(part.c_str(), last ? mode : parentMode) != 0) {
            rc = 1;
        } else if (chdir(part.c_str()) != 0) {
            logErrno(0, errno, "Failed to chdir to directory (%s)", part.c_str());
            rc = 1;
        }
    }
    if (fchdir(cwd) != 0) {
        logErrno(0, errno, "Failed to chdir to directory (%s)", "previous working directory");
        rc = 1;
    }
    close(cwd);
    return rc;
}

int openInDir(int *fd, const char *dir, const char *name, int flags, mode_t mode)
{
    char path[MAX_PATH_LENGTH];
    size_t n = copyString(path, dir, sizeof path);
    if (n < sizeof path)
        n = appendString(path, name, sizeof path);
    if (n >= sizeof path) {
        logMessage(0, "path (%s) exceeds max path length (%i)", path, MAX_PATH_LENGTH);
        return 1;
    }
    *fd = open(path, flags | O_CLOEXEC, mode);
    if (*fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    return 0;
}

int closeFd(int fd, const char *name)
{
    if (fd <= 0)
        return 0;
    int rc = close(fd);
    if (rc != 0)
        logErrno(1, errno, "failed to close %s", name);
    return rc;
}

int createFile(const char *path, int *fd)
{
    /* O_NONBLOCK: a FIFO planted at the path must not block the open. */
    int f = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (f < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    struct stat st;
    if (fstat(f, &st) != 0) {
        logErrno(0, errno, "failed to stat %s", path);
        close(f);
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        logMessage(0, "%s is not a regular file", path);
        close(f);
        return 1;
    }
    int fl = fcntl(f, F_GETFL);
    if (fl >= 0)
        fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
    *fd = f;
    return 0;
}

int removeFile(const char *path, int fd)
{
    closeFd(fd, path);
    if (unlink(path) != 0 && errno != ENOENT) {
        logErrno(0, errno, "failed to delete(%s)", path);
        return 1;
    }
    return 0;
}

int unlinkPath(const char *path)
{
    return unlink(path);
}

/* ---- removing a tree ---- */

/* What the removal knows of one file: which file it is and which mount
 * it was reached through (mnt is 0 when the kernel does not tell). */
struct TreeNode {
    dev_t dev;
    ino_t ino;
    u64 mnt;
    mode_t mode;
};

/* statx() of name in dirFd (the descriptor itself for ""), never following
 * a link at the end; 0, or -1 with errno set. */
static int statTreeNode(int dirFd, const char *name, TreeNode *node)
{
    struct statx sx;
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dirFd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) {
        if (errno != ENOSYS)
            return -1;
        /* An older kernel: no mount ids, the mount table and the device
         * numbers alone tell the mounts. */
        struct stat st;
        if ((name[0] == '\0' ? fstat(dirFd, &st) : fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW)) != 0)
            return -1;
        node->dev = st.st_dev;
        node->ino = st.st_ino;
        node->mnt = 0;
        node->mode = st.st_mode;
        return 0;
    }
    node->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    node->ino = (ino_t)sx.stx_ino;
    node->mnt = (sx.stx_mask & STATX_MNT_ID) ? (u64)sx.stx_mnt_id : 0;
    node->mode = sx.stx_mode;
    return 0;
}

static bool sameTreeNode(const TreeNode &a, const TreeNode &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.mnt == b.mnt;
}

/* True when node was reached through another mount than top's: another
 * file system, or a bind mount of any (the mount id tells those apart
 * where the kernel gives it). */
static bool crossesMount(const TreeNode &node, const TreeNode &top)
{
    return node.dev != top.dev || (node.mnt != 0 && top.mnt != 0 && node.mnt != top.mnt);
}

/* True when path is dir or lies below it (both canonical). */
static bool atOrBelow(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return path[0] == '/';
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

static std::string joinTreePath(const std::string &dir, const char *name)
{
    return dir == "/" ? dir + name : dir + "/" + name;
}

/* A field of the mount table with its octal escapes ("\040" for a blank)
 * turned back into characters. */
static std::string unescapeMountField(const char *field)
{
    std::string s;
    for (const char *c = field; *c; c++) {
        if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' &&
            c[3] <= '7') {
            s += (char)((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
            c += 3;
        } else {
            s += *c;
        }
    }
    return s;
}

/* Every mount point the table lists at or below top.  table names a file
 * of /proc/self/mountinfo's form; without one, /proc/self/mountinfo or,
 * where that is missing, /proc/mounts is read. */
static int readMountPointsBelow(const std::string &top, const char *table, std::set<std::string> *points)
{
    const char *name = table ? table : MOUNTINFO_PATH;
    int field = 4;   /* mountinfo: id, parent id, major:minor, root, mount point */
    FILE *f = fopen(name, "re");
    if (!f && !table && errno == ENOENT) {
        name = MOUNTS_PATH;
        field = 1;   /* device, mount point */
        f = fopen(name, "re");
    }
    if (!f) {
        logErrno(0, errno, "could not read the mount table (%s)", name);
        return 1;
    }
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, f) > 0) {
        char *cursor = line, *word = nullptr;
        for (int i = 0; i <= field; i++)
            if (!(word = strsep(&cursor, " \t\n")))
                break;
        if (!word || word[0] != '/')
            continue;
        std::string point = unescapeMountField(word);
        if (atOrBelow(point, top))
            points->insert(point);
    }
    int rc = 0;
    if (ferror(f)) {
        logMessage(0, "could not read the mount table (%s)", name);
        rc = 1;
    }
    free(line);
    fclose(f);
    return rc;
}

/* The names in the open directory fd, "." and ".." left out. */
static int listTreeEntries(int fd, const std::string &path, std::vector<std::string> *names)
{
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = own < 0 ? nullptr : fdopendir(own);
    if (!d) {
        logErrno(0, errno, "could not read directory (%s)", path.c_str());
        if (own >= 0)
            close(own);
        return 1;
    }
    struct dirent *e;
    while ((errno = 0, e = readdir(d)) != nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    int rc = 0;
    if (errno != 0) {
        logErrno(0, errno, "could not read directory (%s)", path.c_str());
        rc = 1;
    }
    closedir(d);
    return rc;
}

/* One directory of the walk: which one, its name in the one above, what
 * in it is still to be looked at, and whether something in it stays. */
struct TreeLevel {
    TreeNode node;
    std::string name;
    size_t parentPathLength;
    std::vector<std::string> pending;
    bool keep;
};

static void logMountedThere(const std::string &path)
{
    logMessage(0, "not removing (%s): a file system is mounted there", path.c_str());
}

/*
 * Empties the directory topFd (node top, canonical path real) and closes
 * topFd.  Goes down and back up one descriptor at a time, whatever the
 * depth: each level holds only its node and the names still to be looked
 * at, and the way back up is "..", which must be the directory we came
 * down from, or the walk stops (a command still running may have moved
 * the tree about).  1 when anything stayed.
 */
static int emptyTree(int topFd, const TreeNode &top, const std::string &real, const std::set<std::string> &mounts)
{
    std::vector<TreeLevel> levels(1);
    levels[0].node = top;
    levels[0].parentPathLength = 0;
    levels[0].keep = listTreeEntries(topFd, real, &levels[0].pending) != 0;
    int cur = topFd;
    std::string path = real;
    for (;;) {
        TreeLevel &level = levels.back();
        if (!level.pending.empty()) {
            const std::string name = std::move(level.pending.back());
            level.pending.pop_back();
            const std::string sub = joinTreePath(path, name.c_str());
            TreeNode node;
            if (statTreeNode(cur, name.c_str(), &node) != 0) {
                if (errno != ENOENT) {
                    logErrno(0, errno, "could not remove (%s)", sub.c_str());
                    level.keep = true;
                }
                continue;
            }
            if (mounts.count(sub) || crossesMount(node, top)) {
                logMountedThere(sub);
                level.keep = true;
                continue;
            }
            if (!S_ISDIR(node.mode)) {
                if (unlinkat(cur, name.c_str(), 0) != 0 && errno != ENOENT) {
                    logErrno(0, errno, "could not remove (%s)", sub.c_str());
                    level.keep = true;
                }
                continue;
            }
            int fd = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno != ENOENT) {
                    logErrno(0, errno, "could not remove (%s)", sub.c_str());
                    level.keep = true;
                }
                continue;
            }
            /* Not the directory just looked at: something swapped it. */
            TreeNode opened;
            if (statTreeNode(fd, "", &opened) != 0 || !sameTreeNode(opened, node)) {
                logMessage(0, "could not remove (%s): it changed while being removed", sub.c_str());
                close(fd);
                level.keep = true;
                continue;
            }
            TreeLevel below;
            below.node = node;
            below.name = name;
            below.parentPathLength = path.size();
            below.keep = false;
            if (listTreeEntries(fd, sub, &below.pending)) {
                close(fd);
                level.keep = true;
                continue;
            }
            close(cur);
            cur = fd;
            path = sub;
            levels.push_back(std::move(below));
            continue;
        }
        if (levels.size() == 1)
            break;

        /* This level is done: back up to the one above and remove it
         * there, unless something in it stays. */
        TreeLevel done = std::move(levels.back());
        levels.pop_back();
        int up = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        TreeNode above;
        if (up < 0 || statTreeNode(up, "", &above) != 0 || !sameTreeNode(above, levels.back().node)) {
            logErrno(0, up < 0 ? errno : 0, "could not remove (%s): it was moved while being removed", path.c_str());
            if (up >= 0)
                close(up);
            close(cur);
            return 1;
        }
        close(cur);
        cur = up;
        path.resize(done.parentPathLength);
        if (done.keep) {
            levels.back().keep = true;
        } else if (unlinkat(cur, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            logErrno(0, errno, "could not remove (%s)", joinTreePath(path, done.name.c_str()).c_str());
            levels.back().keep = true;
        }
    }
    close(cur);
    return levels[0].keep ? 1 : 0;
}

int removeTree(const char *path, const char *table)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        logErrno(0, errno, "could not remove (%s)", path);
        return 1;
    }
    /* The mount table names canonical paths, so the walk builds its paths
     * from the top's, which must still name the directory opened. */
    TreeNode top, named, parent;
    char *resolved = nullptr;
    if (statTreeNode(fd, "", &top) != 0 || statTreeNode(fd, "..", &parent) != 0 ||
        !(resolved = realpath(path, nullptr)) || statTreeNode(AT_FDCWD, resolved, &named) != 0) {
        logErrno(0, errno, "could not remove (%s)", path);
        free(resolved);
        close(fd);
        return 1;
    }
    const std::string real(resolved);
    free(resolved);
    if (!sameTreeNode(named, top)) {
        logMessage(0, "could not remove (%s): it changed while being removed", path);
        close(fd);
        return 1;
    }
    std::set<std::string> mounts;
    if (readMountPointsBelow(real, table, &mounts)) {
        close(fd);
        return 1;
    }
    /* Something mounted over the top itself: nothing in it is ours. */
    if (mounts.count(real) || (real != "/" && crossesMount(top, parent))) {
        logMountedThere(real);
        close(fd);
        return 1;
    }
    if (emptyTree(fd, top, real, mounts))
        return 1;
    if (rmdir(path) != 0 && errno != ENOENT) {
        logErrno(0, errno, "could not remove (%s)", path);
        return 1;
    }
    return 0;
}

/* ---- mounts and devices ---- */

/* The last entry found, and the text its fields point into. */
static struct mntent foundEntry;
static char foundText[16384];

int getMountEntryFromDevNum(dev_t dev, struct mntent **entry, const char *table)
{
    if (!table)
        table = MTAB_PATH;
    FILE *f = setmntent(table, "re");
    if (!f) {
        logErrno(0, errno, "failed to open(%s)", table);
        return -1;
    }
    int rc = 1;
    struct mntent *m;
    while ((m = getmntent_r(f, &foundEntry, foundText, sizeof foundText)) != nullptr) {
        if (m->mnt_fsname[0] != '/')
            continue;
        logDebug(3, "doing stat on %s", m->mnt_fsname);
        struct stat st;
        if (stat(m->mnt_fsname, &st) != 0)
            continue;
        logDebug(3, "searching for dev found: mode=%d, dev=%d", (int)st.st_mode, (int)st.st_rdev);
        if ((S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && st.st_rdev == dev) {
            *entry = &foundEntry;
            rc = 0;
            break;
        }
    }
    endmntent(f);
    return rc;
}

int getMountEntryForPath(const char *devicePath, struct mntent **entry, const char *table)
{
    struct stat st;
    if (stat(devicePath, &st) != 0) {
        logErrno(0, errno, "error could not stat path for device (%s)", devicePath);
        return 1;
    }
    return getMountEntryFromDevNum(st.st_rdev, entry, table) == 0 ? 0 : 1;
}

int isMounted(const char *devicePath)
{
    struct mntent *m;
    return getMountEntryForPath(devicePath, &m) == 0 ? 1 : 0;
}

int getMountPoint(const char *devicePath, char *out, size_t size)
{
    struct mntent *m;
    if (getMountEntryForPath(devicePath, &m) != 0)
        return 1;
    return copyString(out, m->mnt_dir, size) < size ? 0 : 1;
}

int notBlockDevice(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        logErrno(0, errno, "failed to stat %s", path);
        return 1;
    }
    return S_ISBLK(st.st_mode) ? 0 : 1;
}

static int hdioGeometryStart(int fd, unsigned long *start)
{
    struct hd_geometry geo;
    memset(&geo, 0, sizeof geo);
    if (ioctl(fd, HDIO_GETGEO, &geo) != 0)
        return 1;
    *start = geo.start;
    return 0;
}

int (*geometryStartProbe)(int fd, unsigned long *start) = hdioGeometryStart;

int isWholeDisk(const char *devicePath)
{
    int fd = open(devicePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned long start = 1;
    int rc = geometryStartProbe(fd, &start);
    close(fd);
    if (rc != 0)
        return 0;
    return start == 0 ? 1 : 0;
}
