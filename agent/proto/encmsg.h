/*
 * Encrypted protocol messages and the readers of request fields.
 *
 * On the wire: PROT_ENCRYPTED_MSG, u32 length L, L bytes of Blowfish-CBC
 * ciphertext (PKCS padding) under the connection's SessionKey.  The
 * plaintext is
 *
 *   u32 N | N bytes of payload | SHA-1 of the payload (20)
 *
 * and the payload begins with an inner code, followed by the fields (u32,
 * u64 big-endian, one-byte booleans, strings as u32 length + bytes).  The
 * cipher starts afresh from the key's IV for every message.
 *
 * Limits: one number, ENC_MSG_MAX (262144), bounds what crosses.  A
 * reader (network child or privileged side) takes at most ENC_MSG_MAX
 * bytes of ciphertext, and decryption takes a message of L bytes only
 * when L + the IV length (8) is at most ENC_MSG_MAX: the largest
 * ciphertext that crosses is 262136 bytes, its payload
 * ENC_MSG_MAX_PAYLOAD = 262111 bytes.  A payload of 262112 bytes is sent
 * (262144 bytes of ciphertext) but refused by the receiver with "error
 * decrypting protocol message: too big"; a plaintext shorter than 24
 * bytes is refused.
 *
 * Why a received message was refused goes to the local log only; the peer,
 * through the log queue, sees the one line "Error decrypting message".
 *
 * Results: 0 success, 1 failure (logged by the failing call), unless noted.
 */
#ifndef AGENT_PROTO_ENCMSG_H
#define AGENT_PROTO_ENCMSG_H

#include <openssl/evp.h>

#include "agent/proto/keys.h"
#include "runtime/types.h"

/* The largest encrypted message taken, in bytes on the wire. */
#define ENC_MSG_MAX 262144u
#define ENC_MSG_BUF_SIZE ENC_MSG_MAX
/* Where it is decrypted: the cipher may write a block beyond the
 * ciphertext's length before it takes the padding off. */
#define ENC_MSG_DEC_SIZE (ENC_MSG_MAX + SESSION_KEY_IV_LEN)
/* u32 length word + SHA-1: what a plaintext adds to its payload. */
#define ENC_MSG_OVERHEAD (4u + SHA1_LEN)
/* The largest payload a receiver takes: its ciphertext and the IV fit in
 * ENC_MSG_MAX. */
#define ENC_MSG_MAX_PAYLOAD 262111u

struct EncMsg {
    SessionKey *key;       /* for both directions; not owned */
    EVP_CIPHER_CTX *ctx;   /* not owned */
    u8 *msgBuf;            /* payload being built */
    u32 msgLen;            /* bytes built */
    u32 msgSize;           /* capacity (grows for strings) */
    u8 *decMsgBuf;         /* decrypted plaintext */
    const u8 *cur;         /* read cursor into the payload */
    u32 decSize;           /* capacity of decMsgBuf */
    u32 avail;             /* unread payload bytes */
    u32 decLen;            /* decrypted payload length */
    u8 *encMsgBuf;         /* ciphertext */
    u32 encSize;           /* capacity (grows for large payloads) */
    u32 encLen;            /* ciphertext length */
};

/* Record and its three zeroed buffers (ENC_MSG_BUF_SIZE bytes to build and
 * to receive, ENC_MSG_DEC_SIZE to decrypt). */
int newEncMsg(EncMsg **out, SessionKey *key, EVP_CIPHER_CTX *ctx);
/* Wipes and frees the three buffers and clears their pointers; the caller
 * frees the record. */
int freeEncMsg(EncMsg *m);

/* Building: start a new payload, then append fields.  The integer forms
 * do not grow the buffer; bytes and strings do. */
void encMsgClear(EncMsg *m);
int encMsgPutUINT32(EncMsg *m, u32 v);
int encMsgPutUINT8(EncMsg *m, u8 v);
int encMsgPutUINT16(EncMsg *m, u16 v);
int encMsgPutUINT64(EncMsg *m, u64 v);
int encMsgPutString(EncMsg *m, const char *text);
/* n raw bytes (no length word). */
int encMsgPutBytes(EncMsg *m, const void *bytes, u32 n);
/* True when the payload built is one a receiver takes (at most
 * ENC_MSG_MAX_PAYLOAD bytes). */
int encMsgFits(const EncMsg *m);

/* Encrypts the payload built into encMsgBuf (encLen bytes, the buffer
 * grown to fit).  The payload is kept: call encMsgClear before building
 * the next one. */
int encryptEncMsg(EncMsg *m);
/* Encrypts the payload built and sends PROT_ENCRYPTED_MSG with it on the
 * socket (after the log queue).  (sendEncMsgToChild, in conn/pipes.h,
 * tells it to a child.) */
int sendEncMsg(EncMsg *m, int sock);

/* Reads PROT_ENCRYPTED_MSG and its message from a socket or a pipe and
 * decrypts it; the readers below then start at the payload.  On failure
 * nothing is left to read, not even the message before. */
int readEncMsgFromSocket(EncMsg *m, int sock);
int readEncMsgFromPipe(EncMsg *m, int fd);
/* Decrypts encMsgBuf/encLen into decMsgBuf; cur and avail are the payload
 * (for a caller that read the message itself).  On failure nothing is
 * left to read. */
int decryptEncMsg(EncMsg *m);
/* True when the whole payload has been read. */
int encMsgAtEnd(const EncMsg *m);

/*
 * Stand-alone cipher.  encryptMessage writes the ciphertext of payload
 * (n bytes) to out (room bytes) and its length to *outLen.
 * encryptMessageGrow grows *out (realloc, by doubling from *room, 32 when
 * 0) to fit first.  decryptMessage decrypts ciphertext (len bytes) into out
 * (room bytes) and returns the payload, 4 bytes into out, with its length
 * in *outLen; null when the message is refused.
 */
int encryptMessage(const SessionKey *key, EVP_CIPHER_CTX *ctx, const void *payload, u32 n,
                   u8 *out, u32 *outLen, u32 room);
int encryptMessageGrow(const SessionKey *key, EVP_CIPHER_CTX *ctx, const void *payload, u32 n,
                       u8 **out, u32 *outLen, u32 *room);
u8 *decryptMessage(const SessionKey *key, EVP_CIPHER_CTX *ctx, const u8 *ciphertext, u32 len,
                   u8 *out, u32 *outLen, u32 room);
/* Ciphertext length of an n-byte payload. */
u64 encryptedLength(u32 n);

/*
 * Field readers.  Each takes the field's name (printed in its messages and,
 * above debug level 3, with the value), the destination, and a cursor and a
 * count of bytes left, which it advances on success only.  The NoLog forms
 * never print the value: use them for passwords and every other secret.
 * The EncMsg forms read at the message's cur and avail.
 */
int readRequestUINT32(const char *name, u32 *dst, const u8 **cur, u32 *left);
int readRequestUINT32NoLog(const char *name, u32 *dst, const u8 **cur, u32 *left);
int readRequestUINT16(const char *name, u16 *dst, const u8 **cur, u32 *left);
int readRequestUINT64(const char *name, u64 *dst, const u8 **cur, u32 *left);
int readRequestBoolean(const char *name, u8 *dst, const u8 **cur, u32 *left);
int readRequestBytes(const char *name, void *dst, u32 n, const u8 **cur, u32 *left);
/* n bytes into a new NUL-terminated text (free() it), allocated under the
 * field's name. */
int readRequestString(const char *name, char **out, u32 n, const u8 **cur, u32 *left);
int readRequestStringNoLog(const char *name, char **out, u32 n, const u8 **cur, u32 *left);
/* readRequestString for a text used as a path, a name or a device: one
 * that holds a NUL byte, which would cut it short of what the sender
 * asked for, is refused ("%s holds a NUL byte" with the field's name). */
int readRequestPath(const char *name, char **out, u32 n, const u8 **cur, u32 *left);

int encMsgReadUINT32(EncMsg *m, const char *name, u32 *dst);
int encMsgReadUINT32NoLog(EncMsg *m, const char *name, u32 *dst);
int encMsgReadUINT64(EncMsg *m, const char *name, u64 *dst);
int encMsgReadBoolean(EncMsg *m, const char *name, u8 *dst);
int encMsgReadBytes(EncMsg *m, const char *name, void *dst, u32 n);
/* A u32 length ("strLen") and that many bytes as a new text.  When the
 * text is short of bytes the length word stays consumed. */
int encMsgReadString(EncMsg *m, const char *name, char **out);
/* The same with the length the sender gave, which counts any NUL inside. */
int encMsgReadStringLen(EncMsg *m, const char *name, char **out, u32 *len);
int encMsgReadStringNoLog(EncMsg *m, const char *name, char **out);
/* encMsgReadString through readRequestPath. */
int encMsgReadPath(EncMsg *m, const char *name, char **out);
/* Reads a u32 ("code_read") and fails unless it is code. */
int encMsgExpectCode(EncMsg *m, u32 code);

/* 0 when actual is expected, else 1 with "expected value (0x%.8x) does not
 * match actual value (0x%.8x)". */
int checkExpectedValue(u32 expected, u32 actual);

#endif
