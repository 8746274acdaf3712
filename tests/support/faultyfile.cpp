// Serves one in-memory FaultyFile through a FUSE low-level session. The kernel's lookups,
// attribute queries, opens, reads and writes on the mount arrive at the op handlers below, on the
// loop thread. Each handler recovers the FaultyFile from the session's userdata and answers from
// its byte vector under its mutex, while the test thread calls failAt and contents under the same
// mutex. The constructor creates and mounts the session and then starts the loop. The destructor
// detaches the mount so the loop ends, then joins it. A write is cut short at the first fault it
// covers or at the end of the file.
#define FUSE_USE_VERSION 312
#include "faultyfile.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fuse_lowlevel.h>

namespace {

const char FILE_NAME[] = "disk";
const fuse_ino_t FILE_INO = FUSE_ROOT_ID + 1;

FaultyFile *fileOf(fuse_req_t req)
{
    return (FaultyFile *)fuse_req_userdata(req);
}

// The root inode is a directory and any other inode is taken to be the file, whose size is the
// byte vector's length; every other field stays zero.
void fillAttr(FaultyFile *f, fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = (off_t)f->size();
    }
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    // Only FILE_NAME in the root resolves. The zeroed entry leaves both timeouts at 0, so the
    // kernel asks again on each lookup instead of caching the answer.
    if (parent != FUSE_ROOT_ID || strcmp(name, FILE_NAME) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = FILE_INO;
    fillAttr(fileOf(req), FILE_INO, &e.attr);
    fuse_reply_entry(req, &e);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID && ino != FILE_INO) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fillAttr(fileOf(req), ino, &st);
    // A timeout of 0 keeps the kernel from caching attributes, so the file's size is read fresh on
    // each call.
    fuse_reply_attr(req, &st, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (ino != FILE_INO) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    /* No page cache: each write reaches the server as made. */
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *)
{
    // The buffer is as large as the request, but the reply carries only n bytes: 0 at or past the
    // end, and just the remainder near it.
    std::vector<char> buf(size);
    size_t n = fileOf(req)->read(buf.data(), size, (uint64_t)off);
    fuse_reply_buf(req, buf.data(), n);
}

void opWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    size_t stored = 0;
    int err = fileOf(req)->write(buf, size, (uint64_t)off, &stored);
    // Stored bytes are answered as a short count even when err is set, so the writer sees a
    // partial write and reaches the error only by writing again. Example: a 100-byte file with a
    // fault at 40, and 30 bytes written at 20, gives a reply of 20; the next write, at 40, stores
    // nothing and gets the fault's errno.
    if (stored > 0 || err == 0)
        fuse_reply_write(req, stored);
    else
        fuse_reply_err(req, err);
}

// Each write is applied to memory before it is answered, so fsync and flush have nothing to push
// and always succeed.
void opFsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void opFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

const struct fuse_lowlevel_ops fuseOps = [] {
    struct fuse_lowlevel_ops ops;
    // Zeroed first, so every handler not assigned below stays null.
    memset(&ops, 0, sizeof ops);
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.fsync = opFsync;
    ops.flush = opFlush;
    return ops;
}();

}  // namespace

FaultyFile::FaultyFile(const std::string &dir, size_t size, uint8_t fill) : bytes(size, fill)
{
    const char *argv[] = {"faultyfile", "-o", "fsname=faultyfile,subtype=faultyfile"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    // Passing this makes the object the session's userdata, which fileOf reads back in every
    // handler.
    session = fuse_session_new(&args, &fuseOps, sizeof fuseOps, this);
    fuse_opt_free_args(&args);
    // On any failure path stays empty, so ready() is false and the destructor returns at once.
    if (!session)
        return;
    if (fuse_session_mount(session, dir.c_str()) != 0) {
        fuse_session_destroy(session);
        session = nullptr;
        return;
    }
    mountpoint = dir;
    fuse_session *s = session;
    // The thread gets its own copy of the session pointer. fuse_session_loop returns once the
    // connection ends.
    loop = std::thread([s] { fuse_session_loop(s); });
    path = dir + "/" + FILE_NAME;
}

FaultyFile::~FaultyFile()
{
    if (!session)
        return;
    /* Detached, the mount ends its connection once nothing holds it, and
     * the loop ends when the connection does. */
    if (umount2(mountpoint.c_str(), MNT_DETACH) != 0) {
        /* Still served: the loop and its session are left to the process. */
        loop.detach();
        return;
    }
    // The session is unmounted and destroyed only after join, so the loop thread no longer touches
    // it.
    loop.join();
    fuse_session_unmount(session);
    fuse_session_destroy(session);
}

void FaultyFile::failAt(uint64_t offset, int err)
{
    std::lock_guard<std::mutex> hold(lock);
    faults[offset] = err;
}

std::vector<uint8_t> FaultyFile::contents()
{
    std::lock_guard<std::mutex> hold(lock);
    return bytes;
}

int FaultyFile::write(const char *buf, size_t size, uint64_t off, size_t *stored)
{
    std::lock_guard<std::mutex> hold(lock);
    size_t n = size;
    int err = 0;
    // A write running past the end stores only what fits and answers ENOSPC. One that starts
    // beyond the end stores nothing. Example: 20 bytes at 90 into 100 bytes stores 10.
    if (off > bytes.size() || size > bytes.size() - off) {
        n = off < bytes.size() ? (size_t)(bytes.size() - off) : 0;
        err = ENOSPC;
    }
    /* The first fault inside the write stops it there. */
    auto f = faults.lower_bound(off);
    // lower_bound finds the first fault at or after off. It counts only if it falls within the n
    // bytes to be stored, so a fault exactly at off leaves n = 0.
    if (f != faults.end() && f->first - off < n) {
        n = (size_t)(f->first - off);
        err = f->second;
    }
    if (n)
        memcpy(bytes.data() + off, buf, n);
    *stored = n;
    return err;
}

size_t FaultyFile::read(char *buf, size_t size, uint64_t off)
{
    std::lock_guard<std::mutex> hold(lock);
    if (off >= bytes.size())
        return 0;
    size_t n = size < bytes.size() - off ? size : (size_t)(bytes.size() - off);
    memcpy(buf, bytes.data() + off, n);
    return n;
}
