/*
 * Client-side TLS transport: httpsRequest builds a context from the installation's credential and
 * CA files (initTlsContext), connects and makes a verified handshake (openTlsConnection, which is
 * tcp_connect then startTls), sends the request in pieces (writeTlsAll), reads until the peer
 * closes (readTlsReply), then closes the session and frees the context. The only shared state is
 * errorBio, which tlsLibrarySetup creates once, plus the SIGPIPE handler it installs again on each
 * call. Failed certificate checks and unreadable files end the run through tlsFatalExit. A failed
 * connect or handshake makes httpsRequest return -1.
 */
#include "setup/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "setup/options.h"
#include "setup/output.h"
#include "setup/resolve.h"
#include "setup/settings.h"
#include "setup/spinner.h"

// Null until the first tlsLibrarySetup, which both marks library initialisation as done and gives
// every error print its stream to standard error.
static BIO *errorBio = nullptr;

// Does nothing on purpose: a caught SIGPIPE lets the write fail with EPIPE, which then surfaces as
// an SSL write error.
static void ignorePipe(int)
{
}

/* Library set-up, the error output, and SIGPIPE caught so that a write to
 * a closed connection fails instead of ending the run. */
static void tlsLibrarySetup(void)
{
    // Library initialisation runs only once, but the sigaction below is installed again on every
    // call.
    if (!errorBio) {
        SSL_library_init();
        SSL_load_error_strings();
        errorBio = BIO_new_fp(stderr, BIO_NOCLOSE);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ignorePipe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void tlsFatalExit(const char *message)
{
    // Flushing stdout first keeps earlier user output ahead of the error lines on the terminal.
    fflush(stdout);
    // Sets up errorBio even when this is the first TLS call of the run.
    tlsLibrarySetup();
    BIO_printf(errorBio, "%s\n", message);
    ERR_print_errors(errorBio);
    (void)BIO_flush(errorBio);
    exit(1);
}

static int passphraseCallback(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    const char *pass = (const char *)userdata;
    int len = (int)strlen(pass);
    // Zero tells OpenSSL that no passphrase is available when the passphrase and its NUL don't fit
    // in size bytes; otherwise the NUL is copied too and the length without it is returned.
    if (size < len + 1)
        return 0;
    memcpy(buf, pass, (size_t)len + 1);
    return len;
}

static SSL_CTX *newClientContext(const char *caFile, bool fatal)
{
    tlsLibrarySetup();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        if (fatal)
            tlsFatalExit("Can't create TLS context");
        ERR_print_errors(errorBio);
        return nullptr;
    }
    // A null or empty caFile falls back to the system's default store.
    int loaded = caFile && *caFile ? SSL_CTX_load_verify_locations(ctx, caFile, nullptr)
                                   : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
        // With fatal set, the run ends here, so the cleanup below only runs for
        // newVerifyingTlsContext.
        if (fatal)
            tlsFatalExit("Can't read CA file");
        BIO_printf(errorBio, "Can't read CA file\n");
        ERR_print_errors(errorBio);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // With a null callback, a failed verification aborts the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

SSL_CTX *newVerifyingTlsContext(const char *caFile)
{
    return newClientContext(caFile, false);
}

SSL_CTX *initTlsContext(const char *pemPath, const char *passphrase, const char *caFile)
{
    SSL_CTX *ctx = newClientContext(caFile, true);
    // The chain and the key come from the same PEM file, so a file holding only certificates
    // passes this step and fails at the key (the ca.pem-as-credential case in the tests).
    if (SSL_CTX_use_certificate_chain_file(ctx, pemPath) != 1)
        tlsFatalExit("Can't read certificate file");
    // Both must be set before the key is loaded, because an encrypted key calls the callback while
    // it loads.
    SSL_CTX_set_default_passwd_cb(ctx, passphraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, (void *)passphrase);
    if (SSL_CTX_use_PrivateKey_file(ctx, pemPath, SSL_FILETYPE_PEM) != 1)
        tlsFatalExit("Can't read key file");
    return ctx;
}

void freeTlsContext(SSL_CTX *ctx)
{
    SSL_CTX_free(ctx);
}

int tcp_connect(const char *host, int port)
{
    int sock;
    // The status decides the message; a name that doesn't resolve returns before any socket is
    // made, so "Couldn't connect socket" never follows it.
    switch (connectTcp(host, port, 0, &sock)) {
    case CONNECT_OK:
        return sock;
    case CONNECT_NO_ADDRESS:
        userPrintf("Couldn't resolve host '%s'\n", host);
        return -1;
    case CONNECT_NO_SOCKET:
        userPrintf("Couldn't create socket: %s", strerror(errno));
        return -1;
    default:
        userPrintf("Couldn't connect socket: %s", strerror(errno));
        return -1;
    }
}

static bool isAddress(const char *host)
{
    struct in_addr a;
    // Only IPv4 dotted addresses count here; any other host goes through the DNS-name path below.
    return inet_pton(AF_INET, host, &a) == 1;
}

TlsOpenResult openTlsConnection(SSL_CTX *ctx, const char *host, int port, TlsConnection *conn,
                                const char **why)
{
    int sock = tcp_connect(host, port);
    // On failure conn is still set to the empty state, so calling closeTlsConnection on it
    // afterwards does nothing.
    if (sock <= 0) {
        conn->ssl = nullptr;
        conn->sock = -1;
        return TLS_OPEN_NO_SOCKET;
    }
    return startTls(ctx, host, sock, conn, why);
}

TlsOpenResult startTls(SSL_CTX *ctx, const char *host, int sock, TlsConnection *conn, const char **why)
{
    // Storing sock first lets every failure path below close it through closeTlsConnection.
    conn->sock = sock;
    conn->ssl = SSL_new(ctx);
    if (!conn->ssl) {
        closeTlsConnection(conn);
        return TLS_OPEN_NO_HANDSHAKE;
    }
    /* The name (or address) the certificate must carry; SNI for names. */
    bool set;
    if (isAddress(host)) {
        // Addresses are checked against IP entries and get no SNI, which carries names only.
        set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), host) == 1;
    } else {
        set = SSL_set1_host(conn->ssl, host) == 1 &&
              SSL_set_tlsext_host_name(conn->ssl, host) == 1;
    }
    // BIO_NOCLOSE leaves the socket to closeTlsConnection, so freeing the SSL doesn't close it a
    // second time.
    BIO *bio = set ? BIO_new_socket(conn->sock, BIO_NOCLOSE) : nullptr;
    if (!bio) {
        closeTlsConnection(conn);
        return TLS_OPEN_NO_HANDSHAKE;
    }
    SSL_set_bio(conn->ssl, bio, bio);

    int rc = SSL_connect(conn->ssl);
    // The verify result is read before rc because SSL_VERIFY_PEER also makes the handshake fail;
    // checking in this order yields the specific message, not a generic handshake failure.
    long verified = SSL_get_verify_result(conn->ssl);
    if (verified != X509_V_OK) {
        *why = verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH
                   ? "Common name doesn't match host name"
                   : "Certificate doesn't verify";
        closeTlsConnection(conn);
        return TLS_OPEN_NOT_VERIFIED;
    }
    if (rc < 1) {
        debugLog("SSL connect failed to remote: %d", SSL_get_error(conn->ssl, rc));
        closeTlsConnection(conn);
        return TLS_OPEN_NO_HANDSHAKE;
    }
    X509 *peer = SSL_get1_peer_certificate(conn->ssl);
    // A peer sending no certificate still has verify result X509_V_OK, so this check catches that
    // case.
    if (!peer) {
        *why = "Certificate doesn't verify";
        closeTlsConnection(conn);
        return TLS_OPEN_NOT_VERIFIED;
    }
    X509_free(peer);
    return TLS_OPEN_OK;
}

void closeTlsConnection(TlsConnection *conn)
{
    if (conn->ssl)
        SSL_free(conn->ssl);
    // Resetting both fields makes a second call harmless.
    conn->ssl = nullptr;
    if (conn->sock >= 0)
        close(conn->sock);
    conn->sock = -1;
}

void checkTlsWrite(SSL *ssl, int result)
{
    if (SSL_get_error(ssl, result) != SSL_ERROR_NONE)
        tlsFatalExit("SSL write problem");
}

void writeTlsAll(SSL *ssl, const char *bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // Pieces are at most TLS_PIECE_SIZE, so 10000 bytes go out as 4096, 4096 and 1808.
        int piece = (int)(length - done < TLS_PIECE_SIZE ? length - done : TLS_PIECE_SIZE);
        int rc = SSL_write(ssl, bytes + done, piece);
        debugLog("Checking return status: %d", rc);
        // Any error ends the run, so rc is positive when it is added to done.
        checkTlsWrite(ssl, rc);
        debugLog("Sent %d bytes", rc);
        done += (size_t)rc;
    }
}

/* The peer closed the TCP connection without a close notification. */
static bool prematureClose(int err)
{
    // Any SSL_ERROR_SYSCALL counts as a premature close, as does the unexpected-EOF reason that
    // newer OpenSSL reports under SSL_ERROR_SSL.
    if (err == SSL_ERROR_SYSCALL)
        return true;
    return err == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

size_t readTlsReply(SSL *ssl, char *reply, bool spinner, bool newline)
{
    size_t len = 0;
    char piece[TLS_PIECE_SIZE];
    time_t start = time(nullptr);
    for (;;) {
        if (spinner)
            showSpinner();
        // Clearing the queue makes both SSL_get_error and the ERR_peek_error in prematureClose see
        // only this read's errors.
        ERR_clear_error();
        int n = SSL_read(ssl, piece, sizeof piece);
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_NONE) {
            // One byte always stays free for the NUL: with len already at REPLY_BUFFER_SIZE - 11,
            // a 10-byte piece fits and an 11-byte piece ends the run.
            if ((size_t)n > REPLY_BUFFER_SIZE - 1 - len)
                fatalExit("Return data is too large for buffer");
            memcpy(reply + len, piece, (size_t)n);
            len += (size_t)n;
            reply[len] = '\0';
            continue;
        }
        if (err == SSL_ERROR_WANT_READ)
            continue;
        if (err == SSL_ERROR_ZERO_RETURN) {
            debugLog("** %2.0f seconds to read", difftime(time(nullptr), start));
            // The peer's close notification has already arrived, so sending ours completes the
            // shutdown and 1 is expected.
            if (SSL_shutdown(ssl) != 1)
                tlsFatalExit("Shutdown failed");
            debugLog("** %2.0f seconds to shutdown", difftime(time(nullptr), start));
            if (newline && !setupOptions.silent)
                userPrintf("\n");
            if (setupOptions.debug) {
                // The debug echo shows only the headers, up to the first blank line, or the whole
                // reply if there is none.
                const char *end = strstr(reply, "\r\n\r\n");
                userPrintf("RECEIVING ---\n%.*s\nRECEIVING ---\n",
                           (int)(end ? (size_t)(end - reply) : len), reply);
            }
            return len;
        }
        if (prematureClose(err)) {
            fflush(stdout);
            fprintf(stderr, "SSL Error: Premature close\n");
            fflush(stderr);
            // The partial reply is returned as is and the run continues.
            return len;
        }
        tlsFatalExit("SSL read problem");
    }
}

int httpsRequest(const char *request, int length, char **reply, int newlineFlag)
{
    *reply = nullptr;
    const InstallSettings &settings = installSettings();
    // The context is built before any connection, so a missing credential or CA file ends the run
    // without contacting the service.
    SSL_CTX *ctx = initTlsContext(settings.credentialFile.c_str(), "", settings.serviceCaFile.c_str());

    const char *host = serviceHost();
    debugLog("tcp_connect %s,%d", host, setupOptions.servicePort);
    TlsConnection conn;
    const char *why = nullptr;
    TlsOpenResult opened = openTlsConnection(ctx, host, setupOptions.servicePort, &conn, &why);
    // Only failed certificate checks end the run; other failures return -1 with *reply still null.
    if (opened == TLS_OPEN_NOT_VERIFIED)
        tlsFatalExit(why);
    if (opened != TLS_OPEN_OK) {
        if (opened == TLS_OPEN_NO_SOCKET)
            debugLog("Failed to create a socket to remote");
        freeTlsContext(ctx);
        return -1;
    }

    debugLog("---- Sending: %s", request);
    debugLog("Sending %d bytes", length);
    writeTlsAll(conn.ssl, request, (size_t)length);
    (void)BIO_flush(SSL_get_wbio(conn.ssl));

    debugLog("Waiting for reply...");
    // calloc zero-fills the buffer, so it reads as an empty string even if no byte arrives.
    char *buffer = (char *)calloc(1, REPLY_BUFFER_SIZE);
    if (!buffer)
        fatalExit("Couldn't allocate reply buffer");
    size_t received = readTlsReply(conn.ssl, buffer, true, newlineFlag != 0);
    closeTlsConnection(&conn);
    freeTlsContext(ctx);
    *reply = buffer;
    return (int)received;
}
