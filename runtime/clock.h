/*
 * The monotonic clock the runtime's and the agent's deadlines are measured
 * on.
 */
#ifndef RUNTIME_CLOCK_H
#define RUNTIME_CLOCK_H

/* Milliseconds of CLOCK_MONOTONIC: only differences mean anything. */
long long monotonicMillis(void);
/* Microseconds of the same clock. */
long long monotonicMicros(void);

#endif
