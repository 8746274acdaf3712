/*
 * Fetches, checks and stores the public keys of allowed servers, kept as files in
 * conf/server.allow under the install base. fetchServerKey parses the URL and fetches /public_info
 * over https, or over plain http only with --force. It keeps the reply from the PEM begin marker
 * on, once OpenSSL reads an RSA public key from it. Saving, removing and listing work on single
 * names inside the key directory, checked by isValidKeyName. printKeyFingerprint shows a SHA-256
 * digest of a key for the user to compare.
 */
#include "setup/serverkeys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "setup/buildservice.h"
#include "setup/options.h"
#include "setup/output.h"
#include "setup/resolve.h"
#include "setup/serverconfig.h"
#include "setup/settings.h"
#include "setup/tls.h"

static const char KEY_BEGIN[] = "-----BEGIN PUBLIC KEY-----";
static const char KEY_END[] = "-----END PUBLIC KEY-----";
/* Seconds a key server may keep us waiting for each piece. */
static const int KEY_SERVER_TIMEOUT = 120;

ServerUrl *parseServerUrl(const char *text)
{
    debugLog("URL=%s", text);
    int protocol = KEY_HTTP;
    int port = 80;
    std::string rest;
    // The scheme sets the default port: 443 for https, 80 otherwise. Text without a scheme is
    // taken as http.
    if (strncmp(text, "https://", 8) == 0) {
        debugLog("Setting protocol to https");
        protocol = KEY_HTTPS;
        port = 443;
        rest = text + 8;
    } else if (strncmp(text, "http://", 7) == 0) {
        debugLog("Setting protocol to http");
        rest = text + 7;
    } else {
        debugLog("Reformatted URL: http://%s", text);
        debugLog("Setting protocol to http");
        rest = text;
    }
    debugLog("manip=%s", rest.c_str());
    // Everything from the first '/' on is dropped. Without a '/', find gives npos, which min turns
    // into the size, so nothing is erased.
    rest.erase(std::min(rest.find('/'), rest.size()));
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        // Example: "h:8443/p" leaves host "h" and port 8443, while "h:x" gives port 0 and is
        // rejected.
        port = atoi(rest.c_str() + colon + 1);
        rest.erase(colon);
        if (port < 1) {
            userPrintf("Invalid value for port.\n");
            return nullptr;
        }
    }
    debugLog("hostname = %s", rest.c_str());
    debugLog("port = %d", port);
    // The caller owns the ServerUrl and its host text and releases both with freeServerUrl.
    ServerUrl *url = (ServerUrl *)calloc(1, sizeof *url);
    if (!url)
        fatalExit("out of memory");
    url->protocol = protocol;
    url->host = copyText(rest.c_str());
    url->port = port;
    return url;
}

void freeServerUrl(ServerUrl *url)
{
    if (url) {
        free(url->host);
        free(url);
    }
}

/* A TCP connection to host:port with time-outs on every read and write,
 * or -1 after a line saying why. */
static int tcpConnectHost(const char *host, int port)
{
    int sock;
    ConnectResult result = connectTcp(host, port, KEY_SERVER_TIMEOUT, &sock);
    if (result == CONNECT_NO_SOCKET)
        userPrintf("Couldn't create socket\n");
    else if (result != CONNECT_OK)
        userPrintf("Couldnt connect to remote host\n");
    return result == CONNECT_OK ? sock : -1;
}

static std::string keyRequest(const ServerUrl *url)
{
    // HTTP/1.0 makes the server close the connection after its reply, and that close is what ends
    // the read loops below.
    return std::string("GET /public_info HTTP/1.0\r\nHost: ") + url->host + "\r\n\r\n\r\n";
}

/* The whole reply over plain http, read until the server closes. */
static bool fetchKeyHttp(const ServerUrl *url, char *reply)
{
    int sock = tcpConnectHost(url->host, url->port);
    if (sock <= 0) {
        debugLog("Failed to connect to remote");
        return false;
    }
    std::string request = keyRequest(url);
    debugLog("SENDING\n---\n%s", request.c_str());
    // send may take only part of the request, so the loop sends the rest and retries on EINTR.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    for (size_t done = 0; done < request.size();) {
        ssize_t n = send(sock, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            userPrintf("Failed to write data to socket\n");
            close(sock);
            return false;
        }
        done += (size_t)n;
    }
    size_t length = 0;
    for (;;) {
        // reply must hold KEY_REPLY_SIZE bytes, one of which is kept for the NUL. A read that
        // times out fails with an error and ends the fetch.
        ssize_t n = recv(sock, reply + length, KEY_REPLY_SIZE - 1 - length, 0);
        debugLog("ret from recv: %zd", n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            userPrintf("Failed to read data from socket\n");
            close(sock);
            return false;
        }
        if (n == 0)
            break;
        length += (size_t)n;
        // When the buffer is full, one more recv shows whether the server is done. Only 0, meaning
        // a close, accepts the reply; more data or an error rejects it.
        if (length == KEY_REPLY_SIZE - 1) {
            char extra;
            if (recv(sock, &extra, 1, 0) != 0) {
                userPrintf("Reply from remote host is too large for a key\n");
                close(sock);
                return false;
            }
            break;
        }
    }
    reply[length] = '\0';
    close(sock);
    return true;
}

/* The whole reply over https from a server whose certificate checks out. */
static bool fetchKeyHttps(const ServerUrl *url, char *reply)
{
    debugLog("Connecting to remote");
    int sock = tcpConnectHost(url->host, url->port);
    if (sock <= 0)
        return false;
    debugLog("Connected");
    SSL_CTX *ctx = newVerifyingTlsContext(installSettings().keysCaFile.c_str());
    if (!ctx) {
        close(sock);
        return false;
    }
    TlsConnection conn;
    const char *why = nullptr;
    TlsOpenResult opened = startTls(ctx, url->host, sock, &conn, &why);
    if (opened != TLS_OPEN_OK) {
        if (opened == TLS_OPEN_NOT_VERIFIED) {
            userPrintf("%s\n", why);
        } else {
            debugLog("SSL connect error");
            userPrintf("SSL connect error\n");
        }
        freeTlsContext(ctx);
        return false;
    }
    std::string request = keyRequest(url);
    debugLog("request: %s", request.c_str());
    // The request goes out in a single SSL_write, which must take it whole.
    bool ok = SSL_write(conn.ssl, request.data(), (int)request.size()) == (int)request.size();
    size_t length = 0;
    while (ok) {
        char piece[TLS_PIECE_SIZE];
        int n = SSL_read(conn.ssl, piece, sizeof piece);
        // SSL_ERROR_WANT_READ retries the read. Any other error, the peer's close included, ends
        // the loop with ok unchanged, so whatever arrived so far is returned.
        int err = SSL_get_error(conn.ssl, n);
        if (err == SSL_ERROR_WANT_READ)
            continue;
        if (err != SSL_ERROR_NONE)
            break;
        // The size check comes before the copy, so reply never gets more than KEY_REPLY_SIZE - 1
        // bytes plus the NUL.
        if ((size_t)n > KEY_REPLY_SIZE - 1 - length) {
            userPrintf("Reply from remote host is too large for a key\n");
            ok = false;
            break;
        }
        memcpy(reply + length, piece, (size_t)n);
        length += (size_t)n;
    }
    reply[length] = '\0';
    SSL_shutdown(conn.ssl);
    closeTlsConnection(&conn);
    freeTlsContext(ctx);
    // Errors queued during the reads or the shutdown are dropped, so they don't show up in later
    // OpenSSL calls.
    ERR_clear_error();
    return ok;
}

/* The RSA public key of the PEM text, or null. */
static EVP_PKEY *readRsaPublicKey(const char *text)
{
    // A length of -1 makes the memory buffer run up to the text's NUL.
    BIO *bio = BIO_new_mem_buf(text, -1);
    if (!bio)
        return nullptr;
    // Reads the first PEM public key in the text and ignores whatever follows it. Errors queued by
    // a failed parse are cleared just below.
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    // Keys of other types, such as EC, are refused.
    if (key && !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

char *fetchServerKey(const char *text)
{
    ServerUrl *url = parseServerUrl(text);
    if (!url)
        return nullptr;
    if (url->protocol == KEY_HTTP && !setupOptions.force) {
        userPrintf("Refusing to fetch a key over plain http: nothing proves which server sent it. "
                   "Use an https:// URL, or --force\n");
        freeServerUrl(url);
        return nullptr;
    }
    char *reply = (char *)calloc(1, KEY_REPLY_SIZE);
    if (!reply)
        fatalExit("out of memory");
    bool got = url->protocol == KEY_HTTPS ? fetchKeyHttps(url, reply) : fetchKeyHttp(url, reply);
    freeServerUrl(url);
    char *key = nullptr;
    if (got) {
        debugLog("REPLY:\n-----\n%s", reply);
        // The key text runs from the begin marker to the end of the reply, so anything after the
        // end marker is kept too. A reply without the begin marker gives null with no message.
        const char *begin = strstr(reply, KEY_BEGIN);
        if (begin) {
            debugLog("HEADER\n----\n%.*s", (int)(begin - reply), reply);
            debugLog("BODY\n----\n%s", begin);
            // The parsed key serves only as a check and is freed either way; the caller gets a new
            // copy of the text.
            EVP_PKEY *parsed = strstr(begin, KEY_END) ? readRsaPublicKey(begin) : nullptr;
            if (parsed)
                key = copyText(begin);
            else
                userPrintf("The reply holds no whole RSA public key\n");
            EVP_PKEY_free(parsed);
        }
    }
    free(reply);
    return key;
}

char *keyNameFromUrl(const char *text)
{
    ServerUrl *url = parseServerUrl(text);
    if (!url)
        return nullptr;
    char *name = copyText(url->host);
    freeServerUrl(url);
    return name;
}

char *keyNameFromDigest(const char *key, size_t length)
{
    char *name = md5Hex(key, length);
    debugLog("filename=%s", name);
    return name;
}

char *readKeyFromStdin(void)
{
    char key[STDIN_KEY_SIZE];
    size_t length = 0;
    key[0] = '\0';
    char line[STDIN_KEY_SIZE];
    // Lines are appended until end of input. memcpy takes each line's NUL as well, so key stays
    // terminated. A total of more than STDIN_KEY_SIZE - 1 characters gives null.
    while (fgets(line, sizeof line, stdin)) {
        debugLog("got: %s", line);
        size_t n = strlen(line);
        if (length + n > STDIN_KEY_SIZE - 1) {
            userPrintf("Key entered is too large\n");
            return nullptr;
        }
        memcpy(key + length, line, n + 1);
        length += n;
    }
    debugLog("Returning: %s", key);
    return copyText(key);
}

bool isValidKeyName(const char *name)
{
    // A valid name is a single directory entry: not empty, not "." or "..", and without '/'. This
    // keeps keyPath inside conf/server.allow.
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

/* "<base>/conf/server.allow[/name]". */
static std::string keyPath(const char *name)
{
    char *base = getInstallBase();
    std::string path = std::string(base) + "/conf/server.allow";
    free(base);
    // With a null name, the path of the key directory itself is returned.
    if (name)
        path += std::string("/") + name;
    return path;
}

int saveServerKey(const char *name, const char *key)
{
    if (!isValidKeyName(name)) {
        userPrintf("Invalid key name '%s'\n", name ? name : "");
        return 0;
    }
    std::string path = keyPath(name);
    debugLog("Saving to file: %s", path.c_str());
    return writeTextFile(path.c_str(), key);
}

int removeServerKey(const char *name)
{
    if (!isValidKeyName(name)) {
        userPrintf("Invalid key name '%s'\n", name ? name : "");
        return 0;
    }
    std::string path = keyPath(name);
    struct stat st;
    // lstat tests the entry itself without following a symbolic link. A missing key gives 0, and
    // for a link, unlink removes the link rather than its target.
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return unlink(path.c_str()) == 0 ? 1 : 0;
}

int listServerKeys(char **names)
{
    std::string dir = keyPath(nullptr);
    debugLog("Using NVX Configuration Directory: %s", dir.c_str());
    DIR *d = opendir(dir.c_str());
    if (!d) {
        userPrintf("Failed to open key dir '%s'.\n", dir.c_str());
        return -1;
    }
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        debugLog("Directory Entry: %s", e->d_name);
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        std::string path = dir + "/" + e->d_name;
        // Symbolic links and entries that can't be stat'ed are left out of the list.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        // names must have room for KEY_LIST_MAX entries, and any further keys are not listed. Each
        // name is a new copy, which printInstalledKeys frees.
        if (count == KEY_LIST_MAX)
            break;
        names[count++] = copyText(e->d_name);
    }
    closedir(d);
    return count;
}

void printInstalledKeys(char **names, int count)
{
    userPrintf("Installed keys:\n");
    // Each printed name is freed and cleared. The count printed afterwards is the one passed in.
    for (int i = 0; i < count && i < KEY_LIST_MAX; i++) {
        userPrintf("\t%s\n", names[i]);
        free(names[i]);
        names[i] = nullptr;
    }
    userPrintf("%d keys installed\n", count);
}

bool printKeyFingerprint(const char *key)
{
    EVP_PKEY *parsed = readRsaPublicKey(key);
    if (!parsed)
        return false;
    unsigned char *der = nullptr;
    // The digest covers the DER SubjectPublicKeyInfo encoding, so it does not depend on how the
    // PEM lines are laid out.
    int derLength = i2d_PUBKEY(parsed, &der);
    EVP_PKEY_free(parsed);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool ok = derLength > 0 && EVP_Digest(der, (size_t)derLength, digest, &digestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok)
        return false;
    std::string hex;
    char byte[4];
    for (unsigned i = 0; i < digestLength; i++) {
        // Lowercase hex pairs are joined by colons, so a 32-byte SHA-256 digest gives 95
        // characters. byte holds ":xx" and its NUL.
        snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", digest[i]);
        hex += byte;
    }
    userPrintf("SHA-256 fingerprint: %s\n", hex.c_str());
    return true;
}
