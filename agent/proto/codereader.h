/*
 * Code dispatch: the loop that drives every pipe and socket conversation.
 *
 * A CodeReader waits on its descriptors (poll(), so any descriptor number
 * will do), reads one protocol code from each one that is readable, in the
 * order the descriptors were added, and calls the handler registered for
 * that code on that descriptor.  On a descriptor with encryption enabled,
 * PROT_ENCRYPTED_MSG is followed by an encrypted message: the loop reads and
 * decrypts it and picks the handler by the payload's inner code; a message
 * that cannot be decrypted reaches no handler and ends the loop.
 *
 * Handlers register and remove handlers as the conversation moves on; a
 * change applies from the next code read.  A handler ends the loop
 * successfully by setting the reader's done flag (tested after each pass
 * over the ready descriptors and after the time-out handler), and with
 * failure by returning non-zero.
 *
 * Usage:
 *   CodeReader *r;  CodeReaderFd *e;
 *   newCodeReader(&r);
 *   setCodeReaderUserData(r, prop);
 *   setCodeReaderTimeout(r, CODE_READER_TIMEOUT_EACH_WAIT, 120, 0, onTimeout);
 *   addCodeReaderFd(r, pipes->parentRead, CODE_READER_PIPE, &e);
 *   addCodeHandler(e, PROT_FIN_CLOSING, onFin);      // onFin sets r->done
 *   setDefaultCodeHandler(e, onUnknown);
 *   ... later, from a handler: enableCodeReaderEncryption(ev->entry, key, ctx);
 *                              addEncCodeHandler(ev->entry, PROT_ECHO_REQUEST, onEcho);
 *   int rc = readCodes(r);
 *   freeCodeReader(r);
 *
 * Results: 0 success, 1 failure (logged where it happens).
 */
#ifndef AGENT_PROTO_CODEREADER_H
#define AGENT_PROTO_CODEREADER_H

#include <signal.h>

#include "agent/proto/encmsg.h"
#include "runtime/types.h"

/* The number of the last signal caught by the agent's handlers, 0 while
 * none was: readCodes stops when it is set ("Backup agent interrupted by
 * signal"), and so does the daemon's accept loop. */
extern volatile sig_atomic_t signalFlag;

#define CODE_READER_MAX_FDS 99
#define CODE_READER_MAX_HANDLERS 99

/* Descriptor types. */
#define CODE_READER_PIPE 1
#define CODE_READER_SOCKET 2

/* Time-out modes: none; armed afresh before every wait; armed when
 * readCodes starts and again only after the time-out handler has run (any
 * other value). */
#define CODE_READER_TIMEOUT_NONE 0
#define CODE_READER_TIMEOUT_EACH_WAIT 1
#define CODE_READER_TIMEOUT_ONCE 2

struct CodeReader;
struct CodeReaderFd;

/* What a handler is told: the descriptor, the code (the inner code for an
 * encrypted message), the reader (for its done flag) and the descriptor's
 * entry (to register or remove handlers). */
struct CodeEvent {
    int fd;
    u32 code;
    CodeReader *reader;
    CodeReaderFd *entry;
};

/* 0 goes on; non-zero ends readCodes with failure. */
typedef int (*CodeHandleFunc)(CodeEvent *ev, void *userData);
/* m's cursor is just after the inner code. */
typedef int (*EncCodeHandleFunc)(CodeEvent *ev, EncMsg *m, void *userData);
typedef int (*CodeReaderTimeoutFunc)(CodeReader *reader, void *userData);

struct CodeHandler {
    u32 code;
    CodeHandleFunc func;
};

struct EncCodeHandler {
    u32 code;
    EncCodeHandleFunc func;
};

struct CodeReaderFd {
    int fd;
    int type;                            /* CODE_READER_PIPE or CODE_READER_SOCKET */
    EncMsg *encMsg;                      /* null until encryption is enabled; owned */
    CodeHandleFunc defaultHandler;       /* plain codes without a handler */
    EncCodeHandleFunc defaultEncHandler; /* inner codes without a handler */
    int numHandlers;
    CodeHandler handlers[CODE_READER_MAX_HANDLERS];
    int numEncHandlers;
    EncCodeHandler encHandlers[CODE_READER_MAX_HANDLERS];
};

struct CodeReader {
    int maxFd;          /* highest registered descriptor */
    int done;           /* set by a handler: readCodes ends with 0 */
    int timeoutMode;
    int timeoutSec;
    int timeoutUsec;
    void *userData;     /* passed to every handler */
    CodeReaderTimeoutFunc timeoutHandler;
    int numFds;
    CodeReaderFd *fds[CODE_READER_MAX_FDS];  /* owned */
};

int newCodeReader(CodeReader **out);
/* Frees the reader, its entries and their EncMsgs (wiped); 1 for null. */
int freeCodeReader(CodeReader *reader);
void setCodeReaderTimeout(CodeReader *reader, int mode, int seconds, int microseconds,
                          CodeReaderTimeoutFunc handler);
void setCodeReaderUserData(CodeReader *reader, void *userData);

/* Adds fd with no handlers; the entry is returned through out. */
int addCodeReaderFd(CodeReader *reader, int fd, int type, CodeReaderFd **out);
void setDefaultCodeHandler(CodeReaderFd *entry, CodeHandleFunc func);
void setDefaultEncCodeHandler(CodeReaderFd *entry, EncCodeHandleFunc func);
int addCodeHandler(CodeReaderFd *entry, u32 code, CodeHandleFunc func);
int addEncCodeHandler(CodeReaderFd *entry, u32 code, EncCodeHandleFunc func);
/* Removes every plain handler of code; the others keep their order. */
int removeCodeHandler(CodeReaderFd *entry, u32 code);
/* Gives the entry an EncMsg for key and ctx (neither owned). */
int enableCodeReaderEncryption(CodeReaderFd *entry, SessionKey *key, EVP_CIPHER_CTX *ctx);

/* Runs the loop: 0 when a handler set the done flag, else 1. */
int readCodes(CodeReader *reader);

/* The look-ups readCodes makes: first entry of fd, first handler of code. */
CodeReaderFd *findCodeReaderFd(CodeReader *reader, int fd);
CodeHandleFunc findCodeHandleFunc(CodeReaderFd *entry, u32 code);
EncCodeHandleFunc findEncCodeHandleFunc(CodeReaderFd *entry, u32 code);
/* A code, or a length-framed message, from the entry by its type. */
int codeReaderReadCode(CodeReaderFd *entry, u32 *code);
int codeReaderReadMessage(CodeReaderFd *entry, void *buf, u32 max, u32 *len);

#endif
