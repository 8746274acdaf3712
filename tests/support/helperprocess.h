/*
 * For tests that speak the helper protocol to a MySQL helper program
 * (tavrik or fake_tavrik) directly: the runtime's launcher, a guard that
 * ends the helper with the test, and a closer for one pipe end.
 */
#ifndef TESTS_SUPPORT_HELPERPROCESS_H
#define TESTS_SUPPORT_HELPERPROCESS_H

#include <unistd.h>

#include "runtime/helperlaunch.h"

static inline void closeFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/* Owns a HelperProcess for the length of a test. */
struct HelperGuard {
    HelperProcess hp;
    ~HelperGuard() { endHelper(&hp); }
};

#endif
