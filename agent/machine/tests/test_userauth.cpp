// User authentication's own rules: which user directory holds a path,
// which control panel a machine has, and how a cut answer is read.  The
// program interface itself is tested end to end with the daemon
// (tests/system/test_userauth.py).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/machine/userauth.h"
#include "tempdir.h"

namespace {

/* An AuthResult whose directories have these resolved paths. */
struct Dirs {
    AuthResult r;
    explicit Dirs(const std::vector<std::string> &paths)
    {
        memset(&r, 0, sizeof r);
        r.dirs = (UserDir *)calloc(paths.size(), sizeof(UserDir));
        for (const auto &p : paths) {
            UserDir &d = r.dirs[r.dirCount++];
            d.name = strdup("d");
            d.realPath = strdup(p.c_str());
        }
    }
    ~Dirs() { clearAuthResult(&r); }
};

/* Options with a control-panel root, installed as agentOptions. */
struct PanelRoot {
    AgentOptions *opts = nullptr;
    AgentOptions *saved;
    explicit PanelRoot(const std::string &root)
    {
        newAgentOptions(&opts);
        strcpy(opts->controlPanelRoot, root.c_str());
        saved = agentOptions;
        agentOptions = opts;
    }
    ~PanelRoot()
    {
        agentOptions = saved;
        freeAgentOptions(opts);
    }
};

}  // namespace

TEST(UserDirs, TheLongestWholeDirectoryHoldsThePath)
{
    Dirs one({"/home", "/home/alice", "/srv/www", "/srv/www2", "/data", "/data"});
    Dirs root({"/", "/home/alice"});
    const struct {
        const Dirs &dirs;
        const char *path;
        const char *want;  // null: none holds it
    } cases[] = {
        {one, "/home/alice/f", "/home/alice"},      // longest of two that hold it
        {one, "/home/alice", "/home/alice"},        // the directory itself
        {one, "/home/alice2/x", "/home"},           // alice is no prefix of alice2
        {one, "/homework/x", nullptr},
        {one, "/srv/www2/index", "/srv/www2"},
        {one, "/srv/www/index", "/srv/www"},
        {one, "/data/x", "/data"},                  // equal lengths: the first
        {one, "/etc/passwd", nullptr},
        {root, "/etc/passwd", "/"},                 // the root holds everything
        {root, "/home/alice/f", "/home/alice"},
    };
    for (const auto &c : cases) {
        const char *got = nullptr;
        int rc = findUserDirForPath(&c.dirs.r, c.path, &got);
        if (!c.want) {
            EXPECT_EQ(1, rc) << c.path;
            continue;
        }
        ASSERT_EQ(0, rc) << c.path;
        EXPECT_STREQ(c.want, got) << c.path;
    }
    const char *got = nullptr;
    ASSERT_EQ(0, findUserDirForPath(&one.r, "/data/x", &got));
    EXPECT_EQ(one.r.dirs[4].realPath, got) << "equal lengths give the first in the list";
}

TEST(ControlPanel, TheFirstInOrderIsChosen)
{
    const struct {
        std::vector<std::string> dirs;
        u32 want;
    } cases[] = {
        {{}, PANEL_NONE},
        {{"usr/local/cpanel", "etc/psa"}, PANEL_CPANEL},
        {{"etc/psa", "etc/virtualhosting"}, PANEL_PLESK},
        {{"etc/virtualhosting", "usr/local/directadmin"}, PANEL_ENSIM},
        {{"usr/local/directadmin", "home/interworx"}, PANEL_DIRECTADMIN},
        {{"home/interworx"}, PANEL_INTERWORX},
    };
    for (const auto &c : cases) {
        TempDir d("panel-test");
        for (const auto &dir : c.dirs)
            ASSERT_EQ(0, system(("mkdir -p '" + (d / dir) + "'").c_str()));
        PanelRoot root(d.path);
        EXPECT_EQ(c.want, getControlPanelType()) << c.dirs.size();
    }
    {
        /* A file where a panel's directory would be is no panel. */
        TempDir d("panel-test");
        ASSERT_EQ(0, system(("mkdir -p '" + (d / "usr/local") + "' && touch '" + (d / "usr/local/cpanel") + "'").c_str()));
        PanelRoot root(d.path + "/");
        EXPECT_EQ((u32)PANEL_NONE, getControlPanelType());
    }
    EXPECT_STREQ("vornadauth", controlPanelProgram(PANEL_NONE));
    EXPECT_STREQ("vornadauth.cpanel", controlPanelProgram(PANEL_CPANEL));
    EXPECT_STREQ("vornadauth.ensim", controlPanelProgram(PANEL_ENSIM));
    EXPECT_STREQ("vornadauth.plesk", controlPanelProgram(PANEL_PLESK));
    EXPECT_STREQ("vornadauth.directadmin", controlPanelProgram(PANEL_DIRECTADMIN));
    EXPECT_STREQ("vornadauth.interworx", controlPanelProgram(PANEL_INTERWORX));
    EXPECT_STREQ("vornadauth", controlPanelProgram(99));
}

TEST(AuthAnswer, ACutAnswerLosesOnlyItsLastPiece)
{
    const struct {
        const char *text;
        int cut;
        s32 uid;
        u8 complete;
    } cases[] = {
        {"auth_ok:1\nuid:5\nend\nuid:7", 0, 7, 1},   // a last line without a line feed counts
        {"auth_ok:1\nuid:5\nend\nuid:7", 1, 5, 1},   // unless more followed it
        {"auth_ok:1\nuid:5\nuid:7\n", 1, 7, 0},      // a whole last line stays
        {"auth_ok:1\nuid:5\ne", 1, 5, 0},
    };
    for (const auto &c : cases) {
        std::string text(c.text);
        text.push_back('\0');
        AuthResult r;
        memset(&r, 0, sizeof r);
        parseAuthOutput(&text[0], (u32)strlen(c.text), c.cut, &r);
        EXPECT_EQ(1, r.authOk) << c.text;
        EXPECT_EQ(c.uid, r.uid) << c.text << " cut " << c.cut;
        EXPECT_EQ(c.complete, r.complete) << c.text << " cut " << c.cut;
        clearAuthResult(&r);
    }
}
