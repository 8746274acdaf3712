// vornadauth against account files of the test's own: the answer for each
// kind of account, and no answer (no "end") when the files cannot be read.
#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/process.h"
#include "tempdir.h"

namespace {

// Hashes under a fixed salt, so the account files hold crypt(3) strings and the same password
// always gives the same string.
std::string hashOf(const char *password)
{
    struct crypt_data data = {};
    return crypt_r(password, "$6$saltsaltsalt$", &data);
}

struct Answer {
    int rc;
    int exitCode;
    std::string out;
};

// Runs the built program with only the given variables in its environment, passed as alternating
// names and values and ended by null. A null user or password leaves that variable out.
Answer run(const std::vector<std::string> &args, const char *user, const char *password)
{
    std::vector<std::string> a = {VORNADAUTH_PATH};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<const char *> env;
    if (user)
        env.insert(env.end(), {"VORNAD_AUTH_ACCOUNT", user});
    if (password)
        env.insert(env.end(), {"VORNAD_AUTH_PASSWORD", password});
    env.push_back(nullptr);
    u8 data[4096];
    // Answers are far shorter than the 4096-byte buffer.
    CommandOutput out = {data, sizeof data, 0, 0, -1};
    int rc = runCommandCapture(argv.data(), env.data(), 60, &out);
    // exitCode is -1 when the program did not exit normally.
    return {rc, WIFEXITED(out.status) ? WEXITSTATUS(out.status) : -1, std::string((char *)data, out.len)};
}

}  // namespace

TEST(Vornadauth, AnswersFromTheAccountFiles)
{
    TempDir d("vornadauth-test");
    const std::string passwd = d / "passwd", shadow = d / "shadow";
    // Days since the epoch, the unit the shadow file uses for expiry dates.
    const long today = (long)(time(nullptr) / 86400);
    std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\n"
                             "alice:x:1001:1002:Alice:/home/alice:/bin/sh\n"
                             "locked:x:1003:1003::/home/locked:/bin/sh\n"
                             "expired:x:1004:1004::/home/expired:/bin/sh\n"
                             "later:x:1005:1005::/home/later:/bin/sh\n"
                             "old:" + hashOf("inpasswd") + ":1006:1006::/home/old:/bin/sh\n"
                             "nohash:x:1007:1007::/home/nohash:/bin/sh\n"
                             "noshadow:x:1008:1008::/home/noshadow:/bin/sh\n";
    // expired ends today and later two days from now. locked has a hash behind "!", nohash an
    // empty field, root "*", and noshadow no shadow line at all.
    std::ofstream(shadow) << "root:*:19000:0:99999:7:::\n"
                             "alice:" + hashOf("s3cret") + ":19000:0:99999:7:::\n"
                             "locked:!" + hashOf("pw") + ":19000:0:99999:7:::\n"
                             "expired:" + hashOf("pw") + ":19000:0:99999:7::" + std::to_string(today) + ":\n"
                             "later:" + hashOf("pw") + ":19000:0:99999:7::" + std::to_string(today + 2) + ":\n"
                             "nohash::19000:0:99999:7:::\n";
    const std::string valid = "auth_ok:1\nuid:1001\ngid:1002\ndir:home:/home/alice\nend\n";
    const std::string invalid = "auth_ok:0\nend\n";
    const struct {
        const char *user;
        const char *password;
        std::string want;
    } cases[] = {
        {"alice", "s3cret", valid},
        {"alice", "s3cret ", invalid},
        {"alice", "", invalid},
        {"alice", "S3cret", invalid},
        {"root", "", invalid},                 // "*": no password logs in
        {"locked", "pw", invalid},
        {"expired", "pw", invalid},            // expires today
        {"later", "pw", "auth_ok:1\nuid:1005\ngid:1005\ndir:home:/home/later\nend\n"},
        {"old", "inpasswd", "auth_ok:1\nuid:1006\ngid:1006\ndir:home:/home/old\nend\n"},
        {"nohash", "", invalid},
        {"noshadow", "", invalid},
        {"nobody-here", "s3cret", invalid},
        {"", "", invalid},
    };
    // Every case, accepted or not, is a clean exit with status 0; only the printed answer differs.
    for (const auto &c : cases) {
        Answer r = run({"--passwd", passwd, "--shadow", shadow}, c.user, c.password);
        EXPECT_EQ(0, r.rc) << c.user;
        EXPECT_EQ(0, r.exitCode) << c.user;
        EXPECT_EQ(c.want, r.out) << c.user << " / " << c.password;
    }

    /* No answer at all when it cannot know. */
    const struct {
        std::vector<std::string> args;
        const char *user;
        const char *password;
    } failures[] = {
        {{"--passwd", d / "missing", "--shadow", shadow}, "alice", "s3cret"},
        {{"--passwd", passwd, "--shadow", d / "missing"}, "alice", "s3cret"},
        {{"--passwd", passwd, "--shadow", shadow}, "alice", nullptr},
        {{"--passwd", passwd, "--shadow", shadow}, nullptr, "s3cret"},
        {{"--frobnicate"}, "alice", "s3cret"},
    };
    // A missing file, a missing variable or an unknown option gives a nonzero exit and empty
    // output, so no "end" line reaches the agent.
    for (const auto &f : failures) {
        Answer r = run(f.args, f.user, f.password);
        EXPECT_NE(0, r.exitCode);
        EXPECT_EQ("", r.out);
    }
}
