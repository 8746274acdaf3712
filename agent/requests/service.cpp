/*
 * Helpers for the service requests: one refuses a request that has bytes left over, and one sends
 * an encrypted message whose only payload is a code.
 */
#include "agent/requests/service.h"

#include "runtime/log.h"

int extraDataFromHost(const EncMsg *m)
{
    if (encMsgAtEnd(m))
        return 0;
    logMessage(0, "received unexpected extra data from host");
    return 1;
}

int sendEncCode(AgentProp *p, EncMsg *m, u32 code)
{
    encMsgClear(m);
    // The || chain stops at the first failure, so a code that could not be put is never sent. The
    // message is cleared on both sides, so it starts empty and holds no leftover code for the
    // caller's next use of m.
    int rc = encMsgPutUINT32(m, code) || sendEncMsg(m, p->sockWrite);
    encMsgClear(m);
    return rc;
}
