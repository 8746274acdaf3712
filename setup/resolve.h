/*
 * IPv4 name resolution through c-ares, and TCP connects by host name.
 */
#ifndef SETUP_RESOLVE_H
#define SETUP_RESOLVE_H

/* Size of a resolved address text (NUL included). */
#define RESOLVED_ADDRESS_SIZE 32

/*
 * A new text with the dotted-quad form of host's first IPv4 address; the
 * empty text when it does not resolve; null when no resolver channel could
 * be made.
 */
char *ares_resolve(const char *host);

enum ConnectResult {
    CONNECT_OK = 0,
    CONNECT_NO_ADDRESS,   /* the host did not resolve: nothing was tried */
    CONNECT_NO_SOCKET,    /* no socket could be made */
    CONNECT_FAILED        /* the connect failed */
};

/*
 * A TCP socket connected to host's first IPv4 address and port into
 * *sock (close-on-exec).  With timeoutSeconds > 0, every later read and
 * write of the socket waits at most that long.  On failure errno tells
 * why the socket or connect failed.
 */
ConnectResult connectTcp(const char *host, int port, int timeoutSeconds, int *sock);

#endif
