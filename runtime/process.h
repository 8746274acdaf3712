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

#include <functional>
#include <string>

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
/*
 * Removes the lock file path, but only while no one else holds its lock
 * (this process takes it first): a holder keeps it, and so anyone who
 * locks path keeps out.  0 when it is gone (or was not there), 2 when
 * another holds it and it stays, 1 for another error (logged).
 */
int removeFreeLockFile(const char *path);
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

/* Flags of the runners below, and of awaitChild. */
/* With the command's standard error on the same pipe as its output. */
#define RUN_MERGE_STDERR 1
/* The program leads a process group of its own. */
#define RUN_OWN_GROUP 2
/* Its standard input is /dev/null. */
#define RUN_NO_STDIN 4
/* Its standard error is /dev/null. */
#define RUN_NULL_STDERR 8
/* It starts clean: SIGPIPE at its default action, no signal blocked.
 * (Every program run gets no descriptor of the caller's but the standard
 * three.) */
#define RUN_CLEAN 16
/*
 * It changes a device (a file-system check or resize, a volume
 * configuration script): stopped half way it could leave the device
 * broken.  Once started it runs to its end whatever stops the agent, its
 * output still read and its exit waited for; once the agent is stopping
 * it is not started.  Whoever waits for the agent is told while it runs
 * (setDeviceWorkHook).
 */
#define RUN_TO_END 32
/*
 * Its output is read for as long as anything holds it open (the server's
 * own command, whose output is the request).  Without it, the output of a
 * program that has exited is read for COMMAND_OUTPUT_GRACE_MILLIS more at
 * most: what the leftovers it started still hold does not hold its caller.
 */
#define RUN_WHOLE_OUTPUT 64
#define COMMAND_OUTPUT_GRACE_MILLIS 2000u

/*
 * Waits for the child pid to end and reaps it: its wait status, or -1 when
 * it cannot be had (another wait took it).  As soon as the interrupt flag
 * is set (runtime/net.h), the child is ended: SIGTERM (to its whole
 * process group when it leads one), graceMillis to go, then SIGKILL (at
 * once for a grace of 0); what is left of its group is killed once it is
 * reaped, also when it had ended before the flag was set.  With RUN_TO_END
 * in flags the flag does not end it.  SIGCHLD is held back meanwhile, so
 * that no handler reaps it first; one that came meanwhile is raised again
 * for the caller's handler.
 */
int awaitChild(pid_t pid, u32 graceMillis, int flags);

/*
 * Called with a program's name (its file's, or for "/bin/sh script" the
 * script's) and 1 before a RUN_TO_END program starts, and with null and 0
 * once it has ended or did not start (null: none).
 * The agent's connection process tells its listener through it.
 */
void setDeviceWorkHook(void (*hook)(const char *program, int begun));
void tellDeviceWork(const char *program, int begun);

/*
 * Runs the command line through the shell.  Every output line that is not
 * a bare newline is logged at level 2; the exit status (0..255) is stored
 * through exitCode when it is not null.  1 when the command cannot be
 * started or its status cannot be had (death by a signal included).
 * SIGCHLD is at its default action meanwhile.
 */
int runCommand(const char *command, int *exitCode);

/*
 * As runCommand, without a shell: argv[0] (searched in PATH when it holds
 * no '/') runs with exactly the arguments argv[1..] (a null-terminated
 * array), so no argument is ever read as shell syntax; flags: those above.
 * Its output is read as readCommandLines reads it.  Messages name the
 * arguments joined by blanks.  Once the agent is stopping no program is
 * started: "%s not started: the agent is stopping" (here and in
 * openCommandArgv).
 */
int runCommandArgv(char *const argv[], int flags, int *exitCode);

/*
 * The two halves of runCommandArgv, for callers that read the output
 * themselves (SIGCHLD is theirs to handle, see setSigchldDefault).
 * openCommandArgv starts the program with its output on *out (the read
 * end, close-on-exec); a program that cannot be executed gives 1 with
 * "error executing %s".  closeCommandArgv closes the stream and waits for
 * the program (awaitChild with COMMAND_STOP_GRACE_MILLIS and the flags it
 * was opened with): its wait status, or -1.
 */
int openCommandArgv(char *const argv[], int flags, pid_t *pid, FILE **out);
int closeCommandArgv(pid_t pid, FILE *out, int flags);

/* The wait for the output of a program opened by openCommandArgv. */
struct CommandWatch {
    pid_t pid;
    int fd;
    int flags;           /* as opened */
    long long exitedAt;  /* monotonic ms it was seen exited; -1: not yet */
};
void watchCommandOutput(CommandWatch *w, pid_t pid, FILE *out, int flags);

/* What a wait for a program's output found. */
enum CommandOutputState {
    OUTPUT_READY,    /* there is output to read (or its end) */
    OUTPUT_NONE,     /* none came within the time asked */
    OUTPUT_OVER,     /* the program exited and the grace after it passed */
    OUTPUT_STOPPED,  /* the interrupt flag is set (never with RUN_TO_END) */
    OUTPUT_FAILED,   /* poll() failed, errno tells why */
};
/* Waits up to ms for output on w (see RUN_WHOLE_OUTPUT, RUN_TO_END). */
int awaitCommandOutput(CommandWatch *w, u32 ms);
/*
 * Hands each line of pending (its newline kept) to each, cut as fgets
 * with a buffer of 1024 bytes would cut them, and keeps what is not a
 * whole line yet unless atEnd; the first nonzero result of each ends it
 * and is its result.
 */
int takeOutputLines(std::string *pending, bool atEnd, const std::function<int(const std::string &)> &each);
/*
 * Reads w's output line by line (takeOutputLines) until it ends, or the
 * grace after the program's exit passes: 0; 1 when a read fails (logged,
 * naming command) or each fails; 2 when a stop ends it.
 */
int readCommandLines(CommandWatch *w, const char *command, const std::function<int(const std::string &)> &each);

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
