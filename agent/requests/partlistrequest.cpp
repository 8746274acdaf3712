#include "agent/config/config.h"
#include "agent/machine/partlist.h"
#include "agent/proto/protocol.h"
#include "agent/requests/service.h"
#include "runtime/log.h"

#include <stdlib.h>

/* Servers above this protocol version get targetPath, parentName and
 * canBackUp too. */
#define PART_LIST_FULL_VERSION 0x00010005u

int hrpPartListRequest(AgentProp *p, EncMsg *m)
{
    logDebug(0, "listing disks and partitions");
    PartListEntry *list = nullptr;
    u32 count = 0;
    if (listPartitions(&list, &count, agentOptions->diskaspartition))
        return 1;
    const bool full = p->remoteVersion > PART_LIST_FULL_VERSION;
    encMsgClear(m);
    int rc = encMsgPutUINT32(m, PROT_PART_LIST_RESPONSE) || encMsgPutUINT32(m, count);
    for (u32 i = 0; i < count && !rc; i++) {
        const PartListEntry &e = list[i];
        rc = encMsgPutString(m, e.devicePath) || encMsgPutUINT8(m, e.wholeDisk) || encMsgPutUINT8(m, e.mounted) ||
             encMsgPutUINT32(m, e.major) || encMsgPutUINT32(m, e.minor) || encMsgPutUINT32(m, e.sizeKB) ||
             encMsgPutUINT32(m, e.type);
        if (!rc && full) {
            logDebug(1, "found device file (%s) -> (%s)", e.devicePath, e.targetPath);
            rc = encMsgPutString(m, e.targetPath) || encMsgPutString(m, e.parentName) ||
                 encMsgPutUINT8(m, e.canBackUp);
        }
    }
    free(list);
    if (!rc && !encMsgFits(m)) {
        logMessage(0, "partition list of (%u) entries does not fit one message", count);
        rc = 1;
    }
    if (!rc)
        rc = sendEncMsgToChild(m, &p->pipes);
    encMsgClear(m);
    return rc;
}

int partListRequestHandler(CodeEvent *, EncMsg *m, void *userData)
{
    return hrpPartListRequest((AgentProp *)userData, m);
}
