#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "agent/config/config.h"
#include "agent/machine/commandrelay.h"
#include "agent/proto/protocol.h"
#include "agent/requests/datarequest.h"
#include "agent/requests/service.h"
#include "runtime/buffer.h"
#include "runtime/compat.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

/* Servers above this protocol version send chunk headers and the final
 * marker; from the next one on sizes are u64. */
#define RUN_CMD_CHUNK_VERSION 0x0001000Au
#define RUN_CMD_SIZE64_VERSION 0x00010010u
#define RUN_CMD_END_OF_FILE 0xFFFFFFFFu
/* The network read time-out while files arrive. */
#define RUN_CMD_FILES_TIMEOUT 7200
/* deflate's largest ratio: no chunk inflates to more than this many times
 * its size (plus a little). */
#define INFLATE_MAX_RATIO 1032u

/* One run-command request: the command the server sent and the
 * temporary directory its files went into.  The directory and everything
 * in it are removed when the request ends; the record goes with it. */
struct RunCmdRequest {
    char *command;
    char *tmpPath;
};

static int newRunCmdRequest(RunCmdRequest **out)
{
    *out = (RunCmdRequest *)allocZeroedInstance(sizeof(RunCmdRequest), "RunCmdRequest");
    return *out ? 0 : 1;
}

static void freeRunCmdRequest(RunCmdRequest *r)
{
    if (!r)
        return;
    free(r->command);
    free(r->tmpPath);
    free(r);
}

/*
 * Opens name for writing (created or truncated) inside dirFd's directory,
 * making its parent directories (mode 0700).  Refused: an empty name or
 * component (an absolute name has one), ".", "..", a NUL inside the name,
 * and any symbolic link on the way.  -1 on failure (logged).
 */
static int createInDir(int dirFd, const char *name, u32 len, const char *dirPath)
{
    if (len == 0 || strlen(name) != len) {
        logMessage(0, "Refused file name (%s) in (%s)", name, dirPath);
        return -1;
    }
    std::string rest(name, len);
    /* The whole name is checked before anything is made. */
    for (size_t at = 0;;) {
        size_t slash = rest.find('/', at);
        std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty() || part == "." || part == "..") {
            logMessage(0, "Refused file name (%s) in (%s)", name, dirPath);
            return -1;
        }
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    int cur = compatDupCloexec(dirFd);
    if (cur < 0) {
        logErrno(0, errno, "Could not create directory %s", dirPath);
        return -1;
    }
    for (;;) {
        size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        if (slash == std::string::npos) {
            int fd = compatOpenAt(cur, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0)
                logErrno(0, errno, "Error while opening file for write (%s)(%s).", dirPath, name);
            close(cur);
            return fd;
        }
        if (compatMkdirAt(cur, part.c_str(), 0700) != 0 && errno != EEXIST) {
            logErrno(0, errno, "Could not create directory %s", part.c_str());
            close(cur);
            return -1;
        }
        int next = compatOpenAt(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        close(cur);
        if (next < 0) {
            logErrno(0, errno, "Could not create directory %s", part.c_str());
            return -1;
        }
        cur = next;
        rest.erase(0, slash + 1);
    }
}

/* One chunk message of a file of size bytes, written bytes in. */
static int readChunk(EncMsg *m, int sock, int fd, const char *name, u64 size, u64 *written, bool newer)
{
    logDebug(7, "top of chunk loop");
    if (readEncMsgFromSocket(m, sock)) {
        logMessage(0, "Error while reading from FD.");
        return 1;
    }
    u32 raw, unz = 0;
    u8 compressed = 0;
    if (encMsgReadUINT32(m, "rawChunkSize", &raw))
        return 1;
    if (newer && (encMsgReadBoolean(m, "isCompressed", &compressed) || encMsgReadUINT32(m, "unzChunkSize", &unz)))
        return 1;
    if (newer && raw == RUN_CMD_END_OF_FILE) {
        logMessage(0, "Recived EOF and only recived (%llu) of (%llu) bytes.", (unsigned long long)*written,
                   (unsigned long long)size);
        return 1;
    }
    if (raw != m->avail) {
        logMessage(0, raw < m->avail ? "Error with protocol, we have left over message."
                                     : "Chunk of (%u) bytes is longer than its message.",
                   raw);
        return 1;
    }
    const u64 left = size - *written;
    const u32 out = compressed ? unz : raw;
    if (out > left) {
        logMessage(0, "Recived (%llu) bytes more than file size of (%llu).",
                   (unsigned long long)(*written + out - size), (unsigned long long)size);
        return 1;
    }
    const u8 *bytes = m->cur;
    u8 *inflated = nullptr;
    if (compressed) {
        if ((u64)unz > (u64)raw * INFLATE_MAX_RATIO + 64) {
            logMessage(0, "Chunk of (%u) bytes cannot inflate to (%u) bytes.", raw, unz);
            return 1;
        }
        inflated = (u8 *)allocInstance(unz ? unz : 1, "unzChunk");
        if (!inflated) {
            logMessage(0, "Could not allocate memory for unzChunk (%u).", unz);
            return 1;
        }
        uLongf got = unz;
        int z = uncompress(inflated, &got, bytes, raw);
        const char *why = z == Z_MEM_ERROR   ? "Compression memeory error while uncompressing chunk."
                          : z == Z_BUF_ERROR ? "Chunk output buffer too small."
                          : z != Z_OK        ? "Unknown error occured while uncompressing chunk."
                          : got != unz       ? "Chunk inflated to fewer bytes than announced."
                                             : nullptr;
        if (why) {
            logMessage(0, "%s", why);
            free(inflated);
            return 1;
        }
        bytes = inflated;
    }
    int rc = 0;
    if (writeAll(fd, bytes, out) != (ssize_t)out) {
        logErrno(0, errno, "Error while writing (%u) bytes to (%s) at (%llu)", out, name,
                 (unsigned long long)*written);
        rc = 1;
    } else {
        *written += out;
        logDebug(7, "wrote (%llu) of (%llu)", (unsigned long long)*written, (unsigned long long)size);
    }
    free(inflated);
    return rc;
}

/* One file: its header message, chunks and final marker. */
static int readFile(EncMsg *m, int sock, int dirFd, u32 version)
{
    const bool newer = version > RUN_CMD_CHUNK_VERSION;
    char *name = nullptr;
    u32 len = 0;
    u64 size = 0;
    if (readEncMsgFromSocket(m, sock)) {
        logMessage(0, "Error while reading from FD.");
        return 1;
    }
    if (encMsgReadStringLen(m, "FileName", &name, &len))
        return 1;
    int rc = 1;
    if (version < RUN_CMD_SIZE64_VERSION) {
        u32 size32;
        if (encMsgReadUINT32(m, "FileSize32", &size32) == 0) {
            size = size32;
            rc = 0;
        }
    } else {
        rc = encMsgReadUINT64(m, "FileSize64", &size);
    }
    int fd = rc ? -1 : createInDir(dirFd, name, len, ".");
    if (fd < 0) {
        free(name);
        return 1;
    }
    u64 written = 0;
    while (rc == 0 && written < size)
        rc = readChunk(m, sock, fd, name, size, &written, newer);
    if (rc == 0 && newer) {
        u32 final = 0;
        if (readEncMsgFromSocket(m, sock)) {
            logMessage(0, "Error while reading from FD.");
            rc = 1;
        } else if (encMsgReadUINT32(m, "finalchunkSize", &final)) {
            rc = 1;
        } else if (final != RUN_CMD_END_OF_FILE || !encMsgAtEnd(m)) {
            logMessage(0, "Recived (%u) bytes more than file size of (%llu).", final, (unsigned long long)size);
            rc = 1;
        }
    }
    if (close(fd) != 0) {
        logErrno(0, errno, "Error while closing file (%s)(%s).", ".", name);
        rc = 1;
    }
    free(name);
    return rc;
}

int readFiles(EncMsg *m, int sock, int dirFd, u32 remoteVersion)
{
    logDebug(0, "Reading file count");
    u32 count;
    if (encMsgReadUINT32(m, "fileCount", &count))
        return 1;
    for (u32 i = 0; i < count; i++)
        if (readFile(m, sock, dirFd, remoteVersion))
            return 1;
    return 0;
}

/* Everything after the answer: the files, the command, its run. */
static int runCommandRequest(AgentProp *p, EncMsg *m, RunCmdRequest *r)
{
    const char *dir = r->tmpPath;
    encMsgClear(m);
    if (encMsgPutUINT32(m, PROT_RUN_CMD_RESPONSE) || encMsgPutString(m, agentOptions->libdir) ||
        encMsgPutString(m, dir) || sendEncMsg(m, p->sockWrite))
        return 1;
    if (chdir(dir) != 0) {
        logErrno(0, errno, "Error while chdir to (%s).", dir);
        return 1;
    }
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        logErrno(0, errno, "Error while chdir to (%s).", dir);
        return 1;
    }
    int rc = readEncMsgFromSocket(m, p->sockRead) || encMsgExpectCode(m, PROT_RUN_CMD_FILES);
    if (!rc) {
        const int before = getNetTimeout();
        setNetTimeout(RUN_CMD_FILES_TIMEOUT);
        rc = readFiles(m, p->sockRead, dirFd, p->remoteVersion);
        setNetTimeout(before);
    }
    close(dirFd);
    if (rc || readEncMsgFromSocket(m, p->sockRead) || encMsgReadPath(m, "command", &r->command))
        return 1;
    const char *oldPath = getenv("PATH");
    std::string path = std::string(agentOptions->libdir) + (oldPath ? std::string(":") + oldPath : std::string());
    const char *const env[] = {"PATH", path.c_str(), nullptr};
    rc = runAndRelayCommand(r->command, p, env);
    if (rc)
        logMessage(0, "Error while executing command");
    return rc;
}

int runCmdRequestParent(CodeEvent *ev, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    ev->reader->done = 1;
    if (takeSocketFromNetChild(p))
        return 1;
    RunCmdRequest *r = nullptr;
    std::string tmpl = std::string(agentOptions->cachedir) + "/kelvane-run-cmd.XXXXXX";
    int rc = 1;
    if (newRunCmdRequest(&r)) {
        logMessage(0, "Error wile allocating mmeory for tmp Path.");
    } else if (tmpl.size() >= MAX_PATH_LENGTH) {
        logMessage(0, "Error while making tmpPath");
    } else if (!mkdtemp(&tmpl[0])) {
        logErrno(0, errno, "Could not create temp dir %s", tmpl.c_str());
    } else {
        if (!(r->tmpPath = strdup(tmpl.c_str()))) {
            logMessage(0, "Error wile allocating mmeory for tmp Path.");
        } else {
            logMessage(2, "Run command request accepted.");
            setProcTitle("%s", "[command]");
            rc = runCommandRequest(p, m, r);
        }
        /* The uploads and whatever the command left there go with the
         * request, whichever way it ended, before the server hears of
         * the end; a mount the command left there stays, with all under
         * it. */
        if (chdir("/") != 0)
            logErrno(0, errno, "Error while chdir to (%s).", "/");
        removeTree(tmpl.c_str());
    }
    freeRunCmdRequest(r);
    return sendEncCode(p, m, rc ? PROT_ERROR_CLOSING : PROT_FIN_CLOSING) || rc;
}
