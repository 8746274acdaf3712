// The kernel host with its test module, as real processes see it: run by
// the harness (khharness.py run --preload libkhroute.so) with ext3 mounted
// on a loop device over the host's FUSE disk.  Everything goes through the
// routing client: open, ioctl, mmap, munmap and close of a 120:0 node.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel-host/testmodule/khtest.h"
#include "platform/kernel-host/tests/khenv.h"

namespace {

// Tests the module and the host disk from a real process, through a device node with the module's
// major in the harness's work directory. The fixture makes and opens that node; tests outside the
// harness are skipped. Each test compares what the module reports or reads against the disk image
// file, the golden copy or the mounted file system. Forked children share the open descriptor and
// mappings; a pipe makes a child wait until the parent has acted, and the child's exit status is
// its verdict.
const size_t kPage = 4096;

const KhEnv &host()
{
    // Read from the environment once, on first use, and shared by all tests.
    static KhEnv h;
    return h;
}

kt_dev hostDev()
{
    return {host().major, host().minor};
}

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    // Fills n bytes that depend on the index and the seed. Seed 1 gives 17 at index 0 and 48 at
    // index 1. The i / 4096 term shifts each 4096-byte page by one, so index 4096 gives 18.
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)((i * 31 + seed * 17 + i / 4096) & 0xff);
    return v;
}

std::vector<unsigned char> readFile(const std::string &path, off_t off, size_t n)
{
    std::vector<unsigned char> v(n);
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, so a failed read is recorded and the zeroed buffer still comes
    // back.
    EXPECT_GE(f, 0) << path;
    EXPECT_EQ(pread(f, v.data(), n, off), (ssize_t)n) << path;
    close(f);
    return v;
}

void writeFile(const std::string &path, const std::vector<unsigned char> &data, bool sync)
{
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ASSERT in a void helper returns only from the helper; the calling test carries on.
    ASSERT_GE(f, 0) << path;
    ASSERT_EQ(write(f, data.data(), data.size()), (ssize_t)data.size());
    if (sync) {
        ASSERT_EQ(fsync(f), 0);
    }
    close(f);
}

/* The file's extents on the device: (byte offset, length). */
std::vector<std::pair<uint64_t, uint64_t>> extentsOf(const std::string &path)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Room for 256 extents; fm_length of all ones maps the whole file. fe_physical is the byte
    // offset on the device.
    std::vector<char> buf(sizeof(struct fiemap) + 256 * sizeof(struct fiemap_extent));
    struct fiemap *fm = reinterpret_cast<struct fiemap *>(buf.data());
    fm->fm_length = ~0ULL;
    fm->fm_extent_count = 256;
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(ioctl(f, FS_IOC_FIEMAP, fm), 0) << strerror(errno);
    close(f);
    for (unsigned i = 0; i < fm->fm_mapped_extents; i++)
        out.push_back({fm->fm_extents[i].fe_physical, fm->fm_extents[i].fe_length});
    return out;
}

/* What the image holds where the file lies on the device. */
std::vector<unsigned char> fileOnImage(const std::string &path, size_t size)
{
    std::vector<unsigned char> out;
    for (auto &e : extentsOf(path)) {
        // Device byte offsets are read at the same offsets in the image file.
        std::vector<unsigned char> piece = readFile(host().image, (off_t)e.first, (size_t)e.second);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    // The last extent is whole blocks, so the result is cut back to the file's size.
    out.resize(std::min(out.size(), size));
    return out;
}

bool waitFor(const std::function<bool()> &cond, int ms = 5000)
{
    // Checks every 10 ms, ms / 10 times, then once more: 5000 ms is 501 checks.
    for (int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

/* Runs fn in a forked child; its exit status is fn's answer (0 for success). */
pid_t forkRun(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

int exitStatus(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    // A signal gives 128 plus its number; a failed wait gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class KernelHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!host().ready())
            GTEST_SKIP() << "runs under the kernel host harness";
        node = host().workdir + "/khtest";
        // An existing node is kept, since each test's SetUp makes it again.
        if (mknod(node.c_str(), S_IFCHR | 0600, makedev(KT_MAJOR, 0)) != 0) {
            ASSERT_EQ(errno, EEXIST);
        }
        fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
    }

    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }

    // on picks another descriptor; any session reports the same module-wide counters.
    kt_stats stats(int on = -1)
    {
        kt_stats st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(ioctl(on < 0 ? fd : on, KT_STATS, &st), 0);
        return st;
    }

    void freeze()
    {
        kt_dev d = hostDev();
        ASSERT_EQ(ioctl(fd, KT_FREEZE, &d), 0);
    }

    void thaw() { ASSERT_EQ(ioctl(fd, KT_THAW), 0); }

    std::string node;
    int fd = -1;
};

TEST_F(KernelHost, RealFileSystemWritesPassThroughTheHook)
{
    kt_dev d = hostDev();
    ASSERT_EQ(ioctl(fd, KT_HOOK, &d), 0);
    // The hook belongs to the module, so a second hook on the same device is refused.
    EXPECT_EQ(ioctl(fd, KT_HOOK, &d), KT_ERR_INVALID) << "one hook at a time";
    std::string path = host().mount + "/hooked";
    std::vector<unsigned char> data = pattern(256 * 1024, 1);
    writeFile(path, data, true);

    std::vector<kt_write> recs(KT_MAX_WRITES);
    kt_writes w = {recs.data(), KT_MAX_WRITES, 0};
    ASSERT_EQ(ioctl(fd, KT_WRITES, &w), 0);
    ASSERT_GT(w.count, 0u);
    EXPECT_GE(stats().write_sectors, data.size() / 512);
    // Every sector of the file was written through the hook.
    auto extents = extentsOf(path);
    ASSERT_FALSE(extents.empty());
    for (auto &e : extents) {
        // Every 512-byte sector of each extent must lie in some record: an extent at byte 1048576
        // of 4096 bytes needs sectors 2048..2055.
        for (uint64_t s = e.first / 512; s < (e.first + e.second) / 512; s++) {
            bool seen = false;
            for (unsigned i = 0; i < w.count && !seen; i++)
                seen = s >= recs[i].sector && s < recs[i].sector + recs[i].sectors;
            ASSERT_TRUE(seen) << "sector " << s << " of the file never reached the hook";
        }
    }
    EXPECT_EQ(fileOnImage(path, data.size()), data);
    EXPECT_EQ(ioctl(fd, KT_UNHOOK), 0);
    EXPECT_EQ(ioctl(fd, KT_UNHOOK), KT_ERR_INVALID);
}

TEST_F(KernelHost, FreezeThawAndSyncReachTheMountedFileSystem)
{
    // none names a device the test expects to have no disk and nothing mounted.
    kt_dev d = hostDev(), none = {7, 0xffff0};
    kt_u32 bs = 0;
    kt_blocksize b = {d, &bs};
    ASSERT_EQ(ioctl(fd, KT_BLOCKSIZE, &b), 0);
    struct statvfs sv;
    ASSERT_EQ(statvfs(host().mount.c_str(), &sv), 0);
    EXPECT_EQ(bs, sv.f_bsize);
    b.dev = none;
    EXPECT_EQ(ioctl(fd, KT_BLOCKSIZE, &b), KT_ERR_NO_DEVICE);
    EXPECT_EQ(ioctl(fd, KT_FREEZE, &none), KT_ERR_NO_DEVICE);

    // Written, not synced: the freeze writes it out before the golden copy.
    std::string before = host().mount + "/before-freeze";
    std::vector<unsigned char> data = pattern(64 * 1024, 2);
    writeFile(before, data, false);
    unsigned freezes = stats().freezes;
    freeze();
    EXPECT_EQ(stats().frozen, 1u);
    EXPECT_EQ(stats().freezes, freezes + 1);

    // A writer waits until the thaw.
    std::string during = host().mount + "/during-freeze";
    // The child blocks in write or fsync while the file system is frozen; WNOHANG returning 0
    // shows it is still running.
    pid_t writer = forkRun([&] {
        int f = open(during.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        return f >= 0 && write(f, "x", 1) == 1 && fsync(f) == 0 ? 0 : 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "a write went through a frozen file system";

    // The golden copy is the image as it stands frozen, and a clean file system.
    struct stat gst, ist;
    ASSERT_EQ(stat(host().golden.c_str(), &gst), 0);
    ASSERT_EQ(stat(host().image.c_str(), &ist), 0);
    ASSERT_EQ(gst.st_size, ist.st_size);
    // Compared in 1 MiB pieces across the whole image.
    for (off_t off = 0; off < ist.st_size; off += 1 << 20)
        ASSERT_EQ(readFile(host().golden, off, 1 << 20), readFile(host().image, off, 1 << 20)) << off;
    std::string fsck = "e2fsck -fn " + host().golden + " >/dev/null 2>&1";
    // e2fsck -n only checks; 0 means no errors were found.
    EXPECT_EQ(system(fsck.c_str()), 0);

    thaw();
    EXPECT_EQ(exitStatus(writer), 0);
    EXPECT_EQ(stats().frozen, 0u);
    EXPECT_EQ(ioctl(fd, KT_THAW), KT_ERR_INVALID);
    // Where the file lies, the golden image holds it.
    std::vector<unsigned char> inGolden;
    for (auto &e : extentsOf(before)) {
        auto piece = readFile(host().golden, (off_t)e.first, (size_t)e.second);
        inGolden.insert(inGolden.end(), piece.begin(), piece.end());
    }
    inGolden.resize(std::min(inGolden.size(), data.size()));
    EXPECT_EQ(inGolden, data);

    // fsync_bdev is the file system's sync.
    std::string synced = host().mount + "/synced";
    std::vector<unsigned char> more = pattern(32 * 1024, 3);
    writeFile(synced, more, false);
    ASSERT_EQ(ioctl(fd, KT_SYNC, &d), 0);
    EXPECT_EQ(fileOnImage(synced, more.size()), more);
}

TEST_F(KernelHost, RegionsShowTheModulesPagesInTheCallerAndItsForkedChildren)
{
    const size_t len = 16 * kPage;
    // Frozen, the image does not change under the comparisons.
    freeze();
    unsigned regions = stats().regions;
    auto *r = static_cast<unsigned char *>(mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0));
    ASSERT_NE(r, MAP_FAILED) << strerror(errno);
    EXPECT_EQ(stats().regions, regions + 1);
    kt_read rd = {hostDev(), 0, 16, r};
    ASSERT_EQ(ioctl(fd, KT_READ, &rd), 0);
    EXPECT_EQ(0, memcmp(r, readFile(host().image, 0, len).data(), len));

    // A child sees what the parent's reads put there after the fork.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<unsigned char> later = readFile(host().image, 100 * kPage, len);
    // The child forks before the second read and waits on the pipe, so it compares after the
    // parent's read of page 100 has filled the shared pages.
    pid_t child = forkRun([&] {
        char c;
        if (read(go[0], &c, 1) != 1)
            return 2;
        return memcmp(r, later.data(), len) == 0 ? 0 : 1;
    });
    rd.first = 100;
    ASSERT_EQ(ioctl(fd, KT_READ, &rd), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(exitStatus(child), 0);

    // A child's copy outlives the parent's unmap: its pages are not handed out again.
    child = forkRun([&] {
        char c;
        if (read(go[0], &c, 1) != 1)
            return 2;
        return memcmp(r, later.data(), len) == 0 ? 0 : 1;
    });
    ASSERT_EQ(munmap(r, len), 0);
    EXPECT_EQ(stats().regions, regions) << "the unmap closes the module's region at once";
    auto *r2 = static_cast<unsigned char *>(mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0));
    ASSERT_NE(r2, MAP_FAILED);
    kt_read rd2 = {hostDev(), 200, 16, r2};
    ASSERT_EQ(ioctl(fd, KT_READ, &rd2), 0);
    EXPECT_EQ(0, memcmp(r2, readFile(host().image, 200 * kPage, len).data(), len));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(exitStatus(child), 0);

    // What the module refuses fails the caller's call.
    struct {
        int prot, flags;
    } bad[] = {{PROT_READ | PROT_WRITE, MAP_PRIVATE}, {PROT_READ, MAP_SHARED}};
    for (auto &b : bad) {
        EXPECT_EQ(mmap(nullptr, len, b.prot, b.flags, fd, 0), MAP_FAILED);
        EXPECT_EQ(errno, EINVAL);
    }
    // r2 and r3 hold both slots, so a third mmap fails.
    void *r3 = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(r3, MAP_FAILED);
    EXPECT_EQ(mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE, fd, 0), MAP_FAILED) << "a third region";
    rd2.region = r2 + kPage;
    EXPECT_EQ(ioctl(fd, KT_READ, &rd2), KT_ERR_INVALID) << "not the start of a region";
    rd2.region = r3;
    // rd2 still asks for 16 pages, and r3 has one.
    EXPECT_EQ(ioctl(fd, KT_READ, &rd2), KT_ERR_INVALID) << "more pages than the region";
    munmap(r3, kPage);
    munmap(r2, len);
    close(go[0]);
    close(go[1]);
    thaw();
}

TEST_F(KernelHost, UserCopiesReachTheCallersMemoryAlsoFromAForkedChild)
{
    std::vector<unsigned char> in = pattern(20000, 4), out(20000, 0);
    kt_echo e = {in.data(), out.data(), (kt_u32)in.size(), 0};
    ASSERT_EQ(ioctl(fd, KT_ECHO, &e), 0);
    EXPECT_EQ(out, in);

    auto *guard = static_cast<unsigned char *>(mmap(nullptr, 2 * kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guard, MAP_FAILED);
    // The second page becomes unreadable: 200 bytes from 100 bytes before it cross into it, and
    // the first page, mapped read-only, cannot be written.
    ASSERT_EQ(mprotect(guard + kPage, kPage, PROT_NONE), 0);
    kt_echo unreadable = {guard + kPage - 100, out.data(), 200, 0};
    EXPECT_EQ(ioctl(fd, KT_ECHO, &unreadable), KT_ERR_COPY_FROM_USER);
    kt_echo unwritable = {in.data(), guard, 200, 0};
    EXPECT_EQ(ioctl(fd, KT_ECHO, &unwritable), KT_ERR_COPY_TO_USER);
    // The ioctl argument itself lies in the unreadable page, so the record's own copy-in fails.
    EXPECT_EQ(ioctl(fd, KT_ECHO, guard + kPage), KT_ERR_COPY_FROM_USER) << "the record itself";

    // The child's memory is its own: what it changed after the fork is what is copied.
    pid_t child = forkRun([&] {
        std::vector<unsigned char> mine = pattern(20000, 5), back(20000, 0);
        kt_echo ce = {mine.data(), back.data(), (kt_u32)mine.size(), 0};
        return ioctl(fd, KT_ECHO, &ce) == 0 && back == mine ? 0 : 1;
    });
    EXPECT_EQ(exitStatus(child), 0);
    munmap(guard, 2 * kPage);
}

TEST_F(KernelHost, ReleaseComesWithTheLastReference)
{
    unsigned base = stats().sessions;
    int other = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(stats().sessions, base + 1);
    ASSERT_EQ(close(other), 0);
    EXPECT_EQ(stats().sessions, base) << "the last close releases before it returns";

    // A forked child holds the file after the parent's close.
    other = open(node.c_str(), O_RDWR | O_CLOEXEC);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = forkRun([&] {
        char c;
        return read(go[0], &c, 1) == 1 ? 0 : 1;
    });
    ASSERT_EQ(close(other), 0);
    EXPECT_EQ(stats().sessions, base + 1);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(exitStatus(child), 0);
    EXPECT_TRUE(waitFor([&] { return stats().sessions == base; })) << "the child's exit was the last close";

    // So does a mapping, until its unmap.
    other = open(node.c_str(), O_RDWR | O_CLOEXEC);
    // The mapping holds the file after close, so release comes only with the unmap.
    void *r = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE, other, 0);
    ASSERT_NE(r, MAP_FAILED);
    ASSERT_EQ(close(other), 0);
    EXPECT_EQ(stats().sessions, base + 1);
    ASSERT_EQ(munmap(r, kPage), 0);
    EXPECT_EQ(stats().sessions, base);
    close(go[0]);
    close(go[1]);
}

TEST_F(KernelHost, TheDiskRefusesWhatWouldBypassTheBlockLayer)
{
    int f = open(host().fuseFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(f, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(f, &st), 0);
    // Punching a hole, zeroing a range and truncating are refused on the disk file.
    EXPECT_EQ(fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size - 4096, 4096), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(fallocate(f, FALLOC_FL_ZERO_RANGE, st.st_size - 4096, 4096), -1);
    EXPECT_EQ(ftruncate(f, 4096), -1);
    EXPECT_EQ(errno, EPERM);
    // Part of a sector cannot be written; it can be read.
    char buf[100];
    // A write of 12 bytes at offset 1 is not whole sectors and fails with EINVAL; a read at the
    // same offset matches the image.
    EXPECT_EQ(pwrite(f, "not a sector", 12, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(pread(f, buf, sizeof(buf), 1), (ssize_t)sizeof(buf));
    auto img = readFile(host().image, 1, sizeof(buf));
    EXPECT_EQ(0, memcmp(buf, img.data(), sizeof(buf)));
    close(f);
}

}  // namespace
