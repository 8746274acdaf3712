/*
 * The upload meter: its number formats, its lines on real terminals
 * (ptys) of two widths, its time fields under a test clock, and silence
 * when standard output is no terminal of ours.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "setup/meter.h"

namespace {

TEST(Meter, SizesAndRatesScaleBy1024UpToTera)
{
    struct Case {
        long long value;
        const char *size, *rate;
    } cases[] = {
        {0, "   0  ", "  0.0KB"},
        {1023, "1023  ", "  1.0KB"},
        {9999, "9999  ", "  9.8KB"},
        {10000, "  10KB", "  9.8KB"},
        {10000000, "9766KB", "  9.5MB"},
        {1LL << 40, "1024GB", "  1.0TB"},
        {1LL << 50, "1024TB", "1024.0TB"},
        {1LL << 55, "32768TB", "32768.0TB"},
    };
    for (const Case &c : cases) {
        char buf[64];
        formatSize(buf, sizeof buf, c.value);
        EXPECT_STREQ(c.size, buf) << c.value;
        formatRate(buf, sizeof buf, c.value);
        EXPECT_STREQ(c.rate, buf) << c.value;
    }
}

/* What a child whose standard output is a pty of the given columns
 * writes when it runs a meter that ends half way. */
std::string meterOnTerminal(unsigned short columns)
{
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    ws.ws_col = columns;
    ws.ws_row = 24;
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        volatile u64 count = 0;
        startProgressMeter("uploading kernel package", 1000, &count);
        count = 500;
        stopProgressMeter();
        _exit(0);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, (size_t)n);
    close(master);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST(Meter, LinesFillTheTerminalToItsLastColumnButOne)
{
    struct Case {
        unsigned short columns;
        size_t width;   /* columns + 1, at most 513 */
    } cases[] = {{200, 201}, {600, 513}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.columns);
        std::string out = meterOnTerminal(c.columns);
        /* The line at start, the line at stop, and the newline (a pty
         * writes it as CR LF). */
        size_t line = c.width - 1;
        ASSERT_EQ(2 * line + 2, out.size()) << out;
        std::string first = out.substr(0, line), last = out.substr(line, line);
        EXPECT_EQ(0u, first.find("\ruploading kernel package   "));
        EXPECT_EQ('\r', last[0]);
        /* The label field is width - 35 characters, "\r" included. */
        EXPECT_EQ("  50% ", last.substr(c.width - 35, 6));
        EXPECT_EQ("   0% ", first.substr(c.width - 35, 6));
        EXPECT_EQ("\r\n", out.substr(2 * line));
    }
}

TEST(Meter, NothingIsDrawnIntoAPipe)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    volatile u64 count = 0;
    startProgressMeter("label", 100, &count);
    count = 50;
    stopProgressMeter();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[1]);
    char buf[16];
    EXPECT_EQ(0, read(p[0], buf, sizeof buf));
    close(p[0]);
}

time_t fakeNow;
time_t fakeClock(void)
{
    return fakeNow;
}

TEST(Meter, TimeFieldsFollowTheRateAndStalls)
{
    setMeterClock(fakeClock);
    volatile u64 count = 0;
    char line[600];

    /* No rate yet: no estimate. */
    fakeNow = 1000;
    startProgressMeter("label", 1000, &count);
    size_t len = buildMeterLine(line, sizeof line);
    EXPECT_EQ(80u, len);   /* not a terminal: 80 columns */
    EXPECT_EQ("  --:-- ETA", std::string(line + len - 11)) << line;

    /* 100 bytes a second, 900 left. */
    fakeNow = 1001;
    count = 100;
    len = buildMeterLine(line, sizeof line);
    EXPECT_EQ("  10%  100     0.1KB/s   00:09 ETA", std::string(line + len - 34)) << line;

    /* Four seconds without progress count as slow, the fifth as a stall. */
    for (int i = 0; i < 4; i++) {
        fakeNow++;
        len = buildMeterLine(line, sizeof line);
        EXPECT_EQ(std::string::npos, std::string(line).find("stalled")) << i;
    }
    fakeNow++;
    len = buildMeterLine(line, sizeof line);
    EXPECT_EQ("- stalled -", std::string(line + len - 11));

    /* Done after an hour and a bit: the average over the whole upload. */
    fakeNow = 1000 + 3725;
    count = 1000;
    len = buildMeterLine(line, sizeof line);
    EXPECT_EQ(80u, len);
    EXPECT_EQ(" 100% 1000     0.0KB/s 1:02:05    ", std::string(line + len - 34)) << line;

    stopProgressMeter();
    setMeterClock(nullptr);
}

}  // namespace
