/*
 * MySQL instances around a snapshot.
 *
 * The agent does not speak MySQL itself: for each instance a request names
 * it starts the helper `tavrik` from its library directory and drives it
 * over the helper pipe protocol (runtime/helperpipe.h).  Per instance, two
 * processes run beside the connection process:
 *
 *   "[tavrik logd]"  the logger: reads the helper's log pipe and logs each
 *                    record as "TAVRIK: %s" at the record's level; it holds
 *                    nothing but that pipe and what logging needs
 *   "[tavrik]"       the helper, which runs `tavrik` with only the
 *                    standard three descriptors and its three pipe ends
 *
 * and, for a moment after an unlock, the process that tells the helper to
 * quit.  A backup flushes its instances three times, locks them, takes the
 * snapshot and unlocks them; the backup request asks each instance for its
 * XML description first; the discovery request reads server variables.
 *
 * MySQL never fails a backup: an instance whose helper does not start,
 * flush, lock or describe itself is marked failed, logged with its index
 * and left out of later flushes.  Reads from a helper wait without a time
 * limit.  Every process started for an instance is reaped when the
 * instance is stopped or freed, after a failed start and after the XML
 * request; a wait finds a child that the connection's SIGCHLD handler has
 * reaped already ended.
 *
 * Results: 0 success, 1 failure, unless noted.
 */
#ifndef AGENT_MACHINE_MYSQL_H
#define AGENT_MACHINE_MYSQL_H

#include "agent/proto/encmsg.h"
#include "runtime/types.h"

/* socketType: by TCP to the host in mysqlSocket and mysqlPort; any other
 * value connects by the unix socket mysqlSocket. */
#define MYSQL_SOCKET_TYPE_TCP 2

struct MYSQLInstance {
    int requestPipe[2];   /* read end (the helper's), write end: open only while starting */
    int answerPipe[2];    /* read end, write end (the helper's): likewise */
    int answerFd;         /* where the agent reads answers; -1 when none */
    int requestFd;        /* where the agent writes requests; -1 when none */
    int logFd;            /* the log pipe's write end, kept for the helper; -1 when none */
    char *mysqlPort;      /* TCP port, as text */
    char *mysqlUser;
    char *mysqlPass;      /* wiped before it is freed */
    char *mysqlSocket;    /* socket path, or the host with MYSQL_SOCKET_TYPE_TCP */
    u32 socketType;
    int loggerPid;        /* 0 when none runs */
    int helperPid;        /* 0 when none runs */
    u32 failed;           /* a start, flush, lock or the XML request failed */
    u32 started;          /* a helper that has flushed (or, for discovery, started) runs */
    int unlockPid;        /* the process of the last unlock, until it is reaped */
};

/* Seconds between the PROT_WAITs that keep the server waiting during the
 * XML request (11); tests shorten it. */
extern u32 mysqlKeepAliveSeconds;

/* A zeroed record (no descriptors, no processes); 1 when allocation fails. */
int newMYSQLInstance(MYSQLInstance **out);
/* Stops what runs for the instance (stopMySQLHelper), wipes the password
 * and frees the texts and the record; 1 for a null instance. */
int freeMYSQLInstance(MYSQLInstance *inst);

/*
 * The instance's five settings from a request, in their order on the
 * wire: u32 length and bytes of mysqlUser and of mysqlPass, u32
 * socketType, then mysqlPort and mysqlSocket as mysqlUser.  The password
 * is read with a reader that never logs it.  Read at m's cursor, which
 * moves past the fields; a short or refused field gives 1 (the reader logs
 * why).
 */
int readMySQLInstanceRequest(EncMsg *m, MYSQLInstance *inst);

/* Starts the logger and the helper and waits, without a time limit, for
 * HELPER_READY.  On failure nothing started is left behind: the
 * descriptors are closed, a helper still running is killed and both
 * processes are reaped. */
int startMySQLHelper(MYSQLInstance *inst);
/* Closes the instance's descriptors, which ends its helper (without
 * HELPER_QUIT it sees end of file) and its logger, and waits for them and
 * for an unlocking process; then started = 0.  Always 0. */
int stopMySQLHelper(MYSQLInstance *inst);

/*
 * Over instances[0 .. count-1], each with index i in the messages; all
 * three always give 0 and log, with at least one instance, the number that
 * took part.
 *   flush   each instance not failed: starts its helper when none runs
 *           ("Failed to start MySQL helper[%x]."), flushes it and marks it
 *           started; "Flushed %d MySQL instances."
 *   lock    each started instance not failed; the helper holds the lock
 *           until it ends; "Locked %d MySQL instances."
 *   unlock  each started instance: a short-lived process tells its helper
 *           to quit, which releases the lock, and the call returns without
 *           waiting for MySQL; "Unlocked %d MySQL instances."
 */
int flushMySQLInstances(MYSQLInstance **instances, s32 count);
int lockMySQLInstances(MYSQLInstance **instances, s32 count);
int unlockMySQLInstances(MYSQLInstance **instances, s32 count);

/*
 * The instance's XML description from a helper of its own, which is then
 * told to quit and reaped with its logger whatever the outcome; the
 * instance is not left started.  Meanwhile a keep-alive process sends
 * PROT_WAIT on sock every mysqlKeepAliveSeconds.  *xml is a new text
 * (free() it), null on failure.
 */
int getMySQLInstanceXML(MYSQLInstance *inst, char **xml, int sock);
/* A server variable's value from a started instance as a new text (free()
 * it), null on failure; "MySQL instance not started." (touching no pipe)
 * when none runs. */
int getMySQLVariable(MYSQLInstance *inst, const char *name, char **value);

/*
 * The canonical path (realpath, free() it) of path as MySQL names it: the
 * data directory itself when path is null or empty, relative to the data
 * directory when it begins with '.', else path itself.  Null when dataDir
 * is null or the path does not exist.
 */
char *resolveMySQLPath(const char *dataDir, const char *path);

#endif
