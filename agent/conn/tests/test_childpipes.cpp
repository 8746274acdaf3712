/*
 * Confined children, the pipes to them, their ends, and the keep-alive
 * process, with real forks, pipes and (as root) chroot and id changes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mm.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/children.h"
#include "agent/conn/keepalive.h"
#include "agent/conn/pipes.h"
#include "agent/conn/privsep.h"
#include "agent/conn/waits.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"
#include "pipepair.h"
#include "privsepoptions.h"
#include "runtime/buffer.h"
#include "runtime/net.h"
#include "runtime/shm.h"
#include "sigdisposition.h"
#include "tcppair.h"

namespace {

/* The row of keyword in the configuration reference's table, or "". */
std::string referenceRow(const std::string &keyword)
{
    // Builds the prefix "| `" + keyword + "` " and compares that many characters (keyword size
    // plus 5) at the start of each line. For "cachedir" it compares 13 characters, so a row for a
    // longer keyword such as "cachedir2" does not match. If the file at CONFIG_REFERENCE cannot be
    // opened, the first getline fails and "" comes back.
    std::ifstream in(CONFIG_REFERENCE);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, keyword.size() + 5, "| `" + keyword + "` ") == 0)
            return line;
    return "";
}

/* Runs body in a forked child that never returns into the test. */
pid_t forkRunning(const std::function<void()> &body)
{
    // The child calls _exit(0) after body so it never unwinds back into gtest's runner. A body
    // that wants its own exit code calls _exit itself. If fork fails, -1 is returned and body
    // never runs.
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

/* The child's exit code; -1 when it was killed or its status is lost. */
int exitStatus(pid_t pid)
{
    // Retries waitpid when a signal interrupts it. If a SIGCHLD handler already reaped the child,
    // waitpid fails and the result is -1; that is why the tests that use this set SIGCHLD to
    // SIG_DFL first.
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        ;
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The lines of /proc/<pid>/status that start with key. */
std::string procStatus(pid_t pid, const std::string &key)
{
    // Only the first line that starts with key counts, and key is cut off the front. "Uid:" yields
    // the tab-separated numbers for words() to split. A process that is gone has no status file
    // and yields "".
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return "";
}

// Splits on any run of whitespace, so the tabs in /proc status lines disappear.
std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

// Checks cond every 10 ms, ms/10 times, then once more after the last sleep. The default 5000
// gives 500 checks plus a final one, about five seconds in all.
bool waitUntil(const std::function<bool()> &cond, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

/* ---- pipe framing ---- */

Bytes pattern(size_t n)
{
    // i*7 alone repeats every 256 bytes; adding i/251 breaks that period. A 256-byte block
    // delivered at the wrong offset then compares unequal instead of matching by chance.
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (u8)(i * 7 + i / 251);
    return b;
}

TEST(ChildPipes, LargestMessageCrossesWholeHoweverItIsWritten)
{
    // Three writers send the same largest body. One uses a single tellParentMessage. The others
    // write the 4-byte big-endian length in two halves 20 ms apart, then the body in 1000- or
    // 4093-byte pieces, pausing 2 ms before every sixteenth piece. readMessageFromChild must put
    // the frame together from however many partial reads arrive.
    const Bytes body = pattern(ENC_MSG_BUF_SIZE);
    struct Case {
        const char *name;
        size_t piece;   /* 0: one writeMessage */
    } cases[] = {{"one write", 0}, {"1000-byte pieces with pauses", 1000}, {"odd pieces", 4093}};
    // The writer's exit status is read with exitStatus, so no handler may reap it first.
    SignalDisposition reaping(SIGCHLD, SIG_DFL);  /* the writers' status is the test's */
    ASSERT_TRUE(reaping.set);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        // The pipe's read end is placed where the parent reads from its child, and the write end
        // where the child writes to its parent. tellParentMessage and readMessageFromChild then
        // meet on the same pipe.
        ChildPipes cp = {nullptr, 0, p.r, p.w, -1, -1};
        pid_t writer = forkRunning([&] {
            close(p.r);
            if (c.piece == 0)
                _exit(tellParentMessage(&cp, body.data(), (u32)body.size()));
            u8 be[4];
            putUINT32BE(be, (u32)body.size());
            // The comma expression sleeps before the second half is written. This splits the
            // length field across two reads.
            if (write(p.w, be, 2) != 2 || (usleep(20000), write(p.w, be + 2, 2)) != 2)
                _exit(1);
            for (size_t off = 0, n = 0; off < body.size(); off += c.piece, n++) {
                size_t len = std::min(c.piece, body.size() - off);
                if (writeAll(p.w, body.data() + off, len) != (ssize_t)len)
                    _exit(1);
                // n is 0 on the first piece, so the first pause comes before any second piece.
                if (n % 16 == 0)
                    usleep(2000);
            }
            _exit(0);
        });
        // The parent drops its copy of the write end. If the writer dies early, the reader then
        // sees end of file instead of blocking for ever.
        p.closeWrite();
        // The buffer is exactly ENC_MSG_BUF_SIZE, so a message equal to the capacity must be
        // accepted.
        Bytes got(ENC_MSG_BUF_SIZE);
        u32 len = 0;
        ASSERT_EQ(0, readMessageFromChild(&cp, got.data(), (u32)got.size(), &len));
        EXPECT_EQ(body.size(), len);
        EXPECT_TRUE(got == body);
        EXPECT_EQ(0, exitStatus(writer));
    }
}

// Each case leaves a few bytes in a pipe whose writer is gone, and readMessageFromParent must
// return 1 with the logged reason. Two bytes cannot make the 4-byte length. A length of 10
// followed by only 4 bytes is cut short. A length of 1025 exceeds the capacity of 1024 and is
// refused before any body byte is needed.
TEST(ChildPipes, ShortOrOversizedInputFailsWithItsReason)
{
    struct Case {
        const char *name;
        Bytes bytes;
        u32 cap;
        const char *line;
    } cases[] = {
        {"code cut short", fromHex("e1e7"), 16, "reading integer did not complete (expected 4) (read 2)"},
        {"message cut short", fromHex("0000000a01020304"), 16, "reading message did not complete (expected 10) (read 4)"},
        {"over capacity", fromHex("00000401"), 1024, "error reading data from parent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        // These few bytes fit in the pipe buffer, so writing them before any reader exists does
        // not block.
        ASSERT_EQ((ssize_t)c.bytes.size(), write(p.w, c.bytes.data(), c.bytes.size()));
        p.closeWrite();
        ChildPipes cp = {nullptr, 0, -1, -1, p.r, -1};
        LogCapture log;
        Bytes buf(c.cap);
        u32 len = 0;
        EXPECT_EQ(1, readMessageFromParent(&cp, buf.data(), c.cap, &len));
        EXPECT_TRUE(log.contains(c.line)) << log.last();
    }
}

/* A child that has gone leaves the end of its pipe, which is no fault;
 * only a code cut short is. */
TEST(ChildPipes, GoneChildsPipeTellsItsEndFromACodeCutShort)
{
    // readCodeFromGoneChild treats end of file as the child's end and reports it through ended. An
    // empty pipe gives rc 0 and ended 1. A whole 4-byte code gives rc 0, ended 0 and the code, and
    // the next call then sees the end. Three bytes give rc 1 and two error lines. Only that last
    // case may log anything.
    struct Case {
        const char *name;
        Bytes bytes;       /* written before the child's end closed */
        int rc;
        int ended;
        const char *line;  /* null: no line at all */
    } cases[] = {
        {"nothing passed up", {}, 0, 1, nullptr},
        {"a whole code, then the end", fromHex("e1e7e61a"), 0, 0, nullptr},
        {"code cut short", fromHex("e1e7e6"), 1, 0, "reading integer did not complete (expected 4) (read 3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        ASSERT_EQ((ssize_t)c.bytes.size(), write(p.w, c.bytes.data(), c.bytes.size()));
        p.closeWrite();
        ChildPipes cp = {nullptr, 0, p.r, -1, -1, -1};
        LogCapture log;
        u32 code = 0;
        int ended = -1;
        EXPECT_EQ(c.rc, readCodeFromGoneChild(&cp, &code, &ended));
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.last();
            EXPECT_TRUE(log.contains("error reading data from child"));
            continue;
        }
        EXPECT_EQ(c.ended, ended);
        if (!c.ended) {
            // These are the four written bytes read as one big-endian value.
            EXPECT_EQ(0xe1e7e61au, code);
            EXPECT_EQ(0, readCodeFromGoneChild(&cp, &code, &ended));
            EXPECT_EQ(1, ended);
        }
        EXPECT_TRUE(log.all().empty()) << log.last();
    }
}

// The 1025-byte body is one byte over the 1024-byte buffer, so readMessageFromChild returns 1
// after reading only the length. The body stays on the pipe, and the next code read is its first
// four bytes. The whole 1029-byte frame fits in the pipe buffer, so writing it with no reader does
// not block.
TEST(ChildPipes, MessageOverCapacityLeavesItsBodyUnread)
{
    Pipe p;
    ChildPipes cp = {nullptr, 0, p.r, p.w, -1, -1};
    Bytes body = pattern(1025);
    ASSERT_EQ(0, tellParentMessage(&cp, body.data(), (u32)body.size()));
    Bytes buf(1024);
    u32 len = 0, next = 0;
    EXPECT_EQ(1, readMessageFromChild(&cp, buf.data(), 1024, &len));
    ASSERT_EQ(0, readCodeFromChild(&cp, &next));
    EXPECT_EQ(getUINT32BE(body.data()), next);
}

TEST(ChildPipes, EncryptedMessagesReachTheChildWhole)
{
    // Both EncMsgs share one cipher context and the golden session key. The reader can therefore
    // decrypt whatever the sender produces.
    ASSERT_EQ(0, cryptoInit());
    SessionKey *key = goldenKey();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EncMsg *out = nullptr, *in = nullptr;
    ASSERT_EQ(0, newEncMsg(&out, key, ctx));
    ASSERT_EQ(0, newEncMsg(&in, key, ctx));

    /* The largest payload a reader of encrypted messages takes, and one
     * built past the first buffer by a long string, larger than that: the
     * bytes on the pipe are exactly its encryption. */
    const std::string text(300000, 'x');
    struct Case {
        const char *name;
        u32 bytes;          /* payload bytes; 0: the long string */
        int readable;
    } cases[] = {{"largest", ENC_MSG_MAX_PAYLOAD, 1}, {"long string", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        encMsgClear(out);
        if (c.bytes) {
            for (u32 i = 0; i < c.bytes; i++)
                encMsgPutUINT8(out, (u8)(i * 7));
        } else {
            ASSERT_EQ(0, encMsgPutUINT32(out, PROT_RUN_CMD_RESPONSE));
            ASSERT_EQ(0, encMsgPutString(out, text.c_str()));
        }
        // msgLen after the puts is the payload size that the encryption and the reader must both
        // agree on.
        const u32 payload = out->msgLen;
        Pipe p;
        ChildPipes cp = {nullptr, 0, -1, -1, p.r, p.w};
        int sent = -1;
        // Frames this large outgrow the pipe buffer, so the sender runs on a thread and blocks
        // until the test's reads drain the pipe.
        std::thread t([&] { sent = sendEncMsgToChild(out, &cp); });
        if (c.readable) {
            ASSERT_EQ(0, readEncMsgFromPipe(in, p.r));
            ASSERT_EQ(payload, in->avail);
            bool same = true;
            // The comparison stops at the first mismatch; every byte i was put as (u8)(i * 7).
            for (u32 i = 0; i < payload && same; i++)
                same = in->cur[i] == (u8)(i * 7);
            EXPECT_TRUE(same);
        } else {
            u32 code = 0, n = 0;
            Bytes msg(400000);
            EXPECT_EQ(0, readCodeFromParent(&cp, &code));
            EXPECT_EQ(0, readMessageFromParent(&cp, msg.data(), (u32)msg.size(), &n));
            EXPECT_EQ(PROT_ENCRYPTED_MSG, code);
            EXPECT_EQ(encryptedLength(payload), n);
            Bytes dec(400000);
            u32 pn = 0;
            u8 *pl = decryptMessage(key, ctx, msg.data(), n, dec.data(), &pn, (u32)dec.size());
            ASSERT_NE(nullptr, pl);
            EXPECT_EQ(payload, pn);
            // The text starts 8 bytes into the payload, after the 4-byte PROT_RUN_CMD_RESPONSE
            // code and what encMsgPutString writes ahead of the characters.
            EXPECT_EQ(0, memcmp(pl + 8, text.data(), text.size()));
        }
        // The thread is joined before sent is checked, so its result has been stored by then.
        t.join();
        EXPECT_EQ(0, sent);
    }
    // newEncMsg allocates the struct as well as its contents, so freeEncMsg is followed by free.
    freeEncMsg(out);
    free(out);
    freeEncMsg(in);
    free(in);
    EVP_CIPHER_CTX_free(ctx);
    freeSessionKey(key);
}

/* ---- confined children ---- */

class ConfinedChild : public ::testing::Test {
protected:
    /* forkPrivSepChild installs the privileged side's SIGCHLD handler,
     * which reaps any child: it goes with the test. */
    SignalDisposition keepChld{SIGCHLD};
    void SetUp() override
    {
        // chroot and the change to uid and gid 65534 need root. Any other user skips every test of
        // the fixture.
        if (getuid() != 0)
            GTEST_SKIP() << "needs root";
    }
};

// forkPrivSepChild returns 0 in the confined child, 1 in the parent and -1 when it refuses. The
// child reports three things from inside its confinement. The parent then checks its ids, groups,
// capabilities and root from outside through /proc. Finally it ends the child with
// PROT_FIN_CLOSING and confirms it was reaped without being killed.
TEST_F(ConfinedChild, RunsAsChildIdsInItsRootForGood)
{
    ScratchDir root;
    PrivSepOptions opts(root.path());
    ChildPipes cp;
    int r = forkPrivSepChild(&cp, nullptr, 0);
    if (r == 0) {
        /* Report what the child can do, then wait to be told to end. */
        int regain = (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) ? 1 : 0;
        int seesHost = access("/etc/passwd", F_OK) == 0 ? 1 : 0;
        u32 report[3] = {(u32)regain, (u32)seesHost, (u32)prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)};
        tellParentMessage(&cp, report, sizeof report);
        u32 code;
        // The child keeps reading until it is told PROT_FIN_CLOSING or the pipe fails, so it stays
        // alive while the parent inspects it.
        while (readCodeFromParent(&cp, &code) == 0 && code != PROT_FIN_CLOSING)
            ;
        _exit(0);
    }
    ASSERT_EQ(1, r);
    u32 report[3];
    u32 len = 0;
    ASSERT_EQ(0, readMessageFromChild(&cp, report, sizeof report, &len));
    ASSERT_EQ(sizeof report, len);
    EXPECT_EQ(0u, report[0]) << "the child got root back";
    EXPECT_EQ(0u, report[1]) << "the child sees the host's /etc";
    EXPECT_EQ(0u, report[2]) << "the child is dumpable";

    // The four Uid and Gid fields are the real, effective, saved and filesystem ids. All four must
    // be 65534, so no saved id is left to switch back to.
    EXPECT_EQ((std::vector<std::string>{"65534", "65534", "65534", "65534"}), words(procStatus(cp.pid, "Uid:")));
    EXPECT_EQ((std::vector<std::string>{"65534", "65534", "65534", "65534"}), words(procStatus(cp.pid, "Gid:")));
    EXPECT_EQ((std::vector<std::string>{"65534"}), words(procStatus(cp.pid, "Groups:")));
    EXPECT_EQ("0000000000000000", words(procStatus(cp.pid, "CapEff:")).at(0));
    char link[1024] = {0};
    // readlink does not add a terminator. The zeroed buffer read with one byte to spare keeps the
    // path terminated.
    ASSERT_GT(readlink(("/proc/" + std::to_string(cp.pid) + "/root").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(root.path(), std::string(link));

    ASSERT_EQ(0, tellChild(&cp, PROT_FIN_CLOSING));
    // The capture spans the wait, so a child that had to be killed would leave "killing child" in
    // it.
    LogCapture log;
    waitForChildExit(cp.pid);
    EXPECT_FALSE(log.contains("killing child"));
    // 1 means the child's exit was already recorded by the SIGCHLD handler that forkPrivSepChild
    // installed.
    EXPECT_EQ(1, checkChildExitPID(&cp));
    closeParentEnds(&cp);
}

/* A subverted child cannot turn on another of the same uid: it can neither
 * read the other's memory nor ptrace it.  The second child reaches the
 * first's /proc directory through a descriptor opened before its chroot;
 * reading the first's stat through it shows the way is open. */
TEST_F(ConfinedChild, CannotReadOrTraceAnotherConfinedChild)
{
    ScratchDir root;
    PrivSepOptions opts(root.path());
    ChildPipes first;
    int r = forkPrivSepChild(&first, nullptr, 0);
    if (r == 0) {
        tellParent(&first, PROT_REQUEST_OK);
        u32 code;
        while (readCodeFromParent(&first, &code) == 0 && code != PROT_FIN_CLOSING)
            ;
        _exit(0);
    }
    ASSERT_EQ(1, r);
    u32 code = 0;
    // The first child sends this code only after forkPrivSepChild returned 0 in it. Receiving it
    // means the first child is already confined.
    ASSERT_EQ(0, readCodeFromChild(&first, &code));  /* confined by now */
    const pid_t target = first.pid;
    // The directory is opened in the parent, before the second child's chroot. It is then passed
    // in the keep list so the second child holds it across the confinement.
    const int procDir = open(("/proc/" + std::to_string(target)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procDir, 0);

    ChildPipes second;
    r = forkPrivSepChild(&second, &procDir, 1);
    if (r == 0) {
        /* errno of each attempt, 0 when it worked */
        u32 report[3] = {0, 0, 0};
        int fd = openat(procDir, "stat", O_RDONLY | O_CLOEXEC);
        report[0] = fd < 0 ? (u32)errno : 0;
        if (fd >= 0)
            close(fd);
        fd = openat(procDir, "mem", O_RDONLY | O_CLOEXEC);
        report[1] = fd < 0 ? (u32)errno : 0;
        if (fd >= 0)
            close(fd);
        // If the attach unexpectedly succeeds, the child waits for the target to stop and detaches
        // so the first child is not left stopped. report[2] stays 0 and the expectation fails.
        if (ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0) {
            int status;
            waitpid(target, &status, __WALL);
            ptrace(PTRACE_DETACH, target, nullptr, nullptr);
        } else {
            report[2] = (u32)errno;
        }
        tellParentMessage(&second, report, sizeof report);
        while (readCodeFromParent(&second, &code) == 0 && code != PROT_FIN_CLOSING)
            ;
        _exit(0);
    }
    ASSERT_EQ(1, r);
    // The parent closes its copy once the second child has been forked with its own.
    close(procDir);
    u32 report[3];
    u32 len = 0;
    ASSERT_EQ(0, readMessageFromChild(&second, report, sizeof report, &len));
    ASSERT_EQ(sizeof report, len);
    // The first open must work, so EACCES and EPERM in the next two results come from the
    // permission checks and not from an unreachable directory.
    EXPECT_EQ(0u, report[0]) << "the first child's /proc directory is out of reach: " << strerror((int)report[0]);
    EXPECT_EQ((u32)EACCES, report[1]) << "opening the first child's memory: " << strerror((int)report[1]);
    EXPECT_EQ((u32)EPERM, report[2]) << "attaching to the first child: " << strerror((int)report[2]);

    // Both children get the closing word and are waited for, and only then are their parent ends
    // closed.
    for (ChildPipes *c : {&first, &second}) {
        tellChild(c, PROT_FIN_CLOSING);
        waitForChildExit(c->pid);
        closeParentEnds(c);
    }
}

/* The address ranges of pid's private writable memory. */
std::vector<std::pair<unsigned long, unsigned long>> writableRegions(pid_t pid)
{
    // Each maps line starts "start-end perms". %7s fits the permission field into perms[8], and
    // only regions whose permissions begin with r and w are kept.
    std::vector<std::pair<unsigned long, unsigned long>> v;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long a, b;
        char perms[8] = {0};
        if (sscanf(line.c_str(), "%lx-%lx %7s", &a, &b, perms) == 3 && perms[0] == 'r' && perms[1] == 'w')
            v.emplace_back(a, b);
    }
    return v;
}

/* True when needle is anywhere in pid's writable memory. */
bool memoryHolds(pid_t pid, const Bytes &needle)
{
    // Opening /proc/<pid>/mem of the confined child needs the root these tests run as. If it
    // cannot be opened the answer is false, which the netTail control check below would expose.
    // Each region is searched on its own, so a needle split across two regions is not found, and a
    // region pread cannot read is skipped.
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool found = false;
    std::vector<char> buf;
    for (auto &r : writableRegions(pid)) {
        buf.resize(r.second - r.first);
        ssize_t n = pread(fd, buf.data(), buf.size(), (off_t)r.first);
        if (n > 0 && memmem(buf.data(), (size_t)n, needle.data(), needle.size())) {
            found = true;
            break;
        }
    }
    close(fd);
    return found;
}

/* A SessionKey of 56 random bytes read straight into its own buffer, so no
 * other copy of them exists in the process. */
SessionKey *randomKey56()
{
    // The 56 key bytes and 8 iv bytes come from /dev/urandom. If either read comes up short,
    // nullptr is returned.
    SessionKey *k = nullptr;
    newSessionKey(&k, 1);
    k->key = (u8 *)malloc(56);
    k->keyLen = 56;
    k->iv = (u8 *)malloc(8);
    k->ivLen = 8;
    int fd = open("/dev/urandom", O_RDONLY);
    bool ok = read(fd, k->key, 56) == 56 && read(fd, k->iv, 8) == 8;
    close(fd);
    return ok ? k : nullptr;
}

// The parent holds an RSA private key, a backup key, a net key and an open lock file when it
// forks. The child's copy of prop must show no RSA key, backup key or lock descriptor. Its memory
// must not hold the backup key or a piece of the private exponent, and no descriptor may point at
// the lock file. The net key is allowed to remain and serves as the control.
TEST_F(ConfinedChild, KeepsNoPrivateKeyBackupKeyOrLockFile)
{
    ScratchDir root;
    PrivSepOptions opts(root.path());
    AgentProp *prop = nullptr;
    ASSERT_EQ(0, newAgentProp(&prop));
    ASSERT_EQ(0, readRSAPrivateKey(fixturePath("rsa1024.key").c_str(), &prop->rsaKey));
    prop->backupKey = randomKey56();
    prop->netKey = randomKey56();
    ASSERT_TRUE(prop->backupKey && prop->netKey);
    const std::string lockPath = root.file("vornad.lock");
    ASSERT_EQ(0, createFile(lockPath.c_str(), &prop->lockFd));

    ChildPipes cp;
    int r = forkPrivSepChild(&cp, nullptr, 0);
    if (r == 0) {
        // prop here is the child's own copy after the fork. The child answers PROT_ERROR_CLOSING
        // if any of the three secrets is still referenced in it.
        u32 code = prop->rsaKey || prop->backupKey || prop->lockFd >= 0 ? PROT_ERROR_CLOSING : PROT_REQUEST_OK;
        tellParent(&cp, code);
        while (readCodeFromParent(&cp, &code) == 0 && code != PROT_FIN_CLOSING)
            ;
        _exit(0);
    }
    ASSERT_EQ(1, r);
    u32 code = 0;
    ASSERT_EQ(0, readCodeFromChild(&cp, &code));
    EXPECT_EQ(PROT_REQUEST_OK, code) << "references to the secrets are left";

    /* The tails of the keys: a freed block's first 16 bytes hold the
     * allocator's own links whatever was there. */
    Bytes backupTail(prop->backupKey->key + 16, prop->backupKey->key + 56);
    Bytes netTail(prop->netKey->key + 16, prop->netKey->key + 56);
    BIGNUM *d = nullptr;
    // OpenSSL allocates d for the caller, and BN_clear_free wipes it in the parent afterwards. d
    // is written little-endian into 128 bytes, enough for the 1024-bit fixture key; BN_bn2lebinpad
    // returns -1 if it did not fit.
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(prop->rsaKey, OSSL_PKEY_PARAM_RSA_D, &d));
    Bytes dBytes(128);
    ASSERT_GT(BN_bn2lebinpad(d, dBytes.data(), (int)dBytes.size()), 0);
    BN_clear_free(d);
    // Bytes 8 to 40 of d, a 32-byte run, stand for the exponent in the memory search.
    Bytes dPiece(dBytes.begin() + 8, dBytes.begin() + 40);

    // The net key may stay in the child, so finding its tail shows the scan reads the child's
    // memory at all. The two absences that follow mean something only when this passes.
    EXPECT_TRUE(memoryHolds(cp.pid, netTail)) << "the memory scan finds nothing at all";
    EXPECT_FALSE(memoryHolds(cp.pid, backupTail)) << "backup key left in the child's memory";
    EXPECT_FALSE(memoryHolds(cp.pid, dPiece)) << "private exponent left in the child's memory";

    bool lockOpen = false;
    std::string fdDir = "/proc/" + std::to_string(cp.pid) + "/fd";
    // Descriptors 0 to 255 are resolved through /proc and compared with the lock file's path.
    for (int fd = 0; fd < 256; fd++) {
        char link[1024] = {0};
        if (readlink((fdDir + "/" + std::to_string(fd)).c_str(), link, sizeof link - 1) > 0 && lockPath == link)
            lockOpen = true;
    }
    EXPECT_FALSE(lockOpen) << "the child holds the lock file";

    tellChild(&cp, PROT_FIN_CLOSING);
    waitForChildExit(cp.pid);
    closeParentEnds(&cp);
    closeFd(prop->lockFd, "test");
    freeAgentProp(prop);
}

/* The descriptors open in pid, from /proc/<pid>/fd. */
std::set<int> openDescriptorsOf(pid_t pid)
{
    std::set<int> fds;
    // "." and ".." are skipped, and every other entry's name is a descriptor number. If the
    // directory cannot be opened, the set is empty.
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            fds.insert(atoi(e->d_name));
    if (d)
        closedir(d);
    return fds;
}

/* A child forked while the process holds the driver, a state file and a
 * helper's pipes holds none of them: only its pipes, the standard three,
 * what it was told to keep, and the lock of a shared pool, which it can
 * still take.  As root the child is also confined; as anyone else it is
 * only stripped. */
TEST(PrivSepChild, HoldsOnlyTheDescriptorsItKeeps)
{
    // This test is not in the root-only fixture. As root the child is confined; otherwise it is
    // only stripped, and the descriptor rules hold either way.
    SignalDisposition keepChld(SIGCHLD);
    ScratchDir root;
    PrivSepOptions opts(root.path());
    int driver = open("/dev/null", O_RDWR | O_CLOEXEC);
    int state = open(root.file("state.idx").c_str(), O_CREAT | O_RDWR, 0600);
    Pipe helper;
    int sock[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sock));
    MM *pool = createShmPool(65536, root.file("request.shm").c_str());
    ASSERT_NE(nullptr, pool);
    // The first call with no buffer gives the number of pool descriptors, and the second call
    // fills them in.
    std::vector<int> poolFds(shmPoolDescriptors(nullptr, 0));
    ASSERT_FALSE(poolFds.empty());
    shmPoolDescriptors(poolFds.data(), (u32)poolFds.size());

    ChildPipes cp;
    const int keep[] = {sock[1]};
    int r = forkPrivSepChild(&cp, keep, 1);
    if (r == 0) {
        const int ends[2] = {cp.childRead, cp.childWrite};
        // Taking and releasing the pool's read-write lock shows the pool's lock descriptors still
        // work inside the child.
        int locked = mm_lock(pool, MM_LOCK_RW);
        if (locked)
            mm_unlock(pool);
        // The child sends the numbers under which it holds its own ends, and the parent compares
        // those.
        tellParentMessage(&cp, ends, sizeof ends);
        tellParent(&cp, locked ? PROT_REQUEST_OK : PROT_ERROR_CLOSING);
        u32 code;
        while (readCodeFromParent(&cp, &code) == 0 && code != PROT_FIN_CLOSING)
            ;
        _exit(0);
    }
    ASSERT_EQ(1, r);
    int ends[2] = {-1, -1};
    u32 len = 0, locked = 0;
    ASSERT_EQ(0, readMessageFromChild(&cp, ends, sizeof ends, &len));
    ASSERT_EQ(0, readCodeFromChild(&cp, &locked));
    EXPECT_EQ(PROT_REQUEST_OK, locked) << "the child cannot lock the shared pool";

    // The child's descriptors must equal this set exactly, so any extra descriptor fails.
    std::set<int> want = {0, 1, 2, ends[0], ends[1], sock[1]};
    want.insert(poolFds.begin(), poolFds.end());
    EXPECT_EQ(want, openDescriptorsOf(cp.pid));
    // This repeats the equality check for the four descriptors the child must have lost, so that
    // each one left open is named in the failure.
    for (int fd : {driver, state, helper.r, helper.w})
        EXPECT_EQ(0u, openDescriptorsOf(cp.pid).count(fd)) << "descriptor " << fd << " left open";

    tellChild(&cp, PROT_FIN_CLOSING);
    waitForChildExit(cp.pid);
    closeParentEnds(&cp);
    destroyShmPool(pool);
    for (int fd : {driver, state, sock[0], sock[1]})
        close(fd);
}

namespace {
// These count the calls to the driven clock and the milliseconds asked for. They are reset before
// each use.
u32 exitSleeps = 0;
u64 exitSleptMillis = 0;
// This replaces childWaits.exitSleep, so waitForChildExit's pauses are only counted and take no
// time.
void countExitSleep(u32 ms)
{
    exitSleeps++;
    exitSleptMillis += ms;
}
}  // namespace

/* A child that ignores its parent's word is waited for 61 polls 2 seconds
 * apart (here on a driven clock), "121 seconds" as the lines say, then
 * killed. */
TEST_F(ConfinedChild, StuckChildIsKilledAfterThePollsAndReaped)
{
    ScratchDir root;
    PrivSepOptions opts(root.path());
    // The real waits are saved and put back right after waitForChildExit, so later code runs on
    // the real clock again.
    const ChildWaits saved = childWaits;
    childWaits.exitSleep = countExitSleep;
    exitSleeps = 0;
    exitSleptMillis = 0;
    const int debug = getDebugLevel();
    setDebugLevel(1);
    ChildPipes cp;
    int r = forkPrivSepChild(&cp, nullptr, 0);
    if (r == 0) {
        // Ignoring SIGTERM and pausing for ever keeps the child alive past the closing word and
        // every poll.
        signal(SIGTERM, SIG_IGN);
        tellParent(&cp, PROT_REQUEST_OK);
        for (;;)
            pause();
    }
    ASSERT_EQ(1, r);
    u32 code;
    ASSERT_EQ(0, readCodeFromChild(&cp, &code));
    tellChild(&cp, PROT_FIN_CLOSING);
    // 0 means the child is still running after the closing word.
    EXPECT_EQ(0, checkChildExitPID(&cp));

    LogCapture log;
    EXPECT_EQ(0, waitForChildExit(cp.pid));
    childWaits = saved;
    setDebugLevel(debug);
    // 61 waits of 2000 ms make 122000 ms, while the log lines speak of 121 seconds. Both figures
    // are pinned here.
    EXPECT_EQ(61u, exitSleeps);
    EXPECT_EQ(122000u, exitSleptMillis);
    EXPECT_TRUE(log.contains("parent done, waiting (121) seconds for child to exit")) << log.last();
    EXPECT_TRUE(log.contains("timed out waiting for child to exit after (121) seconds"));
    EXPECT_TRUE(log.contains("killing child (" + std::to_string(cp.pid) + ")"));
    // The kill happens inside waitForChildExit, but the reap is left to the SIGCHLD handler. The
    // test therefore polls until the handler has recorded the exit, and then checks that the slot
    // was freed and the pid is gone.
    EXPECT_TRUE(waitUntil([&] { return checkChildExitPID(&cp) == 1; })) << "SIGCHLD did not reap it";
    EXPECT_EQ(0u, requestChildren->count);
    EXPECT_EQ(-1, kill(cp.pid, 0));
    closeParentEnds(&cp);
}

TEST_F(ConfinedChild, ChildThatEndsAtOnceLeavesNoSlot)
{
    ScratchDir root;
    PrivSepOptions opts(root.path(), 1);
    // Each child exits at once. Each round must see the child table empty again before the next
    // fork, so the handler must free the slot even when the child is gone before the parent looks.
    for (int round = 0; round < 5; round++) {
        ChildPipes cp;
        int r = forkPrivSepChild(&cp, nullptr, 0);
        if (r == 0)
            _exit(0);
        ASSERT_EQ(1, r);
        ASSERT_TRUE(waitUntil([&] { return requestChildren->count == 0; })) << "round " << round;
        closeFd(cp.parentRead, "test");
        closeFd(cp.parentWrite, "test");
    }
    /* A root that is not there is refused before anything is forked. */
    copyString(opts.opts.safedir, (root.path() + "/missing").c_str(), sizeof opts.opts.safedir);
    LogCapture log;
    ChildPipes cp;
    EXPECT_EQ(-1, forkPrivSepChild(&cp, nullptr, 0));
    EXPECT_TRUE(log.contains("unprivileged child directory"));
}

TEST_F(ConfinedChild, RootMustOwnTheDirectoryAndBeAloneToWriteIt)
{
    ScratchDir base;
    // checkSafeDir returns 0 to accept and 1 to refuse. It accepts a directory owned by root that
    // only root can write, including group write when the group is root. It refuses write by
    // others, group write by group 65534, and ownership by uid 65534.
    struct Case {
        const char *name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        int result;
    } cases[] = {
        {"root 0755", 0755, 0, 0, 0},
        {"root group-writable by root", 0775, 0, 0, 0},
        {"writable by others", 0777, 0, 0, 1},
        {"group-writable by the child's group", 0775, 0, 65534, 1},
        {"owned by the child", 0755, 65534, 0, 1},
    };
    /* The configuration reference quotes the refusal word for word. */
    const std::string row = referenceRow("cachedir");
    ASSERT_FALSE(row.empty()) << "no cachedir row in " << CONFIG_REFERENCE;
    // The only log line must name the directory in parentheses. With that replaced by "(...)", the
    // line must appear in double quotes in the cachedir row. The ASSERT inside returns from the
    // lambda only.
    auto refusalIsDocumented = [&row](const LogCapture &log, const std::string &dir) {
        std::string line = log.only();
        const std::string named = "(" + dir + ")";
        ASSERT_NE(std::string::npos, line.find(named)) << line;
        line.replace(line.find(named), named.size(), "(...)");
        EXPECT_NE(std::string::npos, row.find("\"" + line + "\"")) << "the cachedir row does not quote: " << line;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory under base, named after the case.
        std::string dir = base.file(c.name);
        // mkdir is followed by chown and chmod because mkdir's mode is cut by the umask. chmod
        // sets the exact bits under test.
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chown(dir.c_str(), c.uid, c.gid));
        ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
        LogCapture log;
        EXPECT_EQ(c.result, checkSafeDir(dir.c_str()));
        if (c.result)
            refusalIsDocumented(log, dir);
    }
    /* Only the directory itself counts: a parent anyone may write is not
     * looked at. */
    const std::string openParent = base.file("open parent");
    ASSERT_EQ(0, mkdir(openParent.c_str(), 0777));
    // chmod is repeated after mkdir because the umask would have removed the write bit for others.
    ASSERT_EQ(0, chmod(openParent.c_str(), 0777));
    ASSERT_EQ(0, mkdir((openParent + "/cache").c_str(), 0755));
    EXPECT_EQ(0, checkSafeDir((openParent + "/cache").c_str()));
    // A symbolic link is refused even though it leads to the accepted "root 0755" directory, and
    // the refusal line must also be quoted in the reference.
    ASSERT_EQ(0, symlink(base.file("root 0755").c_str(), base.file("link").c_str()));
    {
        LogCapture log;
        EXPECT_EQ(1, checkSafeDir(base.file("link").c_str()));
        refusalIsDocumented(log, base.file("link"));
    }
    // This creates an empty regular file and closes it at once. A file in place of a directory
    // must be refused.
    ASSERT_EQ(0, close(::open(base.file("file").c_str(), O_CREAT | O_WRONLY, 0644)));
    EXPECT_EQ(1, checkSafeDir(base.file("file").c_str()));

    /* Nothing is forked into a refused directory. */
    PrivSepOptions opts(base.file("root 0755"));
    // The options point at a directory that was accepted; widening it to 0777 afterwards makes the
    // fork refuse. No child slot may be used.
    ASSERT_EQ(0, chmod(base.file("root 0755").c_str(), 0777));
    ChildPipes cp;
    LogCapture log;
    EXPECT_EQ(-1, forkPrivSepChild(&cp, nullptr, 0));
    EXPECT_EQ(0u, requestChildren->count);
}

/* ---- keep-alive ---- */

TEST(KeepAlive, SendsWaitWhileRunningAndNothingAfterStop)
{
    // tcpPair gives a connected pair. The keep-alive process writes on sock, and the test reads on
    // peer.
    int peer, sock;
    ASSERT_EQ(0, tcpPair(&peer, &sock));
    KeepAlive ka;
    ASSERT_EQ(0, startKeepAlive(&ka, sock, 1));
    const int pid = ka.pid;
    ASSERT_GT(pid, 0);
    // Two PROT_WAIT codes must arrive, each within five seconds. Each is read as a 4-byte
    // big-endian value.
    for (int i = 0; i < 2; i++) {
        struct pollfd p = {peer, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000)) << "no PROT_WAIT " << i;
        u8 be[4];
        ASSERT_TRUE(readExactly(peer, be, 4));
        EXPECT_EQ(PROT_WAIT, getUINT32BE(be));
    }
    EXPECT_EQ(0, stopKeepAlive(&ka));
    // stopKeepAlive clears ka.pid and reaps the process. kill(pid, 0) then fails because the pid
    // no longer exists.
    EXPECT_EQ(0, ka.pid);
    EXPECT_EQ(-1, kill(pid, 0)) << "keep-alive process not reaped";

    /* What was in flight at the stop, then silence. */
    u8 drain[64];
    struct pollfd p = {peer, POLLIN, 0};
    // This drains anything written before the stop, until 100 ms pass with no data or the read
    // ends. After that, 1.5 s of silence is required.
    while (poll(&p, 1, 100) == 1 && read(peer, drain, sizeof drain) > 0)
        ;
    EXPECT_EQ(0, poll(&p, 1, 1500));
    close(peer);
    close(sock);
}

/* How a child ended stays readable after its reap, so a parent can tell a
 * child that finished its part from one that was killed on the way; a new
 * child in the slot forgets it. */
TEST(ChildTable, KeepsTheWaitStatusOfAReapedChildUntilItsSlotIsReused)
{
    /* The test reaps its children itself: no handler left by an earlier
     * test (forkPrivSepChild installs one) may reap them first. */
    SignalDisposition reaping(SIGCHLD, SIG_DFL);
    // set reports whether the SIG_DFL disposition was installed.
    ASSERT_TRUE(reaping.set);
    ChildTable *t = nullptr;
    ASSERT_EQ(0, newChildTable(&t, 1, "test children"));
    struct Case {
        const char *what;
        int sig;   /* 0: exits with code */
        int code;
    } cases[] = {{"exit 0", 0, 0}, {"exit 3", 0, 3}, {"killed", SIGKILL, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.sig)
                pause();
            _exit(c.code);
        }
        ASSERT_EQ(0, addChildPid(t, pid));
        int status = -1;
        // While the child runs, childExitStatus returns 0 and offers no status.
        EXPECT_EQ(0, childExitStatus(t, pid, &status)) << "alive, yet a status";
        if (c.sig)
            kill(pid, c.sig);
        siginfo_t info;
        // WNOWAIT waits until the child has ended but leaves it unreaped. reapChild then finds it
        // ready and does the reap itself.
        ASSERT_EQ(0, waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT));
        EXPECT_EQ(pid, reapChild(t));
        EXPECT_FALSE(childTableHas(t, pid));
        // 1 means a status is known for a child that is no longer in the table.
        ASSERT_EQ(1, childExitStatus(t, pid, &status));
        if (c.sig) {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(c.sig, WTERMSIG(status));
        } else {
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(c.code, WEXITSTATUS(status));
        }
        /* The slot's next child: the old status is gone. */
        ASSERT_EQ(0, addChildPid(t, pid + 1000000));
        EXPECT_EQ(0, childExitStatus(t, pid, &status));
        // Resetting the slot and the count by hand leaves the table empty for the next case
        // without touching the fake pid.
        t->pids[0] = -1;
        t->count = 0;
    }
    freeChildTable(t);
}

} // namespace
