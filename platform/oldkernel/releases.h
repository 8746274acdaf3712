// The x86-64 system call tables of the old kernels the launcher imitates.
#pragma once

#include <cstddef>

struct OldRelease {
    const char *name;      // "2.6.8"
    int highest;           // the highest system call number the release had
    const int *absent;     // numbers at or below it that the release did not implement
    size_t absentCount;
};

// The release of that name, or nullptr.
const OldRelease *findRelease(const char *name);

// The names of the releases, for a usage message: "2.6.8|2.6.18".
const char *releaseNames(void);

// Whether the release had no system call nr (it fails with ENOSYS there).
bool lacksCall(const OldRelease *r, int nr);
