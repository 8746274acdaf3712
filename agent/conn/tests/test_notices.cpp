#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/conn/notices.h"
#include "logcapture.h"

namespace {

/* Sends a record of n bytes on fd as it stands. */
bool sendRaw(int fd, const void *bytes, size_t n)
{
    return send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)n;
}

ConnNotice noticeOf(int pid, ConnNoticeKind kind)
{
    ConnNotice n;
    memset(&n, 0, sizeof n);
    n.pid = pid;
    n.kind = kind;
    return n;
}

}  // namespace

/*
 * The listener believes a record only from the connection process it
 * names: a process that holds the channel and names a connection, or
 * names itself but is none of the listener's, is logged and not
 * believed, as is a record of another size.  A process forked from the
 * connection process holds no channel.
 */
TEST(ListenerNotices, ARecordSpeaksOnlyForTheConnectionThatSentIt)
{
    int fds[2];
    ASSERT_EQ(0, newListenerNotices(fds));
    const pid_t conn = fork();
    ASSERT_GE(conn, 0);
    if (conn == 0) {
        /* The connection process: it tells, then forks a helper of its
         * own, which finds no channel. */
        close(fds[0]);
        setListenerNotices(fds[1]);
        int rc = tellListener(NOTICE_DEVICE_WORK, "/sbin/e2fsck") == 0 ? 0 : 1;
        const pid_t helper = fork();
        if (helper == 0) {
            const bool none =
                fcntl(fds[1], F_GETFD) == -1 && errno == EBADF && tellListener(NOTICE_AUTHENTICATED, nullptr) == 1;
            _exit(none ? 0 : 1);
        }
        int status = 0;
        if (helper < 0 || waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc |= 2;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(conn, waitpid(conn, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the connection could not tell; 2: its helper held the channel";

    /* This process holds the sending end too: it names the connection,
     * then itself, then sends a scrap. */
    const ConnNotice forged = noticeOf((int)conn, NOTICE_AUTHENTICATED);
    const ConnNotice stranger = noticeOf((int)getpid(), NOTICE_DEVICE_WORK);
    ASSERT_TRUE(sendRaw(fds[1], &forged, sizeof forged));
    ASSERT_TRUE(sendRaw(fds[1], &stranger, sizeof stranger));
    ASSERT_TRUE(sendRaw(fds[1], "scrap", 5));

    LogCapture log;
    auto isConnection = [conn](int pid) { return pid == (int)conn; };
    ConnNotice n;
    ASSERT_EQ(1, takeNotice(fds[0], &n, isConnection));
    EXPECT_EQ((s32)conn, n.pid);
    EXPECT_EQ(NOTICE_DEVICE_WORK, n.kind);
    EXPECT_STREQ("e2fsck", n.program);
    EXPECT_EQ(0u, log.count());
    EXPECT_EQ(0, takeNotice(fds[0], &n, isConnection));
    char text[200];
    snprintf(text, sizeof text, "notice (%d) from process (%d) naming process (%d) ignored", (int)NOTICE_AUTHENTICATED,
             (int)getpid(), (int)conn);
    EXPECT_TRUE(log.contains(text)) << log.last();
    snprintf(text, sizeof text, "notice (%d) from process (%d) ignored: it is no connection process of this agent",
             (int)NOTICE_DEVICE_WORK, (int)getpid());
    EXPECT_TRUE(log.contains(text)) << log.last();
    snprintf(text, sizeof text, "notice from process (%d) ignored: it is not of a notice's size", (int)getpid());
    EXPECT_TRUE(log.contains(text)) << log.last();
    EXPECT_EQ(3u, log.count());
    close(fds[0]);
    close(fds[1]);
}
