/*
 * The rig of the data child's tests: the test plays the privileged side of
 * a block backup (pool, shared record, batches, orders on the pipe) and
 * forks the real data child through forkPrivSepChild, on a loopback socket
 * to the scripted test backup server (tests/peers/backupserver/scripted.py),
 * which checks what the child sends against the steps it is given.
 */
#ifndef AGENT_ENGINE_TESTS_CHILDRIG_H
#define AGENT_ENGINE_TESTS_CHILDRIG_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mm.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/conn/agentprop.h"
#include "agent/conn/pipes.h"
#include "agent/conn/tests/privsepoptions.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/backupshared.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/datachild.h"
#include "agent/engine/sumfetch.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "hexbytes.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "runtime/shm.h"
#include "sigdisposition.h"
#include "tempdir.h"

/* How long the rig waits for the child or the peer before it gives up: a
 * bound on a hang, never a measure of speed. */
static const int RIG_PATIENCE_SECONDS = 120;

inline std::string hexOf(const Bytes &b)
{
    return toHex(b.data(), b.size());
}

inline std::string jsonHex(const Bytes &b)
{
    return "\"" + hexOf(b) + "\"";
}

/* The JSON array of the items. */
inline std::string jsonList(const std::vector<std::string> &items)
{
    std::string s = "[";
    for (size_t i = 0; i < items.size(); i++)
        s += (i ? "," : "") + items[i];
    return s + "]";
}

/* One step: {"op": op, <fields>} with fields already JSON ("\"k\": v, ..."). */
inline std::string step(const std::string &op, const std::string &fields = "")
{
    return "{\"op\": \"" + op + "\"" + (fields.empty() ? "" : ", " + fields) + "}";
}

/* The scripted server as a process of the test. */
class ScriptedPeer {
public:
    int sock = -1;             /* the accepted connection, for the child */
    std::string verdict;       /* "ok" or "error: ..." once finished */
    std::vector<std::string> logs;
    unsigned waits = 0;
    /* What a "stream" step saw: batches, blocks, blocks sent again. */
    unsigned streamBatches = 0, streamBlocks = 0, streamRepeats = 0;

    ScriptedPeer() : dir_("childpeer") {}
    ~ScriptedPeer()
    {
        if (sock >= 0)
            close(sock);
        if (out_ >= 0)
            close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    /* Starts the server with the steps and keys and accepts its
     * connection; false when it does not come. */
    bool start(const std::vector<std::string> &steps, const SessionKey *net, const SessionKey *backup,
               int rcvbuf = 0)
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (l < 0 || bind(l, (struct sockaddr *)&sin, sizeof sin) || listen(l, 1) ||
            getsockname(l, (struct sockaddr *)&sin, &len)) {
            if (l >= 0)
                close(l);
            return false;
        }
        std::ostringstream sc;
        sc << "{\"port\": " << ntohs(sin.sin_port) << ", \"net_key\": \"" << toHex(net->key, net->keyLen)
           << "\", \"net_iv\": \"" << toHex(net->iv, net->ivLen) << "\"";
        if (backup)
            sc << ", \"backup_key\": \"" << toHex(backup->key, backup->keyLen) << "\", \"backup_iv\": \""
               << toHex(backup->iv, backup->ivLen) << "\"";
        if (rcvbuf)
            sc << ", \"rcvbuf\": " << rcvbuf;
        sc << ", \"steps\": " << jsonList(steps) << "}";
        std::ofstream(dir_ / "scenario.json") << sc.str();

        int p[2];
        if (pipe2(p, O_CLOEXEC)) {
            close(l);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            setenv("PYTHONPATH", PEERS_DIR, 1);
            setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
            execl(PYTHON3, "python3", "-m", "backupserver.scripted", (dir_ / "scenario.json").c_str(),
                  (dir_ / "result").c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        struct pollfd pfd = {l, POLLIN, 0};
        if (pid_ > 0 && poll(&pfd, 1, RIG_PATIENCE_SECONDS * 1000) == 1)
            sock = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        return sock >= 0;
    }

    /* Waits until the server has printed a line that contains text. */
    bool waitFor(const std::string &text)
    {
        std::string line;
        int r;
        while ((r = nextLine(&line, RIG_PATIENCE_SECONDS * 1000)) == 1)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    /* The server's next line: 1, 0 when none came within ms, -1 at its end. */
    int nextLine(std::string *line, int ms)
    {
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return 1;
            }
            struct pollfd pfd = {out_, POLLIN, 0};
            int ready = poll(&pfd, 1, ms);
            if (ready == 0)
                return 0;
            char buf[512];
            ssize_t n = ready == 1 ? read(out_, buf, sizeof buf) : -1;
            if (n <= 0)
                return -1;
            pending_.append(buf, (size_t)n);
        }
    }

    /* Waits for the server to end and reads its verdict. */
    const std::string &finish()
    {
        char buf[512];
        for (;;) {
            struct pollfd pfd = {out_, POLLIN, 0};
            if (poll(&pfd, 1, RIG_PATIENCE_SECONDS * 1000) != 1 || read(out_, buf, sizeof buf) <= 0)
                break;
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            ;
        pid_ = -1;
        std::ifstream f(dir_ / "result");
        std::string line;
        verdict = std::getline(f, line) ? line : "error: no result";
        while (std::getline(f, line)) {
            if (line.compare(0, 6, "waits ") == 0)
                waits = (unsigned)atoi(line.c_str() + 6);
            else if (line.compare(0, 7, "stream ") == 0)
                sscanf(line.c_str() + 7, "%u %u %u", &streamBatches, &streamBlocks, &streamRepeats);
            else if (line.compare(0, 4, "log ") == 0)
                logs.push_back(line.substr(6));
        }
        return verdict;
    }

    bool logged(const std::string &text) const
    {
        for (auto &l : logs)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

/*
 * The privileged side: options for a confined child (chroot in a private
 * directory, the checksum directory below it), a pool with the shared
 * record, the network batch, a codec, a "read region" mapped shared
 * before the fork, the connection record with a known network key.
 */
class BackupChildRig {
public:
    /* A server that has gone ends no write with SIGPIPE; the rig reaps
     * the child itself and SIGCHLD is as it was when the rig goes. */
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    SignalDisposition keepChld{SIGCHLD};
    TempDir dir;
    PrivSepOptions opts;
    MM *pool = nullptr;
    BURequest req;
    AgentBU_SHM_Prop *shm = nullptr;
    AgentProp *conn = nullptr;
    AgentBUChildProp *child = nullptr;
    ChildPipes pipes;
    BlockWriter *batch = nullptr;
    SessionKey *backupKey = nullptr;
    u8 *region = nullptr;
    size_t regionSize = 0;
    int childStatus = -1;
    int sock = -1;             /* the privileged side's copy of the connection */

    explicit BackupChildRig(u32 version = 0x00010020, u32 mysqlCount = 0, u32 blocksPerBuffer = 8,
                            size_t regionBytes = 1 << 20)
        : dir("childrig"), opts(dir.path)
    {
        cryptoInit();
        setNetTimeout(RIG_PATIENCE_SECONDS);
        copyString(opts.opts.childsumfiledir, DEFAULT_CHILD_SUM_DIR, sizeof opts.opts.childsumfiledir);
        copyString(opts.opts.sumfiledir, (dir / DEFAULT_CHILD_SUM_DIR).c_str(), sizeof opts.opts.sumfiledir);
        memset(&req, 0, sizeof req);
        memset(&pipes, 0, sizeof pipes);
        req.buDevice = strdup("/dev/rigdisk");
        req.mysqlCount = (s32)mysqlCount;
        setBackupChildCallBacks(&req);
        pool = createShmPool(4 << 20, (dir / "request.shm").c_str());
        pipes.pool = pool;
        regionSize = regionBytes;
        void *r = mmap(nullptr, regionSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        region = r == MAP_FAILED ? nullptr : (u8 *)r;
        newAgentProp(&conn);
        conn->remoteVersion = version;
        conn->netKey = makeKey(fromHex("00112233445566778899aabbccddeeff"), fromHex("0123456789abcdef"));
        conn->netCtx = EVP_CIPHER_CTX_new();
        backupKey = makeKey(fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f"), fromHex("a1b2c3d4e5f60718"));
        req.backupKey = backupKey;
        if (pool && newAgentBUShmProp(pool, &req, &shm) == 0)
            newBackupBatchWriter(pool, shm, blocksPerBuffer, nullptr, &batch);
        if (shm)
            shm->blocksPerBuffer = blocksPerBuffer;
    }
    ~BackupChildRig()
    {
        if (pipes.pid > 0 && childStatus < 0) {
            kill(pipes.pid, SIGKILL);
            waitpid(pipes.pid, nullptr, 0);
        }
        for (int fd : {pipes.parentRead, pipes.parentWrite, sock})
            if (fd > 0)
                close(fd);
        destroyLogBuffer();
        freeAgentBUChildProp(child);
        freeBackupBatchWriter(batch);
        if (pool)
            destroyShmPool(pool);
        if (region)
            munmap(region, regionSize);
        freeSessionKey(backupKey);
        freeAgentProp(conn);
        free(req.buDevice);
    }
    BackupChildRig(const BackupChildRig &) = delete;
    BackupChildRig &operator=(const BackupChildRig &) = delete;

    bool ready() const { return pool && shm && batch && region && conn->netKey && conn->netCtx; }

    /* Takes the connection (peerSock), gives it a log queue, makes the
     * checksum directory and forks the child on it.  Like the privileged
     * process, the rig keeps its copy of the socket for the end code. */
    bool forkChild(int &peerSock)
    {
        sock = peerSock;
        peerSock = -1;
        conn->sockRead = sock;
        conn->sockWrite = sock;
        if (createLogBuffer(sock, dir.path.c_str()) || prepareChildSumFileDir(&opts.opts) ||
            newAgentBUChildProp(&child) || linkAgentBUChildProp(child, &pipes, &req, shm, conn) ||
            backupChildRequest(child))
            return false;
        /* The rig reaps the child itself, for its status. */
        signal(SIGCHLD, SIG_DFL);
        return true;
    }

    /* After the child: the end code (when not 0) and the close. */
    void closeConnection(u32 endCode = 0)
    {
        if (endCode)
            sendCode(sock, endCode);
        close(sock);
        sock = -1;
    }

    /* Hands the blocks over as one batch; the child's answer. */
    u32 sendBatch(const std::vector<Block> &blocks)
    {
        for (size_t i = 0; i < blocks.size(); i++)
            batch->items[i] = blocks[i];
        publishBackupBatch(shm, batch->items, (u32)blocks.size());
        return order(PROT_BLOCKS_READY);
    }

    /* An order on the pipe and the child's answer (0 when none came). */
    u32 order(u32 code)
    {
        if (tellChild(&pipes, code))
            return 0;
        return answer();
    }
    /* The PROT_WAIT of a child still at work (a slow machine) is passed
     * over, as the agent does. */
    u32 answer()
    {
        u32 code = PROT_WAIT;
        while (code == PROT_WAIT) {
            struct pollfd pfd = {pipes.parentRead, POLLIN, 0};
            if (poll(&pfd, 1, RIG_PATIENCE_SECONDS * 1000) != 1 || readCodeFromChild(&pipes, &code))
                return 0;
        }
        return code;
    }
    /* The child's exit status (-1 when it was killed or never ran). */
    int exitStatus()
    {
        int status = 0;
        for (int i = 0; i < RIG_PATIENCE_SECONDS * 10; i++) {
            pid_t r = waitpid(pipes.pid, &status, WNOHANG);
            if (r == pipes.pid) {
                childStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return childStatus;
            }
            if (r < 0)
                return -1;
            usleep(100000);
        }
        return -1;
    }

    /* A zeroed map of bits in the pool (made before the fork, like all the
     * rig's pool memory); fillMap puts the bytes in afterwards. */
    UserBlockMap newMap(u32 bits)
    {
        UserBlockMap m;
        memset(&m, 0, sizeof m);
        size_t size = ((size_t)bits + 7) / 8;
        m.map = (unsigned char *)mm_malloc(pool, size ? size : 1);
        if (m.map)
            memset(m.map, 0, size ? size : 1);
        m.mapLen = bits;
        return m;
    }
    static void fillMap(const UserBlockMap &m, const Bytes &bytes)
    {
        memcpy(m.map, bytes.data(), bytes.size());
    }
};

#endif
