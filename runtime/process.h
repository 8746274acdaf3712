/*
 * Process helpers of the agent: the lock and pid files, the start-up steps
 * of a root daemon, the process title shown by ps, and the runners of
 * outside commands.  (Library runtime_process; the setup tool does not
 * link it.)
 *
 * Every operation logs its own failure (level 0) and returns 0 for success
 * and 1 for failure unless noted.  Every descriptor opened here is
 * close-on-exec.
 */
#ifndef RUNTIME_PROCESS_H
#define RUNTIME_PROCESS_H

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include "runtime/types.h"

/* ---- lock and pid files ---- */

/* Non-blocking exclusive flock: 0 locked, 2 held by another open file
 * (nothing logged), 1 for any other error. */
int lockFile(int fd);
int unlockFile(int fd);
/*
 * lockFile on *fd, opened on path (createFile), for a lock that is shared
 * by path: once locked, path must still name the locked file.  A lock file
 * removed (and perhaps made again) since *fd was opened would let a second
 * holder lock the new file beside this one, so then the lock is let go,
 * *fd is opened on what path names now and the lock is tried again.
 * Results as lockFile's.
 */
int lockFileAt(const char *path, int *fd);
/* "<pid>\n" into path. */
int writePidFile(const char *path);

/* ---- start-up steps of a root daemon ---- */

int dropSupplementaryGroups(void);
/* RLIMIT_FSIZE unlimited, or at least the soft limit raised to the hard. */
void raiseFileSizeLimit(void);
/* 1 when the real user is not root. */
int isNotRoot(void);
/* Heap copy of the program's short name (free() it), or null. */
char *dupProgramName(void);

/* ---- process title ---- */

/*
 * Takes over the argument and environment strings as the title area: the
 * environment moves to the heap, argv[1] becomes null (argv must not be
 * read after this) and the program's short name is kept aside.  Does
 * nothing for argc 0 or a null argv[0].
 */
void initProcTitle(int argc, char **argv);
/* Title "<short name>" or, with a format, "<short name>: <text>"; the rest
 * of the area is NUL-filled.  Does nothing before initProcTitle. */
void setProcTitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- outside commands ---- */

/*
 * SIGCHLD at its default action for the time of an outside command, so a
 * reaping handler cannot take the command's exit status; the previous
 * action goes into *saved and comes back with restoreSigchld.
 */
void setSigchldDefault(struct sigaction *saved);
void restoreSigchld(const struct sigaction *saved);

/*
 * Waits for the child pid to end and reaps it.  A child that a reaping
 * SIGCHLD handler (waitpid(-1)) has taken already counts as ended
 * (ECHILD).  Nothing for a pid <= 0.
 */
void reapProcess(pid_t pid);

/* How long an outside program told to end (SIGTERM) has before SIGKILL. */
#define COMMAND_STOP_GRACE_MILLIS 2000u

/*
 * Waits for the child pid to end and reaps it: its wait status, or -1 when
 * it cannot be had (another wait took it).  As soon as the interrupt flag
 * is set (runtime/net.h), the child is ended: SIGTERM (to its whole
 * process group when it leads one), graceMillis to go, then SIGKILL (at
 * once for a grace of 0); what is left of its group is killed once it is
 * reaped.  SIGCHLD is held back meanwhile, so that no handler
 * reaps it first; one that came meanwhile is raised again for the
 * caller's handler.
 */
int awaitChild(pid_t pid, u32 graceMillis);

/*
 * Runs the command line through the shell.  Every output line that is not
 * a bare newline is logged at level 2; the exit status (0..255) is stored
 * through exitCode when it is not null.  1 when the command cannot be
 * started or its status cannot be had (death by a signal included).
 * SIGCHLD is at its default action meanwhile.
 */
int runCommand(const char *command, int *exitCode);

/* With the command's standard error on the same pipe as its output. */
#define RUN_MERGE_STDERR 1

/*
 * As runCommand, without a shell: argv[0] (searched in PATH when it holds
 * no '/') runs with exactly the arguments argv[1..] (a null-terminated
 * array), so no argument is ever read as shell syntax.  flags: 0 or
 * RUN_MERGE_STDERR.  Messages name the arguments joined by blanks.
 */
int runCommandArgv(char *const argv[], int flags, int *exitCode);

/*
 * The two halves of runCommandArgv, for callers that read the output
 * themselves (SIGCHLD is theirs to handle, see setSigchldDefault).
 * openCommandArgv starts the program with its output on *out (the read
 * end, close-on-exec); a program that cannot be executed gives 1 with
 * "error executing %s".  closeCommandArgv closes the stream and waits for
 * the program (awaitChild: a signal that stops this process ends it): its
 * wait status, or -1.
 */
int openCommandArgv(char *const argv[], int flags, pid_t *pid, FILE **out);
int closeCommandArgv(pid_t pid, FILE *out);

/* The program leads a process group of its own (killCommandGroup). */
#define RUN_OWN_GROUP 2
/* Its standard input is /dev/null. */
#define RUN_NO_STDIN 4
/* Its standard error is /dev/null. */
#define RUN_NULL_STDERR 8
/* It starts clean: SIGPIPE at its default action, no signal blocked, and
 * no descriptor of the caller's but the standard three. */
#define RUN_CLEAN 16

/*
 * openCommandArgv for a program that must see variables its caller's
 * environment never holds (a password, say): setEnv lists names and
 * values, "name", "value", ..., ending with a null; each is set in the
 * forked child alone, just before the program starts, so the text
 * "name=value" is never made in the caller.  A null setEnv adds nothing.
 */
int openCommandArgvEnv(char *const argv[], const char *const setEnv[], int flags, pid_t *pid, FILE **out);

/* What runCommandCapture keeps of a program's output. */
struct CommandOutput {
    u8 *data;    /* room bytes of the caller's */
    u32 room;
    u32 len;     /* bytes kept: the first ones the program wrote */
    int cut;     /* 1 when it wrote more than room (the rest was read and dropped) */
    int status;  /* its wait status, once it ended by itself */
};

/*
 * Runs argv (no shell) with the variables of setEnv (as openCommandArgvEnv),
 * standard input /dev/null, in a process group of its own, and reads its
 * output to the end, keeping the first out->room bytes: a program that
 * writes without end cannot fill its pipe and stop.  It has `seconds` to
 * close its output and exit; after that its whole group is killed
 * (SIGKILL) and reaped, "%s did not end within (%u) seconds, killed" is
 * logged and the result is 2.  When it ends in time, whatever it left
 * running in its group is killed too.  0 when it ended by itself, 1 when it
 * could not be started or its output could not be read (it is killed
 * then).  SIGCHLD is at its default action meanwhile; a child of the
 * caller's that ended meanwhile is left to the caller's handler, which is
 * run once afterwards.
 */
int runCommandCapture(char *const argv[], const char *const setEnv[], u32 seconds, CommandOutput *out);

#endif
