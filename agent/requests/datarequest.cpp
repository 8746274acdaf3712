#include "agent/requests/datarequest.h"

#include "agent/conn/requesttable.h"
#include "agent/conn/waits.h"
#include "agent/proto/protocol.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

int refuseDataRequest(AgentProp *prop, const char *why)
{
    logMessage(0, "%s", why);
    tellChild(&prop->pipes, PROT_REQUEST_INVALID_CLOSING);
    return 1;
}

int acceptDataRequest(AgentProp *prop, const char *acceptLine, const char *title)
{
    if (sendEncCodeToChild(prop, PROT_REQUEST_OK))
        return 1;
    logMessage(2, "%s", acceptLine);
    setProcTitle("%s", title);
    return 0;
}

int takeSocketFromNetChild(AgentProp *prop)
{
    return takeSocketFromNetChildEarly(prop, 0, nullptr);
}

int takeSocketFromNetChildEarly(AgentProp *prop, u32 earlyCode, int *earlySeen)
{
    ChildPipes *pipes = &prop->pipes;
    int rc = 0;
    if (earlySeen)
        *earlySeen = 0;
    if (pipes->pid > 0 && !checkChildExitPID(pipes)) {
        if (tellChild(pipes, PROT_CLOSE_CHILD))
            rc = 1;
        waitForChildExit(pipes->pid);
    }
    /* What the child passed up before it ended is in the pipe: the stream's
     * first code, taken off the socket early, or nothing. */
    if (earlySeen && pipes->parentRead >= 0 && pollInput(pipes->parentRead, 0) > 0) {
        u32 code = 0;
        if (readCodeFromChild(pipes, &code) == 0 && code == earlyCode)
            *earlySeen = 1;
    }
    prop->childEnding = 1;
    closeFd(pipes->parentWrite, "write fd of pipe parent writes to");
    closeFd(pipes->parentRead, "read fd of pipe parent reads from");
    pipes->parentWrite = -1;
    pipes->parentRead = -1;
    pipes->pid = 0;
    return rc;
}

int endDataRequest(CodeEvent *ev, AgentProp *prop, int failed, u32 endCode, const char *failLine,
                   int errorClosing)
{
    releaseAgentLock(prop);
    if (!failed) {
        sendCode(prop->sockWrite, endCode);
    } else {
        if (failLine)
            logMessage(0, "%s", failLine);
        if (errorClosing)
            sendCode(prop->sockWrite, PROT_ERROR_CLOSING);
    }
    ev->reader->done = 1;
    return failed ? 1 : 0;
}
