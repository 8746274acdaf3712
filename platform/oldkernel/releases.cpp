/*
 * Which x86-64 system calls a release had.  On x86-64 the numbers were
 * given out in the order the calls were added, so a release's table is
 * every number up to its last one, less those its table wired to
 * sys_ni_syscall.  Read from the kernels' own headers
 * (include/asm-x86_64/unistd.h of 2.6.9 and 2.6.18): 2.6.9 ends at
 * waitid (247), the one call it added to 2.6.8, whose table so ends at
 * kexec_load (246); 2.6.18 ends at move_pages (279).  On 2.6.18 pselect6
 * and ppoll have their numbers but are sys_ni_syscall on x86-64 ("for
 * now"), and uselib is gone.  Calls that a kernel configuration leaves
 * out (kexec_load, lookup_dcookie, ...) are counted as present.
 * tests/test_oldkernel.py holds this table against the headers.
 */
#include "platform/oldkernel/releases.h"

#include <cstring>

namespace {

// Wired to sys_ni_syscall in both releases: create_module, get_kernel_syms,
// query_module, getpmsg, putpmsg, afs_syscall, tuxcall, security,
// set_thread_area, get_thread_area, epoll_ctl_old, epoll_wait_old, vserver.
#define ABSENT_IN_BOTH 174, 177, 178, 181, 182, 183, 184, 185, 205, 211, 214, 215, 236

// 2.6.8: the above and kexec_load (a reserved number until 2.6.13).
const int absent268[] = {ABSENT_IN_BOTH, 246};

// 2.6.18: the above, uselib (134), pselect6 (270) and ppoll (271).
const int absent2618[] = {134, ABSENT_IN_BOTH, 270, 271};

const OldRelease releases[] = {
    {"2.6.8", 246, absent268, sizeof(absent268) / sizeof(absent268[0])},
    {"2.6.18", 279, absent2618, sizeof(absent2618) / sizeof(absent2618[0])},
};

}  // namespace

const OldRelease *findRelease(const char *name)
{
    for (const OldRelease &r : releases)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

const char *releaseNames(void)
{
    return "2.6.8|2.6.18";
}

bool lacksCall(const OldRelease *r, int nr)
{
    if (nr < 0 || nr > r->highest)
        return true;
    for (size_t i = 0; i < r->absentCount; i++)
        if (r->absent[i] == nr)
            return true;
    return false;
}
