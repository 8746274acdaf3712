#include "agent/requests/service.h"

#include "runtime/log.h"

int extraDataFromHost(const EncMsg *m)
{
    if (encMsgAtEnd(m))
        return 0;
    logMessage(0, "received unexpected extra data from host");
    return 1;
}
