/*
 * Waits on up to CODE_READER_MAX_FDS descriptors, sockets or pipes, and passes each 32-bit code
 * read from a ready one to a handler registered for that descriptor. Callers build a CodeReader,
 * add descriptors, register per-code or default handlers, and may enable decryption. They then
 * call readCodes, which loops until done is set, a read or handler fails, signalFlag is set, or a
 * timeout occurs with no handler. A PROT_ENCRYPTED_MSG code with no plain handler is followed by
 * an encrypted message, which is decrypted and dispatched by its inner code to the encrypted
 * handlers. setCodeReaderTimeout picks one of three modes: no timeout, a period restarted on every
 * wait, or a deadline renewed only after the timeout handler runs.
 */
#include "agent/proto/codereader.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include "agent/proto/protocol.h"
#include "runtime/buffer.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/net.h"

// Of the type a signal handler may write; readCodes checks it before and after each poll.
volatile sig_atomic_t signalFlag = 0;

int newCodeReader(CodeReader **out)
{
    *out = (CodeReader *)allocZeroedInstance(sizeof(CodeReader), "CodeReader");
    return *out ? 0 : 1;
}

int freeCodeReader(CodeReader *reader)
{
    if (!reader)
        return 1;
    // Frees each entry and its decryption message; the descriptors themselves are not closed.
    for (int i = 0; i < reader->numFds; i++) {
        CodeReaderFd *e = reader->fds[i];
        if (e->encMsg) {
            freeEncMsg(e->encMsg);
            free(e->encMsg);
        }
        free(e);
    }
    free(reader);
    return 0;
}

void setCodeReaderTimeout(CodeReader *reader, int mode, int seconds, int microseconds,
                          CodeReaderTimeoutFunc handler)
{
    // Only stored here; readCodes converts the values when it starts, so a change takes effect on
    // its next call.
    reader->timeoutMode = mode;
    reader->timeoutSec = seconds;
    reader->timeoutUsec = microseconds;
    reader->timeoutHandler = handler;
}

void setCodeReaderUserData(CodeReader *reader, void *userData)
{
    reader->userData = userData;
}

int addCodeReaderFd(CodeReader *reader, int fd, int type, CodeReaderFd **out)
{
    if (out)
        *out = nullptr;
    // The fixed array caps the entries; past CODE_READER_MAX_FDS nothing is added and *out stays
    // null.
    if (reader->numFds >= CODE_READER_MAX_FDS) {
        logMessage(0, "Code reader has reached maximum file descriptors");
        return 1;
    }
    CodeReaderFd *e = (CodeReaderFd *)allocZeroedInstance(sizeof(CodeReaderFd), "CodeReaderFd");
    if (!e)
        return 1;
    e->fd = fd;
    e->type = type;
    reader->fds[reader->numFds++] = e;
    if (fd > reader->maxFd)
        reader->maxFd = fd;
    if (out)
        *out = e;
    return 0;
}

void setDefaultCodeHandler(CodeReaderFd *entry, CodeHandleFunc func)
{
    entry->defaultHandler = func;
}

void setDefaultEncCodeHandler(CodeReaderFd *entry, EncCodeHandleFunc func)
{
    entry->defaultEncHandler = func;
}

int addCodeHandler(CodeReaderFd *entry, u32 code, CodeHandleFunc func)
{
    if (entry->numHandlers >= CODE_READER_MAX_HANDLERS) {
        logMessage(0, "Code reader file descriptor has reached maximum code handlers");
        return 1;
    }
    // Duplicates are not rejected; findCodeHandleFunc returns the first one registered for a code.
    entry->handlers[entry->numHandlers].code = code;
    entry->handlers[entry->numHandlers].func = func;
    entry->numHandlers++;
    return 0;
}

int addEncCodeHandler(CodeReaderFd *entry, u32 code, EncCodeHandleFunc func)
{
    if (entry->numEncHandlers >= CODE_READER_MAX_HANDLERS) {
        logMessage(0, "Code reader file descriptor has reached maximum encrypted code handlers");
        return 1;
    }
    entry->encHandlers[entry->numEncHandlers].code = code;
    entry->encHandlers[entry->numEncHandlers].func = func;
    entry->numEncHandlers++;
    return 0;
}

int removeCodeHandler(CodeReaderFd *entry, u32 code)
{
    // Compacts the array in place, keeping the order of the others and removing every handler with
    // that code; it returns 0 even when none matched.
    int kept = 0;
    for (int i = 0; i < entry->numHandlers; i++)
        if (entry->handlers[i].code != code)
            entry->handlers[kept++] = entry->handlers[i];
    entry->numHandlers = kept;
    return 0;
}

int enableCodeReaderEncryption(CodeReaderFd *entry, SessionKey *key, EVP_CIPHER_CTX *ctx)
{
    // Enabling twice is refused, so the existing EncMsg is never replaced.
    if (entry->encMsg) {
        logMessage(0, "Encryption is already enabled for code reader");
        return 1;
    }
    return newEncMsg(&entry->encMsg, key, ctx);
}

CodeReaderFd *findCodeReaderFd(CodeReader *reader, int fd)
{
    for (int i = 0; i < reader->numFds; i++)
        if (reader->fds[i]->fd == fd)
            return reader->fds[i];
    return nullptr;
}

CodeHandleFunc findCodeHandleFunc(CodeReaderFd *entry, u32 code)
{
    for (int i = 0; i < entry->numHandlers; i++)
        if (entry->handlers[i].code == code)
            return entry->handlers[i].func;
    return nullptr;
}

EncCodeHandleFunc findEncCodeHandleFunc(CodeReaderFd *entry, u32 code)
{
    logDebug(6, "finding encrypted code (%x)", code);
    for (int i = 0; i < entry->numEncHandlers; i++) {
        logDebug(6, "found code (%x)", entry->encHandlers[i].code);
        if (entry->encHandlers[i].code == code)
            return entry->encHandlers[i].func;
    }
    return nullptr;
}

int codeReaderReadCode(CodeReaderFd *entry, u32 *code)
{
    switch (entry->type) {
    case CODE_READER_SOCKET:
        // Sockets and pipes use different read functions; an unknown type fails the read.
        return netSafeReadUINT32(entry->fd, code);
    case CODE_READER_PIPE:
        return readCode(entry->fd, code);
    default:
        return 1;
    }
}

int codeReaderReadMessage(CodeReaderFd *entry, void *buf, u32 max, u32 *len)
{
    switch (entry->type) {
    case CODE_READER_SOCKET:
        return netSafeReadMessage(entry->fd, buf, max, len);
    case CODE_READER_PIPE:
        return readMessage(entry->fd, buf, max, len);
    default:
        return 1;
    }
}

/* Reads, decrypts and dispatches the encrypted message that follows
 * PROT_ENCRYPTED_MSG on the entry. */
static int dispatchEncrypted(CodeReader *reader, CodeReaderFd *e, CodeEvent *ev)
{
    logDebug(6, "received encrypted message from fd (%d)", e->fd);
    EncMsg *m = e->encMsg;
    if (!m) {
        logMessage(0, "Unable to handle encrypted messages");
        return 1;
    }
    // The encrypted body, at most ENC_MSG_MAX bytes, is read into the message's own buffer before
    // decryption.
    if (codeReaderReadMessage(e, m->encMsgBuf, ENC_MSG_MAX, &m->encLen)) {
        logMessage(0, "error reading from file descriptor");
        return 1;
    }
    if (decryptEncMsg(m))
        return 1;
    u32 inner;
    // The first field of the decrypted message is the inner code that selects the handler; the
    // handler reads the rest from m.
    if (encMsgReadUINT32(m, "enc code", &inner))
        return 1;
    // The event reports the inner code, not PROT_ENCRYPTED_MSG.
    ev->code = inner;
    EncCodeHandleFunc f = findEncCodeHandleFunc(e, inner);
    if (!f)
        f = e->defaultEncHandler;
    if (!f) {
        logMessage(0, "Unable to handle encrypted code (0x%.8x)", inner);
        return 1;
    }
    logDebug(6, "calling encrypted message handler for fd (%d) code (0x%.8x)", e->fd, inner);
    // Any non-zero handler result becomes 1 and ends readCodes.
    return f(ev, m, reader->userData) ? 1 : 0;
}

/* Reads one code from a ready entry and dispatches it. */
static int serveEntry(CodeReader *reader, CodeReaderFd *e)
{
    logDebug(6, "received a message from fd (%d)", e->fd);
    u32 code;
    if (codeReaderReadCode(e, &code)) {
        logMessage(0, "error reading from file descriptor");
        return 1;
    }
    // The event is built on the stack for this one dispatch.
    CodeEvent ev = {e->fd, code, reader, e};
    CodeHandleFunc f = findCodeHandleFunc(e, code);
    // A plain handler registered for PROT_ENCRYPTED_MSG takes precedence over decryption; the
    // default plain handler never sees that code.
    if (!f && code == PROT_ENCRYPTED_MSG)
        return dispatchEncrypted(reader, e, &ev);
    if (!f)
        f = e->defaultHandler;
    if (!f) {
        logMessage(0, "Unable to handle code (0x%.8x)", code);
        return 1;
    }
    logDebug(6, "calling handler for fd (%d) code (0x%.8x)", e->fd, code);
    return f(&ev, reader->userData) ? 1 : 0;
}

/* What is left of the milliseconds until deadline on the monotonic clock,
 * for one poll(): zero once it has passed, at most INT_MAX. */
static int millisUntil(long long deadline)
{
    // Example: deadline 5000 and now 4200 give 800; now 5300 gives 0, so poll returns at once.
    long long left = deadline - monotonicMillis();
    if (left < 0)
        left = 0;
    return left > INT_MAX ? INT_MAX : (int)left;
}

static int interrupted(void)
{
    if (signalFlag) {
        logMessage(0, "Backup agent interrupted by signal");
        return 1;
    }
    return 0;
}

int readCodes(CodeReader *reader)
{
    const int mode = reader->timeoutMode;
    long long periodMillis = 0;
    if (mode != CODE_READER_TIMEOUT_NONE) {
        long long usec = reader->timeoutUsec < 0 ? 0 : reader->timeoutUsec;
        long long sec = (reader->timeoutSec < 0 ? 0 : reader->timeoutSec) + usec / 1000000;
        /* poll() counts milliseconds: a part of one counts as a whole one. */
        periodMillis = sec * 1000 + (usec % 1000000 + 999) / 1000;
    }
    // In mode NONE periodMillis is 0 and the deadline is never used.
    long long deadline = monotonicMillis() + periodMillis;

    for (;;) {
        if (interrupted())
            return 1;
        // pfds is rebuilt on each round, so a descriptor added by a handler is polled from the
        // next round on.
        const int n = reader->numFds;
        struct pollfd pfds[CODE_READER_MAX_FDS];
        for (int i = 0; i < n; i++) {
            pfds[i].fd = reader->fds[i]->fd;
            pfds[i].events = POLLIN;
            pfds[i].revents = 0;
        }
        // -1 waits without limit (mode NONE); EACH_WAIT gives every poll the full period; the
        // deadline mode gives what is left of it.
        int wait = -1;
        if (mode == CODE_READER_TIMEOUT_EACH_WAIT)
            wait = periodMillis > INT_MAX ? INT_MAX : (int)periodMillis;
        else if (mode != CODE_READER_TIMEOUT_NONE)
            wait = millisUntil(deadline);
        int rc = poll(pfds, (nfds_t)n, wait);
        // Checked again after poll so that a signal during the wait ends the loop before any code
        // is read.
        if (interrupted())
            return 1;
        if (rc < 0) {
            // An interrupted poll without signalFlag set retries; in deadline mode the wait
            // shrinks to what is left.
            if (errno == EINTR)
                continue;
            logErrno(0, errno, "select waiting for input from host failed");
            return 1;
        }
        // With no handler a timeout ends readCodes with 1; a handler that returns 0 keeps reading
        // with a fresh deadline.
        if (rc == 0) {
            if (!reader->timeoutHandler) {
                logMessage(0, "timeout after (%d) seconds waiting for response from file descriptor",
                           reader->timeoutSec);
                return 1;
            }
            if (reader->timeoutHandler(reader, reader->userData))
                return 1;
            deadline = monotonicMillis() + periodMillis;
        } else {
            logDebug(6, "(%d) file descriptors active after select", rc);
            for (int i = 0; i < n; i++) {
                // Every ready descriptor is served in index order in the same round, one code
                // each.
                if (pfds[i].revents == 0)
                    continue;
                // POLLNVAL means the descriptor is not open; it ends the loop.
                if (pfds[i].revents & POLLNVAL) {
                    logErrno(0, EBADF, "select waiting for input from host failed");
                    return 1;
                }
                // A failing read or handler ends readCodes at once; later descriptors are not
                // served this round.
                if (serveEntry(reader, reader->fds[i]))
                    return 1;
            }
        }
        // done is checked only after a whole round, so later ready descriptors are still served
        // after a handler sets it.
        if (reader->done)
            return 0;
    }
}
