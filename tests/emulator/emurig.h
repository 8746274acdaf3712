/*
 * What the server emulator's tests share: a confined data child of a block
 * backup whose handlers are the emulator's, played by the test as the
 * privileged side (made-up blocks through the real block codec and shared
 * batch), a block restore through the real restoreRequest, the files of
 * the test data directory, and the lines both processes log.
 */
#ifndef TESTS_EMULATOR_EMURIG_H
#define TESTS_EMULATOR_EMURIG_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mm.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/conn/agentprop.h"
#include "agent/conn/children.h"
#include "agent/conn/tests/privsepoptions.h"
#include "agent/emulator/emulator.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/backupshared.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/restore.h"
#include "agent/requests/restoreread.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "runtime/shm.h"
#include "sigdisposition.h"
#include "tempdir.h"

/* Big-endian words of a file's bytes. */
inline u32 be32at(const std::vector<unsigned char> &b, size_t at)
{
    return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3];
}

inline std::vector<unsigned char> fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The names in dir, sorted. */
inline std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    FILE *p = popen(("ls -A '" + dir + "'").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        names.push_back(s);
    }
    if (p)
        pclose(p);
    return names;
}

/* Standard output (where both processes log) into a file while held. */
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string &path) : path_(path)
    {
        fflush(stdout);
        saved_ = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            close(fd);
        }
    }
    ~StdoutToFile() { restore(); }
    /* What was logged so far. */
    std::string text()
    {
        fflush(stdout);
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool contains(const std::string &s) { return text().find(s) != std::string::npos; }
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

private:
    std::string path_;
    int saved_ = -1;
};

/* The test's chroot (safedir), its test data directory, keys and a
 * connection record whose socket goes nowhere. */
class EmuWorld {
public:
    /* Written peers that go end no write with SIGPIPE; the privileged
     * side's SIGCHLD handler goes with the world. */
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    SignalDisposition keepChld{SIGCHLD};
    TempDir dir{"emulator"};
    PrivSepOptions opts{dir.path};
    AgentProp *conn = nullptr;
    SessionKey *backupKey = nullptr;
    int peer = -1;

    EmuWorld()
    {
        childWaits.exitPollMillis = 100;
        childWaits.exitPolls = 600;
        copyString(opts.opts.shmfilepath, (dir / "request.shm").c_str(), sizeof opts.opts.shmfilepath);
        backupKey = makeKey(fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f"), fromHex("a1b2c3d4e5f60718"));
        int sv[2] = {-1, -1};
        if (opts.opts.safedir[0] && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0 &&
            newAgentProp(&conn) == 0) {
            conn->remoteVersion = 0x00010020;
            conn->netKey = makeKey(fromHex("00112233445566778899aabbccddeeff"), fromHex("0123456789abcdef"));
            conn->netCtx = EVP_CIPHER_CTX_new();
            conn->sockRead = conn->sockWrite = sv[0];
            peer = sv[1];
        }
    }
    ~EmuWorld()
    {
        closeChildPipes();
        if (peer >= 0)
            close(peer);
        if (conn && conn->sockRead >= 0)
            close(conn->sockRead);
        if (conn)
            conn->sockRead = conn->sockWrite = -1;
        freeAgentProp(conn);
        freeSessionKey(backupKey);
        setEmulatorDirs(EMULATOR_DEFAULT_DATA_DIR, EMULATOR_DEFAULT_CHILD_DATA_DIR);
    }
    EmuWorld(const EmuWorld &) = delete;
    EmuWorld &operator=(const EmuWorld &) = delete;

    bool ready() const { return conn && opts.opts.safedir[0]; }
    /* The privileged side's ends of the pipes of the data child that a
     * request left in the connection's record, closed as the connection
     * process closes them at its end. */
    void closeChildPipes()
    {
        if (conn)
            closeParentEnds(&conn->pipes);
    }
    /* The test data directory, made below the chroot for the child. */
    bool prepare(const char *rel = "testdata") { return prepareEmulatorDataDir(&opts.opts, rel) == 0; }
    std::string data(const std::string &name) const { return std::string(emulatorDirs.dataDir) + "/" + name; }
};

/* One made-up block: its number, its plain bytes, or a duplicate. */
struct MadeBlock {
    u32 num;
    std::vector<u8> plain;
    bool duplicate = false;
};

/*
 * One backup through the emulator's data child: the test is the privileged
 * side (pool, shared record, codec, orders on the pipe).
 */
class EmuBackup {
public:
    EmuWorld &w;
    BURequest req;
    ChildPipes pipes;
    MM *pool = nullptr;
    AgentBU_SHM_Prop *shm = nullptr;
    AgentBUChildProp *child = nullptr;
    BlockCodec codec;
    bool codecOpen = false;
    std::vector<u8> dupBits;  /* the duplicate map, when dupMap is set */
    u8 *dupShared = nullptr;
    u8 *plainShared = nullptr;  /* the batch's plain bytes, where the child can read them */
    bool gone = false;

    EmuBackup(EmuWorld &world, u32 setID, u32 blockSize, u32 blocks, u32 compress, u32 encrypt,
              const char *device = "/dev/emu0", u32 batch = 8, CodeHandleFunc response = nullptr)
        : w(world)
    {
        memset(&req, 0, sizeof req);
        memset(&pipes, 0, sizeof pipes);
        memset(&codec, 0, sizeof codec);
        req.setID = setID;
        req.buDevice = strdup(device);
        req.compress = compress;
        req.ZLEVEL = 6;
        req.encrypt = encrypt;
        req.backupKey = w.backupKey;
        setEmulatorBackupCallBacks(&req);
        if (response)
            req.buResponseCallBack = response;
        pool = createShmPool(8 << 20, (w.dir / "backup.shm").c_str());
        if (!pool || newAgentBUShmProp(pool, &req, &shm))
            return;
        shm->blockSize = blockSize;
        shm->fsBlockCount = blocks;
        shm->batch = (Block *)mm_malloc(pool, sizeof(Block) * batch);
        shm->batchCapacity = batch;
        dupShared = (u8 *)mm_calloc(pool, 1, (blocks + 7) / 8);
        plainShared = (u8 *)mm_malloc(pool, (size_t)batch * blockSize);
        codecOpen = openBlockCodec(&codec, pool, blockSize, batch, compress, 6, encrypt, w.backupKey) == 0;
        pipes.pool = pool;
        if (!codecOpen || !shm->batch || !dupShared || !plainShared || newAgentBUChildProp(&child) ||
            linkAgentBUChildProp(child, &pipes, &req, shm, w.conn) || backupChildRequest(child))
            pipes.pid = 0;
    }
    ~EmuBackup()
    {
        if (pipes.pid > 0 && !gone) {
            if (!checkChildExitPID(&pipes))
                tellChild(&pipes, PROT_FIN_CLOSING);
            waitForChildExit(pipes.pid);
        }
        closeFd(pipes.parentRead, "parent read");
        closeFd(pipes.parentWrite, "parent write");
        if (codecOpen)
            closeBlockCodec(&codec);
        freeAgentBUChildProp(child);
        if (pool)
            destroyShmPool(pool);
        free(req.buDevice);
    }
    EmuBackup(const EmuBackup &) = delete;
    EmuBackup &operator=(const EmuBackup &) = delete;

    bool started() const { return pipes.pid > 0; }

    /* An order and the child's answer (0 when none came).  The answer is
     * read even when the child has exited since it wrote it. */
    u32 order(u32 code)
    {
        if (tellChild(&pipes, code))
            return 0;
        /* The PROT_WAIT of a child still at work is passed over, as the
         * agent does. */
        u32 answer = PROT_WAIT;
        while (answer == PROT_WAIT)
            if (pollInput(pipes.parentRead, 120 * 1000) != 1 || readCodeFromChild(&pipes, &answer))
                return 0;
        return answer;
    }
    u32 info() { return order(PROT_BACKUP_INFO_RESPONSE); }
    /* One batch of blocks, encoded as the request says. */
    u32 batch(const std::vector<MadeBlock> &blocks)
    {
        resetBlockCodec(&codec);
        for (size_t i = 0; i < blocks.size(); i++) {
            Block b;
            memset(&b, 0, sizeof b);
            if (blocks[i].duplicate) {
                b.blockNum = blocks[i].num;
                b.duplicateFlag = 1;
            } else {
                u8 *plain = plainShared + i * shm->blockSize;
                if (i >= shm->batchCapacity || blocks[i].plain.size() != shm->blockSize)
                    return 0;
                memcpy(plain, blocks[i].plain.data(), shm->blockSize);
                if (encodeBackupBlock(&codec, blocks[i].num, plain, shm->blockSize, &b))
                    return 0;
            }
            shm->batch[i] = b;
        }
        publishBackupBatch(shm, shm->batch, (u32)blocks.size());
        return order(PROT_BLOCKS_READY);
    }
    /* The response with its key and, set in it, the blocks unchanged. */
    u32 respond(u8 keyByte, const std::vector<u32> &unchanged = {})
    {
        memset(&shm->responseKey, keyByte, sizeof shm->responseKey);
        memset(dupShared, 0, (shm->fsBlockCount + 7) / 8);
        for (u32 b : unchanged)
            dupShared[b / 8] |= (u8)(1u << (b % 8));
        shm->dupMap.map = dupShared;
        shm->dupMap.mapLen = shm->fsBlockCount;
        return order(PROT_BACKUP_RESPONSE);
    }
    /* The child's end; true when it exited. */
    bool finish(u32 code = PROT_FIN_CLOSING)
    {
        if (!checkChildExitPID(&pipes))
            tellChild(&pipes, code);
        waitForChildExit(pipes.pid);
        gone = true;
        return checkChildExitPID(&pipes) == 1;
    }
};

/* A block restore of backup n of device from the emulator's files onto
 * dest, through the real restoreRequest. */
inline int emulatorRestore(EmuWorld &w, const std::string &dest, const char *device, u32 n, u32 blockSize,
                           u32 encrypt, u32 dirtyBlocks, u32 perRequest = 2, u32 partitionType = 0)
{
    RestoreRequest *r = nullptr;
    if (newRestoreRequest(&r))
        return -1;
    r->toBUDevice = strdup(dest.c_str());
    r->fromBUDevice = strdup(device);
    r->incrementalID = n;
    r->blockSize = blockSize;
    r->blocksPerRequest = perRequest;
    r->encrypt = encrypt;
    r->dirtyBlocks = dirtyBlocks;
    r->partitionType = partitionType;
    r->backupKey = w.backupKey;
    r->childCallBack = n == 0 ? testSeedRestoreBlocksCallBack : testIncrementalRestoreBlocksCallBack;
    int rc = validateRestoreRequest(r) ? -1 : restoreRequest(r, w.conn);
    freeRestoreRequestAll(r);
    return rc;
}

/* The used entries of a stored map file: what a restore of it sends. */
inline u32 usedMapEntries(const std::string &mapPath)
{
    std::vector<unsigned char> m = fileBytes(mapPath);
    u32 used = 0;
    for (size_t at = MAP_HEADER_BYTES; at + MAP_ENTRY_BYTES <= m.size(); at += MAP_ENTRY_BYTES)
        used += be32at(m, at) != MAP_NO_SET;
    return used;
}

#endif
