// links: fz_agent
/*
 * The agent's configuration file: read (comments and blanks stripped),
 * parsed line by line, completed with defaults and checked, as the
 * daemon loads it at start-up.
 */
#include "agent/config/config.h"
#include "fuzzrig.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemFile file(data, size);
    Buffer *text = nullptr;
    if (readConfigFile(file.path(), &text) == 0) {
        AgentOptions *o = nullptr;
        if (newAgentOptions(&o) == 0) {
            if (parseAgentConfig(o, file.path(), text) == 0 && setDefaultAgentOptions(o) == 0)
                checkRequiredOptions(o);
            freeAgentOptions(o);
        }
    }
    freeConfigBuffer(text);
    return 0;
}
