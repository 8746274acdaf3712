/*
 * Reads CLOCK_MONOTONIC and converts seconds plus nanoseconds to whole milliseconds or
 * microseconds, dropping the remainder.
 */
#include "runtime/clock.h"

#include <time.h>

long long monotonicMillis(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

long long monotonicMicros(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}
