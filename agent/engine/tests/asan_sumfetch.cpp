/*
 * The checksum fetch of the backup data child against the scripted test
 * backup server, sound and faulty streams alike, in the confined child
 * built with AddressSanitizer: each fault fails cleanly (PROT_ERROR_CLOSING
 * to the server and the parent, status 1, no checksum file left), never
 * with an overflow.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>

#include "agent/engine/tests/childrig.h"

namespace {

/* A recognisable MD5 for block n. */
Bytes sumOf(u32 n)
{
    Bytes b(16);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (u8)(n * 7 + 1 + i);
    return b;
}

std::string entries(const std::vector<u32> &blocks)
{
    std::vector<std::string> items;
    for (u32 n : blocks)
        items.push_back("[" + std::to_string(n) + ", " + jsonHex(sumOf(n)) + "]");
    return "\"entries\": " + jsonList(items);
}

std::string replies(std::initializer_list<const char *> names)
{
    std::vector<std::string> items;
    for (const char *n : names)
        items.push_back("\"" + std::string(n) + "\"");
    return "\"replies\": " + jsonList(items);
}

const char *const OK = "RESTORE_SUMFILE_STREAM_OK";
const char *const RESEND = "RESTORE_SUMFILE_STREAM_RESEND";
const char *const ERR = "ERROR_CLOSING";

Bytes readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct FetchCase {
    const char *name;
    std::string serve;                 /* the fields of the serve_sums step */
    bool agentErrorAfter;              /* the agent's PROT_ERROR_CLOSING comes after the serving */
    const char *reason;                /* null: the fetch succeeds; else what the server is told */
    u32 total;                         /* of a fetch that succeeds: the file's blocks ... */
    std::map<u32, Bytes> sums;         /* ... and its checksums; every other entry reads zero */
};

void runFetch(const FetchCase &c)
{
    SCOPED_TRACE(c.name);
    BackupChildRig rig;
    ASSERT_TRUE(rig.ready());
    std::vector<std::string> steps = {step("serve_sums", c.serve)};
    if (c.agentErrorAfter)
        steps.push_back(step("code", "\"name\": \"ERROR_CLOSING\""));
    steps.push_back(step("closed"));
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start(steps, rig.conn->netKey, nullptr));
    ASSERT_TRUE(rig.forkChild(peer.sock));

    const std::string file = rig.dir / "sums/rigdisk.sums";
    if (c.reason) {
        EXPECT_EQ(PROT_ERROR_CLOSING, rig.order(PROT_RESTORE_SUMFILE_REQUEST));
        EXPECT_EQ(1, rig.exitStatus());
    } else {
        EXPECT_EQ(PROT_REQUEST_OK, rig.order(PROT_RESTORE_SUMFILE_REQUEST));
        EXPECT_EQ(0, tellChild(&rig.pipes, PROT_FIN_CLOSING));
        EXPECT_EQ(0, rig.exitStatus());
    }
    rig.closeConnection();
    EXPECT_EQ("ok", peer.finish());

    struct stat st;
    if (c.reason) {
        EXPECT_TRUE(peer.logged(c.reason)) << "the server was not told: " << c.reason;
        EXPECT_NE(0, stat(file.c_str(), &st)) << "an incomplete checksum file was left";
        return;
    }
    /* Complete, clean, and each checksum at its block. */
    const Bytes f = readFile(file);
    ASSERT_EQ(SUM_HEADER_BYTES + (size_t)c.total * SUM_ENTRY_BYTES, f.size());
    EXPECT_EQ(SUM_FILE_MAGIC, getUINT32BE(f.data()));
    EXPECT_EQ(0, getUINT16BE(f.data() + 14)) << "dirty";
    EXPECT_EQ(c.total, getUINT32BE(f.data() + 16));
    for (u32 n = 0; n < c.total; n++) {
        const u8 *e = f.data() + SUM_HEADER_BYTES + (size_t)n * SUM_ENTRY_BYTES;
        auto it = c.sums.find(n);
        Bytes want = it == c.sums.end() ? Bytes(16, 0) : it->second;
        EXPECT_EQ(hexOf(want), toHex(e, 16)) << "block " << n;
    }
}

TEST(SumFetch, StreamsLandAtTheirBlocks)
{
    std::vector<FetchCase> cases = {
        {"out of order, over two streams; encrypted OK", "\"total\": 16, \"max\": 4, \"ok\": \"enc\", \"streams\": [{" +
             entries({9, 2}) + "}, {" + entries({15, 0, 7}) + "}], " + replies({OK, OK}),
         false, nullptr, 16, {{9, sumOf(9)}, {2, sumOf(2)}, {15, sumOf(15)}, {0, sumOf(0)}, {7, sumOf(7)}}},
        {"a corrupt copy is asked for again, and nothing of it is written",
         "\"total\": 16, \"max\": 8, \"streams\": [{" + entries({1, 5}) + ", \"bad_copies\": 1}], " +
             replies({RESEND, OK}),
         false, nullptr, 16, {{1, sumOf(1)}, {5, sumOf(5)}}},
        {"no streams at all", "\"total\": 3, \"max\": 0, " + replies({}), false, nullptr, 3, {}},
    };
    for (const FetchCase &c : cases)
        runFetch(c);
}

TEST(SumFetch, FaultsFailCleanly)
{
    const std::string some = "\"streams\": [{" + entries({1, 2}) + "}]";
    std::vector<FetchCase> cases = {
        {"resends are capped", "\"total\": 16, \"max\": 8, \"streams\": [{" + entries({1, 5}) +
             ", \"bad_copies\": 9}], " +
             replies({RESEND, RESEND, RESEND, RESEND, RESEND, RESEND, RESEND, RESEND, ERR}),
         false, "block sum stream still corrupt after (8) resends", 0, {}},
        {"a count above the header's maximum", "\"total\": 16, \"max\": 4, \"streams\": [{" + entries({1, 2}) +
             ", \"count\": 5}], " + replies({ERR}),
         false, "block sum stream of (5) entries exceeds maxBlockSumsPerStream (4)", 0, {}},
        {"a maximum whose buffer would wrap in 32 bits", "\"total\": 16, \"max\": 214748365, \"end\": \"silence\"",
         true, "maxBlockSumsPerStream (214748365) is above the limit", 0, {}},
        {"more blocks than a sum file holds", "\"total\": 4294967296, \"max\": 4, \"end\": \"silence\"", true,
         "partition of (4294967296) blocks is too large for a sum file", 0, {}},
        /* The child fails after its OK, before it reads on: the server
         * says no more, as a response it never reads would make the
         * connection's close a reset, which may reach the server ahead of
         * the child's last frames. */
        {"a checksum beyond the file's blocks", "\"total\": 16, \"max\": 4, \"streams\": [{" + entries({3, 16}) +
             "}], \"end\": \"silence\", " + replies({OK}),
         true, "block sum for block (16) is beyond the (16) blocks of the sum file", 0, {}},
        {"a wrong footer code", "\"total\": 16, \"max\": 4, \"streams\": [{" + entries({1}) +
             ", \"footer\": \"RESTORE_SUMFILE_STREAM_OK\"}], " + replies({ERR}),
         false, "expected (PROT_RESTORE_SUMFILE_STREAM_FOOTER)", 0, {}},
        {"a header with a byte too many", "\"header\": \"e1e7e94400000000000000100000000400\", \"end\": \"silence\"",
         true, "(1) bytes of unexpected input found from server in encrypted message", 0, {}},
        {"an unknown code", "\"total\": 16, \"max\": 4, " + some + ", \"end\": \"WAIT\", " + replies({OK}), true,
         "unrecognized response 0xE1E7E5F9 from server", 0, {}},
        {"the server's own error", "\"total\": 16, \"max\": 4, \"end\": \"error\"", true,
         "restoring block sums from server failed closing connection", 0, {}},
    };
    for (const FetchCase &c : cases)
        runFetch(c);
}

TEST(SumFetch, ASilentServerTimesOut)
{
    BackupChildRig rig;
    ASSERT_TRUE(rig.ready());
    /* The child's network time-out (the rig's own is long). */
    setNetTimeout(1);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start({step("serve_sums", "\"ok\": \"silence\""), step("code", "\"name\": \"ERROR_CLOSING\""),
                            step("closed")},
                           rig.conn->netKey, nullptr));
    ASSERT_TRUE(rig.forkChild(peer.sock));
    setNetTimeout(RIG_PATIENCE_SECONDS);
    EXPECT_EQ(PROT_ERROR_CLOSING, rig.order(PROT_RESTORE_SUMFILE_REQUEST));
    EXPECT_EQ(1, rig.exitStatus());
    rig.closeConnection();
    EXPECT_EQ("ok", peer.finish());
    EXPECT_TRUE(peer.logged("timeout after (1) seconds waiting for response from host"));
}

TEST(SumFetch, ChecksumDirectoryBelongsToTheChild)
{
    TempDir dir("sumdir");
    PrivSepOptions opts(dir.path);
    copyString(opts.opts.childsumfiledir, "sums", sizeof opts.opts.childsumfiledir);
    ASSERT_EQ(0, prepareChildSumFileDir(&opts.opts));
    struct stat st;
    ASSERT_EQ(0, lstat((dir / "sums").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    /* Made again over a left one: still the child's, still 0700. */
    ASSERT_EQ(0, chmod((dir / "sums").c_str(), 0777));
    ASSERT_EQ(0, prepareChildSumFileDir(&opts.opts));
    ASSERT_EQ(0, lstat((dir / "sums").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    /* Refused: the chroot itself, a way out of it, a link in its place. */
    for (const char *bad : {".", "/", "../x", "a/../../x"}) {
        copyString(opts.opts.childsumfiledir, bad, sizeof opts.opts.childsumfiledir);
        EXPECT_EQ(1, prepareChildSumFileDir(&opts.opts)) << bad;
    }
    ASSERT_EQ(0, symlink("/etc", (dir / "link").c_str()));
    copyString(opts.opts.childsumfiledir, "link", sizeof opts.opts.childsumfiledir);
    EXPECT_EQ(1, prepareChildSumFileDir(&opts.opts));
    struct stat etc;
    ASSERT_EQ(0, stat("/etc", &etc));
    EXPECT_EQ(0u, etc.st_uid) << "the link's target was given away";
}

}  // namespace
