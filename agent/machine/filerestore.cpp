/*
 * Restores a stream of file objects sent by the backup server under a base directory: the mount
 * point of the source device, or an alternative location. fileRestoreRequest picks the base, and
 * netRestoreFilesCallBack reads each object's header, its encoded attribute list and its data id
 * into one shared FileRestoreFile. makeFullPath then builds the object's paths, and runObjectChild
 * forks a child for the object and waits for it. The child alone reads that object's content and
 * footers from the socket, creates the object by opening its path one component at a time without
 * following links, and answers with OK or an error. A user restore chroots and drops to the
 * owner's ids inside that child, so the agent process keeps its own root and ids from one object
 * to the next.
 */
#include "agent/machine/filerestore.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/compat.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"
#include "runtime/text.h"

// Returns 0 with a zeroed request in *out, or 1 when the allocation gave null.
int newFileRestoreRequest(FileRestoreRequest **out)
{
    *out = (FileRestoreRequest *)allocZeroedInstance(sizeof(FileRestoreRequest), "FileRestoreRequest");
    return *out ? 0 : 1;
}

// Accepts null; frees the three owned strings and the auth result, then the request itself.
void freeFileRestoreRequest(FileRestoreRequest *req)
{
    if (!req)
        return;
    free(req->altLocation);
    free(req->srcDev);
    free(req->timeOfBackup);
    clearAuthResult(&req->auth);
    free(req);
}

// Reads the fields in a fixed order and stops at the first failing read; fields read before it
// keep their values, so the caller still frees the request with freeFileRestoreRequest.
int readFileRestoreRequest(EncMsg *m, FileRestoreRequest *req)
{
    logDebug(1, "Reading file restore request.");
    if (!req) {
        logMessage(0, "null frRequest given when reading file restore request");
        return 1;
    }
    if (encMsgReadUINT32(m, "safeSetID", &req->safeSetID) || encMsgReadUINT32(m, "IncrementalID", &req->IncrementalID) ||
        encMsgReadUINT32(m, "partitionType", &req->partitionType) ||
        encMsgReadBoolean(m, "toSameDevice", &req->toSameDevice) ||
        encMsgReadPath(m, "altLocation", &req->altLocation) || encMsgReadPath(m, "srcDev", &req->srcDev) ||
        encMsgReadString(m, "timeOfBackup", &req->timeOfBackup) ||
        encMsgReadUINT32(m, "chunkSize", &req->chunkSize) || encMsgReadBoolean(m, "isEncrypted", &req->isEncrypted) ||
        encMsgReadBoolean(m, "overwrite", &req->overwrite)) {
        logMessage(0, "reading file restore request failed");
        return 1;
    }
    return 0;
}

// Takes a Windows FILETIME (100 ns ticks since 1601) to Unix seconds: ticks become seconds, less
// the 11644473600 seconds from 1601 to 1970. For example, 116444736000000000 gives 0. The result
// keeps only the low 32 bits.
u32 ntfsTimeToUnix(u64 filetime)
{
    return (u32)((s64)(filetime / 10000000ull) - 11644473600ll);
}

// Returns 1, which ends the whole restore, when srcfs, filePath or fileSize is missing, or the
// fields its srcfs needs are missing. A path that cannot be used does not fail here: it sets
// refused, and restoreFile then reports an error for that object alone. f is zeroed first, so uid
// and gid stay 0 for sources other than ext and reiser.
int fileFromAttrList(const AttrList *list, FileRestoreFile *f)
{
    memset(f, 0, sizeof *f);
    const char *srcfs = nullptr, *path = nullptr;
    if (!attrListGetString(list, "srcfs", &srcfs) || !attrListGetString(list, "filePath", &path)) {
        logMessage(0, "file attributes lack srcfs or filePath");
        return 1;
    }
    const int at = attrListFind(list, "filePath");
    // at is a valid slot because the getter found filePath. A string's number is its encoded
    // length, so a shorter strlen means an embedded NUL: "a\0b" has number 3 and strlen 1.
    if (strlen(path) != list->values[at].number)
        f->refused = "file path holds a NUL byte";
    else if (strlen(path) > FILE_PATH_MAX)
        f->refused = "file path too long";
    else
        strcpy(f->relPath, path);
    if (!attrListGetUINT64(list, "fileSize", &f->fileSize)) {
        logMessage(0, "file attributes lack fileSize");
        return 1;
    }
    u64 atime = 0, mtime = 0;
    // Only these sources carry a Unix owner, mode and times; device numbers are optional.
    if (strcmp(srcfs, "ext") == 0 || strcmp(srcfs, "reiser") == 0) {
        u16 mode = 0;
        if (!attrListGetUINT32(list, "uid", &f->uid) || !attrListGetUINT32(list, "gid", &f->gid) ||
            !attrListGetUINT16(list, "mode", &mode) || !attrListGetUINT64(list, "accessTime", &atime) ||
            !attrListGetUINT64(list, "modifyTime", &mtime)) {
            logMessage(0, "file attributes lack uid, gid, mode or times");
            return 1;
        }
        f->mode = mode;
        // Set only when both numbers are present; restoreNode refuses a device node without them.
        f->hasDevice = attrListGetUINT32(list, "devMajor", &f->devMajor) &&
                       attrListGetUINT32(list, "devMinor", &f->devMinor);
        // The 64-bit times keep only their low 32 bits.
        f->accessTime = (u32)atime;
        f->modifyTime = (u32)mtime;
        f->hasTimes = 1;
        return 0;
    }
    bool isDir = false;
    if (!attrListGetBoolean(list, "isDirectory", &isDir)) {
        logMessage(0, "file attributes lack isDirectory");
        return 1;
    }
    // Other sources give only a directory (040700) or a regular file (0100700), both private to
    // their owner.
    f->mode = isDir ? 040700 : 0100700;
    if (strcmp(srcfs, "ntfs") == 0) {
        if (!attrListGetUINT64(list, "accessTime", &atime) || !attrListGetUINT64(list, "modifyTime", &mtime)) {
            logMessage(0, "file attributes lack times");
            return 1;
        }
        f->accessTime = ntfsTimeToUnix(atime);
        f->modifyTime = ntfsTimeToUnix(mtime);
        f->hasTimes = 1;
    }
    return 0;
}

/* ---- the object's child ---- */

namespace {

// Per-request state. Each forked child works on its own copy of it, so a chroot or a change of ids
// in a child never reaches the parent.
struct Restore {
    FileRestoreRequest *req;
    AgentProp *conn;
    std::string base;
    std::vector<u8> chunk;  /* grows to the largest chunk seen */
};

/* Reads and drops n bytes. */
int discard(int sock, u64 n)
{
    u8 buf[4096];
    while (n > 0) {
        u32 piece = n > sizeof buf ? (u32)sizeof buf : (u32)n;
        if (netSafeRead(sock, buf, piece))
            return 1;
        n -= piece;
    }
    return 0;
}

// A protocol code is one u32 read from the socket.
int readCode(int sock, u32 *code)
{
    return netSafeReadUINT32(sock, code);
}

/* The object's chunks, from the first FILE_DATA up to fileSize bytes. */
int receiveFileData(Restore &r, FileRestoreFile *f, int fd, u64 fileId)
{
    // A zero-size file reads no codes, and fileRestoreChild then expects FILE_DATA_FOOTER next.
    // Reading stops exactly at fileSize bytes, leaving the footer for the caller. Each chunk is
    // FILE_DATA, a u64 id, a u32 length and that many bytes.
    const int sock = r.conn->sockRead;
    if (f->fileSize == 0)
        return 0;
    u32 code;
    // PROT_WAIT codes are skipped only before the first chunk.
    do {
        if (readCode(sock, &code))
            return 1;
    } while (code == PROT_WAIT);
    u64 written = 0;
    for (;;) {
        // An early footer is marked as read so that skipFileData does not look for another one;
        // checkExpectedValue then fails.
        if (code == PROT_FILE_DATA_FOOTER)
            f->dataFooterRead = 1;
        if (checkExpectedValue(PROT_FILE_DATA, code))
            return 1;
        u64 id;
        u32 len;
        if (netSafeReadUINT64(sock, &id) || netSafeReadUINT32(sock, &len))
            return 1;
        // written never exceeds fileSize, so the subtraction cannot wrap. For example, with
        // fileSize 10 and written 6, a chunk of 5 bytes is refused. A chunk with another id is
        // refused too, and its bytes are dropped.
        if (id != fileId || len > FILE_CHUNK_MAX || len > f->fileSize - written) {
            if (id == fileId)
                logMessage(0, "chunk of (%u) bytes runs past the file's (%llu) bytes or the chunk limit", len,
                           (unsigned long long)f->fileSize);
            discard(sock, len);
            errno = EINVAL;
            return 1;
        }
        // The buffer only grows, so it holds the largest chunk seen.
        if (r.chunk.size() < len)
            r.chunk.resize(len);
        if (len && netSafeRead(sock, r.chunk.data(), len))
            return 1;
        if (writeAll(fd, r.chunk.data(), len) != (ssize_t)len) {
            logErrno(0, errno, "Failed to write to fd (%s) during file restore", f->fullPath);
            return 1;
        }
        written += len;
        if (written == f->fileSize)
            return 0;
        if (readCode(sock, &code))
            return 1;
    }
}

/* The rest of a failed object's content, up to FILE_DATA_FOOTER. */
void skipFileData(Restore &r, FileRestoreFile *f)
{
    // Drains the content after a failure, so that the next code read is FILE_FOOTER. Read errors
    // return quietly; the caller's next read then fails.
    const int sock = r.conn->sockRead;
    // contentRead tells whether restoreLink already took the target bytes. A target over
    // ATTR_LIST_MAX is not read, and draining stops there.
    if (S_ISLNK(f->mode) && !f->contentRead) {
        /* A link's target comes raw: it is taken whole, never read as
         * codes. */
        if (f->fileSize > ATTR_LIST_MAX || discard(sock, f->fileSize))
            return;
    }
    if (f->dataFooterRead)
        return;
    for (;;) {
        u32 code;
        if (readCode(sock, &code))
            return;
        if (code == PROT_FILE_DATA_FOOTER)
            return;
        // Codes other than FILE_DATA and the footer, such as PROT_WAIT, are skipped.
        if (code == PROT_FILE_DATA) {
            u64 id;
            u32 len;
            if (netSafeReadUINT64(sock, &id) || netSafeReadUINT32(sock, &len) || discard(sock, len))
                return;
        }
    }
}

/* Splits rest into its components: 1 for a ".." among them. */
int splitPath(const char *rest, std::vector<std::string> &parts)
{
    // Empty and "." components are dropped, and a ".." anywhere fails. For example, "/a/./b//c"
    // gives a, b, c; "a/../b" gives 1; "" gives no parts.
    std::string cur;
    for (const char *p = rest;; p++) {
        if (*p == '/' || *p == 0) {
            if (cur == "..")
                return 1;
            if (!cur.empty() && cur != ".")
                parts.push_back(cur);
            cur.clear();
            if (!*p)
                return 0;
        } else {
            cur += *p;
        }
    }
}

/* Drops to the object owner's ids for good, checked. */
int dropToOwner(const FileRestoreFile *f)
{
    // Order matters: the supplementary groups and the gids are changed while still root, and the
    // uids last, since a process that is no longer root could not change its gids. The getres*
    // check confirms that no real, effective or saved id can bring root back.
    gid_t gid = f->gid;
    uid_t uid = f->uid;
    logDebug(1, "dropping to uid (%d) gid (%d)", (int)uid, (int)gid);
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0) {
        logErrno(0, errno, "Failed to drop GID privileges");
        return 1;
    }
    if (setresuid(uid, uid, uid) != 0) {
        logErrno(0, errno, "Failed to drop UID privileges");
        return 1;
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) || getresgid(&rg, &eg, &sg) || ru != uid || eu != uid || su != uid ||
        rg != gid || eg != gid || sg != gid) {
        logMessage(0, "Failed to drop UID privileges");
        return 1;
    }
    return 0;
}

/* Owner, then mode, then times, on the open descriptor (root restore); a
 * user restore sets the mode only.  Failures are logged. */
void setAttributesFd(const Restore &r, const FileRestoreFile *f, int fd)
{
    // Called after the data is written, so writing cannot change the times set here. The owner is
    // changed before the mode because a change of owner can clear set-id bits. Only the permission
    // bits (07777) go to fchmod.
    if (!r.req->userRestore && fchown(fd, f->uid, f->gid) != 0)
        logErrno(0, errno, "Failed to set proper UID/GID for file (%s)", f->fullPath);
    if (fchmod(fd, f->mode & 07777) != 0)
        logErrno(0, errno, "Failed to preserve permissions for file (%s)", f->fullPath);
    if (!r.req->userRestore && f->hasTimes) {
        struct timespec t[2] = {{(time_t)f->accessTime, 0}, {(time_t)f->modifyTime, 0}};
        if (compatFutimens(fd, t) != 0)
            logErrno(0, errno, "Failed to change access and modify times for file (%s)", f->fullPath);
    }
}

int restoreRegular(Restore &r, FileRestoreFile *f, int dir, const char *name, u64 fileId)
{
    // O_EXCL and O_NOFOLLOW make the open fail rather than write through a file or link already at
    // the name. The file stays 0600 until setAttributesFd.
    int fd = compatOpenAt(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logErrno(0, errno, "Failed to open file for restoring (%s)", f->fullPath);
        return 1;
    }
    // A partly written file is removed. errno is saved across close and unlink so that the child's
    // error message carries the original failure.
    if (receiveFileData(r, f, fd, fileId)) {
        int e = errno;
        close(fd);
        compatUnlinkAt(dir, name, 0);
        errno = e;
        return 1;
    }
    setAttributesFd(r, f, fd);
    if (close(fd) != 0) {
        logErrno(0, errno, "Failed to write to fd (%s) during file restore", f->fullPath);
        return 1;
    }
    return 0;
}

int restoreLink(Restore &r, FileRestoreFile *f, int dir, const char *name)
{
    // The cap is checked before allocating the target buffer.
    if (f->fileSize > FILE_LINK_MAX) {
        logMessage(0, "Symlink path too long (%s)", f->fullPath);
        errno = ENAMETOOLONG;
        return 1;
    }
    // The extra zero byte terminates the target for strlen and symlinkat.
    std::vector<char> target(f->fileSize + 1, 0);
    if (f->fileSize && netSafeRead(r.conn->sockRead, target.data(), (u32)f->fileSize))
        return 1;
    // Set once the bytes are consumed, even if the target is refused below, so that skipFileData
    // does not read them again.
    f->contentRead = 1;
    if (strlen(target.data()) != f->fileSize) {
        logMessage(0, "Symlink target holds a NUL byte (%s)", f->fullPath);
        errno = EINVAL;
        return 1;
    }
    if (compatSymlinkAt(target.data(), dir, name) != 0) {
        logErrno(0, errno, "Failed to create symlink (%s)", f->fullPath);
        return 1;
    }
    // Only the link's own owner is set; a link gets no mode or times here.
    if (!r.req->userRestore && compatLchownAt(dir, name, f->uid, f->gid) != 0)
        logErrno(0, errno, "Failed to set proper UID/GID for file (%s)", f->fullPath);
    return 0;
}

int restoreNode(Restore &r, FileRestoreFile *f, int dir, const char *name)
{
    // Character and block devices need their numbers; FIFOs and sockets are made with device 0.
    const bool device = S_ISCHR(f->mode) || S_ISBLK(f->mode);
    if (device && !f->hasDevice) {
        logMessage(0, "Device node without its numbers (%s)", f->fullPath);
        errno = EINVAL;
        return 1;
    }
    dev_t dev = device ? makedev(f->devMajor, f->devMinor) : 0;
    logDebug(1, "mknoding (%s)", f->fullPath);
    /* The node is made with its permissions: set by name afterwards they
     * would be set through a link put in its place, or by opening it
     * (a FIFO's open waits for a writer, a device's open acts on the
     * device).  The change of owner clears a set-id bit on it, which
     * means nothing on a node. */
    if (compatMknodAt(dir, name, (f->mode & S_IFMT) | (f->mode & 07777), dev) != 0) {
        logErrno(0, errno, "Failed to mknod device (%s)", f->fullPath);
        return 1;
    }
    if (!r.req->userRestore && compatLchownAt(dir, name, f->uid, f->gid) != 0)
        logErrno(0, errno, "Failed to set proper UID/GID for file (%s)", f->fullPath);
    if (!r.req->userRestore && f->hasTimes) {
        struct timespec t[2] = {{(time_t)f->accessTime, 0}, {(time_t)f->modifyTime, 0}};
        if (compatLutimesAt(dir, name, t) != 0)
            logErrno(0, errno, "Failed to change access and modify times for file (%s)", f->fullPath);
    }
    return 0;
}

int restoreDirectory(Restore &r, FileRestoreFile *f, int dir, const char *name)
{
    // Made 0700 under the child's umask of 0, so it stays private until the final fchmod.
    if (compatMkdirAt(dir, name, 0700) != 0) {
        logErrno(0, errno, "Failed to mkdir when restoring directory (%s)", f->fullPath);
        return 1;
    }
    // O_NOFOLLOW makes the open fail if a link has been put at the name, so the calls below act
    // only on a real directory.
    int fd = compatOpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        logErrno(0, errno, "Failed to mkdir when restoring directory (%s)", f->fullPath);
        return 1;
    }
    /* Owner and times first, the mode last: a directory is never open to
     * others before it belongs to its owner. */
    if (!r.req->userRestore) {
        if (fchown(fd, f->uid, f->gid) != 0)
            logErrno(0, errno, "Failed to set proper UID/GID for file (%s)", f->fullPath);
        if (f->hasTimes) {
            struct timespec t[2] = {{(time_t)f->accessTime, 0}, {(time_t)f->modifyTime, 0}};
            if (compatFutimens(fd, t) != 0)
                logErrno(0, errno, "Failed to change access and modify times for file (%s)", f->fullPath);
        }
    }
    if (fchmod(fd, f->mode & 07777) != 0)
        logErrno(0, errno, "Failed to preserve permissions for file (%s)", f->fullPath);
    // The directory's descriptor is closed; the result is 0 even when an attribute could not be
    // set.
    close(fd);
    return 0;
}

/* The base of a user restore: the user's directory that holds fullPath,
 * chrooted into; rest is the path inside it. */
int enterUserDir(Restore &r, FileRestoreFile *f, const char **rest)
{
    // A user restore refuses objects owned by root's uid or gid, and device nodes.
    if (f->uid == 0 || f->gid == 0) {
        logMessage(1, "Cannot restore root-owned file/dir (%s)", f->fullPath);
        errno = EPERM;
        return 1;
    }
    if (S_ISCHR(f->mode) || S_ISBLK(f->mode)) {
        logMessage(1, "Cannot restore a device node for a user (%s)", f->fullPath);
        errno = EPERM;
        return 1;
    }
    const char *dir = nullptr;
    if (findUserDirForPath(&r.req->auth, f->fullPath, &dir)) {
        logMessage(1, "Cannot find user directory for file (%s)", f->fullPath);
        errno = EPERM;
        return 1;
    }
    logDebug(1, "file is under directory (%s)", dir);
    *rest = f->fullPath + strlen(dir);
    logDebug(1, "chrooting to (%s)", dir);
    // chroot needs root, so it comes before dropToOwner; it affects only this child.
    if (chroot(dir) != 0) {
        logErrno(0, errno, "Failed to chroot");
        return 1;
    }
    if (chdir("/") != 0) {
        logErrno(0, errno, "Failed to chdir");
        return 1;
    }
    // Set-id bits are cleared, so a user restore never makes a set-id file.
    f->mode &= ~(u32)(S_ISUID | S_ISGID);
    return dropToOwner(f);
}

/* Opens the directory that holds the last component of rest, from base;
 * each component with O_NOFOLLOW.  A directory object's missing parents
 * are made 0700.  name: the last component, empty for the base itself. */
int openParent(const char *base, const char *rest, bool makeParents, std::string &name, const char *fullPath)
{
    std::vector<std::string> parts;
    if (splitPath(rest, parts)) {
        logMessage(0, "Refusing a path with a \"..\" component (%s)", fullPath);
        errno = EINVAL;
        return -1;
    }
    // The base itself is opened following links; only the components below it use O_NOFOLLOW.
    int dir = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        logErrno(0, errno, "Failed to open base directory (%s)", base);
        return -1;
    }
    // name is empty when rest names the base itself, for example "/" or "".
    name = parts.empty() ? std::string() : parts.back();
    // Walks every component but the last, closing each descriptor once the next one is open. The
    // caller must close the returned descriptor.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        const char *c = parts[i].c_str();
        int next = compatOpenAt(dir, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        // Missing parents are made only for directory objects; any other object with a missing
        // parent fails here.
        if (next < 0 && errno == ENOENT && makeParents && compatMkdirAt(dir, c, 0700) == 0)
            next = compatOpenAt(dir, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0) {
            int e = errno;
            logErrno(0, e, "Failed to open directory (%s) on the way to (%s)", c, fullPath);
            close(dir);
            errno = e;
            return -1;
        }
        close(dir);
        dir = next;
    }
    return dir;
}

int restoreFile(Restore &r, FileRestoreFile *f, u64 fileId)
{
    // refused comes from fileFromAttrList or makeFullPath.
    if (f->refused) {
        logMessage(0, "Could not restore file (%s): %s", f->relPath, f->refused);
        errno = EINVAL;
        return 1;
    }
    const char *base = r.base.c_str();
    const char *rest = f->relPath;
    // A user restore resolves rest inside the chroot, so base becomes "/".
    if (r.req->userRestore) {
        if (enterUserDir(r, f, &rest))
            return 1;
        base = "/";
    }
    const u32 type = f->mode & S_IFMT;
    std::string name;
    int dir = openParent(base, rest, type == S_IFDIR, name, f->fullPath);
    if (dir < 0)
        return 1;
    int rc = 1;
    struct stat st;
    bool exists = false;
    // An empty name is the base directory, which fstat finds to be a directory: a directory object
    // succeeds there, and any other object gets EISDIR.
    if (name.empty()) {
        exists = fstat(dir, &st) == 0;
    } else if (compatLstatAt(dir, name.c_str(), &st) == 0) {
        exists = true;
    } else if (errno != ENOENT) {
        logErrno(0, errno, "Failed to stat file (%s)", f->fullPath);
        goto out;
    }
    // An existing directory is kept as it is for a directory object, its attributes left
    // unchanged; it is never replaced by a file.
    if (exists && S_ISDIR(st.st_mode)) {
        if (type == S_IFDIR) {
            rc = 0;  /* nothing is changed */
        } else {
            logMessage(0, "A Directory exists where attempting to restore file (%s)", f->fullPath);
            errno = EISDIR;
        }
        goto out;
    }
    switch (type) {
    case S_IFREG:
    case S_IFLNK:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        if (exists) {
            if (!r.req->overwrite) {
                logMessage(1,
                           "Could not restore file (%s) to dest %s.  File already exists and 'Overwrite existing "
                           "files' was not selected.",
                           f->relPath, f->fullPath);
                errno = EEXIST;
                goto out;
            }
            // With flags 0 unlinkat does not remove directories, but those were handled above.
            // ENOENT is accepted when the name has gone in the meantime.
            if (compatUnlinkAt(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
                logErrno(0, errno, "Failed to unlink file when overwriting (%s)", f->fullPath);
                goto out;
            }
        }
        if (type == S_IFREG)
            rc = restoreRegular(r, f, dir, name.c_str(), fileId);
        else if (type == S_IFLNK)
            rc = restoreLink(r, f, dir, name.c_str());
        else
            rc = restoreNode(r, f, dir, name.c_str());
        break;
    case S_IFDIR:
        // Something other than a directory already holds the name; nothing is replaced.
        if (exists) {
            logMessage(1, "File exists while attempting to restore directory (%s)", f->fullPath);
            errno = EEXIST;
            goto out;
        }
        rc = restoreDirectory(r, f, dir, name.c_str());
        break;
    default:
        logMessage(0, "Unknown file type (0%o) of (%s)", (unsigned)type, f->fullPath);
        errno = EINVAL;
        break;
    }
// errno is kept across close because fileRestoreChild puts its number into the error text.
out:
    {
        int e = errno;
        close(dir);
        errno = e;
    }
    return rc;
}

void fileRestoreChild(Restore &r, FileRestoreFile *f, u64 fileId)
{
    // Runs only in the forked child and never returns: every path ends in _exit, which leaves the
    // stdio buffers inherited from the parent unflushed.
    const int in = r.conn->sockRead, out = r.conn->sockWrite;
    // With umask 0 the modes given to open, mkdir and mknod are the ones applied.
    umask(0);
    // Cleared so that a failure that sets no errno is reported as 0.
    errno = 0;
    u32 code;
    if (restoreFile(r, f, fileId) == 0) {
        // On success, receiveFileData has stopped just before FILE_DATA_FOOTER, so the footer is
        // read here.
        if (sendCode(out, PROT_FILE_RESTORE_OK) || sendUINT64(out, fileId))
            _exit(1);
        if (readCode(in, &code) || checkExpectedValue(PROT_FILE_DATA_FOOTER, code))
            _exit(1);
    } else {
        char text[FILE_PATH_MAX + 64];
        int n = snprintf(text, sizeof text, "Could not restore file (%s): %d", f->fullPath, errno);
        // When the path makes the text too long, snprintf returns the length it wanted, so n falls
        // back to the length actually written.
        if (n < 0 || (size_t)n >= sizeof text)
            n = (int)strlen(text);
        // The error reply is the code, the object id, a u32 length and the text with no NUL.
        if (sendCode(out, PROT_FILE_RESTORE_ERROR) || sendUINT64(out, fileId) || writeCode(out, (u32)n) ||
            writeAll(out, text, (size_t)n) != n)
            _exit(1);
        // Drains the rest of the content so that FILE_FOOTER is the next code read.
        skipFileData(r, f);
    }
    // Both paths require FILE_FOOTER as the object's last code.
    if (readCode(in, &code) || checkExpectedValue(PROT_FILE_FOOTER, code))
        _exit(1);
    logDebug(1, "Got file end");
    _exit(0);
}

/* One object: its child forked and waited for.  SIGCHLD is held back
 * meanwhile, so that the connection's handler cannot reap it first.  A
 * signal that stops the agent kills the child at once and ends the
 * restore. */
int runObjectChild(Restore &r, FileRestoreFile *f, u64 fileId)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    // SIGCHLD is blocked before the fork, so no handler can reap the child between fork and wait.
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // The child gets the caller's mask back; fileRestoreChild never returns.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        fileRestoreChild(r, f, fileId);
    }
    int rc = 0;
    if (pid < 0) {
        logErrno(0, errno, "fork failed during file restore");
        rc = 1;
    } else {
        // While it waits the parent reads nothing from the socket: the child consumes the object's
        // codes up to its footer.
        awaitChild(pid, 0, 0);
        if (waitInterrupted()) {
            logMessage(0, "file restore of (%s) stopped: the agent is shutting down", f->fullPath);
            rc = 1;
        }
    }
    // The caller's signal mask is restored on every path.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

/* fullPath: base, a slash, relPath without its leading slashes. */
void makeFullPath(const Restore &r, FileRestoreFile *f)
{
    // For example, base "/mnt/data" and relPath "//home/a" give fullPath "/mnt/data/home/a" and
    // relPath "home/a".
    const char *rel = f->relPath;
    while (*rel == '/')
        rel++;
    std::string full = r.base;
    if (full.empty() || full.back() != '/')
        full += '/';
    full += rel;
    // A path that does not fit is cut to the buffer and refused, keeping any earlier refusal
    // reason.
    if (full.size() >= sizeof f->fullPath) {
        if (!f->refused)
            f->refused = "full file path exceeds buffer length";
        full.resize(sizeof f->fullPath - 1);
    }
    strcpy(f->fullPath, full.c_str());
    // relPath is shifted left in place, and memmove allows the overlap.
    memmove(f->relPath, rel, strlen(rel) + 1);
}

int expectCode(int sock, u32 expected)
{
    u32 code;
    if (readCode(sock, &code))
        return 1;
    return checkExpectedValue(expected, code);
}

int netRestoreFilesCallBack(Restore &r, FileRestoreFile *f, int headerRead)
{
    const int sock = r.conn->sockRead;
    // headerRead is nonzero when the caller has already read FILE_STRM_HEADER.
    if (!headerRead && expectCode(sock, PROT_FILE_STRM_HEADER))
        return 1;
    logDebug(1, "Got file stream start");
    std::vector<u8> listBytes;
    for (;;) {
        u32 code;
        if (readCode(sock, &code))
            return 1;
        if (code == PROT_FILE_STRM_FOOTER)
            break;
        if (code != PROT_FILE_HEADER) {
            logMessage(0, "unexpected value (0x%.8x) while restoring files", code);
            return 1;
        }
        logDebug(1, "Got file start");
        u32 len;
        if (netSafeReadUINT32(sock, &len))
            return 1;
        // The limit is checked before the buffer is sized.
        if (len > ATTR_LIST_MAX) {
            logMessage(0, "file attribute list of (%u) bytes is over the limit of (%u)", len, ATTR_LIST_MAX);
            return 1;
        }
        listBytes.resize(len);
        if (len && netSafeRead(sock, listBytes.data(), len))
            return 1;
        AttrList list;
        attrListInit(&list);
        // The list must use exactly len bytes: a short list or trailing bytes are both refused.
        if (attrListParse(&list, listBytes.data(), len) != len) {
            attrListFree(&list);
            logMessage(0, "file attribute list is malformed");
            return 1;
        }
        // f is reused for every object; fileFromAttrList zeroes it first.
        int bad = fileFromAttrList(&list, f);
        attrListFree(&list);
        u64 fileId;
        // Missing attributes or a wrong header end the whole restore, while a refused path fails
        // only its own object in the child.
        if (bad || expectCode(sock, PROT_FILE_DATA_HEADER) || netSafeReadUINT64(sock, &fileId))
            return 1;
        makeFullPath(r, f);
        logDebug(1, "Full file path (%s)", f->fullPath);
        // Only a failed fork or a stop of the agent ends the loop here; an object's own failure is
        // reported to the server by the child.
        if (runObjectChild(r, f, fileId))
            return 1;
    }
    logDebug(1, "Got file stream end");
    // After FILE_STRM_FOOTER the server is told that the stream is done.
    return sendCode(r.conn->sockWrite, PROT_FILE_STRM_DONE);
}

}  // namespace

int fileRestoreRequest(FileRestoreRequest *req, AgentProp *conn, int headerRead)
{
    logDebug(0, "file restore requested for files coming from %s", req->srcDev ? req->srcDev : "");
    Restore r;
    r.req = req;
    r.conn = conn;
    // Restoring to the same device uses the mount point of srcDev as the base.
    if (req->toSameDevice) {
        char mount[FILE_PATH_MAX + 1];
        if (getMountPoint(req->srcDev ? req->srcDev : "", mount, sizeof mount)) {
            logMessage(0, "unable to find mount point for device (%s)", req->srcDev ? req->srcDev : "");
            logMessage(0, "Encountered a fatal error during file restore");
            return 1;
        }
        r.base = mount;
    } else {
        r.base = req->altLocation ? req->altLocation : "";
        // An alternative base must be nonempty and shorter than FILE_PATH_MAX, which leaves room
        // in fullPath for the relative path.
        if (r.base.size() >= FILE_PATH_MAX || r.base.empty()) {
            logMessage(0, "alternative location is empty or too long");
            logMessage(0, "Encountered a fatal error during file restore");
            return 1;
        }
    }
    logDebug(1, "Base directory (%s)", r.base.c_str());
    // A single heap FileRestoreFile is shared by every object of the stream.
    FileRestoreFile *f = (FileRestoreFile *)allocZeroedInstance(sizeof(FileRestoreFile), "FileRestoreFile");
    if (!f)
        return 1;
    int rc = netRestoreFilesCallBack(r, f, headerRead);
    free(f);
    if (rc)
        logMessage(0, "Encountered a fatal error during file restore");
    return rc;
}
