/*
 * The runtime's process-wide settings in the state check of every test
 * program (statecheck.h): the debug level, the network, pipe read and
 * write time-outs, the interrupt flag, the log sink.
 */
#include "runtime/log.h"
#include "runtime/net.h"
#include "statecheck.h"

void addRuntimeSettings(void)
{
    addStateSetting("the debug level", getDebugLevel, setDebugLevel);
    addStateSetting("the network time-out", getNetTimeout, setNetTimeout);
    addStateSetting("the pipe read time-out", getPipeReadTimeout, setPipeReadTimeout);
    addStateSetting("the write time-out", getWriteTimeout, setWriteTimeout);
    addStateSetting("the interrupt flag", getInterruptFlag, setInterruptFlag);
    addStateSetting("the log sink", getLogSink, setLogSink);
}
