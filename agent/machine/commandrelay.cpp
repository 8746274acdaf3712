#include "agent/machine/commandrelay.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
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

/* One line of output (its newline kept): logged and answered as the
 * header says, or only logged once the server can no longer be told
 * (sending false).  1 when a send fails. */
static int relayLine(std::string line, AgentProp *prop, bool newer, bool sending)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    int percent = 0;
    if (sscanf(line.c_str(), "Percent done: %d", &percent) == 1) {
        if (sending && newer && percent > 0) {
            if (sendCode(prop->sockWrite, PROT_PERCENT_DONE) || sendCodeNoLogFlush(prop->sockWrite, (u32)percent))
                return 1;
            return 0;
        }
        if (!newer || !sending)
            logMessage(2, "%s", line.c_str());
        return sending ? sendCode(prop->sockWrite, PROT_WAIT) : 0;
    }
    int level = !notErrorLine(line.c_str()) ? 0 : !notWarningLine(line.c_str()) ? 1 : 2;
    logMessage(level, "%s", line.c_str());
    return sending ? sendCode(prop->sockWrite, PROT_WAIT) : 0;
}

/*
 * Reads and relays the command's output until it ends (runtime/process.h:
 * the grace after its exit, or its end).  0 at the end; 1 when the output
 * cannot be read, a stop ends it, or a send failed.  A command that must
 * run to its end (RUN_TO_END) is read to its end however the server is:
 * once a send has failed its lines are only logged.
 */
static int relayOutput(CommandWatch *w, const char *shown, AgentProp *prop, bool newer)
{
    const bool toEnd = (w->flags & RUN_TO_END) != 0;
    std::string pending;
    char buf[4096];
    bool sending = true;
    auto relay = [&](const std::string &line) {
        if (relayLine(line, prop, newer, sending) == 0)
            return 0;
        sending = false;
        return toEnd ? 0 : 1;
    };
    for (;;) {
        int state = awaitCommandOutput(w, relaySettings.waitSeconds * 1000);
        if (state == OUTPUT_STOPPED)
            return 1;
        if (state == OUTPUT_FAILED) {
            logMessage(0, "Error while selecting command output: (%s)->(%d).", shown, errno);
            return 1;
        }
        if (state == OUTPUT_NONE) {
            if (sending && sendCode(prop->sockWrite, PROT_WAIT)) {
                sending = false;
                if (!toEnd)
                    return 1;
            }
            continue;
        }
        ssize_t got = 0;
        if (state == OUTPUT_READY) {
            got = read(w->fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0) {
                logErrno(0, errno, "Error while reading command output: (%s)", shown);
                return 1;
            }
        }
        if (got == 0) {
            takeOutputLines(&pending, true, relay);
            return sending || toEnd ? 0 : 1;
        }
        pending.append(buf, (size_t)got);
        if (takeOutputLines(&pending, false, relay))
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
    flags |= RUN_CLEAN | RUN_OWN_GROUP;
    if (openCommandArgvEnv(argv, setEnv, flags, &pid, &out)) {
        logMessage(0, "Error executing: (%s)->(%d).", shown, errno);
        restoreSigchld(&saved);
        return 1;
    }
    /* The pipe is read through its descriptor only: a stdio buffer would
     * hold lines that poll() no longer sees. */
    CommandWatch w;
    watchCommandOutput(&w, pid, out, flags);
    int rc = relayOutput(&w, shown, prop, newer);
    /* A command whose output can no longer be relayed still runs to its
     * end (its next write meets the closed pipe); one the agent must stop
     * for is ended with its group (SIGTERM, then SIGKILL), unless it must
     * run to its end. */
    int status = closeCommandArgv(pid, out, flags);
    if (waitInterrupted() && !(flags & RUN_TO_END)) {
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
    /* Its output is the request: read for as long as anything holds it. */
    return runAndRelayProgram(argv, command, setEnv, RUN_WHOLE_OUTPUT, prop);
}
