/*
 * Outside commands whose output goes to the backup server while they run.
 *
 * The command's standard output is read line by line (pieces of at most
 * RELAY_LINE_MAX - 1 bytes) straight from its pipe.  Each line goes to the
 * log, and so to the server's log records, followed by a bare PROT_WAIT on
 * the connection's socket:
 *
 *   "!..."             level 0 (error)
 *   ">..."             level 1 (warning)
 *   "Percent done: N"  to a server above protocol 0x00010008 and N > 0:
 *                      bare PROT_PERCENT_DONE and N (u32), no WAIT; N <= 0:
 *                      a WAIT only; to an older server: the line at level
 *                      2 and a WAIT
 *   anything else      level 2 (information)
 *
 * and every relaySettings.waitSeconds without output a PROT_WAIT keeps the
 * server waiting.  The command runs as long as it likes, in a process group
 * of its own.  A signal that stops the agent (SIGTERM, SIGQUIT) ends it,
 * with its group (also what is left of the group once the command itself
 * has ended): SIGTERM, then SIGKILL after COMMAND_STOP_GRACE_MILLIS
 * (runtime/process.h); but a program that changes a device (RUN_TO_END)
 * runs to its end, its output read and logged to the end even once the
 * server can no longer be told.  The server's own command is read for as
 * long as anything holds its output; any other program's output for a
 * short grace after it has exited.  SIGCHLD is at its default action while
 * it runs and the caller's disposition comes back afterwards.
 *
 * Results: 0 only when the command ran and exited with status 0; 1 for a
 * command that could not start, died by a signal, exited otherwise, or
 * when a send to the server failed (but for a RUN_TO_END program, whose
 * own exit alone counts).
 */
#ifndef AGENT_MACHINE_COMMANDRELAY_H
#define AGENT_MACHINE_COMMANDRELAY_H

#include "agent/conn/agentprop.h"
#include "runtime/types.h"

#define RELAY_LINE_MAX 1024
/* Servers above this protocol version take PROT_PERCENT_DONE. */
#define RELAY_PERCENT_VERSION 0x00010008u

struct RelaySettings {
    u32 waitSeconds;  /* silence before a PROT_WAIT (10); tests shorten it */
};
extern RelaySettings relaySettings;

/* A shell command line (the run-command request: running it is the
 * request), through /bin/sh -c, with the variables of setEnv (see
 * openCommandArgvEnv) set for it alone. */
int runAndRelayCommand(const char *command, AgentProp *prop, const char *const setEnv[] = nullptr);

/*
 * A program with exactly the arguments argv (no shell reads them), shown
 * in messages as `shown`; flags are those of openCommandArgv
 * (runtime/process.h), RUN_CLEAN and RUN_OWN_GROUP always added.
 */
int runAndRelayProgram(char *const argv[], const char *shown, const char *const setEnv[], int flags,
                       AgentProp *prop);

/* True for an absent line or one whose first character is not '!'
 * (respectively '>'). */
bool notErrorLine(const char *line);
bool notWarningLine(const char *line);

#endif
