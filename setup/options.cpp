/*
 * Holds the setup tool's global option record and fills its defaults from what is installed, where
 * a product counts as installed when stat() succeeds on a fixed path. initSetupOptions must run
 * before anything reads the record. It zeroes the record, sets the defaults and, on a machine with
 * only the agent, switches on automatic mode with a module type and a module directory of its own.
 * copyText and getInstallBase hand out new texts that the caller frees.
 */
#include "setup/options.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>


SetupOptions setupOptions;

static const char DEFAULT_INSTALL_BASE[] = "/usr/sbin/kelvane";

static bool pathExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool isAgentOnlyInstall(void)
{
    // Agent-only means the agent's config exists while neither product binary does.
    return pathExists("/etc/vornad/agent_config") && !pathExists("/usr/sbin/kelvane/bin/nvx") &&
           !pathExists("/usr/sbin/kelvane/bin/nvxserver");
}

bool isServerInstalled(void)
{
    return pathExists("/usr/sbin/kelvane/bin/nvxserver");
}

bool isAgentInstalled(void)
{
    return pathExists("/usr/sbin/kelvane/bin/nvx");
}

bool isZltInstall(void)
{
    return pathExists("/usr/sbin/zlt") && !pathExists("/usr/sbin/kelvane");
}

char *copyText(const char *text)
{
    if (!text)
        return nullptr;
    char *copy = strdup(text);
    if (!copy) {
        fputs("out of memory\n", stderr);
        exit(1);
    }
    return copy;
}

char *getInstallBase(void)
{
    // The default base is copied too, so every caller can free the result the same way.
    return copyText(setupOptions.installBaseOverride ? setupOptions.installBaseOverride
                                                     : DEFAULT_INSTALL_BASE);
}

void setArchCode(const char *machine)
{
    // A failed uname() passes an empty name, which gives "1\n".
    snprintf(setupOptions.archCode, sizeof setupOptions.archCode, "%s",
             strcmp(machine, "x86_64") == 0 ? "2\n" : "1\n");
}

void initSetupOptions(void)
{
    memset(&setupOptions, 0, sizeof setupOptions);
    setupOptions.servicePort = SERVICE_PORT;
    setupOptions.moduleType = MODULE_TYPE_ZLT;
    setupOptions.agentDebug = -1;

    bool agentOnly = isAgentOnlyInstall();
    bool zlt = isZltInstall();
    if (agentOnly && !zlt && !isAgentInstalled()) {
        // Automatic mode lets main run a module retrieval even when no arguments are given.
        setupOptions.automaticMode = 1;
        setupOptions.moduleType = MODULE_TYPE_QUILLAN;
        setupOptions.getModule = 1;
    }

    struct utsname u;
    setArchCode(uname(&u) == 0 ? u.machine : "");

    snprintf(setupOptions.moduleDir, sizeof setupOptions.moduleDir, "%s",
             agentOnly && !zlt ? "/lib/modules/vornad" : "/lib/modules/kelvane");
    setupOptions.beta = 1;
}

bool writeConfigCheckMarker(const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return false;
    bool ok = fputs("1", f) >= 0;
    // fclose is checked too, because the buffered "1" may only reach the file when the stream is
    // closed.
    if (fclose(f) != 0)
        ok = false;
    return ok;
}
