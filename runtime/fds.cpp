#include "runtime/fds.h"

#include <dirent.h>
#include <errno.h>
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
    const int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd < 0 || fd > INT_MAX || fd == own)
            continue;
        all.push_back((int)fd);
    }
    closedir(d);
    std::sort(all.begin(), all.end());
    for (u32 i = 0; i < max && i < all.size(); i++)
        fds[i] = all[i];
    return (int)all.size();
}

/* Closes lo .. hi (inclusive); close_range where the kernel has it. */
static int closeRange(unsigned lo, unsigned hi, const std::vector<int> &open)
{
    if (close_range(lo, hi, 0) == 0)
        return 0;
    if (errno != ENOSYS)
        return 1;
    int rc = 0;
    for (int fd : open)
        if ((unsigned)fd >= lo && (unsigned)fd <= hi && close(fd) != 0 && errno != EINTR)
            rc = 1;
    return rc;
}

int closeDescriptorsExcept(const int *keep, u32 n)
{
    std::vector<int> kept;
    for (u32 i = 0; i < n; i++)
        if (keep[i] >= 0)
            kept.push_back(keep[i]);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

    /* Only read when close_range is missing. */
    std::vector<int> open;
    if (close_range(~0U, ~0U, 0) != 0 && errno == ENOSYS) {
        int count = listOpenDescriptors(nullptr, 0);
        if (count < 0)
            return 1;
        open.resize((size_t)count);
        listOpenDescriptors(open.data(), (u32)open.size());
    }

    unsigned lo = 0;
    int rc = 0;
    for (int fd : kept) {
        if ((unsigned)fd > lo && closeRange(lo, (unsigned)fd - 1, open))
            rc = 1;
        lo = (unsigned)fd + 1;
    }
    if (closeRange(lo, ~0U, open))
        rc = 1;
    return rc;
}
