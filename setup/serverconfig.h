/*
 * The backup server's settings under the install base: its web ports in
 * conf/jetty.properties and its administrator credentials in
 * conf/adminreset.properties.
 *
 * jetty.properties is always written whole as seven lines, in this order:
 * http-enabled, http-port, http-max-connections, ssl-enabled, ssl-port,
 * ssl-max-connections, ssl-keystore (values from the existing file,
 * defaults for what it lacks, the change; any other line is dropped).
 */
#ifndef SETUP_SERVERCONFIG_H
#define SETUP_SERVERCONFIG_H

/* Highest port the server's web settings accept. */
#define SERVER_PORT_MAX 32767

struct JettySettings {
    bool httpEnabled;
    int httpPort;
    int httpMaxConnections;
    bool httpsEnabled;
    int httpsPort;
    int httpsMaxConnections;
    char *keystore;   /* null: <install base>/conf/keystore */
};

extern JettySettings jettySettings;

/* The defaults: true, 80, 100, true, 443, 100, no keystore. */
void resetJettySettings(void);
/* 1 read, 0 when the file can't be opened (the settings stay). */
int readJettyProperties(void);
/* 1 written, 0 when the file can't be created. */
int writeJettyProperties(void);

/* The configured port as a new text (the defaults without a file). */
char *getServerHttpPort(void);
char *getServerHttpsPort(void);
/* Non-zero when set: the port in 1..SERVER_PORT_MAX, and not used by a
 * socket on this machine unless --force. */
int setServerHttpPort(const char *text);
int setServerHttpsPort(const char *text);

/* Non-zero when adminreset.properties was written (mode 0600). */
int setServerCredentials(const char *user, const char *password);

/* Creates or replaces path with text: 1, or 0 after saying why. */
int writeTextFile(const char *path, const char *text);

#endif
