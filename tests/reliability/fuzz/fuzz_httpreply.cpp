// links: fz_setup
/*
 * The setup tool's replies from the module build service: the status
 * line, a redirect's Location, and a module sent as an attachment (its
 * file name and Content-Length), saved into a scratch module directory.
 *
 * A reply the tool refuses ends the tool (exit status 1): that is its
 * designed answer, so the target links with exit wrapped and returns to
 * the next input instead.  Its run therefore goes without leak checks
 * (scripts/fuzz): what the refused paths leave is freed by the exit.
 */
#include <setjmp.h>

#include "fuzzrig.h"
#include "setup/httpreply.h"
#include "setup/options.h"

static jmp_buf refused;
static bool parsing;
static std::string moduleDir;

extern "C" void __real_exit(int status);
extern "C" void __wrap_exit(int status)
{
    if (parsing)
        longjmp(refused, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    moduleDir = fuzzScratchDir("httpreply") + "/modules";
    snprintf(setupOptions.moduleDir, sizeof setupOptions.moduleDir, "%s", moduleDir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* As received: the bytes and a NUL after them. */
    std::string reply((const char *)data, size);
    static char *text;
    text = nullptr;
    parsing = true;
    if (setjmp(refused) == 0)
        parseHttpReply(reply.c_str(), size, &text);
    parsing = false;
    free(text);
    return 0;
}
