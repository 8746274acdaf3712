#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logcapture.h"
#include "tempdir.h"
#include "runtime/compat.h"
#include "runtime/files.h"

namespace {

void writeText(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string readText(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    int c;
    while ((c = fgetc(f)) != EOF)
        s += (char)c;
    fclose(f);
    return s;
}

/* What fn writes on standard output. */
template <typename F>
std::string stdoutOf(F fn)
{
    fflush(stdout);
    char t[] = "/tmp/files-stdout.XXXXXX";
    int tmp = mkstemp(t);
    unlink(t);
    int saved = dup(1);
    dup2(tmp, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string s;
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(tmp);
    return s;
}

mode_t modeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(Strings, CopyAndAppendReportCutting)
{
    char dst[16];
    EXPECT_EQ(20u, copyString(dst, "abcdefghijklmnopqrst", sizeof dst));
    EXPECT_STREQ("abcdefghijklmno", dst);
    EXPECT_EQ(3u, copyString(dst, "xyz", sizeof dst));
    EXPECT_STREQ("xyz", dst);

    EXPECT_EQ(13u, appendString(dst, "0123456789", sizeof dst));
    EXPECT_STREQ("xyz0123456789", dst);
    EXPECT_EQ(18u, appendString(dst, "ABCDE", sizeof dst));
    EXPECT_STREQ("xyz0123456789AB", dst);
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(4u + 2u, appendString(unterminated, "xy", sizeof unterminated));
    EXPECT_EQ(0, memcmp(unterminated, "abcd", 4));

    char line[] = "text\r\n\n\r";
    stripLineEnd(line);
    EXPECT_STREQ("text", line);

    char path[8] = "/a/b";
    EXPECT_EQ(0, appendSlash(path, sizeof path));
    EXPECT_STREQ("/a/b/", path);
    EXPECT_EQ(0, appendSlash(path, sizeof path));
    EXPECT_STREQ("/a/b/", path);
    char empty[2] = "";
    EXPECT_EQ(0, appendSlash(empty, sizeof empty));
    EXPECT_STREQ("/", empty);
    char full[4] = "abc";
    EXPECT_EQ(1, appendSlash(full, sizeof full));
    EXPECT_STREQ("abc", full);
}

TEST(Strings, ConfigTokenizer)
{
    struct Case {
        const char *line;
        std::vector<std::string> tokens;   /* every token until a null cursor */
    };
    const Case cases[] = {
        {"cachedir /x", {"cachedir", "/x"}},
        {"cachedir=/x", {"cachedir", "/x"}},
        {"cachedir = /x", {"cachedir", "/x"}},
        {"cachedir  =  /x  ", {"cachedir", "/x", ""}},
        {"a\tb\r", {"a", "b", ""}},
        {"key", {"key"}},
        {"=v", {"", "v"}},
        {"a==b", {"a", "", "b"}},
        {"a = = b", {"a", "", "b"}},
        {"confdir /a /b", {"confdir", "/a", "/b"}},
    };
    for (const Case &c : cases) {
        std::string copy(c.line);
        char *cursor = &copy[0];
        std::vector<std::string> got;
        char *t;
        while ((t = nextConfigToken(&cursor)) != nullptr) {
            got.push_back(t);
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(c.tokens, got) << c.line;
    }
    char *none = nullptr;
    EXPECT_EQ(nullptr, nextConfigToken(&none));
}

TEST(Strings, DevicePathToName)
{
    struct Case {
        const char *path;
        size_t size;
        const char *name;      /* null: refused */
        const char *message;   /* for a refusal */
    };
    const Case cases[] = {
        {"/dev/sda1", 64, "sda1", nullptr},
        {"/dev/mapper/vg-lv", 64, "mapper-vg-lv", nullptr},
        {"/dev/cciss/c0d0p1", 64, "cciss-c0d0p1", nullptr},
        {"/dev/", 64, nullptr, "device path (/dev/) invalid, no file name specified"},
        {"/tmp/x", 64, nullptr, "device path (/tmp/x) invalid, must begin with (/dev/)"},
        {"sda1", 64, nullptr, "device path (sda1) invalid, must begin with (/dev/)"},
        {"/dev/sda1", 9, nullptr, "device path (/dev/sda1) too long"},
        {"/dev/sda1", 10, "sda1", nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        char dst[64] = "unchanged";
        int rc = devicePathToName(c.path, dst, c.size);
        if (c.name) {
            EXPECT_EQ(0, rc) << c.path;
            EXPECT_STREQ(c.name, dst);
            EXPECT_EQ(0u, log.count());
        } else {
            EXPECT_EQ(1, rc) << c.path;
            EXPECT_EQ(c.message, log.only());
        }
    }
}

TEST(Strings, HexOutput)
{
    std::vector<u8> bytes(41);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (u8)(i * 7);
    std::string out = stdoutOf([&] { hexDump(bytes.data(), 41, "Session Key"); });
    std::string want = "\nSession Key (41 bytes):\n";
    for (size_t i = 0; i < 41; i++) {
        char b[4];
        snprintf(b, sizeof b, "%02x ", bytes[i]);
        want += b;
        if ((i + 1) % 20 == 0)
            want += "\n";
    }
    want += "\n";
    EXPECT_EQ(want, out);

    const u8 md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    char text[64] = "sum=";
    md5ToHex(md5, text);
    EXPECT_STREQ("sum=900150983cd24fb0d6963f7d28e17f72", text);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", stdoutOf([&] { printMD5(md5); }));

    long usec = -1;
    EXPECT_EQ(0, getLocalTime(&usec));
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
}

TEST(Files, ReadFileToBuffer)
{
    TempDir d("files-test");
    std::string content(100000, 'x');
    content[99999] = 'y';
    writeText(d / "big", content);
    writeText(d / "empty", "");

    u8 *buf = nullptr;
    u32 len = 0;
    ASSERT_EQ(0, readFileToBuffer((d / "big").c_str(), &buf, &len));
    EXPECT_EQ(content.size(), len);
    EXPECT_EQ(content, std::string((char *)buf, len));
    free(buf);

    ASSERT_EQ(0, readFileToBuffer((d / "empty").c_str(), &buf, &len));
    EXPECT_EQ(0u, len);
    free(buf);

    struct Bad {
        std::string path;
        std::string message;
    };
    const Bad bad[] = {
        {d.path, d.path + " is not a regular file"},
        {d / "missing", d / "missing not found"},
        {d / "big/below", "failed to stat " + (d / "big/below") + ": Not a directory (20)"},
    };
    for (const Bad &b : bad) {
        LogCapture log;
        buf = nullptr;
        EXPECT_EQ(1, readFileToBuffer(b.path.c_str(), &buf, &len));
        EXPECT_EQ(b.message, log.only());
        free(buf);
    }
}

TEST(Files, Md5OfTheRestOfAFile)
{
    TempDir d("files-test");
    writeText(d / "f", "skipabc");
    int fd = open((d / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, lseek(fd, 4, SEEK_SET));
    u8 md5[16];
    /* a chunk smaller than the data makes it read in pieces */
    ASSERT_EQ(0, md5File(fd, md5, 2));
    char text[33] = "";
    md5ToHex(md5, text);
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", text);
    close(fd);

    LogCapture log;
    int dir = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(1, md5File(dir, md5, 64));
    EXPECT_EQ("error reading file when computing MD5 sum: Is a directory (21)", log.only());
    close(dir);
}

TEST(Files, MakeParentDirs)
{
    TempDir d("files-test");
    umask(022);
    std::string deep = d / "a/b/c";
    ASSERT_EQ(0, makeParentDirs(deep.c_str(), 0750));
    EXPECT_EQ(0750u, modeOf(d / "a"));
    EXPECT_EQ(0750u, modeOf(deep));
    EXPECT_EQ(0, makeParentDirs(deep.c_str(), 0700));

    writeText(d / "file", "x");
    LogCapture log;
    EXPECT_EQ(1, makeParentDirs((d / "file/sub").c_str(), 0700));
    EXPECT_EQ("Element in path is not a directory (" + (d / "file") + ")", log.only());
}

TEST(Files, MakePathKeepsTheWorkingDirectory)
{
    TempDir d("files-test");
    umask(022);
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));

    /* missing parents get the parent mode, the directory its own */
    std::string deep = d / "x/y/z";
    ASSERT_EQ(0, makePath(deep.c_str(), 0755, 0700));
    EXPECT_EQ(0700u, modeOf(d / "x"));
    EXPECT_EQ(0700u, modeOf(d / "x/y"));
    EXPECT_EQ(0755u, modeOf(deep));

    ASSERT_EQ(0, makePath((d / "plain").c_str(), 0711, 0700));
    EXPECT_EQ(0711u, modeOf(d / "plain"));
    EXPECT_EQ(0, makePath("", 0700, 0700));

    LogCapture log;
    EXPECT_EQ(1, makePath(deep.c_str(), 0755, 0700));   /* exists already */
    EXPECT_EQ(0u, log.count());

    writeText(d / "file", "x");
    EXPECT_EQ(1, makePath((d / "file/a/b").c_str(), 0755, 0700));   /* ENOTDIR */
    EXPECT_EQ(0u, log.count());
    EXPECT_EQ(1, makePath("relative-missing/a", 0755, 0700));   /* ENOENT, relative */
    EXPECT_EQ(0u, log.count());
    /* a walk that fails half-way (nothing can be made in /proc) */
    EXPECT_EQ(1, makePath("/proc/kelvane-none/x", 0755, 0700));
    EXPECT_EQ("Failed to make parent directory (kelvane-none): No such file or directory (2)", log.only());

    char after[4096];
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
}

TEST(Files, OpenInDirAndRemove)
{
    TempDir d("files-test");
    std::string dir = d.path + "/";
    int fd = -1;
    ASSERT_EQ(0, openInDir(&fd, dir.c_str(), "made", O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, closeFd(fd, "made"));
    EXPECT_EQ(0, access((d / "made").c_str(), F_OK));

    LogCapture log;
    std::string longName(MAX_PATH_LENGTH, 'n');
    EXPECT_EQ(1, openInDir(&fd, dir.c_str(), longName.c_str(), O_RDONLY, 0));
    /* the line is cut by the logger before the end of the path */
    EXPECT_EQ(0u, log.only().find("path (" + dir + "nnn"));
    log.clear();
    EXPECT_EQ(1, openInDir(&fd, dir.c_str(), "absent", O_RDONLY, 0));
    EXPECT_EQ("failed to open(" + dir + "absent): No such file or directory (2)", log.only());

    log.clear();
    ASSERT_EQ(0, openInDir(&fd, dir.c_str(), "made", O_RDONLY, 0));
    EXPECT_EQ(0, removeFile((d / "made").c_str(), fd));
    EXPECT_NE(0, access((d / "made").c_str(), F_OK));
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));   /* closed */
    EXPECT_EQ(0, removeFile((d / "made").c_str(), -1));   /* gone already */
    EXPECT_EQ(0u, log.count());
    EXPECT_EQ(-1, unlinkPath((d / "made").c_str()));
}

TEST(Files, CreateFileMakesAPrivateRegularFile)
{
    TempDir d("files-test");
    umask(0);
    std::string path = d / "vornad.lock";
    int fd = -1;
    ASSERT_EQ(0, createFile(path.c_str(), &fd));
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    umask(022);

    /* an existing lock file is opened as it is, never truncated */
    writeText(path, "keep");
    ASSERT_EQ(0, createFile(path.c_str(), &fd));
    close(fd);
    EXPECT_EQ("keep", readText(path));
}

TEST(Files, CreateFileRefusesWhatIsNotARegularFile)
{
    TempDir d("files-test");
    std::string target = d / "precious";
    writeText(target, "precious data");
    chmod(target.c_str(), 0644);

    std::string link = d / "link.lock";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    std::string dangling = d / "dangling.lock";
    ASSERT_EQ(0, symlink((d / "created-through-link").c_str(), dangling.c_str()));
    std::string fifo = d / "fifo.lock";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string dir = d / "dir.lock";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {link, "failed to open(" + link + "): Too many levels of symbolic links (40)"},
        {dangling, "failed to open(" + dangling + "): Too many levels of symbolic links (40)"},
        {fifo, fifo + " is not a regular file"},
        {dir, "failed to open(" + dir + "): Is a directory (21)"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        int fd = -1;
        EXPECT_EQ(1, createFile(c.path.c_str(), &fd)) << c.path;
        EXPECT_EQ(c.message, log.only());
    }
    EXPECT_EQ("precious data", readText(target));
    EXPECT_EQ(0644u, modeOf(target));
    EXPECT_NE(0, access((d / "created-through-link").c_str(), F_OK));
}

namespace {

/* Runs fn in a forked child, in a mount namespace of its own when
 * privateMounts (what it mounts vanishes with it): fn's verdict, "" when
 * all went as it should, or why the child failed. */
std::string verdictOfChild(const std::function<std::string()> &fn, bool privateMounts)
{
    int p[2];
    if (pipe(p) != 0)
        return "no pipe";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string v;
        if (privateMounts && (unshare(CLONE_NEWNS) != 0 ||
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            v = std::string("no mount namespace of its own: ") + strerror(errno);
        else
            v = fn();
        _exit(write(p[1], v.data(), v.size()) == (ssize_t)v.size() ? 0 : 3);
    }
    close(p[1]);
    std::string v;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        v.append(buf, (size_t)n);
    close(p[0]);
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: " + v;
    return v;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string canonical(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "<unresolved " + path + ">";
    free(r);
    return s;
}

/* Under d: a tree "top" to remove, with a directory whose name holds a
 * blank, a fifo and a regular file, and "outside", which nothing may
 * touch. */
bool makeRemovalFixture(const TempDir &d)
{
    return 0 == system(("cd '" + d.path + "' && mkdir -p 'top/a/b' 'top/x/y' 'top/with blank/m' outside/keep && " +
                         "echo kept > outside/keep/f && echo 'outside file' > outside/file && " +
                         "touch top/a/b/f top/a/g top/x/y/z top/file 'top/with blank/m/under' && mkfifo top/a/fifo")
                           .c_str());
}

/* Something a command still running does meanwhile: done once, right
 * after the removal has looked at a file of this name. */
std::string meanwhileName;
std::function<void()> meanwhile;

}  // namespace

/* What is set to happen meanwhile, once the removal has looked at name. */
static void runMeanwhile(const char *name)
{
    if (meanwhile && meanwhileName == name) {
        int saved = errno;
        std::function<void()> fn = std::move(meanwhile);
        meanwhile = nullptr;
        fn();
        errno = saved;
    }
}

/* This binary's statx, which the removal calls, runs what is set to
 * happen meanwhile; so does its lstat, which the removal calls instead
 * the way of old kernels (compat.h), from inside the directory. */
int statx(int dirFd, const char *__restrict path, int flags, unsigned int mask, struct statx *__restrict buf) noexcept
{
    int rc = (int)syscall(SYS_statx, dirFd, path, flags, mask, buf);
    runMeanwhile(path);
    return rc;
}

int lstat(const char *__restrict path, struct stat *__restrict buf) noexcept
{
    int rc = (int)syscall(SYS_newfstatat, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
    runMeanwhile(path);
    return rc;
}

/* What each kind of mount inside the tree, or over it, keeps from being
 * removed: the mount and the folders holding it stay, the rest goes.
 * Each twice: with the machine's mount table, and with an empty one, as
 * when the mount was made after the table was read. */
TEST(Files, RemoveTreeLeavesEveryMountAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case {
        const char *what;
        const char *source;   /* under d, or "tmpfs" for a file system of its own */
        const char *target;   /* under d */
        std::vector<std::string> keptMounted;   /* seen while mounted */
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"outside folder bound inside", "outside", "top/with blank/m",
         {"top/with blank/m/keep/f", "top/with blank/m/file"},
         {"outside/keep/f", "outside/file", "top/with blank/m/under"},
         {"top/a", "top/x", "top/file"}},
        {"outside folder bound over the top", "outside", "top", {"top/keep/f", "top/file"},
         {"outside/keep/f", "outside/file", "top/a/b/f", "top/a/fifo", "top/x/y/z", "top/file",
          "top/with blank/m/under"},
         {}},
        {"outside file bound over a file inside", "outside/file", "top/a/g", {"top/a/g"},
         {"outside/file", "outside/keep/f", "top/a/g"},
         {"top/a/b", "top/a/fifo", "top/x", "top/file", "top/with blank"}},
        {"another file system inside", "tmpfs", "top/x/y", {"top/x/y/inside"},
         {"top/x/y/z", "outside/keep/f"},
         {"top/a", "top/file", "top/with blank"}},
    };
    TempDir tables("files-test");
    const std::string emptyTable = tables / "mountinfo";
    writeText(emptyTable, "");
    for (const Case &c : cases) {
        for (const char *table : {(const char *)nullptr, emptyTable.c_str()}) {
            /* Without mount ids (statx's came in 5.8) a bind mount of the
             * same file system that the table does not list is not seen:
             * the kernels before have nothing to tell it by. */
            if (table && compatOldKernelForced() && strcmp(c.source, "tmpfs") != 0)
                continue;
            SCOPED_TRACE(std::string(c.what) + (table ? ", mount table empty" : ""));
            TempDir d("files-test");
            ASSERT_TRUE(makeRemovalFixture(d));
            const std::string target = d / c.target;
            const std::string verdict = verdictOfChild(
                [&]() -> std::string {
                    bool tmpfs = strcmp(c.source, "tmpfs") == 0;
                    if (tmpfs ? mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0 ||
                                    system(("touch '" + target + "/inside'").c_str()) != 0
                              : mount((d / c.source).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                        return std::string("could not mount: ") + strerror(errno);
                    LogCapture log;
                    std::string v;
                    if (removeTree((d / "top").c_str(), table) != 1)
                        v += "removeTree did not report what it left; ";
                    const std::string line = "not removing (" + canonical(target) + "): a file system is mounted there";
                    if (!log.contains(line))
                        v += "no line \"" + line + "\", the last: " + log.last() + "; ";
                    for (const std::string &k : c.keptMounted)
                        if (!exists(d / k))
                            v += k + " gone while mounted; ";
                    return v;
                },
                true);
            EXPECT_EQ("", verdict);
            /* What stays once the mount has gone with the child. */
            EXPECT_TRUE(exists(d / "top"));
            for (const std::string &k : c.kept)
                EXPECT_TRUE(exists(d / k)) << k;
            for (const std::string &g : c.gone)
                EXPECT_FALSE(exists(d / g)) << g;
            EXPECT_EQ("kept\n", readText(d / "outside/keep/f"));
            EXPECT_EQ("outside file\n", readText(d / "outside/file"));
        }
    }
}

/* The mount table is what decides, read in its own escaped form and
 * compared with the canonical path, however the tree is named. */
TEST(Files, RemoveTreeLeavesWhatTheMountTableLists)
{
    TempDir d("files-test");
    ASSERT_TRUE(makeRemovalFixture(d));
    ASSERT_EQ(0, symlink(d.path.c_str(), (d / "link").c_str()));
    const std::string real = canonical(d.path), top = real + "/top", m = top + "/with blank/m";
    const std::string table = d / "mountinfo";
    writeText(table, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                     "40 22 0:5 /outside " + real + "/top/with\\040blank/m rw shared:9 - ext4 /dev/sda1 rw\n");
    {
        LogCapture log;
        EXPECT_EQ(1, removeTree((d / "link/./top").c_str(), table.c_str()));
        EXPECT_EQ("not removing (" + m + "): a file system is mounted there", log.only());
    }
    EXPECT_TRUE(exists(m + "/under"));
    for (const char *g : {"top/a", "top/x", "top/file"})
        EXPECT_FALSE(exists(d / g)) << g;

    /* The top itself listed, or no table to read: nothing goes. */
    writeText(table, "40 22 0:5 / " + top + " rw - ext4 /dev/sda1 rw\n");
    {
        LogCapture log;
        EXPECT_EQ(1, removeTree(top.c_str(), table.c_str()));
        EXPECT_EQ("not removing (" + top + "): a file system is mounted there", log.only());
    }
    const std::string missing = d / "no-such-table";
    {
        LogCapture log;
        EXPECT_EQ(1, removeTree(top.c_str(), missing.c_str()));
        EXPECT_EQ("could not read the mount table (" + missing + "): No such file or directory (2)", log.only());
    }
    EXPECT_TRUE(exists(m + "/under"));
}

/* Links go, never what they name, and a link given as the tree is
 * refused; a missing tree is no error. */
TEST(Files, RemoveTreeRemovesLinksNotWhatTheyName)
{
    TempDir d("files-test");
    ASSERT_TRUE(makeRemovalFixture(d));
    const std::string top = d / "top";
    ASSERT_EQ(0, symlink((d / "outside").c_str(), (top + "/a/b/dir-link").c_str()));
    ASSERT_EQ(0, symlink((d / "outside/file").c_str(), (top + "/file-link").c_str()));
    ASSERT_EQ(0, symlink("..", (top + "/x/up").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (top + "/dangling").c_str()));
    ASSERT_EQ(0, symlink((d / "outside").c_str(), (d / "top-link").c_str()));
    {
        LogCapture log;
        EXPECT_EQ(1, removeTree((d / "top-link").c_str()));
        EXPECT_NE(std::string::npos, log.only().find("could not remove (" + d / "top-link" + ")"));
    }
    EXPECT_EQ(0, removeTree(top.c_str()));
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(0, removeTree(top.c_str()));   /* gone already */
    EXPECT_TRUE(exists(d / "top-link"));
    EXPECT_EQ("kept\n", readText(d / "outside/keep/f"));
    EXPECT_EQ("outside file\n", readText(d / "outside/file"));
}

/* A tree deeper than paths may be long, removed by a process allowed far
 * fewer descriptors than the tree has levels. */
TEST(Files, RemoveTreeRemovesADeepTreeWithFewDescriptors)
{
    TempDir d("files-test");
    const std::string top = d / "top";
    const std::string level = "a-level-of-the-deep-tree";
    const int depth = 300;
    ASSERT_EQ(0, mkdir(top.c_str(), 0700));
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_LE(0, fd);
    for (int i = 0; i < depth && fd >= 0; i++) {
        int file = openat(fd, ("file-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
        close(file);
        int next = mkdirat(fd, level.c_str(), 0700) == 0 ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
    }
    ASSERT_LE(0, fd);
    close(fd);
    ASSERT_GT(depth * (level.size() + 1), (size_t)PATH_MAX);

    const std::string verdict = verdictOfChild(
        [&]() -> std::string {
            struct rlimit few = {32, 32};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0)
                return "setrlimit failed";
            LogCapture log;
            int rc = removeTree(top.c_str());
            return rc == 0 ? "" : "removeTree gave " + std::to_string(rc) + ": " + log.last();
        },
        false);
    EXPECT_EQ("", verdict);
    EXPECT_FALSE(exists(top));
}

/* A directory moved out of the tree, or swapped for a link, while it is
 * being removed: the walk never goes up into the folder it landed in nor
 * down through the link, and what lives there stays. */
TEST(Files, RemoveTreeStaysInsideWhenTheTreeChangesMeanwhile)
{
    struct Case {
        const char *what;
        const char *when;   /* the name looked at when it happens */
        std::function<void(const TempDir &)> change;
        const char *path;     /* the one the walk could not remove, under d */
        const char *reason;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"moved out", "f",
         [](const TempDir &d) { rename((d / "top/a/b").c_str(), (d / "outside/keep/b").c_str()); },
         "top/a/b", ": it was moved while being removed",
         {"outside/a", "outside/file", "outside/keep/b", "top/a"}},
        {"swapped for a link", "b",
         [](const TempDir &d) {
             rename((d / "top/a/b").c_str(), (d / "b-moved").c_str());
             symlink((d / "outside/keep").c_str(), (d / "top/a/b").c_str());
         },
         "top/a/b", "",   /* ELOOP or ENOTDIR, as the kernel has it */
         {"outside/keep/f", "b-moved/f", "top/a/b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d("files-test");
        ASSERT_TRUE(makeRemovalFixture(d));
        /* Where a walk that went up blindly would land: a folder "a". */
        ASSERT_EQ(0, mkdir((d / "outside/a").c_str(), 0700));
        const std::string real = canonical(d.path);
        meanwhileName = c.when;
        meanwhile = [&]() { c.change(d); };
        LogCapture log;
        EXPECT_EQ(1, removeTree((d / "top").c_str()));
        EXPECT_FALSE(meanwhile) << "nothing happened meanwhile";
        meanwhile = nullptr;
        const std::string line = "could not remove (" + real + "/" + c.path + ")" + c.reason;
        EXPECT_TRUE(log.contains(line)) << line << "\nthe last: " << log.last();
        for (const std::string &k : c.kept)
            EXPECT_TRUE(exists(d / k)) << k;
        EXPECT_EQ("kept\n", readText(d / "outside/keep/f"));
    }
}
