/*
 * The agent's own key files as the daemon loads them at its start: made
 * when missing, and what is replaced kept aside.
 */
/* The legacy RAND method, deprecated but the one way to take the
 * library's randomness away (NoRandomness below). */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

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

/*
 * OpenSSL without randomness, as on a kernel where neither getrandom nor
 * /dev/urandom reaches the library: every draw fails and the library says
 * it is not seeded.  The legacy method is the one way to take the
 * library's own source away; it is put back at the end.
 */
class NoRandomness {
public:
    NoRandomness() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
    ~NoRandomness() { RAND_set_rand_method(saved_); }

private:
    static int fail(unsigned char *, int) { return 0; }
    static int unseeded(void) { return 0; }
    const RAND_METHOD *saved_;
    RAND_METHOD failing_ = {nullptr, fail, nullptr, nullptr, fail, unseeded};
};

/* The fixture key with its private exponent changed: it reads as PEM but
 * is no RSA key pair. */
static std::string brokenKeyPem()
{
    FILE *f = fopen(fixturePath("rsa1024.key").c_str(), "r");
    EVP_PKEY *good = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BIGNUM *v[8] = {};
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    bool ok = good && bld;
    for (int i = 0; ok && i < 8; i++) {
        ok = EVP_PKEY_get_bn_param(good, names[i], &v[i]) == 1;
        if (ok && i == 2)
            ok = BN_add_word(v[i], 2) == 1;
        ok = ok && OSSL_PARAM_BLD_push_BN(bld, names[i], v[i]) == 1;
    }
    OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *bad = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &bad, EVP_PKEY_KEYPAIR, params);
    std::string pem;
    BIO *out = BIO_new(BIO_s_mem());
    if (bad && out && PEM_write_bio_PrivateKey(out, bad, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        pem.assign(data, (size_t)n);
    }
    BIO_free(out);
    EVP_PKEY_free(bad);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : v)
        BN_free(b);
    EVP_PKEY_free(good);
    return pem;
}

/* A start without randomness proves nothing about the keys: it fails,
 * says why, and leaves every key file as it was; a key that is bad is
 * still set aside and replaced once randomness is there. */
TEST_F(AgentKeys, KeysSurviveAStartWithoutRandomnessAndABadKeyIsStillSetAside)
{
    ASSERT_EQ(0, load());
    const std::string privateText = readTextFile(opts->rsaprivatekeypath);
    const std::string backupText = readTextFile(opts->sessionkeypath);
    {
        NoRandomness none;
        LogCapture log;
        EVP_PKEY *k = nullptr;
        EXPECT_NE(1, readRSAPrivateKey(opts->rsaprivatekeypath, &k));
        EVP_PKEY_free(k);
        EXPECT_EQ(1, load());
        EXPECT_TRUE(log.contains("no source of randomness"));
        EXPECT_FALSE(log.contains("RSA key invalid"));
        EXPECT_FALSE(log.contains("generating"));
    }
    EXPECT_TRUE(filesStarting("rsa.key.bad.").empty());
    EXPECT_TRUE(filesStarting("backup.key.bad.").empty());
    EXPECT_EQ(privateText, readTextFile(opts->rsaprivatekeypath));
    EXPECT_EQ(backupText, readTextFile(opts->sessionkeypath));

    /* The check itself is what cannot run: on the bad key's check it is
     * told apart from a bad key. */
    const std::string broken = brokenKeyPem();
    ASSERT_FALSE(broken.empty());
    chmod(opts->rsaprivatekeypath, 0600);
    writeTextFile(opts->rsaprivatekeypath, broken);
    {
        NoRandomness none;
        LogCapture log;
        EVP_PKEY *k = nullptr;
        EXPECT_EQ(2, readRSAPrivateKey(opts->rsaprivatekeypath, &k));
        EXPECT_EQ(nullptr, k);
        EXPECT_EQ(1, load());
        EXPECT_TRUE(filesStarting("rsa.key.bad.").empty());
    }

    LogCapture log;
    ASSERT_EQ(0, load());
    EXPECT_TRUE(log.contains("RSA key invalid"));
    EXPECT_EQ(1u, generated);
    auto aside = filesStarting("rsa.key.bad.");
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(broken, readTextFile(aside[0]));
    EXPECT_NE(broken, readTextFile(opts->rsaprivatekeypath));
}

} // namespace
