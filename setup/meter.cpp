/*
 * Draws the upload's one-line progress meter from a byte counter that the uploader keeps current.
 * startProgressMeter fills the single static meter record, draws once if this process group owns
 * the terminal, and arms a one-second SIGALRM. Each alarm re-reads the terminal width when
 * SIGWINCH has flagged a change, builds a line with buildMeterLine, writes it when the terminal is
 * still ours, and re-arms itself. buildMeterLine moves the record forward (position, smoothed
 * rate, stall count), so every call counts as a redraw. stopProgressMeter disarms the alarm,
 * restores both earlier handlers and ends the line.
 */
#include "setup/meter.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

/* Everything the redraw reads; the uploader writes only *count. */
static struct {
    char label[METER_MAX_COLUMNS + 1];
    s64 total;
    volatile u64 *count;
    s64 position;       /* the count at the last redraw */
    time_t start;
    time_t lastUpdate;
    int rate;           /* smoothed, bytes per second; 0 until the first redraw */
    int stalled;        /* seconds without progress */
    int width;          /* columns + 1 */
} meter;

static volatile sig_atomic_t windowChanged = 0;
static struct sigaction savedAlarm, savedWinch;
static MeterClock meterClock = nullptr;

static const char UNITS[] = " KMGT";

void setMeterClock(MeterClock clock)
{
    meterClock = clock;
}

static time_t now(void)
{
    // A clock set through setMeterClock replaces time() for every reading, the start time
    // included.
    return meterClock ? meterClock() : time(nullptr);
}

bool ownsTerminal(void)
{
    return getpgrp() == tcgetpgrp(STDOUT_FILENO);
}

int readTerminalWidth(void)
{
    struct winsize ws;
    int columns = 80;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0)
        columns = ws.ws_col;
    if (columns > METER_MAX_COLUMNS)
        columns = METER_MAX_COLUMNS;
    // The result is buildMeterLine's byte limit with the NUL counted, so a line holds at most the
    // terminal's columns, the leading '\r' among them.
    return columns + 1;
}

void formatSize(char *buf, size_t size, s64 bytes)
{
    int i = 0;
    // Each step divides by 1024 and rounds, until fewer than five digits remain. For example,
    // 10240 bytes becomes (10240+512)/1024 = 10 with 'K', giving "  10KB". Anything under 10000
    // stays in bytes with a blank suffix. 'T' is the last unit, so larger values just grow more
    // digits.
    while (bytes >= 10000 && UNITS[i] != 'T') {
        bytes = (bytes + 512) / 1024;
        i++;
    }
    snprintf(buf, size, "%4lld%c%s", (long long)bytes, UNITS[i], i ? "B" : " ");
}

void formatRate(char *buf, size_t size, s64 bytesPerSecond)
{
    // The rate is scaled by 100 to keep hundredths and is always shown in K or above. For example,
    // 500 B/s gives v=50000; that skips the loop, then (50000+512)/1024 = 49 in K. The final
    // rounding gives (54)/100 = 0 and (54/10)%10 = 5, which prints "  0.5KB".
    s64 v = bytesPerSecond * 100;
    int i = 0;
    while (v >= 100000 && UNITS[i] != 'T') {
        v = (v + 512) / 1024;
        i++;
    }
    if (i == 0) {
        v = (v + 512) / 1024;
        i = 1;
    }
    snprintf(buf, size, "%3lld.%1lld%c%s", (long long)((v + 5) / 100),
             (long long)(((v + 5) / 10) % 10), UNITS[i], "B");
}

/* Appends within limit bytes (NUL included). */
static void appendField(char *buf, size_t limit, size_t *len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static void appendField(char *buf, size_t limit, size_t *len, const char *fmt, ...)
{
    // Once only the NUL would fit, nothing more is appended. On truncation len stops at the last
    // byte before the NUL, so every later field is skipped.
    if (*len + 1 >= limit)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, limit - *len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    *len += (size_t)n < limit - *len ? (size_t)n : limit - *len - 1;
}

size_t buildMeterLine(char *buf, size_t size)
{
    // The volatile counter is read once, so every field of this line agrees on one value.
    s64 count = (s64)*meter.count;
    s64 sent = count - meter.position;
    meter.position = count;
    time_t t = now();
    s64 left = meter.total - meter.position;
    s64 elapsed;
    // While bytes remain, the rate covers only the time since the last redraw.
    if (left > 0) {
        elapsed = t - meter.lastUpdate;
    } else {
        /* The last line shows the average over the whole upload. */
        elapsed = t - meter.start;
        sent = meter.total;
        meter.rate = 0;
    }
    // Two redraws in the same second give elapsed 0, so the whole delta is taken as one second's
    // bytes.
    s64 current = elapsed != 0 ? sent / elapsed : sent;
    // The rate moves a tenth of the way toward the new sample: an old rate of 1000 and a sample of
    // 2000 give 1100. A rate of 0 (the first redraw, or the final line after its reset) takes the
    // sample as it is.
    meter.rate = meter.rate != 0 ? (int)(0.9 * meter.rate + 0.1 * (double)current) : (int)current;

    size_t limit = (size_t)meter.width < size ? (size_t)meter.width : size;
    size_t len = 0;
    buf[0] = '\0';
    // The label gets the columns left after 35 for the fixed fields. It is cut or blank-padded to
    // exactly that width, '\r' included. On narrower terminals the line starts with '\r' alone.
    int labelLen = meter.width - 35;
    if (labelLen > 0 && (size_t)labelLen < limit) {
        int n = snprintf(buf, (size_t)labelLen + 1, "\r%s", meter.label);
        len = n < 0 ? 0 : (n > labelLen ? (size_t)labelLen : (size_t)n);
        while (len < (size_t)labelLen)
            buf[len++] = ' ';
        buf[len] = '\0';
    } else {
        appendField(buf, limit, &len, "\r");
    }

    // A total of 0 shows 100%.
    int percent = meter.total != 0 ? (int)((float)meter.position / (float)meter.total * 100) : 100;
    appendField(buf, limit, &len, " %3d%% ", percent);
    char field[32];
    formatSize(field, sizeof field, meter.position);
    appendField(buf, limit, &len, "%s ", field);
    formatRate(field, sizeof field, meter.rate);
    appendField(buf, limit, &len, "%s/s ", field);

    // Seconds without new bytes add up across redraws; any progress resets the count.
    if (sent == 0)
        meter.stalled += (int)elapsed;
    else
        meter.stalled = 0;

    if (meter.stalled >= 5) {
        appendField(buf, limit, &len, "- stalled -");
    } else if (meter.rate == 0 && left > 0) {
        appendField(buf, limit, &len, "  --:-- ETA");
    } else {
        // When the upload is done, the elapsed time since the start is shown instead of an ETA.
        // For example, 3725 s prints as 1:02:05.
        s64 seconds = left > 0 ? left / meter.rate : elapsed;
        int hours = (int)(seconds / 3600);
        seconds -= (s64)hours * 3600;
        int minutes = (int)(seconds / 60);
        seconds -= (s64)minutes * 60;
        if (hours != 0)
            appendField(buf, limit, &len, "%d:%02d:%02d", hours, minutes, (int)seconds);
        else
            appendField(buf, limit, &len, "  %02d:%02d", minutes, (int)seconds);
        // Four blanks stand in for " ETA" so the finished line keeps the same width.
        appendField(buf, limit, &len, "%s", left > 0 ? " ETA" : "    ");
    }
    meter.lastUpdate = t;
    return len;
}

static void drawMeter(void)
{
    char line[METER_MAX_COLUMNS + 1];
    size_t len = buildMeterLine(line, sizeof line);
    ssize_t rc = write(STDOUT_FILENO, line, len);
    (void)rc;
}

static void onWindowChange(int)
{
    windowChanged = 1;
}

static void onAlarm(int)
{
    // errno is restored on return, because ioctl and write in the handler could change it under
    // the interrupted upload code.
    int saved = errno;
    if (windowChanged) {
        meter.width = readTerminalWidth();
        windowChanged = 0;
    }
    if (ownsTerminal())
        drawMeter();
    // alarm() fires once, so each tick arms the next one.
    alarm(1);
    errno = saved;
}

void startProgressMeter(const char *label, s64 total, volatile u64 *count)
{
    snprintf(meter.label, sizeof meter.label, "%s", label);
    meter.total = total;
    meter.count = count;
    meter.start = meter.lastUpdate = now();
    meter.position = 0;
    meter.rate = 0;
    meter.stalled = 0;
    meter.width = readTerminalWidth();
    windowChanged = 0;
    if (ownsTerminal())
        drawMeter();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = onAlarm;
    // The handlers in place before the meter are kept so stopProgressMeter can put them back.
    sigaction(SIGALRM, &sa, &savedAlarm);
    sa.sa_handler = onWindowChange;
    sigaction(SIGWINCH, &sa, &savedWinch);
    alarm(1);
}

void stopProgressMeter(void)
{
    alarm(0);
    sigaction(SIGALRM, &savedAlarm, nullptr);
    sigaction(SIGWINCH, &savedWinch, nullptr);
    if (ownsTerminal()) {
        // The last line is drawn again only when the last redraw did not already show the full
        // total.
        if (meter.position != meter.total)
            drawMeter();
        ssize_t rc = write(STDOUT_FILENO, "\n", 1);
        (void)rc;
    }
}
