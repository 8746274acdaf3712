/*
 * Allowed servers: admission by address and by key from real key
 * directories and real loopback peers.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conn/agentprop.h"
#include "agent/conn/allowedservers.h"
#include "agent/conn/peercheck.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"
#include "runtime/files.h"

namespace {

/* Accepted end of a loopback connection made from the address src. */
int acceptFrom(const char *src)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address in a has port 0, so bind picks a free loopback port, and getsockname writes that
    // port back into a for the connect below; any failed step returns -1.
    if (bind(l, (sockaddr *)&a, sizeof a) || listen(l, 1) || getsockname(l, (sockaddr *)&a, &len))
        return -1;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in s = {};
    s.sin_family = AF_INET;
    // Binding the client to src before connecting makes src the peer address that the accepted end
    // reports, which is what getRemoteHost reads later.
    inet_pton(AF_INET, src, &s.sin_addr);
    if (bind(c, (sockaddr *)&s, sizeof s) || connect(c, (sockaddr *)&a, sizeof a))
        return -1;
    // Only the accepted end is returned; the listener and the client socket are closed before the
    // caller uses it.
    int fd = accept(l, nullptr, nullptr);
    close(l);
    close(c);
    return fd;
}

/* Options over a scratch confdir and dbdir, installed as agentOptions. */
class KeyDirs : public ::testing::Test {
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
        // serverallowdir is read only after this call, which fills it in from the confdir set
        // above; the mkdir calls below create it and the server-sent key directory.
        ASSERT_EQ(0, setDefaultAgentOptions(opts));
        mkdir(opts->serverallowdir, 0700);
        mkdir(opts->dbdir, 0700);
        mkdir((std::string(opts->dbdir) + "/backup.allow").c_str(), 0700);
        // The process-wide options are swapped for these and restored in TearDown, so each test
        // sees only its own scratch directories.
        saved = agentOptions;
        agentOptions = opts;
    }
    void TearDown() override
    {
        agentOptions = saved;
        freeAgentOptions(opts);
    }
    std::string allowFile(const std::string &name) { return std::string(opts->serverallowdir) + "/" + name; }
    std::string serverFile(const std::string &name) { return std::string(opts->dbdir) + "/backup.allow/" + name; }
};

struct Keys {
    // Keys 0 and 1 come from the fixtures, and keys 2 to 4 are fresh 1024-bit RSA keys; the
    // destructor frees all five.
    EVP_PKEY *k[5] = {};
    Keys()
    {
        readRSAPrivateKey(fixturePath("rsa1024.key").c_str(), &k[0]);
        readRSAPrivateKey(fixturePath("rsa1024_other.key").c_str(), &k[1]);
        for (int i = 2; i < 5; i++)
            k[i] = EVP_RSA_gen(1024);
    }
    ~Keys()
    {
        for (EVP_PKEY *p : k)
            EVP_PKEY_free(p);
    }
};

TEST_F(KeyDirs, AdmitsByAddressOrByKeyAsTheKeyFilesSay)
{
    Keys keys;
    writeTextFile(allowFile("127.0.0.2"), publicKeyPem(keys.k[0]));
    writeTextFile(allowFile("backupsrv"), publicKeyPem(keys.k[1]));        /* host name: by key only */
    writeTextFile(allowFile("127.0.0.4"), "not a key\n");            /* skipped */
    writeTextFile(allowFile("0123456789abcdef0123456789abcdef"), publicKeyPem(keys.k[3])); /* name too long */
    writeTextFile(serverFile("127.0.0.5"), publicKeyPem(keys.k[2]));        /* sent by a server */

    struct Case {
        const char *peer;
        int key;        /* index of the key the peer holds */
        int byAddress;  /* authorizeHostByIP */
        int byKey;      /* findAllowedServerByKey */
    } cases[] = {
        {"127.0.0.2", 0, 0, 0},
        {"127.0.0.20", 0, 1, 0},  /* address not listed; the key is, under another name */
        {"127.0.0.3", 1, 1, 0},   /* host-name file */
        {"127.0.0.4", 1, 1, 0},   /* bad key file under its address */
        {"127.0.0.5", 2, 0, 0},
        {"127.0.0.6", 3, 1, 1},   /* the key of the ignored file */
        {"127.0.0.7", 4, 1, 1},   /* a key nobody listed */
    };
    // Maps a key index to the key of the file that admits it: keys 0, 1 and 2 match their own
    // files. Keys 3 and 4 map to -1 and are never looked up, because their byKey is 1.
    const int fileOf[] = {0, 1, 2, -1, -1};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " key " + std::to_string(c.key));
        int sock = acceptFrom(c.peer);
        ASSERT_GE(sock, 0);
        AgentProp *prop = nullptr;
        ASSERT_EQ(0, newAgentProp(&prop));
        ASSERT_EQ(0, getRemoteHost(prop, sock));
        EXPECT_EQ(c.peer, std::string(prop->peerAddress));

        LogCapture log;
        EXPECT_EQ(c.byAddress, authorizeHostByIP(prop));
        if (c.byAddress == 0) {
            // Admission by address leaves the listed key in serverKey, so it must equal the key
            // the peer holds.
            EXPECT_EQ(1, comparePublicKeys(prop->serverKey, keys.k[c.key]));
        } else {
            EXPECT_TRUE(log.contains("dropping connection from unknown remote host (" + std::string(c.peer) +
                                     ") port (" + std::to_string(prop->peerPort) + ")"));
            EXPECT_EQ(nullptr, prop->serverKey);
        }
        /* The lines naming the loaded servers stay on this machine. */
        for (auto &l : log.all()) {
            if (l.second.find("allowing control") != std::string::npos ||
                l.second.find("ignoring server") != std::string::npos ||
                l.second.find("error reading RSA public key") != std::string::npos) {
                // Log lines naming the configured servers are allowed only at debug level.
                EXPECT_EQ(LOG_LEVEL_DEBUG, l.first) << l.second;
            }
        }

        // The key left by the address check is dropped, so that serverKey below can only come from
        // findAllowedServerByKey.
        EVP_PKEY_free(prop->serverKey);
        prop->serverKey = nullptr;
        EXPECT_EQ(c.byKey, findAllowedServerByKey(prop, keys.k[c.key]));
        if (c.byKey == 0) {
            EXPECT_EQ(1, comparePublicKeys(prop->serverKey, keys.k[fileOf[c.key]]));
        }
        EXPECT_EQ(3u, prop->allowedServers->count);
        freeAgentProp(prop);
        close(sock);
    }
}

TEST_F(KeyDirs, EmptyListOrUnknownPeerRefusesBoth)
{
    Keys keys;
    AgentProp *prop = nullptr;
    ASSERT_EQ(0, newAgentProp(&prop));
    LogCapture log;
    // A new prop has no peer address yet, so the address check refuses it before reading any key
    // files.
    EXPECT_EQ(1, authorizeHostByIP(prop));
    EXPECT_TRUE(log.contains("Unable to determine host's IP or port"));

    int sock = acceptFrom("127.0.0.2");
    ASSERT_EQ(0, getRemoteHost(prop, sock));
    // The only file present holds no key, so both checks find an empty list.
    writeTextFile(serverFile("notes"), "not a key\n");
    log.clear();
    EXPECT_EQ(1, authorizeHostByIP(prop));
    EXPECT_EQ(1, findAllowedServerByKey(prop, keys.k[0]));
    EXPECT_TRUE(log.contains("error no backup servers found in (" + std::string(opts->serverallowdir) + ")"));

    /* A key file added now counts at the next check. */
    writeTextFile(allowFile("127.0.0.2"), publicKeyPem(keys.k[0]));
    // The key directory is read again at each check, so a file added after a refusal admits the
    // peer.
    EXPECT_EQ(0, authorizeHostByIP(prop));

    unlink(allowFile("127.0.0.2").c_str());
    // With the directory gone, the key lookup fails at opendir, and that failure is logged
    // separately from an empty list.
    ASSERT_EQ(0, rmdir(opts->serverallowdir));
    log.clear();
    EXPECT_EQ(1, findAllowedServerByKey(prop, keys.k[0]));
    EXPECT_TRUE(log.contains("failed to open dir(" + std::string(opts->serverallowdir) + ")"));
    freeAgentProp(prop);
    close(sock);
}

TEST(AllowedServerNames, OnlyDottedAddressesAreAddresses)
{
    struct Case {
        const char *name;
        int address;
    } cases[] = {{"10.0.0.5", 1}, {"127.0.0.1", 1}, {"backupsrv", 0}, {"..", 0}, {"10.0.0.5/24", 0},
                 {"../etc", 0}, {"", 0}, {"10.0.0", 0}, {"256.1.1.1", 0}, {"UNKNOWN", 0}, {"::1", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.address, isServerAddressName(c.name)) << c.name;
}

TEST(AllowedServerKeys, ComparedByModulusAndExponent)
{
    Keys keys;
    std::string pem = publicKeyPem(keys.k[0]);
    EVP_PKEY *fromText = nullptr;
    ASSERT_EQ(0, readPublicKeyText(pem.data(), (u32)pem.size(), &fromText));
    // Comparison returns 1 on a match and 0 otherwise, including a null key; a public key read
    // from text matches the full key pair it came from.
    EXPECT_EQ(1, comparePublicKeys(fromText, keys.k[0]));  /* public half against the pair */
    EXPECT_EQ(0, comparePublicKeys(fromText, keys.k[1]));
    EXPECT_EQ(0, comparePublicKeys(fromText, nullptr));
    EVP_PKEY_free(fromText);

    const char *bad[] = {"", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"};
    for (const char *b : bad) {
        EVP_PKEY *k = nullptr;
        // An empty text or a PEM block whose body does not decode gives 1 and leaves the key null.
        EXPECT_EQ(1, readPublicKeyText(b, (u32)strlen(b), &k));
        EXPECT_EQ(nullptr, k);
    }
    /* A private key is not a public key file. */
    std::string priv = readTextFile(fixturePath("rsa1024.key"));
    EVP_PKEY *k = nullptr;
    // Private-key PEM is refused by the public-key reader.
    EXPECT_EQ(1, readPublicKeyText(priv.data(), (u32)priv.size(), &k));
}

} // namespace
