// What the stand-in gives a host process (the kernel host): user memory of
// a real process through the host, mappings at the caller's addresses
// whose pages come from the shared page arena, a file system of the host
// behind freeze_bdev and its neighbours, and bios nobody waits for.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/linux-2.6/host/host.h"
#include "platform/linux-2.6/kstandin.h"

extern "C" {
int hs_blocksize(unsigned int dev);
int hs_freeze(unsigned int dev);
void hs_thaw(unsigned int dev);
int hs_sync(unsigned int dev);
}

namespace {

const unsigned kMajor = 242;
const unsigned long kPage = 4096;
enum { HS_COPY_IN = 1, HS_COPY_OUT = 2, HS_FILL = 3 };

int arenaFd = -1;

// The page arena, made for the process before any case, as the kernel host
// makes it before any page: from then on every page lies in it, and it
// stays the process's.
class PageArena : public ::testing::Environment {
public:
    void SetUp() override
    {
        arenaFd = ksh_page_arena_create(64 << 20);
        ASSERT_GE(arenaFd, 0);
    }
};
::testing::Environment *const pageArena = ::testing::AddGlobalTestEnvironment(new PageArena);

class HostSide : public ::testing::Test {
protected:
    void SetUp() override
    {
        ks_reset();
        ASSERT_EQ(ks_module_load(), 0);
        proc = ks_proc_remote(getpid());
        ASSERT_EQ(ks_file_open(proc, kMajor, 0, KS_O_RDWR, &file), 0);
    }

    void TearDown() override
    {
        ks_file_put(proc, file);
        ks_proc_exit(proc);
        EXPECT_EQ(ks_module_unload(), 0);
        EXPECT_EQ(ks_leak_check(), 0) << ks_leak_report();
    }

    ks_proc *proc = nullptr;
    struct file *file = nullptr;
};


TEST_F(HostSide, UserCopiesReachTheProcessAndStopAtTheFirstPageItCannotReach)
{
    // Two pages, the second without access: copies end exactly at it.
    char *area = static_cast<char *>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + 2 * kPage, kPage, PROT_NONE), 0);
    for (unsigned long i = 0; i < 2 * kPage; i++)
        area[i] = (char)(i * 7);

    EXPECT_EQ(ks_file_ioctl(proc, file, HS_COPY_IN, (unsigned long)area), 0);
    memset(area, 0, 2 * kPage);
    EXPECT_EQ(ks_file_ioctl(proc, file, HS_COPY_OUT, (unsigned long)area), 0);
    for (unsigned long i = 0; i < 2 * kPage; i++)
        ASSERT_EQ(area[i], (char)(i * 7)) << i;

    struct {
        unsigned long offset;
        long notCopied;
    } cases[] = {{kPage, (long)kPage}, {kPage + 100, (long)(kPage + 100)}, {2 * kPage, 8192}};
    for (auto &c : cases) {
        EXPECT_EQ(ks_file_ioctl(proc, file, HS_COPY_IN, (unsigned long)(area + c.offset)), c.notCopied) << c.offset;
        EXPECT_EQ(ks_file_ioctl(proc, file, HS_COPY_OUT, (unsigned long)(area + c.offset)), c.notCopied) << c.offset;
    }
    // The first page of the address space is never user memory.
    EXPECT_EQ(ks_file_ioctl(proc, file, HS_COPY_OUT, 16), 8192);
    munmap(area, 3 * kPage);
}

TEST_F(HostSide, MappingAtTheCallersAddressSharesArenaPagesUntilTheLastReference)
{
    const unsigned long len = 4 * kPage;
    void *at = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    unsigned long addr = 0;
    // A remote process says where; zero or unaligned is refused.
    EXPECT_EQ(ks_file_mmap(proc, file, 0, len, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr), -22);
    EXPECT_EQ(ks_file_mmap(proc, file, (unsigned long)at + 1, len, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr), -22);
    ASSERT_EQ(ks_file_mmap(proc, file, (unsigned long)at, len, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr), 0);
    EXPECT_EQ(addr, (unsigned long)at);
    // A second mapping over the first is refused before the driver sees it.
    EXPECT_EQ(ks_file_mmap(proc, file, (unsigned long)at + kPage, kPage, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr),
              -22);

    struct page *pages[4];
    ASSERT_EQ(ks_user_pages(proc, (unsigned long)at, 4, pages), 0);
    std::vector<unsigned char *> views;
    for (struct page *p : pages) {
        long long off = ksh_page_arena_offset(ks_page_address(p));
        ASSERT_GE(off, 0);
        void *v = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, arenaFd, off);
        ASSERT_NE(v, MAP_FAILED);
        views.push_back(static_cast<unsigned char *>(v));
    }
    // What the module writes into its pages is what another mapping of the arena shows.
    EXPECT_EQ(ks_file_ioctl(proc, file, HS_FILL, 0x40), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(views[i][123], 0x40 + i);

    // The module lets its pages go at unmap; the extra references keep
    // them, unpoisoned (a freed page is filled with 0x6b).
    struct ks_mem_counts before, after;
    ks_mem_counts(&before);
    EXPECT_EQ(ks_munmap(proc, (unsigned long)at, len), 0);
    struct page *gone[1];
    EXPECT_EQ(ks_user_pages(proc, (unsigned long)at, 1, gone), KS_SIGSEGV);
    ks_mem_counts(&after);
    EXPECT_EQ(after.pages, before.pages);
    EXPECT_EQ(views[2][0], 0x42);
    for (int i = 0; i < 4; i++)
        ks_page_put(pages[i]);
    ks_mem_counts(&after);
    EXPECT_EQ(after.pages, before.pages - 4);
    for (unsigned char *v : views)
        munmap(v, kPage);
    munmap(at, len);
}

struct Calls {
    int mounted = 1;
    unsigned blocksize = 1024;
    int freezeResult = 0;
    int freezes = 0, thaws = 0, syncs = 0;
};

int opMounted(void *ctx, unsigned *bs)
{
    Calls *c = static_cast<Calls *>(ctx);
    *bs = c->blocksize;
    return c->mounted;
}

int opFreeze(void *ctx)
{
    Calls *c = static_cast<Calls *>(ctx);
    c->freezes++;
    return c->freezeResult;
}

void opThaw(void *ctx)
{
    static_cast<Calls *>(ctx)->thaws++;
}

int opSync(void *ctx)
{
    static_cast<Calls *>(ctx)->syncs++;
    return 0;
}

TEST_F(HostSide, ExternalFileSystemAnswersForTheHostsMount)
{
    ks_disk_config cfg = {};
    cfg.major = 7;
    cfg.first_minor = 3;
    cfg.minors = 1;
    cfg.sectors = 2048;
    ks_disk *disk = ks_disk_create(&cfg);
    ASSERT_NE(disk, nullptr);
    unsigned dev = ks_disk_dev(disk, 0);
    static const ks_fs_ops ops = {opMounted, opFreeze, opThaw, opSync};
    Calls calls;
    ks_fs *fs = ks_fs_external(dev, &ops, &calls);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(ks_fs_external(ks_disk_dev(disk, 0) + 1, &ops, &calls), nullptr) << "a number without a disk";

    EXPECT_EQ(hs_blocksize(dev), 1024);
    calls.blocksize = 4096;
    EXPECT_EQ(hs_blocksize(dev), 4096);
    calls.mounted = 0;
    EXPECT_EQ(hs_blocksize(dev), -1);
    EXPECT_EQ(hs_freeze(dev), 0) << "nothing mounted: no super block";
    EXPECT_EQ(calls.freezes, 0);
    calls.mounted = 1;

    EXPECT_EQ(hs_freeze(dev), 1);
    EXPECT_TRUE(ks_fs_frozen(fs));
    EXPECT_EQ(calls.freezes, 1);
    hs_thaw(dev);
    EXPECT_FALSE(ks_fs_frozen(fs));
    EXPECT_EQ(calls.thaws, 1);

    // A freeze the host could not do answers no super block.
    calls.freezeResult = -16;
    EXPECT_EQ(hs_freeze(dev), 0);
    EXPECT_EQ(calls.thaws, 1);
    EXPECT_FALSE(ks_fs_frozen(fs));

    EXPECT_EQ(hs_sync(dev), 0);
    EXPECT_EQ(calls.syncs, 1);
    ks_fs_umount(fs);
    ks_disk_destroy(disk);
}

struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> error{1};
};

void onDone(void *arg, int err)
{
    Done *d = static_cast<Done *>(arg);
    d->error = err;
    d->calls++;
}

TEST_F(HostSide, BiosNobodyWaitsForReportTheirEnd)
{
    ks_disk_config cfg = {};
    cfg.sectors = 4096;
    cfg.max_latency_us = 2000;
    ks_disk *disk = ks_disk_create(&cfg);
    ASSERT_NE(disk, nullptr);
    unsigned dev = ks_disk_dev(disk, 0);
    std::vector<unsigned char> out(65536), in(65536, 0);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (unsigned char)(i % 251);

    Done w, r, none;
    ks_bio_submit_async(dev, KS_WRITE, 64, out.data(), out.size(), onDone, &w);
    ASSERT_EQ(ks_disk_wait_idle(disk, 5000), 0);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.error, 0);
    ks_bio_submit_async(dev, KS_READ, 64, in.data(), in.size(), onDone, &r);
    ASSERT_EQ(ks_disk_wait_idle(disk, 5000), 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(in, out);
    // No disk of that number: the end comes at once, with an error.
    ks_bio_submit_async(dev + 99, KS_READ, 0, in.data(), 512, onDone, &none);
    EXPECT_EQ(none.calls, 1);
    EXPECT_NE(none.error, 0);
    ks_disk_destroy(disk);
}

}  // namespace
