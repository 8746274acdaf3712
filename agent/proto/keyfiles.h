/*
 * The key files.
 *
 * The agent's own key pair lives in two PEM files: the private key as
 * unencrypted PKCS#8 ("BEGIN PRIVATE KEY", mode 0400) and the public key as
 * SubjectPublicKeyInfo ("BEGIN PUBLIC KEY").  The session key file keeps the
 * backup key wrapped under the agent's own key:
 *
 *   u32 magic 0xE5EEE3E6 | u16 L | L bytes of KeyMsg
 *
 * Every operation returns 0 for success and 1 for failure; the failing
 * operation logs its reason.  Key bytes are never logged.
 */
#ifndef AGENT_PROTO_KEYFILES_H
#define AGENT_PROTO_KEYFILES_H

#include <openssl/evp.h>

#include "agent/proto/keys.h"
#include "runtime/types.h"

#define SESSION_KEY_FILE_MAGIC 0xE5EEE3E6u

/* Reads and checks the RSA private key in the PEM file at path: 0, 1 when
 * it cannot be read or is bad, 2 when it could not be checked for want of
 * randomness (logged), which says nothing of the key. */
int readRSAPrivateKey(const char *path, EVP_PKEY **out);
/* Writes a new 1024-bit key pair (exponent 65537).  The private key file
 * is mode 0400 from its creation: it is written under a temporary name and
 * renamed into place. */
int generateRSAKeyPair(const char *privatePath, const char *publicPath);

/* Reads the session key file at path and unwraps its key with rsa; on
 * failure *out is null. */
int readSessionKeyFile(EVP_PKEY *rsa, const char *path, SessionKey **out);
/* Generates a key of that type and size, wraps it under rsa and writes
 * u16 length + KeyMsg at fd's position. */
int writeNewSessionKey(u16 keyType, int bits, int fd, EVP_PKEY *rsa);
/* Writes a new session key file at path for the key pair whose private key
 * is at privatePath (mode 0600 while written, 0400 after). */
int createSessionKeyFile(int bits, const char *privatePath, const char *path);

/*
 * Loads the agent's key pair (public half also as PEM text) and its backup
 * key from the configured files, making what is missing or unreadable:
 * an unusable key pair is replaced with the backup key, an unreadable
 * backup key alone is replaced once.  A file about to be replaced is moved
 * aside first ("<path>.bad.<time>"), never overwritten: a backup key is the
 * only way to read the backups made with it.  Without a source of
 * randomness nothing is judged, replaced or made: 1, with the reason
 * logged.  *generated tells whether any key was made.
 */
int initAgentKeys(EVP_PKEY **rsa, u8 **publicKeyText, u32 *publicKeyLen, SessionKey **backupKey,
                  u32 *generated);

#endif
