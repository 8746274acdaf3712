#include "agent/requests/restoreread.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/log.h"

static int isPowerOfTwo(u32 v)
{
    return v && !(v & (v - 1));
}

int validateRestoreRequest(RestoreRequest *req)
{
    int rc = 0;
    if (req->encrypt >= 2) {
        logMessage(0, "restore request invalid (encryption type (%i) invalid)", (int)req->encrypt);
        rc = 1;
    }
    if (req->checkFS >= 2) {
        logMessage(0, "restore request invalid (checkFS (%i) invalid)", (int)req->checkFS);
        rc = 1;
    }
    if (!isPowerOfTwo(req->blockSize) || req->blockSize < RESTORE_MIN_BLOCK_SIZE ||
        req->blockSize > RESTORE_MAX_BLOCK_SIZE) {
        logMessage(0, "restore request invalid (block size (%u) is not a power of two from %u to %u)",
                   req->blockSize, RESTORE_MIN_BLOCK_SIZE, RESTORE_MAX_BLOCK_SIZE);
        return 1;
    }
    req->maxStoredLength = req->blockSize + (req->encrypt == 1 ? RESTORE_CIPHER_PAD : 0);
    u64 batch = (u64)req->blocksPerRequest * ((u64)req->maxStoredLength + sizeof(Block));
    if (req->blocksPerRequest == 0 || batch + RESTORE_POOL_RESERVE > RESTORE_POOL_SIZE) {
        logMessage(0, "restore request invalid (blocks per request (%u) of (%u) bytes do not fit the pool)",
                   req->blocksPerRequest, req->maxStoredLength);
        rc = 1;
    }
    return rc;
}

static int readFailed(void)
{
    logMessage(0, "reading restore request failed");
    logMessage(0, "error reading restore request from server");
    return 1;
}

/* A string field: its u32 length ("<name> Len") and its bytes, none of
 * them NUL (the devices would be cut short of what was asked). */
static int readStringField(EncMsg *m, const char *name, char **out)
{
    u32 len = 0;
    std::string lenName = std::string(name) + " Len";
    if (encMsgReadUINT32(m, lenName.c_str(), &len))
        return 1;
    return readRequestPath(name, out, len, &m->cur, &m->avail);
}

/* The carried backup key: u16 type, u16 K, K bytes, u16 V, V bytes. */
static int readCarriedKey(EncMsg *m, SessionKey *key)
{
    u16 type = 0, keyLen = 0, ivLen = 0;
    u8 keyBytes[BLOWFISH_MAX_KEY_LEN], ivBytes[SESSION_KEY_IV_LEN];
    if (readRequestUINT16("kmType", &type, &m->cur, &m->avail) ||
        readRequestUINT16("kmSize", &keyLen, &m->cur, &m->avail))
        return 1;
    if (keyLen < BLOWFISH_MIN_KEY_LEN || keyLen > BLOWFISH_MAX_KEY_LEN) {
        logMessage(0, "restore request invalid (key of (%u) bytes)", keyLen);
        return 1;
    }
    if (readRequestBytes("kmKey", keyBytes, keyLen, &m->cur, &m->avail) ||
        readRequestUINT16("kmIvSize", &ivLen, &m->cur, &m->avail))
        return 1;
    if (ivLen != SESSION_KEY_IV_LEN) {
        logMessage(0, "restore request invalid (IV of (%u) bytes)", ivLen);
        return 1;
    }
    if (readRequestBytes("kmIv", ivBytes, ivLen, &m->cur, &m->avail))
        return 1;
    u8 *k = (u8 *)allocInstance(keyLen, "kmKey");
    u8 *iv = (u8 *)allocInstance(ivLen, "kmIv");
    if (!k || !iv) {
        free(k);
        free(iv);
        return 1;
    }
    memcpy(k, keyBytes, keyLen);
    memcpy(iv, ivBytes, ivLen);
    OPENSSL_cleanse(keyBytes, sizeof keyBytes);
    if (key->key) {
        OPENSSL_cleanse(key->key, key->keyLen);
        free(key->key);
    }
    free(key->iv);
    key->keyType = type;
    key->key = k;
    key->keyLen = keyLen;
    key->iv = iv;
    key->ivLen = ivLen;
    return 0;
}

int readRestoreRequest(EncMsg *m, RestoreRequest *req, SessionKey *key)
{
    u64 partitionSize = 0;
    u8 isKeyNeeded = 0;
    logDebug(1, "reading restore request");
    if (encMsgReadUINT32(m, "safeSetID", &req->safeSetID) ||
        encMsgReadUINT32(m, "incrementalID", &req->incrementalID) ||
        encMsgReadUINT32(m, "partitionType", &req->partitionType) ||
        readStringField(m, "toBUDevice", &req->toBUDevice) ||
        readStringField(m, "fromBUDevice", &req->fromBUDevice) ||
        readStringField(m, "timeBackupString", &req->timeBackupString) ||
        encMsgReadUINT32(m, "blockSize", &req->blockSize) ||
        encMsgReadUINT64(m, "partitionSize", &partitionSize) ||
        encMsgReadUINT32(m, "dirtyBlocks", &req->dirtyBlocks) ||
        encMsgReadUINT32(m, "blocksPerRequest", &req->blocksPerRequest) ||
        encMsgReadUINT32(m, "encrypt", &req->encrypt) || encMsgReadBoolean(m, "checkFS", &req->checkFS) ||
        encMsgReadBoolean(m, "resizeFS", &req->resizeFS) || encMsgReadBoolean(m, "isKeyNeeded", &isKeyNeeded))
        return readFailed();
    req->partitionSize = (u32)partitionSize;
    if (isKeyNeeded) {
        if (!key) {
            logMessage(0, "restore request carries a key but there is no session key to take it");
            return readFailed();
        }
        if (readCarriedKey(m, key))
            return readFailed();
    }
    if (!encMsgAtEnd(m)) {
        logMessage(0, "(%u) bytes of unexpected input found in server restore request", m->avail);
        logMessage(0, "error reading restore request from server");
        return 1;
    }
    return 0;
}
