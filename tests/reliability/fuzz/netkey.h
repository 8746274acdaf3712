/*
 * A fixed network key and encrypted messages under it, for the targets
 * that read what a server sends after authentication: the input is taken
 * as the payload and encrypted exactly as a server would, so the fuzzer
 * explores the readers behind the decryption rather than the cipher.
 */
#ifndef TESTS_RELIABILITY_FUZZ_NETKEY_H
#define TESTS_RELIABILITY_FUZZ_NETKEY_H

#include <openssl/evp.h>

#include "agent/proto/encmsg.h"
#include "agent/proto/keys.h"
#include "agent/proto/protocol.h"
#include "fuzzrig.h"

struct NetKey {
    SessionKey *key = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr;
};

/* Blowfish with a 16-byte key and an 8-byte IV, as the agent makes them. */
inline NetKey makeNetKey(void)
{
    NetKey k;
    if (newSessionKey(&k.key, 1))
        abort();
    k.key->keyLen = 16;
    k.key->ivLen = 8;
    k.key->key = (u8 *)malloc(16);
    k.key->iv = (u8 *)malloc(8);
    for (int i = 0; i < 16; i++)
        k.key->key[i] = (u8)(0x41 + i);
    for (int i = 0; i < 8; i++)
        k.key->iv[i] = (u8)(0x10 * i);
    k.ctx = EVP_CIPHER_CTX_new();
    if (!k.ctx)
        abort();
    return k;
}

/* The ciphertext of payload under k (PROT_ENCRYPTED_MSG's body). */
inline Bytes encryptPayload(const NetKey &k, const Bytes &payload)
{
    u8 *out = nullptr;
    u32 len = 0, room = 0;
    if (encryptMessageGrow(k.key, k.ctx, payload.data(), (u32)payload.size(), &out, &len, &room))
        abort();
    Bytes b(out, out + len);
    free(out);
    return b;
}

/* PROT_ENCRYPTED_MSG, u32 length and the ciphertext, as on the socket. */
inline void appendEncMsg(Bytes &wire, const NetKey &k, const Bytes &payload)
{
    Bytes c = encryptPayload(k, payload);
    appendUINT32(wire, PROT_ENCRYPTED_MSG);
    appendUINT32(wire, (u32)c.size());
    wire.insert(wire.end(), c.begin(), c.end());
}

/*
 * A server's side of a conversation from the input: chunks of a tag byte
 * and a u16 length.  Tag bit 0 clear: the bytes go on the wire as they
 * are; set: they are a payload, sent as an encrypted message.  A chunk
 * longer than the input takes what is left.
 */
inline Bytes serverWire(const NetKey &k, InputCursor &in)
{
    Bytes wire;
    while (in.left) {
        const u8 tag = in.byte();
        Bytes piece = in.take(in.u16be());
        if (tag & 1)
            appendEncMsg(wire, k, piece);
        else
            wire.insert(wire.end(), piece.begin(), piece.end());
    }
    return wire;
}

#endif
