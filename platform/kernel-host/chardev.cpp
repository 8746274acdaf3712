/*
 * Serves character-device requests from other processes over a Unix seqpacket socket. One poll
 * loop accepts connections, reads their messages and watches lease sockets and pidfds, while each
 * open, ioctl, mmap or vm close runs on a detached thread of its own. The maps of connections,
 * processes, pidfds and leases are shared under one mutex. A connection must send an open or a
 * control request first, and it is not read again until its open reply is sent. A process is ended
 * only once its pidfd fires and its busy count is back to zero. Close requests wait on the
 * connection until its end or a deadline.
 */
#include "platform/kernel-host/chardev.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel-host/khwire.h"
#include "platform/linux-2.6/host/host.h"
#include "platform/linux-2.6/kstandin.h"
#include "runtime/log.h"
#include "runtime/log.h"

namespace {

// Used to round a mapping's length up to whole pages: a length of 5000 gives 2 pages.
#define PAGE 4096UL
/* How long a close waits for the connection's end before it answers that others still hold the file. */
#define CLOSE_WAIT_NS (200ULL * 1000 * 1000)

// One calling process, keyed by pid. It is freed only when exited is set and busy is zero,
// whichever of the two comes last.
struct Proc {
    pid_t pid = 0;
    ks_proc *kp = nullptr;
    int pidfd = -1;
    int busy = 0;      /* requests running for it */
    bool exited = false;
};

// A close request's reply socket, waiting on its connection. since is used only for the log, and
// the reply is sent at deadline unless the connection ends first.
struct CloseWait {
    int replyFd;
    unsigned long long since;
    unsigned long long deadline;
};

// fd is the key in conns. file stays null until an open succeeds. ctl marks a control connection,
// which then takes nothing but control requests.
struct Conn {
    int fd = -1;
    struct file *file = nullptr;
    bool ctl = false;
    bool opening = false; /* not read until its open is done */
    std::vector<CloseWait> waits;
};

/*
 * The pages of a mapping while any process maps them.  The file stays
 * open through the mapping's own copy of the connection, which children
 * inherit too.
 */
struct Lease {
    // Our end of a socketpair whose other end went to the caller with the reply. The loop ends the
    // lease on any event on this end.
    int fd = -1;
    std::vector<struct page *> pages;
};

std::mutex lock; /* everything below */
std::map<int, Conn *> conns;
std::map<pid_t, Proc *> procs;
// Finds the Proc when its pidfd turns readable in the loop.
std::map<int, Proc *> pidfds;
std::map<int, Lease *> leases;
int listenFd = -1;
// An eventfd written to make the loop rebuild its poll set, after a new pidfd or lease or a
// finished open.
int wakeFd = -1;
std::string socketPath;
ks_proc *hostProc; /* the host itself, for what no caller does: releases at the end of a connection */
ControlHandler controlHandler;

// Monotonic time in nanoseconds: 3 s and 5 ns gives 3000000005.
unsigned long long nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ULL + (unsigned long long)t.tv_nsec;
}

void wake(void)
{
    uint64_t one = 1;
    // EAGAIN means the counter cannot grow, so a wake-up is already pending and nothing is lost.
    if (write(wakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN)
        logErrno(0, errno, "cannot wake the device server");
}

// Message layout: a KhReply header, then count int64 offsets, then textLen bytes of text, with fds
// sent alongside. EPIPE is ignored because it means the caller has gone.
void sendReply(int fd, int64_t result, const std::vector<int64_t> &offsets = {}, const std::string &text = "",
               const int *fds = nullptr, int nfds = 0)
{
    KhReply r;
    r.result = result;
    r.count = (uint32_t)offsets.size();
    r.textLen = (uint32_t)text.size();
    // Two offsets and the text "ok" give sizeof(r) + 16 + 2 bytes.
    std::vector<char> msg(sizeof(r) + offsets.size() * sizeof(int64_t) + text.size());
    memcpy(msg.data(), &r, sizeof(r));
    if (!offsets.empty())
        memcpy(msg.data() + sizeof(r), offsets.data(), offsets.size() * sizeof(int64_t));
    if (!text.empty())
        memcpy(msg.data() + sizeof(r) + offsets.size() * sizeof(int64_t), text.data(), text.size());
    if (khSend(fd, msg.data(), msg.size(), fds, nfds) != 0 && errno != EPIPE)
        logErrno(1, errno, "cannot send a reply");
}

/* Whether the process holds CAP_SYS_ADMIN, as its effective capabilities say. */
bool hasSysAdmin(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    // If the status file cannot be read, for example because the process has gone, found stays
    // false and the answer is no capability.
    FILE *f = fopen(path, "re");
    unsigned long long caps = 0;
    bool found = false;
    while (f && !found && fgets(line, sizeof(line), f))
        found = sscanf(line, "CapEff: %llx", &caps) == 1;
    if (f)
        fclose(f);
    // Bit 21 of the effective mask is CAP_SYS_ADMIN.
    return found && (caps & (1ULL << 21));
}

/* With lock held: the process of pid, counted busy. */
Proc *procFor(pid_t pid)
{
    auto it = procs.find(pid);
    // A live Proc is reused. An exited one is replaced by a new Proc, while requests still holding
    // the old one keep it alive. This is why procDone and procEnded erase the map entry only when
    // it still points at their own Proc.
    if (it != procs.end() && !it->second->exited) {
        it->second->busy++;
        return it->second;
    }
    Proc *p = new Proc;
    p->pid = pid;
    p->kp = ks_proc_remote(pid);
    // Kernel code's capable() answers for the real process.
    ks_proc_set_capable(p->kp, hasSysAdmin(pid));
    p->busy = 1;
    p->pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    // Without a pidfd the process is taken as ended, so it ends when its busy count reaches zero.
    if (p->pidfd < 0) {
        p->exited = true;
    } else {
        fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
        pidfds[p->pidfd] = p;
        // The loop must add the new pidfd to its poll set.
        wake();
    }
    procs[pid] = p;
    return p;
}

/* Closes the mappings of an ended process, as its exit would. */
void endProc(Proc *p)
{
    // ks_proc_exit runs on a thread of its own so that neither the loop nor the finishing request
    // waits for it. p is gone once it returns.
    std::thread([p] {
        ks_proc_exit(p->kp);
        delete p;
    }).detach();
}

/* A request for p is done. */
void procDone(Proc *p)
{
    bool end;
    {
        std::lock_guard<std::mutex> hold(lock);
        p->busy--;
        end = p->exited && p->busy == 0;
        // The pid may already map to a newer Proc for a reused pid, which must stay.
        if (end && procs.count(p->pid) && procs[p->pid] == p)
            procs.erase(p->pid);
    }
    if (end)
        endProc(p);
}

/* ---- requests on an open file, each on its own thread ---- */

void doOpen(Conn *c, Proc *p, KhRequest req)
{
    struct file *f = nullptr;
    // Only the low two bits of arg[2] are passed on.
    int err = ks_file_open(p->kp, (unsigned)req.arg[0], (unsigned)req.arg[1], (int)(req.arg[2] & 3), &f);
    // The caller sends nothing more before this reply, and the loop reads
    // nothing of the connection until it is marked open.
    sendReply(c->fd, err);
    {
        std::lock_guard<std::mutex> hold(lock);
        // The shutdown makes the loop's next read see the end, so endConn runs with file still
        // null.
        if (err)
            shutdown(c->fd, SHUT_RDWR); /* a failed open is the connection's end */
        c->file = f;
        c->opening = false;
    }
    // The connection can now be polled and read again.
    wake();
    procDone(p);
}

// Consumes the caller's reference on f on every path. The steps are the file's mmap, the page
// lookup, the offsets into the page arena and a lease socketpair. The reply carries the arena fd
// and the lease's other end.
void doMmap(Proc *p, struct file *f, const KhRequest &req, int replyFd)
{
    unsigned long at = (unsigned long)req.arg[0], len = (unsigned long)req.arg[1], addr = 0;
    // A length of 4097 gives n = 2.
    unsigned long n = (len + PAGE - 1) / PAGE;
    if (n > KH_MAX_PAGES) {
        ks_file_put(p->kp, f);
        sendReply(replyFd, -ENOMEM);
        return;
    }
    int err = ks_file_mmap(p->kp, f, at, len, (int)req.arg[2], (int)req.arg[3], (unsigned long)req.arg[4], &addr);
    if (err) {
        ks_file_put(p->kp, f);
        sendReply(replyFd, err);
        return;
    }
    std::vector<struct page *> pages(n);
    // Entries left null get offset -1 in the reply and take no place in the lease.
    ks_user_pages(p->kp, at, n, pages.data());
    std::vector<int64_t> offsets(n);
    Lease *lease = new Lease;
    for (unsigned long i = 0; i < n; i++) {
        offsets[i] = pages[i] ? ksh_page_arena_offset(ks_page_address(pages[i])) : -1;
        if (pages[i])
            lease->pages.push_back(pages[i]);
    }
    int pair[2];
    // On failure every earlier step is undone: the page references, the kernel mapping and the
    // file reference.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        int e = errno;
        for (struct page *pg : lease->pages)
            ks_page_put(pg);
        delete lease;
        ks_munmap(p->kp, at, len);
        ks_file_put(p->kp, f);
        sendReply(replyFd, -e);
        return;
    }
    lease->fd = pair[0];
    ks_file_put(p->kp, f);
    {
        std::lock_guard<std::mutex> hold(lock);
        leases[lease->fd] = lease;
    }
    wake();
    int fds[2] = {ksh_page_arena_fd(), pair[1]};
    sendReply(replyFd, 0, offsets, "", fds, 2);
    // Closing our copy leaves only the caller's copies, so their last close is what ends the
    // lease.
    close(pair[1]);
}

// Each case drops the file reference taken in onMessage, with doMmap dropping its own. After the
// reply, the reply socket is closed and the busy count is released.
void runRequest(Proc *p, struct file *f, KhRequest req, int replyFd)
{
    switch (req.op) {
    case KH_IOCTL: {
        long r = ks_file_ioctl(p->kp, f, (unsigned int)req.arg[0], (unsigned long)req.arg[1]);
        ks_file_put(p->kp, f);
        sendReply(replyFd, r);
        break;
    }
    case KH_MMAP:
        doMmap(p, f, req, replyFd);
        break;
    case KH_VMCLOSE: {
        int r = ks_munmap(p->kp, (unsigned long)req.arg[0], (size_t)req.arg[1]);
        ks_file_put(p->kp, f);
        sendReply(replyFd, r);
        break;
    }
    }
    close(replyFd);
    procDone(p);
}

/* ---- the loop: connections, leases, processes ---- */

void endConn(Conn *c)
{
    std::vector<CloseWait> waits;
    {
        std::lock_guard<std::mutex> hold(lock);
        conns.erase(c->fd);
        waits.swap(c->waits);
    }
    close(c->fd);
    struct file *f = c->file;
    delete c;
    std::thread([f, waits] {
        if (f)
            ks_file_put(hostProc, f);
        for (const CloseWait &w : waits) {
            sendReply(w.replyFd, KH_RELEASED);
            close(w.replyFd);
        }
    }).detach();
}

// The lease leaves the map under the lock. Its page references are put on a thread so the loop
// does not wait on them.
void endLease(Lease *l)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        leases.erase(l->fd);
    }
    close(l->fd);
    std::thread([l] {
        for (struct page *pg : l->pages)
            ks_page_put(pg);
        delete l;
    }).detach();
}

// A readable pidfd means the process has exited. If requests for it are still running, the last
// procDone ends it instead.
void procEnded(int pidfd)
{
    Proc *p;
    bool end;
    {
        std::lock_guard<std::mutex> hold(lock);
        p = pidfds[pidfd];
        pidfds.erase(pidfd);
        p->exited = true;
        end = p->busy == 0;
        if (procs.count(p->pid) && procs[p->pid] == p)
            procs.erase(p->pid);
    }
    close(pidfd);
    if (end)
        endProc(p);
}

void closeFds(const int *fds, int n)
{
    for (int i = 0; i < n; i++)
        close(fds[i]);
}

/* One message of a connection; false when the connection must end. */
bool onMessage(Conn *c, const char *buf, ssize_t n, int *fds, int nfds, pid_t pid)
{
    KhRequest req;
    if ((size_t)n < sizeof(req)) {
        closeFds(fds, nfds);
        return false;
    }
    memcpy(&req, buf, sizeof(req));
    // A control request is taken only before any open.
    if (req.op == KH_CTL && !c->file && !c->opening) {
        closeFds(fds, nfds);
        c->ctl = true;
        // textLen is clamped to the bytes actually received: a textLen of 100 with 40 bytes of
        // text gives 40.
        size_t textLen = std::min<size_t>(req.textLen, (size_t)n - sizeof(req));
        std::string text(buf + sizeof(req), textLen);
        sendReply(c->fd, 0, {}, controlHandler(text));
        return true;
    }
    // pid comes from the sender's credentials. Zero or less means none came, and then no file
    // request is served.
    if (c->ctl || pid <= 0) {
        closeFds(fds, nfds);
        return false;
    }
    if (!c->file) {
        closeFds(fds, nfds);
        // Anything but a single open is the end of the connection.
        if (req.op != KH_OPEN || c->opening)
            return false;
        std::lock_guard<std::mutex> hold(lock);
        c->opening = true;
        Proc *p = procFor(pid);
        std::thread(doOpen, c, p, req).detach();
        return true;
    }
    // Every request after the open carries exactly one fd, which is its reply socket.
    if (nfds != 1) {
        closeFds(fds, nfds);
        return false;
    }
    // A close drops no reference. It is answered when the connection ends or when its deadline
    // passes in expireWaits.
    if (req.op == KH_CLOSE) {
        std::lock_guard<std::mutex> hold(lock);
        unsigned long long now = nowNs();
        c->waits.push_back({fds[0], now, now + CLOSE_WAIT_NS});
        return true;
    }
    // An unknown op gets -EINVAL, but the connection stays open.
    if (req.op != KH_IOCTL && req.op != KH_MMAP && req.op != KH_VMCLOSE) {
        sendReply(fds[0], -EINVAL);
        close(fds[0]);
        return true;
    }
    // This reference belongs to the request thread, which drops it in runRequest or doMmap.
    ks_file_get(c->file);
    Proc *p;
    {
        std::lock_guard<std::mutex> hold(lock);
        p = procFor(pid);
    }
    std::thread(runRequest, p, c->file, req, fds[0]).detach();
    return true;
}

/* Reads what the connection has; false when it ended. */
bool readConn(Conn *c)
{
    // Only the loop thread reads connections. The buffer is static so that a maximal message is
    // not placed on the stack.
    static thread_local char buf[KH_MAX_MESSAGE];
    for (;;) {
        // Once an open is in flight, reading stops until doOpen clears opening and wakes the loop.
        if (c->opening)
            return true;
        int fds[KH_MAX_FDS], nfds = 0;
        pid_t pid = 0;
        ssize_t n = khRecv(c->fd, buf, sizeof(buf), fds, &nfds, &pid);
        // The socket is non-blocking, so EAGAIN means every message has been read.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Zero means the peer closed the connection.
        if (n <= 0)
            return false;
        if (!onMessage(c, buf, n, fds, nfds, pid))
            return false;
    }
}

void acceptConn(void)
{
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    int one = 1;
    // SO_PASSCRED makes each received message carry the sender's pid.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    Conn *c = new Conn;
    c->fd = fd;
    std::lock_guard<std::mutex> hold(lock);
    conns[fd] = c;
}

/* Close requests whose connection is still held elsewhere: answered "still open". */
unsigned long long expireWaits(void)
{
    unsigned long long now = nowNs(), next = 0;
    std::vector<CloseWait> due;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto &entry : conns) {
            std::vector<CloseWait> &w = entry.second->waits;
            for (size_t i = 0; i < w.size();) {
                if (w[i].deadline <= now) {
                    due.push_back(w[i]);
                    // i is not advanced, because the next wait has moved into place i.
                    w.erase(w.begin() + (long)i);
                } else {
                    if (!next || w[i].deadline < next)
                        next = w[i].deadline;
                    i++;
                }
            }
        }
    }
    for (const CloseWait &w : due) {
        // A result of 0 tells the caller its close is done while the file stays open.
        sendReply(w.replyFd, 0);
        close(w.replyFd);
        /* A kernel's close returns at once here: the caller's time that
         * is the host's own (the benchmark takes it out). */
        logMessage(2, "close of a descriptor held elsewhere answered after %.3f s", (now - w.since) / 1e9);
    }
    return next;
}

enum Kind { LISTEN, WAKE, CONN, LEASE, PIDFD };

// The poll set is rebuilt on every pass because the maps change between passes. Connections with
// an open in flight are left out.
void serve(void)
{
    for (;;) {
        unsigned long long next = expireWaits();
        std::vector<struct pollfd> pfds;
        std::vector<Kind> kinds;
        auto add = [&](int fd, Kind k) {
            pfds.push_back({fd, POLLIN, 0});
            kinds.push_back(k);
        };
        add(listenFd, LISTEN);
        add(wakeFd, WAKE);
        {
            std::lock_guard<std::mutex> hold(lock);
            for (auto &e : conns)
                if (!e.second->opening)
                    add(e.first, CONN);
            for (auto &e : leases)
                add(e.first, LEASE);
            for (auto &e : pidfds)
                add(e.first, PIDFD);
        }
        int timeout = -1;
        if (next) {
            unsigned long long now = nowNs();
            // 2.5 ms left gives 2 + 1 = 3 ms, rounded up so the poll does not wake before the
            // deadline. A deadline already past gives 0.
            timeout = next > now ? (int)((next - now) / 1000000ULL) + 1 : 0;
        }
        if (poll(pfds.data(), pfds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            logErrno(0, errno, "the device server cannot poll");
            return;
        }
        for (size_t i = 0; i < pfds.size(); i++) {
            if (!pfds[i].revents)
                continue;
            int fd = pfds[i].fd;
            switch (kinds[i]) {
            case LISTEN:
                acceptConn();
                break;
            case WAKE: {
                uint64_t v;
                if (read(wakeFd, &v, sizeof(v)) < 0 && errno != EAGAIN)
                    logErrno(0, errno, "cannot read the wake-up");
                break;
            }
            case CONN: {
                Conn *c;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    // The connection is looked up again under the lock, since it may have been
                    // ended earlier in the same pass.
                    c = conns.count(fd) ? conns[fd] : nullptr;
                }
                if (c && !readConn(c))
                    endConn(c);
                break;
            }
            case LEASE: {
                Lease *l;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    l = leases.count(fd) ? leases[fd] : nullptr;
                }
                if (l)
                    endLease(l);
                break;
            }
            case PIDFD:
                procEnded(fd);
                break;
            }
        }
    }
}

}  // namespace

// Returns -1 on any failure before the loop thread starts. On success the loop runs detached.
int startCharDevServer(const std::string &path, ControlHandler control)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, which the memset has already written.
    if (path.size() >= sizeof(addr.sun_path)) {
        logMessage(0, "socket path %s is too long", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    controlHandler = control;
    hostProc = ks_proc_new();
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (wakeFd < 0 || listenFd < 0) {
        logErrno(0, errno, "cannot make the device socket");
        return -1;
    }
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    // With umask 077 the socket file is created with mode 0600.
    mode_t old = umask(077);
    int rc = bind(listenFd, (struct sockaddr *)&addr, sizeof(addr));
    umask(old);
    if (rc != 0 || listen(listenFd, 64) != 0) {
        logErrno(0, errno, "cannot listen at %s", path.c_str());
        return -1;
    }
    socketPath = path;
    std::thread(serve).detach();
    return 0;
}

// Only the listening socket is affected. Connections, leases and running requests are left as they
// are.
void stopCharDevServer(void)
{
    if (listenFd >= 0) {
        unlink(socketPath.c_str());
        shutdown(listenFd, SHUT_RDWR);
    }
}
