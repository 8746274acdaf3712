#include "agent/requests/datarequest.h"

#include <sys/wait.h>

#include "agent/conn/authparent.h"
#include "agent/conn/children.h"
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
    /* Told to end: the connection's end tells it nothing more. */
    prop->childEnding = 1;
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

/* 1 (logged) when the network child had to be killed, or ended otherwise
 * than by finishing its part: then what the parent told it last (the
 * acceptance, say) may never have reached the server. */
static int waitForNetChildGone(ChildPipes *pipes, int pid)
{
    if (pid <= 0)
        return 0;
    waitForChildExit(pid);
    if (!checkChildExitPID(pipes)) {
        logMessage(0, "network child did not give up the socket");
        return 1;
    }
    int status;
    if (childExitStatus(requestChildren, pid, &status) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        if (WIFSIGNALED(status))
            logMessage(0, "network child ended by signal (%d) before it gave up the socket", WTERMSIG(status));
        else
            logMessage(0, "network child failed (status %d) before it gave up the socket", WEXITSTATUS(status));
        return 1;
    }
    return 0;
}

int takeSocketFromNetChild(AgentProp *prop)
{
    ChildPipes *pipes = &prop->pipes;
    const int pid = pipes->pid;
    endNetworkChild(prop, 0);
    int rc = waitForNetChildGone(pipes, pid);
    prop->childEnding = 1;
    pipes->pid = 0;
    return rc;
}

int takeSocketFromNetChildEarly(AgentProp *prop, u32 earlyCode, int *earlySeen)
{
    ChildPipes *pipes = &prop->pipes;
    const int pid = pipes->pid;
    *earlySeen = 0;
    /* The pipes stay open until the child has gone: what it passed up
     * before it ended is read from them first. */
    if (!prop->childEnding && pipes->parentWrite >= 0 && !checkChildExitPID(pipes)) {
        tellChild(pipes, PROT_CLOSE_CHILD);
        prop->childEnding = 1;
    }
    int rc = waitForNetChildGone(pipes, pid);
    /* A child that passed nothing up has left only the end of its pipe. */
    if (pipes->parentRead >= 0 && pollInput(pipes->parentRead, 0) > 0) {
        u32 code = 0;
        int ended = 0;
        if (readCodeFromGoneChild(pipes, &code, &ended) == 0 && !ended && code == earlyCode)
            *earlySeen = 1;
    }
    endNetworkChild(prop, 0);
    prop->childEnding = 1;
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
