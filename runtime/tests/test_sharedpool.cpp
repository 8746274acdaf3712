/*
 * Memory shared with an unprivileged child that does not play fair.
 *
 * Built with AddressSanitizer: a forked child (the subverted network child)
 * writes hostile numbers into the log queue's region and into OSSP mm's own
 * records in the pool, then the privileged side appends, empties and
 * destroys the queue.  The memory of the pool around the queue's region is
 * poisoned, so a read or write outside the region stops the test; private
 * canaries show that no value found in the pool was followed as an address.
 */
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logcapture.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "runtime/shm.h"
#include "runtime/shmregion.h"
#include "sigdisposition.h"
#include "tcppair.h"
#include "tempdir.h"

/* The children forked here end with _exit; leak checking needs ptrace,
 * which a container may refuse. */
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

const u32 FIN_CLOSING = 0xE1E7E5F4;

/*
 * OSSP mm's own records at the start of its shared segment, as Debian's
 * build lays them out (SysV memory, fcntl lock): the core, then the pool
 * whose address mm_create returns.  The test checks the layout by finding
 * the lock file's name where it should be.
 */
union MemWord {
    void *vp;
    long l;
    double d;
};
struct MemChunk {
    size_t size;
    size_t usize;
    union {
        MemChunk *next;
        MemWord base;
    } u;
};
struct MemCore {
    size_t size;
    size_t usize;
    pid_t pid;
    int fdmem;           /* the segment's id */
    int fdsem;           /* the lock file's descriptor */
    char fnsem[PATH_MAX];/* the lock file's name */
    MemWord base;
};
struct MemPool {
    size_t size;
    size_t offset;
    MemChunk freechunks;
    MemWord base;
};
const u32 ENTRIES_END = LOG_QUEUE_ENTRIES + LOG_QUEUE_BUFFER_SIZE;

/* Runs f in a forked child, as the unprivileged side would. */
void inChild(const std::function<void()> &f)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        f();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void put32(u8 *region, u32 off, u32 v)
{
    memcpy(region + off, &v, 4);
}

void putEntry(u8 *region, u32 off, u32 level, u32 len)
{
    putUINT32BE(region + LOG_QUEUE_ENTRIES + off, level);
    putUINT32BE(region + LOG_QUEUE_ENTRIES + off + 4, len);
}

/* Bytes of the peer's end that arrived so far. */
std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
    }
}

class HostileQueue : public ::testing::Test {
protected:
    TempDir dir;
    int peer = -1, sock = -1;
    u8 *region = nullptr;
    /* Private memory a hostile pointer would aim at. */
    std::vector<u8> canary = std::vector<u8>(4096, 0xC5);

    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};

    void SetUp() override
    {
        ASSERT_EQ(0, tcpPair(&peer, &sock));
        ASSERT_EQ(0, createLogBuffer(sock, dir.path.c_str()));
        region = logQueueRegion();
        ASSERT_NE(nullptr, region);
        /* Nothing of the pool beyond the queue's region is the privileged
         * side's to touch. */
        ASAN_POISON_MEMORY_REGION(region + ENTRIES_END, 256 * 1024);
    }
    void TearDown() override
    {
        ASAN_UNPOISON_MEMORY_REGION(region + ENTRIES_END, 256 * 1024);
        EXPECT_EQ(0, destroyLogBuffer());
        close(peer);
        close(sock);
    }
    bool canaryIntact() const
    {
        for (u8 b : canary)
            if (b != 0xC5)
                return false;
        return true;
    }
    u32 canaryLow() const
    {
        return (u32)(uintptr_t)canary.data();
    }
};

}  // namespace

/*
 * Each row is what a subverted child leaves in the queue's numbers.  The
 * privileged side then logs a line and sends a code: it writes nothing
 * outside the region, sends none of the bogus entries, logs the fault and
 * fails the send (the connection ends); the queue stays off afterwards.
 */
TEST_F(HostileQueue, CorruptNumbersEndTheQueueNotTheProcess)
{
    struct Case {
        const char *name;
        std::function<void(u8 *, u32)> corrupt;
        bool faultOnAppend;   /* else found when emptied */
    } cases[] = {
        {"cursor far past the end", [](u8 *r, u32) { put32(r, LOG_QUEUE_USED, 0xFFFFFFF0u); }, true},
        {"cursor one past the end", [](u8 *r, u32) { put32(r, LOG_QUEUE_USED, LOG_QUEUE_BUFFER_SIZE + 1); }, true},
        {"full flag not a flag", [](u8 *r, u32) { put32(r, LOG_QUEUE_FULL, 0xDEADBEEFu); }, true},
        {"every number a private address",
         [](u8 *r, u32 addr) {
             for (u32 off = 0; off < LOG_QUEUE_ENTRIES; off += 4)
                 put32(r, off, addr);
             put32(r, LOG_QUEUE_APPENDED, 0);   /* under the cap: the line is queued */
         },
         true},
        {"count beyond the entries",
         [](u8 *r, u32) {
             putEntry(r, 0, 0, 4);
             memcpy(r + LOG_QUEUE_ENTRIES + 8, "fake", 4);
             put32(r, LOG_QUEUE_USED, 12);
             put32(r, LOG_QUEUE_STORED, 0xFFFFFFF0u);
         },
         false},
        {"entry longer than the bytes used",
         [](u8 *r, u32) {
             putEntry(r, 0, 0, 0xFFFFFFF0u);
             put32(r, LOG_QUEUE_USED, 8);
             put32(r, LOG_QUEUE_STORED, 1);
         },
         false},
        {"entry running to the region's end",
         [](u8 *r, u32) {
             putEntry(r, 0, 1, LOG_QUEUE_BUFFER_SIZE);
             put32(r, LOG_QUEUE_USED, LOG_QUEUE_BUFFER_SIZE);
             put32(r, LOG_QUEUE_STORED, 1);
         },
         false},
        {"entry of a level never queued",
         [](u8 *r, u32) {
             putEntry(r, 0, 7, 0);
             put32(r, LOG_QUEUE_USED, 8);
             put32(r, LOG_QUEUE_STORED, 1);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogCapture log;
        const u32 addr = canaryLow();
        u8 *r = region;
        inChild([&] { c.corrupt(r, addr); });

        logMessage(0, "line after the child");
        EXPECT_EQ(c.faultOnAppend ? 1 : 0, logQueueFaulted());
        EXPECT_EQ(1, sendCode(sock, FIN_CLOSING));
        EXPECT_EQ(1, logQueueFaulted());
        EXPECT_TRUE(log.contains("log queue in shared memory is corrupt")) << log.last();
        EXPECT_TRUE(log.contains("Error sending log messages to host"));
        EXPECT_TRUE(canaryIntact());

        /* The code itself never went out. */
        EXPECT_EQ(std::string::npos, drain(peer).find("\xE1\xE7\xE5\xF4"));

        /* Off for good in this process: later lines and sends bypass it. */
        EXPECT_EQ(1, appendLogBuffer(0, "more"));
        EXPECT_EQ(1, flushLogBuffer(sock));
    }
}

/* Numbers that hold together, however odd, are not a fault: a queue the
 * child filled to the last byte drops the next line as full and counts it;
 * a count of zero sends nothing. */
TEST_F(HostileQueue, FullOrEmptyQueueIsNoFault)
{
    inChild([&] {
        put32(region, LOG_QUEUE_USED, LOG_QUEUE_BUFFER_SIZE);
        put32(region, LOG_QUEUE_STORED, 0);
    });
    logMessage(0, "does not fit");
    EXPECT_EQ(0, logQueueFaulted());
    LogQueueCounts c = {};
    ASSERT_EQ(0, readLogQueueCounts(&c));
    EXPECT_EQ(1u, c.lost);
    EXPECT_EQ(1u, c.full);
    ASSERT_EQ(0, sendCode(sock, FIN_CLOSING));
    std::string lost = "Lost (1) log message(s) due to the log buffer being full";
    u8 be[8];
    ASSERT_TRUE(readExactly(peer, be, 8));
    EXPECT_EQ(LOG_QUEUE_CODE_BASE, getUINT32BE(be));
    ASSERT_EQ(lost.size(), getUINT32BE(be + 4));
    std::string text(lost.size(), '\0');
    ASSERT_TRUE(readExactly(peer, &text[0], text.size()));
    EXPECT_EQ(lost, text);
    ASSERT_TRUE(readExactly(peer, be, 4));
    EXPECT_EQ(FIN_CLOSING, getUINT32BE(be));
}

/*
 * A child that takes the queue's lock and keeps it is waited for only so
 * long: the line is dropped, the queue is faulted (the connection ends),
 * and the lock is not waited for again; while the wait lasts, a signal
 * that sets the interrupt flag stops it without a fault.  The child's lock
 * is a real fcntl lock taken in another process.
 */
TEST_F(HostileQueue, LockKeptByTheChildEndsTheQueue)
{
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (lockShmPool(logQueuePool()) == 0 && write(ready[1], "L", 1) == 1)
            for (;;)
                pause();
        _exit(1);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));

    static volatile sig_atomic_t stop = 1;
    setInterruptFlag(&stop);
    EXPECT_EQ(2, lockShmPool(logQueuePool()));
    setInterruptFlag(nullptr);

    LogCapture log;
    setShmLockWait(300);
    logMessage(0, "line while the child keeps the lock");
    EXPECT_EQ(1, logQueueFaulted());
    EXPECT_TRUE(log.contains("an unprivileged process keeps it")) << log.last();
    EXPECT_EQ(1, sendCode(sock, FIN_CLOSING));
    /* Given up for good: no second wait, even with a long bound. */
    setShmLockWait(600000);
    EXPECT_EQ(1, lockShmPool(logQueuePool()));
    setShmLockWait(SHM_LOCK_WAIT_MILLIS);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

/*
 * OSSP mm keeps its own records in the pool: the lock file's name and
 * descriptor, the segment's id, the free list.  A child that rewrites them
 * makes the privileged side remove, close or write nothing of its
 * choosing: the pool's lock and destruction use what was recorded when it
 * was made.
 */
TEST_F(HostileQueue, RewrittenPoolRecordsAreNotFollowed)
{
    const std::string bait = dir / "bait";
    {
        FILE *f = fopen(bait.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
    }
    int keep[2];
    ASSERT_EQ(0, pipe(keep));
    MemPool *pool = (MemPool *)logQueuePool();
    MemCore *core = (MemCore *)((char *)pool - offsetof(MemCore, base));
    const std::string semFile = dir / ("logbuffer." + std::to_string(getpid()) + ".shm.sem");
    ASSERT_EQ(semFile, std::string(core->fnsem, strnlen(core->fnsem, sizeof core->fnsem)))
        << "OSSP mm's layout is not the one known here";

    u8 *bytes = canary.data();
    const int victim = keep[0];
    inChild([&] {
        snprintf(core->fnsem, sizeof core->fnsem, "%s", bait.c_str());
        core->fdsem = victim;
        core->fdmem = 0;
        pool->freechunks.u.next = (MemChunk *)bytes;
        pool->size = 1;
        pool->offset = (size_t)-4096;
    });

    /* The queue still works through the private record... */
    logMessage(1, "after the child");
    ASSERT_EQ(0, sendCode(sock, FIN_CLOSING));
    u8 be[8];
    ASSERT_TRUE(readExactly(peer, be, 8));
    EXPECT_EQ(LOG_QUEUE_CODE_BASE + 1, getUINT32BE(be));

    /* ...and goes without touching what the pool names. */
    EXPECT_EQ(0, destroyLogBuffer());
    struct stat st;
    EXPECT_EQ(0, stat(bait.c_str(), &st)) << "the bait file was removed";
    EXPECT_NE(0, stat(semFile.c_str(), &st)) << "the pool's own lock file is left";
    EXPECT_EQ(0, fcntl(victim, F_GETFD) < 0 ? 1 : 0) << "a descriptor the pool named was closed";
    EXPECT_TRUE(canaryIntact());
    close(keep[0]);
    close(keep[1]);
    /* The fixture's TearDown destroys nothing more. */
    ASSERT_EQ(0, createLogBuffer(sock, dir.path.c_str()));
    region = logQueueRegion();
    ASAN_POISON_MEMORY_REGION(region + ENTRIES_END, 256 * 1024);
}

/* The accessors refuse every span that does not lie wholly inside. */
TEST(ShmRegionSpans, OnlyWhollyInside)
{
    TempDir dir;
    MM *pool = createShmPool(65536, (dir / "region.shm").c_str());
    ASSERT_NE(nullptr, pool);
    ShmRegion r;
    ASSERT_EQ(0, newShmRegion(pool, 64, "test region", &r));
    ASAN_POISON_MEMORY_REGION(r.base + 64, 4096);
    struct {
        u64 off, len;
        int inside;
    } spans[] = {
        {0, 64, 1},         {64, 0, 1},           {60, 4, 1},           {61, 4, 0},
        {65, 0, 0},         {0, 65, 0},           {0xFFFFFFFFu, 2, 0},  {1, UINT64_MAX, 0},
        {UINT64_MAX, 1, 0}, {UINT64_MAX - 7, 8, 0},
    };
    for (const auto &s : spans) {
        SCOPED_TRACE(std::to_string(s.off) + "+" + std::to_string(s.len));
        EXPECT_EQ(s.inside, shmRegionHolds(&r, s.off, s.len));
        EXPECT_EQ(s.inside ? r.base + s.off : nullptr, shmRegionAt(&r, s.off, s.len));
        u8 buf[8] = {0};
        if (s.len <= sizeof buf) {
            EXPECT_EQ(s.inside ? 0 : 1, shmCopyIn(&r, s.off, buf, s.len));
            EXPECT_EQ(s.inside ? 0 : 1, shmCopyOut(&r, s.off, buf, s.len));
        }
    }
    u32 v = 7;
    EXPECT_EQ(0, shmStoreU32(&r, 60, 0x01020304u));
    EXPECT_EQ(0, shmLoadU32(&r, 60, &v));
    EXPECT_EQ(0x01020304u, v);
    EXPECT_EQ(1, shmLoadU32(&r, 64, &v));
    EXPECT_EQ(1, shmLoadU32(&r, 2, &v)) << "an unaligned number";
    EXPECT_EQ(1, shmStoreU32(&r, 62, 1));

    /* Once a child holds the pool, nothing more is allocated or freed. */
    markShmPoolsShared();
    EXPECT_EQ(1, shmPoolIsShared(pool));
    LogCapture log;
    ShmRegion more;
    EXPECT_EQ(1, newShmRegion(pool, 16, "late region", &more));
    EXPECT_TRUE(log.contains("error allocating shared memory instance of late region"));
    ASAN_UNPOISON_MEMORY_REGION(r.base + 64, 4096);
    freeShmRegion(&r);
    EXPECT_EQ(nullptr, r.base);
    destroyShmPool(pool);
}
