/*
 * A connection for engine tests that speak to the backup server: an
 * AgentProp whose socket is one end of a loopback TCP pair, with a network
 * session key, and the server's end with readers of codes, records and
 * encrypted messages; and a library directory holding the agent's
 * stand-in programs (platform/libdir) as the agent's options.
 */
#ifndef AGENT_ENGINE_TESTS_CONNRIG_H
#define AGENT_ENGINE_TESTS_CONNRIG_H

#include <openssl/evp.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/proto/encmsg.h"
#include "agent/proto/keys.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/net.h"
#include "sigdisposition.h"
#include "tcppair.h"
#include "tempdir.h"

typedef std::vector<u8> Bytes;

class ConnRig {
public:
    SignalDisposition ignorePipe{SIGPIPE, SIG_IGN};
    AgentProp *prop = nullptr;
    int server = -1;  /* the backup server's end */

    explicit ConnRig(u32 remoteVersion = 0x00010020)
    {
        int agent;
        if (newAgentProp(&prop) || tcpPair(&server, &agent))
            return;
        prop->sockRead = prop->sockWrite = agent;
        prop->remoteVersion = remoteVersion;
        newSessionKey(&prop->netKey, 1);
        generateSessionKey(prop->netKey, 128);
        prop->netCtx = EVP_CIPHER_CTX_new();
        ctx_ = EVP_CIPHER_CTX_new();
    }
    ~ConnRig()
    {
        if (prop && prop->sockRead >= 0)
            close(prop->sockRead);
        if (server >= 0)
            close(server);
        freeAgentProp(prop);
        EVP_CIPHER_CTX_free(ctx_);
    }
    ConnRig(const ConnRig &) = delete;
    ConnRig &operator=(const ConnRig &) = delete;

    bool ready() const { return prop && server >= 0 && prop->netKey && prop->netCtx && ctx_; }

    /* The agent side's end closes: the server then reads to the end. */
    void closeAgentEnd()
    {
        shutdown(prop->sockWrite, SHUT_WR);
    }

    bool readBytes(void *dst, size_t n) { return readExactly(server, dst, n); }
    bool readU32(u32 *v)
    {
        u8 b[4];
        if (!readBytes(b, 4))
            return false;
        *v = getUINT32BE(b);
        return true;
    }
    bool readU64(u64 *v)
    {
        u8 b[8];
        if (!readBytes(b, 8))
            return false;
        getUINT64BE(b, v);
        return true;
    }
    /* Every code until the agent's end closes. */
    std::vector<u32> codesToEnd()
    {
        std::vector<u32> v;
        u32 c;
        while (readU32(&c))
            v.push_back(c);
        return v;
    }
    /* The payload of the next encrypted message; empty when there is none. */
    Bytes readEncrypted()
    {
        u32 code, len;
        if (!readU32(&code) || code != PROT_ENCRYPTED_MSG || !readU32(&len) || len > ENC_MSG_MAX)
            return Bytes();
        Bytes cipher(len), plain(ENC_MSG_DEC_SIZE);
        if (!readBytes(cipher.data(), len))
            return Bytes();
        u32 n = 0;
        u8 *p = decryptMessage(prop->netKey, ctx_, cipher.data(), len, plain.data(), &n, (u32)plain.size());
        return p ? Bytes(p, p + n) : Bytes();
    }
    /* Sends payload as an encrypted message from the server. */
    bool sendEncrypted(const Bytes &payload)
    {
        Bytes out(ENC_MSG_BUF_SIZE + 64);
        u32 n = 0;
        if (encryptMessage(prop->netKey, ctx_, payload.data(), (u32)payload.size(), out.data(), &n, (u32)out.size()))
            return false;
        u8 head[8];
        putUINT32BE(head, PROT_ENCRYPTED_MSG);
        putUINT32BE(head + 4, n);
        return writeAll(server, head, 8) == 8 && writeAll(server, out.data(), n) == (ssize_t)n;
    }
    bool sendRaw(const Bytes &b) { return writeAll(server, b.data(), b.size()) == (ssize_t)b.size(); }

private:
    EVP_CIPHER_CTX *ctx_ = nullptr;
};

/* Big-endian builders of what a server sends. */
inline void putU32(Bytes &b, u32 v)
{
    u8 x[4];
    putUINT32BE(x, v);
    b.insert(b.end(), x, x + 4);
}
inline void putU64(Bytes &b, u64 v)
{
    u8 x[8];
    putUINT64BE(x, v);
    b.insert(b.end(), x, x + 8);
}
inline void putText(Bytes &b, const std::string &s)
{
    putU32(b, (u32)s.size());
    b.insert(b.end(), s.begin(), s.end());
}

/* agentOptions with libdir holding the stand-in programs, until it goes. */
class StandInLibDir {
public:
    TempDir dir{"standinlib"};
    AgentOptions opts;

    StandInLibDir()
    {
        memset(&opts, 0, sizeof opts);
        copyString(opts.libdir, dir.path.c_str(), sizeof opts.libdir);
        for (const char *p : {"lvdisplay", "backupMD.sh", "backupLVM.sh", "restoreMD.sh", "restoreMDnowait.sh",
                              "restoreLVM.sh"}) {
            std::string from = std::string(PLATFORM_LIBDIR) + "/" + p;
            if (symlink(from.c_str(), (dir / p).c_str()) != 0)
                opts.libdir[0] = '\0';
        }
        saved_ = agentOptions;
        agentOptions = &opts;
    }
    ~StandInLibDir() { agentOptions = saved_; }
    StandInLibDir(const StandInLibDir &) = delete;
    StandInLibDir &operator=(const StandInLibDir &) = delete;

private:
    AgentOptions *saved_;
};

/* Runs f on a thread of its own (the agent side), so that the test can
 * read what it sends meanwhile. */
template <class F> std::future<int> agentSide(F f)
{
    return std::async(std::launch::async, f);
}

#endif
