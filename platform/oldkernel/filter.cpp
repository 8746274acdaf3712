/*
 * The filter, in classic BPF over struct seccomp_data:
 *
 *   - a call made from an address at or above 4 GiB is allowed: it is not
 *     ours (below);
 *   - a call of another architecture (i386 through int 0x80) or of the x32
 *     ABI fails with ENOSYS: our programs are x86-64 and this table knows
 *     no other;
 *   - a call the release lacks fails with ENOSYS;
 *   - socket and socketpair with SOCK_CLOEXEC or SOCK_NONBLOCK in the type
 *     fail with EINVAL, as before 2.6.27, where the type was an exact value;
 *   - fcntl with a command the release lacks fails with EINVAL, as the old
 *     do_fcntl's default case did: F_SETOWN_EX, F_GETOWN_EX (2.6.32),
 *     F_GETOWNER_UIDS, the open-file-description locks, and every Linux
 *     command past F_NOTIFY (F_CANCELLK, F_DUPFD_CLOEXEC of 2.6.24, the
 *     pipe sizes, the seals, ...);
 *   - everything else is allowed.
 *
 * Why the address: only our static programs are old-kernel programs; the
 * Debian programs they start (the shell, e2fsck, the MariaDB tools, the
 * kernel host stand-in) are dynamic glibc programs that need today's
 * calls.  A static non-PIE program is loaded at 0x400000 and makes its
 * calls from its own text, below 4 GiB; a dynamic program makes its calls
 * from its C library, mapped near the top of the address space (0x7f...),
 * whether the program itself is PIE (0x55...) or not.  So a call made below
 * 4 GiB is a static program's.  The vDSO also sits at the top: a call it
 * makes for a static program is allowed (a 2.6.8 kernel had no vDSO at all,
 * only the vsyscall page).
 *
 * What a filter cannot show: a flag that an old kernel ignored without an
 * error is passed through, and the new kernel honours it.  O_CLOEXEC (2.6.23)
 * on open and openat, MSG_CMSG_CLOEXEC (2.6.23) on recvmsg and O_PATH (2.6.39)
 * are such flags: under this filter they still work, on a real old kernel
 * they do nothing.  Code that relies on them needs a
 * test of its own.
 */
#include "platform/oldkernel/filter.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <vector>

namespace {

enum Target { NEXT = -1, ALLOW = -2, FAIL_ENOSYS = -3, FAIL_EINVAL = -4, SOCKET_TYPE = -5, FCNTL_CMD = -6 };

struct Step {
    sock_filter insn;
    int ifTrue;   // a Target, for a jump
    int ifFalse;
};

const unsigned X32_BIT = 0x40000000u;
const unsigned NEW_SOCKET_FLAGS = SOCK_CLOEXEC | SOCK_NONBLOCK;
// fcntl commands that 2.6.8 to 2.6.26 lack below the Linux-specific range.
const unsigned NEW_FCNTL_CMDS[] = {15 /* F_SETOWN_EX */, 16 /* F_GETOWN_EX */, 17 /* F_GETOWNER_UIDS */,
                                   36, 37, 38 /* F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW */};
// The first Linux-specific fcntl command they lack (after F_NOTIFY, 1026).
const unsigned FIRST_NEW_LINUX_FCNTL = 1027;

Step load(unsigned offset)
{
    return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), NEXT, NEXT};
}

Step jump(unsigned op, unsigned k, int ifTrue, int ifFalse)
{
    return {BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0), ifTrue, ifFalse};
}

const unsigned IP_HIGH = offsetof(struct seccomp_data, instruction_pointer) + 4;
const unsigned ARCH = offsetof(struct seccomp_data, arch);
const unsigned NR = offsetof(struct seccomp_data, nr);
const unsigned ARG1_LOW = offsetof(struct seccomp_data, args) + 8;

std::vector<Step> program(const OldRelease *r)
{
    std::vector<Step> p;
    p.push_back(load(IP_HIGH));
    p.push_back(jump(BPF_JEQ, 0, NEXT, ALLOW));
    p.push_back(load(ARCH));
    p.push_back(jump(BPF_JEQ, AUDIT_ARCH_X86_64, NEXT, FAIL_ENOSYS));
    p.push_back(load(NR));
    p.push_back(jump(BPF_JGE, X32_BIT, FAIL_ENOSYS, NEXT));
    p.push_back(jump(BPF_JGT, (unsigned)r->highest, FAIL_ENOSYS, NEXT));
    for (size_t i = 0; i < r->absentCount; i++)
        p.push_back(jump(BPF_JEQ, (unsigned)r->absent[i], FAIL_ENOSYS, NEXT));
    p.push_back(jump(BPF_JEQ, SYS_socket, SOCKET_TYPE, NEXT));
    p.push_back(jump(BPF_JEQ, SYS_socketpair, SOCKET_TYPE, NEXT));
    p.push_back(jump(BPF_JEQ, SYS_fcntl, FCNTL_CMD, ALLOW));
    return p;
}

}  // namespace

int installOldKernelFilter(const OldRelease *r)
{
    std::vector<Step> p = program(r);
    // The labelled blocks follow the checks of the call number.
    int socketType = (int)p.size();
    p.push_back(load(ARG1_LOW));
    p.push_back(jump(BPF_JSET, NEW_SOCKET_FLAGS, FAIL_EINVAL, ALLOW));
    int fcntlCmd = (int)p.size();
    p.push_back(load(ARG1_LOW));
    for (unsigned cmd : NEW_FCNTL_CMDS)
        p.push_back(jump(BPF_JEQ, cmd, FAIL_EINVAL, NEXT));
    p.push_back(jump(BPF_JGE, FIRST_NEW_LINUX_FCNTL, FAIL_EINVAL, ALLOW));
    int allow = (int)p.size();
    p.push_back({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), NEXT, NEXT});
    int enosys = (int)p.size();
    p.push_back({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)), NEXT, NEXT});
    int einval = (int)p.size();
    p.push_back({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)), NEXT, NEXT});

    std::vector<sock_filter> code;
    for (size_t i = 0; i < p.size(); i++) {
        sock_filter f = p[i].insn;
        if (BPF_CLASS(f.code) == BPF_JMP) {
            int to[2] = {p[i].ifTrue, p[i].ifFalse};
            unsigned char *field[2] = {&f.jt, &f.jf};
            for (int k = 0; k < 2; k++) {
                int at = to[k] == NEXT          ? (int)i + 1
                         : to[k] == ALLOW       ? allow
                         : to[k] == FAIL_ENOSYS ? enosys
                         : to[k] == FAIL_EINVAL ? einval
                         : to[k] == SOCKET_TYPE ? socketType
                                                : fcntlCmd;
                int off = at - (int)i - 1;
                if (off < 0 || off > 255) {
                    fprintf(stderr, "oldkernel: the filter's jump %zu cannot reach %d\n", i, at);
                    return 1;
                }
                *field[k] = (unsigned char)off;
            }
        }
        code.push_back(f);
    }
    sock_fprog prog = {(unsigned short)code.size(), code.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
        fprintf(stderr, "oldkernel: cannot install the seccomp filter: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
