/*
 * Embeds the tool's shell scripts and runs them to find the distribution and a kernel header
 * directory. runInternalScript writes a script to a private /tmp file and runs it under the first
 * usable shell, with its output going to a second private file. It then copies that output into
 * the caller's buffer. runDistributionScripts chains the steps: the detection script's output
 * picks a header script through SCRIPT_KEYS, and a "kernel <dir>" answer replaces
 * setupOptions.kernelDir. printHeadersInstallHint runs detection again and maps its first line
 * through HINT_KEYS to an install command.
 */
#include "setup/scripts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/net.h"
#include "setup/command.h"
#include "setup/options.h"
#include "setup/output.h"

// The for list splits on spaces, so it tests the four words Fedora, CentOS, Red and Hat. Each hit
// prints its own "<word> detected" line.
const char DETECTION_SCRIPT[] = R"SH(#!/bin/sh
# Names the distribution of this machine.
if [ -f /etc/redhat-release ]; then
    for i in Fedora CentOS Red Hat; do
        if grep -q "$i" /etc/redhat-release; then
            echo "$i detected"
        fi
    done
elif [ -f /etc/debian_version ]; then
    echo "debian"
elif [ -f /etc/arch-release ]; then
    echo "arch"
elif [ -f /etc/SuSE-release ]; then
    echo 'suse'
fi
exit 0
)SH";

// VERSION drops a trailing "-<letters>" part from uname -r, and TYPE keeps the last dash-separated
// field. Both name the -obj tree, which is copied first, so the plain source tree copied second
// overwrites any files the two trees share.
const char SUSE_SCRIPT[] = R"SH(#!/bin/sh
# Copies the running kernel's configured source tree (kernel-source and its
# -obj directory) and answers "kernel <copy>".
UNAME=`uname -r`
ARCH=`uname -i`
VERSION=`echo "$UNAME" | sed 's/-[a-z]*$//g'`
TYPE=`echo "$UNAME" | awk -F- '{print $NF}'`
SRC="/usr/src/linux-${VERSION}"
SRCOBJ="/usr/src/linux-${VERSION}-obj/${ARCH}/${TYPE}"
if ! rpm -qa 2>/dev/null | grep -q "kernel-source-$VERSION"; then
    echo "Cannot find the kernel-source package for your kernel"
    exit 1
fi
if [ -d "$SRC" ] && [ -d "$SRCOBJ" ]; then
    BUILD_DIR=`mktemp -d /tmp/kelvane-vmk.XXXXXX` || exit 1
    cp -r "$SRCOBJ"/. "$BUILD_DIR"/
    cp -r "$SRC"/. "$BUILD_DIR"/
else
    echo "Unable to find the source directories for your running kernel."
    exit 1
fi
touch "$BUILD_DIR/.deleteme"
echo "kernel $BUILD_DIR"
)SH";

// VERSION keeps only the part of uname -r before its first dash. Copy failures are silenced, so
// the answer names the new directory even when nothing was copied into it.
const char DEBIAN_SCRIPT[] = R"SH(#!/bin/sh
# Copies the running kernel's headers package (and what the kernel source
# package adds) and answers "kernel <copy>".
UNAME=`uname -r`
ARCH=`uname -i`
VERSION=`echo "$UNAME" | sed 's/-[a-z]*$//g' | cut -d- -f1`
SRC="/usr/src/linux-source-${VERSION}"
HEADERS_DIR="/usr/src/linux-headers-$UNAME"
BUILD_DIR=`mktemp -d /tmp/kelvane-vmk.XXXXXX` || exit 1
if [ -d "$HEADERS_DIR" ]; then
    /bin/cp -Lr "$HEADERS_DIR"/* "$BUILD_DIR" >/dev/null 2>&1
    /bin/cp -Lr "$HEADERS_DIR/.config" "$BUILD_DIR" >/dev/null 2>&1
fi
if [ -d "$SRC/security" ]; then
    /bin/cp -Lr "$SRC/security" "$BUILD_DIR" >/dev/null 2>&1
fi
if [ -f "/usr/src/linux-source-$VERSION/include/linux/bounds.h" ]; then
    /bin/cp -Lr "/usr/src/linux-source-$VERSION/include/linux/bounds.h" "$BUILD_DIR/include/linux" >/dev/null 2>&1
fi
touch "$BUILD_DIR/.deleteme"
echo "kernel $BUILD_DIR"
)SH";

const char EMPTY_SCRIPT[] = R"SH(#!/bin/sh
# No header script for this distribution: the usual
# locations of kernel headers are searched instead.
# (It prints nothing.)
)SH";

struct ScriptKey {
    const char *detection;
    const char *script;
};

// Each key is compared with the whole detection output, case and trailing newline included, so
// "debian\n" picks DEBIAN_SCRIPT. Several keys map to EMPTY_SCRIPT, whose empty output makes
// runDistributionScripts fall back to the usual header locations.
static const ScriptKey SCRIPT_KEYS[] = {
    {"suse\n", SUSE_SCRIPT},       {"ubuntu\n", EMPTY_SCRIPT}, {"debian\n", DEBIAN_SCRIPT},
    {"swsoft-vz\n", EMPTY_SCRIPT}, {"red hat\n", EMPTY_SCRIPT}, {"centos\n", EMPTY_SCRIPT},
    {"fedora\n", EMPTY_SCRIPT},    {"openvz\n", EMPTY_SCRIPT},  {"xen\n", EMPTY_SCRIPT},
};

const char *distributionScriptFor(const char *detection)
{
    for (const ScriptKey &k : SCRIPT_KEYS)
        if (strcmp(detection, k.detection) == 0)
            return k.script;
    return nullptr;
}

void handleOSSpecificScripts(const char *detection, char *out, size_t outSize)
{
    debugLog("handleOSSpecificScripts: %s", detection);
    // out is emptied first, so it reads as no answer when no script matches.
    out[0] = '\0';
    const char *script = distributionScriptFor(detection);
    if (script)
        runInternalScript(script, out, outSize);
}

int writeScriptFile(const char *path, int fd, const char *text, size_t length)
{
    if (!path) {
        userPrintf("Filename was null while trying to export script\n");
        return 1;
    }
    if (!text) {
        userPrintf("scriptdata was null while trying to export script\n");
        return 1;
    }
    if (fd < 0) {
        userPrintf("unable to open temporary file");
        return 1;
    }
    // A short write ends the whole run instead of returning 1.
    if (writeAll(fd, text, length) != (ssize_t)length) {
        userPrintf("Failed to write script for execution\n");
        exit(1);
    }
    return 0;
}

static const char *findShell(void)
{
    // The shells are checked in this order, and only execute permission for this process counts.
    static const char *const SHELLS[] = {"/bin/sh", "/bin/bash", "/bin/ash"};
    for (const char *shell : SHELLS)
        if (access(shell, X_OK) == 0)
            return shell;
    return nullptr;
}

/* A new private file in /tmp for a script or its output. */
static int privateTempFile(char *path, size_t size)
{
    snprintf(path, size, "/tmp/kelvane-vmk-XXXXXX");
    // mkostemp replaces the six X's and creates the file exclusively with mode 0600. The path
    // buffer must be writable and large enough for the template.
    return mkostemp(path, O_CLOEXEC);
}

int runInternalScript(const char *script, char *out, size_t outSize)
{
    char scriptPath[64], outputPath[64];
    int scriptFd = privateTempFile(scriptPath, sizeof scriptPath);
    // The output file is made only when the script file was made. If the output file alone fails,
    // the script file is removed and scriptFd is set to -1, so writeScriptFile below reports the
    // failure.
    int outputFd = scriptFd >= 0 ? privateTempFile(outputPath, sizeof outputPath) : -1;
    if (scriptFd >= 0 && outputFd < 0) {
        close(scriptFd);
        unlink(scriptPath);
        scriptFd = -1;
    }
    if (writeScriptFile(scriptPath, scriptFd, script, strlen(script)) != 0) {
        userPrintf("Failed to save script to disk\n");
        if (scriptFd >= 0) {
            close(scriptFd);
            close(outputFd);
            unlink(scriptPath);
            unlink(outputPath);
        }
        return 1;
    }
    close(scriptFd);

    const char *shell = findShell();
    if (!shell) {
        userPrintf("unable to find a valid shell\n");
        exit(1);
    }
    debugLog("Executing: %s %s > %s 2>&1", shell, scriptPath, outputPath);
    const char *argv[] = {shell, scriptPath, nullptr};
    int status = runProgram(argv, outputFd);
    debugLog("script returned %d", status);

    /* The output, in lines, as far as it fits. */
    std::string output;
    // The output is read back through the same descriptor, and rewind starts the read at offset 0
    // wherever the writes left the position. Pieces of up to 1023 characters are kept while the
    // total stays under SCRIPT_OUTPUT_SIZE. A piece that would overflow is skipped, yet a later,
    // shorter piece can still be added.
    FILE *f = fdopen(outputFd, "r");
    if (f) {
        rewind(f);
        char line[1024];
        while (fgets(line, sizeof line, f)) {
            size_t n = strlen(line);
            if (output.size() + n < SCRIPT_OUTPUT_SIZE)
                output += line;
        }
        fclose(f);
    } else {
        close(outputFd);
    }
    debugLog("script output: \n%s", output.c_str());
    // out then gets at most outSize - 1 characters of that text, which is 8095 with a
    // SCRIPT_ANSWER_SIZE buffer.
    snprintf(out, outSize, "%s", output.c_str());

    // With --debug, both temporary files stay in /tmp.
    if (!setupOptions.debug) {
        unlink(scriptPath);
        unlink(outputPath);
    }
    // Returns 0 whatever exit status the script had.
    return 0;
}

int runDistributionScripts(void)
{
    if (setupOptions.noScripts)
        return 0;
    char detection[SCRIPT_ANSWER_SIZE];
    if (runInternalScript(DETECTION_SCRIPT, detection, sizeof detection) != 0) {
        userPrintf("an internal script failed to run\n");
        return 1;
    }
    debugLog("Script returned: %s", detection);

    char answer[SCRIPT_ANSWER_SIZE];
    handleOSSpecificScripts(detection, answer, sizeof answer);
    // An answer of fewer than two characters means that no header script ran or that it printed
    // nothing.
    if (strlen(answer) < 2)
        return 0;
    if (strncmp(answer, "kernel ", 7) != 0) {
        userPrintf("Internal script returned an error: \n");
        userPrintf("%s", answer);
        return 1;
    }
    // Example: "kernel /tmp/kelvane-vmk.Ab12Cd\n" gives dir "/tmp/kelvane-vmk.Ab12Cd" once the
    // seven-character prefix and the last character are dropped.
    std::string dir = answer + 7;
    dir.pop_back();   /* the newline */
    if (dir.empty()) {
        userPrintf("incorrect kernel src dir specified\n");
        return 1;
    }
    // The directory must exist before it replaces the previous kernelDir, which is freed.
    DIR *d = opendir(dir.c_str());
    if (!d) {
        userPrintf("kernel src dir '%s' doesnt exist\n", dir.c_str());
        return 1;
    }
    closedir(d);
    free(setupOptions.kernelDir);
    setupOptions.kernelDir = copyText(dir.c_str());
    debugLog("new kernel source dir: %s", setupOptions.kernelDir);
    return 0;
}

struct HintKey {
    const char *key;
    const char *text;
};

static const char YUM_HINT[] = "To install kernel headers execute:\nyum install kernel-devel\n";
static const char APT_HINT[] =
    "To install kernel headers execute:\napt-get install linux-headers-`uname -r`\n";

static const HintKey HINT_KEYS[] = {
    {"centos", YUM_HINT}, {"suse", YUM_HINT},   {"redhat", YUM_HINT},
    {"ubuntu", APT_HINT}, {"fedora", YUM_HINT}, {"debian", APT_HINT},
};

const char *headersInstallHint(const char *firstLine)
{
    size_t n = strlen(firstLine);
    for (const HintKey &k : HINT_KEYS) {
        debugLog("comparing %s = %s", k.key, firstLine);
        // Only as many characters as the line holds are compared. So "debian" matches "debian",
        // "deb" matches it too, and an empty line matches "centos", the first key.
        if (strncmp(k.key, firstLine, n) == 0)
            return k.text;
    }
    return nullptr;
}

void printHeadersInstallHint(void)
{
    char detection[SCRIPT_ANSWER_SIZE];
    if (runInternalScript(DETECTION_SCRIPT, detection, sizeof detection) != 0) {
        userPrintf("an internal script failed to run\n");
        exit(1);
    }
    // Only the first line is used: strcspn gives its length, or the length of the whole text when
    // there is no newline.
    detection[strcspn(detection, "\n")] = '\0';
    const char *hint = headersInstallHint(detection);
    if (hint)
        userPrintf("%s", hint);
}
