/*
 * The setup tool's option record, the installed-product tests and the
 * install base.
 *
 * One global record, filled with its defaults by initSetupOptions (which
 * also looks at what is installed), then changed by the command line and
 * read by every operation.  Nothing in it is freed before exit.
 */
#ifndef SETUP_OPTIONS_H
#define SETUP_OPTIONS_H

/* Sizes of the fixed texts of the record (NUL included). */
#define ARCH_CODE_SIZE 128
#define SETUP_PATH_SIZE 20480

/* Module types of the build service. */
#define MODULE_TYPE_QUILLAN 3
#define MODULE_TYPE_ZLT 4

/* The module build service listens on this port only. */
#define SERVICE_PORT 443

struct SetupOptions {
    char *host;                      /* module build service */
    int servicePort;
    int moduleType;
    int beta;
    char archCode[ARCH_CODE_SIZE];   /* "1\n" or "2\n" */
    char moduleDir[SETUP_PATH_SIZE];
    char tarballName[SETUP_PATH_SIZE];
    char *kernelDir;
    char *versionText;
    char *installBaseOverride;
    char *adminUser;
    char *adminPassword;
    char *serverHttpPort;
    char *serverHttpsPort;
    char *agentPort;
    int agentDebug;                  /* -1 unset, 0 off, 1 on */
    char *keyUrl;
    char *keyToRemove;
    char *keyFileName;

    int getModule;
    int testConnection;
    int noBinary;
    int binaryOnly;
    int headerOnly;
    int noScripts;
    int silent;
    int debug;
    int force;
    int defaults;
    int getHttpPort;
    int getHttpsPort;
    int listKeys;
    int stdinKey;
    int getKey;
    int removeKey;
    int automaticMode;
};

extern SetupOptions setupOptions;

/*
 * Fills the record with its defaults: the service host of the build, the
 * arch code of this machine, and -- from the installed-product tests --
 * automatic mode (a machine with only the agent: module type 3 and
 * get-module) and the module directory.
 */
void initSetupOptions(void);

/* "2\n" for the machine name "x86_64", else "1\n", into archCode. */
void setArchCode(const char *machine);

/* The installed-product tests: a path "exists" when stat() succeeds. */
bool isAgentOnlyInstall(void);
bool isServerInstalled(void);
bool isAgentInstalled(void);
bool isZltInstall(void);

/* A new copy of the install base override, else of "/usr/sbin/kelvane". */
char *getInstallBase(void);

/* A new copy of text (null for null); ends the run when memory is out. */
char *copyText(const char *text);

/* Creates or truncates path and writes "1"; false when it can't be opened
 * or written. */
bool writeConfigCheckMarker(const char *path);

#endif
