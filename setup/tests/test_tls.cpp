/*
 * The TLS transport against the scripted service on port 443 of a private
 * network namespace, and name resolution.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "namespaces.h"
#include "setup/meter.h"
#include "setup/options.h"
#include "setup/resolve.h"
#include "setup/tls.h"
#include "sigdisposition.h"
#include "stubpeer.h"
#include "tempdir.h"

namespace {

// The common name in the test client certificate; the service logs the common name of the
// certificate it received, which shows the client sent its own.
const char CLIENT_CN[] = "kelvane-setup-test-client";
const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";

class TlsTest : public ::testing::Test {
protected:
    /* The exchange catches SIGPIPE for its run; the test's ends with it. */
    SignalDisposition keepPipe{SIGPIPE};
    // The certificates are made once and shared by the whole suite; SetUp fails every test when
    // making them failed.
    static void SetUpTestSuite() { certs = new TestCerts(); }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(certs->made);
        // Each test gets its own network namespace, so the stub service's port on localhost
        // belongs to this test alone.
        ASSERT_TRUE(enterPrivateNetwork()) << "needs root: " << strerror(errno);
        mkdir((base / "conf").c_str(), 0755);
        useSettings("localhost", *certs / "client.pem", *certs / "ca.pem");
        initSetupOptions();
        // Pointing the install base at this test's temp directory makes the transport read the
        // conf/setup.properties written by useSettings.
        setupOptions.installBaseOverride = strdup(base.path.c_str());
        setupOptions.silent = 1;
    }

    void useSettings(const std::string &host, const std::string &credential, const std::string &ca)
    {
        writeWhole(base / "conf/setup.properties",
                   "service.host=" + host + "\nservice.credential=" + credential +
                       "\nservice.ca=" + ca + "\n");
        free(setupOptions.host);
        setupOptions.host = nullptr;
    }

    /* The service with the test CA's certificate for localhost, requiring
     * the test CA's client certificates. */
    std::unique_ptr<StubPeer> service(const std::string &script, const std::string &cert = "server")
    {
        // The service presents cert.pem and cert.key from the test set and requires client
        // certificates that chain to ca.pem.
        auto peer = std::make_unique<StubPeer>(script, SERVICE_PORT, *certs / (cert + ".pem"),
                                               *certs / (cert + ".key"), *certs / "ca.pem");
        EXPECT_TRUE(peer->ready);
        return peer;
    }

    /* One exchange; the reply's text ("<none>" without one). */
    static std::string exchange(const std::string &request, int *length = nullptr)
    {
        char *reply = nullptr;
        int n = httpsRequest(request.data(), (int)request.size(), &reply, 0);
        if (length)
            *length = n;
        std::string text = reply ? std::string(reply, n > 0 ? (size_t)n : 0) : "<none>";
        free(reply);
        return text;
    }

    static TestCerts *certs;
    TempDir base{"setup-base"};
};

TestCerts *TlsTest::certs = nullptr;

TEST_F(TlsTest, ExchangeCarriesClientCertificateAndLongRequestWhole)
{
    // The script is a JSON list with one entry for each connection the service accepts.
    auto peer = service("[{\"reply\": " + jsonString(OK_REPLY) + "}]");
    /* Longer than one 4096-byte piece. */
    std::string request = "GET /index.php HTTP/1.0\r\nHost: localhost\r\nX-Pad: " +
                          std::string(10000, 'p') + "\r\n\r\n";
    int length = 0;
    EXPECT_EQ(OK_REPLY, exchange(request, &length));
    EXPECT_EQ((int)OK_REPLY.size(), length);

    // One record is logged for each connection; request holds exactly the bytes that arrived,
    // which shows the pieces were joined with nothing lost.
    auto log = peer->records(1);
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(CLIENT_CN, jsonField(log[0], "client_cn"));
    EXPECT_EQ(request, jsonField(log[0], "request"));
}

TEST_F(TlsTest, UnverifiedServiceIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char *cert;
        const char *host;
        const char *message;
    } cases[] = {
        {"rogue", "localhost", "Certificate doesn't verify"},
        {"other", "localhost", "Common name doesn't match host name"},
        {"other", "127.0.0.1", "Common name doesn't match host name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
        auto peer = service("[{\"reply\": " + jsonString(OK_REPLY) + "}]", c.cert);
        useSettings(c.host, *certs / "client.pem", *certs / "ca.pem");
        // The refusal ends the run, so it runs in a child; the service logs a handshake error and
        // no request, showing nothing was sent.
        EXPECT_EXIT(exchange("GET / HTTP/1.0\r\n\r\n"), ::testing::ExitedWithCode(1), c.message);
        auto log = peer->records(1);
        ASSERT_EQ(1u, log.size());
        EXPECT_NE("<none>", jsonField(log[0], "handshake_error"));
        EXPECT_EQ("<none>", jsonField(log[0], "request"));
    }
}

TEST_F(TlsTest, MissingCredentialOrCaEndsTheRunWithoutConnecting)
{
    auto peer = service("[{\"reply\": " + jsonString(OK_REPLY) + "}]");
    struct Case {
        std::string credential, ca, message;
    } cases[] = {
        {base / "conf/absent.pem", *certs / "ca.pem", "Can't read certificate file"},
        {*certs / "ca.pem", *certs / "ca.pem", "Can't read key file"},
        {*certs / "client.pem", base / "conf/absent-ca.pem", "Can't read CA file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        useSettings("localhost", c.credential, c.ca);
        EXPECT_EXIT(exchange("GET / HTTP/1.0\r\n\r\n"), ::testing::ExitedWithCode(1), c.message);
    }
    /* Had any of them connected, its connection would be the first the
     * service logged. */
    useSettings("localhost", *certs / "client.pem", *certs / "ca.pem");
    EXPECT_EQ(OK_REPLY, exchange("GET /after HTTP/1.0\r\n\r\n"));
    auto log = peer->records(1);
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, jsonField(log[0], "request").find("GET /after "));
}

TEST_F(TlsTest, ReplyFillsTheBufferToItsLastByteAndNoFurther)
{
    // The largest reply that fits leaves exactly one byte for the terminating NUL.
    const int largest = REPLY_BUFFER_SIZE - 1;
    auto peer = service("[{\"reply\": " + jsonString(OK_REPLY) + ", \"fill_to\": " +
                        std::to_string(largest) + "}, {\"reply\": " + jsonString(OK_REPLY) +
                        ", \"fill_to\": " + std::to_string(largest + 1) + "}]");
    char *reply = nullptr;
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    int n = httpsRequest(request.data(), (int)request.size(), &reply, 0);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(largest, n);
    EXPECT_EQ(0, memcmp(reply, OK_REPLY.data(), OK_REPLY.size()));
    // The service pads the reply with 'x' up to fill_to bytes, so the last reply byte is padding
    // and the byte after it is the NUL.
    EXPECT_EQ('x', reply[largest - 1]);
    EXPECT_EQ('\0', reply[largest]);
    free(reply);

    // The second script entry is one byte longer, which passes the buffer limit and ends the run.
    EXPECT_EXIT(exchange(request), ::testing::ExitedWithCode(1), "Return data is too large for buffer");
}

TEST_F(TlsTest, CloseWithoutNotificationKeepsThePartialReply)
{
    // Without a close notification the reply is still returned in full and the run continues; only
    // a message on stderr marks it.
    auto peer = service("[{\"reply\": " + jsonString(OK_REPLY) + ", \"close_notify\": false}]");
    ::testing::internal::CaptureStderr();
    int n = 0;
    std::string reply = exchange("GET / HTTP/1.0\r\n\r\n", &n);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(OK_REPLY, reply);
    EXPECT_EQ((int)OK_REPLY.size(), n);
    EXPECT_NE(std::string::npos, err.find("SSL Error: Premature close\n")) << err;
}

TEST_F(TlsTest, ExchangeHeldBackBothWaysCompletesWhileTheMeterTicks)
{
    /* The meter's timer interrupts the writes of a request the service
     * does not read for two seconds, then the wait for a reply it holds
     * back two more. */
    auto peer = service("[{\"reply\": " + jsonString(OK_REPLY) + ", \"hold_read\": 2, \"hold\": 2}]");
    // A 16 MiB body fills the socket buffers, so SSL_write blocks while the service holds its
    // reads, and SSL_read later blocks while the reply is held.
    std::string request = "POST / HTTP/1.0\r\nContent-Length: 16777216\r\n\r\n" + std::string(16777216, 'b');
    volatile u64 count = 0;
    startProgressMeter("waiting", 100, &count);
    std::string reply = exchange(request);
    stopProgressMeter();
    EXPECT_EQ(OK_REPLY, reply);
    auto log = peer->records(1);
    ASSERT_EQ(1u, log.size());
    // request_length equals the full size, so every byte got through despite the interruptions.
    EXPECT_EQ((long long)request.size(), jsonNumber(log[0], "request_length"));
}

TEST_F(TlsTest, NamesResolveAndAnUnknownNameFailsBeforeConnecting)
{
    struct Case {
        const char *host, *address;
    } cases[] = {{"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"no-such-host.invalid", ""}};
    for (const Case &c : cases) {
        char *address = ares_resolve(c.host);
        ASSERT_NE(nullptr, address) << c.host;
        EXPECT_STREQ(c.address, address) << c.host;
        free(address);
    }

    ::testing::internal::CaptureStdout();
    // The stdout checks show that resolution failed and that no connect was tried.
    int sock = tcp_connect("no-such-host.invalid", SERVICE_PORT);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, sock);
    EXPECT_NE(std::string::npos, out.find("Couldn't resolve host 'no-such-host.invalid'")) << out;
    EXPECT_EQ(std::string::npos, out.find("Couldn't connect socket")) << out;
}

}  // namespace
