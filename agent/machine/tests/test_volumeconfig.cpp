// Volume configuration backup and restore and the command relay, with the
// stand-in scripts of platform/libdir as the library directory, against
// the server's end of a loopback connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agent/machine/commandrelay.h"
#include "agent/machine/volumeconfig.h"
#include "connrig.h"
#include "logcapture.h"

namespace {

// Returns an empty string when the file cannot be opened.
std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Splits on newlines. A trailing newline adds no empty last element.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Passed as the request's callbacks, these forward to the real network callbacks.
int sendCfg(AgentCfgBUProp *p)
{
    return netSendCfgRecordsCallBack(p);
}

int receiveCfg(AgentCfgRProp *p)
{
    return netReadConfigurationRecordsCallBack(p);
}

class VolumeConfig : public testing::Test {
protected:
    // Per the tests' expectations, the scripts in the library directory follow the variables set
    // below. They write their arguments one per line to record and their standard input to
    // record.input, print config on a backup, print output on a restore, and exit with
    // CFG_STANDIN_EXIT when it is set.
    StandInLibDir lib;
    TempDir work{"volcfg"};

    void SetUp() override
    {
        ASSERT_NE('\0', lib.opts.libdir[0]);
        setenv("CFG_STANDIN_RECORD", (work / "record").c_str(), 1);
        setenv("CFG_STANDIN_CONFIG", (work / "config").c_str(), 1);
        setenv("CFG_STANDIN_OUTPUT", (work / "output").c_str(), 1);
        alarm(120);
    }
    void TearDown() override
    {
        alarm(0);
        // Cleared so that a forced exit status does not carry into the next test.
        for (const char *v : {"CFG_STANDIN_RECORD", "CFG_STANDIN_CONFIG", "CFG_STANDIN_OUTPUT", "CFG_STANDIN_EXIT"})
            unsetenv(v);
    }
    std::vector<std::string> recorded() { return lines(readAll(work / "record")); }
    // record exists only after a script has run, because each test's directory starts empty.
    bool ran() { return access((work / "record").c_str(), F_OK) == 0; }

    /* A backup of type through the real send callback: its result and the
     * two payloads the server received. */
    int backup(u32 type, const std::string &device, Bytes *info, Bytes *data)
    {
        // Reads exactly two encrypted messages, info then data. When the agent refuses and closes,
        // these reads come back empty.
        ConnRig rig;
        EXPECT_TRUE(rig.ready());
        CfgBackupRequest req = {1, 2, type, (char *)device.c_str(), sendCfg};
        auto done = agentSide([&] {
            int rc = configurationBackupRequest(&req, rig.prop);
            rig.closeAgentEnd();
            return rc;
        });
        *info = rig.readEncrypted();
        *data = rig.readEncrypted();
        return done.get();
    }
};

// A message body: the code, then the raw bytes.
Bytes payload(u32 code, const std::string &bytes)
{
    Bytes b;
    putU32(b, code);
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

TEST_F(VolumeConfig, BackupSendsTheOutputAndItsNul)
{
    Bytes info, data;
    writeFile(work / "config", "a\nb\n");
    // The 4 bytes printed plus a NUL give length 5 in the info message. The script receives the
    // device and the library directory as its arguments.
    ASSERT_EQ(0, backup(CFG_TYPE_LVM, "/dev/vg0", &info, &data));
    Bytes want = payload(PROT_CFG_INFO, "");
    putU32(want, 5);
    EXPECT_EQ(want, info);
    EXPECT_EQ(payload(PROT_CFG_DATA, std::string("a\nb\n\0", 5)), data);
    EXPECT_EQ((std::vector<std::string>{"backupLVM.sh", "/dev/vg0", lib.opts.libdir}), recorded());

    // Nothing printed: length 1, one NUL.
    unlink((work / "config").c_str());
    ASSERT_EQ(0, backup(CFG_TYPE_MD, "/dev/md0", &info, &data));
    want = payload(PROT_CFG_INFO, "");
    putU32(want, 1);
    EXPECT_EQ(want, info);
    EXPECT_EQ(payload(PROT_CFG_DATA, std::string("\0", 1)), data);
    EXPECT_EQ("backupMD.sh", recorded().at(0));
}

TEST_F(VolumeConfig, ShellSyntaxInADevicePathStaysOneArgument)
{
    Bytes info, data;
    // The path holds a closing quote, command separators, $(...) and backticks. It must reach the
    // script as a single argument, and neither touch may run.
    const std::string device = "/dev/x\"; touch " + work / "pwned" + "; \"$(touch " + work / "pwned2" + ")`id`";
    ASSERT_EQ(0, backup(CFG_TYPE_MD, device, &info, &data));
    EXPECT_EQ((std::vector<std::string>{"backupMD.sh", device, lib.opts.libdir}), recorded());
    EXPECT_NE(0, access((work / "pwned").c_str(), F_OK));
    EXPECT_NE(0, access((work / "pwned2").c_str(), F_OK));
}

TEST_F(VolumeConfig, BackupRefusals)
{
    LogCapture log;
    Bytes info, data;
    // Type 5 is not a known type: no script runs and no info message is sent.
    ASSERT_EQ(1, backup(5, "/dev/md0", &info, &data));
    EXPECT_TRUE(log.contains("invalid configuration backup request type (5)"));
    EXPECT_FALSE(ran());
    EXPECT_TRUE(info.empty());

    // More than one message can carry: refused, and the server told.
    writeFile(work / "config", std::string(300 * 1024, 'x'));
    ConnRig rig;
    CfgBackupRequest req = {1, 2, CFG_TYPE_MD, (char *)"/dev/md0", sendCfg};
    auto done = agentSide([&] {
        int rc = configurationBackupRequest(&req, rig.prop);
        rig.closeAgentEnd();
        return rc;
    });
    EXPECT_TRUE(rig.codesToEnd().empty());
    EXPECT_EQ(1, done.get());
    EXPECT_TRUE(log.contains("cfg data exceeds buffer length"));
}

/* A restore as the server makes it: the configuration message, then the
 * relayed output until the agent's end closes. */
struct RestoreRun {
    int rc;
    std::vector<u32> codes;
};

RestoreRun restore(u32 version, u32 type, u32 dataSize, const std::string &text, const char *srcDev = "/dev/sda2")
{
    // The version given to ConnRig is the server version the agent sees, and it decides which
    // script runs and how progress is relayed.
    ConnRig rig(version);
    CfgRestoreRequest req = {(char *)"/dev/md0", dataSize, type, (char *)srcDev, 2, 1, (char *)"now", receiveCfg};
    Bytes msg;
    putU32(msg, PROT_CFG_DATA);
    putText(msg, text);
    // Sent before the agent starts, so the receive callback finds the message already queued.
    EXPECT_TRUE(rig.sendEncrypted(msg));
    auto done = agentSide([&] {
        int rc = configurationRestoreRequest(&req, rig.prop);
        rig.closeAgentEnd();
        return rc;
    });
    RestoreRun r;
    r.codes = rig.codesToEnd();
    r.rc = done.get();
    return r;
}

// Per the cases, a server version of 0x00010008 runs restoreMD.sh, 0x00010009 runs
// restoreMDnowait.sh, and LVM runs restoreLVM.sh.
TEST_F(VolumeConfig, RestoreWritesDataSizeLessOneAndPicksTheScript)
{
    struct Case {
        u32 version, type;
        const char *script;
    } cases[] = {
        {0x00010008, CFG_TYPE_MD, "restoreMD.sh"},
        {0x00010009, CFG_TYPE_MD, "restoreMDnowait.sh"},
        {0x00010020, CFG_TYPE_LVM, "restoreLVM.sh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        unlink((work / "record").c_str());
        // dataSize 6 against the 11 bytes received writes dataSize - 1 = 5 bytes, "hello".
        RestoreRun r = restore(c.version, c.type, 6, "hello world");
        EXPECT_EQ(0, r.rc);
        std::vector<std::string> rec = recorded();
        ASSERT_GE(rec.size(), 2u);
        EXPECT_EQ(c.script, rec[0]);
        // The script's second argument is the temporary file holding the data, which the test
        // removes afterwards.
        EXPECT_EQ(0u, rec[1].find("/tmp/kelvane-cfg-tmp."));
        EXPECT_EQ("hello", readAll(work / "record.input"));
        if (c.type == CFG_TYPE_LVM)
            EXPECT_EQ((std::vector<std::string>{c.script, rec[1], "/dev/sda2"}), rec);
        else
            EXPECT_EQ(2u, rec.size());
        unlink(rec[1].c_str());
    }
    // The source device is one argument too.
    const std::string src = "a; touch " + work / "pwned";
    // dataSize 1 writes 0 bytes. The source device with its separator arrives as one third
    // argument and runs nothing.
    ASSERT_EQ(0, restore(0x00010020, CFG_TYPE_LVM, 1, "", src.c_str()).rc);
    EXPECT_EQ(src, recorded().at(2));
    EXPECT_EQ("", readAll(work / "record.input"));
    EXPECT_NE(0, access((work / "pwned").c_str(), F_OK));
    unlink(recorded().at(1).c_str());
}

TEST_F(VolumeConfig, RestoreRefusals)
{
    LogCapture log;
    struct Case {
        u32 type, dataSize;
        const char *message;
    } cases[] = {
        {CFG_TYPE_MD, 0, "configuration size (0) does not match the (11) bytes received"},
        {CFG_TYPE_MD, 13, "configuration size (13) does not match the (11) bytes received"},
        {5, 12, "invalid configuration type (5)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        // Each refusal comes before any script runs or any code is sent.
        RestoreRun r = restore(0x00010020, c.type, c.dataSize, "hello world");
        EXPECT_EQ(1, r.rc);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_FALSE(ran());
        EXPECT_TRUE(r.codes.empty());
    }
    // dataSize may be the text and its NUL: all of it is written.
    EXPECT_EQ(0, restore(0x00010020, CFG_TYPE_MD, 12, "hello world").rc);
    EXPECT_EQ("hello world", readAll(work / "record.input"));
    unlink(recorded().at(1).c_str());
}

TEST_F(VolumeConfig, RelayedOutputLevelsAndCodes)
{
    LogCapture log;
    // Five lines: a progress line, lines marked "!" and ">", a plain line, and a progress line of
    // 0.
    writeFile(work / "output", "Percent done: 40\n!bad thing\n>careful\nplain words\nPercent done: 0\n");
    RestoreRun newer = restore(0x0001000A, CFG_TYPE_MD, 1, "");
    EXPECT_EQ(0, newer.rc);
    // The newer server gets the 40 as a progress code and value, then one WAIT for each of the
    // other four lines. The "!" line is logged at level 0, the ">" line at level 1 and plain text
    // at level 2, each with its marker kept.
    EXPECT_EQ((std::vector<u32>{PROT_PERCENT_DONE, 40, PROT_WAIT, PROT_WAIT, PROT_WAIT, PROT_WAIT}), newer.codes);
    EXPECT_EQ((std::vector<std::string>{"!bad thing"}), log.atLevel(0));
    EXPECT_EQ((std::vector<std::string>{">careful"}), log.atLevel(1));
    std::vector<std::string> info = log.atLevel(2);
    EXPECT_NE(info.end(), std::find(info.begin(), info.end(), "plain words"));
    EXPECT_EQ(info.end(), std::find(info.begin(), info.end(), "Percent done: 40"));
    unlink(recorded().at(1).c_str());

    // An older server gets the progress line as a log line and a WAIT.
    log.clear();
    RestoreRun older = restore(0x00010008, CFG_TYPE_MD, 1, "");
    EXPECT_EQ(0, older.rc);
    // The older server gets five WAITs, one per line, and the progress line appears as plain
    // level-2 text.
    EXPECT_EQ(std::vector<u32>(5, PROT_WAIT), older.codes);
    info = log.atLevel(2);
    EXPECT_NE(info.end(), std::find(info.begin(), info.end(), "Percent done: 40"));
    unlink(recorded().at(1).c_str());

    // Exit status 1 is a failed restore.
    log.clear();
    // Makes the script exit with status 1.
    setenv("CFG_STANDIN_EXIT", "1", 1);
    RestoreRun failed = restore(0x0001000A, CFG_TYPE_LVM, 1, "");
    EXPECT_EQ(1, failed.rc);
    EXPECT_TRUE(log.contains("Error while restoring, configuration may not have been restored."));
    unlink(recorded().at(1).c_str());
}

TEST(CommandRelay, SilenceGivesAWaitPerInterval)
{
    ConnRig rig;
    ASSERT_TRUE(rig.ready());
    TempDir work{"relay"};
    const u32 saved = relaySettings.waitSeconds;
    // One second of silence per WAIT. The setting is put back after this part.
    relaySettings.waitSeconds = 1;
    alarm(120);
    // The command waits for a go-ahead the test gives after two WAITs, so
    // the count does not depend on the machine's speed.
    const std::string go = work / "go";
    // The command blocks until the go file exists, so the two WAITs read below come only from
    // silence.
    const std::string cmd = "while [ ! -e '" + go + "' ]; do sleep 0.1; done; echo done";
    auto done = agentSide([&] {
        int rc = runAndRelayCommand(cmd.c_str(), rig.prop);
        rig.closeAgentEnd();
        return rc;
    });
    u32 c;
    ASSERT_TRUE(rig.readU32(&c));
    EXPECT_EQ(PROT_WAIT, c);
    ASSERT_TRUE(rig.readU32(&c));
    EXPECT_EQ(PROT_WAIT, c);
    writeFile(go, "");
    std::vector<u32> rest = rig.codesToEnd();
    EXPECT_EQ(0, done.get());
    ASSERT_FALSE(rest.empty());
    // Every code after the go-ahead, including the one for the echoed line, is a WAIT.
    for (u32 code : rest)
        EXPECT_EQ(PROT_WAIT, code);
    relaySettings.waitSeconds = saved;

    // A command that dies by a signal, and one that exits 3, fail.
    for (const char *bad : {"kill -9 $$", "exit 3"}) {
        LogCapture log;
        ConnRig r2;
        EXPECT_EQ(1, runAndRelayCommand(bad, r2.prop));
        // Both commands give 1, but only the one killed by a signal logs that its return value
        // could not be retrieved.
        EXPECT_EQ(bad[0] == 'k', log.contains("Retrieving return value for command"));
    }
    alarm(0);
}

TEST(CommandRelay, LongLinesArriveInPieces)
{
    LogCapture log;
    ConnRig rig;
    // Prints 2000 zeros, a newline and "end" without a newline.
    const std::string cmd = "printf '%02000d\\nend' 0";
    auto done = agentSide([&] {
        int rc = runAndRelayCommand(cmd.c_str(), rig.prop);
        rig.closeAgentEnd();
        return rc;
    });
    std::vector<u32> codes = rig.codesToEnd();
    EXPECT_EQ(0, done.get());
    std::vector<std::string> info = log.atLevel(2);
    // 2000 zeros and a newline: 1023 + 977; the last line has no newline.
    ASSERT_EQ(4u, info.size());  // "Executing" and three lines
    EXPECT_EQ(std::string(1023, '0'), info[1]);
    EXPECT_EQ(std::string(977, '0'), info[2]);
    EXPECT_EQ("end", info[3]);
    // One WAIT for each of the three relayed pieces.
    EXPECT_EQ(std::vector<u32>(3, PROT_WAIT), codes);
}

}  // namespace
