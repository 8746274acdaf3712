/*
 * The TLS transport to the module build service, and the TCP connect that
 * it and the key retrieval share.
 *
 * Every exchange is one TCP connection carrying one TLS session, one
 * request and the whole reply, read until the peer closes.  The client
 * proves itself with the certificate and key of the installation's
 * credential file, and checks the service: its certificate must chain to
 * the configured CA file (or the system's CA store) and name the host
 * (a DNS name in its subject alternative names, an IP address entry for
 * an address); SNI carries the host name.  A service that fails either
 * check is refused before anything is sent.
 *
 * Fatal TLS errors print their message and OpenSSL's error queue on
 * standard error and end the run with status 1.
 */
#ifndef SETUP_TLS_H
#define SETUP_TLS_H

#include <openssl/ssl.h>

/* The reply buffer, terminating NUL included. */
#define REPLY_BUFFER_SIZE 52428800
/* Requests go out, and replies come in, in pieces of at most this. */
#define TLS_PIECE_SIZE 4096

/*
 * A client context checking peers against caFile (empty or null: the
 * system's CA store) with the private key and certificate chain of the PEM
 * file at pemPath, whose key is protected by passphrase.  Ends the run
 * with "Can't read certificate file", "Can't read key file" or "Can't read
 * CA file" when one of them can't be loaded.
 */
SSL_CTX *initTlsContext(const char *pemPath, const char *passphrase, const char *caFile);
/* A client context that checks peers against caFile as above and shows
 * no certificate of its own; null (error queue printed) on failure. */
SSL_CTX *newVerifyingTlsContext(const char *caFile);
void freeTlsContext(SSL_CTX *ctx);

/*
 * A TCP socket connected to host (resolved through ares_resolve) and port,
 * or -1 after a line saying why.  A host that does not resolve fails
 * before any connect.
 */
int tcp_connect(const char *host, int port);

/* One TLS session on one socket. */
struct TlsConnection {
    SSL *ssl;
    int sock;
};

enum TlsOpenResult {
    TLS_OPEN_OK = 0,
    TLS_OPEN_NO_SOCKET,       /* no TCP connection */
    TLS_OPEN_NO_HANDSHAKE,    /* the handshake failed */
    TLS_OPEN_NOT_VERIFIED     /* the peer failed the certificate checks */
};

/*
 * Makes the handshake on the connected socket sock, checking the peer's
 * certificate for host; the connection owns sock from here on, whatever
 * the result.  Results as for openTlsConnection.
 */
TlsOpenResult startTls(SSL_CTX *ctx, const char *host, int sock, TlsConnection *conn, const char **why);

/*
 * Connects to host:port and makes the handshake, checking the peer's
 * certificate for host.  TLS_OPEN_NOT_VERIFIED sets *why to "Certificate
 * doesn't verify" or "Common name doesn't match host name".  On any result
 * but TLS_OPEN_OK, nothing is left open.
 */
TlsOpenResult openTlsConnection(SSL_CTX *ctx, const char *host, int port, TlsConnection *conn,
                                const char **why);
/* Frees the session and closes the socket. */
void closeTlsConnection(TlsConnection *conn);

/* Ends the run with "SSL write problem" unless result is a good write. */
void checkTlsWrite(SSL *ssl, int result);
/* Writes length bytes in pieces of TLS_PIECE_SIZE, each write checked. */
void writeTlsAll(SSL *ssl, const char *bytes, size_t length);

/*
 * Reads the reply into reply (REPLY_BUFFER_SIZE bytes, NUL-terminated)
 * until the peer closes, and returns its length.  A peer that closes
 * without a close notification gives "SSL Error: Premature close" on
 * standard error and what arrived; a reply that does not fit ends the run
 * with "Return data is too large for buffer".  With spinner set, one
 * spinner round precedes each read; with newline set, a newline ends the
 * spinner's line when the reply is complete.
 */
size_t readTlsReply(SSL *ssl, char *reply, bool spinner, bool newline);

/*
 * One exchange with the module build service: request (length bytes) to
 * the host of the option record on the service port, the whole reply into
 * a new zero-filled buffer of REPLY_BUFFER_SIZE bytes in *reply (the
 * caller frees it).  The reply's length, or -1 when no connection or no
 * handshake was made (*reply is then null).
 */
int httpsRequest(const char *request, int length, char **reply, int newlineFlag);

void tlsFatalExit(const char *message) __attribute__((noreturn));

#endif
