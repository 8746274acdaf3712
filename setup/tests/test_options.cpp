/*
 * Install detection (on overlays over /etc and /usr/sbin in a private
 * mount namespace), the defaults it decides, and the output helpers.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "namespaces.h"
#include "setup/options.h"
#include "setup/output.h"
#include "stubpeer.h"
#include "tempdir.h"

namespace {

TEST(Options, InstallDetectionDecidesModeAndModuleDirectory)
{
    // All mounts below stay inside a private mount namespace, so the overlays never reach the
    // host's /etc or /usr/sbin; without root the test stops here.
    ASSERT_TRUE(enterPrivateMounts()) << "needs root";
    // Each case lists the paths made present and the detection results expected; a path ending in
    // '/' creates only directories, so "/usr/sbin/kelvane/" leaves an empty directory.
    struct Case {
        std::vector<std::string> present;
        bool agentOnly, server, agent, zlt, automatic;
        const char *moduleDir;
    } cases[] = {
        {{}, false, false, false, false, false, "/lib/modules/kelvane"},
        {{"/etc/vornad/agent_config"}, true, false, false, false, true, "/lib/modules/vornad"},
        {{"/etc/vornad/agent_config", "/usr/sbin/kelvane/bin/nvx"},
         false, false, true, false, false, "/lib/modules/kelvane"},
        {{"/etc/vornad/agent_config", "/usr/sbin/kelvane/bin/nvxserver"},
         false, true, false, false, false, "/lib/modules/kelvane"},
        {{"/usr/sbin/zlt"}, false, false, false, true, false, "/lib/modules/kelvane"},
        {{"/usr/sbin/zlt", "/usr/sbin/kelvane/"}, false, false, false, false, false,
         "/lib/modules/kelvane"},
        {{"/etc/vornad/agent_config", "/usr/sbin/zlt"}, true, false, false, true, false,
         "/lib/modules/kelvane"},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (auto &p : c.present)
            trace += p + " ";
        SCOPED_TRACE(trace);
        // Each case gets a fresh scratch directory and fresh overlays, so files from one case
        // never reach the next.
        TempDir scratch("setup-overlay");
        ASSERT_TRUE(mountOverlay("/etc", scratch / "etc"));
        ASSERT_TRUE(mountOverlay("/usr/sbin", scratch / "sbin"));
        for (const std::string &p : c.present) {
            // "/etc/vornad/agent_config" gives "/etc/vornad"; for "/usr/sbin/kelvane/", rfind
            // finds the trailing slash and gives "/usr/sbin/kelvane".
            std::string dir = p.substr(0, p.rfind('/'));
            ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
            if (p.back() != '/')
                writeWhole(p, "");
        }

        // Called after the files exist, so the decided defaults reflect this case.
        initSetupOptions();
        EXPECT_EQ(c.agentOnly, isAgentOnlyInstall());
        EXPECT_EQ(c.server, isServerInstalled());
        EXPECT_EQ(c.agent, isAgentInstalled());
        EXPECT_EQ(c.zlt, isZltInstall());
        EXPECT_EQ(c.automatic, setupOptions.automaticMode == 1);
        EXPECT_EQ(c.automatic, setupOptions.getModule == 1);
        // Only the agent_config-only case is automatic, and it pairs with MODULE_TYPE_QUILLAN and
        // "/lib/modules/vornad"; every other case keeps MODULE_TYPE_ZLT.
        EXPECT_EQ(c.automatic ? MODULE_TYPE_QUILLAN : MODULE_TYPE_ZLT, setupOptions.moduleType);
        EXPECT_STREQ(c.moduleDir, setupOptions.moduleDir);

        // Unmounting in reverse order of mounting restores the real directories before the next
        // case mounts new overlays.
        ASSERT_EQ(0, umount("/usr/sbin"));
        ASSERT_EQ(0, umount("/etc"));
    }
}

TEST(Options, DefaultsAndTheInstallBase)
{
    initSetupOptions();
    EXPECT_EQ(1, setupOptions.beta);
    EXPECT_EQ(SERVICE_PORT, setupOptions.servicePort);
    EXPECT_EQ(-1, setupOptions.agentDebug);

    // archCode is a digit followed by a newline: "2\n" for x86_64, "1\n" for i686.
    setArchCode("x86_64");
    EXPECT_STREQ("2\n", setupOptions.archCode);
    setArchCode("i686");
    EXPECT_STREQ("1\n", setupOptions.archCode);

    char *base = getInstallBase();
    EXPECT_STREQ("/usr/sbin/kelvane", base);
    free(base);
    // Once set, the override replaces the default base; each call returns a copy the caller frees.
    setupOptions.installBaseOverride = strdup("/srv/test-base");
    base = getInstallBase();
    EXPECT_STREQ("/srv/test-base", base);
    free(base);
}

TEST(Options, ConfigCheckMarkerHoldsOne)
{
    TempDir dir("setup-marker");
    // Whatever the file held before is replaced, so afterwards it holds exactly "1".
    writeWhole(dir / ".port_set", "old contents");
    EXPECT_TRUE(writeConfigCheckMarker((dir / ".port_set").c_str()));
    EXPECT_EQ("1", readWhole(dir / ".port_set"));
    // A missing parent directory makes the write fail and return false; the directory is not
    // created.
    EXPECT_FALSE(writeConfigCheckMarker((dir / "missing/.port_set").c_str()));
}

TEST(Output, DebugLinesOnlyWithDebugAndFatalExitFails)
{
    // After initSetupOptions debug is off, so "hidden" prints nothing; debugLog adds a "debug: "
    // prefix and a newline, while userPrintf prints exactly its format.
    initSetupOptions();
    ::testing::internal::CaptureStdout();
    userPrintf("user %d\n", 1);
    debugLog("hidden");
    setupOptions.debug = 1;
    debugLog("shown %s", "now");
    userPrintf("after");
    EXPECT_EQ("user 1\ndebug: shown now\nafter", ::testing::internal::GetCapturedStdout());

    // fatalExit writes its message and a newline to stderr and exits with status 1; EXPECT_EXIT
    // runs it in a child process so the test itself keeps running.
    EXPECT_EXIT(fatalExit("Header was %s", "null"), ::testing::ExitedWithCode(1), "^Header was null\n$");
}

}  // namespace
