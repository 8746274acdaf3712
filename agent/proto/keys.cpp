/*
 * Sets up OpenSSL once (the legacy and default providers, the Blowfish-CBC cipher, a SHA-1
 * self-test) and manages SessionKey values: creating them empty, filling them from /dev/urandom,
 * and wiping them when freed. A key is wrapped as a KeyMsg: the plaintext holds type, key length,
 * key, IV length, IV and then the SHA-1 of those fields, and is encrypted with RSA PKCS#1 v1.5.
 * Unwrapping decrypts, parses each field against the bytes left, and rejects the result unless the
 * checksum matches. Debug fingerprints show only four SHA-1 bytes of secret material, never the
 * secret itself.
 */
#include "agent/proto/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

// Opened fresh by each generateSessionKey call and named in readRandom's error lines.
static const char *URANDOM = "/dev/urandom";

/* cryptoInit's result: -1 not run yet, else 0 or 1 (never retried). */
static int cryptoState = -1;
// Fetched once by cryptoInit and never freed; blowfishCipher hands it out only when cryptoState is
// 0.
static EVP_CIPHER *bfCipher = nullptr;

/* The text of the newest OpenSSL error, which is then cleared. */
static const char *sslErrorText(char *buf, size_t n)
{
    // The newest entry is the most specific; the queue is cleared afterwards so a later caller
    // does not report a stale error.
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        snprintf(buf, n, "unknown error");
    else
        ERR_error_string_n(e, buf, n);
    ERR_clear_error();
    return buf;
}

int cryptoInit(void)
{
    if (cryptoState >= 0)
        return cryptoState;
    // Failure is recorded before any step, so every early return below leaves 1, and later calls
    // return that without loading anything again.
    cryptoState = 1;
    char err[256];
    /* Loading one provider by hand stops the default one from loading
     * itself, so both are named. */
    static const char *const providers[] = {"legacy", "default"};
    for (const char *name : providers) {
        if (!OSSL_PROVIDER_load(nullptr, name)) {
            logMessage(0, "error loading the OpenSSL %s provider: %s", name,
                       sslErrorText(err, sizeof err));
            return 1;
        }
    }
    bfCipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    if (!bfCipher) {
        logMessage(0, "Blowfish-CBC cipher not available: %s", sslErrorText(err, sizeof err));
        return 1;
    }
    // Digesting empty input proves SHA-1 works before anything depends on it, since fingerprints
    // and KeyMsg checksums need it.
    u8 md[SHA1_LEN];
    if (computeSHA1("", 0, md)) {
        logMessage(0, "SHA1 digest not available");
        return 1;
    }
    cryptoState = 0;
    return 0;
}

const EVP_CIPHER *blowfishCipher(void)
{
    // The first use triggers initialisation; after a failed init the result is null.
    if (cryptoState < 0)
        cryptoInit();
    return cryptoState == 0 ? bfCipher : nullptr;
}

int computeSHA1(const void *data, size_t n, u8 *out)
{
    u8 md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The length check guarantees the memcpy below copies exactly one full SHA-1 digest.
    if (EVP_Digest(data, n, md, &len, EVP_sha1(), nullptr) != 1 || len != SHA1_LEN) {
        ERR_clear_error();
        return 1;
    }
    memcpy(out, md, SHA1_LEN);
    return 0;
}

/* Short fingerprint of secret bytes for debug lines: the first 4 bytes of
 * the SHA-1 of a and b, in hex. */
static const char *fingerprint(const u8 *a, size_t na, const u8 *b, size_t nb, char out[9])
{
    // Joining the two buffers lets a single digest cover key and IV; the joined copy holds
    // secrets, so it is wiped right after hashing.
    std::vector<u8> all(na + nb);
    if (na)
        memcpy(all.data(), a, na);
    if (nb)
        memcpy(all.data() + na, b, nb);
    u8 md[SHA1_LEN];
    int rc = computeSHA1(all.data(), all.size(), md);
    cleanseMemory(all.data(), all.size());
    if (rc) {
        // Eight characters plus the terminator fill out[9] exactly, like the hex form.
        snprintf(out, 9, "????????");
        return out;
    }
    snprintf(out, 9, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    return out;
}

void logKeyFingerprint(const SessionKey *k)
{
    char fp[9];
    // The fingerprint is computed only when debug output is on, so nothing is hashed otherwise.
    if (getDebugLevel() > 0)
        logDebug(0, "Symmetric Key: (%u) bytes, Initial Vector: (%u) bytes, fingerprint %s",
                 k->keyLen, k->ivLen, fingerprint(k->key, k->keyLen, k->iv, k->ivLen, fp));
}

void logKeyMsgFingerprint(const u8 *msg, u32 len)
{
    char fp[9];
    if (getDebugLevel() > 0)
        logDebug(0, "Session Key: (%u) bytes, fingerprint %s", len,
                 fingerprint(msg, len, nullptr, 0, fp));
}

int checkSessionKeyLengths(u32 keyLen, u32 ivLen)
{
    // The IV length must match exactly, while the key may be any length in the Blowfish range.
    if (ivLen != SESSION_KEY_IV_LEN)
        return 1;
    if (keyLen < BLOWFISH_MIN_KEY_LEN || keyLen > BLOWFISH_MAX_KEY_LEN)
        return 1;
    return 0;
}

/* Wipes and frees one of a key's buffers. */
static void dropSecret(u8 **p, u16 *len)
{
    if (*p) {
        // The length is zeroed together with the pointer, so the key never claims bytes it no
        // longer holds.
        cleanseMemory(*p, *len);
        free(*p);
    }
    *p = nullptr;
    *len = 0;
}

int newSessionKey(SessionKey **out, u16 keyType)
{
    *out = nullptr;
    // Only types 0 and 1 are accepted.
    if (keyType > 1)
        return 1;
    SessionKey *k = (SessionKey *)allocZeroedInstance(sizeof(SessionKey), "encrypted key struct");
    if (!k)
        return 1;
    k->keyType = keyType;
    *out = k;
    return 0;
}

int freeSessionKey(SessionKey *key)
{
    // A null key returns 1 rather than being ignored.
    if (!key)
        return 1;
    dropSecret(&key->key, &key->keyLen);
    dropSecret(&key->iv, &key->ivLen);
    // The struct itself is wiped too, after both of its buffers are gone.
    cleanseMemory(key, sizeof *key);
    free(key);
    return 0;
}

/* Fills n bytes from the open random device; a short read fails. */
static int readRandom(int fd, u8 *dst, size_t n)
{
    ssize_t r = fullRead(fd, dst, n);
    // A short read fails; errno is logged only when the read reported an error, not at end of
    // file.
    if (r == (ssize_t)n)
        return 0;
    if (r < 0)
        logErrno(0, errno, "error reading from %s", URANDOM);
    else
        logMessage(0, "error reading from %s", URANDOM);
    return 1;
}

int generateSessionKey(SessionKey *key, int bits)
{
    // Bits must convert to whole bytes: 128 bits gives a keyLen of 16.
    if (bits % 8 != 0) {
        logMessage(0, "key length %i invalid: must be multiple of bytes", bits);
        return 1;
    }
    if (bits < SESSION_KEY_MIN_BITS || bits > SESSION_KEY_MAX_BITS) {
        logMessage(0, "key size %i invalid, valid sizes %i-%i", bits, SESSION_KEY_MIN_BITS,
                   SESSION_KEY_MAX_BITS);
        return 1;
    }
    int fd = open(URANDOM, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "error opening %s", URANDOM);
        return 1;
    }
    u16 keyLen = (u16)(bits / 8);
    u8 *k = (u8 *)allocZeroedInstance(keyLen, "key buffer");
    // The IV is allocated only after the key buffer succeeds; either allocation failing yields rc
    // 1.
    u8 *iv = k ? (u8 *)allocZeroedInstance(SESSION_KEY_IV_LEN, "iv buffer") : nullptr;
    int rc = (!k || !iv) ? 1 : 0;
    if (rc == 0)
        rc = readRandom(fd, k, keyLen) || readRandom(fd, iv, SESSION_KEY_IV_LEN);
    close(fd);
    if (rc) {
        // dropSecret takes u16 pointers and zeroes them, so it gets local copies of the lengths.
        u16 kl = keyLen, il = SESSION_KEY_IV_LEN;
        dropSecret(&k, &kl);
        dropSecret(&iv, &il);
        return 1;
    }
    // The old buffers are released only after both new ones are full, so a failure leaves key
    // unchanged.
    dropSecret(&key->key, &key->keyLen);
    dropSecret(&key->iv, &key->ivLen);
    key->key = k;
    key->keyLen = keyLen;
    key->iv = iv;
    key->ivLen = SESSION_KEY_IV_LEN;
    return 0;
}

/* A context for RSA PKCS#1 v1.5 encryption (enc) or decryption with rsa. */
static EVP_PKEY_CTX *rsaContext(EVP_PKEY *rsa, int enc)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    if (!ctx)
        return nullptr;
    int ok = enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    // Both directions use PKCS#1 v1.5, because a message unwraps only with the padding it was
    // wrapped with.
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int encryptSessionKey(EVP_PKEY *rsa, const SessionKey *key, u8 **out, u16 *outLen)
{
    *out = nullptr;
    *outLen = 0;
    if (!rsa || !key || (key->keyLen && !key->key) || (key->ivLen && !key->iv)) {
        logMessage(0, "error encrypting key session with RSA key");
        return 1;
    }
    // Each length field and the type take 2 bytes, hence 6. For keyLen 16 and ivLen 8, body is 30
    // and total is 50 once the 20-byte SHA-1 is added.
    u32 body = 6u + key->keyLen + key->ivLen;
    u32 total = body + SHA1_LEN;
    u8 *plain = (u8 *)allocZeroedInstance(total, "session key buffer");
    if (!plain)
        return 1;
    u32 pos = 0;
    packBufUINT16(plain, total, &pos, key->keyType);
    packBufUINT16(plain, total, &pos, key->keyLen);
    packBufBytes(plain, total, &pos, key->key, key->keyLen);
    packBufUINT16(plain, total, &pos, key->ivLen);
    packBufBytes(plain, total, &pos, key->iv, key->ivLen);

    int rc = 1;
    u8 *msg = nullptr;
    size_t msgLen = 0;
    EVP_PKEY_CTX *ctx = nullptr;
    // The checksum covers only the body and is stored in the last SHA1_LEN bytes.
    if (computeSHA1(plain, body, plain + body)) {
        logMessage(0, "error computing SHA1 of buffer");
        goto out;
    }
    msgLen = (size_t)EVP_PKEY_get_size(rsa);
    // The ciphertext is as long as the RSA modulus, and its length must fit the u16 written before
    // it in the key file.
    if (msgLen == 0 || msgLen > 0xFFFF) {
        logMessage(0, "error encrypting key session with RSA key");
        goto out;
    }
    msg = (u8 *)allocZeroedInstance(msgLen, "KeyMsg output buffer");
    if (!msg)
        goto out;
    ctx = rsaContext(rsa, 1);
    // On success EVP_PKEY_encrypt sets msgLen to the real length; a plaintext too large for the
    // modulus with its padding fails here.
    if (!ctx || EVP_PKEY_encrypt(ctx, msg, &msgLen, plain, total) != 1) {
        ERR_clear_error();
        logMessage(0, "error encrypting key session with RSA key");
        free(msg);
        goto out;
    }
    *out = msg;
    *outLen = (u16)msgLen;
    rc = 0;
out:
    EVP_PKEY_CTX_free(ctx);
    // The plaintext holds the raw key, so it is wiped on every path before being freed.
    cleanseMemory(plain, total);
    free(plain);
    return rc;
}

/* Takes n bytes at *p (of *left), or fails. */
static const u8 *take(const u8 **p, size_t *left, size_t n)
{
    // On a shortfall, *p and *left stay unchanged and the caller gets null.
    if (*left < n)
        return nullptr;
    const u8 *r = *p;
    *p += n;
    *left -= n;
    return r;
}

/* Copies n secret bytes into a fresh buffer that replaces *dst. */
static int copySecret(u8 **dst, u16 *dstLen, const u8 *src, u16 n, const char *label)
{
    // Old contents are wiped first; if allocation then fails, *dst is null with length 0.
    dropSecret(dst, dstLen);
    u8 *b = (u8 *)allocZeroedInstance(n, label);
    if (!b)
        return 1;
    memcpy(b, src, n);
    *dst = b;
    *dstLen = n;
    return 0;
}

/* Parses an unwrapped KeyMsg plaintext of d bytes into key.  Refusals are
 * logged locally only. */
static int parseKeyMsg(SessionKey *key, const u8 *plain, size_t d)
{
    const u8 *p = plain;
    size_t left = d;
    const u8 *f;

    if (!(f = take(&p, &left, 2))) {
        logLocal("key type not found in session key ran out of input");
        return 1;
    }
    key->keyType = getUINT16BE(f);

    // The announced length is checked against the bytes left, so the take in copySecret below
    // cannot return null.
    if (!(f = take(&p, &left, 2)) || left < getUINT16BE(f)) {
        logLocal("key not found in session key ran out of input");
        return 1;
    }
    u16 k = getUINT16BE(f);
    if (k < BLOWFISH_MIN_KEY_LEN || k > BLOWFISH_MAX_KEY_LEN) {
        logLocal("session key invalid, key length (%u) not usable", k);
        return 1;
    }
    if (copySecret(&key->key, &key->keyLen, take(&p, &left, k), k, "session key buffer"))
        return 1;

    if (!(f = take(&p, &left, 2)) || left < getUINT16BE(f)) {
        logLocal("iv not found in session key ran out of input");
        return 1;
    }
    u16 v = getUINT16BE(f);
    if (v != SESSION_KEY_IV_LEN) {
        logLocal("session key invalid, iv length (%u) not usable", v);
        return 1;
    }
    if (copySecret(&key->iv, &key->ivLen, take(&p, &left, v), v, "session iv buffer"))
        return 1;

    // Exactly SHA1_LEN bytes must remain: the trailing checksum. With a 16-byte key and 8-byte IV,
    // d must be 50.
    if (left < SHA1_LEN) {
        logLocal("iv not found in session key ran out of input");
        return 1;
    }
    if (left > SHA1_LEN) {
        logLocal("%i bytes of unexpected data found in session key buffer",
                 (int)(left - SHA1_LEN));
        return 1;
    }
    u8 md[SHA1_LEN];
    // The hash covers everything before the checksum; p now points at the stored digest.
    if (computeSHA1(plain, d - SHA1_LEN, md)) {
        logMessage(0, "error computing SHA1 of buffer");
        return 1;
    }
    // CRYPTO_memcmp takes the same time whatever the bytes, so the timing does not reveal how much
    // of the digest matched.
    if (CRYPTO_memcmp(md, p, SHA1_LEN) != 0) {
        logLocal("session key invalid, failed sha1 checksum");
        return 1;
    }
    return 0;
}

int decryptSessionKey(EVP_PKEY *rsa, SessionKey *key, const u8 *msg, u16 len)
{
    if (!rsa || !key || (!msg && len)) {
        logMessage(0, "RSA decrypt failed");
        return 1;
    }
    // A decrypted block never exceeds the modulus size; d goes in as that capacity and comes back
    // as the real length.
    size_t room = (size_t)EVP_PKEY_get_size(rsa);
    u8 *plain = (u8 *)allocZeroedInstance(room ? room : 1, "decrypted key buffer");
    if (!plain)
        return 1;
    int rc = 1;
    size_t d = room;
    EVP_PKEY_CTX *ctx = rsaContext(rsa, 0);
    if (!ctx || EVP_PKEY_decrypt(ctx, plain, &d, msg, len) != 1) {
        ERR_clear_error();
        logLocal("RSA decrypt failed");
    } else {
        rc = parseKeyMsg(key, plain, d);
    }
    EVP_PKEY_CTX_free(ctx);
    // The whole buffer is wiped, not just the d bytes written, in case decryption left data beyond
    // d.
    cleanseMemory(plain, room);
    free(plain);
    return rc;
}
