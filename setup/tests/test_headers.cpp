/*
 * The kernel headers package and the distribution scripts, run for real:
 * tar, find, gzip and the shell on a small header tree in the layout of a
 * 2.6 kernel; the Debian script under a tmpfs over /usr/src (and /tmp) in
 * a private mount namespace.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <set>
#include <string>

#include "namespaces.h"
#include "setup/headers.h"
#include "setup/options.h"
#include "setup/scripts.h"
#include "stubpeer.h"
#include "tempdir.h"

namespace {

/* A fixture path safe to put in single quotes in the tests' own commands. */
std::string shellWord(const std::string &s)
{
    // Each quote becomes '\'' inside single quotes, so "a'b" gives 'a'\''b' and the shell reads it
    // as one word.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* The files a module build needs, in the layout of a 2.6 tree. */
void makeHeaderTree(const std::string &dir)
{
    // An ASSERT here returns only from this helper; the calling test keeps running on a partial
    // tree.
    ASSERT_EQ(0, system(("mkdir -p " + shellWord(dir + "/include/linux") + " " +
                         shellWord(dir + "/scripts/basic") + " " + shellWord(dir + "/arch/x86/kernel"))
                            .c_str()));
    writeWhole(dir + "/.config", "CONFIG_X86_64=y\n");
    writeWhole(dir + "/Makefile", "VERSION = 2\nPATCHLEVEL = 6\nSUBLEVEL = 18\n");
    writeWhole(dir + "/Kconfig", "mainmenu \"Linux Kernel Configuration\"\n");
    writeWhole(dir + "/Module.symvers", "0x00000000\tprintk\tvmlinux\n");
    writeWhole(dir + "/include/linux/autoconf.h", "#define CONFIG_X86_64 1\n");
    writeWhole(dir + "/include/linux/version.h", "#define LINUX_VERSION_CODE 132626\n");
    writeWhole(dir + "/scripts/Makefile.build", "# build\n");
    writeWhole(dir + "/scripts/basic/fixdep.c", "int main(void) { return 0; }\n");
    writeWhole(dir + "/arch/x86/Makefile", "# arch\n");
    writeWhole(dir + "/arch/x86/Kconfig", "config X86\n");
    writeWhole(dir + "/arch/x86/kernel/asm-offsets.s", "# offsets\n");
}

/* The package's member names, "//" folded to "/". */
std::set<std::string> members(const std::string &package)
{
    // Each line from tar -tzf loses its final newline; a failed popen gives an empty set.
    std::set<std::string> names;
    FILE *p = popen(("tar -tzf " + shellWord(package)).c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        std::string n = line;
        n.pop_back();
        size_t at;
        // One slash is erased per pass, so ".//include" becomes "./include" and "///" takes two
        // passes.
        while ((at = n.find("//")) != std::string::npos)
            n.erase(at, 1);
        names.insert(n);
    }
    if (p)
        pclose(p);
    return names;
}

std::string memberText(const std::string &package, const std::string &name)
{
    std::string text;
    // With -O tar writes the member's bytes to standard output; a missing member or a failed popen
    // gives "".
    FILE *p = popen(("tar -xzOf " + shellWord(package) + " " + shellWord(name)).c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    if (p)
        pclose(p);
    return text;
}

void expectPackageOfTree(const std::string &procVersionMember)
{
    // The package must sit at kernelTempDir + "/kernel-headers.tar.gz" and hold each listed file
    // once, "./"-relative, plus a member whose text equals this machine's /proc/version.
    std::string package = kernelPackagePath;
    ASSERT_EQ(std::string(kernelTempDir) + "/kernel-headers.tar.gz", package);
    std::set<std::string> names = members(package);
    for (const char *want : {"./include/linux/autoconf.h", "./include/linux/version.h",
                             "./scripts/Makefile.build", "./scripts/basic/fixdep.c",
                             "./arch/x86/Makefile", "./arch/x86/Kconfig",
                             "./arch/x86/kernel/asm-offsets.s", "./Kconfig", "./Makefile", "./.config",
                             "./Module.symvers"})
        EXPECT_EQ(1u, names.count(want)) << want;
    ASSERT_EQ(1u, names.count(procVersionMember));
    EXPECT_EQ(readWhole("/proc/version"), memberText(package, procVersionMember));
}

class Headers : public ::testing::Test {
protected:
    // Scripts are off for every test of this fixture; only the two script tests switch them on.
    void SetUp() override
    {
        initSetupOptions();
        setupOptions.noScripts = 1;
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    }
    // A failed test may leave the package directory behind; it is removed and the name cleared so
    // the next test starts with none. The tests chdir, so the start directory is restored.
    void TearDown() override
    {
        if (kernelTempDir[0])
            system(("rm -rf " + shellWord(kernelTempDir)).c_str());
        kernelTempDir[0] = '\0';
        EXPECT_EQ(0, chdir(cwd));
    }
    char cwd[4096];
};

TEST_F(Headers, NamedTreeIsPackedWithProcVersionWhateverItsPath)
{
    TempDir scratch("setup-headers");
    /* The shell must take the path as it stands and run nothing in it. */
    ASSERT_EQ(0, chdir(scratch.path.c_str()));
    // The second name holds a space, a quote and a $(...) command; if any shell ran it unquoted, a
    // pwned-marker file would appear.
    for (const char *name : {"plain", "a b'c$(touch pwned-marker)"}) {
        SCOPED_TRACE(name);
        std::string tree = scratch / name;
        makeHeaderTree(tree);
        // The tree path of the previous round is freed before it is replaced.
        free(setupOptions.kernelDir);
        setupOptions.kernelDir = strdup(tree.c_str());

        ::testing::internal::CaptureStdout();
        int rc = createKernelHeadersPackage();
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("Creating kernel headers package\n")) << out;
        EXPECT_NE(std::string::npos, out.find("Found headers in '" + tree + "'\n")) << out;
        expectPackageOfTree("./tmp/kelvane-proc-version-dont-use");

        struct stat st;
        // The marker is looked for in the working directory, the tree, the package directory and
        // its tmp subdirectory, the places a stray command could have run in.
        for (const std::string &where : {scratch.path, tree, std::string(kernelTempDir),
                                         std::string(kernelTempDir) + "/tmp"})
            EXPECT_NE(0, stat((where + "/pwned-marker").c_str(), &st)) << where;
        // Cleared each round so the second name gets a new package directory and TearDown finds
        // nothing left to remove.
        system(("rm -rf " + shellWord(kernelTempDir)).c_str());
        kernelTempDir[0] = '\0';
    }
}

TEST_F(Headers, TreeWithoutAutoconfIsRefusedWithTheInstallHint)
{
    TempDir scratch("setup-headers");
    makeHeaderTree(scratch / "tree");
    // Without autoconf.h the tree is refused: exit status 1, the full hint text, and no package
    // directory made.
    ASSERT_EQ(0, unlink((scratch / "tree/include/linux/autoconf.h").c_str()));
    setupOptions.kernelDir = strdup((scratch / "tree").c_str());

    ::testing::internal::CaptureStdout();
    int rc = createKernelHeadersPackage();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, rc);
    EXPECT_EQ("Creating kernel headers package\n"
              "Checking '" + scratch / "tree" + "' for kernel headers\n"
              "Unable to find a 'include/linux/autoconf.h'. This file is required to build a kernel module\n"
              "Unable to find a valid source directory.\n"
              "Please install the kernel headers for your operating system.\n"
              "To install kernel headers execute:\napt-get install linux-headers-`uname -r`\n",
              out);
    EXPECT_EQ('\0', kernelTempDir[0]);
}

TEST_F(Headers, MissingCommandIsNamed)
{
    TempDir scratch("setup-headers");
    makeHeaderTree(scratch / "tree");
    setupOptions.kernelDir = strdup((scratch / "tree").c_str());
    /* A PATH with everything but gzip. */
    ASSERT_EQ(0, mkdir((scratch / "bin").c_str(), 0755));
    // Each tool is linked by its real path, resolved by the shell under the normal PATH before
    // PATH is narrowed; gzip alone is left out.
    for (const char *tool : {"which", "cp", "tar", "find", "mkdir", "sh"})
        ASSERT_EQ(0, system(("ln -s \"$(command -v " + std::string(tool) + ")\" " + scratch.path + "/bin/").c_str()));
    std::string savedPath = getenv("PATH");
    setenv("PATH", (scratch / "bin").c_str(), 1);
    ::testing::internal::CaptureStdout();
    int rc = createKernelHeadersPackage();
    std::string out = ::testing::internal::GetCapturedStdout();
    // PATH is restored right after the call, before any check, so a failing expectation leaves the
    // process's PATH as it was.
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(1, rc);
    EXPECT_NE(std::string::npos, out.find("Unable to find the command gzip in your PATH\n")) << out;
}

/* Everything a script run leaves in /tmp. */
std::set<std::string> tmpEntries()
{
    std::set<std::string> names;
    DIR *d = opendir("/tmp");
    // "." and ".." are skipped; an unreadable /tmp gives an empty set.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

TEST_F(Headers, DebianScriptAnswersWithACopyOfTheHeadersPackage)
{
    // The mounts that follow stay inside a private mount namespace of this process.
    ASSERT_TRUE(enterPrivateMounts()) << "needs root";
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    // An empty tmpfs over /usr/src means the only headers the script can find are the tree made
    // below.
    ASSERT_TRUE(mountTmpfs("/usr/src"));
    /* The working directory may be under the /tmp about to be hidden. */
    ASSERT_EQ(0, chdir("/"));
    ASSERT_TRUE(mountTmpfs("/tmp"));
    // The directory is named after the running kernel's release from uname.
    makeHeaderTree(std::string("/usr/src/linux-headers-") + u.release);

    setupOptions.noScripts = 0;
    ::testing::internal::CaptureStdout();
    int rc = runDistributionScripts();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc) << out;
    ASSERT_NE(nullptr, setupOptions.kernelDir) << out;
    std::string copy = setupOptions.kernelDir;
    // find returning 0 means the copy's path begins with "/tmp/kelvane-vmk.".
    EXPECT_EQ(0u, copy.find("/tmp/kelvane-vmk.")) << copy;
    struct stat st;
    EXPECT_EQ(0, stat((copy + "/.deleteme").c_str(), &st));
    /* The scripts and their output files are gone; the copy stays. */
    EXPECT_EQ(std::set<std::string>({copy.substr(5)}), tmpEntries());

    ::testing::internal::CaptureStdout();
    rc = createKernelHeadersPackage();
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc) << out;
    // The package is built from the copy the script chose, not from /usr/src.
    expectPackageOfTree("./tmp/kelvane-proc-version-dont-use");

    system(("rm -rf " + shellWord(kernelTempDir)).c_str());
    kernelTempDir[0] = '\0';
    // Unmounted in reverse order of mounting.
    ASSERT_EQ(0, umount("/tmp"));
    ASSERT_EQ(0, umount("/usr/src"));
}

TEST_F(Headers, ScriptAnswerThatIsNoKernelDirectoryEndsTheRun)
{
    /* A SUSE machine without rpm: its script says why it has no answer. */
    ASSERT_TRUE(enterPrivateMounts()) << "needs root";
    TempDir scratch("setup-etc");
    // Writes to /etc land in the overlay's upper directory under scratch, not on the real /etc.
    ASSERT_TRUE(mountOverlay("/etc", scratch / "etc"));
    writeWhole("/etc/SuSE-release", "SUSE Linux Enterprise Server 10\n");
    unlink("/etc/debian_version");   /* a whiteout in the overlay */
    unlink("/etc/redhat-release");

    setupOptions.noScripts = 0;
    // The block runs in a child process; the death test matches its message against standard
    // error, so standard output is sent there too.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            exit(runDistributionScripts());  /* main ends the run with this status */
        },
        ::testing::ExitedWithCode(1),
        "Internal script returned an error: \nCannot find the kernel-source package for your kernel\n");
    ASSERT_EQ(0, umount("/etc"));
}

TEST(Scripts, DetectionOutputPicksTheHeaderScript)
{
    // The detection output must be one known word plus a newline: "debian" without the newline,
    // extra words, an unknown name and "" all give null.
    struct Case {
        const char *detection;
        const char *script;
    } cases[] = {
        {"suse\n", SUSE_SCRIPT},     {"debian\n", DEBIAN_SCRIPT}, {"ubuntu\n", EMPTY_SCRIPT},
        {"centos\n", EMPTY_SCRIPT},  {"xen\n", EMPTY_SCRIPT},     {"debian", nullptr},
        {"CentOS detected\n", nullptr}, {"arch\n", nullptr},     {"", nullptr},
    };
    // Pointers are compared, so the function must return these very constants, not equal copies.
    for (const Case &c : cases)
        EXPECT_EQ(c.script, distributionScriptFor(c.detection)) << c.detection;
}

TEST(Scripts, InstallHintKeyMustBeginWithTheDetectedLine)
{
    const std::string yum = "To install kernel headers execute:\nyum install kernel-devel\n";
    const std::string apt = "To install kernel headers execute:\napt-get install linux-headers-`uname -r`\n";
    struct Case {
        const char *line;
        const std::string *hint;
    } cases[] = {
        {"", &yum},        {"debian", &apt}, {"deb", &apt},      {"ubuntu", &apt},
        {"suse", &yum},    {"fedora", &yum}, {"Red detected", nullptr}, {"arch", nullptr},
    };
    for (const Case &c : cases) {
        const char *hint = headersInstallHint(c.line);
        if (c.hint)
            EXPECT_EQ(*c.hint, hint ? hint : "<none>") << c.line;
        else
            EXPECT_EQ(nullptr, hint) << c.line;
    }
}

}  // namespace
