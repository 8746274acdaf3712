/*
 * Gives the unprivileged child a directory of its own below the safe directory, and in the child
 * fetches the server's block checksum file. fetchSumFile sends the request and expects
 * PROT_REQUEST_OK and then a header carrying the partition's block count and a per-stream maximum.
 * It then opens the sum file, and receiveStreams reads stream after stream into one buffer sized
 * from that maximum. Each stream is checked against its MD5 footer before its entries are added
 * through the sum file's writer. A complete fetch is closed; any failure abandons the file, and
 * only success is reported to the parent.
 */
#include "agent/engine/sumfetch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/conn/waits.h"
#include "agent/engine/backupchild.h"
#include "agent/engine/blockcodec.h"
#include "agent/engine/datachild.h"
#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* ---- the child's directory, made by the privileged process ---- */

int prepareChildDir(const AgentOptions *o, const char *childDir, const char *what)
{
    // The relative part is normalised before it is checked: "/./backup/" loses its leading slash,
    // its "./" and its trailing slash and becomes "backup".
    std::string rel = childDir;
    while (!rel.empty() && rel[0] == '/')
        rel.erase(0, 1);
    while (rel.compare(0, 2, "./") == 0)
        rel.erase(0, 2);
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    /* Inside the chroot ".." stops at its root, outside it does not. */
    bool escapes = rel == ".." || rel.compare(0, 3, "../") == 0 || rel.find("/../") != std::string::npos ||
                   (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0);
    // Empty or "." would name the safe directory itself, and any ".." component could leave it, so
    // "a/.." and "../b" are both refused.
    if (rel.empty() || rel == "." || escapes) {
        logMessage(0, "%s (%s) must be a directory below (%s)", what, childDir, o->safedir);
        return 1;
    }
    std::string path = std::string(o->safedir) + "/" + rel;
    // EEXIST is accepted so an existing directory is reused; the open below then refuses a plain
    // file, or a symbolic link as the last component.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        logErrno(0, errno, "error making the %s (%s)", what, path.c_str());
        return 1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "%s (%s) is not a directory", what, path.c_str());
        return 1;
    }
    int rc = 0;
    // Owner and mode are set through the descriptor just opened, so they reach that directory even
    // if the path changes meanwhile; when fchown fails, fchmod is not tried, and errno is
    // fchown's.
    if (fchown(fd, (uid_t)o->childuid, (gid_t)o->childgid) != 0 || fchmod(fd, 0700) != 0) {
        logErrno(0, errno, "error giving the %s (%s) to %d:%d", what, path.c_str(), (int)o->childuid,
                 (int)o->childgid);
        rc = 1;
    }
    // The descriptor is closed on both outcomes; rc carries the result.
    close(fd);
    return rc;
}

int prepareChildSumFileDir(const AgentOptions *o)
{
    return prepareChildDir(o, o->childsumfiledir, "checksum directory");
}

/* ---- the fetch, in the child ---- */

/* The header's two values, and nothing more. */
static int readSumHeader(EncMsg *m, u64 *total, u32 *max)
{
    // The payload is exactly twelve bytes: a big-endian u64 total, then a big-endian u32 maximum;
    // any byte left over is refused below.
    if (m->avail < 8) {
        logMessage(0, "totalFSBlocks not found in (PROT_RESTORE_SUMFILE_HEADER) ran out of input");
        return 1;
    }
    getUINT64BE(m->cur, total);
    m->cur += 8;
    m->avail -= 8;
    if (m->avail < 4) {
        logMessage(0, "maxBlockSumsPerStream not found in (PROT_RESTORE_SUMFILE_HEADER) ran out of input");
        return 1;
    }
    *max = getUINT32BE(m->cur);
    m->cur += 4;
    m->avail -= 4;
    if (m->avail) {
        logMessage(0, "(%u) bytes of unexpected input found from server in encrypted message", m->avail);
        return 1;
    }
    /* The file holds a u32 number of blocks, and a stream must fit the
     * buffer sized from the max. */
    if (*total > UINT32_MAX) {
        logMessage(0, "partition of (%llu) blocks is too large for a sum file", (unsigned long long)*total);
        return 1;
    }
    if (*max > SUMFILE_MAX_SUMS_PER_STREAM) {
        logMessage(0, "maxBlockSumsPerStream (%u) is above the limit (%u)", *max, SUMFILE_MAX_SUMS_PER_STREAM);
        return 1;
    }
    return 0;
}

/* One stream after its header code.  *good tells whether its MD5 matched
 * (the entries are then in the file). */
static int receiveStream(AgentBUChildProp *c, u8 *buf, u32 max, u32 *written, int *good)
{
    const int sock = c->sockRead;
    u32 n = 0;
    if (netSafeReadUINT32(sock, &n)) {
        logMessage(0, "error reading from host");
        return 1;
    }
    logDebug(3, "reading %u block sums in pipeline", n);
    if (n > max) {
        logMessage(0, "block sum stream of (%u) entries exceeds maxBlockSumsPerStream (%u)", n, max);
        return 1;
    }
    // n is at most max, so bytes never exceeds the buffer allocated from max in fetchSumFile.
    const u32 bytes = n * SUMFILE_WIRE_ENTRY;
    if (netSafeRead(sock, buf, bytes)) {
        logMessage(0, "error reading from host");
        return 1;
    }
    u8 md5[BLOCK_MD5_LEN], sent[BLOCK_MD5_LEN];
    // The MD5 covers the raw wire bytes, before any entry is parsed, so the footer vouches for
    // exactly what was read.
    if (computeBlockMD5(buf, bytes, md5))
        return 1;
    u32 footer = 0;
    if (netSafeReadUINT32(sock, &footer)) {
        logMessage(0, "error reading from host");
        return 1;
    }
    if (footer != PROT_RESTORE_SUMFILE_STREAM_FOOTER) {
        logMessage(0, "unrecognized response from server expected (PROT_RESTORE_SUMFILE_STREAM_FOOTER)");
        return 1;
    }
    if (netSafeRead(sock, sent, sizeof sent)) {
        logMessage(0, "error rrading block sum pipeline md5sum");
        return 1;
    }
    *good = memcmp(md5, sent, sizeof md5) == 0;
    if (!*good)
        return 0;
    // The acknowledgement goes out before the entries are written, so a write failure after it
    // still fails the whole fetch with 1.
    if (sendCode(c->sockWrite, PROT_RESTORE_SUMFILE_STREAM_OK)) {
        logMessage(0, "error sending (PROT_RESTORE_SUMFILE_STREAM_OK) to host");
        return 1;
    }
    for (u32 i = 0; i < n; i++) {
        BlockSum e;
        // Each entry on the wire is a big-endian u32 block number followed by its MD5 at offset 4,
        // entries lying SUMFILE_WIRE_ENTRY bytes apart.
        const u8 *p = buf + (size_t)i * SUMFILE_WIRE_ENTRY;
        e.blockNum = getUINT32BE(p);
        memcpy(e.md5Sum, p + 4, sizeof e.md5Sum);
        if (addBS(&e, c->sumFile.writer)) {
            logMessage(0, "error writing block sum to file");
            return 1;
        }
        (*written)++;
    }
    return 0;
}

/*
 * The streams up to PROT_RESTORE_SUMFILE_RESPONSE: 0 when they all came.
 * A corrupt stream is asked for again, at most SUMFILE_MAX_RESENDS times
 * in a row: a server that keeps sending a broken stream ends the fetch
 * (and the backup) instead of holding it forever.
 */
static int receiveStreams(AgentBUChildProp *c, u8 *buf, u32 max)
{
    u32 written = 0;
    // written counts entries across all streams and is only logged at the end; resends counts
    // corrupt streams in a row and is cleared by the next good one.
    u32 resends = 0;
    for (;;) {
        u32 code = 0;
        if (waitForHost(c->sockRead))
            return 1;
        if (netSafeReadUINT32(c->sockRead, &code)) {
            logMessage(0, "error reading from host");
            return 1;
        }
        switch (code) {
        case PROT_RESTORE_SUMFILE_STREAM_HEADER: {
            int good = 0;
            if (receiveStream(c, buf, max, &written, &good))
                return 1;
            if (good) {
                resends = 0;
                break;
            }
            logMessage(1, "detected corrupt block sum stream requesting resend");
            // Taking the limit as 3, corrupt streams one to three each get a resend request, and
            // the fourth in a row returns 1 without one.
            if (++resends > SUMFILE_MAX_RESENDS) {
                logMessage(0, "block sum stream still corrupt after (%u) resends", SUMFILE_MAX_RESENDS);
                return 1;
            }
            if (sendCode(c->sockWrite, PROT_RESTORE_SUMFILE_STREAM_RESEND)) {
                logMessage(0, "error sending (PROT_RESTORE_SUMFILE_STREAM_RESEND) to host");
                return 1;
            }
            break;
        }
        case PROT_RESTORE_SUMFILE_RESPONSE:
            // Buffered entries reach the file only here; the file itself is closed later by
            // fetchSumFile.
            if (flushBSWriter(c->sumFile.writer)) {
                logMessage(0, "Error flushing Block Sum Writer");
                return 1;
            }
            logMessage(2, "done restoring block sum file (%u) block sums received", written);
            return 0;
        // The host's closing code ends the fetch with 1, so the partial file is abandoned.
        case PROT_ERROR_CLOSING:
            logDebug(0, "child (%d) got exit command from host, reason (error)", (int)getpid());
            return 1;
        default:
            logMessage(0, "unrecognized response 0x%X from server expected (PROT_RESTORE_SUMFILE_RESPONSE)", code);
            return 1;
        }
    }
}

/* Request, answer and header, then the streams into the checksum file. */
static int fetchSumFile(AgentBUChildProp *c)
{
    EncMsg *m = c->msg;
    encMsgClear(m);
    if (encMsgPutUINT32(m, PROT_RESTORE_SUMFILE_REQUEST) ||
        sendBackupChildMsg(c, "error sending (PROT_ENCRYPTED_MSG) to host"))
        return 1;
    logDebug(2, "sent encrypted (PROT_RESTORE_SUMFILE_REQUEST)");

    u32 code = 0;
    // Both replies arrive through the same message m, so the header is parsed from m after the
    // second wait.
    if (waitForReply(c->sockRead, m, &code))
        return 1;
    if (code != PROT_REQUEST_OK) {
        logMessage(0, "error unexpected response from server expected (PROT_REQUEST_OK)");
        return 1;
    }
    if (waitForReply(c->sockRead, m, &code))
        return 1;
    if (code != PROT_RESTORE_SUMFILE_HEADER) {
        logMessage(0, "error unexpected response from server expected (PROT_RESTORE_SUMFILE_HEADER)");
        return 1;
    }
    u64 total = 0;
    u32 max = 0;
    if (readSumHeader(m, &total, &max))
        return 1;
    // The cast keeps the value, since readSumHeader refused totals above UINT32_MAX.
    logMessage(2, "restoring block sums from server for partition with (%u) blocks", (u32)total);

    char name[SUM_FILE_PATH_MAX];
    if (!agentOptions || !c->request->buDevice || devicePathToName(c->request->buDevice, name, sizeof name))
        return 1;
    // A maximum of zero still allocates one entry's room; a stream of zero entries then reads no
    // bytes into it.
    u8 *buf = (u8 *)allocInstance((size_t)(max ? max : 1) * SUMFILE_WIRE_ENTRY, "BlockSum Buffer");
    if (!buf)
        return 1;
    if (openSumFileWrite(&c->sumFile, agentOptions->childsumfiledir, name, (u32)total)) {
        logMessage(0, "error opening sumfile");
        free(buf);
        return 1;
    }
    int rc = receiveStreams(c, buf, max);
    free(buf);
    /* Only a complete transfer is marked clean; a broken or incomplete
     * fetch is deleted, not left marked dirty, so that no one reads it
     * and the next fetch starts from nothing. */
    if (rc == 0 && closeSumFileWriter(&c->sumFile)) {
        logMessage(0, "error closing sumfile");
        rc = 1;
    }
    // This also abandons a file whose close failed, so a file left in place is always one closed
    // after a complete transfer.
    if (rc)
        abandonSumFileWrite(&c->sumFile);
    return rc;
}

int netRestoreSumFileCallBack(CodeEvent *, void *userData)
{
    AgentBUChildProp *c = (AgentBUChildProp *)userData;
    // The parent hears PROT_REQUEST_OK only after the file was received whole and closed; a
    // failure goes through backupChildFailed instead.
    if (fetchSumFile(c))
        return backupChildFailed(c, "restoring block sums from server failed closing connection");
    if (tellParent(c->pipes, PROT_REQUEST_OK))
        return 1;
    return 0;
}
