// links: fz_agent
/*
 * The network child: everything a server sends before it has proved its
 * key (versions, operating systems, its public key, the challenge and
 * response) and the framing of what it relays afterwards, read by the
 * confined child that holds the socket.
 *
 * Input: one byte (bit 0: the agent in disaster recovery mode; bits 1-2:
 * the privileged side's script below), then the server's bytes.  The
 * privileged side is the agent's own and trusted, so it follows one of a
 * few sound scripts; the server's bytes are anything.
 */
#include <fcntl.h>

#include "agent/config/config.h"
#include "agent/conn/agentprop.h"
#include "agent/conn/netchild.h"
#include "agent/proto/protocol.h"
#include "fuzzrig.h"

namespace {

void code(Bytes &b, u32 c) { appendUINT32(b, c); }

void message(Bytes &b, u32 c, u32 len, u8 fill)
{
    code(b, c);
    appendUINT32(b, len);
    b.insert(b.end(), len, fill);
}

/* The privileged side's words to the child. */
Bytes parentScript(int which)
{
    Bytes b;
    switch (which) {
    case 0:   /* the key passes, the server authenticates, messages flow */
        code(b, PROT_AUTH_PUBLIC_KEY_OK);
        message(b, PROT_AUTH_CHALLENGE, 16, 0xC1);
        code(b, PROT_AUTH_OK);
        for (int i = 0; i < 200; i++)
            message(b, PROT_ENCRYPTED_MSG, 24, (u8)i);
        break;
    case 1:   /* the server fails the challenge */
        code(b, PROT_AUTH_PUBLIC_KEY_OK);
        message(b, PROT_AUTH_CHALLENGE, 16, 0xC1);
        message(b, PROT_AUTH_RESPONSE, 20, 0xA5);
        code(b, PROT_AUTH_FAILED);
        break;
    case 2:   /* the key is refused */
        code(b, PROT_ERROR_CLOSING);
        break;
    default:  /* a data request takes the socket over */
        code(b, PROT_AUTH_PUBLIC_KEY_OK);
        message(b, PROT_AUTH_CHALLENGE, 16, 0xC1);
        code(b, PROT_AUTH_OK);
        message(b, PROT_ENCRYPTED_MSG, 24, 0x33);
        code(b, PROT_CLOSE_CHILD);
        break;
    }
    return b;
}

Bytes scripts[4];
u8 publicKey[] = "-----BEGIN PUBLIC KEY-----\nfuzz\n-----END PUBLIC KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    if (newAgentOptions(&agentOptions))
        abort();
    /* No wait may outlast the bytes given: they are all there from the
     * start, or never come. */
    agentOptions->timeout = 0;
    setNetTimeout(0);
    for (int i = 0; i < 4; i++)
        scripts[i] = parentScript(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    agentOptions->recovery = data[0] & 1;
    Feed host(data + 1, size - 1);
    Feed parent(scripts[(data[0] >> 1) & 3]);

    AgentProp prop;
    memset(&prop, 0, sizeof prop);
    prop.sockRead = host.fd;
    prop.sockWrite = fuzzSink();
    prop.lockFd = -1;
    prop.pipes.childRead = parent.fd;
    prop.pipes.childWrite = fuzzSink();
    prop.pipes.parentRead = prop.pipes.parentWrite = -1;
    prop.publicKeyText = publicKey;
    prop.publicKeyLen = sizeof publicKey - 1;
    prop.peerAddress = (char *)"192.0.2.1";
    prop.peerPort = 4000;
    handleRequestChild(&prop);
    return 0;
}
