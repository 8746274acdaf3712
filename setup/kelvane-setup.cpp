/*
 * kelvane-setup: configures an installation and gets a driver module for
 * the running kernel.
 *
 * The requested operations run in a fixed order, whatever the order of
 * the options: the agent's port and debug setting, the backup server's
 * ports and administrator credentials, the driver module, then the
 * backup-server keys.  Every requested operation runs; the status is 0
 * only when all of them succeeded.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "setup/agentconfig.h"
#include "setup/buildservice.h"
#include "setup/cmdline.h"
#include "setup/options.h"
#include "setup/output.h"
#include "setup/prompt.h"
#include "setup/serverconfig.h"
#include "setup/serverkeys.h"

/* The marker file under the install base that announces a change; 1,
 * said, when it can't be written (the run ends). */
static int writeMarker(const char *name)
{
    // getInstallBase returns a new copy, so it is freed once the path is built. A base too long
    // for the buffer is cut short by snprintf.
    char *base = getInstallBase();
    char path[SETUP_PATH_SIZE];
    snprintf(path, sizeof path, "%s/conf/%s", base, name);
    free(base);
    if (!writeConfigCheckMarker(path)) {
        userPrintf("Failed to update config check\n");
        return 1;
    }
    return 0;
}

/* Asks twice for the administrator's password; 1, said, when the answers
 * are missing or differ (the run ends). */
static int askAdminPassword(void)
{
    // promptPassword returns null for an empty answer, so pressing Enter alone counts as a missing
    // password.
    char *first = promptPassword("Password: ");
    if (!first) {
        userPrintf("You must enter a password\n");
        return 1;
    }
    char *second = promptPassword("  Verify: ");
    if (!second) {
        userPrintf("You must enter a password\n");
        // Every rejected copy is wiped before it is freed, so the typed text does not stay in
        // freed memory.
        explicit_bzero(first, strlen(first));
        free(first);
        return 1;
    }
    if (strcmp(first, second) != 0) {
        userPrintf("Passwords do not match\n");
        explicit_bzero(first, strlen(first));
        free(first);
        explicit_bzero(second, strlen(second));
        free(second);
        return 1;
    }
    explicit_bzero(second, strlen(second));
    free(second);
    // Only the first copy is kept; the record holds it until exit, and the checks in main then see
    // adminPassword as set.
    setupOptions.adminPassword = first;
    return 0;
}

/* Saves a key under name and says so; false when it was not saved. */
static bool installKey(const char *name, const char *key, bool fingerprint)
{
    if (!saveServerKey(name, key)) {
        userPrintf("Failed to save key file\n");
        return false;
    }
    if (!setupOptions.silent)
        userPrintf("Key '%s' successfully installed.\n", name);
    // Only a key fetched from the server has its fingerprint printed; main passes false for a key
    // read from standard input.
    if (fingerprint)
        printKeyFingerprint(key);
    return true;
}

int main(int argc, char **argv)
{
    /* Log lines of this program go to standard output only. */
    setLogProgramName(PROGRAM_NAME);
    initSetupOptions();
    SetupOptions &o = setupOptions;

    // No arguments only shows the usage when initSetupOptions has not chosen automatic mode.
    // Automatic mode goes on to retrieve a module with no options at all.
    if (argc < 2 && !o.automaticMode) {
        printUsage();
        return 1;
    }
    o.beta = 1;
    // PARSE_DONE ends the run with success before any operation; PARSE_REFUSED also prints the
    // usage.
    switch (parseSetupOptions(argc, argv)) {
    case PARSE_OK:
        break;
    case PARSE_DONE:
        return 0;
    case PARSE_FAILED:
        return 1;
    case PARSE_REFUSED:
        printUsage();
        return 1;
    }

    // The defaults option replaces every other request: the server's web settings are reset and
    // written, and the run returns.
    if (o.defaults) {
        resetJettySettings();
        if (!writeJettyProperties()) {
            userPrintf("Failed to write the server's web settings\n");
            return 1;
        }
        return 0;
    }

    // The password is asked for before any operation runs, so a missing or mismatched answer ends
    // the run with nothing changed.
    if (o.adminUser && !o.adminPassword && askAdminPassword())
        return 1;

    // A port query is also exclusive: a single port is printed, HTTPS when both are asked for, and
    // no operation runs.
    if (o.getHttpsPort || o.getHttpPort) {
        char *port = o.getHttpsPort ? getServerHttpsPort() : getServerHttpPort();
        if (!port) {
            userPrintf("Could not retrieve port value from configuration\n");
            return 1;
        }
        userPrintf(o.getHttpsPort ? "Server HTTPS Port: %s\n" : "Server HTTP Port: %s\n", port);
        free(port);
        return 0;
    }

    if (o.adminPassword && !o.adminUser) {
        userPrintf("ERROR: username and password must both be set\n");
        printUsage();
        return 1;
    }

    // done records that some operation was requested and failed that one of them failed. Every
    // operation below runs whatever happened before it.
    bool done = false, failed = false;

    if (o.agentPort) {
        done = true;
        if (setAgentPort(o.agentPort) == 0) {
            if (!o.silent)
                userPrintf("Agent port set\n");
        } else {
            userPrintf("Failed to set agent port\n");
            failed = true;
        }
    }
    if (o.agentDebug != -1) {
        done = true;
        if (setAgentDebug(o.agentDebug) == 0) {
            if (!o.silent)
                userPrintf("Agent debug logging set\n");
            printAgentRestartNotice();
        } else {
            userPrintf("Failed to modify agent debug logging\n");
            failed = true;
        }
    }
    if (o.serverHttpsPort) {
        done = true;
        if (setServerHttpsPort(o.serverHttpsPort)) {
            if (!o.silent) {
                userPrintf("Server HTTPS Port set\n");
                printServerRestartNotice();
            }
            // The marker is written only after a successful change. If it cannot be written, the
            // run ends at once and the operations after it are skipped.
            if (writeMarker(".port_set"))
                return 1;
        } else {
            if (!o.silent)
                userPrintf("Failed to set port for server");
            failed = true;
        }
    }
    if (o.serverHttpPort) {
        done = true;
        debugLog("Seting http port");
        if (setServerHttpPort(o.serverHttpPort)) {
            if (!o.silent) {
                userPrintf("Server HTTP Port set\n");
                printServerRestartNotice();
            }
            if (writeMarker(".port_set"))
                return 1;
        } else {
            userPrintf("Failed to set port for server\n");
            failed = true;
        }
    }
    if (o.adminUser && o.adminPassword) {
        done = true;
        if (setServerCredentials(o.adminUser, o.adminPassword)) {
            if (!o.silent) {
                userPrintf("Server username and password set\n");
                printServerRestartNotice();
            }
            if (writeMarker(".user_set"))
                return 1;
        } else {
            userPrintf("Failed to set username and password\n");
            failed = true;
        }
    }
    if (o.getModule) {
        done = true;
        debugLog("Retrieving kernel module");
        // MODULE_ABORT ends the run at once. Any other result except MODULE_DONE counts as a
        // failure, and the key operations still run.
        ModuleResult got = retrieveKernelModule();
        if (got == MODULE_ABORT)
            return 1;
        if (got != MODULE_DONE)
            failed = true;
    }
    if (o.stdinKey) {
        done = true;
        if (!o.keyFileName) {
            userPrintf("--stdin-key requires --key-filename as an argument\n");
            return 1;
        }
        char *key = readKeyFromStdin();
        // An empty key is handled like a missing one, and the free below covers both.
        if (!key || !*key) {
            userPrintf("No key data entered");
            failed = true;
        } else if (!installKey(o.keyFileName, key, false)) {
            failed = true;
        }
        free(key);
    }
    if (o.getKey) {
        done = true;
        char *key = fetchServerKey(o.keyUrl);
        if (!key) {
            userPrintf("Unable to get key from remote NVX Server\n");
            failed = true;
        } else {
            // The key's name comes from --key-filename first, then from the URL, and, when the URL
            // yields none, from a digest of the key. Each choice is a new text, freed after the
            // install.
            char *name = o.keyFileName ? copyText(o.keyFileName) : keyNameFromUrl(o.keyUrl);
            if (!name)
                name = keyNameFromDigest(key, strlen(key));
            if (!installKey(name, key, true))
                failed = true;
            free(name);
            free(key);
        }
    }
    if (o.listKeys) {
        done = true;
        static char *names[KEY_LIST_MAX];
        // A negative count is a failure, and the empty list is still printed.
        int count = listServerKeys(names);
        if (count < 0) {
            count = 0;
            failed = true;
        }
        printInstalledKeys(names, count);
    }
    if (o.removeKey) {
        done = true;
        if (removeServerKey(o.keyToRemove)) {
            if (!o.silent)
                userPrintf("Key successfully deleted.\n");
        } else {
            userPrintf("Failed to delete key.\n");
            failed = true;
        }
    }

    // This is reached only when none of the operation flags above was set.
    if (!done) {
        userPrintf("You must specify an operation to complete\n");
        printUsage();
        return 1;
    }
    return failed ? 1 : 0;
}
