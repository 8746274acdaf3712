#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "namespaces.h"
#include "tempdir.h"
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

/* A tree with links out of it and a file system mounted inside: removed
 * whole except that mount, and nothing a link names. */
TEST(Files, RemoveTreeStaysOnItsTreeAndFileSystem)
{
    if (geteuid() != 0 || !enterPrivateMounts())
        GTEST_SKIP() << "needs root";
    TempDir d("files-test");
    const std::string top = d / "top", outside = d / "outside";
    ASSERT_EQ(0, system(("mkdir -p '" + top + "/a/b/c' '" + top + "/m' '" + outside + "/keep' && touch '" + top +
                         "/a/b/c/f' '" + top + "/a/g' '" + outside + "/keep/f' && ln -s '" + outside + "' '" + top +
                         "/a/link' && ln -s '" + outside + "/keep/f' '" + top + "/flink' && mkfifo '" + top +
                         "/a/fifo'")
                            .c_str()));
    ASSERT_EQ(0, mount("tmpfs", (top + "/m").c_str(), "tmpfs", 0, nullptr));
    ASSERT_EQ(0, system(("touch '" + top + "/m/inside'").c_str()));
    {
        LogCapture log;
        EXPECT_EQ(1, removeTree(top.c_str()));
        EXPECT_TRUE(log.contains("another file system is mounted there"));
    }
    EXPECT_EQ(0, access((top + "/m/inside").c_str(), F_OK));
    EXPECT_NE(0, access((top + "/a").c_str(), F_OK));
    EXPECT_EQ(0, access((outside + "/keep/f").c_str(), F_OK));
    ASSERT_EQ(0, umount((top + "/m").c_str()));
    EXPECT_EQ(0, removeTree(top.c_str()));
    EXPECT_NE(0, access(top.c_str(), F_OK));
    EXPECT_EQ(0, removeTree(top.c_str()));   /* gone already */
    EXPECT_EQ(0, access((outside + "/keep/f").c_str(), F_OK));
}
