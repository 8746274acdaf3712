/*
 * Helpers shared by the key, message and dispatch tests: fixture keys, a
 * scratch directory, small text files, and raw OpenSSL calls that build
 * what the agent's own code would refuse to build.
 */
#ifndef AGENT_PROTO_TESTS_CRYPTOTEST_H
#define AGENT_PROTO_TESTS_CRYPTOTEST_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/proto/keyfiles.h"
#include "agent/proto/keys.h"
#include "hexbytes.h"

inline std::string fixturePath(const char *name)
{
    return std::string(AGENT_TEST_FIXTURES) + "/" + name;
}

/* A small file's whole text, written or read. */
inline void writeTextFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readTextFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* A scratch directory, removed with everything in it. */
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/vornad-test-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* A SessionKey over the given bytes (freeSessionKey it). */
inline SessionKey *makeKey(const Bytes &key, const Bytes &iv, u16 type = 1)
{
    SessionKey *k = nullptr;
    if (newSessionKey(&k, type))
        return nullptr;
    k->key = (u8 *)malloc(key.size() ? key.size() : 1);
    memcpy(k->key, key.data(), key.size());
    k->keyLen = (u16)key.size();
    k->iv = (u8 *)malloc(iv.size() ? iv.size() : 1);
    memcpy(k->iv, iv.data(), iv.size());
    k->ivLen = (u16)iv.size();
    return k;
}

/* The key 000102..0f with the IV "ABCDEFGH". */
inline SessionKey *goldenKey()
{
    return makeKey(fromHex("000102030405060708090a0b0c0d0e0f"), Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
}

inline EVP_PKEY *loadPublicKey(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY *k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

/* The PEM SubjectPublicKeyInfo text of k's public half. */
inline std::string publicKeyPem(EVP_PKEY *k)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, (size_t)n);
    BIO_free(b);
    return s;
}

/* RSA PKCS#1 v1.5 encryption (enc) or decryption of arbitrary bytes. */
inline Bytes rsaRaw(EVP_PKEY *k, const Bytes &in, bool enc)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out((size_t)EVP_PKEY_get_size(k));
    size_t n = out.size();
    bool ok = c && (enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              (enc ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                   : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(c);
    if (!ok)
        return Bytes();
    out.resize(n);
    return out;
}

/* Blowfish-CBC of arbitrary plaintext under key, PKCS padding. */
inline Bytes blowfishRaw(const SessionKey *key, const Bytes &plain)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int a = 0, b = 0;
    EVP_CipherInit_ex(c, blowfishCipher(), nullptr, nullptr, nullptr, 1);
    EVP_CIPHER_CTX_set_key_length(c, key->keyLen);
    EVP_CipherInit_ex(c, nullptr, nullptr, key->key, key->iv, 1);
    EVP_EncryptUpdate(c, out.data(), &a, plain.data(), (int)plain.size());
    EVP_EncryptFinal_ex(c, out.data() + a, &b);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)(a + b));
    return out;
}

#endif
