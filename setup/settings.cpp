/*
 * Reads the key=value lines of conf/setup.properties under an install base into an
 * InstallSettings, starting from the build's service host and vmk-client.pem, then resolves
 * relative file names against the conf directory. installSettings keeps one parsed copy and reads
 * again only when getInstallBase names another base. serviceHost copies the settings' host into
 * the option record on first use, so a host already set there wins.
 */
#include "setup/settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "setup/options.h"
#include "setup/output.h"

#ifndef KELVANE_SERVICE_HOST
#error "KELVANE_SERVICE_HOST names the module build service of this build"
#endif

static std::string trimmed(const std::string &s)
{
    // Strips spaces, tabs, CR and LF at both ends: "  a b \n" gives "a b"; an all-blank line gives
    // "".
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

/* A relative path names a file in the conf directory. */
static std::string inConf(const std::string &base, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    return base + "/conf/" + path;
}

InstallSettings readInstallSettings(const char *installBase)
{
    std::string base = installBase;
    InstallSettings s;
    s.host = KELVANE_SERVICE_HOST;
    s.credentialFile = "vmk-client.pem";

    std::string path = base + "/conf/setup.properties";
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        debugLog("Reading settings from %s", path.c_str());
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            const char *eq = strchr(line, '=');
            if (!eq)
                continue;
            // The key ends at the first '=', so a value may itself hold '='; a key given twice
            // keeps its last value.
            std::string key = trimmed(std::string(line, (size_t)(eq - line)));
            std::string value = trimmed(eq + 1);
            if (key == "service.host")
                s.host = value;
            else if (key == "service.credential")
                s.credentialFile = value;
            else if (key == "service.ca")
                s.serviceCaFile = value;
            else if (key == "keys.ca")
                s.keysCaFile = value;
        }
        fclose(f);
    }
    // Resolved after parsing, so defaults and file values alike: "vmk-client.pem" becomes base +
    // "/conf/vmk-client.pem", while an empty CA entry stays empty.
    s.credentialFile = inConf(base, s.credentialFile);
    s.serviceCaFile = inConf(base, s.serviceCaFile);
    s.keysCaFile = inConf(base, s.keysCaFile);
    return s;
}

const InstallSettings &installSettings(void)
{
    static InstallSettings settings;
    static std::string loadedFrom;
    static bool loaded = false;
    char *base = getInstallBase();
    if (!loaded || loadedFrom != base) {
        settings = readInstallSettings(base);
        loadedFrom = base;
        loaded = true;
    }
    free(base);
    return settings;
}

const char *serviceHost(void)
{
    if (!setupOptions.host)
        setupOptions.host = copyText(installSettings().host.c_str());
    return setupOptions.host;
}
