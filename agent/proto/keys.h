/*
 * Session keys and RSA keys.
 *
 * A SessionKey is a Blowfish key with its IV.  It travels only wrapped under
 * an RSA public key, as a KeyMsg: the RSA (PKCS#1 v1.5) ciphertext of
 *
 *   u16 key type | u16 K | K key bytes | u16 V | V IV bytes | SHA-1 (20)
 *
 * (all big-endian; the SHA-1 covers the 6 + K + V bytes before it), which is
 * RSA-size bytes long (128 for the agent's 1024-bit key).
 *
 * RSA keys are OpenSSL EVP_PKEYs (free them with EVP_PKEY_free).  The files
 * that hold keys are keyfiles.h's.
 *
 * Every operation returns 0 for success and 1 for failure unless noted; the
 * failing operation logs its reason.  Key and IV bytes are never logged.
 */
#ifndef AGENT_PROTO_KEYS_H
#define AGENT_PROTO_KEYS_H

#include <openssl/evp.h>

#include "runtime/types.h"

#define SESSION_KEY_IV_LEN 8
#define SESSION_KEY_MIN_BITS 32
#define SESSION_KEY_MAX_BITS 128
/* What Blowfish itself accepts, for keys that come from a peer. */
#define BLOWFISH_MIN_KEY_LEN 4
#define BLOWFISH_MAX_KEY_LEN 56
#define SHA1_LEN 20
#define AGENT_RSA_BITS 1024

struct SessionKey {
    u16 keyType;  /* 0 or 1; the agent makes its own keys with type 1 */
    u16 keyLen;   /* key bytes */
    u16 ivLen;    /* IV bytes: 8 for every usable key */
    u8 *key;      /* owned */
    u8 *iv;       /* owned */
};

/*
 * Loads the OpenSSL "legacy" provider (Blowfish) and the "default" provider
 * (everything else), once per process, and checks that Blowfish-CBC and
 * SHA-1 can be used.  The daemon calls it before any fork or chroot: a
 * chrooted process cannot load a provider.  Later calls return the first
 * call's result.
 */
int cryptoInit(void);
/* The Blowfish-CBC cipher of the loaded providers (cryptoInit is run if it
 * has not been), or null. */
const EVP_CIPHER *blowfishCipher(void);

/* SHA-1 of n bytes into out (20 bytes); 1 when the digest cannot be made
 * (out is then untouched). */
int computeSHA1(const void *data, size_t n, u8 *out);

/*
 * 0 when a key of keyLen bytes with an IV of ivLen bytes may be given to the
 * cipher: an IV of exactly 8 bytes and a key of 4 to 56 bytes.  Silent: the
 * caller says what it refuses.  Every key that arrives from a peer is
 * checked with it before use.
 */
int checkSessionKeyLengths(u32 keyLen, u32 ivLen);

/* Empty key of that type (lengths 0, no buffers); 1 for a type above 1. */
int newSessionKey(SessionKey **out, u16 keyType);
/* Wipes and frees key, IV and record; 1 for null. */
int freeSessionKey(SessionKey *key);
/* Fills key and IV (8 bytes) from /dev/urandom; bits from 32 to 128 in
 * steps of 8.  A key that already had buffers gets new ones. */
int generateSessionKey(SessionKey *key, int bits);

/* Wraps key under the RSA public key rsa: a new KeyMsg in *out (free()
 * it) and its length in *outLen. */
int encryptSessionKey(EVP_PKEY *rsa, const SessionKey *key, u8 **out, u16 *outLen);
/*
 * Unwraps the KeyMsg msg with the RSA private key rsa into key (type, key
 * and IV).  A KeyMsg whose lengths Blowfish cannot use (IV not 8 bytes, key
 * outside 4..56 bytes) is refused.  The details of a refusal go to the
 * local log only (they would help a peer probe the RSA padding); the caller
 * logs its own line.  On failure the key may hold part of what was read:
 * the caller frees it.
 */
int decryptSessionKey(EVP_PKEY *rsa, SessionKey *key, const u8 *msg, u16 len);

/* Debug lines (debug level above 0) with a short fingerprint of a key or a
 * KeyMsg, never the bytes. */
void logKeyFingerprint(const SessionKey *k);
void logKeyMsgFingerprint(const u8 *msg, u32 len);

#endif
