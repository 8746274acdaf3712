/*
 * Loads the RSA public keys of allowed backup servers from directories of key files into a
 * fixed-size AllowedServers list, and compares keys. loadLists makes a new list and fills it from
 * the installed directory, then from dbdir/backup.allow, through readServerKeyDir.
 * readServerKeyDir reads each entry with readServerKeyFile, which checks the file and parses it
 * with readPublicKeyText. loadAllowedServers needs the installed directory; countAllowedServers
 * counts a missing one as empty and frees the list it built. knownServerAddresses only scans file
 * names and never reads a key.
 */
#include "agent/conn/allowedservers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* Size of a key file's path. */
static const size_t KEY_PATH_SIZE = 1024;
/* Size of the backup.allow directory's path. */
static const size_t ALLOW_DIR_SIZE = 20480;

int isServerAddressName(const char *name)
{
    struct in_addr a;
    // inet_pton with AF_INET accepts only the four-part dotted decimal form, so "10.0.0" and "::1"
    // give 0, as does a null name.
    return (name && inet_pton(AF_INET, name, &a) == 1) ? 1 : 0;
}

int readPublicKeyText(const void *text, u32 len, EVP_PKEY **out)
{
    *out = nullptr;
    // The upper bound keeps len inside the int that BIO_new_mem_buf takes.
    if (!text || len == 0 || len > 0x7FFFFFFF)
        return 1;
    BIO *bio = BIO_new_mem_buf(text, (int)len);
    if (!bio)
        return 1;
    EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Clearing the error queue keeps a failed parse from leaving stale errors for later OpenSSL
    // calls.
    ERR_clear_error();
    // A valid key of another type, such as EC, is refused too; EVP_PKEY_free does nothing with
    // null.
    if (!k || !EVP_PKEY_is_a(k, "RSA")) {
        EVP_PKEY_free(k);
        return 1;
    }
    *out = k;
    return 0;
}

/* The key in the file at path, or null (with the reason in the local log). */
static EVP_PKEY *readServerKeyFile(const char *path)
{
    /* O_NONBLOCK: a FIFO must not hang the connection. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        logLocal("failed to open (%s): %s", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    std::vector<u8> text;
    EVP_PKEY *key = nullptr;
    // Only a non-empty regular file of at most SERVER_KEY_FILE_MAX bytes is read; a directory,
    // FIFO or empty file falls through to the error log.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= SERVER_KEY_FILE_MAX) {
        text.resize((size_t)st.st_size);
        // A short read leaves key null, so a truncated file is reported like a bad one.
        if (fullRead(fd, text.data(), text.size()) == (ssize_t)text.size())
            readPublicKeyText(text.data(), (u32)text.size(), &key);
    }
    close(fd);
    if (!key)
        logLocal("error reading RSA public key (%s)", path);
    return key;
}

int readServerKeyDir(AllowedServers *list, const char *dir, int logMissing)
{
    DIR *d = opendir(dir);
    if (!d) {
        if (logMissing)
            logErrno(0, errno, "failed to open dir(%s)", dir);
        return 1;
    }
    int rc = 0;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // Longer names could not fit Server::name, which holds SERVER_NAME_MAX characters plus the
        // terminator.
        if (strlen(name) > SERVER_NAME_MAX) {
            logLocal("ignoring server (%.16s): file name must be valid IP address", name);
            continue;
        }
        // The loop goes on once the list is full, so each further file is logged as ignored rather
        // than silently dropped.
        if (list->count >= MAX_ALLOWED_SERVERS) {
            logLocal("ignoring server (%s): no room for more than %d allowed servers", name,
                     MAX_ALLOWED_SERVERS);
            continue;
        }
        char path[KEY_PATH_SIZE];
        // A path that would be truncated is skipped, so no key is read from a shortened path.
        if (copyString(path, dir, sizeof path) >= sizeof path || appendSlash(path, sizeof path) ||
            appendString(path, name, sizeof path) >= sizeof path) {
            logLocal("failed to open (%s/%s): path too long", dir, name);
            continue;
        }
        EVP_PKEY *key = readServerKeyFile(path);
        if (!key)
            continue;
        // An allocation failure stops the scan with rc 1, but the servers already appended stay in
        // the list.
        Server *s = (Server *)allocZeroedInstance(sizeof(Server), "Server");
        if (!s) {
            EVP_PKEY_free(key);
            rc = 1;
            break;
        }
        copyString(s->name, name, sizeof s->name);
        s->key = key;
        list->servers[list->count++] = s;
        logLocal("allowing control from backup server (%s) with valid RSA key", name);
    }
    if (closedir(d) != 0) {
        logMessage(0, "error closing dir (%s)", dir);
        rc = 1;
    }
    return rc;
}

/* Both lists into a new *out; 1 when the installed directory fails,
 * unless missingIsEmpty and it does not exist. */
static int loadLists(const AgentOptions *o, AllowedServers **out, int missingIsEmpty)
{
    *out = (AllowedServers *)allocZeroedInstance(sizeof(AllowedServers), "AllowedServers");
    if (!*out)
        return 1;
    // A missing directory is treated as empty only when missingIsEmpty is set and lstat fails with
    // ENOENT; EACCES, or an existing directory that failed to close, still gives 1.
    if (readServerKeyDir(*out, o->serverallowdir, !missingIsEmpty)) {
        struct stat st;
        if (!missingIsEmpty || lstat(o->serverallowdir, &st) == 0 || errno != ENOENT)
            return 1;
    }
    char dir[ALLOW_DIR_SIZE];
    if (copyString(dir, o->dbdir, sizeof dir) >= sizeof dir || appendSlash(dir, sizeof dir) ||
        appendString(dir, "backup.allow", sizeof dir) >= sizeof dir)
        return 1;
    /* No servers of their own yet is normal. */
    readServerKeyDir(*out, dir, 0);
    return 0;
}

/* Adds to addrs (room for max, *n so far) the IPv4 addresses that name a
 * file of dir. */
static void addressesOfDir(const char *dir, u32 *addrs, u32 max, u32 *n)
{
    DIR *d = opendir(dir);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        struct in_addr a;
        if (strlen(e->d_name) > SERVER_NAME_MAX || inet_pton(AF_INET, e->d_name, &a) != 1)
            continue;
        // The count goes on past max so callers see the true total: with max 4 and 6 address
        // names, n becomes 6 and addrs holds the first 4.
        if (*n < max)
            addrs[*n] = a.s_addr;
        (*n)++;
    }
    closedir(d);
}

u32 knownServerAddresses(const AgentOptions *o, u32 *addrs, u32 max)
{
    u32 n = 0;
    addressesOfDir(o->serverallowdir, addrs, max, &n);
    // The servers' own list counts only with ipAuthentication; without it only installed names are
    // known.
    if (o->ipAuthentication) {
        char dir[ALLOW_DIR_SIZE];
        if (copyString(dir, o->dbdir, sizeof dir) < sizeof dir && !appendSlash(dir, sizeof dir) &&
            appendString(dir, "backup.allow", sizeof dir) < sizeof dir)
            addressesOfDir(dir, addrs, max, &n);
    }
    return n;
}

int loadAllowedServers(const AgentOptions *o, AllowedServers **out)
{
    return loadLists(o, out, 0);
}

int countAllowedServers(const AgentOptions *o, u32 *count)
{
    *count = 0;
    AllowedServers *list = nullptr;
    // missingIsEmpty is 1 here, unlike in loadAllowedServers.
    int rc = loadLists(o, &list, 1);
    if (rc == 0)
        *count = list->count;
    freeAllowedServers(list);
    return rc;
}

void freeAllowedServers(AllowedServers *list)
{
    if (!list)
        return;
    // Each server owns its key and its record, so both are freed before the list.
    for (u32 i = 0; i < list->count; i++) {
        EVP_PKEY_free(list->servers[i]->key);
        free(list->servers[i]);
    }
    free(list);
}

int comparePublicKeys(EVP_PKEY *a, EVP_PKEY *b)
{
    if (!a || !b || !EVP_PKEY_is_a(a, "RSA") || !EVP_PKEY_is_a(b, "RSA"))
        return 0;
    BIGNUM *an = nullptr, *ae = nullptr, *bn = nullptr, *be = nullptr;
    // The && chain stops at the first failed fetch; any BIGNUM not yet fetched stays null, which
    // BN_free accepts.
    int same = EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &an) == 1 &&
               EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_E, &ae) == 1 &&
               EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &bn) == 1 &&
               EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_E, &be) == 1 && BN_cmp(an, bn) == 0 &&
               BN_cmp(ae, be) == 0;
    BN_free(an);
    BN_free(ae);
    BN_free(bn);
    BN_free(be);
    // Errors from a failed parameter fetch are cleared so they do not linger in the queue.
    ERR_clear_error();
    return same ? 1 : 0;
}
