#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/config/config.h"
#include "agent/proto/protocol.h"
#include "agent/requests/service.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* The string of m, every byte the server sent, as the whole content of
 * <dbdir>/<file>. */
static int writeDbFile(EncMsg *m, const char *field, const char *file, const char *openWhy)
{
    char *text = nullptr;
    u32 len = 0;
    if (encMsgReadStringLen(m, field, &text, &len))
        return 1;
    char path[MAX_PATH_LENGTH];
    int rc = 1;
    if (copyString(path, agentOptions->dbdir, sizeof path) >= sizeof path || appendSlash(path, sizeof path) ||
        appendString(path, file, sizeof path) >= sizeof path) {
        logMessage(0, "path (%s) exceeds max path length (%i)", agentOptions->dbdir, MAX_PATH_LENGTH);
    } else {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            logErrno(0, errno, openWhy, path);
        } else {
            if (writeAll(fd, text, len) != (ssize_t)len)
                logErrno(0, errno, "error writing (%s)", path);
            else
                rc = 0;
            if (close(fd) != 0 && rc == 0) {
                logErrno(0, errno, "error writing (%s)", path);
                rc = 1;
            }
        }
    }
    free(text);
    return rc;
}

int writeServerUrlFile(EncMsg *m)
{
    return writeDbFile(m, "server URL", "serverurl", "Error opening serverurl file (%s)");
}

int writeHostnameFile(EncMsg *m)
{
    return writeDbFile(m, "hostname", "hostname", "Error opening hostname file (%s)");
}

int serverInfoParent(CodeEvent *, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    if (extraDataFromHost(m))
        return 1;
    for (;;) {
        u32 code;
        if (readEncMsgFromPipe(m, p->pipes.parentRead) || encMsgReadUINT32(m, "si code", &code))
            return 1;
        switch (code) {
        case PROT_SERVER_INFO_URL:
            if (writeServerUrlFile(m))
                return 1;
            break;
        case PROT_SERVER_INFO_HOSTNAME:
            if (writeHostnameFile(m))
                return 1;
            break;
        case PROT_SERVER_INFO_END:
            return 0;
        default:
            logMessage(0, "Uknown server info code (0x%.8x)", code);
            break;
        }
    }
}
