#include "agent/requests/service.h"

#include "agent/conn/authparent.h"
#include "agent/conn/waits.h"
#include "runtime/log.h"

int extraDataFromHost(const EncMsg *m)
{
    if (encMsgAtEnd(m))
        return 0;
    logMessage(0, "received unexpected extra data from host");
    return 1;
}

int takeSocketFromChild(AgentProp *p)
{
    endNetworkChild(p, 0);
    waitForChildExit(p->pipes.pid);
    if (!checkChildExitPID(&p->pipes)) {
        logMessage(0, "network child did not give up the socket");
        return 1;
    }
    return 0;
}

int sendEncCode(AgentProp *p, EncMsg *m, u32 code)
{
    encMsgClear(m);
    int rc = encMsgPutUINT32(m, code) || sendEncMsg(m, p->sockWrite);
    encMsgClear(m);
    return rc;
}
