/*
 * Finds a kernel header tree and packs it, with a copy of /proc/version, into a gzipped tar for
 * the build service. checkForSource tests a candidate by changing into it, checking the required
 * files with requireFile, and changing back. createKernelHeadersPackage picks the tree and makes
 * the temp directory. It fills the three global paths that the retrieval reads later. It then runs
 * a single shell pipeline of tar, find, xargs and gzip.
 */
#include "setup/headers.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "setup/command.h"
#include "setup/output.h"
#include "setup/scripts.h"

// Cleared to empty when mkdtemp fails, so an empty value means no directory to remove.
char kernelTempDir[SETUP_PATH_SIZE];
char kernelPackagePath[SETUP_PATH_SIZE];
char procVersionName[SETUP_PATH_SIZE];

bool requireFile(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        userPrintf("Unable to find a '%s'. This file is required to build a kernel module\n", path);
        return false;
    }
    fclose(f);
    return true;
}

// The file checks use relative paths, so they run after chdir into the candidate and before
// returning to the saved directory.
bool checkForSource(const char *directory)
{
    logMessage(LOG_LEVEL_WARNING, "Checking '%s' for kernel headers", directory);
    char cwd[MAX_PATH_LENGTH];
    if (!getcwd(cwd, sizeof cwd))
        fatalExit("Unable to get current directory");
    debugLog("chdir %s", directory);
    bool found = false;
    // A directory that cannot be entered counts as not found and adds no further message.
    if (chdir(directory) == 0) {
        found = requireFile(".config") && requireFile("Makefile") &&
                requireFile("include/linux/autoconf.h");
        debugLog("checkForSource: %d", found);
        // Failing to return would leave later relative paths resolving inside the header tree, so
        // the run ends instead.
        if (chdir(cwd) != 0)
            fatalExit("Unable to return to directory %s", cwd);
    }
    return found;
}

bool commandInPath(const char *name)
{
    const char *argv[] = {"which", name, nullptr};
    int status = runProgram(argv, -1);
    // A status of -1 means the fork failed. If `which` itself cannot be started, the child's exit
    // status is 127, which also counts as not found.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void noHeadersFound(void)
{
    logMessage(LOG_LEVEL_ERROR, "Unable to find a valid source directory.\n");
    logMessage(LOG_LEVEL_ERROR, "Please install the kernel headers for your operating system.\n");
}

int createKernelHeadersPackage(void)
{
    userPrintf("Creating kernel headers package\n");
    struct utsname u;
    if (uname(&u) != 0)
        return 1;
    char cwd[MAX_PATH_LENGTH];
    if (!getcwd(cwd, sizeof cwd))
        fatalExit("Unable to get current directory");

    char headerDir[SETUP_PATH_SIZE];
    if (setupOptions.kernelDir) {
        // The name for a named kernel directory starts with '/', so it lands in the package as
        // "tmp//..." rather than under the usual name. A copyString result at least the buffer
        // size is treated as too long.
        if (copyString(procVersionName, "/kelvane-proc-version-dont-use", sizeof procVersionName) >=
                sizeof procVersionName ||
            copyString(headerDir, setupOptions.kernelDir, sizeof headerDir) >= sizeof headerDir)
            return 1;
        if (!checkForSource(headerDir)) {
            noHeadersFound();
            printHeadersInstallHint();
            return 1;
        }
    } else {
        if (copyString(procVersionName, "kelvane-proc-version", sizeof procVersionName) >=
            sizeof procVersionName)
            return 1;
        // Candidates are tried in order and the first complete tree wins. For example, with
        // release "2.6.18-92.el5" and machine "i686", the second candidate is
        // "/usr/src/kernels/2.6.18-92.el5-i686/".
        std::string candidates[] = {
            std::string("/lib/modules/") + u.release + "/source/",
            std::string("/usr/src/kernels/") + u.release + "-" + u.machine + "/",
            std::string("/lib/modules/") + u.release + "/build/",
        };
        bool found = false;
        for (const std::string &c : candidates) {
            if (checkForSource(c.c_str())) {
                copyString(headerDir, c.c_str(), sizeof headerDir);
                found = true;
                break;
            }
        }
        if (!found) {
            noHeadersFound();
            return 1;
        }
    }
    logMessage(LOG_LEVEL_WARNING, "Found headers in '%s'", headerDir);

    // mkdtemp replaces the six X's in place and creates the directory with owner-only permissions.
    snprintf(kernelTempDir, sizeof kernelTempDir, "/tmp/kelvane-vmk.XXXXXX");
    if (!mkdtemp(kernelTempDir)) {
        logMessage(LOG_LEVEL_ERROR, "Could not create temp dir %s", kernelTempDir);
        kernelTempDir[0] = '\0';
        return 1;
    }
    copyString(kernelPackagePath, kernelTempDir, sizeof kernelPackagePath);
    appendString(kernelPackagePath, "/kernel-headers.tar", sizeof kernelPackagePath);

    // Each tool the pipeline needs is checked first, so that a missing one is named instead of
    // failing silently inside the shell.
    static const char *const COMMANDS[] = {"cp", "tar", "find", "gzip", "mkdir"};
    for (const char *command : COMMANDS) {
        if (!commandInPath(command)) {
            logMessage(LOG_LEVEL_ERROR, "Unable to find the command %s in your PATH", command);
            return 1;
        }
    }

    struct stat st;
    // /boot/kernel.h is added to the archive only when it exists. Otherwise an empty word is left
    // in the command.
    std::string extra = stat("/boot/kernel.h", &st) == 0 ? shellQuote("/boot/kernel.h") : "";
    userPrintf("Compressing...\n");

    /* Every value is one quoted shell word: the directories come from the
     * command line or a script's answer. */
    std::string dir = shellQuote(headerDir);
    std::string pkg = shellQuote(kernelPackagePath);
    std::string tmp = shellQuote(kernelTempDir);
    std::string name = shellQuote(procVersionName);
    // The tar is created from the four top directories, and then the matching files found under
    // the tree are appended through xargs. The /proc/version copy is added from the temp directory
    // so that it is stored as ./tmp/<name>. Finally gzip replaces the .tar with .tar.gz. Standard
    // error of the whole subshell is discarded.
    std::string command =
        "(cd " + dir + " && tar -chf " + pkg + " " + extra +
        " ./include ./scripts ./security ./arch; find . -follow \\( -name 'Kconfig*' -o -name "
        "'Makefile*' -o -name '.config' -o -name 'Module.symvers' -o -name 'asm-offsets.s' \\) "
        "-print0 | xargs -0 tar -uhf " + pkg + "; mkdir " + tmp + "/tmp && cd " + tmp +
        " && cat /proc/version > " + tmp + "/tmp/" + name + " && tar -uhf " + pkg +
        " ./tmp; gzip " + pkg + ") 2>/dev/null";
    debugLog("tar: %s", command.c_str());
    fflush(stdout);
    int status = system(command.c_str());
    // errno is saved at once because the calls that follow can change it before the failure
    // message is printed.
    int err = errno;
    // ".gz" is appended even on failure, so the path always names where the compressed package
    // would be.
    appendString(kernelPackagePath, ".gz", sizeof kernelPackagePath);

    // Only a normal exit with status 0 counts as success; a signal or a failure to start the shell
    // fails too.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        userPrintf("Gathering required information failed (%s).\n", strerror(err));
        userPrintf("To check:\n");
        userPrintf("\tDisk space in /tmp\n");
        userPrintf("\tFiles in '%s'\n", headerDir);
        return 1;
    }
    if (chdir(cwd) != 0)
        return 1;
    return 0;
}
