/*
 * The wrappers of late system calls (compat.h), each run as the kernel
 * has it here and, in the runtime.oldkernel run (VORNAD_TEST_OLD_KERNEL=1),
 * the old way: the same answers, the same refusals of links, the working
 * directory left where it was, and close-on-exec set.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include "tempdir.h"
#include "runtime/compat.h"
#include "runtime/tests/compatswitch.h"

namespace {

bool closeOnExec(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    return fl >= 0 && (fl & FD_CLOEXEC);
}

bool nonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

/* The working directory's identity, to see it is left alone. */
std::pair<dev_t, ino_t> cwdId()
{
    struct stat st;
    EXPECT_EQ(0, stat(".", &st));
    return {st.st_dev, st.st_ino};
}

/* A directory with one file, a link to a file outside it, and a link to a
 * directory outside it; dir is open on it. */
class CompatDir : public ::testing::Test {
protected:
    TempDir d{"compat-test"};
    TempDir outside{"compat-outside"};
    int dir = -1;
    std::pair<dev_t, ino_t> cwd;

    void SetUp() override
    {
        ASSERT_FALSE(d.path.empty());
        ASSERT_FALSE(outside.path.empty());
        ASSERT_EQ(0, close(open((d / "file").c_str(), O_CREAT | O_WRONLY, 0644)));
        ASSERT_EQ(0, close(open((outside / "target").c_str(), O_CREAT | O_WRONLY, 0644)));
        ASSERT_EQ(0, symlink((outside / "target").c_str(), (d / "tofile").c_str()));
        ASSERT_EQ(0, symlink(outside.path.c_str(), (d / "todir").c_str()));
        dir = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        cwd = cwdId();
    }
    void TearDown() override
    {
        EXPECT_EQ(cwd, cwdId());
        close(dir);
    }
};

TEST(Compat, SwitchFollowsTheTestRun)
{
    const char *v = getenv(COMPAT_OLD_KERNEL_ENV);
    EXPECT_EQ(v && strcmp(v, "1") == 0, compatOldKernelForced());
}

TEST_F(CompatDir, OpenMakesAndRefusesAsOpenatDoes)
{
    struct Case {
        const char *name;
        int flags;
        int error;  /* 0: opens */
    } cases[] = {
        {"file", O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0},
        {"new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0},
        {"new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, EEXIST},
        {"tofile", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, EEXIST},
        {"tofile", O_RDONLY | O_NOFOLLOW | O_CLOEXEC, ELOOP},
        {"todir", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, ENOTDIR},
        {"file", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, ENOTDIR},
        {"missing", O_RDONLY | O_CLOEXEC, ENOENT},
        {"..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        errno = 0;
        int fd = compatOpenAt(dir, c.name, c.flags, 0600);
        if (c.error) {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.error, errno);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(closeOnExec(fd));
            close(fd);
        }
    }
    struct stat st;
    ASSERT_EQ(0, stat((d / "new").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0u, (unsigned)st.st_size);
    /* Nothing reached through a link. */
    ASSERT_EQ(0, stat((outside / "target").c_str(), &st));
    EXPECT_EQ(0u, (unsigned)st.st_size);

    if (compatOldKernelForced()) {
        /* Only one entry of the directory held open is named. */
        errno = 0;
        EXPECT_EQ(-1, compatOpenAt(dir, "todir/target", O_RDONLY | O_CLOEXEC, 0));
        EXPECT_EQ(EINVAL, errno);
    }
}

TEST_F(CompatDir, MakeStatChownAndRemoveTheEntryNotWhatALinkNames)
{
    ASSERT_EQ(0, compatMkdirAt(dir, "sub", 0750));
    errno = 0;
    EXPECT_EQ(-1, compatMkdirAt(dir, "sub", 0750));
    EXPECT_EQ(EEXIST, errno);
    ASSERT_EQ(0, compatSymlinkAt("file", dir, "link"));

    struct stat st;
    ASSERT_EQ(0, compatLstatAt(dir, "tofile", &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, compatLstatAt(dir, "sub", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, compatLstatAt(dir, "..", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    /* The link gets the owner, its target keeps its own. */
    ASSERT_EQ(0, compatLchownAt(dir, "tofile", 1234, 1235));
    ASSERT_EQ(0, lstat((d / "tofile").c_str(), &st));
    EXPECT_EQ(1234u, st.st_uid);
    ASSERT_EQ(0, stat((outside / "target").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);

    /* Removing a link to a directory removes the link. */
    ASSERT_EQ(0, compatUnlinkAt(dir, "todir", 0));
    EXPECT_EQ(0, access(outside.path.c_str(), F_OK));
    errno = 0;
    EXPECT_EQ(-1, compatUnlinkAt(dir, "sub", 0));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(0, compatUnlinkAt(dir, "sub", AT_REMOVEDIR));
    EXPECT_EQ(0, compatUnlinkAt(dir, "link", 0));
    errno = 0;
    EXPECT_EQ(-1, compatUnlinkAt(dir, "link", 0));
    EXPECT_EQ(ENOENT, errno);
}

/* Nodes are made with their whole mode whatever the umask, and never
 * opened: a FIFO with no writer would block an open. */
TEST_F(CompatDir, NodesGetTheirModeAtOnce)
{
    const mode_t old = umask(077);
    struct Case {
        const char *name;
        mode_t mode;
        dev_t dev;
    } cases[] = {
        {"fifo", S_IFIFO | 0666, 0},
        {"sticky", S_IFIFO | 01640, 0},
        {"null", S_IFCHR | 0666, makedev(1, 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, compatMknodAt(dir, c.name, c.mode, c.dev));
        struct stat st;
        ASSERT_EQ(0, lstat((d / c.name).c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode);
        EXPECT_EQ(c.dev, st.st_rdev);
    }
    EXPECT_EQ(077u, umask(old));
    errno = 0;
    EXPECT_EQ(-1, compatMknodAt(dir, "tofile", S_IFIFO | 0600, 0));
    EXPECT_EQ(EEXIST, errno);
}

TEST_F(CompatDir, TimesOfTheOpenFileAndOfANodeByName)
{
    const struct timespec t[2] = {{1100000000, 0}, {1200000000, 0}};
    int fd = compatOpenAt(dir, "file", O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, compatFutimens(fd, t));
    close(fd);
    struct stat st;
    ASSERT_EQ(0, stat((d / "file").c_str(), &st));
    EXPECT_EQ(1100000000, st.st_atime);
    EXPECT_EQ(1200000000, st.st_mtime);

    /* By name, the link itself, never its target; before 2.6.22 not at
     * all. */
    ASSERT_EQ(0, stat((outside / "target").c_str(), &st));
    const time_t targetTime = st.st_mtime;
    errno = 0;
    int rc = compatLutimesAt(dir, "tofile", t);
    if (compatOldKernelForced()) {
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(ENOSYS, errno);
    } else {
        EXPECT_EQ(0, rc);
        ASSERT_EQ(0, lstat((d / "tofile").c_str(), &st));
        EXPECT_EQ(1200000000, st.st_mtime);
    }
    ASSERT_EQ(0, stat((outside / "target").c_str(), &st));
    EXPECT_EQ(targetTime, st.st_mtime);
}

/* The old way leaves the working directory for the call's directory and
 * comes back; when it cannot come back (its directory made unsearchable
 * meanwhile), the call fails and the process is at "/", never left in the
 * call's directory.  In a child that is no longer root (root searches
 * anything): its working directory is closed to it while its open waits
 * for a writer of a FIFO in the call's directory. */
TEST_F(CompatDir, AWayBackThatFailsEndsAtTheRoot)
{
    if (!compatOldKernelForced())
        GTEST_SKIP() << "only the old way moves the working directory";
    TempDir start{"compat-start"};
    ASSERT_FALSE(start.path.empty());
    ASSERT_EQ(0, chmod(start.path.c_str(), 0755));
    ASSERT_EQ(0, chmod(d.path.c_str(), 0755));
    ASSERT_EQ(0, mkfifo((d / "fifo").c_str(), 0666));
    ASSERT_EQ(0, chmod((d / "fifo").c_str(), 0666));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(start.path.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        errno = 0;
        int fd = compatOpenAt(dir, "fifo", O_RDONLY | O_CLOEXEC, 0);
        if (fd != -1 || errno != EIO)
            _exit(11);
        struct stat here, root;
        if (stat(".", &here) != 0 || stat("/", &root) != 0)
            _exit(12);
        _exit(here.st_dev == root.st_dev && here.st_ino == root.st_ino ? 0 : 13);
    }
    /* In the call's directory: its open waits for the writer. */
    const std::string cwdLink = "/proc/" + std::to_string(pid) + "/cwd";
    bool inside = false;
    for (int i = 0; i < 6000 && !inside; i++) {
        char target[4096];
        ssize_t n = readlink(cwdLink.c_str(), target, sizeof target - 1);
        inside = n > 0 && std::string(target, (size_t)n) == d.path;
        if (!inside)
            poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(inside);
    EXPECT_EQ(0, chmod(start.path.c_str(), 0700));
    int writer = -1;
    for (int i = 0; i < 6000 && inside && writer < 0; i++) {
        writer = open((d / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            poll(nullptr, 0, 10);
    }
    if (writer >= 0)
        close(writer);
    else
        kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(CompatDir, GatheredWriteLandsAtItsOffset)
{
    int fd = compatOpenAt(dir, "file", O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    char a[] = "first ", b[] = "second ", c[] = "third";
    struct iovec v[3] = {{a, 6}, {b, 7}, {c, 5}};
    for (off_t at : {(off_t)4096, (off_t)10}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(18, compatPwritev(fd, v, 3, at));
        char back[18];
        ASSERT_EQ(18, pread(fd, back, sizeof back, at));
        EXPECT_EQ("first second third", std::string(back, sizeof back));
    }
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(4096 + 18, st.st_size);
    close(fd);
}

TEST(Compat, DescriptorsAreCloseOnExecWithTheirFlags)
{
    int p[2];
    ASSERT_EQ(0, compatPipeCloexec(p));
    EXPECT_TRUE(closeOnExec(p[0]) && closeOnExec(p[1]));
    EXPECT_FALSE(nonBlocking(p[0]) || nonBlocking(p[1]));

    int s[2];
    ASSERT_EQ(0, compatSocketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s));
    EXPECT_TRUE(closeOnExec(s[0]) && closeOnExec(s[1]));
    EXPECT_TRUE(nonBlocking(s[0]) && nonBlocking(s[1]));
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(0, getsockopt(s[0], SOL_SOCKET, SO_TYPE, &type, &len));
    EXPECT_EQ(SOCK_SEQPACKET, type);

    int l = compatSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    EXPECT_TRUE(closeOnExec(l));
    EXPECT_FALSE(nonBlocking(l));
    int plain = compatSocket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(closeOnExec(plain));
    close(plain);

    /* A connection accepted on a listener bound in the abstract space. */
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::string name = "vornad-compat-" + std::to_string(getpid());
    memcpy(a.sun_path + 1, name.data(), name.size());
    const socklen_t alen = (socklen_t)(sizeof a.sun_family + 1 + name.size());
    ASSERT_EQ(0, bind(l, (struct sockaddr *)&a, alen));
    ASSERT_EQ(0, listen(l, 1));
    int c = compatSocket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(c, (struct sockaddr *)&a, alen));
    int accepted = compatAcceptCloexec(l, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(closeOnExec(accepted));

    int dup = compatDupCloexec(p[0]);
    ASSERT_GE(dup, 0);
    EXPECT_TRUE(closeOnExec(dup));
    for (int fd : {p[0], p[1], s[0], s[1], l, c, accepted, dup})
        close(fd);
}

/* The exit of a child is seen without reaping it: its status stays for
 * waitpid. */
TEST(Compat, ChildExitSeenWithoutReaping)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char b;
        close(p[1]);
        _exit(read(p[0], &b, 1) == 0 ? 7 : 8);
    }
    close(p[0]);
    EXPECT_EQ(0, compatChildExited(pid));
    close(p[1]);
    /* Its exit comes soon after the pipe closes: looked for at most a
     * minute, so that a loaded machine cannot fail it. */
    int exited = 0;
    for (int i = 0; i < 6000 && (exited = compatChildExited(pid)) == 0; i++)
        poll(nullptr, 0, 10);
    EXPECT_EQ(1, exited);
    EXPECT_EQ(1, compatChildExited(pid));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));

    /* Reaped, or never ours: it cannot be told. */
    errno = 0;
    EXPECT_EQ(-1, compatChildExited(pid));
    EXPECT_EQ(ECHILD, errno);
    errno = 0;
    EXPECT_EQ(-1, compatChildExited(getppid()));
    EXPECT_EQ(ECHILD, errno);
}

}  // namespace
