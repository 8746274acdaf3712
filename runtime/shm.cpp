#include "runtime/shm.h"

#include <errno.h>
#include <fcntl.h>
#include <mm.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/clock.h"
#include "runtime/fds.h"
#include "runtime/log.h"
#include "runtime/net.h"

/*
 * What this process knows of a live pool, in its private memory: made when
 * the pool is created, before any child can write the pool, and the only
 * thing the lock and the destruction use.
 */
struct PoolRecord {
    MM *pool;
    u8 *segment;            /* the shared memory segment the pool lies in */
    std::string lockFile;   /* OSSP mm's lock file: the pool's name + ".sem" */
    int lockFd;             /* its descriptor, -1 when none was found */
    std::vector<int> fds;   /* every descriptor mm opened for the pool */
    bool shared;            /* a confined child has been given the pool */
    bool stalled;           /* its lock was held past the bound: never waited for again */
};

/* How long a lock wait lasts at most. */
static u32 lockWaitMillis = SHM_LOCK_WAIT_MILLIS;

static std::vector<PoolRecord> &livePools()
{
    static std::vector<PoolRecord> pools;
    return pools;
}

static PoolRecord *recordOf(MM *pool)
{
    for (PoolRecord &p : livePools())
        if (p.pool == pool)
            return &p;
    return nullptr;
}

static std::vector<int> openDescriptors()
{
    std::vector<int> fds(64);
    int n = listOpenDescriptors(fds.data(), (u32)fds.size());
    if (n > (int)fds.size()) {
        fds.resize((size_t)n + 16);
        n = listOpenDescriptors(fds.data(), (u32)fds.size());
    }
    fds.resize(n < 0 ? 0 : std::min((size_t)n, fds.size()));
    return fds;
}

/* The start of the mapping that holds addr (the pool's shared memory
 * segment), from /proc/self/maps; null when there is none. */
static u8 *segmentHolding(const void *addr)
{
    FILE *f = fopen("/proc/self/maps", "re");
    if (!f)
        return nullptr;
    const unsigned long a = (unsigned long)addr;
    unsigned long lo, hi;
    u8 *found = nullptr;
    char line[512];
    while (!found && fgets(line, sizeof line, f))
        if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && a >= lo && a < hi)
            found = (u8 *)lo;
    fclose(f);
    return found;
}

MM *createShmPool(size_t size, const char *file)
{
    MM *pool = mm_create(size, file);
    if (!pool) {
        const char *why = mm_error();
        logMessage(0, "could not create shared memory pool of %zu bytes on %s: %s", size, file,
                   why ? why : "unknown error");
        return nullptr;
    }
    size_t avail = mm_available(pool);
    if (avail < size) {
        logMessage(0,
                   "shared memory pool on %s is too small: %zu bytes needed, only %zu available "
                   "(the largest pool is %zu bytes)",
                   file, size, avail, (size_t)mm_maxsize());
        mm_destroy(pool);
        return nullptr;
    }
    /* mm's only descriptor is its lock file's, found by what it refers to:
     * comparing the descriptors open before and after would take in, or
     * miss, those another thread opens or closes meanwhile. */
    PoolRecord rec = {pool, segmentHolding(pool), std::string(file) + ".sem", -1, {}, false, false};
    struct stat lock;
    if (stat(rec.lockFile.c_str(), &lock) == 0)
        for (int fd : openDescriptors()) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
                rec.fds.push_back(fd);
                rec.lockFd = fd;
            }
        }
    if (!rec.segment || rec.lockFd < 0) {
        logMessage(0, "shared memory pool on %s: its memory or its lock file cannot be found", file);
        mm_destroy(pool);
        return nullptr;
    }
    livePools().push_back(rec);
    return pool;
}

void destroyShmPool(MM *pool)
{
    if (!pool)
        return;
    auto &pools = livePools();
    auto it = std::find_if(pools.begin(), pools.end(), [pool](const PoolRecord &p) { return p.pool == pool; });
    if (it == pools.end()) {
        logMessage(0, "destroying an unknown shared memory pool (%p)", pool);
        return;
    }
    /* The segment was removed when mm attached it: detaching frees it once
     * every process has. */
    if (shmdt(it->segment) != 0)
        logErrno(0, errno, "detaching shared memory pool on %s failed", it->lockFile.c_str());
    for (int fd : it->fds)
        close(fd);
    if (unlink(it->lockFile.c_str()) != 0 && errno != ENOENT)
        logErrno(0, errno, "removing %s failed", it->lockFile.c_str());
    pools.erase(it);
}


static int setLock(const PoolRecord *rec, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(rec->lockFd, F_SETLK, &fl);
}

/*
 * The lock on the whole lock file, tried again in short pauses rather than
 * waited for in F_SETLKW: a confined child may hold it as long as it
 * likes, and the wait must end at the bound and when a signal asks the
 * process to stop.
 */
int lockShmPool(MM *pool)
{
    PoolRecord *rec = recordOf(pool);
    if (!rec || rec->stalled)
        return 1;
    const long long deadline = monotonicMillis() + lockWaitMillis;
    long pause = 1;
    for (;;) {
        if (setLock(rec, F_WRLCK) == 0)
            return 0;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            logErrno(0, errno, "locking shared memory pool on %s failed", rec->lockFile.c_str());
            return 1;
        }
        if (waitInterrupted())
            return 2;
        const long long left = deadline - monotonicMillis();
        if (left <= 0) {
            rec->stalled = true;
            logMessage(0, "lock of shared memory pool on %s held for more than (%u) ms: an unprivileged process "
                          "keeps it",
                       rec->lockFile.c_str(), lockWaitMillis);
            return 1;
        }
        const long ms = pause < left ? pause : (long)left;
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&t, nullptr);
        if (pause < 16)
            pause *= 2;
    }
}

int unlockShmPool(MM *pool)
{
    PoolRecord *rec = recordOf(pool);
    if (!rec)
        return 1;
    return setLock(rec, F_UNLCK) == 0 ? 0 : 1;
}

void setShmLockWait(u32 millis)
{
    lockWaitMillis = millis;
}

void markShmPoolsShared(void)
{
    for (PoolRecord &p : livePools())
        p.shared = true;
}

int shmPoolIsShared(MM *pool)
{
    const PoolRecord *rec = recordOf(pool);
    return rec && rec->shared ? 1 : 0;
}

u32 shmPoolDescriptors(int *fds, u32 max)
{
    u32 n = 0;
    for (const PoolRecord &p : livePools())
        for (int fd : p.fds) {
            if (n < max)
                fds[n] = fd;
            n++;
        }
    return n;
}

int closeDescriptorsKeepingLog(const int *keep, u32 n)
{
    std::vector<int> kept = {0, 1, 2};
    kept.insert(kept.end(), keep, keep + n);
    u32 pools = shmPoolDescriptors(nullptr, 0);
    kept.resize(kept.size() + pools);
    shmPoolDescriptors(kept.data() + kept.size() - pools, pools);

    const int hadSyslog = syslogIsOpen();
    closeSyslog();
    const int rc = closeDescriptorsExcept(kept.data(), (u32)kept.size());
    const int e = errno;
    if (hadSyslog)
        openSyslog();
    errno = e;
    return rc;
}

size_t maxShmPoolSize(void)
{
    return mm_maxsize();
}

/* The pool may be allocated from in this process: it is not shared yet. */
static bool mayAllocate(MM *pool)
{
    if (!pool)
        return false;
    if (shmPoolIsShared(pool)) {
        logMessage(0, "shared memory pool already shared with an unprivileged child: nothing more is "
                      "allocated in it");
        return false;
    }
    return true;
}

void *allocShmInstance(MM *pool, size_t size, const char *label)
{
    void *p = mayAllocate(pool) ? mm_calloc(pool, 1, size ? size : 1) : nullptr;
    if (!p)
        logMessage(0, "error allocating shared memory instance of %s", label);
    return p;
}

void freeShmInstance(MM *pool, void *p)
{
    if (pool && p && !shmPoolIsShared(pool))
        mm_free(pool, p);
}

int newShmBuffer(MM *pool, Buffer **out, u32 size)
{
    Buffer *b = mayAllocate(pool) ? (Buffer *)mm_calloc(pool, 1, sizeof(Buffer)) : nullptr;
    *out = b;
    if (!b) {
        logMessage(0, "error allocating shared memory buffer struct");
        return 1;
    }
    b->data = (u8 *)mm_calloc(pool, 1, size ? size : 1);
    if (!b->data) {
        logMessage(0, "error allocating shared memory buffer of size (%u)", size);
        return 1;
    }
    b->size = size;
    b->cur = b->data;
    b->used = 0;
    return 0;
}

int freeShmBuffer(MM *pool, Buffer *b)
{
    if (!b)
        return 1;
    if (shmPoolIsShared(pool))
        return 0;
    if (b->data)
        mm_free(pool, b->data);
    mm_free(pool, b);
    return 0;
}
