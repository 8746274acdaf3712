// The driver client against a fake driver: the modules list and the node
// are real files in a private directory, the loader is a real script run
// by the command runner, and the driver's open, ioctl, close and mmap are
// fakes that record what the agent passed and answer as told.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/engine/driverclient.h"
#include "logcapture.h"
#include "tempdir.h"

namespace {

// One ioctl as the fake saw it. record copies as many bytes of the argument as the request
// number's size field encodes, taken before fill writes the driver's answer.
struct Call {
    int fd;
    unsigned long request;
    void *arg;
    std::vector<unsigned char> record;  // the record as the driver saw it
};

// The fake's answers and its trace, set per test through the global pointer below. openResult 42
// is the descriptor every successful open hands back, and mmapResult is returned to the caller
// unchanged.
struct FakeDriver {
    std::vector<Call> calls;
    // A result of -1 makes the call set errno to err and return before fill runs, so a failed call
    // leaves the argument untouched.
    int result = 0;         // answer of every ioctl
    int err = 0;            // with result -1
    std::function<void(unsigned long, void *)> fill;  // the driver's output
    std::vector<std::string> opened;
    int openResult = 42;
    int closeResult = 0;
    std::vector<int> closed;
    size_t mmapLength = 0;
    int mmapProt = -1, mmapFlags = -1, mmapFd = -1;
    off_t mmapOffset = -1;
    void *mmapResult = reinterpret_cast<void *>(0x7f0000000000UL);
};

// The fake syscalls are plain function pointers with no context, so they reach the current test's
// FakeDriver through this global, which SetUp sets and TearDown clears.
FakeDriver *fake;

int fakeOpen(const char *path, int flags)
{
    fake->opened.push_back(path);
    // Only the access mode is compared, so the client may add other open flags.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    return fake->openResult;
}

int fakeClose(int fd)
{
    fake->closed.push_back(fd);
    // A failing close sets EIO, which makes the logged reason read "Input/output error (5)".
    if (fake->closeResult)
        errno = EIO;
    return fake->closeResult;
}

int fakeIoctl(int fd, unsigned long request, void *arg)
{
    Call c{fd, request, arg, {}};
    size_t size = _IOC_SIZE(request);
    // A request whose size field is 0, or a null argument, records nothing; those wrappers are
    // checked through c.arg instead.
    if (arg && size)
        c.record.assign(static_cast<unsigned char *>(arg), static_cast<unsigned char *>(arg) + size);
    fake->calls.push_back(c);
    if (fake->result == -1) {
        errno = fake->err;
        return -1;
    }
    if (fake->fill)
        fake->fill(request, arg);
    return fake->result;
}

void *fakeMmap(void *, size_t length, int prot, int flags, int fd, off_t offset)
{
    fake->mmapLength = length;
    fake->mmapProt = prot;
    fake->mmapFlags = flags;
    fake->mmapFd = fd;
    fake->mmapOffset = offset;
    // ENOMEM gives the "Cannot allocate memory (12)" text the mapping test expects.
    if (fake->mmapResult == MAP_FAILED)
        errno = ENOMEM;
    return fake->mmapResult;
}

// The order follows DriverSyscalls: open, close, ioctl, mmap.
const DriverSyscalls fakeCalls = {fakeOpen, fakeClose, fakeIoctl, fakeMmap};

void writeFile(const std::string &path, const std::string &text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line reads it.
    std::ofstream(path) << text;
}

class DriverClient : public ::testing::Test {
protected:
    TempDir dir{"driverclient"};
    FakeDriver driver;
    AgentOptions options;
    LogCapture log;
    // Members are initialized in declaration order, and dir comes first, so these paths are built
    // from a directory that already exists.
    std::string modules = dir / "modules";
    std::string node = dir / "quillan";

    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        fake = &driver;
        setDriverSyscalls(&fakeCalls);
        setDriverPaths(modules.c_str(), node.c_str());
        // The options are zeroed, then modulesdir is set to the temporary directory, where
        // writeLoader puts the pickmodule script.
        memset(&options, 0, sizeof(options));
        snprintf(options.modulesdir, sizeof(options.modulesdir), "%s", dir.path.c_str());
    }
    void TearDown() override
    {
        // Null restores the client's real syscalls and default paths, so no later test reaches
        // this fixture's freed FakeDriver.
        setDriverSyscalls(nullptr);
        setDriverPaths(nullptr, nullptr);
        fake = nullptr;
    }

    // The second entry's first token is quillan, so the module counts as loaded.
    void listModule() { writeFile(modules, "ext3 123904 1 - Live 0xffffffffa0000000\nquillan 61440 0 - Live 0x0\n"); }

    // A loader that records its arguments and, when told, lists the module.
    void writeLoader(bool lists)
    {
        // The script saves its arguments to loader.args and prints "loading", which the client
        // must copy into the log.
        std::string script = "#!/bin/sh\necho \"$@\" > '" + (dir / "loader.args") + "'\necho loading\n";
        if (lists)
            script += "echo 'quillan 61440 0 - Live 0x0' >> '" + modules + "'\n";
        // The script always exits with 3, so the outcome shows that the client judges the load by
        // the modules list afterwards, not by the exit status.
        script += "exit 3\n";
        writeFile(dir / "pickmodule", script);
        // The file must be executable for the command runner to start it.
        chmod((dir / "pickmodule").c_str(), 0755);
    }
    // loader.args is the only trace a run leaves.
    bool loaderRan() { return access((dir / "loader.args").c_str(), F_OK) == 0; }
};

TEST_F(DriverClient, ModulesListIsReadTokenByToken)
{
    struct Row {
        const char *content;  // null: no list at all
        int expected;
    } rows[] = {
        {"quillan 61440 0 - Live 0xffffffffa0093000\n", 0},
        {"ext3 1 0 - Live 0x0\nsnd 2 1 quillan, Live 0x0\n", 1},  // "quillan," is another token
        {"ext3 1 0 - Live 0x0\nx 2 1 quillan Live 0x0\n", 0},     // anywhere in the list
        {"quillanx 1 0 - Live 0x0\nquilla 1 0\n", 1},
        {"", 1},
        {nullptr, -1},
    };
    // Expected results: 0 when a whole token quillan appears anywhere in the list, 1 when none
    // does (the quillan, and quillanx rows and the empty list), and -1 when the list is missing.
    for (const Row &r : rows) {
        // Removed first so that the null row really finds no list.
        unlink(modules.c_str());
        if (r.content)
            writeFile(modules, r.content);
        log.clear();
        EXPECT_EQ(isModuleLoaded(), r.expected) << (r.content ? r.content : "(none)");
    }
    // The log is cleared for each row, so this checks only the last row, the missing list, and
    // shows that it logs exactly one line.
    EXPECT_EQ(log.only(), "no loadable module support in kernel (can't open " + modules +
                              "): No such file or directory (2)");
}

TEST_F(DriverClient, LoaderIsRunAndTheListCheckedAfterwards)
{
    writeFile(modules, "ext3 1 0 - Live 0x0\n");
    writeLoader(true);
    EXPECT_EQ(loadModuleIfNeeded(&options), 0);
    EXPECT_TRUE(log.contains("backup api module (quillan) not found"));
    EXPECT_TRUE(log.contains("loading"));  // the loader's output is logged
    EXPECT_EQ(log.last(), "backup api module (quillan) loaded");
    std::ifstream args(dir / "loader.args");
    std::string line;
    std::getline(args, line);
    // The loader's first argument line must be exactly --load.
    EXPECT_EQ(line, "--load");

    // Loaded already: the loader is not run again.
    unlink((dir / "loader.args").c_str());
    // The list written by the loader now names the module, so startup loads nothing.
    EXPECT_EQ(loadModuleAtStartup(&options), 0);
    EXPECT_FALSE(loaderRan());
}

TEST_F(DriverClient, LoaderThatLeavesNoModuleFails)
{
    writeFile(modules, "ext3 1 0 - Live 0x0\n");
    writeLoader(false);
    // The loader ran but left no quillan entry, so the load fails despite the run.
    EXPECT_EQ(loadModule(&options), 1);
    EXPECT_TRUE(loaderRan());
    EXPECT_EQ(log.last(), "loading backupapi module failed, module not detected after insmod");
}

TEST_F(DriverClient, LoaderCommandOfMaximalLengthIsRefusedUnrun)
{
    writeFile(modules, "ext3 1 0 - Live 0x0\n");
    writeLoader(true);
    // "<dir>/pickmodule --load" of exactly 1,024 bytes needs a NUL more.
    std::string longDir = dir.path + "/" + std::string(1024 - dir.path.size() - 1 - strlen("/pickmodule --load"), 'd');
    snprintf(options.modulesdir, sizeof(options.modulesdir), "%s", longDir.c_str());
    ASSERT_EQ(longDir.size() + strlen("/pickmodule --load"), 1024u);
    EXPECT_EQ(loadModule(&options), 1);
    EXPECT_FALSE(loaderRan());
    // The line holds the command (cut at the log's line length).
    EXPECT_EQ(log.last().rfind("load module command (" + dir.path + "/ddd", 0), 0u);
}

TEST_F(DriverClient, NoModuleSupportFailsEveryLoad)
{
    // No modules list was written, so the kernel looks like it has no module support: the load
    // fails without running the loader, and the device is reported as not found.
    writeLoader(true);
    EXPECT_EQ(loadModuleIfNeeded(&options), 1);
    EXPECT_EQ(log.last(), "loading module failed: kernel does not support modules");
    EXPECT_FALSE(loaderRan());
    EXPECT_EQ(openBackupApiDevice(), -1);
    EXPECT_EQ(log.last(), "backup api module (quillan) not found");
}

TEST_F(DriverClient, DeviceNodeOfTheWrongKindIsRefusedNeverReplaced)
{
    // The module is listed so that the failures come from the node alone.
    listModule();
    struct Row {
        const char *name;
        std::function<std::string()> make;  // makes the node, answers its path
        std::string message;
    } rows[] = {
        {"regular file", [&] { writeFile(node, "x"); return node; }, "backupapi error, (" + node + ") is not a character device file"},
        {"directory", [&] { mkdir(node.c_str(), 0700); return node; }, "backupapi error, (" + node + ") is not a character device file"},
        {"stat error", [&] { writeFile(dir / "file", "x"); return dir / "file/quillan"; },
         "failed to stat " + (dir / "file/quillan") + ": Not a directory (20)"},
        {"cannot create", [&] { return dir / "missing/quillan"; },
         "failed to create " + (dir / "missing/quillan") + ": No such file or directory (2)"},
    };
    for (Row &r : rows) {
        std::string path = r.make();
        setDriverPaths(modules.c_str(), path.c_str());
        log.clear();
        int fd = 0;
        EXPECT_EQ(openBackupApi(&fd), 1) << r.name;
        EXPECT_EQ(fd, -1) << r.name;
        ASSERT_EQ(log.count(), 2u) << r.name;
        EXPECT_EQ(log.all()[0].second, r.message) << r.name;
        EXPECT_EQ(log.all()[1].second, "Failed to open backup api (" + path + ")") << r.name;
        // For every kind of bad node the fake open is never reached.
        EXPECT_TRUE(driver.opened.empty()) << r.name;
        // Each of the two calls removes one row's leftover and fails harmlessly on the other kind,
        // so both can run after every row.
        rmdir(node.c_str());
        unlink(node.c_str());
    }
    struct stat st;
    // The stat-error row neither removed nor replaced the regular file in the way.
    ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(DriverClient, MissingNodeIsMadeAsCharacterDevice120Mode0600)
{
    // Creating a character device node takes privilege, so the test is skipped for other users.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    listModule();
    int fd = -1;
    ASSERT_EQ(openBackupApi(&fd), 0);
    EXPECT_EQ(fd, 42);
    struct stat st;
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Masking with 07777 drops the file-type bits, leaving only the permissions to compare with
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(major(st.st_rdev), 120u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    ASSERT_EQ(driver.opened.size(), 1u);
    EXPECT_EQ(driver.opened[0], node);

    // An existing node is opened as it is.
    closeBackupApi(&fd);
    EXPECT_EQ(fd, -1);
    // closeBackupApi passes the descriptor it was given, 42, to close and sets the caller's
    // variable to -1.
    EXPECT_EQ(driver.closed, std::vector<int>{42});
    ASSERT_EQ(openBackupApi(&fd), 0);
    // The node now exists, so this open uses it as it is and logs nothing.
    EXPECT_EQ(driver.opened.size(), 2u);
    EXPECT_TRUE(log.all().empty());

    // A close that fails is logged.
    driver.closeResult = -1;
    closeBackupApi(&fd);
    EXPECT_EQ(log.last(), "failed to close (" + node + "): Input/output error (5)");
}

// Each wrapper: the request, the record the driver receives, and the log
// for a driver result and for a failed call.
struct WrapperRow {
    const char *name;
    unsigned long request;
    std::function<int(int)> call;
    std::function<void(const Call &)> checkRecord;
    // Each pair is compared whole with LogCapture's entries: an int, then the line's text.
    std::vector<std::pair<int, std::string>> refusedLog;  // driver answered 3
    std::vector<std::pair<int, std::string>> failedLog;   // ioctl failed with EFAULT
};

TEST_F(DriverClient, EveryWrapperAnswersZeroOnlyForZero)
{
    // Static, so that the captureless call lambdas below can name them.
    static BlockSize bs;
    static State state;
    static AutoMapState ams;
    static AMSessionKey key;
    static UserBlockMap map;
    static int version;
    const std::string efault = ": Bad address (14)";
    // Reads a u32 at a byte offset in the copied record; memcpy avoids an unaligned read.
    auto record = [](const Call &c, size_t offset) {
        u32 v;
        memcpy(&v, c.record.data() + offset, 4);
        return v;
    };
    // For records that begin with a pointer to the caller's structure.
    auto pointer = [](const Call &c) {
        void *p;
        memcpy(&p, c.record.data(), sizeof(p));
        return p;
    };
    std::vector<WrapperRow> rows = {
        {"doGetBlockSize", doGetBlockSize, [](int fd) { return apiGetBlockSize(fd, 8, 1, &bs, "/dev/sda1"); },
         [&](const Call &c) {
             EXPECT_EQ(record(c, 0), 8u);
             EXPECT_EQ(record(c, 4), 1u);
             void *p;
             memcpy(&p, c.record.data() + 8, sizeof(p));
             EXPECT_EQ(p, &bs);
             // The u32 after the pointer starts at offset 16, which assumes 8-byte pointers.
             EXPECT_EQ(record(c, 16), 16u);
         },
         {{2, "ioctl error doGetBlockSize: driver result 3"}, {0, "is device (/dev/sda1) mounted?"}},
         {{2, "ioctl error doGetBlockSize" + efault}, {0, "is device (/dev/sda1) mounted?"}}},
        {"doStartBackup", doStartBackup, [](int fd) { return apiStartBackup(fd, 8, 1, 262144, 16384); },
         [&](const Call &c) {
             EXPECT_EQ(record(c, 0), 8u);
             EXPECT_EQ(record(c, 4), 1u);
             EXPECT_EQ(record(c, 8), 262144u);
             EXPECT_EQ(record(c, 12), 16384u);
         },
         {{0, "ioctl error doStartBackup"}}, {{0, "ioctl error doStartBackup"}}},
        {"doSnapShot", doSnapShot, [](int fd) { return apiSnapShot(fd, &key); },
         [&](const Call &c) {
             EXPECT_EQ(pointer(c), &key);
             EXPECT_EQ(record(c, 8), 56u);
         },
         {{0, "ioctl error doSnapShot: driver result 3"}}, {{0, "ioctl error doSnapShot" + efault}}},
        {"doGetState", doGetState, [](int fd) { return apiGetState(fd, &state); },
         [&](const Call &c) {
             EXPECT_EQ(pointer(c), &state);
             EXPECT_EQ(record(c, 8), 20u);
         },
         {{0, "ioctl error doGetState: driver result 3"}}, {{0, "ioctl error doGetState" + efault}}},
        {"doGetAutoMapState", doGetAutoMapState, [](int fd) { return apiGetAutoMapState(fd, &ams); },
         [&](const Call &c) {
             EXPECT_EQ(pointer(c), &ams);
             EXPECT_EQ(record(c, 8), 76u);
         },
         {{0, "ioctl error doGetAutoMapState: driver result 3"}}, {{0, "ioctl error doGetAutoMapState" + efault}}},
        {"doNoLoadFromAutoMap", doNoLoadFromAutoMap, [](int fd) { return apiNoLoadFromAutoMap(fd); },
         [](const Call &c) { EXPECT_EQ(c.arg, nullptr); },
         {{0, "ioctl error doNoLoadFromAutoMap: driver result 3"}}, {{0, "ioctl error doNoLoadFromAutoMap" + efault}}},
        {"doNoStartAutoMap", doNoStartAutoMap, [](int fd) { return apiNoStartAutoMap(fd); },
         [](const Call &c) { EXPECT_EQ(c.arg, nullptr); },
         {{0, "ioctl error doNoStartAutoMap: driver result 3"}}, {{0, "ioctl error doNoStartAutoMap" + efault}}},
        {"doLoadBlockMap", doLoadBlockMap, [](int fd) { return apiLoadBlockMap(fd, &map); },
         [&](const Call &c) {
             EXPECT_EQ(pointer(c), &map);
             EXPECT_EQ(record(c, 8), 16u);
         },
         {{0, "ioctl error doLoadBlockMap: driver result 3"}}, {{0, "ioctl error doLoadBlockMap" + efault}}},
        {"doGetAutoMap", doGetAutoMap, [](int fd) { return apiGetAutoMap(fd, &map); },
         [&](const Call &c) {
             EXPECT_EQ(pointer(c), &map);
             EXPECT_EQ(record(c, 8), 16u);
         },
         {{0, "ioctl error doGetAutoMap: driver result 3"}}, {{0, "ioctl error doGetAutoMap" + efault}}},
        {"doSync", doSync, [](int fd) { return apiSync(fd); }, [](const Call &c) { EXPECT_EQ(c.arg, nullptr); },
         {{0, "ioctl error doSync: driver result 3"}}, {{0, "ioctl error doSync" + efault}}},
        {"doGetVersionMajor", doGetVersionMajor, [](int fd) { return apiGetVersionMajor(fd, &version); },
         [](const Call &c) { EXPECT_EQ(c.arg, &version); },
         {{0, "ioctl error doGetVersionMajor: driver result 3"}}, {{0, "ioctl error doGetVersionMajor" + efault}}},
        {"doGetVersionMinor", doGetVersionMinor, [](int fd) { return apiGetVersionMinor(fd, &version); },
         [](const Call &c) { EXPECT_EQ(c.arg, &version); },
         {{0, "ioctl error doGetVersionMinor: driver result 3"}}, {{0, "ioctl error doGetVersionMinor" + efault}}},
        {"doUnload", doUnload, [](int fd) { return apiUnload(fd); }, [](const Call &c) { EXPECT_NE(c.arg, nullptr); },
         {}, {}},
        {"doShutdown", doShutdown, [](int fd) { return apiShutdown(fd); },
         [](const Call &c) { EXPECT_NE(c.arg, nullptr); }, {}, {}},
    };
    for (WrapperRow &row : rows) {
        // Names the wrapper in every failure message from this iteration.
        SCOPED_TRACE(row.name);
        struct Outcome {
            int result, err, expected;
            const std::vector<std::pair<int, std::string>> *log;
        } outcomes[] = {
            {0, 0, 0, nullptr},
            /* The shutdown command's one answer is 3: done. */
            {3, 0, row.request == doShutdown ? 0 : 1, &row.refusedLog},
            {12, 0, 1, nullptr},
            {-1, EFAULT, 1, &row.failedLog}};
        for (const Outcome &o : outcomes) {
            driver.calls.clear();
            driver.result = o.result;
            driver.err = o.err;
            log.clear();
            // Any descriptor will do; 7 is checked below to reach the fake unchanged.
            EXPECT_EQ(row.call(7), o.expected) << "driver result " << o.result;
            ASSERT_EQ(driver.calls.size(), 1u);
            EXPECT_EQ(driver.calls[0].fd, 7);
            EXPECT_EQ(driver.calls[0].request, row.request);
            row.checkRecord(driver.calls[0]);
            // A zero answer must leave the log empty.
            if (o.result == 0) {
                EXPECT_TRUE(log.all().empty());
            }
            if (o.log) {
                EXPECT_EQ(log.all(), *o.log);
            }
        }
    }
}

TEST_F(DriverClient, RecordsComeBackFilledByTheDriver)
{
    driver.fill = [](unsigned long request, void *arg) {
        if (request == doGetState) {
            const GetState *g = static_cast<GetState *>(arg);
            State s = {8, 1, 4, 4096, 1048576};
            // Copies at most len bytes, as a real driver filling a shorter record would.
            memcpy(g->s, &s, g->len < sizeof(s) ? g->len : sizeof(s));
        } else if (request == doGetVersionMinor) {
            *static_cast<int *>(arg) = 1;
        }
    };
    State s;
    // Filled with 0xff so that any field the wrapper failed to fill would stand out.
    memset(&s, 0xff, sizeof(s));
    ASSERT_EQ(apiGetState(7, &s), 0);
    // state and mmapSize come back as the third and fifth values of the fake's State.
    EXPECT_EQ(s.state, 4u);
    EXPECT_EQ(s.mmapSize, 1048576);
    int minor = 0;
    ASSERT_EQ(apiGetVersionMinor(7, &minor), 0);
    EXPECT_EQ(minor, 1);
}

TEST_F(DriverClient, RegionsAreMappedReadOnlyPrivateAtOffsetZero)
{
    State s = {8, 1, 2, 4096, 1048576};
    void *block = nullptr, *cache = nullptr;
    ASSERT_EQ(apiMapReadBlockRegion(9, &s, &block), 0);
    EXPECT_EQ(block, driver.mmapResult);
    // The mapped length is the State's mmapSize, 1048576.
    EXPECT_EQ(driver.mmapLength, 1048576u);
    EXPECT_EQ(driver.mmapProt, PROT_READ);
    EXPECT_EQ(driver.mmapFlags, MAP_PRIVATE);
    EXPECT_EQ(driver.mmapFd, 9);
    EXPECT_EQ(driver.mmapOffset, 0);

    driver.mmapResult = MAP_FAILED;
    EXPECT_EQ(apiMapReadBlockRegion(9, &s, &block), 1);
    EXPECT_EQ(log.last(), "mmap read block region failed: Cannot allocate memory (12)");
    EXPECT_EQ(apiMapReadCacheRegion(9, &s, &cache), 1);
    EXPECT_EQ(log.last(), "mmap read cache region failed: Cannot allocate memory (12)");
    // cache was null before the failed call and is still null after it.
    EXPECT_EQ(cache, nullptr);
}

TEST_F(DriverClient, DirectCommandsAnswerTheDriversResult)
{
    u32 next = 0;
    char region[16];
    driver.result = 12;
    // Direct commands return the raw ioctl result, here 12, not 0 or 1 as the wrappers do.
    EXPECT_EQ(issueReadBlocks(5, 100, 256, region), 12);
    ASSERT_EQ(driver.calls.size(), 1u);
    const Call &c = driver.calls[0];
    EXPECT_EQ(c.request, (unsigned long)doReadBlocks);
    u32 first, count;
    void *data;
    memcpy(&first, c.record.data(), 4);
    memcpy(&count, c.record.data() + 4, 4);
    // The data pointer at offset 8 is the caller's own region, passed through unchanged.
    memcpy(&data, c.record.data() + 8, sizeof(data));
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(data, region);

    // The fake writes through the record's blockNum pointer, so the value lands in the caller's
    // next.
    driver.fill = [](unsigned long, void *arg) { *static_cast<DirtyBlock *>(arg)->blockNum = QU_NO_DIRTY_BLOCK; };
    driver.result = 0;
    EXPECT_EQ(issueGetDirtyBlock(5, &next), 0);
    EXPECT_EQ(next, QU_NO_DIRTY_BLOCK);
    driver.result = -1;
    driver.err = EFAULT;
    EXPECT_EQ(issueReadBlocks(5, 0, 1, region), -1);
    // A failed call leaves errno as the driver set it and logs nothing.
    EXPECT_EQ(errno, EFAULT);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(DriverClient, StartupAcceptsVersionThreeOneAndLater)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    listModule();
    struct Row {
        int major, minor;
        int expected;
    } rows[] = {{3, 1, 0}, {3, 7, 0}, {3, 0, 1}, {3, -1, 1}, {2, 9, 1}, {4, 1, 1}};
    for (const Row &r : rows) {
        driver.fill = [&r](unsigned long request, void *arg) {
            *static_cast<int *>(arg) = request == doGetVersionMajor ? r.major : r.minor;
        };
        driver.closed.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(checkDriverAtStartup(&options), r.expected) << r.major << "." << r.minor;
        // Standard output also carries the log lines; the message ends it.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, r.expected ? "Quillan version to old, please upgrade to driver 3.1 or newer.\n" : "");
        EXPECT_EQ(driver.closed, std::vector<int>{42});  // closed again after the check
        // driverVersionSupported must agree with the startup check for every row.
        EXPECT_EQ(driverVersionSupported(r.major, r.minor), r.expected == 0);
    }

    // An unreadable version, then a device that does not open.
    driver.result = -1;
    driver.err = ENOTTY;
    auto endsWith = [](const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkDriverAtStartup(&options), 1);
    // Earlier stdout lines precede this one, so only the ending is compared.
    EXPECT_TRUE(endsWith(testing::internal::GetCapturedStdout(), "\nFailed to get loaded kernel module majro version"));
    // Open now fails before any ioctl, and the last stdout line names the node.
    driver.openResult = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkDriverAtStartup(&options), 1);
    EXPECT_TRUE(endsWith(testing::internal::GetCapturedStdout(), "\nFailed to open backup api (" + node + ")\n"));
}

}  // namespace
