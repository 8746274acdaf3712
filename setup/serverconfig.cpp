/*
 * Keeps the server's web settings in the global jettySettings and syncs them with
 * conf/jetty.properties under the install base. Reading overlays the file's values onto whatever
 * jettySettings already holds. Each port setter reads first, checks its value, changes one field
 * and rewrites the whole file, so the other settings survive the change. Administrator credentials
 * and other text files go through writeWholeFile, which tells the user about any error.
 */
#include "setup/serverconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/net.h"
#include "setup/options.h"
#include "setup/output.h"
#include "setup/portscan.h"

// The field order follows JettySettings: http on port 80 with 100 connections, https on port 443
// with 100 connections, and no keystore.
JettySettings jettySettings = {true, 80, 100, true, 443, 100, nullptr};

/* Room for a line of jetty.properties. */
#define JETTY_LINE_SIZE 2048

void resetJettySettings(void)
{
    // jettySettings owns the keystore text, which is freed before the defaults replace it.
    free(jettySettings.keystore);
    jettySettings = {true, 80, 100, true, 443, 100, nullptr};
}

static std::string confPath(const char *name)
{
    char *base = getInstallBase();
    std::string path = std::string(base) + "/" + name;
    free(base);
    return path;
}

static bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int readJettyProperties(void)
{
    std::string path = confPath("conf/jetty.properties");
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[JETTY_LINE_SIZE];
    // Keys are matched by prefix against the whole line, in this order, and a line without '=' is
    // skipped. A value counts as true only when it begins with "true", and atoi turns a
    // non-numeric port into 0. Example: "http-port=8080\r\n" sets httpPort to 8080 once the line
    // end is cut off.
    while (fgets(line, sizeof line, f)) {
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        char *value = eq + 1;
        value[strcspn(value, "\r\n")] = '\0';
        if (startsWith(line, "http-enabled"))
            jettySettings.httpEnabled = startsWith(value, "true");
        else if (startsWith(line, "http-port"))
            jettySettings.httpPort = atoi(value);
        else if (startsWith(line, "http-max-connections"))
            jettySettings.httpMaxConnections = atoi(value);
        else if (startsWith(line, "ssl-enabled"))
            jettySettings.httpsEnabled = startsWith(value, "true");
        else if (startsWith(line, "ssl-port"))
            jettySettings.httpsPort = atoi(value);
        else if (startsWith(line, "ssl-max-connections"))
            jettySettings.httpsMaxConnections = atoi(value);
        else if (startsWith(line, "ssl-keystore")) {
            // A repeated ssl-keystore line replaces the earlier copy.
            free(jettySettings.keystore);
            jettySettings.keystore = copyText(value);
        }
    }
    fclose(f);
    return 1;
}

int writeJettyProperties(void)
{
    std::string path = confPath("conf/jetty.properties");
    // Without a keystore, the default path is written out, so the file always names one.
    std::string keystore = jettySettings.keystore ? jettySettings.keystore : confPath("conf/keystore");
    char text[4 * JETTY_LINE_SIZE];
    snprintf(text, sizeof text,
             "http-enabled=%s\nhttp-port=%d\nhttp-max-connections=%d\nssl-enabled=%s\nssl-port=%d\n"
             "ssl-max-connections=%d\nssl-keystore=%s\n",
             jettySettings.httpEnabled ? "true" : "false", jettySettings.httpPort,
             jettySettings.httpMaxConnections, jettySettings.httpsEnabled ? "true" : "false",
             jettySettings.httpsPort, jettySettings.httpsMaxConnections, keystore.c_str());
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return 0;
    // fclose is checked as well, because buffered text may fail to reach the file only when it is
    // flushed.
    bool ok = fputs(text, f) >= 0;
    if (fclose(f) != 0)
        ok = false;
    return ok ? 1 : 0;
}

static char *portText(int port)
{
    char text[512];
    snprintf(text, sizeof text, "%d", port);
    return copyText(text);
}

char *getServerHttpPort(void)
{
    // The file's values, if any, overlay the current settings. Without the file, the port is
    // whatever jettySettings already holds.
    readJettyProperties();
    return portText(jettySettings.httpPort);
}

char *getServerHttpsPort(void)
{
    readJettyProperties();
    return portText(jettySettings.httpsPort);
}

/* Checks and stores the port into *field and rewrites the file. */
static int setServerPort(const char *text, int *field)
{
    readJettyProperties();
    // atoi gives 0 for non-numeric text, which the range check then rejects.
    int port = atoi(text);
    if (port < 1 || port > SERVER_PORT_MAX) {
        userPrintf("port argument must be between 1 and %d\n", SERVER_PORT_MAX);
        return 0;
    }
    // --force skips the port probe entirely. Otherwise both a port in use and an unknown answer
    // stop the change.
    PortUse use = setupOptions.force ? PORT_FREE : portInUse(port);
    if (use == PORT_IN_USE) {
        userPrintf("Port %d is in use. Use --force to override\n", port);
        return 0;
    }
    if (use == PORT_UNKNOWN) {
        userPrintf("Could not find out whether port %d is in use (no usable netstat output). "
                   "Use --force to override\n",
                   port);
        return 0;
    }
    debugLog("Setting http port for server: %s", text);
    *field = port;
    return writeJettyProperties();
}

int setServerHttpPort(const char *text)
{
    if (!text) {
        userPrintf("server port cannot be null\n");
        return 0;
    }
    return setServerPort(text, &jettySettings.httpPort);
}

int setServerHttpsPort(const char *text)
{
    if (!text) {
        userPrintf("server port cannot be null\n");
        return 0;
    }
    userPrintf("Attempting to set HTTPS port for NVX Server\n");
    return setServerPort(text, &jettySettings.httpsPort);
}

/* Creates or replaces path with length bytes of text.  With private set
 * the file is readable by root only, also when an older one was not. */
static int writeWholeFile(const char *path, const char *text, size_t length, bool privateFile)
{
    // O_NOFOLLOW makes the open fail when path is a symbolic link. The mode applies only when the
    // file is created, so the fchmod below forces 0600 on an existing private file.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, privateFile ? 0600 : 0666);
    if (fd < 0) {
        userPrintf("Failed to open outfile '%s':%s\n", path, strerror(errno));
        return 0;
    }
    bool ok = (!privateFile || fchmod(fd, 0600) == 0) && writeAll(fd, text, length) == (ssize_t)length;
    // errno is saved before close can change it. The error from close itself is reported only when
    // every step before it succeeded.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        userPrintf("Failed to write outfile '%s':%s\n", path, strerror(err));
        return 0;
    }
    debugLog("File written");
    return 1;
}

int writeTextFile(const char *path, const char *text)
{
    return writeWholeFile(path, text, strlen(text), false);
}

int setServerCredentials(const char *user, const char *password)
{
    /* A line break would add lines to the properties file. */
    if (strpbrk(user, "\r\n") || strpbrk(password, "\r\n")) {
        userPrintf("ERROR: username and password must not contain line breaks\n");
        return 0;
    }
    debugLog("setting username/password: %s/%s", user, "********");
    std::string path = confPath("conf/adminreset.properties");
    debugLog("Opening configuration file: %s", path.c_str());
    // Example: user "admin" with password "pw" gives "admin.user=admin\nadmin.pass=pw\n".
    std::string text = std::string("admin.user=") + user + "\nadmin.pass=" + password + "\n";
    debugLog("buffer=[admin.user=%s\nadmin.pass=%s\n]", user, "********");
    int written = writeWholeFile(path.c_str(), text.data(), text.size(), true);
    // The copy of the password held in text is wiped before the string is freed. The user and
    // password arguments themselves are left to the caller.
    explicit_bzero(&text[0], text.size());
    return written;
}
