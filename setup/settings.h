/*
 * Installation settings of the setup tool: where the module build service
 * is and how the tool proves itself to it and checks it.
 *
 * The file "conf/setup.properties" under the install base holds key=value
 * lines (unknown keys and lines without '=' are ignored):
 *   service.host        the module build service's host name
 *                        (default: the host this build was configured with)
 *   service.credential  PEM file with the client's private key and
 *                        certificate (default: conf/vmk-client.pem)
 *   service.ca          CA certificates that sign the service's certificate
 *                        (default: the system's CA store)
 *   keys.ca             CA certificates that sign the backup servers'
 *                        certificates for key retrieval over https
 *                        (default: the system's CA store)
 * A missing file gives the defaults.
 */
#ifndef SETUP_SETTINGS_H
#define SETUP_SETTINGS_H

#include <string>

struct InstallSettings {
    std::string host;
    std::string credentialFile;
    std::string serviceCaFile;   /* empty: the system's CA store */
    std::string keysCaFile;      /* empty: the system's CA store */
};

/* The settings of the option record's install base (read once per base). */
const InstallSettings &installSettings(void);

/* Reads the settings of installBase (for tests: every call reads again). */
InstallSettings readInstallSettings(const char *installBase);

/* The host of the option record, else the settings' host (stored into the
 * record on first use). */
const char *serviceHost(void);

#endif
