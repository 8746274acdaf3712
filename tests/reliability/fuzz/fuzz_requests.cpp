// links: fz_agent
/*
 * The decrypted request payloads and their field readers: the input's
 * first byte picks a request, the rest is its payload, encrypted under
 * the connection's key and decrypted by the agent's own path before the
 * request's reader takes it.
 *
 *   0  backup request (the next 4 bytes: the server's protocol version)
 *   1  block restore request, with its checks
 *   2  file restore request
 *   3  MySQL instance settings
 *   4  a file restore's attribute list and the object it describes
 *   5  the rest as ciphertext straight into the decryption
 *   6  a walk of the field readers, each byte choosing the next reader
 */
#include "agent/machine/attrlist.h"
#include "agent/requests/backupread.h"
#include "agent/machine/filerestore.h"
#include "agent/machine/mysql.h"
#include "agent/engine/restore.h"
#include "agent/requests/restoreread.h"
#include "netkey.h"

static NetKey net;
/* One message record for every input, as a connection keeps one. */
static EncMsg *m;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    net = makeNetKey();
    if (newEncMsg(&m, net.key, net.ctx))
        abort();
    return 0;
}

/* The payload into m as the agent receives it. */
static bool receive(const Bytes &payload)
{
    Bytes c = encryptPayload(net, payload);
    if (c.size() > m->encSize)
        return false;
    memcpy(m->encMsgBuf, c.data(), c.size());
    m->encLen = (u32)c.size();
    return decryptEncMsg(m) == 0;
}

static void walkFields(InputCursor &in)
{
    while (in.left && !encMsgAtEnd(m)) {
        u32 v32;
        u64 v64;
        u8 b, bytes[64];
        char *s = nullptr;
        u32 len = 0;
        int rc = 0;
        switch (in.byte() % 8) {
        case 0: rc = encMsgReadUINT32(m, "fuzzU32", &v32); break;
        case 1: rc = encMsgReadUINT64(m, "fuzzU64", &v64); break;
        case 2: rc = encMsgReadBoolean(m, "fuzzBool", &b); break;
        case 3: rc = encMsgReadBytes(m, "fuzzBytes", bytes, in.byte() % sizeof bytes); break;
        case 4: rc = encMsgReadString(m, "fuzzString", &s); break;
        case 5: rc = encMsgReadStringLen(m, "fuzzStringLen", &s, &len); break;
        case 6: rc = encMsgReadStringNoLog(m, "fuzzSecret", &s); break;
        default: rc = encMsgExpectCode(m, in.u16be()); break;
        }
        free(s);
        if (rc)
            break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    InputCursor in(data, size);
    const u8 which = in.byte() % 7;
    encMsgClear(m);

    switch (which) {
    case 0: {
        u32 version = 0;
        for (int i = 0; i < 4; i++)
            version = version << 8 | in.byte();
        BURequest *req = nullptr;
        if (receive(in.rest()) && newBURequest(&req) == 0)
            readBackupRequest(m, version, req);
        freeBURequest(req);
        break;
    }
    case 1: {
        RestoreRequest *req = nullptr;
        SessionKey *backup = nullptr;
        if (receive(in.rest()) && newRestoreRequest(&req) == 0 && newSessionKey(&backup, 1) == 0 &&
            readRestoreRequest(m, req, backup) == 0)
            validateRestoreRequest(req);
        freeSessionKey(backup);
        freeRestoreRequestAll(req);
        break;
    }
    case 2: {
        FileRestoreRequest *req = nullptr;
        if (receive(in.rest()) && newFileRestoreRequest(&req) == 0)
            readFileRestoreRequest(m, req);
        freeFileRestoreRequest(req);
        break;
    }
    case 3: {
        MYSQLInstance *inst = nullptr;
        if (receive(in.rest()) && newMYSQLInstance(&inst) == 0)
            readMySQLInstanceRequest(m, inst);
        freeMYSQLInstance(inst);
        break;
    }
    case 4: {
        Bytes b = in.rest();
        AttrList list;
        attrListInit(&list);
        if (attrListParse(&list, b.data(), b.size())) {
            FileRestoreFile file;
            memset(&file, 0, sizeof file);
            fileFromAttrList(&list, &file);
            /* The list encodes again to what was read. */
            u8 out[4096];
            attrListPack(&list, out, sizeof out);
        }
        attrListFree(&list);
        break;
    }
    case 5: {
        Bytes c = in.rest();
        if (!c.empty() && c.size() <= m->encSize) {
            memcpy(m->encMsgBuf, c.data(), c.size());
            m->encLen = (u32)c.size();
            if (decryptEncMsg(m) == 0)
                walkFields(in);
        }
        break;
    }
    default: {
        /* First the readers' script, then the payload. */
        Bytes script = in.take(in.byte());
        InputCursor steps(script.data(), script.size());
        if (receive(in.rest()))
            walkFields(steps);
        break;
    }
    }
    return 0;
}
