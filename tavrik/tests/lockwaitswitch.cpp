#include "tavrik/tests/lockwaitswitch.h"

#include <stdlib.h>

#include "tavrik/lockwait.h"

/* Stands in for tavrik.cpp's weak answer in the test build. */
const char *lockWaitOverride(const char **name)
{
    *name = TAVRIK_LOCK_WAIT_ENV;
    return getenv(TAVRIK_LOCK_WAIT_ENV);
}
