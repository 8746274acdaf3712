#include "agent/conn/notices.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/text.h"

static int noticeFd = -1;

void setListenerNotices(int fd)
{
    noticeFd = fd;
}

int tellListener(ConnNoticeKind kind, const char *program)
{
    if (noticeFd < 0)
        return 1;
    ConnNotice n;
    memset(&n, 0, sizeof n);
    n.pid = (s32)getpid();
    n.kind = (s32)kind;
    if (program) {
        const char *slash = strrchr(program, '/');
        copyString(n.program, slash ? slash + 1 : program, sizeof n.program);
    }
    ssize_t w;
    do {
        w = write(noticeFd, &n, sizeof n);
    } while (w < 0 && errno == EINTR);
    if (w != (ssize_t)sizeof n) {
        logDebug(0, "could not tell the listener (%d)", (int)kind);
        return 1;
    }
    return 0;
}

void tellListenerDeviceWork(const char *program, int begun)
{
    tellListener(begun ? NOTICE_DEVICE_WORK : NOTICE_DEVICE_DONE, program);
}

int readNotice(int fd, ConnNotice *notice)
{
    ssize_t r;
    do {
        r = read(fd, notice, sizeof *notice);
    } while (r < 0 && errno == EINTR);
    if (r != (ssize_t)sizeof *notice)
        return 0;
    notice->program[sizeof notice->program - 1] = '\0';
    return 1;
}
