/*
 * Runs an outside authentication program for a user and password and turns its line-based answer
 * into an AuthResult. userAuth picks the program: the configured one, or else the panel program
 * that getControlPanelType finds and controlPanelProgram names, under libdir. It runs that program
 * with the credentials in its environment and hands the captured output to parseAuthOutput.
 * parseAuthOutput sends each line, by prefix, through answerLines to the set...Callback handlers.
 * setDirCallback checks each directory with placeUserDir, which finds its mount point and its path
 * inside the device, then appends it to the result's growing dirs array. clearAuthResult frees
 * what the handlers allocated, and findUserDirForPath later picks the deepest stored directory
 * that holds a path.
 */
#include "agent/machine/userauth.h"

#include <errno.h>
#include <limits.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "agent/config/config.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/process.h"

/* ---- the control panels ---- */

struct PanelProbe {
    // Path below the root with no leading slash, appended after the root and its slash.
    const char *dir;
    u32 type;
};

/* Looked for in this order: the first found wins. */
static const PanelProbe panelProbes[] = {
    {"usr/local/cpanel", PANEL_CPANEL},
    {"etc/psa", PANEL_PLESK},
    {"etc/virtualhosting", PANEL_ENSIM},
    {"usr/local/directadmin", PANEL_DIRECTADMIN},
    {"home/interworx", PANEL_INTERWORX},
};

u32 getControlPanelType(void)
{
    // An empty controlPanelRoot falls back to "/"; a set one makes every probe look under that
    // configured tree instead.
    const char *root = agentOptions->controlPanelRoot[0] ? agentOptions->controlPanelRoot : "/";
    for (const PanelProbe &probe : panelProbes) {
        char path[MAX_PATH_LENGTH];
        // Any part that does not fit MAX_PATH_LENGTH skips this panel instead of probing a
        // cut-short path.
        if (copyString(path, root, sizeof path) >= sizeof path || appendSlash(path, sizeof path) ||
            appendString(path, probe.dir, sizeof path) >= sizeof path)
            continue;
        struct stat st;
        // Only an existing directory counts; a plain file of that name, or a failing stat, moves
        // on to the next probe.
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return probe.type;
    }
    return PANEL_NONE;
}

const char *controlPanelProgram(u32 type)
{
    switch (type) {
    case PANEL_CPANEL:
        return "vornadauth.cpanel";
    case PANEL_ENSIM:
        return "vornadauth.ensim";
    case PANEL_PLESK:
        return "vornadauth.plesk";
    case PANEL_DIRECTADMIN:
        return "vornadauth.directadmin";
    case PANEL_INTERWORX:
        return "vornadauth.interworx";
    default:
        // Unknown types share the generic name, so userAuth always has some program name to
        // append.
        return "vornadauth";
    }
}

/* ---- the answer's lines ---- */

static s32 decimal(const char *text)
{
    // No error check: text that is not a number gives 0 and trailing characters are ignored, e.g.
    // "1\r" gives 1.
    return (s32)strtol(text, nullptr, 10);
}

void setAuthOkCallback(const char *text, AuthResult *r)
{
    r->authOk = decimal(text);
}

void setUidCallback(const char *text, AuthResult *r)
{
    r->uid = decimal(text);
}

void setGidCallback(const char *text, AuthResult *r)
{
    r->gid = decimal(text);
}

void setEndCallback(const char *, AuthResult *r)
{
    // Only reaching this handler marks the answer complete, which userAuth requires for success;
    // text after "end" is ignored.
    r->complete = 1;
}

static void freeUserDir(UserDir *d)
{
    free(d->name);
    free(d->realPath);
    free(d->devicePath);
    free(d->mountPoint);
    // Zeroing after freeing leaves null pointers, so a second free of the same slot frees nothing.
    memset(d, 0, sizeof *d);
}

void clearAuthResult(AuthResult *r)
{
    for (u32 i = 0; i < r->dirCount; i++)
        freeUserDir(&r->dirs[i]);
    free(r->dirs);
    // The zeroed record has dirCount 0 and dirs null, which is the zeroed start userAuth requires
    // for another call.
    memset(r, 0, sizeof *r);
}

/* True when prefix is the whole of path's start up to a "/" or its end
 * (a prefix that ends in "/", the root, holds every path below it). */
static bool holds(const char *prefix, const char *path)
{
    size_t n = strlen(prefix);
    if (strncmp(prefix, path, n) != 0)
        return false;
    // Example: prefix "/home/a" holds "/home/a" and "/home/a/x" but not "/home/ab"; prefix "/"
    // holds "/x" through the trailing-slash case.
    return path[n] == '\0' || path[n] == '/' || (n > 0 && prefix[n - 1] == '/');
}

/* Where the directory of a "dir:" line lies; 1 after its line when a check
 * fails. */
static int placeUserDir(const char *dir, UserDir *d)
{
    // A relative path would be resolved against the agent's working directory, so it is refused
    // before stat.
    if (dir[0] != '/') {
        logMessage(0, "Could not stat user directory (%s)", dir);
        return 1;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        logErrno(0, errno, "Could not stat user directory (%s)", dir);
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        logMessage(0, "User user directory (%s) is not a directory", dir);
        return 1;
    }
    // The file system holding the directory is looked up by the directory's device number.
    struct mntent *m = nullptr;
    if (getMountEntryFromDevNum(st.st_dev, &m) != 0) {
        logMessage(0, "Could not find user directory's device in mtab (major=%d,minor=%d)", (int)major(st.st_dev),
                   (int)minor(st.st_dev));
        return 1;
    }
    d->devicePath = strdup(m->mnt_fsname);
    // realpath with a null buffer allocates its result. The caller calls freeUserDir on any
    // non-zero return, so whichever of these three succeeded is still freed.
    d->mountPoint = realpath(m->mnt_dir, nullptr);
    d->realPath = realpath(dir, nullptr);
    if (!d->devicePath || !d->mountPoint || !d->realPath) {
        logErrno(0, errno, "Could not resolve user directory (%s) or its mount point (%s)", dir, m->mnt_dir);
        return 1;
    }
    /* The mount point must be a whole leading part of the directory, so
     * the rest is the directory's path inside the device. */
    if (!holds(d->mountPoint, d->realPath)) {
        logMessage(0, "User directory (%s) should be mounted here, but isnt (%s)", dir, m->mnt_dir);
        return 1;
    }
    const char *rest = d->realPath + strlen(d->mountPoint);
    while (*rest == '/')
        rest++;
    // Points into realPath, so it is never freed on its own and is valid only as long as realPath.
    d->pathInDevice = rest;
    logDebug(0, "dev=%s dir=%s dirReal=%s dirInDev=%s\n", d->devicePath, dir, d->realPath, d->pathInDevice);
    return 0;
}

void setDirCallback(const char *text, AuthResult *r)
{
    // The name ends at the first colon, so a name cannot hold one, while the path after it may; a
    // line without a colon is dropped without a log.
    const char *colon = strchr(text, ':');
    if (!colon)
        return;
    UserDir d;
    memset(&d, 0, sizeof d);
    d.name = strndup(text, (size_t)(colon - text));
    if (!d.name) {
        logMessage(0, "couldn't allocate instance of %s", "UserDir");
        return;
    }
    // A directory that fails a check drops only this line; the rest of the answer still counts.
    if (placeUserDir(colon + 1, &d) != 0) {
        freeUserDir(&d);
        return;
    }
    // Grows by one entry per line; if realloc fails, the old array stays in r->dirs untouched.
    UserDir *grown = (UserDir *)realloc(r->dirs, (r->dirCount + 1) * sizeof *grown);
    if (!grown) {
        logMessage(0, "couldn't allocate instance of %s", "UserDir");
        freeUserDir(&d);
        return;
    }
    r->dirs = grown;
    r->dirs[r->dirCount++] = d;
}

// Pairs a line prefix with the handler that receives the rest of the line.
struct AnswerLine {
    const char *prefix;
    void (*handle)(const char *text, AuthResult *r);
};

/* Matched in this order. */
static const AnswerLine answerLines[] = {
    {"auth_ok:", setAuthOkCallback}, {"uid:", setUidCallback}, {"gid:", setGidCallback},
    {"dir:", setDirCallback},        {"end", setEndCallback},
};

void parseAuthOutput(char *text, u32 len, int cut, AuthResult *r)
{
    // Example: with cut and text "uid:5\ngid:" (len 10), len backs down to 6, keeping "uid:5\n"
    // and dropping the partial "gid:"; with no line feed at all len reaches 0 and nothing is
    // parsed.
    if (cut) {
        /* The last piece may be the start of a longer line. */
        while (len > 0 && text[len - 1] != '\n')
            len--;
    }
    // Writes one byte past len, which is why the caller's buffer has AUTH_OUTPUT_MAX + 1 bytes; it
    // also stops strchr at the end of the kept text.
    text[len] = '\0';
    char *line = text;
    while (line < text + len) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        // The first matching prefix wins; a line that matches none is ignored.
        for (const AnswerLine &a : answerLines) {
            size_t n = strlen(a.prefix);
            if (strncmp(line, a.prefix, n) == 0) {
                a.handle(line + n, r);
                break;
            }
        }
        // A last line without a line feed is still handled, then the loop ends.
        if (!nl)
            break;
        line = nl + 1;
    }
}

/* ---- running the program ---- */

/* The program's time: half the connection's, so that its answer leaves
 * before the network child gives the silent connection up. */
static u32 programSeconds(void)
{
    // Example: timeout 7 gives 3 seconds; timeout 1 gives 0, raised to 1 so the program always
    // gets some time.
    u32 s = agentOptions->timeout / 2;
    return s ? s : 1;
}

int userAuth(const char *user, const char *password, AuthResult *r)
{
    const AgentOptions *o = agentOptions;
    // Disabled authentication returns 0 with a complete answer and authOk 0, so the caller sees a
    // rejected user, not an error.
    if (!o->userAuthEnabled) {
        logMessage(1, "Login by user (%s) was attempted, but user authentication is not enabled", user);
        r->authOk = 0;
        r->complete = 1;
        return 0;
    }
    char path[MAX_PATH_LENGTH];
    // A configured program is used as is; otherwise the panel is probed again on each call.
    if (o->userAuthProg[0]) {
        if (copyString(path, o->userAuthProg, sizeof path) >= sizeof path)
            return 1;
    } else {
        logDebug(0, "using control panel authentication");
        if (copyString(path, o->libdir, sizeof path) >= sizeof path || appendSlash(path, sizeof path) ||
            appendString(path, controlPanelProgram(getControlPanelType()), sizeof path) >= sizeof path) {
            logMessage(0, "authentication program path too long (%s)", o->libdir);
            return 1;
        }
    }

    char *argv[] = {path, nullptr};
    // The credentials go only into the environment list handed to runCommandCapture; the program
    // gets no arguments.
    const char *env[] = {"VORNAD_AUTH_ACCOUNT", user, "VORNAD_AUTH_PASSWORD", password, nullptr};
    char text[AUTH_OUTPUT_MAX + 1];
    // Captures at most AUTH_OUTPUT_MAX bytes, leaving text's last byte for parseAuthOutput's
    // terminator.
    CommandOutput out = {(u8 *)text, AUTH_OUTPUT_MAX, 0, 0, -1};
    // Only rc 1 gets its own log line here; every non-zero rc fails the call without parsing.
    int rc = runCommandCapture(argv, env, programSeconds(), &out);
    if (rc == 1)
        logMessage(0, "Unable to execute authentication program: %s", path);
    if (rc != 0)
        return 1;
    parseAuthOutput(text, out.len, out.cut, r);
    // An answer without its "end" line fails even when auth_ok, uid and gid were read, e.g. output
    // cut before "end".
    return r->complete ? 0 : 1;
}

int findUserDirForPath(const AuthResult *r, const char *path, const char **realDir)
{
    const char *best = nullptr;
    size_t bestLen = 0;
    for (u32 i = 0; i < r->dirCount; i++) {
        const char *dir = r->dirs[i].realPath;
        size_t n = strlen(dir);
        // Only a strictly longer directory replaces the best, so ties keep the first; example:
        // dirs "/home/u" and "/home/u/www" with path "/home/u/www/x" pick the second.
        if (holds(dir, path) && (!best || n > bestLen)) {
            best = dir;
            bestLen = n;
        }
    }
    if (!best)
        return 1;
    *realDir = best;
    return 0;
}
