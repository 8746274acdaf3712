#include "agent/config/config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/files.h"
#include "runtime/log.h"

AgentOptions *agentOptions = nullptr;

static u16 recoveryFlag = 0;

void setRecoveryFlag(u16 on)
{
    recoveryFlag = on;
}

u16 getRecoveryFlag(void)
{
    return recoveryFlag;
}

/* Defaults of the fields left unset (0 or empty). */
static const s32 DEFAULT_CHILD_ID = 65534;
static const s32 DEFAULT_SESSION_KEY_SIZE = 128;
static const u16 DEFAULT_PORT = 1167;
static const u32 DEFAULT_TIMEOUT = 160;
static const char DEFAULT_LISTEN_ADDRESS[] = "0.0.0.0";
static const u32 DEFAULT_MAX_CACHE_BLOCKS = 16384;
static const u32 DEFAULT_MAX_CLIENTS = 20;
static const char DEFAULT_PID_FILE[] = "/var/run/vornad.pid";
static const char DEFAULT_LOCK_FILE[] = "/var/lock/vornad.lock";
static const u32 DEFAULT_LOGIN_GRACE_TIME = 60;
static const u32 DEFAULT_MAX_UNAUTH_PER_ADDRESS = 4;

/* Pieces the configuration file is read in (terminator included). */
static const int CONFIG_PIECE = 1024;
/* Room the text buffer has beyond the file's size. */
static const u32 CONFIG_SLACK = 1024;
/* Larger files are refused before any allocation. */
static const off_t CONFIG_FILE_MAX = 16 * 1024 * 1024;

enum OptionKind { KIND_PATH, KIND_INTEGER, KIND_PORT, KIND_ADDRESS, KIND_BOOLEAN, KIND_UNSUPPORTED };

enum OptionId {
    OPT_CONFDIR = 1,
    OPT_CACHEDIR = 2,
    OPT_DBDIR = 3,
    OPT_MODULESDIR = 4,
    OPT_LIBDIR = 5,
    OPT_CHILDUID = 6,
    OPT_CHILDGID = 7,
    OPT_PORT = 8,
    OPT_LISTENADDRESS = 9,
    OPT_PIDFILE = 10,
    OPT_LOCKFILE = 11,
    OPT_MAXCACHEBLOCKS = 12,
    OPT_SOCKETSNDBUF = 13,
    OPT_SOCKETRCVBUF = 14,
    OPT_MAXCLIENTS = 15,
    OPT_USERAUTHPROG = 16,
    OPT_USERAUTHENABLED = 17,
    OPT_TIMEOUT = 18,
    OPT_IPAUTHENTICATION = 19,
    OPT_DISKASPARTITION = 20,
    OPT_CONTROLPANELROOT = 21,
    OPT_LOGINGRACETIME = 22,
    OPT_MAXUNAUTHPERADDRESS = 23,
    OPT_MAXUNKNOWNCLIENTS = 24,
    OPT_SINGLETHREADED = 25,
};

struct Keyword {
    const char *name;
    int id;
    OptionKind kind;
    size_t field;   /* offset of the field in AgentOptions (paths, booleans) */
};

#define FIELD(f) offsetof(AgentOptions, f)

/* Searched in this order. */
static const Keyword keywords[] = {
    {"confdir", OPT_CONFDIR, KIND_PATH, FIELD(confdir)},
    {"cachedir", OPT_CACHEDIR, KIND_PATH, FIELD(cachedir)},
    {"dbdir", OPT_DBDIR, KIND_PATH, FIELD(dbdir)},
    {"modulesdir", OPT_MODULESDIR, KIND_PATH, FIELD(modulesdir)},
    {"libdir", OPT_LIBDIR, KIND_PATH, FIELD(libdir)},
    {"childuid", OPT_CHILDUID, KIND_INTEGER, FIELD(childuid)},
    {"childgid", OPT_CHILDGID, KIND_INTEGER, FIELD(childgid)},
    {"port", OPT_PORT, KIND_PORT, FIELD(port)},
    {"timeout", OPT_TIMEOUT, KIND_INTEGER, FIELD(timeout)},
    {"listenaddress", OPT_LISTENADDRESS, KIND_ADDRESS, FIELD(listenaddress)},
    {"pidfile", OPT_PIDFILE, KIND_PATH, FIELD(pidfile)},
    {"lockfile", OPT_LOCKFILE, KIND_PATH, FIELD(lockfile)},
    {"maxcacheblocks", OPT_MAXCACHEBLOCKS, KIND_INTEGER, FIELD(maxcacheblocks)},
    {"socketsndbuf", OPT_SOCKETSNDBUF, KIND_UNSUPPORTED, 0},
    {"socketrcvbuf", OPT_SOCKETRCVBUF, KIND_UNSUPPORTED, 0},
    {"maxclients", OPT_MAXCLIENTS, KIND_INTEGER, FIELD(maxclients)},
    {"userauthenabled", OPT_USERAUTHENABLED, KIND_BOOLEAN, FIELD(userAuthEnabled)},
    {"diskaspartition", OPT_DISKASPARTITION, KIND_BOOLEAN, FIELD(diskaspartition)},
    {"userauthprog", OPT_USERAUTHPROG, KIND_PATH, FIELD(userAuthProg)},
    {"ipauthentication", OPT_IPAUTHENTICATION, KIND_BOOLEAN, FIELD(ipAuthentication)},
    {"controlpanelroot", OPT_CONTROLPANELROOT, KIND_PATH, FIELD(controlPanelRoot)},
    {"logingracetime", OPT_LOGINGRACETIME, KIND_INTEGER, FIELD(loginGraceTime)},
    {"maxunauthperaddress", OPT_MAXUNAUTHPERADDRESS, KIND_INTEGER, FIELD(maxUnauthPerAddress)},
    {"maxunknownclients", OPT_MAXUNKNOWNCLIENTS, KIND_INTEGER, FIELD(maxUnknownClients)},
    {"singlethreaded", OPT_SINGLETHREADED, KIND_BOOLEAN, FIELD(singleThreaded)},
};

const char *agentConfigKeyword(unsigned index)
{
    return index < sizeof keywords / sizeof keywords[0] ? keywords[index].name : nullptr;
}

int newAgentOptions(AgentOptions **out)
{
    AgentOptions *o = (AgentOptions *)allocZeroedInstance(sizeof *o, "AgentOptions");
    *out = o;
    if (!o)
        return 1;
    o->ipAuthentication = 1;
    return 0;
}

void freeAgentOptions(AgentOptions *o)
{
    free(o);
}

/* ---- reading the file ---- */

int readConfigFile(const char *path, Buffer **out)
{
    *out = nullptr;
    struct stat st;
    if (statPath(path, &st) != 0)
        return 1;
    if (!S_ISREG(st.st_mode)) {
        logMessage(0, "error, (%s) is not a regular file", path);
        return 1;
    }
    if (st.st_size > CONFIG_FILE_MAX) {
        logMessage(0, "buffer overflow when reading file (%s)", path);
        return 1;
    }
    FILE *f = fopen(path, "re");
    if (!f) {
        logErrno(0, errno, "failed to open(%s)", path);
        return 1;
    }
    Buffer *b;
    if (newBuffer(&b, (u32)st.st_size + CONFIG_SLACK) != 0) {
        freeBuffer(b);
        fclose(f);
        return 1;
    }

    char piece[CONFIG_PIECE];
    bool inComment = false;   /* the rest of a comment longer than a piece */
    int rc = 0;
    while (rc == 0 && fgets(piece, sizeof piece, f)) {
        size_t n = strlen(piece);
        bool endsLine = n > 0 && piece[n - 1] == '\n';
        if (inComment) {
            inComment = !endsLine;
            continue;
        }
        char *hash = strchr(piece, '#');
        if (hash) {
            hash[0] = '\n';
            hash[1] = '\0';
            inComment = !endsLine;
        }
        const char *text = piece + strspn(piece, " \t\r");
        n = strlen(text);
        if (n > b->size - b->used) {
            logMessage(0, "buffer overflow when reading file (%s)", path);
            rc = 1;
            break;
        }
        memcpy(b->data + b->used, text, n);
        b->used += (u32)n;
    }
    if (rc == 0) {
        if (b->used >= b->size) {
            logMessage(0, "buffer overflow when reading file (%s)", path);
            rc = 1;
        } else {
            b->data[b->used++] = '\0';
        }
    }
    b->cur = b->data;
    fclose(f);
    if (rc != 0) {
        freeBuffer(b);
        return 1;
    }
    *out = b;
    return 0;
}

void freeConfigBuffer(Buffer *b)
{
    if (b)
        freeBuffer(b);
}

/* ---- parsing ---- */

static const Keyword *findKeyword(const char *word)
{
    for (const Keyword &k : keywords)
        if (strcasecmp(k.name, word) == 0)
            return &k;
    return nullptr;
}

/* A plain decimal number (digits only) of at most INT32_MAX. */
static bool parseDecimalId(const char *text, s32 *out)
{
    if (!*text || strspn(text, "0123456789") != strlen(text))
        return false;
    errno = 0;
    char *end;
    long v = strtol(text, &end, 10);
    if (errno != 0 || v > INT32_MAX)
        return false;
    *out = (s32)v;
    return true;
}

/*
 * An integer value by its keyword's rules; false (after the line's message)
 * when it is refused.  The integers are range-checked: childuid and
 * childgid must be plain decimal numbers from 0 to INT32_MAX (a -1 would
 * leave the confined children root); maxclients, maxunauthperaddress,
 * logingracetime and maxcacheblocks must lie from 0 to their limits
 * (config.h), since they size tables and the driver's cache;
 * maxunknownclients is checked once the whole file is read
 * (checkUnknownClients).  timeout alone is read as strtol reads it, a
 * value that is no number being 0, that is unset.
 */
/* The maxunknownclients lines, for the check that needs maxclients too
 * (which may come later in the file), and whether a maxclients line was
 * refused. */
struct UnknownClientsLine {
    int line;
    long value;
    std::string arg;
};
static std::vector<UnknownClientsLine> unknownClientsLines;
static bool maxclientsRefused = false;

static bool setInteger(AgentOptions *o, const Keyword *k, const char *arg, const char *path, int line)
{
    if (k->id == OPT_CHILDUID || k->id == OPT_CHILDGID) {
        /* These ids confine the unprivileged children: -1 would leave them
         * root, so only a plain decimal number is taken. */
        s32 v;
        if (!parseDecimalId(arg, &v)) {
            logMessage(0, "%s line %d: invalid %s (%.200s), must be a decimal number from 0 to %d.", path, line,
                       k->name, arg, INT32_MAX);
            return false;
        }
        if (k->id == OPT_CHILDUID)
            o->childuid = v;
        else
            o->childgid = v;
        return true;
    }
    long v = strtol(arg, nullptr, 10);
    if (k->id == OPT_TIMEOUT) {
        o->timeout = (u32)v;
        return true;
    }
    if (k->id == OPT_MAXUNKNOWNCLIENTS) {
        unknownClientsLines.push_back({line, v, std::string(arg).substr(0, 200)});
        return true;
    }
    const bool clients = k->id == OPT_MAXCLIENTS || k->id == OPT_MAXUNAUTHPERADDRESS;
    u32 limit = clients                          ? MAX_CLIENTS_LIMIT
                : k->id == OPT_LOGINGRACETIME ? LOGIN_GRACE_TIME_LIMIT
                                              : MAX_CACHE_BLOCKS_LIMIT;
    if (v < 0 || v > (long)limit) {
        logMessage(0, "%s line %d: %s (%.200s) out of range, must be from 0 to %u.", path, line, k->name, arg,
                   limit);
        return false;
    }
    if (k->id == OPT_MAXCLIENTS)
        o->maxclients = (u32)v;
    else if (k->id == OPT_LOGINGRACETIME)
        o->loginGraceTime = (u32)v;
    else if (k->id == OPT_MAXUNAUTHPERADDRESS)
        o->maxUnauthPerAddress = (u32)v;
    else
        o->maxcacheblocks = (u32)v;
    return true;
}

/* The value of one keyword line; false (after its message) when refused. */
static bool setValue(AgentOptions *o, const Keyword *k, const char *word, const char *arg, const char *path,
                     int line)
{
    bool missing = !arg || !*arg;
    char *field = (char *)o + k->field;
    switch (k->kind) {
    case KIND_PATH:
        if (missing) {
            logMessage(0, "%s line %d: missing path", path, line);
            return false;
        }
        if (copyString(field, arg, CONFIG_PATH_SIZE) >= CONFIG_PATH_SIZE) {
            /* A cut path would name another file. */
            field[0] = '\0';
            logMessage(0, "%s line %d: path too long (%.200s)", path, line, arg);
            return false;
        }
        return true;
    case KIND_INTEGER:
        if (missing) {
            logMessage(0, "%s line %d: missing integer value.", path, line);
            return false;
        }
        return setInteger(o, k, arg, path, line);
    case KIND_PORT: {
        if (o->listenaddress[0]) {
            logMessage(0, "%s line %d: port must be specified before ListenAddress", path, line);
            return false;
        }
        if (missing) {
            logMessage(0, "%s line %d: missing port number.", path, line);
            return false;
        }
        errno = 0;
        char *end;
        long v = strtol(arg, &end, 0);
        if (errno != 0 || *end != '\0' || v < 1 || v > 65535) {
            o->port = 0;
            logMessage(0, "%s line %d: Badly formatted port number.", path, line);
            return false;
        }
        o->port = htons((u16)v);
        return true;
    }
    case KIND_ADDRESS:
        if (missing) {
            logMessage(0, "%s line %d: missing address", path, line);
            return false;
        }
        if (strlen(arg) >= CONFIG_ADDRESS_SIZE) {
            logMessage(0, "%s line %d: address must be in the form xxx.xxx.xxx.xxx", path, line);
            return false;
        }
        copyString(o->listenaddress, arg, sizeof o->listenaddress);
        return true;
    case KIND_BOOLEAN:
        if (missing) {
            logMessage(0, "%s line %d: missing boolean", path, line);
            return false;
        }
        if (strcasecmp(arg, "yes") == 0) {
            *(u8 *)field = 1;
        } else if (strcasecmp(arg, "no") == 0) {
            *(u8 *)field = 0;
        } else {
            logMessage(0, "%s line %d: invalid boolean (should be yes or no)", path, line);
            return false;
        }
        return true;
    case KIND_UNSUPPORTED:
        logMessage(0, "%s line %d: Unsupported option %s (%d)", path, line, word, k->id);
        return false;
    }
    return false;
}

/* 0 for a good (or empty) line, 1 for a bad one. */
static int parseLine(AgentOptions *o, char *cursor, const char *path, int line)
{
    char *word = nextConfigToken(&cursor);
    if (word && *word == '\0')
        word = nextConfigToken(&cursor);
    if (!word || !*word || *word == '#')
        return 0;
    const Keyword *k = findKeyword(word);
    if (!k) {
        logMessage(0, "Bad configuration option (%s): line(%d) (%s)", path, line, word);
        return 1;
    }
    char *arg = nextConfigToken(&cursor);
    if (!setValue(o, k, word, arg, path, line)) {
        maxclientsRefused |= k->id == OPT_MAXCLIENTS;
        return 1;
    }
    std::string rest(cursor ? cursor : "");
    rest.erase(rest.find_last_not_of(" \t\r\n") + 1);
    char *extra = nextConfigToken(&cursor);
    if (extra && *extra) {
        maxclientsRefused |= k->id == OPT_MAXCLIENTS;
        logMessage(0, "%s line %d: unexpected characters at end of line (%.200s)", path, line, rest.c_str());
        return 1;
    }
    return 0;
}

/*
 * Room kept for the backup servers must leave some: the strangers' share
 * lies from 0 to one less than the table's size, the one the file gives
 * or its default (against the largest table when the file's maxclients
 * was refused: that line's message comes first).  Every line is checked,
 * the last one counts; the number of refused lines.
 */
static int checkUnknownClients(AgentOptions *o, const char *path)
{
    const u32 clients = maxclientsRefused ? MAX_CLIENTS_LIMIT
                        : o->maxclients     ? o->maxclients
                                            : DEFAULT_MAX_CLIENTS;
    int bad = 0;
    for (const UnknownClientsLine &u : unknownClientsLines) {
        if (u.value < 0 || u.value >= (long)clients) {
            logMessage(0, "%s line %d: %s (%s) out of range, must be from 0 to %u.", path, u.line,
                       "maxunknownclients", u.arg.c_str(), clients - 1);
            bad++;
        } else {
            o->maxUnknownClients = (u32)u.value;
        }
    }
    return bad;
}

int parseAgentConfig(AgentOptions *o, const char *path, const Buffer *text)
{
    /* The tokenizer writes into the text: work on a terminated copy. */
    std::vector<char> copy(text->data, text->data + text->used);
    copy.push_back('\0');
    int bad = 0;
    int line = 1;
    char *p = copy.data();
    unknownClientsLines.clear();
    maxclientsRefused = false;
    while (p) {
        char *nl = strchr(p, '\n');
        if (nl)
            *nl = '\0';
        bad += parseLine(o, p, path, line);
        p = nl ? nl + 1 : nullptr;
        line++;
    }
    bad += checkUnknownClients(o, path);
    if (bad > 0) {
        logMessage(0, "error reading (%s): (%d) bad configuration options", path, bad);
        return 1;
    }
    return 0;
}

/* ---- defaults and checks ---- */

/* dst = dir + "/" (unless dir ends in one) + name, when dst is unset. */
static int defaultJoined(char *dst, const char *dir, const char *name)
{
    if (dst[0])
        return 0;
    char joined[CONFIG_PATH_SIZE];
    if (copyString(joined, dir, sizeof joined) >= sizeof joined || appendSlash(joined, sizeof joined) != 0 ||
        appendString(joined, name, sizeof joined) >= sizeof joined) {
        logMessage(0, "path (%s) exceeds max path length (%i)", joined, CONFIG_PATH_SIZE - 1);
        return 1;
    }
    copyString(dst, joined, CONFIG_PATH_SIZE);
    return 0;
}

static void defaultText(char *dst, const char *value, size_t size)
{
    if (!dst[0])
        copyString(dst, value, size);
}

int setDefaultAgentOptions(AgentOptions *o)
{
    int rc = 0;
    rc |= defaultJoined(o->serverallowdir, o->confdir, "server.allow");
    rc |= defaultJoined(o->rsaprivatekeypath, o->confdir, "rsa.key");
    rc |= defaultJoined(o->rsapublickeypath, o->confdir, "rsa_public.key");
    rc |= defaultJoined(o->sessionkeypath, o->confdir, "backup.key");
    defaultText(o->safedir, o->cachedir, sizeof o->safedir);
    rc |= defaultJoined(o->shmfilepath, o->cachedir, "request.shm");
    /* The data child, chrooted to safedir, writes the checksum file into a
     * directory of its own there: the chroot itself is root's. */
    rc |= defaultJoined(o->sumfiledir, o->safedir, DEFAULT_CHILD_SUM_DIR);
    defaultText(o->childsumfiledir, DEFAULT_CHILD_SUM_DIR, sizeof o->childsumfiledir);
    defaultText(o->pidfile, DEFAULT_PID_FILE, sizeof o->pidfile);
    defaultText(o->lockfile, DEFAULT_LOCK_FILE, sizeof o->lockfile);
    if (o->childuid == 0)
        o->childuid = DEFAULT_CHILD_ID;
    if (o->childgid == 0)
        o->childgid = DEFAULT_CHILD_ID;
    if (o->sessionkeysize == 0)
        o->sessionkeysize = DEFAULT_SESSION_KEY_SIZE;
    if (o->port == 0)
        o->port = htons(DEFAULT_PORT);
    if (o->timeout == 0)
        o->timeout = DEFAULT_TIMEOUT;
    defaultText(o->listenaddress, DEFAULT_LISTEN_ADDRESS, sizeof o->listenaddress);
    if (o->maxcacheblocks == 0)
        o->maxcacheblocks = DEFAULT_MAX_CACHE_BLOCKS;
    if (o->maxclients == 0)
        o->maxclients = DEFAULT_MAX_CLIENTS;
    defaultText(o->controlPanelRoot, "/", sizeof o->controlPanelRoot);
    if (o->loginGraceTime == 0)
        o->loginGraceTime = DEFAULT_LOGIN_GRACE_TIME;
    if (o->maxUnauthPerAddress == 0)
        o->maxUnauthPerAddress = DEFAULT_MAX_UNAUTH_PER_ADDRESS;
    /* Half the table, rounded down, so that a crowd of strangers leaves
     * the other half to the backup servers: a table of one slot keeps it
     * for them (strangers get none while a server is known by address). */
    if (o->maxUnknownClients == 0)
        o->maxUnknownClients = o->maxclients / 2;
    o->recovery = recoveryFlag ? 1 : 0;
    return rc ? 1 : 0;
}

int checkRequiredOptions(const AgentOptions *o)
{
    const struct {
        const char *value;
        const char *name;
    } required[] = {
        {o->confdir, "ConfDir"},
        {o->cachedir, "CacheDir"},
        {o->dbdir, "DbDir"},
        {o->modulesdir, "ModulesDir"},
        {o->libdir, "LibDir"},
    };
    for (const auto &r : required) {
        if (!r.value[0]) {
            logMessage(0, "Required variable (%s) not set in configuration file", r.name);
            return 1;
        }
    }
    return 0;
}

int loadAgentOptions(AgentOptions *o, const char *path)
{
    Buffer *text;
    if (readConfigFile(path, &text) != 0)
        return 1;
    int rc = parseAgentConfig(o, path, text);
    freeConfigBuffer(text);
    if (rc != 0)
        return 1;
    if (setDefaultAgentOptions(o) != 0)
        return 1;
    if (checkRequiredOptions(o) != 0) {
        logMessage(0, "Error verifying config file values, exiting");
        exit(1);
    }
    return 0;
}

void printLogAgentOptions(const AgentOptions *o)
{
    logDebug(0, "AGENT CONFIGURATION:");
    logDebug(0, "confdir: %s", o->confdir);
    logDebug(0, "cachedir: %s", o->cachedir);
    logDebug(0, "dbdir: %s", o->dbdir);
    logDebug(0, "libdir: %s", o->libdir);
    logDebug(0, "maxcacheblocks: %u", o->maxcacheblocks);
    logDebug(0, "modulesdir: %s", o->modulesdir);
    logDebug(0, "childuid: %d", o->childuid);
    logDebug(0, "childgid: %d", o->childgid);
    logDebug(0, "port: %d", ntohs(o->port));
    logDebug(0, "timeout: %d", (int)o->timeout);
    logDebug(0, "diskaspartition: %u", o->diskaspartition);
    logDebug(0, "listenaddress: %s", o->listenaddress);
    logDebug(0, "maxclients: %u", o->maxclients);
    logDebug(0, "pidfile: %s", o->pidfile);
    logDebug(0, "lockfile: %s", o->lockfile);
    logDebug(0, "userAuthEnabled: %u", o->userAuthEnabled);
    logDebug(0, "userAuthProg: %s", o->userAuthProg);
    logDebug(0, "rsaprivatekeypath: %s", o->rsaprivatekeypath);
    logDebug(0, "rsapublickeypath: %s", o->rsapublickeypath);
    logDebug(0, "sessionkeypath: %s", o->sessionkeypath);
    logDebug(0, "sessionkeysize: %d", o->sessionkeysize);
    logDebug(0, "safedir: %s", o->safedir);
    logDebug(0, "shmfilepath: %s", o->shmfilepath);
    logDebug(0, "sumfiledir: %s", o->sumfiledir);
    logDebug(0, "childsumfiledir: %s", o->childsumfiledir);
    logDebug(0, "ipAuthentication: %u", o->ipAuthentication);
    logDebug(0, "logingracetime: %u", o->loginGraceTime);
    logDebug(0, "maxunauthperaddress: %u", o->maxUnauthPerAddress);
    logDebug(0, "maxunknownclients: %u", o->maxUnknownClients);
}
