/*
 * User authentication through outside programs.
 *
 * The agent checks no password itself.  It runs an authentication program
 * (the one `userauthprog` names, else the one of the hosting control panel
 * found on the machine, in `libdir`) and reads its answer.  The interface
 * with the program:
 *
 *   input   the environment variables VORNAD_AUTH_ACCOUNT (the user name)
 *           and VORNAD_AUTH_PASSWORD (the password); no arguments, nothing
 *           on standard input
 *   output  lines on standard output:
 *             auth_ok:<1 for a valid user, else 0>
 *             uid:<decimal uid>
 *             gid:<decimal gid>
 *             dir:<name>:<absolute directory>     (any number)
 *             end
 *           other lines are ignored, and so is the exit status.
 *
 * The two variables are set in the program's process alone, never in the
 * agent's.  The program's output is read to its end (the first
 * AUTH_OUTPUT_MAX bytes kept) and it has half the configured `timeout` to
 * end before it is killed with all it started: the network child ends a
 * connection that stays silent for `timeout`, so the answer must be on its
 * way before then.
 *
 * Each "dir:" line is checked (an existing directory on a mounted device)
 * and kept with where it lies: its resolved path, the device and the
 * resolved mount point of its file system, and its path inside the device.
 *
 * Results: 0 success, 1 failure (logged), unless noted.
 */
#ifndef AGENT_MACHINE_USERAUTH_H
#define AGENT_MACHINE_USERAUTH_H

#include "runtime/types.h"

/* Output of the program that is kept and parsed. */
#define AUTH_OUTPUT_MAX 4096

/* The hosting control panels, by the directory that shows each. */
enum ControlPanel {
    PANEL_NONE = 0,
    PANEL_CPANEL = 1,        /* /usr/local/cpanel, program vornadauth.cpanel */
    PANEL_ENSIM = 2,         /* /etc/virtualhosting, vornadauth.ensim */
    PANEL_PLESK = 3,         /* /etc/psa, vornadauth.plesk */
    PANEL_DIRECTADMIN = 4,   /* /usr/local/directadmin, vornadauth.directadmin */
    PANEL_INTERWORX = 5,     /* /home/interworx, vornadauth.interworx */
};

struct UserDir {
    char *name;                /* the text before the path of its "dir:" line */
    char *realPath;            /* the directory, symbolic links resolved */
    char *devicePath;          /* the mounted device of its file system, as the mount table names it */
    char *mountPoint;          /* that file system's mount point, resolved */
    const char *pathInDevice;  /* the rest of realPath after the mount point, no leading "/" */
};

struct AuthResult {
    s32 authOk;      /* non-zero: the user is valid */
    s32 uid;
    s32 gid;
    u32 dirCount;
    UserDir *dirs;   /* dirCount entries, in the order of the program's lines */
    u8 complete;     /* the program's answer ended with its "end" line */
};

/*
 * Asks the authentication program about user and password; result must
 * start zeroed.  0 when the program ran and its answer was complete, or
 * when user authentication is off (the user is then not valid and no
 * program runs); else 1.  Free the result with clearAuthResult.
 */
int userAuth(const char *user, const char *password, AuthResult *result);
/* Frees the directories and zeroes the record. */
void clearAuthResult(AuthResult *result);

/* The control panel found under the configured root: the first of cPanel,
 * Plesk, Ensim, DirectAdmin and InterWorx whose directory exists, else
 * PANEL_NONE. */
u32 getControlPanelType(void);
/* The program name of a panel type ("vornadauth" for PANEL_NONE and any
 * unknown type). */
const char *controlPanelProgram(u32 type);

/*
 * The user directory that holds path: the longest realPath of result's
 * directories that path equals or continues with "/" after (on equal
 * lengths the first).  0 and *realDir set, or 1 when none holds it.
 */
int findUserDirForPath(const AuthResult *result, const char *path, const char **realDir);

/* The handlers of the answer's lines, given the text after the prefix. */
void setAuthOkCallback(const char *text, AuthResult *result);
void setUidCallback(const char *text, AuthResult *result);
void setGidCallback(const char *text, AuthResult *result);
void setEndCallback(const char *text, AuthResult *result);
/* Checks the directory of a "dir:<name>:<path>" line and appends it;
 * a line that fails a check is logged and skipped. */
void setDirCallback(const char *text, AuthResult *result);

/*
 * Parses the program's output (len bytes; text[len] must be writable):
 * each line is matched against "auth_ok:", "uid:", "gid:", "dir:" and
 * "end" in that order.  When cut (the program wrote more than was kept),
 * the text after the last line feed, which may be a piece of a longer
 * line, is dropped.
 */
void parseAuthOutput(char *text, u32 len, int cut, AuthResult *result);

#endif
