/*
 * fake_tavrik: a scripted stand-in for the MySQL helper, for tests of the
 * helper's clients.  It takes its pipes from KV_PROT_FDR, KV_PROT_FDW and
 * KV_PROT_LOG like the real helper and runs the steps of the environment
 * variable FAKE_TAVRIK_SCRIPT, one a line, then exits 0.  What it reads is
 * appended to the file FAKE_TAVRIK_RECORD (when set), one line an item.
 * Several helpers of one client can follow scripts of their own: with
 * KV_OPT_USER_NAME set to U, FAKE_TAVRIK_SCRIPT_U and FAKE_TAVRIK_RECORD_U
 * come first when they are set.
 *
 * Steps (CODE is a helper code's name without HELPER_, e.g. READY, or a
 * number such as 0xedf9e8e7):
 *   send CODE          u32 on the answer pipe
 *   sendsplit CODE     the same in two writes of two bytes, 50 ms apart
 *   sendint N          i32 on the answer pipe
 *   sendstr TEXT       string (the rest of the line, possibly empty)
 *   sendfill N C       string of N bytes C
 *   sendlen N          a bare u32 length word (no bytes follow)
 *   sendraw TEXT       the bytes of TEXT, unframed
 *   expect CODE        read a u32 from the request pipe ("code:0x..."
 *                      recorded); any other value ends with status 3
 *   readstr            read a string ("str:TEXT" recorded)
 *   readint            read an i32 ("int:N" recorded)
 *   log LEVEL TEXT     a log record
 *   logcode CODE       a bare u32 on the log pipe
 *   sleep MS
 *   waitfile PATH      wait until the file PATH exists (checked every
 *                      10 ms); after 120 s ends with status 5
 *   recordenv          record every KV_ variable of its environment
 *                      ("env:NAME=VALUE", in the environment's order)
 *   recordfds          record every open descriptor ("fd:N", ascending),
 *                      leaving out the record file's own
 *   closeanswer        close the answer pipe
 *   exit N
 * A failed read or write ends it with status 2, but for a log record or
 * code the logger no longer reads (it has gone, as it does at QUIT): that
 * one is dropped, however soon the logger went.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include <sstream>
#include <string>

#include "runtime/fds.h"
#include "runtime/helperpipe.h"

extern char **environ;

namespace {

int fdR = -1, fdW = -1, fdLog = -1;
FILE *record = nullptr;

u32 codeOf(const std::string &word)
{
    static const struct {
        const char *name;
        u32 code;
    } codes[] = {{"READY", HELPER_READY},
                 {"END", HELPER_END},
                 {"QUIT", HELPER_QUIT},
                 {"LOCK", HELPER_LOCK},
                 {"GET_INSTANCE_XML", HELPER_GET_INSTANCE_XML},
                 {"QUERY", HELPER_QUERY},
                 {"ROW_COUNT", HELPER_ROW_COUNT},
                 {"GET_VARIABLE", HELPER_GET_VARIABLE},
                 {"FLUSH", HELPER_FLUSH}};
    for (auto &c : codes)
        if (word == c.name)
            return c.code;
    return (u32)strtoul(word.c_str(), nullptr, 0);
}

void note(const std::string &line)
{
    if (record != nullptr) {
        fprintf(record, "%s\n", line.c_str());
        fflush(record);
    }
}

void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

/* name_<user> when the user is named and that is set, else name. */
const char *perUser(const char *name)
{
    const char *user = getenv(KV_OPT_USER_NAME);
    if (user != nullptr && *user != '\0') {
        const char *v = getenv((std::string(name) + "_" + user).c_str());
        if (v != nullptr)
            return v;
    }
    return getenv(name);
}

int fdFromEnv(const char *name)
{
    const char *v = getenv(name);
    return v ? atoi(v) : -1;
}

/* 0 to go on, else the exit status. */
int step(const std::string &line)
{
    std::istringstream in(line);
    std::string op, arg;
    in >> op;
    std::string rest = line.size() > op.size() + 1 ? line.substr(op.size() + 1) : "";
    in >> arg;

    if (op.empty())
        return 0;
    if (op == "send")
        return pipeWriteUINT32(fdW, codeOf(arg)) ? 2 : 0;
    if (op == "sendsplit") {
        u32 be = htonl(codeOf(arg));
        if (pipeWriteAll(fdW, &be, 2) != 2)
            return 2;
        sleepMs(50);
        return pipeWriteAll(fdW, (char *)&be + 2, 2) == 2 ? 0 : 2;
    }
    if (op == "sendint")
        return pipeWriteINT32(fdW, (s32)strtol(arg.c_str(), nullptr, 0)) ? 2 : 0;
    if (op == "sendstr")
        return pipeWriteString(fdW, rest.c_str()) ? 2 : 0;
    if (op == "sendfill") {
        std::string c;
        in >> c;
        std::string s(strtoul(arg.c_str(), nullptr, 0), c.empty() ? 'x' : c[0]);
        return pipeWriteString(fdW, s.c_str()) ? 2 : 0;
    }
    if (op == "sendlen")
        return pipeWriteUINT32(fdW, (u32)strtoul(arg.c_str(), nullptr, 0)) ? 2 : 0;
    if (op == "sendraw")
        return pipeWriteAll(fdW, rest.data(), rest.size()) == (ssize_t)rest.size() ? 0 : 2;
    if (op == "expect") {
        u32 code;
        if (pipeReadUINT32(fdR, &code))
            return 2;
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08x", code);
        note(std::string("code:") + hex);
        return code == codeOf(arg) ? 0 : 3;
    }
    if (op == "readstr") {
        char *s;
        if (pipeReadString(fdR, &s))
            return 2;
        note(std::string("str:") + s);
        free(s);
        return 0;
    }
    if (op == "readint") {
        s32 v;
        if (pipeReadINT32(fdR, &v))
            return 2;
        note("int:" + std::to_string(v));
        return 0;
    }
    if (op == "log") {
        std::string text = rest.size() > arg.size() + 1 ? rest.substr(arg.size() + 1) : "";
        errno = 0;
        if (pipeWriteUINT32(fdLog, HELPER_READY) || pipeWriteUINT32(fdLog, codeOf(arg)) ||
            pipeWriteString(fdLog, text.c_str()))
            return errno == EPIPE ? 0 : 2;
        return 0;
    }
    if (op == "logcode") {
        errno = 0;
        return pipeWriteUINT32(fdLog, codeOf(arg)) && errno != EPIPE ? 2 : 0;
    }
    if (op == "sleep") {
        sleepMs(strtol(arg.c_str(), nullptr, 0));
        return 0;
    }
    if (op == "waitfile") {
        struct stat st;
        for (int i = 0; stat(arg.c_str(), &st) != 0; i++) {
            if (i >= 12000)
                return 5;
            sleepMs(10);
        }
        return 0;
    }
    if (op == "recordenv") {
        for (char **e = environ; *e != nullptr; e++)
            if (strncmp(*e, "KV_", 3) == 0)
                note(std::string("env:") + *e);
        return 0;
    }
    if (op == "recordfds") {
        std::vector<int> fds(256);
        int n = listOpenDescriptors(fds.data(), (u32)fds.size());
        if (n < 0 || n > (int)fds.size())
            return 2;
        for (int i = 0; i < n; i++)
            if (record == nullptr || fds[i] != fileno(record))
                note("fd:" + std::to_string(fds[i]));
        return 0;
    }
    if (op == "closeanswer") {
        close(fdW);
        fdW = -1;
        return 0;
    }
    if (op == "exit")
        exit(atoi(arg.c_str()));
    fprintf(stderr, "fake_tavrik: unknown step '%s'\n", op.c_str());
    return 4;
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    fdR = fdFromEnv(KV_PROT_FDR);
    fdW = fdFromEnv(KV_PROT_FDW);
    fdLog = fdFromEnv(KV_PROT_LOG);
    const char *recordPath = perUser("FAKE_TAVRIK_RECORD");
    if (recordPath != nullptr)
        record = fopen(recordPath, "a");
    const char *script = perUser("FAKE_TAVRIK_SCRIPT");
    std::istringstream lines(script ? script : "");
    std::string line;
    while (std::getline(lines, line)) {
        int status = step(line);
        if (status != 0)
            return status;
    }
    return 0;
}
