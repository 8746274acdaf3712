// The block pass of a backup, run for real: the driver in the kernel host
// under ext3 mounted on its disk, the agent's driver client and routing
// client, the real data child (forked and confined as the agent forks it)
// on a loopback socket to the scripted test backup server, which decodes
// every block, compares it with the golden image the host copied at the
// freeze and checks that every used block was received or marked
// duplicate, never both.  The test runs the backup's own steps around the
// pass (engine/backup.h): session, child, snapshot, file-system map, map
// load, backup info; then the pass and its replay, then the response.
//
// ReadRun by the harness (khharness.py run --preload libkhroute.so) with the
// host that carries the driver.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/conn/children.h"
#include "agent/conn/waits.h"
#include "agent/fsmaps/bitmap.h"
#include "agent/engine/backup.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/blockpass.h"
#include "agent/engine/cachefiles.h"
#include "agent/engine/driverclient.h"
#include "agent/engine/tests/childrig.h"
#include "agent/formats/sumfile.h"
#include "platform/kernel-host/tests/khenv.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/shm.h"
#include "runtimesettings.h"
#include "sigdisposition.h"
#include "tests/kernelhost/khcheck.h"

namespace {

/* How long the test waits for an event of the agent: a bound on a hang. */
const int PATIENCE_MS = 120 * 1000;

/* ---- the agent's log, as the test reads it ---- */

struct AgentLog {
    std::mutex m;
    std::condition_variable grew;
    std::vector<std::string> lines;
    /* Called on the agent's thread with each line, before it goes on. */
    std::function<void(const std::string &)> onLine;
};
AgentLog agentLog;

void logSink(int, const char *line)
{
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> hold(agentLog.m);
        agentLog.lines.push_back(line);
        hook = agentLog.onLine;
    }
    agentLog.grew.notify_all();
    if (hook)
        hook(line);
}

size_t logSize()
{
    std::lock_guard<std::mutex> hold(agentLog.m);
    return agentLog.lines.size();
}

std::vector<std::string> logLines()
{
    std::lock_guard<std::mutex> hold(agentLog.m);
    return agentLog.lines;
}

bool logged(const std::string &text)
{
    for (auto &l : logLines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

size_t countLogged(const std::string &text)
{
    size_t n = 0;
    for (auto &l : logLines())
        n += l.find(text) != std::string::npos;
    return n;
}

void clearLog()
{
    std::lock_guard<std::mutex> hold(agentLog.m);
    agentLog.lines.clear();
}

/* Waits for a line with text logged at index from or later: its index, or -1. */
long waitLogged(const std::string &text, size_t from)
{
    std::unique_lock<std::mutex> hold(agentLog.m);
    long found = -1;
    agentLog.grew.wait_for(hold, std::chrono::milliseconds(PATIENCE_MS), [&] {
        for (size_t i = from; i < agentLog.lines.size(); i++)
            if (agentLog.lines[i].find(text) != std::string::npos) {
                found = (long)i;
                return true;
            }
        return false;
    });
    return found;
}

struct ReadRun {
    int cacheRead;
    u32 first, count;
};

/* Every run read ("reading blocks cacheRead=..."), in order. */
std::vector<ReadRun> runsRead()
{
    std::vector<ReadRun> runs;
    for (auto &l : logLines()) {
        ReadRun r;
        size_t at = l.find("reading blocks cacheRead=");
        if (at != std::string::npos &&
            sscanf(l.c_str() + at, "reading blocks cacheRead=%d startBlock=%u num_blocks=%u", &r.cacheRead, &r.first,
                   &r.count) == 3)
            runs.push_back(r);
    }
    return runs;
}

/* The runs that went to the network (the pass's and the gaps' drains). */
std::vector<std::pair<u32, u32>> passRuns()
{
    std::vector<std::pair<u32, u32>> runs;
    for (const ReadRun &r : runsRead())
        if (!r.cacheRead)
            runs.push_back({r.first, r.count});
    return runs;
}

/* ---- faults, through the driver's system calls ---- */

struct Faults {
    long failReadAt = -1;        /* the n-th doReadBlocks (from 0) fails with EIO */
    long refuseReadAt = -1;      /* ... is refused with QU_ERR_INVALID */
    long unreadableAt = -1;      /* ... reads, then answers QU_ERR_UNREADABLE */
    long failPollAt = -1;        /* the n-th doGetDirtyBlock fails with EIO */
    u32 dirtyBlock = QU_NO_DIRTY_BLOCK; /* reported by doGetDirtyBlock ... */
    bool dirtyAlways = false;    /* ... at every poll, else at the first one */
    long dirtyAfterReads = 0;    /* ... once this many runs were read */
    u32 failBlock = QU_NO_DIRTY_BLOCK;  /* a read starting here fails with EIO */
    long failBlockFromRead = 0;  /* ... from the n-th read on */
    std::atomic<long> reads{0}, polls{0}, injected{0};
};
Faults *faults = nullptr;

int faultIoctl(int fd, unsigned long request, void *arg)
{
    Faults *f = faults;
    if (f && request == (unsigned long)doReadBlocks) {
        const ReadBlocks *rb = (const ReadBlocks *)arg;
        long n = f->reads++;
        if (n == f->failReadAt || (rb->startBlockNum == f->failBlock && n >= f->failBlockFromRead)) {
            errno = EIO;
            return -1;
        }
        if (n == f->refuseReadAt)
            return QU_ERR_INVALID;
        int r = ioctl(fd, request, arg);
        return r == 0 && n == f->unreadableAt ? QU_ERR_UNREADABLE : r;
    }
    if (f && request == (unsigned long)doGetDirtyBlock) {
        long n = f->polls++;
        if (n == f->failPollAt) {
            errno = EIO;
            return -1;
        }
        if (f->dirtyBlock != QU_NO_DIRTY_BLOCK && f->reads >= f->dirtyAfterReads &&
            (f->dirtyAlways || f->injected == 0)) {
            f->injected++;
            *((const DirtyBlock *)arg)->blockNum = f->dirtyBlock;
            return 0;
        }
    }
    return ioctl(fd, request, arg);
}

int plainOpen(const char *path, int flags)
{
    return open(path, flags);
}

void *plainMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

const DriverSyscalls FAULTY = {plainOpen, close, faultIoctl, plainMmap};

/* ---- maps and files ---- */

bool bitOf(const std::vector<u8> &m, u32 b)
{
    return b / 8 < m.size() && (m[b / 8] >> (b % 8)) & 1;
}

std::string hexOfBytes(const std::vector<u8> &b)
{
    return toHex(b.data(), b.size());
}

/* The file's blocks on its device, in file order; empty when FIEMAP fails. */
std::vector<u32> fileBlocks(const std::string &path, u32 bs)
{
    const unsigned most = 4096;
    std::vector<char> buf(sizeof(struct fiemap) + most * sizeof(struct fiemap_extent), 0);
    struct fiemap *fm = reinterpret_cast<struct fiemap *>(buf.data());
    fm->fm_length = FIEMAP_MAX_OFFSET;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = most;
    std::vector<u32> blocks;
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f >= 0 && ioctl(f, FS_IOC_FIEMAP, fm) == 0)
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++)
            for (u64 k = 0; k < fm->fm_extents[i].fe_length / bs; k++)
                blocks.push_back((u32)(fm->fm_extents[i].fe_physical / bs + k));
    if (f >= 0)
        close(f);
    return blocks;
}

/* Cache files of the device left in dir. */
std::vector<std::string> cacheFilesIn(const std::string &dir)
{
    std::vector<std::string> left;
    std::string out;
    shellOutput("ls -A '" + dir + "' | grep '\\.cache\\.' || true", &out);
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            left.push_back(l);
    return left;
}

/* Process state letter from /proc/<pid>/stat ('T' when stopped). */
char procState(pid_t pid)
{
    std::string s = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
}

u32 be32(const std::vector<unsigned char> &b, size_t at)
{
    return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3];
}

/* ---- one backup ---- */

struct BackupSpec {
    u32 setID = 0;             /* 0: a seed */
    u32 compress = 0, zlevel = 1, encrypt = 0;
    u32 maxCacheBlocks = 0;    /* 0: the file system's block count */
    bool changeMap = false;    /* the driver's change map decides (it must be in sync under prevKey) */
    AMSessionKey prevKey = {};  /* the change-map key of the previous backup's response */
    u8 key = 0x11;             /* the response's change-map key: all bytes this value */
    int pauseMs = 0, rcvbuf = 0;
    bool fails = false;        /* the pass is expected to fail */
};

/*
 * The privileged side of one backup around the pass.  begin() runs the
 * sequence up to the map load and the backup info; the test then runs
 * the pass (pass()), and end() sends the response or the error and ends
 * everything.  The test decides the expected duplicate map.
 */
class Backup {
public:
    KhEnv &h;
    BackupSpec spec;
    TempDir dir{"blockpass"};
    PrivSepOptions opts{dir.path};
    BURequest req;
    AgentProp *conn = nullptr;
    SessionKey *backupKey = nullptr;
    AgentBUChildProp *child = nullptr;
    ChildPipes pipes;
    AgentBUProp p;
    ScriptedPeer peer;
    u32 total = 0, bs = 0;
    std::vector<u8> fsMap, journal;  /* copies before the pass */
    std::vector<unsigned char> golden;
    int sock = -1;
    bool childGone = false;

    Backup(KhEnv &env, const BackupSpec &s) : h(env), spec(s)
    {
        memset(&req, 0, sizeof req);
        memset(&pipes, 0, sizeof pipes);
        memset(&p, 0, sizeof p);
        p.driverFD = -1;
        initCacheFiles(&p.cache);
        childWaits.exitPollMillis = 100;
        childWaits.exitPolls = 600;
    }
    ~Backup()
    {
        if (pipes.pid > 0 && !childGone) {
            kill(pipes.pid, SIGCONT);
            kill(pipes.pid, SIGKILL);
            waitForChildExit(pipes.pid);
        }
        if (sock >= 0)
            close(sock);
        destroyLogBuffer();
        if (p.request)
            doBackupCleanup(&p);
        closeBackupApi(&p.driverFD);
        /* The record starts zeroed: 0 is no end of a pipe here. */
        for (int fd : {pipes.parentRead, pipes.parentWrite})
            if (fd > 0)
                close(fd);
        freeAgentBUChildProp(child);
        if (pipes.pool)
            destroyShmPool(pipes.pool);
        freeSessionKey(backupKey);
        freeAgentProp(conn);
        free(req.buDevice);
    }
    Backup(const Backup &) = delete;
    Backup &operator=(const Backup &) = delete;

    std::string fsHex() const { return dir / "fs.hex"; }
    std::string dupHex() const { return dir / "dup.hex"; }
    std::string sumDir() const { return dir / "sums"; }

    /* The request, the pool and records, the peer, then the backup's own
     * steps up to the backup info, with the test's checksum file where the
     * real sequence fetches the server's.  sums (when set) makes that file
     * from the golden image, the map and this. */
    void begin(std::function<void(Backup &)> sums = nullptr)
    {
        setDriverPaths(nullptr, (h.workdir + "/quillan").c_str());
        ASSERT_NE(opts.opts.safedir[0], '\0') << "no private directory";
        copyString(opts.opts.childsumfiledir, DEFAULT_CHILD_SUM_DIR, sizeof opts.opts.childsumfiledir);
        copyString(opts.opts.sumfiledir, sumDir().c_str(), sizeof opts.opts.sumfiledir);
        total = blocksOnDevice(h.loop);
        ASSERT_GT(total, 0u);

        req.setID = spec.setID;
        req.buDevice = strdup(("/dev/" + h.loop.substr(h.loop.rfind('/') + 1)).c_str());
        req.compress = spec.compress;
        req.ZLEVEL = spec.zlevel;
        req.encrypt = spec.encrypt;
        req.deviceType = BU_DEVICE_EXT;
        req.amSessionKey = spec.prevKey;
        /* Without the change map the server forbids it: checksums decide. */
        req.noLoadFromAutoMap = !spec.changeMap && spec.setID != 0;
        req.maxcacheblocks = spec.maxCacheBlocks ? spec.maxCacheBlocks : total;
        setBackupChildCallBacks(&req);
        backupKey = makeKey(fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f"), fromHex("a1b2c3d4e5f60718"));
        req.backupKey = backupKey;
        ASSERT_EQ(newAgentProp(&conn), 0);
        conn->remoteVersion = 0x00010020;
        conn->netKey = makeKey(fromHex("00112233445566778899aabbccddeeff"), fromHex("0123456789abcdef"));
        conn->netCtx = EVP_CIPHER_CTX_new();

        /* The maps lie in the pool here, not in a mapping of their own. */
        pipes.pool = createShmPool(BACKUP_POOL_SIZE + 2 * (size_t)bitsToBytes(total), (dir / "request.shm").c_str());
        ASSERT_NE(pipes.pool, nullptr);
        p.pipes = &pipes;
        p.request = &req;
        p.fsBlockCount = total;
        ASSERT_EQ(newAgentBUShmProp(pipes.pool, &req, &p.shm), 0);
        copyString(p.shm->mountPoint, h.mount.c_str(), sizeof p.shm->mountPoint);

        ASSERT_EQ(openBackupApi(&p.driverFD), 0);
        p.major = h.major;
        p.minor = h.minor;
        AutoMapState ams;
        ASSERT_EQ(openBackupSession(&p, &ams), 0);
        ASSERT_EQ(p.useAutoMap, spec.changeMap ? 1 : 0) << "the change map is not in sync under the key";
        bs = (u32)p.blockSize.blockSize;

        std::string key(QUILLAN_KEY_LEN * 2, '0');
        for (size_t i = 0; i < key.size(); i += 2)
            snprintf(&key[i], 3, "%02x", spec.key);
        std::vector<std::string> steps = {
            step("backup_info", "\"blocks_per_buffer\": " + std::to_string(p.blocksPerRead) + ", \"block_size\": " +
                                    std::to_string(bs) + ", \"block_count\": " + std::to_string(total) +
                                    ", \"mount_point\": \"" + h.mount + "\""),
            step("bitmap", "\"which\": \"fs\", \"bits\": " + std::to_string(total) + ", \"map_file\": \"" + fsHex() + "\""),
            step("stream", "\"block_size\": " + std::to_string(bs) + ", \"compress\": " +
                               (spec.compress ? std::to_string(spec.zlevel) : std::string("null")) +
                               ", \"encrypt\": " + std::to_string(spec.encrypt) + ", \"key\": \"" + key +
                               "\", \"golden\": \"" + h.golden + "\", \"pause_ms\": " + std::to_string(spec.pauseMs) +
                               (spec.fails ? ", \"end\": \"error\"" : "")),
        };
        if (!spec.fails) {
            steps.push_back(step("bitmap", "\"which\": \"dup\", \"bits\": " + std::to_string(total) +
                                               ", \"map_file\": \"" + dupHex() + "\""));
            steps.push_back(step("mysql_summary", "\"flags\": []"));
            steps.push_back(step("complete"));
        }
        steps.push_back(step("closed"));
        ASSERT_TRUE(peer.start(steps, conn->netKey, backupKey, spec.rcvbuf));
        sock = peer.sock;
        peer.sock = -1;
        conn->sockRead = conn->sockWrite = sock;
        ASSERT_EQ(createLogBuffer(sock, dir.path.c_str()), 0);
        ASSERT_EQ(newAgentBUChildProp(&child), 0);
        ASSERT_EQ(linkAgentBUChildProp(child, &pipes, &req, p.shm, conn), 0);
        p.child = child;
        ASSERT_EQ(startBackupChild(&p), 0);

        ASSERT_EQ(freezeSnapshot(&p, &ams), 0);
        ASSERT_EQ(p.useAutoMap, spec.changeMap ? 1 : 0) << "the journal's length is no longer the file system's";
        ASSERT_EQ(p.shm->fsMap.map, p.fsMap.map) << "the map given is filled";
        fsMap.assign((u8 *)p.fsMap.map, (u8 *)p.fsMap.map + bitsToBytes(total));
        if (p.useAutoMap)
            journal.assign((u8 *)p.journalMap.map, (u8 *)p.journalMap.map + ams.mapSize);

        golden = readBytes(h.golden);
        ASSERT_GE(golden.size(), (size_t)total * bs) << "no golden image from the freeze";
        if (sums) {
            ASSERT_NO_FATAL_FAILURE(sums(*this));
        }
        writeTextFile(fsHex(), hexOfBytes(fsMap));
        ASSERT_EQ(sendBUInfo(&p), 0);
    }

    /* The MD5 of block b of the golden image. */
    std::vector<u8> goldenMD5(u32 b) const
    {
        std::vector<u8> md5(16);
        computeBlockMD5(golden.data() + (size_t)b * bs, bs, md5.data());
        return md5;
    }

    int pass() { return runBlockPass(&p); }

    /* The driver's change-map key after the pass (the response's). */
    AMSessionKey driverKey()
    {
        AutoMapState ams;
        memset(&ams, 0, sizeof ams);
        EXPECT_EQ(apiGetAutoMapState(p.driverFD, &ams), 0);
        EXPECT_EQ(ams.state, (u32)QU_AUTOMAP_IN_SYNC) << "the change map is not in sync after the backup";
        return ams.amsKey;
    }

    /* The response (with the expected duplicate map) or the error, the
     * child's end, the peer's verdict, the session's end. */
    void end(bool passed, const std::vector<u8> &dup)
    {
        if (passed) {
            writeTextFile(dupHex(), hexOfBytes(dup));
            memset(&p.shm->responseKey, spec.key, sizeof p.shm->responseKey);
            ASSERT_EQ(tellChild(&pipes, PROT_BACKUP_RESPONSE), 0);
            ASSERT_EQ(waitForChild(&pipes), 0);
            u32 code = 0;
            ASSERT_EQ(readCodeFromChild(&pipes, &code), 0);
            ASSERT_EQ(code, (u32)PROT_REQUEST_OK);
            ASSERT_EQ(tellChild(&pipes, PROT_FIN_CLOSING), 0);
        } else if (!checkChildExitPID(&pipes)) {
            tellChild(&pipes, PROT_ERROR_CLOSING);
        }
        waitForChildExit(pipes.pid);
        childGone = true;
        close(sock);
        sock = -1;
        EXPECT_EQ(peer.finish(), "ok");
        State now;
        ASSERT_EQ(apiGetState(p.driverFD, &now), 0);
        EXPECT_NE(now.state, (u32)QU_STATE_CACHE_FULL) << "the copy-on-write cache filled";
        EXPECT_EQ(cacheFilesIn(dir.path), std::vector<std::string>()) << "cache files left behind";
    }

    /* A duplicate map with no block in it. */
    std::vector<u8> noDuplicates() const { return std::vector<u8>(fsMap.size(), 0); }
};

class BlockPass : public ::testing::Test {
protected:
    KhEnv h;
    RuntimeSettings keptSettings;  /* the agent's log and its debug level, for the pass */
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    SignalDisposition keepChld{SIGCHLD};
    void SetUp() override
    {
        if (!h.ready())
            GTEST_SKIP() << "runs under the kernel host harness with the driver";
        cryptoInit();
        setNetTimeout(120);
        installPrivSepSIGCHLDHandler();
        setLogSink(logSink);
        setDebugLevel(5);
        std::lock_guard<std::mutex> hold(agentLog.m);
        agentLog.lines.clear();
        agentLog.onLine = nullptr;
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> hold(agentLog.m);
            agentLog.onLine = nullptr;
        }
        faults = nullptr;
        setDriverSyscalls(nullptr);
        blockPassTimes = {250000, 250};
        if (HasFailure())
            for (auto &l : logLines())
                if (l.find("(") != 0 || l.find("reading blocks") == std::string::npos)
                    std::cout << "agent: " << l << "\n";
    }
};

/* A file of random bytes written and synced before the snapshot. */
void writeRandomFile(const std::string &path, size_t bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<char> data(bytes);
    ASSERT_EQ(writeFile(path, randomBytes(data, rng)), 0) << path;
}

/* What the previous backup's checksum file says of a used block. */
enum PrevSum { SUM_EQUAL, SUM_ZERO, SUM_OTHER };

/*
 * The previous backup's checksum file, of partition entries, from the
 * golden image: kind(n) decides each used block's entry; the blocks whose
 * entry is their MD5 go into *dup.  It is opened for the pass.
 */
void writeSums(Backup &bk, u32 partition, const std::function<PrevSum(u32)> &kind, std::vector<u8> *dup)
{
    SumFileWriteState w;
    memset(&w, 0, sizeof w);
    char name[256];
    ASSERT_EQ(devicePathToName(bk.req.buDevice, name, sizeof name), 0);
    ASSERT_EQ(openSumFileWrite(&w, bk.sumDir().c_str(), name, partition), 0);
    dup->assign(bk.fsMap.size(), 0);
    for (u32 n = 0; n < partition && n < bk.total; n++) {
        if (!bitOf(bk.fsMap, n))
            continue;
        BlockSum e;
        e.blockNum = n;
        std::vector<u8> md5 = bk.goldenMD5(n);
        memcpy(e.md5Sum, md5.data(), 16);
        switch (kind(n)) {
        case SUM_ZERO:
            memset(e.md5Sum, 0, 16);
            break;
        case SUM_OTHER:
            e.md5Sum[15] ^= 1;
            break;
        case SUM_EQUAL:
            (*dup)[n / 8] |= (u8)(1 << (n % 8));
        }
        ASSERT_EQ(addBS(&e, w.writer), 0);
    }
    ASSERT_EQ(flushBSWriter(w.writer), 0);
    ASSERT_EQ(closeSumFileWriter(&w), 0);
    ASSERT_EQ(openSumFileRead(&bk.p.sumFile, bk.sumDir().c_str(), name), 0);
    ASSERT_EQ(bk.p.sumFile.partitionSize, partition);
}

u32 countBits(const std::vector<u8> &m)
{
    u32 n = 0;
    for (u8 v : m)
        n += (u32)__builtin_popcount(v);
    return n;
}

TEST_F(BlockPass, DuplicatesByChecksumAndSeed)
{
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(h.mount + "/dups", 2 << 20, 1));

    // A seed backup with a checksum file open that would make every block
    // a duplicate: a seed looks at no checksum, every used block goes.
    {
        BackupSpec s;
        Backup b(h, s);
        std::vector<u8> unused;
        ASSERT_NO_FATAL_FAILURE(b.begin([&](Backup &bk) {
            writeSums(bk, bk.total, [](u32) { return SUM_EQUAL; }, &unused);
        }));
        ASSERT_GT(countBits(unused), 0u);
        ASSERT_EQ(b.pass(), 0);
        ASSERT_NO_FATAL_FAILURE(b.end(true, b.noDuplicates()));
        EXPECT_EQ(b.peer.streamBlocks, countBits(b.fsMap));
        EXPECT_EQ(b.peer.streamRepeats, 0u);
    }

    // An incremental backup against a checksum file that ends before the
    // file system's last used blocks: by block number modulo 4 the
    // previous sum is the block's MD5 (a duplicate: only its bit), zero
    // (new), another (sent) or its MD5 again; past the file's end, new.
    BackupSpec s;
    s.setID = 7;
    s.compress = 1;
    s.zlevel = 6;
    Backup b(h, s);
    std::vector<u8> dup;
    u32 pastEnd = 0;
    ASSERT_NO_FATAL_FAILURE(b.begin([&](Backup &bk) {
        std::vector<u32> used;
        for (u32 n = 0; n < bk.total; n++)
            if (bitOf(bk.fsMap, n))
                used.push_back(n);
        ASSERT_GT(used.size(), 64u);
        const u32 partition = used[used.size() - used.size() / 8];
        pastEnd = (u32)(used.size() / 8);
        writeSums(bk, partition, [](u32 n) { return n % 4 == 1 ? SUM_ZERO : n % 4 == 2 ? SUM_OTHER : SUM_EQUAL; },
                  &dup);
    }));
    ASSERT_GT(pastEnd, 0u);
    ASSERT_GT(countBits(dup), 0u);
    ASSERT_EQ(b.pass(), 0);
    ASSERT_NO_FATAL_FAILURE(b.end(true, dup));
    EXPECT_EQ(b.peer.streamBlocks, countBits(b.fsMap) - countBits(dup)) << "every other used block is sent once";
}

TEST_F(BlockPass, RunsSplitAtTheRegionAndTheChangeMapReadsOnlyWhatChanged)
{
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(h.mount + "/runs", 3 << 20, 2));
    u32 bpr = 0;
    AMSessionKey key;
    {
        BackupSpec s;
        s.key = 0x21;
        Backup b(h, s);
        ASSERT_NO_FATAL_FAILURE(b.begin());
        bpr = b.p.blocksPerRead;
        ASSERT_EQ(b.pass(), 0);
        key = b.driverKey();
        ASSERT_NO_FATAL_FAILURE(b.end(true, b.noDuplicates()));
        // Runs lie in the map and hold at most a region's blocks; a run
        // shorter than that ends where the map's stretch ends, or where a
        // drain had read the next block before.
        std::vector<ReadRun> runs = runsRead();
        ASSERT_FALSE(runs.empty());
        std::map<u32, size_t> readBy;
        for (size_t i = 0; i < runs.size(); i++)
            for (u32 k = 0; k < runs[i].count; k++)
                EXPECT_TRUE(readBy.insert({runs[i].first + k, i}).second) << "block " << runs[i].first + k << " read twice";
        bool full = false;
        for (size_t i = 0; i < runs.size(); i++) {
            const ReadRun &r = runs[i];
            EXPECT_LE(r.count, bpr);
            full |= r.count == bpr;
            for (u32 k = 0; k < r.count; k++)
                EXPECT_TRUE(bitOf(b.fsMap, r.first + k)) << "block " << r.first + k << " read but not used";
            u32 next = r.first + r.count;
            if (r.count < bpr && next < b.total && bitOf(b.fsMap, next)) {
                EXPECT_TRUE(readBy.count(next) && readBy[next] < i)
                    << "run " << r.first << "+" << r.count << " stops before used block " << next;
            }
        }
        EXPECT_TRUE(full) << "no run fills the region";
    }

    // Between the two backups a file is written; the next backup under
    // the same key reads only what the change map marks.
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(h.mount + "/changed", 1 << 20, 3));
    clearLog();
    BackupSpec s;
    s.setID = 8;
    s.changeMap = true;
    s.prevKey = key;
    s.key = 0x22;
    s.encrypt = 1;
    Backup b(h, s);
    ASSERT_NO_FATAL_FAILURE(b.begin());
    std::vector<u8> dup(b.fsMap.size(), 0);
    u32 changed = 0, unchanged = 0;
    for (u32 n = 0; n < b.total; n++) {
        if (!bitOf(b.fsMap, n))
            continue;
        if (bitOf(b.journal, n)) {
            changed++;
        } else {
            dup[n / 8] |= (u8)(1 << (n % 8));
            unchanged++;
        }
    }
    std::vector<u32> written = fileBlocks(h.mount + "/changed", b.bs);
    ASSERT_FALSE(written.empty());
    for (u32 n : written)
        ASSERT_TRUE(bitOf(b.journal, n)) << "written block " << n << " not in the change map";
    ASSERT_GT(unchanged, changed) << "the change map marks most of the file system";
    ASSERT_EQ(b.pass(), 0);
    ASSERT_NO_FATAL_FAILURE(b.end(true, dup));
    // Every run, of the pass or of a drain (the file system may write
    // meanwhile).
    u32 readCount = 0;
    for (const ReadRun &r : runsRead())
        for (u32 k = 0; k < r.count; k++) {
            EXPECT_TRUE(bitOf(b.journal, r.first + k)) << "unchanged block " << r.first + k << " was read";
            readCount++;
        }
    EXPECT_EQ(readCount, changed);
    EXPECT_EQ(b.peer.streamBlocks, changed);
}

/* Stops the child and waits until it is stopped. */
void stopChild(pid_t pid)
{
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    for (int i = 0; procState(pid) != 'T'; i++) {
        ASSERT_LT(i, PATIENCE_MS / 10) << "the child does not stop";
        usleep(10000);
    }
}

/*
 * Stops the data child mid-batch and waits until the pass is held in the
 * hand-over for good (a drain step logged after the child stopped).
 */
void holdInHandOver(Backup &b)
{
    ASSERT_NO_FATAL_FAILURE(stopChild(b.pipes.pid));
    ASSERT_GE(waitLogged("no dirty blocks left while the child sends", logSize()), 0)
        << "the pass does not wait for the stopped child";
}

// The pass reads and encodes the next run while the child still holds
// the batch before it, and hands that run over only once the child has
// answered.  Without encryption and with data deflate cannot shrink, the
// blocks go out raw: the next run overwrites the read region under the
// held batch, and the server still gets every block as it was read.
TEST_F(BlockPass, NextRunIsReadWhileTheChildHoldsABatch)
{
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(h.mount + "/overlap", 3 << 20, 9));
    BackupSpec s;
    s.compress = 1;
    s.key = 0x51;
    Backup b(h, s);
    ASSERT_NO_FATAL_FAILURE(b.begin());
    ASSERT_NO_FATAL_FAILURE(stopChild(b.pipes.pid));
    const size_t mark = logSize();
    int passed = -1;
    std::thread pass([&] { passed = b.pass(); });
    long waiting = waitLogged("no dirty blocks left while the child sends batch (1)", mark);
    // Still held: the pass can only be waiting for the child's answer.
    size_t runsWhileHeld = passRuns().size();
    size_t secondWhileHeld = countLogged("handing over batch (2)");
    kill(b.pipes.pid, SIGCONT);
    pass.join();
    ASSERT_GE(waiting, 0) << "the pass does not wait for the child's answer to batch 1";
    EXPECT_GE(runsWhileHeld, 2u) << "the next run was not read while the child held batch 1";
    EXPECT_EQ(secondWhileHeld, 0u) << "batch 2 handed over before the child answered batch 1";
    EXPECT_EQ(countLogged("handing over batch (2)"), 1u);
    ASSERT_EQ(passed, 0);
    ASSERT_NO_FATAL_FAILURE(b.end(true, b.noDuplicates()));
    EXPECT_GE(b.peer.streamBlocks, 2u * b.p.blocksPerRead) << "the file system is too small to show the overlap";
}

// The single-threaded form: one encoding thread, and the pass waits for
// the child's answer to each batch before it reads the next run.
TEST_F(BlockPass, SingleThreadedFormHoldsOneBatchInFlight)
{
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(h.mount + "/single", 3 << 20, 10));
    BackupSpec s;
    s.compress = 1;
    s.encrypt = 1;
    s.key = 0x52;
    Backup b(h, s);
    b.opts.opts.singleThreaded = 1;
    ASSERT_NO_FATAL_FAILURE(b.begin());
    ASSERT_NO_FATAL_FAILURE(stopChild(b.pipes.pid));
    const size_t mark = logSize();
    int passed = -1;
    std::thread pass([&] { passed = b.pass(); });
    long waiting = waitLogged("no dirty blocks left while the child sends batch (1)", mark);
    size_t runsWhileHeld = passRuns().size();
    kill(b.pipes.pid, SIGCONT);
    pass.join();
    ASSERT_GE(waiting, 0) << "the pass does not wait for the child's answer to batch 1";
    EXPECT_EQ(runsWhileHeld, 1u) << "the next run was read while the child held batch 1";
    EXPECT_EQ(countLogged("encoding on (1) threads"), 1u);
    ASSERT_EQ(passed, 0);
    ASSERT_NO_FATAL_FAILURE(b.end(true, b.noDuplicates()));
    EXPECT_GE(b.peer.streamBlocks, 2u * b.p.blocksPerRead) << "the file system is too small to show the hold";
}

/* Where the pass's walk has got to: the highest end of its runs (not
 * counting the runs of dirty blocks drained to the network). */
u32 readSoFar()
{
    std::set<u32> drained;
    for (auto &l : logLines()) {
        unsigned d;
        size_t at = l.find("dirty block (");
        if (at != std::string::npos && sscanf(l.c_str() + at, "dirty block (%u) to the network", &d) == 1)
            drained.insert(d);
    }
    u32 end = 0;
    for (auto &r : passRuns())
        if (!drained.count(r.first))
            end = std::max(end, r.first + r.second);
    return end;
}

/* Overwrites the file's blocks (file offsets by index) with new bytes and syncs. */
void overwriteBlocks(const std::string &path, const std::vector<size_t> &indexes, u32 bs, std::mt19937 &rng)
{
    int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(f, 0) << path;
    std::vector<char> data(bs);
    for (size_t i : indexes)
        ASSERT_EQ(pwrite(f, randomBytes(data, rng).data(), bs, (off_t)(i * bs)), (ssize_t)bs);
    ASSERT_EQ(fdatasync(f), 0);
    close(f);
}

TEST_F(BlockPass, BlocksDrainedDuringABatchAreCachedRawAndReplayedEncoded)
{
    const std::string big = h.mount + "/cached";
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(big, 24 << 20, 4));
    BackupSpec s;
    s.compress = 1;
    s.zlevel = 6;
    s.encrypt = 1;
    s.key = 0x31;
    Backup b(h, s);
    ASSERT_NO_FATAL_FAILURE(b.begin());
    std::vector<u32> blocks = fileBlocks(big, b.bs);
    ASSERT_EQ(blocks.size(), (size_t)(24 << 20) / b.bs);
    // After the first gap no gap drains: whatever gets dirty while the
    // child is held goes to the cache files.
    blockPassTimes.gapDrainMicros = ~0ull / 2;

    std::vector<unsigned char> midIdx, midData, doneIdx, doneData;
    std::vector<u32> targets;
    std::string failure;
    std::thread control([&] {
        auto fail = [&](const std::string &why) { failure = why; kill(b.pipes.pid, SIGCONT); };
        if (waitLogged("handing over batch (2)", 0) < 0)
            return fail("no second batch");
        holdInHandOver(b);
        if (::testing::Test::HasFatalFailure())
            return fail("the pass was not held");
        u32 from = readSoFar();
        std::vector<size_t> idx;
        for (size_t i = blocks.size(); i-- > 0 && idx.size() < 6;)
            if (blocks[i] > from + 4096 && bitOf(b.fsMap, blocks[i]))
                idx.push_back(i);
        if (idx.size() < 6)
            return fail("the file has no blocks far enough ahead of the pass");
        for (size_t i : idx)
            targets.push_back(blocks[i]);
        std::mt19937 rng(5);
        overwriteBlocks(big, idx, b.bs, rng);
        size_t mark = logSize();
        if (waitLogged("no dirty blocks left while the child sends", mark) < 0)
            return fail("no drain after the writes");
        midIdx = readBytes(b.p.cache.idxPath);
        midData = readBytes(b.p.cache.dataPath);
        kill(b.pipes.pid, SIGCONT);
    });
    {
        std::lock_guard<std::mutex> hold(agentLog.m);
        agentLog.onLine = [&](const std::string &line) {
            if (line.find("replaying (") != std::string::npos) {
                doneIdx = readBytes(b.p.cache.idxPath);
                doneData = readBytes(b.p.cache.dataPath);
            }
        };
    }
    int passed = b.pass();
    control.join();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(passed, 0);
    ASSERT_NO_FATAL_FAILURE(b.end(true, b.noDuplicates()));
    EXPECT_EQ(b.peer.streamRepeats, 0u);

    const u32 rec = BLOCK_RECORD_HEADER_SIZE + b.bs;
    // While written: the header as made (dirty, no count yet), and the data
    // file's magic.  The file system goes on writing by itself (its
    // journal) while the child is held and after, and each such block is
    // drained into the same file: the data file read then may end in a
    // record being appended, and more records may follow it before the
    // replay.  What was whole then is kept.
    ASSERT_EQ(midIdx.size(), (size_t)IDX_HEADER_BYTES);
    EXPECT_EQ(midIdx[14] << 8 | midIdx[15], 1) << "dirty while written";
    ASSERT_GE(midData.size(), 4u);
    EXPECT_EQ(be32(midData, 0), DATA_FILE_MAGIC);
    const u32 m = (u32)((midData.size() - 4) / rec);
    midData.resize(4 + (size_t)m * rec);
    EXPECT_GE(m, (u32)targets.size());

    // At the replay: the data file goes on from the records seen while the
    // child was held; every record is a block of its own, raw, with the
    // snapshot's bytes and MD5; the blocks written while the child was
    // held were drained before it went on.
    ASSERT_GE(doneData.size(), midData.size());
    ASSERT_TRUE(std::equal(midData.begin(), midData.end(), doneData.begin()))
        << "the data file at the replay does not begin with the records written while the child was held";
    ASSERT_EQ((doneData.size() - 4) % rec, 0u);
    const u32 n = (u32)((doneData.size() - 4) / rec);
    std::set<u32> cached, seenHeld;
    for (u32 i = 0; i < n; i++) {
        size_t at = 4 + (size_t)i * rec;
        u32 num = be32(doneData, at);
        ASSERT_LT((size_t)num, b.golden.size() / b.bs) << "record " << i;
        EXPECT_TRUE(cached.insert(num).second) << "block " << num << " cached twice";
        if (i < m)
            seenHeld.insert(num);
        EXPECT_EQ(doneData[at + 4], 0) << "cached compressed";
        std::vector<u8> md5 = b.goldenMD5(num);
        EXPECT_EQ(memcmp(&doneData[at + 5], md5.data(), 16), 0) << "record MD5 of block " << num;
        EXPECT_EQ(memcmp(&doneData[at + 21], b.golden.data() + (size_t)num * b.bs, b.bs), 0)
            << "block " << num << " is not the snapshot's, raw";
    }
    for (u32 t : targets)
        EXPECT_TRUE(seenHeld.count(t)) << "written block " << t << " was not in the cache file while the child was held";

    // The index at the replay describes exactly that data file: closed
    // clean, with the counts and 14-byte entries.
    ASSERT_EQ(doneIdx.size(), (size_t)IDX_HEADER_BYTES + (size_t)n * IDX_ENTRY_BYTES);
    EXPECT_EQ(be32(doneIdx, 0), IDX_FILE_MAGIC);
    EXPECT_EQ(doneIdx[14] << 8 | doneIdx[15], 0) << "dirty after close";
    EXPECT_EQ(be32(doneIdx, 16), 0xFFFFFFFFu) << "setID";
    EXPECT_EQ((u32)(doneIdx[44] << 8 | doneIdx[45]), b.bs);
    EXPECT_EQ(be32(doneIdx, 48), n) << "dirtyBlocks";
    EXPECT_EQ((u64)be32(doneIdx, 52) << 32 | be32(doneIdx, 56), (u64)doneData.size()) << "dataFileSize";
    EXPECT_EQ(be32(doneIdx, 60), IDX_ENTRY_MAGIC);
    for (u32 i = 0; i < n; i++) {
        size_t at = IDX_HEADER_BYTES + (size_t)i * IDX_ENTRY_BYTES;
        EXPECT_EQ(be32(doneIdx, at), be32(doneData, 4 + (size_t)i * rec));
        EXPECT_EQ((u64)be32(doneIdx, at + 4) << 32 | be32(doneIdx, at + 8), 4 + (u64)i * rec);
        EXPECT_EQ((u32)(doneIdx[at + 12] << 8 | doneIdx[at + 13]), b.bs);
    }
    EXPECT_EQ(countLogged("cache ie read: data file offset"), (size_t)n);
}

TEST_F(BlockPass, CopyOnWriteUnderAWriterWithASmallCacheAndASlowServer)
{
    const std::string big = h.mount + "/hammered";
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(big, 16 << 20, 6));
    BackupSpec s;
    s.maxCacheBlocks = 64;
    s.compress = 1;
    s.pauseMs = 5;
    s.rcvbuf = 16384;
    s.key = 0x41;
    Backup b(h, s);
    ASSERT_NO_FATAL_FAILURE(b.begin());
    std::vector<u32> blocks = fileBlocks(big, b.bs);
    ASSERT_FALSE(blocks.empty());

    // The writer overwrites blocks of the file that the pass has not read
    // yet, a few at a time: after each round it waits until a drain found
    // the driver's list empty, so that no more than a round's blocks (and
    // the journal's) are ever waiting in the 64-block cache.  Once, while
    // the child is held mid-batch, so that a round is sure to go to the
    // cache files.
    std::atomic<bool> stop{false};
    std::string failure;
    long rounds = 0;
    std::thread writer([&] {
        std::mt19937 rng(7);
        const u32 perRound = 8;
        bool held = false;
        while (!stop) {
            if (!held && waitLogged("handing over batch (3)", 0) >= 0 && !stop) {
                holdInHandOver(b);
                if (::testing::Test::HasFatalFailure()) {
                    failure = "the pass was not held";
                    kill(b.pipes.pid, SIGCONT);
                    return;
                }
                held = true;
            }
            u32 from = readSoFar();
            std::vector<size_t> idx;
            for (int tries = 0; tries < 64 && idx.size() < perRound; tries++) {
                size_t i = rng() % blocks.size();
                if (blocks[i] > from + 2 * b.p.blocksPerRead)
                    idx.push_back(i);
            }
            if (idx.empty())
                break;
            overwriteBlocks(big, idx, b.bs, rng);
            size_t mark = logSize();
            rounds++;
            if (held && rounds == 1) {
                waitLogged("no dirty blocks left while the child sends", mark);
                kill(b.pipes.pid, SIGCONT);
                continue;
            }
            // Either kind of drain that comes up empty, or the pass's end.
            std::unique_lock<std::mutex> hold(agentLog.m);
            agentLog.grew.wait_for(hold, std::chrono::milliseconds(PATIENCE_MS), [&] {
                if (stop)
                    return true;
                for (size_t i = mark; i < agentLog.lines.size(); i++)
                    if (agentLog.lines[i].find("no dirty blocks left") != std::string::npos)
                        return true;
                return false;
            });
        }
    });
    int passed = b.pass();
    stop = true;
    agentLog.grew.notify_all();
    writer.join();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(passed, 0);
    ASSERT_NO_FATAL_FAILURE(b.end(true, b.noDuplicates()));
    std::cout << "writer rounds " << rounds << ", blocks cached " << countLogged("to the cache file at")
              << ", dirty blocks sent from gaps " << countLogged("to the network") << std::endl;
    EXPECT_GT(countLogged("to the cache file at"), 0u) << "no drain went to the cache files";
}

struct FaultCase {
    const char *name;
    std::function<void(Faults &, Backup &)> arm;
    std::vector<std::string> messages;
    bool passes;
};

TEST_F(BlockPass, FaultsEndTheBackupWithTheirMessage)
{
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(h.mount + "/faults", 1 << 20, 8));
    const std::vector<FaultCase> cases = {
        {"a read fails", [](Faults &f, Backup &) { f.failReadAt = 2; },
         {"ioctl error doReadBlocks", "Reading blocks failed"}, false},
        {"the driver refuses a read", [](Faults &f, Backup &) { f.refuseReadAt = 1; },
         {"Error reading blocks from snapshot.", "Reading blocks failed"}, false},
        {"the read of a dirty block fails at a gap",
         [](Faults &f, Backup &b) {
             // The hand-over never drains: the dirty block is met at a gap.
             blockPassTimes.batchDrainMillis = 600000;
             u32 last = b.total;
             while (last-- > 0 && !bitOf(b.fsMap, last))
                 ;
             f.dirtyBlock = f.failBlock = last;
         },
         {"ioctl error doReadBlocks", "Reading blocks failed"}, false},
        {"a dirty block already read keeps failing",
         [](Faults &f, Backup &b) {
             u32 first = 0;
             while (!bitOf(b.fsMap, first))
                 first++;
             f.dirtyBlock = f.failBlock = first;
             f.dirtyAlways = true;
             f.dirtyAfterReads = f.failBlockFromRead = 1;
         },
         {"Call to readBlocksLoop with a block that is not in the file system map", "ioctl error doReadBlocks"}, false},
        {"the dirty list cannot be read", [](Faults &f, Backup &) { f.failPollAt = 0; },
         {"ioctl error doGetDirtyBlock: ", "Reading blocks failed"}, false},
        {"some sectors are unreadable", [](Faults &f, Backup &) { f.unreadableAt = 1; },
         {"Some disk sectors could not be read. Check the system logs for details."}, true},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        BackupSpec s;
        s.fails = !c.passes;
        s.key = 0x51;
        Backup b(h, s);
        ASSERT_NO_FATAL_FAILURE(b.begin());
        Faults f;
        c.arm(f, b);
        faults = &f;
        setDriverSyscalls(&FAULTY);
        int r = b.pass();
        setDriverSyscalls(nullptr);
        faults = nullptr;
        blockPassTimes = {250000, 250};
        EXPECT_EQ(r, c.passes ? 0 : 1);
        for (auto &m : c.messages)
            EXPECT_TRUE(logged(m)) << "no \"" << m << "\"";
        EXPECT_EQ(b.p.unreadableRead, c.passes ? 1u : 0u);
        ASSERT_NO_FATAL_FAILURE(b.end(c.passes, b.noDuplicates()));
    }

    // The child dies while it sends a batch.
    clearLog();
    BackupSpec s;
    s.fails = true;
    s.key = 0x52;
    Backup b(h, s);
    ASSERT_NO_FATAL_FAILURE(b.begin());
    std::thread killer([&] {
        if (waitLogged("handing over batch (2)", 0) >= 0) {
            holdInHandOver(b);
            kill(b.pipes.pid, SIGKILL);
        }
    });
    int r = b.pass();
    killer.join();
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(logged("child exit detected"));
    ASSERT_NO_FATAL_FAILURE(b.end(false, b.noDuplicates()));
}

}  // namespace
