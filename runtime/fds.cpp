/*
 * Lists this process's descriptors from /proc/self/fd, and closes or marks close-on-exec every
 * descriptor outside a keep list by splitting 0..~0U into the gaps between kept numbers. Each gap
 * goes to close_range or, where the kernel refuses it, to a loop over the listed descriptors.
 */
#include "runtime/fds.h"
#include "runtime/libccompat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

int listOpenDescriptors(int *fds, u32 max)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    std::vector<int> all;
    // The directory stream's own descriptor shows up in the listing and is skipped, since closedir
    // closes it below.
    const int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        // Entries such as "." and ".." fail the whole-number parse and are skipped.
        if (end == e->d_name || *end != '\0' || fd < 0 || fd > INT_MAX || fd == own)
            continue;
        all.push_back((int)fd);
    }
    closedir(d);
    std::sort(all.begin(), all.end());
    for (u32 i = 0; i < max && i < all.size(); i++)
        fds[i] = all[i];
    // This is the full count even when max is smaller, so a caller can size an array and call
    // again.
    return (int)all.size();
}

/* Closes lo .. hi (inclusive), or with CLOSE_RANGE_CLOEXEC marks them
 * close-on-exec; close_range where the kernel has it, else one descriptor
 * of open at a time. */
static int closeRange(unsigned lo, unsigned hi, unsigned flags, const std::vector<int> &open)
{
    if (close_range(lo, hi, flags) == 0)
        return 0;
    // ENOSYS or EINVAL is taken as the kernel lacking the call or the flag; any other failure
    // gives 1 without the per-descriptor loop.
    if (errno != ENOSYS && errno != EINVAL)
        return 1;
    int rc = 0;
    for (int fd : open) {
        if ((unsigned)fd < lo || (unsigned)fd > hi)
            continue;
        if (flags & CLOSE_RANGE_CLOEXEC) {
            int fl = fcntl(fd, F_GETFD);
            if (fl < 0 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) != 0)
                rc = 1;
        } else if (close(fd) != 0 && errno != EINTR) {
            rc = 1;
        }
    }
    return rc;
}

/* closeRange over every descriptor but those in keep; the sorted keep list
 * without negatives and repeats goes into *kept. */
static int rangesExcept(const int *keep, u32 n, unsigned flags, std::vector<int> *kept)
{
    for (u32 i = 0; i < n; i++)
        if (keep[i] >= 0)
            kept->push_back(keep[i]);
    std::sort(kept->begin(), kept->end());
    kept->erase(std::unique(kept->begin(), kept->end()), kept->end());

    /* Only read when close_range cannot do it. */
    std::vector<int> open;
    // A call on the single descriptor ~0U tests whether close_range works, so /proc is listed only
    // when the fallback will need it.
    if (close_range(~0U, ~0U, flags) != 0 && (errno == ENOSYS || errno == EINVAL)) {
        int count = listOpenDescriptors(nullptr, 0);
        if (count < 0)
            return 1;
        open.resize((size_t)count);
        listOpenDescriptors(open.data(), (u32)open.size());
    }

    unsigned lo = 0;
    int rc = 0;
    // With kept {1,5}: 0..0 is handled, lo becomes 2, 2..4 is handled, lo becomes 6, and the final
    // call covers 6..~0U; a kept 0 skips the first range because fd > lo fails.
    for (int fd : *kept) {
        if ((unsigned)fd > lo && closeRange(lo, (unsigned)fd - 1, flags, open))
            rc = 1;
        lo = (unsigned)fd + 1;
    }
    if (closeRange(lo, ~0U, flags, open))
        rc = 1;
    return rc;
}

int closeDescriptorsExcept(const int *keep, u32 n)
{
    std::vector<int> kept;
    return rangesExcept(keep, n, 0, &kept);
}

int closeOnExecExcept(const int *keep, u32 n)
{
    std::vector<int> kept;
    int rc = rangesExcept(keep, n, CLOSE_RANGE_CLOEXEC, &kept);
    // The ranges never touch kept descriptors, so any close-on-exec mark they already carry is
    // cleared here.
    for (int fd : kept) {
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0 && (fl & FD_CLOEXEC) && fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) != 0)
            rc = 1;
    }
    return rc;
}
