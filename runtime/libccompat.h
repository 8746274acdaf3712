#pragma once

/* What the C libraries the programs are built with say differently: glibc
 * (the usual build) and musl 1.2.4 (the static build for old servers,
 * scripts/build-static).  With glibc everything here is glibc's own. */

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdint.h>

#if !defined(__GLIBC__)

/* musl declares neither close_range nor its flags: the system call. */
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_UNSHARE (1U << 1)
#define CLOSE_RANGE_CLOEXEC (1U << 2)
static inline int close_range(unsigned lo, unsigned hi, int flags)
{
    return (int)syscall(SYS_close_range, lo, hi, flags);
}
#endif

/* musl before 1.2.5 has no statx: the kernel's record and the system
 * call (ENOSYS before Linux 4.11, as with glibc). */
#ifndef STATX_TYPE
#define STATX_TYPE 0x0001U
#define STATX_MODE 0x0002U
#define STATX_INO 0x0100U
#define STATX_MNT_ID 0x1000U
struct statx_timestamp {
    int64_t tv_sec;
    uint32_t tv_nsec;
    int32_t reserved;
};
struct statx {
    uint32_t stx_mask;
    uint32_t stx_blksize;
    uint64_t stx_attributes;
    uint32_t stx_nlink;
    uint32_t stx_uid;
    uint32_t stx_gid;
    uint16_t stx_mode;
    uint16_t spare0;
    uint64_t stx_ino;
    uint64_t stx_size;
    uint64_t stx_blocks;
    uint64_t stx_attributes_mask;
    struct statx_timestamp stx_atime, stx_btime, stx_ctime, stx_mtime;
    uint32_t stx_rdev_major;
    uint32_t stx_rdev_minor;
    uint32_t stx_dev_major;
    uint32_t stx_dev_minor;
    uint64_t stx_mnt_id;
    uint64_t spare2;
    uint64_t spare3[12];
};
static inline int statx(int dirFd, const char *path, int flags, unsigned mask, struct statx *sx)
{
    return (int)syscall(SYS_statx, dirFd, path, flags, mask, sx);
}
#endif

#endif /* !__GLIBC__ */

/* strerror_r: glibc's returns the text (GNU), musl's an int and fills buf
 * (XSI); either way the text. */
static inline const char *strerrorText(int rc, char *buf)
{
    return rc == 0 ? buf : "Unknown error";
}
static inline const char *strerrorText(const char *text, char *)
{
    return text;
}
static inline const char *errorText(int errnum, char *buf, size_t size)
{
    return strerrorText(strerror_r(errnum, buf, size), buf);
}

/* CMSG_NXTHDR: musl's macro compares a size with a pointer difference, which
 * -Wsign-compare takes for a fault; the same step, in one place. */
static inline struct cmsghdr *nextControlHeader(struct msghdr *mh, struct cmsghdr *c)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    return CMSG_NXTHDR(mh, c);
#pragma GCC diagnostic pop
}
