#include "agent/proto/keyfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* Larger than any PEM key file the agent writes or reads. */
static const off_t MAX_KEY_FILE = 1 << 20;

/* The whole of a small file, or 1 (silent: the caller says which file). */
static int readSmallFile(const char *path, std::vector<u8> &out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_KEY_FILE) {
        close(fd);
        return 1;
    }
    out.assign((size_t)st.st_size, 0);
    ssize_t r = fullRead(fd, out.data(), out.size());
    close(fd);
    if (r != (ssize_t)out.size())
        return 1;
    return 0;
}

/* No passphrase: the agent's keys are never encrypted, and a daemon must
 * not prompt for one. */
static int noPassphrase(char *, int, int, void *)
{
    return 0;
}

#ifndef GRND_NONBLOCK
#define GRND_NONBLOCK 0x0001
#endif

/* OpenSSL's mark that /dev/random has been readable once since the machine
 * started: a System V segment of this key.  Where it is, OpenSSL does not
 * wait again. */
static const key_t OPENSSL_SEEDED_MARK = 114;

/*
 * OpenSSL's first draw of random numbers waits until the kernel can give
 * good ones: inside getrandom() while the kernel's generator is not seeded
 * yet, or, on a kernel without getrandom (before 3.17, every 2.6), until
 * /dev/random becomes readable before it reads /dev/urandom.  On a server
 * just started with no entropy daemon that can take minutes, with nothing
 * else to show for it: say so before.  Nothing is read here.
 */
static void announceRandomnessWait(void)
{
    unsigned char byte;
    if (syscall(SYS_getrandom, &byte, 1, GRND_NONBLOCK) == 1)
        return;
    if (errno == EAGAIN) {
        logMessage(1, "waiting for randomness: the kernel's random number generator is not seeded yet "
                   "(getrandom); the agent goes on once it is");
        return;
    }
    if (errno != ENOSYS || shmget(OPENSSL_SEEDED_MARK, 1, 0) != -1)
        return;
    int fd = open("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    close(fd);
    if (ready == 0)
        logMessage(1, "waiting for randomness: this kernel has no getrandom and its entropy pool is not seeded "
                   "yet (/dev/random is not readable); the agent goes on once it is (an entropy daemon such as "
                   "rngd, or the machine's disk, keyboard and network activity, seeds it)");
}

/* 1 when OpenSSL has a seeded source of randomness; else 0, said in the
 * log: without one no key can be checked, made or used, and none is
 * proven bad. */
static int haveRandomness(void)
{
    if (RAND_status() == 1)
        return 1;
    ERR_clear_error();
    logMessage(0, "no source of randomness (getrandom, /dev/urandom): the agent's keys cannot be checked or made; "
               "they are kept as they are");
    return 0;
}

int readRSAPrivateKey(const char *path, EVP_PKEY **out)
{
    *out = nullptr;
    std::vector<u8> text;
    int rc = 1;
    BIO *bio = nullptr;
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;

    if (readSmallFile(path, text) || text.empty()) {
        logMessage(0, "error reading private key file");
        goto out;
    }
    logDebug(0, "using RSA private key from: %s", path);
    bio = BIO_new_mem_buf(text.data(), (int)text.size());
    if (!bio) {
        logMessage(0, "error creating private key BIO");
        goto out;
    }
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
    if (!pkey) {
        logMessage(0, "error reading private key from BIO");
        goto out;
    }
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (!EVP_PKEY_is_a(pkey, "RSA") || !ctx) {
        logMessage(0, "RSA key invalid");
        goto out;
    }
    /* The check draws random numbers: failing for want of them proves
     * nothing about the key. */
    if (EVP_PKEY_check(ctx) != 1) {
        if (haveRandomness()) {
            logMessage(0, "RSA key invalid");
        } else {
            rc = 2;
        }
        goto out;
    }
    *out = pkey;
    pkey = nullptr;
    rc = 0;
out:
    ERR_clear_error();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    BIO_free(bio);
    cleanseMemory(text.data(), text.size());
    return rc;
}

/* PEM text of pkey's private (priv) or public half in a memory BIO. */
static BIO *pemText(EVP_PKEY *pkey, int priv)
{
    BIO *bio = BIO_new(BIO_s_secmem());
    if (!bio)
        return nullptr;
    int ok = priv ? PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio, pkey);
    if (ok != 1) {
        BIO_free(bio);
        ERR_clear_error();
        return nullptr;
    }
    return bio;
}

/* Writes the text to fd, flushes it to the disk and closes fd; the text
 * is wiped.  0 or 1 with errno set. */
static int writePemFile(int fd, BIO *bio)
{
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    errno = 0;
    int rc = (n <= 0 || writeAll(fd, data, (size_t)n) != (ssize_t)n || fsync(fd) != 0) ? 1 : 0;
    int saved = errno;
    if (n > 0)
        cleanseMemory(data, (size_t)n);
    if (close(fd) != 0 && rc == 0) {
        rc = 1;
        saved = errno;
    }
    errno = saved;
    return rc;
}

/* Writes the private key of pkey to path.  The bytes go to a file created
 * with mode 0400 under a temporary name, which then replaces path, so the
 * key is never readable by others, not even for a moment.  0, 1, or 2 when
 * the file is in place but its mode could not be set. */
static int writePrivateKeyFile(EVP_PKEY *pkey, const char *path)
{
    BIO *bio = pemText(pkey, 1);
    if (!bio) {
        logMessage(0, "error saving new RSA key to (%s)", path);
        return 1;
    }
    std::string tmp = std::string(path) + ".new." + std::to_string((long)getpid());
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) {
        logErrno(0, errno, "failed to open (%s)", path);
        BIO_free(bio);
        return 1;
    }
    int rc = 0;
    /* A umask can only have taken bits away; set exactly 0400. */
    if (fchmod(fd, 0400) != 0) {
        logErrno(0, errno, "chmod failed on (%s)", path);
        rc = 2;
    }
    if (writePemFile(fd, bio) != 0 || rename(tmp.c_str(), path) != 0) {
        logErrno(0, errno, "error saving new RSA key to (%s)", path);
        unlink(tmp.c_str());
        rc = 1;
    }
    BIO_free(bio);
    return rc;
}

static int writePublicKeyFile(EVP_PKEY *pkey, const char *path)
{
    BIO *bio = pemText(pkey, 0);
    if (!bio) {
        logMessage(0, "error saving new RSA key to (%s)", path);
        return 1;
    }
    int rc = 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        logErrno(0, errno, "failed to open (%s)", path);
        rc = 1;
    } else if (writePemFile(fd, bio) != 0) {
        logErrno(0, errno, "error saving new RSA key to (%s)", path);
        rc = 1;
    }
    BIO_free(bio);
    return rc;
}

int generateRSAKeyPair(const char *privatePath, const char *publicPath)
{
    EVP_PKEY *pkey = EVP_RSA_gen(AGENT_RSA_BITS);
    if (!pkey) {
        ERR_clear_error();
        logMessage(0, "error generating new RSA key");
        return 1;
    }
    int rc = writePrivateKeyFile(pkey, privatePath);
    /* The public half is written even when only the mode of the private
     * file could not be set. */
    if (rc != 1) {
        rc = rc != 0;
        rc |= writePublicKeyFile(pkey, publicPath);
    }
    EVP_PKEY_free(pkey);
    return rc;
}

/* Closes a key file, saying so when that fails; 0 or 1. */
static int closeKeyFile(int fd, const char *path)
{
    if (close(fd) != 0) {
        logErrno(0, errno, "failed to close %s", path);
        return 1;
    }
    return 0;
}

int readSessionKeyFile(EVP_PKEY *rsa, const char *path, SessionKey **out)
{
    *out = nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    int rc = 1;
    u8 be[2];
    u16 len = 0;
    u8 *msg = nullptr;
    SessionKey *key = nullptr;

    if (readMagic(fd, SESSION_KEY_FILE_MAGIC)) {
        logMessage(0, "file not correct type or corrupt");
        goto out;
    }
    if (fullRead(fd, be, 2) != 2) {
        logMessage(0, "error reading session key msg size");
        goto out;
    }
    len = getUINT16BE(be);
    msg = (u8 *)allocZeroedInstance(len ? len : 1, "key msg buffer");
    if (!msg)
        goto out;
    if (fullRead(fd, msg, len) != (ssize_t)len) {
        logMessage(0, "error reading session key");
        goto out;
    }
    logKeyMsgFingerprint(msg, len);
    if (newSessionKey(&key, 0)) {
        logMessage(0, "error creating new session key data structure");
        goto out;
    }
    if (decryptSessionKey(rsa, key, msg, len)) {
        logMessage(0, "error decrypting session key");
        freeSessionKey(key);
        key = nullptr;
        goto out;
    }
    logKeyFingerprint(key);
    rc = 0;
out:
    free(msg);
    if (closeKeyFile(fd, path))
        rc = 1;
    if (rc) {
        freeSessionKey(key);
        key = nullptr;
    }
    *out = key;
    return rc;
}

int writeNewSessionKey(u16 keyType, int bits, int fd, EVP_PKEY *rsa)
{
    SessionKey *key = nullptr;
    u8 *msg = nullptr;
    u16 len = 0;
    u8 be[2];
    int rc = 1;

    if (newSessionKey(&key, keyType)) {
        logMessage(0, "error creating new session key data structure");
        return 1;
    }
    if (generateSessionKey(key, bits)) {
        logMessage(0, "error generating new session key");
        goto out;
    }
    logKeyFingerprint(key);
    if (encryptSessionKey(rsa, key, &msg, &len)) {
        logMessage(0, "error encrypting session key");
        goto out;
    }
    logKeyMsgFingerprint(msg, len);
    putUINT16BE(be, len);
    errno = 0;
    if (writeAll(fd, be, 2) != 2 || writeAll(fd, msg, len) != (ssize_t)len) {
        logErrno(0, errno, "error writing encrypted session key");
        goto out;
    }
    rc = 0;
out:
    free(msg);
    freeSessionKey(key);
    return rc;
}

int createSessionKeyFile(int bits, const char *privatePath, const char *path)
{
    EVP_PKEY *rsa = nullptr;
    if (readRSAPrivateKey(privatePath, &rsa))
        return 1;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logErrno(0, errno, "failed to open(%s)", path);
        EVP_PKEY_free(rsa);
        return 1;
    }
    int rc = 1;
    if (writeMagic(fd, SESSION_KEY_FILE_MAGIC))
        goto out;
    if (writeNewSessionKey(1, bits, fd, rsa)) {
        logMessage(0, "creating new session key failed");
        goto out;
    }
    /* The only copy of the backup key: on the disk before anyone relies
     * on it. */
    if (fsync(fd) != 0) {
        logErrno(0, errno, "error writing encrypted session key");
        goto out;
    }
    if (fchmod(fd, 0400) != 0) {
        logErrno(0, errno, "chmod failed on (%s)", path);
        goto out;
    }
    rc = 0;
out:
    EVP_PKEY_free(rsa);
    if (closeKeyFile(fd, path))
        rc = 1;
    return rc;
}

/* ---- the agent's configured key files ---- */

/*
 * Renames the file at path to "<path>.bad.<time>" (a free name), so that
 * what replaces it never destroys it.  A missing file needs nothing.
 */
static int moveAside(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 && errno == ENOENT)
        return 0;
    std::string base = std::string(path) + ".bad." + std::to_string((long long)time(nullptr));
    std::string aside = base;
    for (int i = 1; lstat(aside.c_str(), &st) == 0; i++)
        aside = base + "." + std::to_string(i);
    if (rename(path, aside.c_str()) != 0) {
        logErrno(0, errno, "error moving unreadable key file (%s) aside", path);
        return 1;
    }
    logMessage(1, "moved unreadable key file (%s) aside to (%s)", path, aside.c_str());
    return 0;
}

static int makeBackupKey(const AgentOptions *o)
{
    logMessage(0, "generating new backup key!");
    if (moveAside(o->sessionkeypath) ||
        createSessionKeyFile(o->sessionkeysize, o->rsaprivatekeypath, o->sessionkeypath)) {
        logMessage(0, "error generating new backup session key");
        return 1;
    }
    return 0;
}

int initAgentKeys(EVP_PKEY **rsa, u8 **publicKeyText, u32 *publicKeyLen, SessionKey **backupKey,
                  u32 *generated)
{
    const AgentOptions *o = agentOptions;
    *generated = 0;
    *rsa = nullptr;
    *publicKeyText = nullptr;
    *publicKeyLen = 0;
    *backupKey = nullptr;

    /* Reading the backup key (RSA blinding) and making any key need it:
     * without it nothing is judged unreadable, so nothing is replaced. */
    announceRandomnessWait();
    if (!haveRandomness())
        return 1;
    const int readRsa = readRSAPrivateKey(o->rsaprivatekeypath, rsa);
    if (readRsa == 2)
        return 1;
    if (readRsa != 0 || readFileToBuffer(o->rsapublickeypath, publicKeyText, publicKeyLen) != 0) {
        EVP_PKEY_free(*rsa);
        *rsa = nullptr;
        free(*publicKeyText);
        *publicKeyText = nullptr;
        *generated = 1;
        logMessage(0, "generating new RSA private key!");
        /* The old backup key is readable only with the old private key:
         * both are kept. */
        if (moveAside(o->rsaprivatekeypath) || generateRSAKeyPair(o->rsaprivatekeypath, o->rsapublickeypath) ||
            readRSAPrivateKey(o->rsaprivatekeypath, rsa) ||
            readFileToBuffer(o->rsapublickeypath, publicKeyText, publicKeyLen))
            goto fail;
        if (makeBackupKey(o))
            goto fail;
    }
    for (;;) {
        if (readSessionKeyFile(*rsa, o->sessionkeypath, backupKey) == 0)
            return 0;
        if (*generated) {
            logMessage(0, "error reading backup session key");
            goto fail;
        }
        if (makeBackupKey(o))
            goto fail;
        *generated = 1;
    }
fail:
    EVP_PKEY_free(*rsa);
    *rsa = nullptr;
    free(*publicKeyText);
    *publicKeyText = nullptr;
    *publicKeyLen = 0;
    return 1;
}
