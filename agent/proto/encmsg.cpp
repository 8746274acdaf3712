/*
 * Builds, encrypts, sends, receives and decrypts protocol messages framed as a length word, a
 * payload and its SHA-1 digest, and parses fields out of a decrypted payload. A sender appends
 * fields to msgBuf, and encryptEncMsg or sendEncMsg passes them through encryptMessageGrow into
 * encMsgBuf. A receiver reads PROT_ENCRYPTED_MSG and the ciphertext into encMsgBuf, and
 * decryptEncMsg runs decryptMessage into decMsgBuf and points cur/avail at the payload. The field
 * readers then take bytes only through fieldCheck and advance. Key and ctx are shared by both
 * directions, and cipherInit resets ctx on every call.
 */
#include "agent/proto/encmsg.h"

#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* The plaintext of an empty payload: length word and digest. */
static const u32 MIN_PLAINTEXT = ENC_MSG_OVERHEAD;
/* Keeps every length handed to the cipher well inside an int. */
static const u32 MAX_PAYLOAD = 0x7FFFFF00u;

/* The ciphertext of the largest payload and the IV fit in ENC_MSG_MAX;
 * one byte more does not. */
static_assert((ENC_MSG_MAX_PAYLOAD + ENC_MSG_OVERHEAD) / 8 * 8 + 8 + SESSION_KEY_IV_LEN <= ENC_MSG_BUF_SIZE &&
                  (ENC_MSG_MAX_PAYLOAD + 1 + ENC_MSG_OVERHEAD) / 8 * 8 + 8 + SESSION_KEY_IV_LEN > ENC_MSG_BUF_SIZE,
              "ENC_MSG_MAX_PAYLOAD");

// Worked: n=0 gives 24/8*8+8 = 32 bytes; n=262111 gives 262135/8*8 = 262128, plus 8 = 262136,
// which with the 8 bytes of IV slack is exactly ENC_MSG_MAX. u64 keeps n near 0xFFFFFFFF from
// wrapping.
u64 encryptedLength(u32 n)
{
    /* PKCS padding always adds 1 to 8 bytes. */
    return ((u64)n + ENC_MSG_OVERHEAD) / 8 * 8 + 8;
}

/* Sets ctx up for one message under key, from the key's IV. */
static int cipherInit(const SessionKey *key, EVP_CIPHER_CTX *ctx, int enc)
{
    // Every message re-runs this on the shared ctx, so each encryption and decryption restarts the
    // CBC chain from key->iv and nothing carries over between messages.
    const EVP_CIPHER *bf = blowfishCipher();
    if (!bf || !ctx || !key)
        return 1;
    // A key with a null buffer, or with lengths that checkSessionKeyLengths rejects, never reaches
    // the cipher.
    if (!key->key || !key->iv || checkSessionKeyLengths(key->keyLen, key->ivLen)) {
        logMessage(0, "session key not usable: key (%u) bytes, initial vector (%u) bytes",
                   key->keyLen, key->ivLen);
        return 1;
    }
    // Blowfish takes a variable key length, which must be set after the cipher is chosen and
    // before the key is loaded. That is why there are two init calls, the second with a null
    // cipher so the one already chosen is kept.
    if (EVP_CipherInit_ex(ctx, bf, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, key->keyLen) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key->key, key->iv, enc) != 1) {
        // Clearing the OpenSSL error queue keeps this failure from being reported again by a
        // later, unrelated error check.
        ERR_clear_error();
        return 1;
    }
    return 0;
}

int encryptMessage(const SessionKey *key, EVP_CIPHER_CTX *ctx, const void *payload, u32 n,
                   u8 *out, u32 *outLen, u32 room)
{
    if (cipherInit(key, ctx, 1)) {
        logMessage(0, "error encrypting protocol message: cipher error");
        return 1;
    }
    // The updates and the final step together write exactly encryptedLength(n) bytes, so this
    // check keeps out from overrunning; n=100 needs 128. MAX_PAYLOAD keeps the (int) casts below
    // valid.
    if (n > MAX_PAYLOAD || !out || encryptedLength(n) > room) {
        logMessage(0, "error encrypting protocol message: too big");
        return 1;
    }
    u8 md[SHA1_LEN];
    if (computeSHA1(payload, n, md)) {
        logMessage(0, "error computing SHA1 of buffer");
        return 1;
    }
    u8 be[4];
    putUINT32BE(be, n);
    const struct {
        const void *p;
        u32 n;
    } pieces[] = {{be, 4}, {payload, n}, {md, SHA1_LEN}};
    u32 total = 0;
    for (auto &pc : pieces) {
        int w = 0;
        // An empty payload is skipped rather than handed to the cipher; its plaintext is then just
        // the 24 bytes of length word and digest, giving 32 bytes of ciphertext.
        if (pc.n && EVP_EncryptUpdate(ctx, out + total, &w, (const u8 *)pc.p, (int)pc.n) != 1) {
            ERR_clear_error();
            logMessage(0, "error encrypting protocol message: cipher error");
            return 1;
        }
        total += (u32)w;
    }
    int w = 0;
    // The final step writes the padding block held back by the updates.
    if (EVP_EncryptFinal_ex(ctx, out + total, &w) != 1) {
        ERR_clear_error();
        logMessage(0, "error encrypting protocol message: cipher final error");
        return 1;
    }
    *outLen = total + (u32)w;
    return 0;
}

int encryptMessageGrow(const SessionKey *key, EVP_CIPHER_CTX *ctx, const void *payload, u32 n,
                       u8 **out, u32 *outLen, u32 *room)
{
    u64 need = encryptedLength(n);
    // room and outLen are u32, so a ciphertext that would not fit 32 bits is refused here.
    if (need > 0xFFFFFFFFu) {
        logMessage(0, "error encrypting protocol message: too big");
        return 1;
    }
    // Worked: room 0 and n=100 give need 128, and cap goes 32, 64, 128. With room 200 no realloc
    // happens.
    u64 cap = *room ? *room : 32;
    while (cap < need)
        cap *= 2;
    // Doubling can overshoot 32 bits, for example from a room above 0x80000000; then exactly need
    // is allocated.
    if (cap > 0xFFFFFFFFu)
        cap = need;
    // A null *out is allocated even when *room is non-zero, since realloc of null allocates.
    if (cap > *room || !*out) {
        u8 *grown = (u8 *)realloc(*out, (size_t)cap);
        // On failure the old buffer and *room stay as they were.
        if (!grown) {
            logMessage(0, "could not allocate memeory for encrypted message buffer.");
            return 1;
        }
        *out = grown;
        *room = (u32)cap;
    }
    return encryptMessage(key, ctx, payload, n, *out, outLen, *room);
}

u8 *decryptMessage(const SessionKey *key, EVP_CIPHER_CTX *ctx, const u8 *ciphertext, u32 len,
                   u8 *out, u32 *outLen, u32 room)
{
    /* Every refusal of what the peer sent is explained in the local log
     * only: told apart, they would let the peer probe the padding and the
     * digest.  The caller logs the one line the peer sees. */
    if (cipherInit(key, ctx, 0)) {
        logMessage(0, "cipher error while decrypting protocol message");
        return nullptr;
    }
    // room must hold len plus one block, because the cipher may write that far before it strips
    // the padding. With decryptEncMsg's room of 262144, ciphertexts up to 262136 bytes are taken.
    if (!out || (u64)len + SESSION_KEY_IV_LEN > room || len > MAX_PAYLOAD) {
        logLocal("error decrypting protocol message: too big");
        return nullptr;
    }
    logDebug(4, "about to decrypt (%d) size encrypted message from host", (int)len);
    int got = 0;
    if (len && EVP_DecryptUpdate(ctx, out, &got, ciphertext, (int)len) != 1) {
        ERR_clear_error();
        logLocal("cipher error while decrypting protocol message");
        return nullptr;
    }
    // Guards the unsigned arithmetic below against a negative count.
    if (got < 0)
        return nullptr;
    // Keeps room for the block the final step writes at out + got.
    if ((u64)got + SESSION_KEY_IV_LEN > room) {
        logLocal("error decrypting protocol message: too big");
        return nullptr;
    }
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx, out + got, &fin) != 1) {
        // OpenSSL's reason appears only above debug level 1. The peek leaves the error in the
        // queue, and the clear below removes it.
        if (getDebugLevel() > 1) {
            char err[256];
            unsigned long e = ERR_peek_last_error();
            ERR_error_string_n(e, err, sizeof err);
            logDebug(1, "cipher error while decrypting protocol message: %s", err);
        }
        ERR_clear_error();
        logLocal("final cipher error while decrypting protocol message");
        return nullptr;
    }
    u64 t = (u64)got + (u64)fin;
    if (t > room) {
        logLocal("received invalid encrypted message from host: message too long");
        return nullptr;
    }
    if (t < MIN_PLAINTEXT) {
        logLocal("received invalid encrypted message from host: message too short");
        return nullptr;
    }
    // Worked: a 100-byte payload decrypts to t = 124, so the word must read 100. The sum is taken
    // in u64, so a word near 0xFFFFFFFF cannot wrap into a match.
    u32 n = getUINT32BE(out);
    if ((u64)n + MIN_PLAINTEXT != t) {
        logLocal("received invalid encrypted message from host: embedded message length (%u) "
                 "not valid",
                 n);
        return nullptr;
    }
    u8 md[SHA1_LEN];
    if (computeSHA1(out + 4, n, md)) {
        logMessage(0, "error computing SHA1 of message from host");
        return nullptr;
    }
    // CRYPTO_memcmp takes the same time wherever the digests differ.
    if (CRYPTO_memcmp(md, out + 4 + n, SHA1_LEN) != 0) {
        logLocal("encrypted message form host invalid, failed sha1 checksum");
        return nullptr;
    }
    *outLen = n;
    // The payload lies inside out, so it stays valid only until out is decrypted into again or
    // freed.
    return out + 4;
}

int newEncMsg(EncMsg **out, SessionKey *key, EVP_CIPHER_CTX *ctx)
{
    *out = nullptr;
    EncMsg *m = (EncMsg *)allocZeroedInstance(sizeof(EncMsg), "EncMsg");
    if (!m)
        return 1;
    m->key = key;
    m->ctx = ctx;
    m->msgBuf = (u8 *)allocZeroedInstance(ENC_MSG_BUF_SIZE, "msgBuf");
    m->decMsgBuf = (u8 *)allocZeroedInstance(ENC_MSG_DEC_SIZE, "decMsgBuf");
    m->encMsgBuf = (u8 *)allocZeroedInstance(ENC_MSG_BUF_SIZE, "encMsgBuf");
    // free of null does nothing, so this one cleanup covers any mix of failed allocations, and
    // *out stays null.
    if (!m->msgBuf || !m->decMsgBuf || !m->encMsgBuf) {
        free(m->msgBuf);
        free(m->decMsgBuf);
        free(m->encMsgBuf);
        free(m);
        return 1;
    }
    m->msgSize = m->encSize = ENC_MSG_BUF_SIZE;
    m->decSize = ENC_MSG_DEC_SIZE;
    *out = m;
    return 0;
}

static void dropBuffer(u8 **p, u32 *size)
{
    if (*p) {
        // The whole capacity is wiped, not just the used length, since an earlier, longer message
        // may lie beyond it.
        cleanseMemory(*p, *size);
        free(*p);
    }
    *p = nullptr;
    *size = 0;
}

int freeEncMsg(EncMsg *m)
{
    // Only the buffers are freed. Their pointers are nulled, so a second call leaves them alone.
    if (!m)
        return 1;
    dropBuffer(&m->msgBuf, &m->msgSize);
    dropBuffer(&m->decMsgBuf, &m->decSize);
    dropBuffer(&m->encMsgBuf, &m->encSize);
    m->msgLen = m->decLen = m->avail = m->encLen = 0;
    m->cur = nullptr;
    return 0;
}

void encMsgClear(EncMsg *m)
{
    // Only the length resets. The old bytes stay in msgBuf until overwritten or wiped by
    // freeEncMsg.
    m->msgLen = 0;
}

int encMsgPutUINT32(EncMsg *m, u32 v)
{
    // The integer forms write into the current msgSize capacity, ENC_MSG_BUF_SIZE unless a string
    // or bytes grew it.
    return packBufUINT32(m->msgBuf, m->msgSize, &m->msgLen, v);
}

int encMsgPutUINT8(EncMsg *m, u8 v)
{
    return packBufUINT8(m->msgBuf, m->msgSize, &m->msgLen, v);
}

int encMsgPutUINT16(EncMsg *m, u16 v)
{
    return packBufUINT16(m->msgBuf, m->msgSize, &m->msgLen, v);
}

int encMsgPutUINT64(EncMsg *m, u64 v)
{
    return packBufUINT64(m->msgBuf, m->msgSize, &m->msgLen, v);
}

int encMsgPutString(EncMsg *m, const char *text)
{
    // Strings and raw bytes grow msgBuf and msgSize as needed.
    return packBufStringGrow(&m->msgBuf, &m->msgSize, &m->msgLen, text);
}

int encMsgPutBytes(EncMsg *m, const void *bytes, u32 n)
{
    return packBufBytesGrow(&m->msgBuf, &m->msgSize, &m->msgLen, bytes, n);
}

int encMsgFits(const EncMsg *m)
{
    // Encryption never consults this: a 262112-byte payload still encrypts to 262144 bytes and is
    // sent, and the receiver refuses it.
    return m->msgLen <= ENC_MSG_MAX_PAYLOAD;
}

int encryptEncMsg(EncMsg *m)
{
    // msgBuf and msgLen are left as they are; encMsgBuf and encSize may grow, and encLen gets the
    // ciphertext length.
    return encryptMessageGrow(m->key, m->ctx, m->msgBuf, m->msgLen, &m->encMsgBuf, &m->encLen,
                              &m->encSize);
}

int sendEncMsg(EncMsg *m, int sock)
{
    if (encryptEncMsg(m))
        return 1;
    return sendMessage(sock, PROT_ENCRYPTED_MSG, m->encMsgBuf, m->encLen);
}

/* Nothing of an earlier message is left to read. */
static void forgetPayload(EncMsg *m)
{
    // Every read path calls this first, so after a failure avail is 0 and encMsgAtEnd reports
    // true.
    m->cur = nullptr;
    m->avail = 0;
    m->decLen = 0;
}

int decryptEncMsg(EncMsg *m)
{
    forgetPayload(m);
    u32 n = 0;
    /* The receiver's limit (encmsg.h): a room of ENC_MSG_MAX, inside the
     * buffer's ENC_MSG_DEC_SIZE. */
    u8 *p = decryptMessage(m->key, m->ctx, m->encMsgBuf, m->encLen, m->decMsgBuf, &n,
                           m->decSize < ENC_MSG_MAX ? m->decSize : ENC_MSG_MAX);
    // This is the line the peer sees; decryptMessage has already logged the reason locally.
    if (!p) {
        logMessage(0, "Error decrypting message");
        return 1;
    }
    // cur points 4 bytes into decMsgBuf and is valid until the next read or freeEncMsg.
    m->cur = p;
    m->avail = n;
    m->decLen = n;
    return 0;
}

/* Checks the code read ahead of an encrypted message. */
static int checkEncMsgCode(int readFailed, u32 code)
{
    if (readFailed) {
        logMessage(0, "error reading code from file descriptor");
        return 1;
    }
    // The code read must be PROT_ENCRYPTED_MSG; anything else is logged as a mismatch.
    return checkExpectedValue(PROT_ENCRYPTED_MSG, code);
}

int readEncMsgFromSocket(EncMsg *m, int sock)
{
    forgetPayload(m);
    u32 code = 0;
    int failed = netSafeReadUINT32(sock, &code);
    if (checkEncMsgCode(failed, code))
        return 1;
    // At most ENC_MSG_MAX bytes are taken, even when sending has grown encMsgBuf beyond that.
    if (netSafeReadMessage(sock, m->encMsgBuf, ENC_MSG_MAX, &m->encLen)) {
        logMessage(0, "error reading msg from file descriptor");
        return 1;
    }
    return decryptEncMsg(m);
}

int readEncMsgFromPipe(EncMsg *m, int fd)
{
    forgetPayload(m);
    u32 code = 0;
    // The pipe variant follows the same order with the pipe helpers: code, length-framed
    // ciphertext, then decryption.
    int failed = readCode(fd, &code);
    if (checkEncMsgCode(failed, code))
        return 1;
    if (readMessage(fd, m->encMsgBuf, ENC_MSG_MAX, &m->encLen)) {
        logMessage(0, "error reading msg from file descriptor");
        return 1;
    }
    return decryptEncMsg(m);
}

int encMsgAtEnd(const EncMsg *m)
{
    // Also true straight after a failed read, since the payload was forgotten.
    return m->avail == 0;
}

/* Field readers. */

enum RunOut { RUN_OUT_REQUEST, RUN_OUT_BACKUP_REQUEST };

static const char *fieldName(const char *name)
{
    // Stands in for a null name in the log lines.
    return name ? name : "Unknown variable";
}

/* The checks every reader makes before it takes n bytes. */
static int fieldCheck(const char *name, const void *dst, u32 n, const u8 *const *cur,
                      const u32 *left, RunOut which)
{
    if (!dst) {
        logMessage(0, "%s readrequest given NULL destination", name);
        return 1;
    }
    // A zero-length field passes even when *cur is null. For example, an empty string can still be
    // read after a failed decrypt.
    if (!cur || !left || *left < n || (n && !*cur)) {
        // Booleans and strings use the backup/restore wording; the other readers use the generic
        // one.
        if (which == RUN_OUT_REQUEST)
            logMessage(0, "%s not found in request, ran out of input", name);
        else
            logMessage(0, "%s not found in server backup/restore request, ran out of input", name);
        return 1;
    }
    return 0;
}

// Called only after fieldCheck has passed, so left never wraps and cur never passes the payload's
// end.
static void advance(const u8 **cur, u32 *left, u32 n)
{
    *cur += n;
    *left -= n;
}

int readRequestUINT32NoLog(const char *name, u32 *dst, const u8 **cur, u32 *left)
{
    name = fieldName(name);
    // Four bytes, big-endian.
    if (fieldCheck(name, dst, 4, cur, left, RUN_OUT_REQUEST))
        return 1;
    *dst = getUINT32BE(*cur);
    advance(cur, left, 4);
    return 0;
}

int readRequestUINT32(const char *name, u32 *dst, const u8 **cur, u32 *left)
{
    if (readRequestUINT32NoLog(name, dst, cur, left))
        return 1;
    // The value is printed, at debug level 3, only after the read has succeeded.
    logDebug(3, "%s: %u", fieldName(name), *dst);
    return 0;
}

int readRequestUINT16(const char *name, u16 *dst, const u8 **cur, u32 *left)
{
    name = fieldName(name);
    if (fieldCheck(name, dst, 2, cur, left, RUN_OUT_REQUEST))
        return 1;
    *dst = getUINT16BE(*cur);
    advance(cur, left, 2);
    logDebug(3, "%s: %u", name, *dst);
    return 0;
}

int readRequestUINT64(const char *name, u64 *dst, const u8 **cur, u32 *left)
{
    name = fieldName(name);
    if (fieldCheck(name, dst, 8, cur, left, RUN_OUT_REQUEST))
        return 1;
    getUINT64BE(*cur, dst);
    advance(cur, left, 8);
    logDebug(3, "%s: %" PRIu64, name, *dst);
    return 0;
}

int readRequestBoolean(const char *name, u8 *dst, const u8 **cur, u32 *left)
{
    name = fieldName(name);
    // One raw byte; any non-zero value is kept as it is, not turned into 1.
    if (fieldCheck(name, dst, 1, cur, left, RUN_OUT_BACKUP_REQUEST))
        return 1;
    *dst = **cur;
    advance(cur, left, 1);
    logDebug(3, "%s: %i", name, (int)*dst);
    return 0;
}

int readRequestBytes(const char *name, void *dst, u32 n, const u8 **cur, u32 *left)
{
    name = fieldName(name);
    if (fieldCheck(name, dst, n, cur, left, RUN_OUT_REQUEST))
        return 1;
    // memcpy is skipped for n 0 because *cur may then be null.
    if (n)
        memcpy(dst, *cur, n);
    advance(cur, left, n);
    return 0;
}

int readRequestStringNoLog(const char *name, char **out, u32 n, const u8 **cur, u32 *left)
{
    name = fieldName(name);
    // Every failure leaves *out null. A null out is passed as dst and so is reported as a NULL
    // destination.
    if (out)
        *out = nullptr;
    if (fieldCheck(name, out, n, cur, left, RUN_OUT_BACKUP_REQUEST))
        return 1;
    // fieldCheck has already bounded n by the bytes left, so the allocation is bounded by the
    // payload. The size_t cast stops n+1 from wrapping, and the zeroed extra byte terminates the
    // text.
    char *s = (char *)allocZeroedInstance((size_t)n + 1, name);
    if (!s) {
        logMessage(0, "Could not allocate memeory: %s invalid (%u) bytes too long", name, n);
        return 1;
    }
    if (n)
        memcpy(s, *cur, n);
    advance(cur, left, n);
    *out = s;
    return 0;
}

int readRequestString(const char *name, char **out, u32 n, const u8 **cur, u32 *left)
{
    if (readRequestStringNoLog(name, out, n, cur, left))
        return 1;
    // %s prints only up to the first NUL, before readRequestPath has checked for one.
    logDebug(3, "%s: %s", fieldName(name), *out);
    return 0;
}

int readRequestPath(const char *name, char **out, u32 n, const u8 **cur, u32 *left)
{
    if (readRequestString(name, out, n, cur, left))
        return 1;
    // Only the n received bytes are scanned, not the added terminator. Worked: 'ab', NUL, 'c' with
    // n=4 is refused, yet the cursor stays past all 4 bytes.
    if (memchr(*out, 0, n)) {
        logMessage(0, "%s holds a NUL byte", fieldName(name));
        free(*out);
        *out = nullptr;
        return 1;
    }
    return 0;
}

int encMsgReadUINT32(EncMsg *m, const char *name, u32 *dst)
{
    return readRequestUINT32(name, dst, &m->cur, &m->avail);
}

int encMsgReadUINT32NoLog(EncMsg *m, const char *name, u32 *dst)
{
    return readRequestUINT32NoLog(name, dst, &m->cur, &m->avail);
}

int encMsgReadUINT64(EncMsg *m, const char *name, u64 *dst)
{
    return readRequestUINT64(name, dst, &m->cur, &m->avail);
}

int encMsgReadBoolean(EncMsg *m, const char *name, u8 *dst)
{
    return readRequestBoolean(name, dst, &m->cur, &m->avail);
}

int encMsgReadBytes(EncMsg *m, const char *name, void *dst, u32 n)
{
    return readRequestBytes(name, dst, n, &m->cur, &m->avail);
}

int encMsgReadString(EncMsg *m, const char *name, char **out)
{
    u32 len;
    // The length is read and then dropped.
    return encMsgReadStringLen(m, name, out, &len);
}

int encMsgReadStringLen(EncMsg *m, const char *name, char **out, u32 *len)
{
    // The length word is logged at debug level 3 under 'strLen'.
    if (readRequestUINT32("strLen", len, &m->cur, &m->avail))
        return 1;
    return readRequestString(name, out, *len, &m->cur, &m->avail);
}

int encMsgReadPath(EncMsg *m, const char *name, char **out)
{
    u32 len;
    if (readRequestUINT32("strLen", &len, &m->cur, &m->avail))
        return 1;
    return readRequestPath(name, out, len, &m->cur, &m->avail);
}

int encMsgReadStringNoLog(EncMsg *m, const char *name, char **out)
{
    u32 len;
    // The length word of a secret is read without being printed too.
    if (readRequestUINT32NoLog("strLen", &len, &m->cur, &m->avail))
        return 1;
    return readRequestStringNoLog(name, out, len, &m->cur, &m->avail);
}

int encMsgExpectCode(EncMsg *m, u32 code)
{
    u32 v;
    // On short input two lines are logged, the reader's and this one.
    if (readRequestUINT32("code_read", &v, &m->cur, &m->avail)) {
        logMessage(0, "Error while reading expected code (%x) ", code);
        return 1;
    }
    // A mismatched code has still been consumed from the payload.
    return checkExpectedValue(code, v);
}

int checkExpectedValue(u32 expected, u32 actual)
{
    if (expected == actual)
        return 0;
    logMessage(0, "expected value (0x%.8x) does not match actual value (0x%.8x)", expected, actual);
    return 1;
}
