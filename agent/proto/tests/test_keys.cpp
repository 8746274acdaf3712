/*
 * Session keys, KeyMsg wrapping, the agent's key pair files and the session
 * key file, against fixture RSA keys made with the openssl command line.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/proto/keyfiles.h"
#include "agent/proto/keys.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"

namespace {

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, cryptoInit());
        ASSERT_EQ(0, readRSAPrivateKey(fixturePath("rsa1024.key").c_str(), &priv));
        pub = loadPublicKey(fixturePath("rsa1024_public.key"));
        ASSERT_NE(nullptr, pub);
        setDebugLevel(0);
    }
    void TearDown() override
    {
        EVP_PKEY_free(priv);
        EVP_PKEY_free(pub);
        setDebugLevel(0);
    }
    EVP_PKEY *priv = nullptr;
    EVP_PKEY *pub = nullptr;
};

Bytes readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)b.data(), (std::streamsize)b.size());
}

/* No line of a level the peer would see (0 to 2). */
bool nothingForThePeer(const LogCapture &log)
{
    for (auto &l : log.all())
        if (l.first <= 2)
            return false;
    return true;
}

TEST_F(KeysTest, GenerateSessionKeySizes)
{
    struct Case {
        int bits;
        int keyLen;  /* -1: refused */
        const char *message;
    } cases[] = {
        {128, 16, nullptr},
        {32, 4, nullptr},
        {136, -1, "key size 136 invalid, valid sizes 32-128"},
        {24, -1, "key size 24 invalid, valid sizes 32-128"},
        {100, -1, "key length 100 invalid: must be multiple of bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        SessionKey *k = nullptr;
        ASSERT_EQ(0, newSessionKey(&k, 1));
        LogCapture log;
        int rc = generateSessionKey(k, c.bits);
        if (c.keyLen < 0) {
            EXPECT_EQ(1, rc);
            EXPECT_EQ(c.message, log.only());
            EXPECT_EQ(0, k->keyLen);
            EXPECT_EQ(nullptr, k->key);
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(c.keyLen, k->keyLen);
            EXPECT_EQ(8, k->ivLen);
            EXPECT_EQ(1, k->keyType);
            EXPECT_EQ(0, checkSessionKeyLengths(k->keyLen, k->ivLen));
        }
        freeSessionKey(k);
    }
    SessionKey *k = nullptr;
    EXPECT_EQ(1, newSessionKey(&k, 2));
    EXPECT_EQ(nullptr, k);
}

TEST_F(KeysTest, GeneratedKeysAreRandom)
{
    SessionKey *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, newSessionKey(&a, 1));
    ASSERT_EQ(0, newSessionKey(&b, 1));
    ASSERT_EQ(0, generateSessionKey(a, 128));
    ASSERT_EQ(0, generateSessionKey(b, 128));
    EXPECT_NE(toHex(a->key, 16), toHex(b->key, 16));
    EXPECT_NE(toHex(a->iv, 8), toHex(b->iv, 8));
    EXPECT_NE(Bytes(16, 0), Bytes(a->key, a->key + 16));
    freeSessionKey(a);
    freeSessionKey(b);
}

TEST_F(KeysTest, ShortRandomReadFails)
{
    /* In a private mount namespace /dev/urandom is a 20-byte file: enough
     * for a 16-byte key, 4 bytes short of the IV. */
    ScratchDir dir;
    std::string fake = dir.file("urandom");
    writeFile(fake, Bytes(20, 0x11));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(fake.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        SessionKey *k = nullptr;
        newSessionKey(&k, 1);
        LogCapture log;
        int rc = generateSessionKey(k, 128);
        bool untouched = k->key == nullptr && k->iv == nullptr && k->keyLen == 0;
        _exit(rc == 1 && untouched && log.only() == "error reading from /dev/urandom" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(KeysTest, KeyMsgLayoutAndRoundTrip)
{
    SessionKey *k = makeKey(fromHex("00112233445566778899aabbccddeeff"), fromHex("0102030405060708"));
    u8 *m1 = nullptr, *m2 = nullptr;
    u16 l1 = 0, l2 = 0;
    ASSERT_EQ(0, encryptSessionKey(pub, k, &m1, &l1));
    ASSERT_EQ(0, encryptSessionKey(pub, k, &m2, &l2));
    ASSERT_EQ(128, l1);
    ASSERT_EQ(128, l2);
    /* Random padding: two wraps differ. */
    EXPECT_NE(toHex(m1, l1), toHex(m2, l2));

    /* The plaintext, byte for byte. */
    Bytes plain = rsaRaw(priv, Bytes(m1, m1 + l1), false);
    ASSERT_EQ(50u, plain.size());
    Bytes body = fromHex("0001" "0010" "00112233445566778899aabbccddeeff" "0008" "0102030405060708");
    EXPECT_EQ(toHex(body.data(), body.size()), toHex(plain.data(), 30));
    u8 md[SHA1_LEN];
    ASSERT_EQ(0, computeSHA1(body.data(), body.size(), md));
    EXPECT_EQ(toHex(md, 20), toHex(plain.data() + 30, 20));

    for (u8 *m : {m1, m2}) {
        SessionKey *u = nullptr;
        ASSERT_EQ(0, newSessionKey(&u, 0));
        LogCapture log;
        ASSERT_EQ(0, decryptSessionKey(priv, u, m, 128));
        EXPECT_EQ(0u, log.count());
        EXPECT_EQ(1, u->keyType);
        EXPECT_EQ(toHex(k->key, 16), toHex(u->key, u->keyLen));
        EXPECT_EQ(toHex(k->iv, 8), toHex(u->iv, u->ivLen));
        freeSessionKey(u);
    }
    free(m1);
    free(m2);
    freeSessionKey(k);
}

/* Builds a KeyMsg plaintext field by field. */
struct KeyMsgPlain {
    u16 type = 1;
    u16 keyLen = 16;
    Bytes key = Bytes(16, 0x5a);
    u16 ivLen = 8;
    Bytes iv = Bytes(8, 0x33);
    bool badDigest = false;
    bool noDigest = false;
    Bytes extra;
    size_t truncateTo = 0; /* 0: whole */

    Bytes build() const
    {
        Bytes b;
        b.push_back((u8)(type >> 8));
        b.push_back((u8)type);
        b.push_back((u8)(keyLen >> 8));
        b.push_back((u8)keyLen);
        b.insert(b.end(), key.begin(), key.end());
        b.push_back((u8)(ivLen >> 8));
        b.push_back((u8)ivLen);
        b.insert(b.end(), iv.begin(), iv.end());
        if (!noDigest) {
            u8 md[SHA1_LEN];
            computeSHA1(b.data(), b.size(), md);
            if (badDigest)
                md[7] ^= 1;
            b.insert(b.end(), md, md + SHA1_LEN);
        }
        b.insert(b.end(), extra.begin(), extra.end());
        if (truncateTo)
            b.resize(truncateTo);
        return b;
    }
};

TEST_F(KeysTest, CraftedKeyMsgs)
{
    struct Case {
        const char *name;
        KeyMsgPlain plain;
        const char *message; /* null: accepted */
        bool keyCopied;
    };
    auto with = [](auto f) {
        KeyMsgPlain p;
        f(p);
        return p;
    };
    Case cases[] = {
        {"largest Blowfish key", with([](KeyMsgPlain &p) { p.keyLen = 56; p.key = Bytes(56, 7); }),
         nullptr, true},
        {"smallest Blowfish key", with([](KeyMsgPlain &p) { p.keyLen = 4; p.key = Bytes(4, 7); }),
         nullptr, true},
        {"two bytes after the digest", with([](KeyMsgPlain &p) { p.extra = {1, 2}; }),
         "2 bytes of unexpected data found in session key buffer", true},
        {"key length past the end", with([](KeyMsgPlain &p) { p.keyLen = 56; }),
         "key not found in session key ran out of input", false},
        {"digest does not match", with([](KeyMsgPlain &p) { p.badDigest = true; }),
         "session key invalid, failed sha1 checksum", true},
        {"no digest", with([](KeyMsgPlain &p) { p.noDigest = true; }),
         "iv not found in session key ran out of input", true},
        {"one byte", with([](KeyMsgPlain &p) { p.truncateTo = 1; }),
         "key type not found in session key ran out of input", false},
        {"no key length", with([](KeyMsgPlain &p) { p.truncateTo = 3; }),
         "key not found in session key ran out of input", false},
        {"IV length past the end", with([](KeyMsgPlain &p) { p.ivLen = 40; }),
         "iv not found in session key ran out of input", true},
        {"IV of 4 bytes", with([](KeyMsgPlain &p) { p.ivLen = 4; p.iv = Bytes(4, 1); }),
         "session key invalid, iv length (4) not usable", true},
        {"IV of 0 bytes", with([](KeyMsgPlain &p) { p.ivLen = 0; p.iv.clear(); }),
         "session key invalid, iv length (0) not usable", true},
        {"key of 0 bytes", with([](KeyMsgPlain &p) { p.keyLen = 0; p.key.clear(); }),
         "session key invalid, key length (0) not usable", false},
        {"key of 3 bytes", with([](KeyMsgPlain &p) { p.keyLen = 3; p.key = Bytes(3, 1); }),
         "session key invalid, key length (3) not usable", false},
        {"key of 60 bytes", with([](KeyMsgPlain &p) { p.keyLen = 60; p.key = Bytes(60, 1); }),
         "session key invalid, key length (60) not usable", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wrapped = rsaRaw(pub, c.plain.build(), true);
        ASSERT_EQ(128u, wrapped.size());
        SessionKey *k = nullptr;
        ASSERT_EQ(0, newSessionKey(&k, 0));
        LogCapture log;
        int rc = decryptSessionKey(priv, k, wrapped.data(), (u16)wrapped.size());
        if (!c.message) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(0u, log.count());
            EXPECT_EQ(c.plain.keyLen, k->keyLen);
            EXPECT_EQ(toHex(c.plain.key.data(), c.plain.key.size()), toHex(k->key, k->keyLen));
        } else {
            EXPECT_EQ(1, rc);
            EXPECT_EQ(c.message, log.only());
            /* The reason stays on this machine. */
            EXPECT_TRUE(nothingForThePeer(log));
            EXPECT_EQ(c.keyCopied, k->key != nullptr);
        }
        freeSessionKey(k);
    }
}

TEST_F(KeysTest, KeyMsgUnderTheWrongKeyOrDamaged)
{
    SessionKey *k = makeKey(Bytes(16, 9), Bytes(8, 4));
    u8 *m = nullptr;
    u16 l = 0;
    ASSERT_EQ(0, encryptSessionKey(pub, k, &m, &l));
    EVP_PKEY *other = nullptr;
    ASSERT_EQ(0, readRSAPrivateKey(fixturePath("rsa1024_other.key").c_str(), &other));

    SessionKey *u = nullptr;
    ASSERT_EQ(0, newSessionKey(&u, 0));
    {
        LogCapture log;
        EXPECT_EQ(1, decryptSessionKey(other, u, m, l));
        EXPECT_EQ("RSA decrypt failed", log.only());
        EXPECT_TRUE(nothingForThePeer(log));
    }
    m[60] ^= 0x80;
    {
        LogCapture log;
        EXPECT_EQ(1, decryptSessionKey(priv, u, m, l));
        EXPECT_EQ(nullptr, u->key);
    }
    {
        LogCapture log;
        EXPECT_EQ(1, decryptSessionKey(priv, u, m, 100));
        EXPECT_EQ("RSA decrypt failed", log.only());
    }
    freeSessionKey(u);
    EVP_PKEY_free(other);
    free(m);
    freeSessionKey(k);
}

TEST_F(KeysTest, SessionKeyFile)
{
    ScratchDir dir;
    std::string path = dir.file("backup.key");
    ASSERT_EQ(0, createSessionKeyFile(128, fixturePath("rsa1024.key").c_str(), path.c_str()));

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0400u, st.st_mode & 07777);
    Bytes file = readFile(path);
    ASSERT_EQ(134u, file.size());
    EXPECT_EQ("e5eee3e60080", toHex(file.data(), 6));

    /* The KeyMsg in it unwraps to a 16-byte key of type 1. */
    Bytes plain = rsaRaw(priv, Bytes(file.begin() + 6, file.end()), false);
    ASSERT_EQ(50u, plain.size());
    EXPECT_EQ("00010010", toHex(plain.data(), 4));

    SessionKey *k = nullptr;
    ASSERT_EQ(0, readSessionKeyFile(priv, path.c_str(), &k));
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(1, k->keyType);
    EXPECT_EQ(toHex(plain.data() + 4, 16), toHex(k->key, k->keyLen));
    EXPECT_EQ(toHex(plain.data() + 22, 8), toHex(k->iv, k->ivLen));
    freeSessionKey(k);

    /* Damaged copies of the file. */
    struct Case {
        const char *name;
        Bytes bytes;
        const char *message;
    } cases[] = {
        {"wrong magic", [&] { Bytes b = file; b[0] = 0xe4; return b; }(),
         "file not correct type or corrupt"},
        {"no length", Bytes(file.begin(), file.begin() + 5), "error reading session key msg size"},
        {"short KeyMsg", Bytes(file.begin(), file.end() - 1), "error reading session key"},
        {"length too small", [&] { Bytes b = file; b[5] = 0x7f; return b; }(),
         "error decrypting session key"},
        {"damaged KeyMsg", [&] { Bytes b = file; b[70] ^= 1; return b; }(),
         "error decrypting session key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = dir.file("bad.key");
        writeFile(bad, c.bytes);
        SessionKey *out = (SessionKey *)&c;
        LogCapture log;
        EXPECT_EQ(1, readSessionKeyFile(priv, bad.c_str(), &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(c.message, log.last());
    }
    SessionKey *out = nullptr;
    LogCapture log;
    EXPECT_EQ(1, readSessionKeyFile(priv, dir.file("missing.key").c_str(), &out));
    EXPECT_EQ(0u, log.last().find("failed to open(" + dir.file("missing.key") + ")"));
}

TEST_F(KeysTest, NoKeyBytesInDebugOutput)
{
    ScratchDir dir;
    std::string path = dir.file("backup.key");
    setDebugLevel(9);
    LogCapture log;
    ASSERT_EQ(0, createSessionKeyFile(128, fixturePath("rsa1024.key").c_str(), path.c_str()));
    SessionKey *k = nullptr;
    ASSERT_EQ(0, readSessionKeyFile(priv, path.c_str(), &k));
    setDebugLevel(0);
    std::string keyHex = toHex(k->key, k->keyLen), ivHex = toHex(k->iv, k->ivLen);
    int fingerprints = 0;
    for (auto &l : log.all()) {
        /* Not the whole key or IV, nor any 4 bytes of them. */
        for (size_t i = 0; i + 8 <= keyHex.size(); i += 2)
            EXPECT_EQ(std::string::npos, l.second.find(keyHex.substr(i, 8))) << l.second;
        for (size_t i = 0; i + 8 <= ivHex.size(); i += 2)
            EXPECT_EQ(std::string::npos, l.second.find(ivHex.substr(i, 8))) << l.second;
        if (l.second.find("Symmetric Key") != std::string::npos)
            fingerprints++;
    }
    /* Both the writer and the reader said which key they handled. */
    EXPECT_EQ(2, fingerprints);
    freeSessionKey(k);
}

/*
 * Records the mode of every file opened in a directory at the moment it is
 * opened, through fanotify permission events: the kernel holds the opener
 * until the watcher answers, so a file created with a wider mode and
 * narrowed later cannot slip by.
 */
class OpenModeWatch {
public:
    explicit OpenModeWatch(const std::string &dir)
    {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fan_ < 0)
            return;
        if (fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                          dir.c_str()) < 0) {
            close(fan_);
            fan_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~OpenModeWatch()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fan_ >= 0)
            close(fan_);
    }
    bool ok() const { return fan_ >= 0; }
    /* (file name, mode) of each open seen. */
    std::vector<std::pair<std::string, mode_t>> opens()
    {
        std::lock_guard<std::mutex> g(mu_);
        return opens_;
    }

private:
    void run()
    {
        while (!stop_) {
            struct pollfd p = {fan_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(fan_, buf, sizeof buf);
            for (auto *m = (struct fanotify_event_metadata *)buf; n > 0 && FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n)) {
                if (m->fd < 0)
                    continue;
                struct stat st;
                char link[64], target[4096];
                snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
                ssize_t tl = readlink(link, target, sizeof target - 1);
                if (fstat(m->fd, &st) == 0 && tl > 0) {
                    target[tl] = 0;
                    std::lock_guard<std::mutex> g(mu_);
                    opens_.emplace_back(std::filesystem::path(target).filename(), st.st_mode & 07777);
                }
                struct fanotify_response r = {m->fd, FAN_ALLOW};
                if (write(fan_, &r, sizeof r) < 0) {
                }
                close(m->fd);
            }
        }
    }
    int fan_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::pair<std::string, mode_t>> opens_;
};

TEST_F(KeysTest, KeyPairFiles)
{
    ScratchDir dir;
    std::string privPath = dir.file("rsa.key"), pubPath = dir.file("rsa_public.key");
    mode_t old = umask(022);
    int rc;
    std::vector<std::pair<std::string, mode_t>> opens;
    {
        OpenModeWatch watch(dir.path());
        if (!watch.ok()) {
            umask(old);
            GTEST_SKIP() << "fanotify permission events not available";
        }
        rc = generateRSAKeyPair(privPath.c_str(), pubPath.c_str());
        opens = watch.opens();
    }
    umask(old);
    ASSERT_EQ(0, rc);

    /* The private key was never open with any mode but 0400. */
    int privateOpens = 0;
    for (auto &o : opens) {
        if (o.first.rfind("rsa.key", 0) == 0) {
            privateOpens++;
            EXPECT_EQ(0400u, o.second) << o.first;
        }
    }
    EXPECT_GE(privateOpens, 1);
    struct stat st;
    ASSERT_EQ(0, stat(privPath.c_str(), &st));
    EXPECT_EQ(0400u, st.st_mode & 07777);
    /* Nothing else was left in the directory. */
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(dir.path()),
                               std::filesystem::directory_iterator()));

    Bytes privText = readFile(privPath), pubText = readFile(pubPath);
    EXPECT_EQ(0u, std::string(privText.begin(), privText.end()).find("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(0u, std::string(pubText.begin(), pubText.end()).find("-----BEGIN PUBLIC KEY-----\n"));

    EVP_PKEY *k = nullptr;
    ASSERT_EQ(0, readRSAPrivateKey(privPath.c_str(), &k));
    EXPECT_EQ(1024, EVP_PKEY_get_bits(k));
    BIGNUM *e = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e));
    EXPECT_EQ(65537u, BN_get_word(e));
    BN_free(e);

    /* The public file is the public half of the private one. */
    EVP_PKEY *p = loadPublicKey(pubPath);
    ASSERT_NE(nullptr, p);
    SessionKey *sk = makeKey(Bytes(16, 1), Bytes(8, 2));
    u8 *m = nullptr;
    u16 l = 0;
    ASSERT_EQ(0, encryptSessionKey(p, sk, &m, &l));
    SessionKey *u = nullptr;
    ASSERT_EQ(0, newSessionKey(&u, 0));
    EXPECT_EQ(0, decryptSessionKey(k, u, m, l));
    free(m);
    freeSessionKey(u);
    freeSessionKey(sk);
    EVP_PKEY_free(p);
    EVP_PKEY_free(k);

    /* A second pair replaces the first. */
    ASSERT_EQ(0, generateRSAKeyPair(privPath.c_str(), pubPath.c_str()));
    EXPECT_NE(privText, readFile(privPath));
    ASSERT_EQ(0, stat(privPath.c_str(), &st));
    EXPECT_EQ(0400u, st.st_mode & 07777);
}

TEST_F(KeysTest, BadPrivateKeyFiles)
{
    ScratchDir dir;
    Bytes good = readFile(fixturePath("rsa1024.key"));
    struct Case {
        const char *name;
        Bytes text;
        const char *message;
    } cases[] = {
        {"empty", Bytes(), "error reading private key file"},
        {"damaged PEM", [&] { Bytes b = good; b[100] = '!'; b[101] = '!'; return b; }(),
         "error reading private key from BIO"},
        {"public key", readFile(fixturePath("rsa1024_public.key")),
         "error reading private key from BIO"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("k.pem");
        writeFile(path, c.text);
        EVP_PKEY *k = (EVP_PKEY *)&c;
        LogCapture log;
        EXPECT_EQ(1, readRSAPrivateKey(path.c_str(), &k));
        EXPECT_EQ(nullptr, k);
        EXPECT_EQ(c.message, log.last());
    }
    EVP_PKEY *k = nullptr;
    LogCapture log;
    EXPECT_EQ(1, readRSAPrivateKey(dir.file("none.pem").c_str(), &k));
    EXPECT_EQ("error reading private key file", log.last());
}

} // namespace
