/*
 * The runtime's process-wide settings kept for the holder's life: code
 * under test that sets them as a program does (the connection process its
 * pipe read and write time-outs, say), or a rig that sets them for its
 * own run, leaves them as they were when the holder goes.
 */
#ifndef TESTS_SUPPORT_RUNTIMESETTINGS_H
#define TESTS_SUPPORT_RUNTIMESETTINGS_H

#include "runtime/log.h"
#include "runtime/net.h"

struct RuntimeSettings {
    const int debugLevel = getDebugLevel();
    const int netTimeout = getNetTimeout();
    const int pipeReadTimeout = getPipeReadTimeout();
    const int writeTimeout = getWriteTimeout();
    const volatile sig_atomic_t *const interruptFlag = getInterruptFlag();
    const LogSink sink = getLogSink();

    RuntimeSettings() = default;
    ~RuntimeSettings()
    {
        setDebugLevel(debugLevel);
        setNetTimeout(netTimeout);
        setPipeReadTimeout(pipeReadTimeout);
        setWriteTimeout(writeTimeout);
        setInterruptFlag(interruptFlag);
        setLogSink(sink);
    }
    RuntimeSettings(const RuntimeSettings &) = delete;
    RuntimeSettings &operator=(const RuntimeSettings &) = delete;
};

#endif
