#include "agent/machine/commandrelay.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "agent/proto/protocol.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

RelaySettings relaySettings = {10};

bool notErrorLine(const char *line)
{
    return !line || line[0] != '!';
}

bool notWarningLine(const char *line)
{
    return !line || line[0] != '>';
}

/* One line of output: logged and answered as the header says.  1 when a
 * send fails. */
static int relayLine(const char *line, AgentProp *prop, bool newer)
{
    int percent = 0;
    if (sscanf(line, "Percent done: %d", &percent) == 1) {
        if (newer && percent > 0) {
            if (sendCode(prop->sockWrite, PROT_PERCENT_DONE) || sendCodeNoLogFlush(prop->sockWrite, (u32)percent))
                return 1;
            return 0;
        }
        if (!newer)
            logMessage(2, "%s", line);
        return sendCode(prop->sockWrite, PROT_WAIT);
    }
    int level = !notErrorLine(line) ? 0 : !notWarningLine(line) ? 1 : 2;
    logMessage(level, "%s", line);
    return sendCode(prop->sockWrite, PROT_WAIT);
}

/*
 * Relays the complete lines in pending (and, at the end of the output, the
 * rest), each at most RELAY_LINE_MAX - 1 bytes with its newline, as fgets
 * would cut them; what is left waits for more output.
 */
static int relayLines(std::string &pending, bool atEnd, AgentProp *prop, bool newer)
{
    const size_t piece = RELAY_LINE_MAX - 1;
    size_t start = 0;
    for (;;) {
        size_t left = pending.size() - start;
        if (!left)
            break;
        size_t nl = pending.find('\n', start);
        size_t len;
        if (nl != std::string::npos && nl - start + 1 <= piece)
            len = nl - start + 1;
        else if (left >= piece)
            len = piece;
        else if (atEnd)
            len = left;
        else
            break;
        std::string line = pending.substr(start, len);
        start += len;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (relayLine(line.c_str(), prop, newer)) {
            pending.erase(0, start);
            return 1;
        }
    }
    pending.erase(0, start);
    return 0;
}

/* Reads and relays the output on fd to its end; 0 at the end, 1 when the
 * output cannot be read or a send failed. */
static int relayOutput(int fd, const char *shown, AgentProp *prop, bool newer)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        struct timeval tv = {(time_t)relaySettings.waitSeconds, 0};
        int n = safeSelect(fd + 1, &r, nullptr, nullptr, &tv);
        if (n < 0 && waitInterrupted())
            return 1;
        if (n < 0) {
            logMessage(0, "Error while selecting command output: (%s)->(%d).", shown, errno);
            return 1;
        }
        if (n == 0) {
            if (sendCode(prop->sockWrite, PROT_WAIT))
                return 1;
            continue;
        }
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            logErrno(0, errno, "Error while reading command output: (%s)", shown);
            return 1;
        }
        if (got == 0)
            return relayLines(pending, true, prop, newer);
        pending.append(buf, (size_t)got);
        if (relayLines(pending, false, prop, newer))
            return 1;
    }
}

int runAndRelayProgram(char *const argv[], const char *shown, const char *const setEnv[], int flags,
                       AgentProp *prop)
{
    const bool newer = prop->remoteVersion > RELAY_PERCENT_VERSION;
    struct sigaction saved;
    setSigchldDefault(&saved);
    logMessage(2, "Executing: (%s).", shown);
    pid_t pid;
    FILE *out;
    /* A group of its own: what the command starts ends with it when it
     * has to be ended. */
    if (openCommandArgvEnv(argv, setEnv, flags | RUN_CLEAN | RUN_OWN_GROUP, &pid, &out)) {
        logMessage(0, "Error executing: (%s)->(%d).", shown, errno);
        restoreSigchld(&saved);
        return 1;
    }
    /* The pipe is read through its descriptor only: a stdio buffer would
     * hold lines that select() no longer sees. */
    int rc = relayOutput(fileno(out), shown, prop, newer);
    /* A command whose output can no longer be relayed still runs to its
     * end (its next write meets the closed pipe); one the agent must stop
     * for is ended with its group (SIGTERM, then SIGKILL). */
    int status = closeCommandArgv(pid, out);
    if (waitInterrupted()) {
        logMessage(0, "command (%s) ended: the agent is shutting down", shown);
        rc = 1;
    } else if (status == -1 || WIFSIGNALED(status)) {
        logMessage(0, "Retrieving return value for command (%s) failed.", shown);
        rc = 1;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        rc = 1;
    }
    restoreSigchld(&saved);
    return rc;
}

int runAndRelayCommand(const char *command, AgentProp *prop, const char *const setEnv[])
{
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)command, nullptr};
    return runAndRelayProgram(argv, command, setEnv, 0, prop);
}
