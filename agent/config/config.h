/*
 * The agent's configuration file and the options it yields.
 *
 * One keyword and one value a line, keywords in any case, "#" starts a
 * comment; every value is checked, a bad line fails the load (after every
 * line has been read and reported); then the defaults fill what is unset
 * and the five required directories must be given.
 */
#ifndef AGENT_CONFIG_CONFIG_H
#define AGENT_CONFIG_CONFIG_H

#include "runtime/buffer.h"
#include "runtime/types.h"

/* Size of every path field (at most 1023 characters and a NUL). */
#define CONFIG_PATH_SIZE 1024
/* Size of the listen address field (at most 15 characters and a NUL). */
#define CONFIG_ADDRESS_SIZE 16

/* The data child's checksum directory below safedir: childsumfiledir
 * (inside the child's chroot) and sumfiledir (<safedir>/sums) by default. */
#define DEFAULT_CHILD_SUM_DIR "sums"

/* Largest accepted maxclients and maxcacheblocks (0 means the default). */
#define MAX_CLIENTS_LIMIT 1024
#define MAX_CACHE_BLOCKS_LIMIT 1048576
/* Largest accepted logingracetime (0 means the default). */
#define LOGIN_GRACE_TIME_LIMIT 86400

struct AgentOptions {
    char confdir[CONFIG_PATH_SIZE];
    char libdir[CONFIG_PATH_SIZE];
    char serverallowdir[CONFIG_PATH_SIZE];
    char rsaprivatekeypath[CONFIG_PATH_SIZE];
    char rsapublickeypath[CONFIG_PATH_SIZE];
    char sessionkeypath[CONFIG_PATH_SIZE];
    char cachedir[CONFIG_PATH_SIZE];
    char dbdir[CONFIG_PATH_SIZE];
    char safedir[CONFIG_PATH_SIZE];
    char shmfilepath[CONFIG_PATH_SIZE];
    char sumfiledir[CONFIG_PATH_SIZE];
    char childsumfiledir[CONFIG_PATH_SIZE];
    char modulesdir[CONFIG_PATH_SIZE];
    char pidfile[CONFIG_PATH_SIZE];
    char lockfile[CONFIG_PATH_SIZE];
    u8 userAuthEnabled;
    char userAuthProg[CONFIG_PATH_SIZE];
    s32 childuid;
    s32 childgid;
    s32 sessionkeysize;   /* bits */
    u16 port;             /* network byte order */
    u32 timeout;          /* seconds */
    char listenaddress[CONFIG_ADDRESS_SIZE];
    u32 maxcacheblocks;
    u32 maxclients;
    u8 recovery;
    u8 ipAuthentication;
    u8 diskaspartition;
    /* Where the control panels' directories are looked for (default "/"). */
    char controlPanelRoot[CONFIG_PATH_SIZE];
    u32 loginGraceTime;       /* seconds a server has to authenticate */
    u32 maxUnauthPerAddress;  /* connections of one address not authenticated yet */
    /* connections not authenticated yet from addresses of no known backup
     * server, all together (default half of maxclients) */
    u32 maxUnknownClients;
    /* 1: block backups encode, and restores decode and write, on one
     * thread with one batch in flight (default 0: two batches in flight,
     * backups encoding on up to three threads, restores decoding on up to
     * four, three below six cores, and writing on one more) */
    u8 singleThreaded;
};

/*
 * The daemon's options, process-wide: null until the daemon has loaded
 * them; every process it forks inherits them.
 */
extern AgentOptions *agentOptions;

/* The daemon's recovery flag (-r), copied into `recovery` by
 * setDefaultAgentOptions. */
void setRecoveryFlag(u16 on);
u16 getRecoveryFlag(void);

/* Zeroed record, every path empty, ipAuthentication on; 1 when the
 * allocation fails. */
int newAgentOptions(AgentOptions **out);
void freeAgentOptions(AgentOptions *o);

/*
 * readConfigFile, parseAgentConfig, setDefaultAgentOptions and
 * checkRequiredOptions: 0, or 1 when the file cannot be read or has a bad
 * line.  A missing required directory logs "Error verifying config file
 * values, exiting" and ends the process with status 1.
 */
int loadAgentOptions(AgentOptions *o, const char *path);

/* The file's text with comments and leading blanks removed, one line per
 * line of the file, NUL-terminated, in a new Buffer of the file's size +
 * 1024 bytes (free it with freeConfigBuffer). */
int readConfigFile(const char *path, Buffer **out);
void freeConfigBuffer(Buffer *b);
/* Every line of text into o; 1 when any line was bad.  path names the file
 * in messages. */
int parseAgentConfig(AgentOptions *o, const char *path, const Buffer *text);
/* Fills the unset fields.  1 when a path joined from confdir or cachedir
 * does not fit its field (the field is then left empty). */
int setDefaultAgentOptions(AgentOptions *o);
/* 0, or 1 naming the first required directory that is not set. */
int checkRequiredOptions(const AgentOptions *o);
/* One debug line a field, at debug level above 0. */
void printLogAgentOptions(const AgentOptions *o);
/* The name of the keyword at index in the file's table (the order they are
 * searched in); null past the last. */
const char *agentConfigKeyword(unsigned index);

#endif
