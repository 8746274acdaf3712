// links: fz_agent
/*
 * The previous backup's checksums as the confined backup data child
 * fetches them: the server's answer and header (encrypted), then its
 * checksum streams (count, entries, footer, MD5) into the checksum file,
 * with the resends a corrupt stream asks for.
 *
 * Input: the server's side in chunks (netkey.h: serverWire).
 */
#include "agent/config/config.h"
#include "agent/conn/pipes.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/burequest.h"
#include "netkey.h"

static NetKey net;
/* The child's message buffers, made once as the child makes them once. */
static EncMsg *msg;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    net = makeNetKey();
    if (newEncMsg(&msg, net.key, net.ctx))
        abort();
    if (newAgentOptions(&agentOptions))
        abort();
    const std::string dir = fuzzScratchDir("sumstream");
    snprintf(agentOptions->childsumfiledir, sizeof agentOptions->childsumfiledir, "%s", dir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputCursor in(data, size);
    Feed host(serverWire(net, in));

    ChildPipes pipes;
    memset(&pipes, 0, sizeof pipes);
    pipes.childRead = pipes.parentRead = pipes.parentWrite = -1;
    pipes.childWrite = fuzzSink();

    BURequest *req = nullptr;
    AgentBUChildProp *c = nullptr;
    if (newBURequest(&req) || newAgentBUChildProp(&c))
        abort();
    req->buDevice = strdup("/dev/fuzzdisk");
    c->pipes = &pipes;
    c->request = req;
    c->sockRead = host.fd;
    c->sockWrite = fuzzSink();
    c->netKey = net.key;
    c->netCtx = net.ctx;
    c->remoteVersion = 0x00010010;
    c->msg = msg;
    encMsgClear(msg);

    netRestoreSumFileCallBack(nullptr, c);

    /* A fetch that succeeded left the file; the next input starts afresh. */
    std::string file = std::string(agentOptions->childsumfiledir) + "/fuzzdisk.sums";
    unlink(file.c_str());
    c->msg = nullptr;
    freeAgentBUChildProp(c);
    freeBURequest(req);
    return 0;
}
