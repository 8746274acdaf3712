/*
 * The upload's one-line progress meter.
 *
 * The uploader starts the meter, keeps its byte count current and stops
 * it; a once-a-second timer (SIGALRM) redraws the line in between: the
 * label, the percentage, the bytes sent, a smoothed rate and the time
 * left.  The meter draws only while this process group owns the terminal
 * on standard output, so a run in the background or into a pipe stays
 * quiet.  One meter at a time.
 *
 * The timer handler is installed with SA_RESTART: the upload's reads and
 * writes go on across a redraw instead of failing with EINTR.
 */
#ifndef SETUP_METER_H
#define SETUP_METER_H

#include <stddef.h>
#include <time.h>

#include "runtime/types.h"

/* Longest line: a terminal is taken as at most this wide. */
#define METER_MAX_COLUMNS 512

void startProgressMeter(const char *label, s64 total, volatile u64 *count);
void stopProgressMeter(void);

/* The process group owns the terminal on standard output. */
bool ownsTerminal(void);
/* The columns of standard output's terminal (80 when unknown, at most
 * METER_MAX_COLUMNS) plus one. */
int readTerminalWidth(void);

/* "%4lld%c%s": bytes in steps of 1024 (rounded) up to T, e.g. "  10KB". */
void formatSize(char *buf, size_t size, s64 bytes);
/* "%3lld.%1lld%c%s": a rate in K at least, e.g. "  1.0KB". */
void formatRate(char *buf, size_t size, s64 bytesPerSecond);

/*
 * Test seams: the clock the meter reads (time() when null), and one
 * redraw's line built into line (size bytes) without drawing it; it
 * advances the meter as a redraw does.  The result is the line's length.
 */
typedef time_t (*MeterClock)(void);
void setMeterClock(MeterClock clock);
size_t buildMeterLine(char *line, size_t size);

#endif
