/*
 * The public keys of the backup servers the agent accepts: one file per
 * server in conf/server.allow under the install base, named by the server.
 *
 * A key comes from standard input or from a backup server's "/public_info"
 * endpoint.  Over https the server's certificate is checked (against the
 * keys.ca setting, else the system's CA store, and for the URL's host)
 * like the module build service's; plain http proves nothing about the
 * peer and is used only with --force.  A fetched key must be a whole PEM
 * RSA public key; its SHA-256 fingerprint is shown when it is installed.
 */
#ifndef SETUP_SERVERKEYS_H
#define SETUP_SERVERKEYS_H

#include <stddef.h>

/* Most names a listing holds. */
#define KEY_LIST_MAX 2048
/* Size of a key read from standard input (NUL included). */
#define STDIN_KEY_SIZE 4096
/* Size of a fetched reply (NUL included). */
#define KEY_REPLY_SIZE 8096

enum KeyProtocol { KEY_HTTP = 1, KEY_HTTPS = 2 };

struct ServerUrl {
    int protocol;
    char *host;
    int port;
};

/* "https://host[:port][/...]", "http://host[:port][/...]" or
 * "host[:port][/...]" (http); null after "Invalid value for port." for a
 * port below 1. */
ServerUrl *parseServerUrl(const char *text);
void freeServerUrl(ServerUrl *url);

/* The key text from the reply of the URL's /public_info, or null. */
char *fetchServerKey(const char *url);
/* The key names for a fetched key: the URL's host; the key's digest. */
char *keyNameFromUrl(const char *url);
char *keyNameFromDigest(const char *key, size_t length);

/* Standard input to its end (at most STDIN_KEY_SIZE - 1 bytes), or null. */
char *readKeyFromStdin(void);

/* A name is one file name in the key directory: not empty, ".", ".."
 * and without '/'. */
bool isValidKeyName(const char *name);
/* 1 saved, 0 failed (after saying why). */
int saveServerKey(const char *name, const char *key);
/* 1 removed, 0 not. */
int removeServerKey(const char *name);
/* The names of the installed keys (symbolic links left out) into names
 * (KEY_LIST_MAX entries); the count, or -1 when the directory can't be
 * read. */
int listServerKeys(char **names);
void printInstalledKeys(char **names, int count);

/* "SHA-256 fingerprint: xx:xx:..." of the key's DER form; false when the
 * text holds no RSA public key. */
bool printKeyFingerprint(const char *key);

#endif
