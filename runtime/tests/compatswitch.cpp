#include "runtime/tests/compatswitch.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/compat.h"

/* Stands in for compat.cpp's weak answer in the programs linked with it. */
bool compatOldKernelForced(void)
{
    static const bool forced = [] {
        const char *v = getenv(COMPAT_OLD_KERNEL_ENV);
        return v && strcmp(v, "1") == 0;
    }();
    return forced;
}
