/*
 * Allowed backup servers: the lists of their keys.  (Whether a connecting
 * peer is one of them is peercheck.h.)
 *
 * Only servers whose RSA public keys the machine holds may control the
 * agent.  The keys live one file per server in two directories: the
 * installed list (serverallowdir, written by the setup tool) and the list
 * the servers send (dbdir/backup.allow).  A file's name is the server's
 * IPv4 address in dotted form, or a short name (at most 16 characters) that
 * admits its key's holder by key only; its content is the key as PEM
 * SubjectPublicKeyInfo ("BEGIN PUBLIC KEY").  Each connection loads the list
 * afresh, so key files take effect at the next connection.
 *
 * The lines that name loaded servers are written to this machine's log
 * only: the list is loaded during the handshake, and an unauthenticated
 * peer must not learn it.
 *
 * The paths come from the process-wide agentOptions.  Results: 0 success,
 * 1 failure (logged), unless noted.
 */
#ifndef AGENT_CONN_ALLOWEDSERVERS_H
#define AGENT_CONN_ALLOWEDSERVERS_H

#include <openssl/evp.h>

#include "agent/config/config.h"
#include "agent/proto/keys.h"
#include "runtime/types.h"

#define MAX_ALLOWED_SERVERS 256
#define SERVER_NAME_MAX 16
/* Longest key file read; a PEM RSA public key of 16384 bits is under 3 KiB. */
#define SERVER_KEY_FILE_MAX 65536

struct Server {
    char name[SERVER_NAME_MAX + 1];  /* the file name */
    EVP_PKEY *key;                   /* RSA public key; owned */
};

struct AllowedServers {
    u32 count;
    Server *servers[MAX_ALLOWED_SERVERS];  /* installed list first, each in readdir order */
};

/* Appends every readable key file of dir; unreadable ones are skipped.  1
 * when dir cannot be opened (logged when logMissing) or closed, or a record
 * cannot be allocated. */
int readServerKeyDir(AllowedServers *list, const char *dir, int logMissing);
/* A new list from both directories; 1 when the installed one fails. */
int loadAllowedServers(const AgentOptions *o, AllowedServers **out);
void freeAllowedServers(AllowedServers *list);
/*
 * The addresses of the backup servers the listener knows (network byte
 * order): the key files of the installed list named by an IPv4 address,
 * and with ipauthentication those of the servers' own list too.  Fills
 * addrs (room for max) and gives how many there are; no key is read.
 */
u32 knownServerAddresses(const AgentOptions *o, u32 *addrs, u32 max);
/* How many servers both lists hold; a missing installed directory counts
 * as an empty one here. */
int countAllowedServers(const AgentOptions *o, u32 *count);

/* 1 when both are RSA keys with the same modulus and exponent, else 0. */
int comparePublicKeys(EVP_PKEY *a, EVP_PKEY *b);

/* 1 when name is an IPv4 address in dotted form ("10.0.0.5"), else 0:
 * the only names a server's address may match, and the only ones a
 * server may give its key files. */
int isServerAddressName(const char *name);
/* Parses len bytes of PEM SubjectPublicKeyInfo text as an RSA public key;
 * 1, silently, when they are not one. */
int readPublicKeyText(const void *text, u32 len, EVP_PKEY **out);

#endif
