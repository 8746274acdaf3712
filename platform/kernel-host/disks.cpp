// Presents disk image files as regular files in a FUSE file system and, once attachDisk runs, as
// emulated kernel block devices. Before attach, FUSE reads and writes go straight to the image's
// fd. After attach, they are split into bios of at most PIECE bytes, and the last completion sends
// the reply. fsOps gives kernel code hooks to find the file system mounted on the disk's
// major:minor, and to freeze it (copying a golden image while frozen), thaw it and sync it. Disks
// are appended to a fixed array and never removed, and the FUSE handlers scan it up to ndisks
// without a lock.
#define FUSE_USE_VERSION 312

#include "platform/kernel-host/disks.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux-2.6/kstandin.h"
#include "runtime/log.h"

namespace {

#define MAX_DISKS 16
/* Bios of at most this many bytes, aligned to it. */
#define PIECE (64u * 1024u)
#define SECTOR 512u

// ino is FUSE_ROOT_ID + 1 + the disk's index. major, minor, dev and kdisk are all set before
// attached becomes true, so a reader that sees attached finds them filled in.
struct Disk {
    std::string name;
    std::string image;
    unsigned long long size = 0;
    int fd = -1;                        /* the image, for fsync and I/O before attach */
    fuse_ino_t ino = 0;
    std::atomic<bool> attached{false};  /* dev, kdisk and the file system are set */
    unsigned major = 0, minor = 0;
    unsigned dev = 0;                   /* kernel encoding */
    ks_disk *kdisk = nullptr;
    // Taken with exchange(-1), so only one thaw ever receives and closes a given descriptor.
    std::atomic<int> frozenFd{-1};      /* the mount point, while kernel code holds a freeze */
    // The number of successful freezes, reported by diskStatus.
    std::atomic<int> freezes{0};
};

Disk *disks[MAX_DISKS];
std::atomic<int> ndisks{0};
std::mutex attachLock;
// Empty means freezes make no golden copy.
std::string goldenDir;
unsigned freezeHoldMs;
bool goldenSync;
struct fuse_session *session;
std::string fuseMountpoint;

// Linear scan. Returns null for the root and for any unknown inode.
Disk *diskByIno(fuse_ino_t ino)
{
    for (int i = 0; i < ndisks; i++)
        if (disks[i]->ino == ino)
            return disks[i];
    return nullptr;
}

/* ---- the mounted file system ---- */

/* The mount point of the file system on major:minor in this mount namespace, or "". */
std::string mountPointOf(unsigned major, unsigned minor)
{
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return "";
    char want[32];
    snprintf(want, sizeof(want), "%u:%u", major, minor);
    char line[4096];
    std::string found;
    // The first mount of the device wins.
    while (found.empty() && fgets(line, sizeof(line), f)) {
        char id[32], parent[32], devno[32], root[1024], point[1024];
        // The first five mountinfo fields: mount id, parent id, major:minor, root and mount point.
        if (sscanf(line, "%31s %31s %31s %1023s %1023s", id, parent, devno, root, point) != 5)
            continue;
        if (strcmp(devno, want) != 0)
            continue;
        // Octal escapes of space, tab, newline and backslash.
        for (const char *p = point; *p; p++) {
            // "\040" becomes 4*8 + 0 = 32, a space. The p[2] and p[3] checks keep the scan from
            // running past the terminating zero.
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] && p[3]) {
                found += (char)((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                found += *p;
            }
        }
    }
    fclose(f);
    return found;
}

/* The mount point opened for an ioctl or syncfs (never a file inside it), or -1. */
int openMountPoint(Disk *d, std::string *where)
{
    std::string mp = mountPointOf(d->major, d->minor);
    if (where)
        *where = mp;
    if (mp.empty())
        return -1;
    return open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Returns 1 and the block size when a file system is mounted, otherwise 0.
int fsMounted(void *ctx, unsigned int *blocksize)
{
    Disk *d = static_cast<Disk *>(ctx);
    std::string mp = mountPointOf(d->major, d->minor);
    struct statvfs st;
    if (mp.empty() || statvfs(mp.c_str(), &st) != 0)
        return 0;
    *blocksize = (unsigned int)st.f_bsize;
    return 1;
}

// Reads the disk through the kernel disk and writes it to a .part file. The rename makes the
// .golden name appear only for a complete copy.
void copyGolden(Disk *d)
{
    if (goldenDir.empty())
        return;
    std::string path = goldenDir + "/" + d->name + ".golden";
    std::string part = path + ".part";
    int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        logErrno(0, errno, "cannot make the golden image %s", part.c_str());
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(1 << 20);
    bool ok = true;
    // Copies in 1 MiB chunks: a 2.5 MiB disk is copied as 1, 1 and 0.5 MiB.
    for (unsigned long long off = 0; ok && off < d->size; off += buf.size()) {
        size_t n = d->size - off < buf.size() ? (size_t)(d->size - off) : buf.size();
        ok = ks_disk_read(d->kdisk, off, buf.data(), n) == 0 && pwrite(out, buf.data(), n, (off_t)off) == (ssize_t)n;
    }
    if (ok && goldenSync && fdatasync(out) != 0)
        ok = false;
    // The close comes before the rename. On any failure the .part file is removed.
    if (close(out) != 0 || !ok || rename(part.c_str(), path.c_str()) != 0) {
        logErrno(0, errno, "cannot write the golden image %s", path.c_str());
        unlink(part.c_str());
        return;
    }
    /* The copy is the tests' and holds the freeze: the benchmark takes
     * its time out of the backup's. */
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    logMessage(2, "golden image of %s copied in %.3f s", d->name.c_str(), took.count());
}

// FIFREEZE is applied on the mount point directory, and that descriptor is kept in frozenFd for
// the thaw. The golden copy and the hold both happen while frozen, before control returns to
// kernel code.
int fsFreeze(void *ctx)
{
    Disk *d = static_cast<Disk *>(ctx);
    std::string mp;
    int fd = openMountPoint(d, &mp);
    if (fd < 0) {
        logErrno(0, errno, "freeze of %s: no file system mounted on %u:%u", d->name.c_str(), d->major, d->minor);
        return -ENODEV;
    }
    if (ioctl(fd, FIFREEZE, 0) != 0) {
        int err = errno;
        logErrno(0, err, "FIFREEZE of %s failed", mp.c_str());
        close(fd);
        return -err;
    }
    d->frozenFd = fd;
    d->freezes++;
    logMessage(2, "froze %s", mp.c_str());
    copyGolden(d);
    if (freezeHoldMs)
        usleep(freezeHoldMs * 1000);
    return 0;
}

/* FITHAW on a mount point descriptor; a file system that is not frozen is no error. */
int thawFd(int fd)
{
    // EINVAL is taken to mean the file system was not frozen.
    if (ioctl(fd, FITHAW, 0) == 0 || errno == EINVAL)
        return 0;
    return -errno;
}

// Without a stored descriptor, nothing is done.
void fsThaw(void *ctx)
{
    Disk *d = static_cast<Disk *>(ctx);
    int fd = d->frozenFd.exchange(-1);
    if (fd < 0)
        return;
    int err = thawFd(fd);
    if (err)
        logErrno(0, -err, "FITHAW of %s failed", d->name.c_str());
    else
        logMessage(2, "thawed %s", d->name.c_str());
    close(fd);
}

// With no file system mounted, there is nothing to sync and the result is 0.
int fsSync(void *ctx)
{
    Disk *d = static_cast<Disk *>(ctx);
    int fd = openMountPoint(d, nullptr);
    if (fd < 0)
        return 0;
    int err = syncfs(fd) == 0 ? 0 : -errno;
    close(fd);
    return err;
}

// The initializer is positional, so the hooks go in the struct's field order.
const struct ks_fs_ops fsOps = {fsMounted, fsFreeze, fsThaw, fsSync};

/* ---- FUSE ---- */

void fillAttr(fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_blksize = 4096;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return;
    }
    Disk *d = diskByIno(ino);
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = (off_t)d->size;
    // st_blocks counts 512-byte units.
    st->st_blocks = (blkcnt_t)(d->size / 512);
}

// Only names directly under the root are found.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (int i = 0; i < ndisks; i++) {
        if (disks[i]->name == name) {
            struct fuse_entry_param e;
            memset(&e, 0, sizeof(e));
            e.ino = disks[i]->ino;
            e.attr_timeout = 1.0;
            e.entry_timeout = 1.0;
            fillAttr(e.ino, &e.attr);
            fuse_reply_entry(req, &e);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID && !diskByIno(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fillAttr(ino, &st);
    fuse_reply_attr(req, &st, 1.0);
}

// A size change is refused unless it equals the disk's size. Every other change is ignored, and
// the current attributes are returned.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, struct fuse_file_info *)
{
    Disk *d = diskByIno(ino);
    // The size is the disk's; other attributes are taken as set.
    if (d && (toSet & FUSE_SET_ATTR_SIZE) && (unsigned long long)attr->st_size != d->size) {
        fuse_reply_err(req, EPERM);
        return;
    }
    struct stat st;
    fillAttr(ino, &st);
    fuse_reply_attr(req, &st, 1.0);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (!diskByIno(ino)) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    // No page cache of FUSE's own: every read and write reaches the host.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

/* A FUSE read or write, answered when the last of its bios completes. */
struct DiskReq {
    fuse_req_t req;
    char *buf;     /* a read's data, from skip on */
    size_t skip;
    size_t n;
    bool write;
    // The number of bios still outstanding.
    std::atomic<int> pending;
    std::atomic<int> error;
};

/* A bio's completion: in the stand-in's interrupt context; the reply goes out from there. */
void pieceDone(void *arg, int err)
{
    DiskReq *r = static_cast<DiskReq *>(arg);
    if (err)
        r->error = err;
    if (--r->pending > 0)
        return;
    if (r->error)
        fuse_reply_err(r->req, EIO);
    else if (r->write)
        fuse_reply_write(r->req, r->n);
    else
        fuse_reply_buf(r->req, r->buf + r->skip, r->n);
    free(r->buf);
    delete r;
}

/* The pieces of [start, end) (sector-aligned): bios of at most PIECE bytes. */
int pieceCount(unsigned long long start, unsigned long long end)
{
    int n = 0;
    for (unsigned long long p = start; p < end; p = (p / PIECE + 1) * PIECE)
        n++;
    return n;
}

// Splits exactly as pieceCount counts, so pending reaches zero with the last bio.
template <typename Fn>
void forEachPiece(unsigned long long start, unsigned long long end, Fn fn)
{
    for (unsigned long long p = start; p < end;) {
        unsigned long long next = (p / PIECE + 1) * PIECE;
        if (next > end)
            next = end;
        fn(p, (size_t)(next - p));
        p = next;
    }
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    Disk *d = diskByIno(ino);
    if (!d) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // A read at or past the end returns no data, which is end of file.
    if (off < 0 || (unsigned long long)off >= d->size || size == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size_t n = size;
    if ((unsigned long long)off + n > d->size)
        n = (size_t)(d->size - (unsigned long long)off);
    // Whole sectors, as a block device reads them.
    unsigned long long start = (unsigned long long)off / SECTOR * SECTOR;
    unsigned long long end = ((unsigned long long)off + n + SECTOR - 1) / SECTOR * SECTOR;
    DiskReq *r = new DiskReq;
    r->req = req;
    r->buf = static_cast<char *>(malloc(end - start));
    r->skip = (size_t)((unsigned long long)off - start);
    r->n = n;
    r->write = false;
    r->error = 0;
    if (!r->buf) {
        delete r;
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (!d->attached) {
        // A short read is trimmed: the reply gets min(n, got - skip) bytes, or none if got does
        // not reach skip.
        ssize_t got = pread(d->fd, r->buf, end - start, (off_t)start);
        if (got < 0)
            fuse_reply_err(req, errno);
        else
            fuse_reply_buf(req, r->buf + r->skip, (size_t)got > r->skip ? std::min(n, (size_t)got - r->skip) : 0);
        free(r->buf);
        delete r;
        return;
    }
    // pending is set before any submit, because a completion can run before the loop finishes.
    r->pending = pieceCount(start, end);
    forEachPiece(start, end, [&](unsigned long long p, size_t len) {
        ks_bio_submit_async(d->dev, KS_READ, p / SECTOR, r->buf + (p - start), len, pieceDone, r);
    });
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    Disk *d = diskByIno(ino);
    if (!d) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The file cannot grow, so a write past the disk's size gets ENOSPC.
    if (off < 0 || (unsigned long long)off + size > d->size) {
        fuse_reply_err(req, ENOSPC);
        return;
    }
    if (!d->attached) {
        ssize_t put = pwrite(d->fd, buf, size, off);
        if (put < 0)
            fuse_reply_err(req, errno);
        else
            fuse_reply_write(req, (size_t)put);
        return;
    }
    // A block device writes whole sectors.
    if (size == 0 || (unsigned long long)off % SECTOR || size % SECTOR) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    DiskReq *w = new DiskReq;
    w->req = req;
    w->buf = nullptr;
    w->skip = 0;
    w->n = size;
    w->write = true;
    w->error = 0;
    unsigned long long start = (unsigned long long)off, end = start + size;
    w->pending = pieceCount(start, end);
    forEachPiece(start, end, [&](unsigned long long p, size_t len) {
        // The data is copied into the bio's pages before this returns.
        ks_bio_submit_async(d->dev, KS_WRITE, p / SECTOR, const_cast<char *>(buf) + (p - start), len,
                            pieceDone, w);
    });
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *)
{
    Disk *d = diskByIno(ino);
    // Flushes the image file's data, whether the disk is attached or not.
    fuse_reply_err(req, d && fdatasync(d->fd) != 0 ? errno : 0);
}

void opFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

/* Hole punching, zeroing and preallocation would change blocks behind the block layer. */
void opFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info *)
{
    fuse_reply_err(req, EOPNOTSUPP);
}

// off is an entry index, where 0 is ".", 1 is ".." and 2 onward are disks. Entry i records i + 1
// as its next offset, so a later call resumes after it. Three disks give five entries.
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    int total = ndisks + 2;
    for (int i = (int)off; i < total; i++) {
        struct stat st;
        memset(&st, 0, sizeof(st));
        const char *name = i == 0 ? "." : i == 1 ? ".." : disks[i - 2]->name.c_str();
        st.st_ino = i < 2 ? FUSE_ROOT_ID : disks[i - 2]->ino;
        st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, i + 1);
        // An entry that does not fit is left for the next call.
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// Builds a zeroed table, so every operation not set here stays null.
const struct fuse_lowlevel_ops fuseOps = [] {
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof(ops));
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.fsync = opFsync;
    ops.fallocate = opFallocate;
    ops.readdir = opReaddir;
    return ops;
}();

}  // namespace

// The name must hold no slash because it is a file name in the root directory. The image must be a
// non-empty regular file of whole sectors. Returns 0 or -1.
int addDiskFile(const std::string &name, const std::string &image)
{
    if (ndisks == MAX_DISKS || name.empty() || name.find('/') != std::string::npos) {
        logMessage(0, "cannot serve a disk named %s", name.c_str());
        return -1;
    }
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size % SECTOR) {
        logErrno(0, errno, "image %s must be a regular file of whole sectors", image.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    Disk *d = new Disk;
    d->name = name;
    d->image = image;
    d->size = (unsigned long long)st.st_size;
    d->fd = fd;
    // The first disk gets FUSE_ROOT_ID + 1.
    d->ino = FUSE_ROOT_ID + 1 + (fuse_ino_t)ndisks;
    // The pointer is stored before ndisks grows, so a reader that sees the new count finds it.
    disks[ndisks] = d;
    ndisks++;
    return 0;
}

void setFreezeHold(unsigned ms)
{
    freezeHoldMs = ms;
}

void setGoldenSync(bool on)
{
    goldenSync = on;
}

void setGoldenDir(const std::string &dir)
{
    goldenDir = dir;
}

// The session loop runs on a detached thread with at most 64 workers and 8 idle ones, all sharing
// one FUSE fd.
int startFuse(const std::string &mountpoint)
{
    const char *argv[] = {"kernel-host", "-o", "fsname=kernel-host,subtype=kernel-host"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    session = fuse_session_new(&args, &fuseOps, sizeof(fuseOps), nullptr);
    if (!session) {
        logMessage(0, "cannot make the FUSE session");
        return -1;
    }
    if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
        logMessage(0, "cannot mount FUSE at %s", mountpoint.c_str());
        fuse_session_destroy(session);
        session = nullptr;
        return -1;
    }
    fuseMountpoint = mountpoint;
    std::thread([] {
        struct fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, 64);
        fuse_loop_cfg_set_idle_threads(cfg, 8);
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_session_loop_mt(session, cfg);
        fuse_loop_cfg_destroy(cfg);
    }).detach();
    return 0;
}

void stopFuse(void)
{
    // The mount stays until whoever mounted the loop device on its file
    // has detached it: unmounting it now would leave that loop device on a
    // file no path reaches.  The connection ends with the process.
    if (session)
        fuse_session_exit(session);
}

// Returns "" on success, otherwise a message. attachLock keeps two attaches of the same disk from
// both getting past the attached check. attached is set last, which switches FUSE I/O from the
// image fd to bios.
std::string attachDisk(const std::string &name, unsigned major, unsigned minor)
{
    std::lock_guard<std::mutex> hold(attachLock);
    Disk *d = nullptr;
    for (int i = 0; i < ndisks; i++)
        if (disks[i]->name == name)
            d = disks[i];
    if (!d)
        return "no disk " + name;
    if (d->attached)
        return "disk " + name + " is attached already";
    // These are the largest values a 12-bit major and a 20-bit minor hold.
    if (major > 4095 || minor > 0xfffff)
        return "bad device number";
    ks_disk_config c;
    memset(&c, 0, sizeof(c));
    char diskName[32];
    // The name is cut to 31 characters.
    snprintf(diskName, sizeof(diskName), "%s", name.c_str());
    c.name = diskName;
    c.major = major;
    c.first_minor = minor;
    c.minors = 1;
    c.sectors = d->size / SECTOR;
    // Points into d->image, which lives as long as the disk.
    c.file = d->image.c_str();
    d->kdisk = ks_disk_create(&c);
    if (!d->kdisk)
        return "the emulated disk cannot be made (number taken?)";
    d->major = major;
    d->minor = minor;
    d->dev = ks_disk_dev(d->kdisk, 0);
    if (!ks_fs_external(d->dev, &fsOps, d))
        return "the disk's block device cannot be opened";
    d->attached = true;
    logMessage(2, "disk %s is %u:%u", name.c_str(), major, minor);
    return "";
}

// One line per disk, with "-" in place of the number for a disk not attached.
std::string diskStatus(void)
{
    std::string s;
    for (int i = 0; i < ndisks; i++) {
        Disk *d = disks[i];
        char line[256];
        if (d->attached)
            snprintf(line, sizeof(line), "%s %u:%u frozen=%d freezes=%d\n", d->name.c_str(), d->major, d->minor,
                     d->frozenFd >= 0 ? 1 : 0, d->freezes.load());
        else
            snprintf(line, sizeof(line), "%s - frozen=0 freezes=0\n", d->name.c_str());
        s += line;
    }
    return s;
}

// Does only an atomic exchange and an ioctl for each disk, with no logging, closing or allocation.
// The descriptors stay open.
void thawAllFromSignal(void)
{
    for (int i = 0; i < ndisks; i++) {
        int fd = disks[i]->frozenFd.exchange(-1);
        if (fd >= 0)
            ioctl(fd, FITHAW, 0);
    }
}

// Returns the number of thaws that failed. Every descriptor taken is closed, whether its thaw
// failed or not.
int thawAll(void)
{
    int failed = 0;
    for (int i = 0; i < ndisks; i++) {
        int fd = disks[i]->frozenFd.exchange(-1);
        if (fd < 0)
            continue;
        int err = thawFd(fd);
        if (err) {
            logErrno(0, -err, "thaw of %s failed", disks[i]->name.c_str());
            failed++;
        } else {
            logMessage(1, "thawed %s, which kernel code had left frozen", disks[i]->name.c_str());
        }
        close(fd);
    }
    return failed;
}
