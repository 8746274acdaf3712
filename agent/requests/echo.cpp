/*
 * Answers an echo request with an encrypted PROT_ECHO_RESPONSE through the network child; a
 * request with extra data gets no answer and 0.
 */
#include "agent/proto/protocol.h"
#include "agent/requests/service.h"
#include "runtime/process.h"

int echoRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    ev->reader->done = 1;
    if (extraDataFromHost(m))
        return 0;
    setProcTitle("%s", "[echo]");
    return sendEncCodeToChild(p, PROT_ECHO_RESPONSE);
}
