/*
 * The agent's own key files as the daemon loads them at its start: made
 * when missing, and what is replaced kept aside.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/proto/keyfiles.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"
#include "runtime/files.h"

namespace {

/* Options over a scratch confdir, installed as agentOptions. */
class KeyFilesDir : public ::testing::Test {
protected:
    ScratchDir dir;
    AgentOptions *opts = nullptr;
    AgentOptions *saved = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(0, newAgentOptions(&opts));
        copyString(opts->confdir, dir.path().c_str(), sizeof opts->confdir);
        copyString(opts->cachedir, dir.path().c_str(), sizeof opts->cachedir);
        copyString(opts->dbdir, dir.file("db").c_str(), sizeof opts->dbdir);
        ASSERT_EQ(0, setDefaultAgentOptions(opts));
        saved = agentOptions;
        agentOptions = opts;
    }
    void TearDown() override
    {
        agentOptions = saved;
        freeAgentOptions(opts);
    }
};

/* ---- the agent's own keys ---- */

class AgentKeys : public KeyFilesDir {
protected:
    EVP_PKEY *rsa = nullptr;
    u8 *pub = nullptr;
    u32 pubLen = 0;
    SessionKey *backup = nullptr;
    u32 generated = 9;

    int load()
    {
        release();
        return initAgentKeys(&rsa, &pub, &pubLen, &backup, &generated);
    }
    void release()
    {
        EVP_PKEY_free(rsa);
        free(pub);
        freeSessionKey(backup);
        rsa = nullptr;
        pub = nullptr;
        backup = nullptr;
    }
    void TearDown() override
    {
        release();
        KeyFilesDir::TearDown();
    }
    Bytes backupBytes() const { return Bytes(backup->key, backup->key + backup->keyLen); }
    /* Files in confdir whose names start with prefix. */
    std::vector<std::string> filesStarting(const std::string &prefix)
    {
        std::vector<std::string> v;
        for (auto &e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                v.push_back(e.path().string());
        return v;
    }
};

TEST_F(AgentKeys, MakesMissingKeysAndKeepsWhatItReplaces)
{
    LogCapture log;
    ASSERT_EQ(0, load());
    EXPECT_EQ(1u, generated);
    EXPECT_TRUE(log.contains("generating new RSA private key!"));
    struct stat st;
    ASSERT_EQ(0, stat(opts->rsaprivatekeypath, &st));
    EXPECT_EQ(0400u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(opts->sessionkeypath, &st));
    EXPECT_EQ(0400u, st.st_mode & 0777);
    EXPECT_EQ(readTextFile(opts->rsapublickeypath), std::string((char *)pub, pubLen));
    EXPECT_EQ(16, backup->keyLen);
    const Bytes first = backupBytes();
    const std::string firstPrivate = readTextFile(opts->rsaprivatekeypath);

    /* Loaded again as they are. */
    log.clear();
    ASSERT_EQ(0, load());
    EXPECT_EQ(0u, generated);
    EXPECT_TRUE(first == backupBytes());
    EXPECT_FALSE(log.contains("generating"));

    /* An unreadable backup key is moved aside, once, and replaced. */
    const std::string garbage = "\xe5\xee\xe3\xe6 not a key";
    chmod(opts->sessionkeypath, 0600);
    writeTextFile(opts->sessionkeypath, garbage);
    log.clear();
    ASSERT_EQ(0, load());
    EXPECT_EQ(1u, generated);
    size_t made = 0;
    for (auto &l : log.all())
        made += l.second == "generating new backup key!";
    EXPECT_EQ(1u, made);
    auto aside = filesStarting("backup.key.bad.");
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(garbage, readTextFile(aside[0]));
    EXPECT_FALSE(first == backupBytes());
    EXPECT_EQ(firstPrivate, readTextFile(opts->rsaprivatekeypath));

    /* A missing backup key is simply made. */
    unlink(opts->sessionkeypath);
    ASSERT_EQ(0, load());
    EXPECT_EQ(1u, generated);
    EXPECT_EQ(1u, filesStarting("backup.key.bad.").size());

    /* No public key: a new pair and a new backup key; the old private key
     * and backup key are kept aside. */
    const std::string oldBackupFile = readTextFile(opts->sessionkeypath);
    unlink(opts->rsapublickeypath);
    log.clear();
    ASSERT_EQ(0, load());
    EXPECT_EQ(1u, generated);
    EXPECT_TRUE(log.contains("generating new RSA private key!"));
    EXPECT_NE(firstPrivate, readTextFile(opts->rsaprivatekeypath));
    auto oldPrivate = filesStarting("rsa.key.bad.");
    ASSERT_EQ(1u, oldPrivate.size());
    EXPECT_EQ(firstPrivate, readTextFile(oldPrivate[0]));
    bool keptBackup = false;
    for (auto &f : filesStarting("backup.key.bad."))
        keptBackup |= readTextFile(f) == oldBackupFile;
    EXPECT_TRUE(keptBackup);

    /* The old backup key still opens with the old private key. */
    EVP_PKEY *old = nullptr;
    ASSERT_EQ(0, readRSAPrivateKey(oldPrivate[0].c_str(), &old));
    for (auto &f : filesStarting("backup.key.bad.")) {
        SessionKey *k = nullptr;
        if (readTextFile(f) == oldBackupFile) {
            EXPECT_EQ(0, readSessionKeyFile(old, f.c_str(), &k));
            freeSessionKey(k);
        }
    }
    EVP_PKEY_free(old);
}

} // namespace
