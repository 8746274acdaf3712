/*
 * Resolves a host name to its first IPv4 address with c-ares and opens a TCP connection to that
 * address. ares_resolve starts one lookup on a fresh channel, then drives it with a select loop
 * until c-ares has no sockets left. The callback resolved writes the dotted-quad text into the
 * caller's zeroed buffer, so a failed lookup leaves that buffer empty. connectTcp turns the text
 * back into a socket address and connects to it.
 */
#include "setup/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "setup/options.h"
#include "setup/output.h"
#include "runtime/compat.h"

// The c-ares callback; arg is the RESOLVED_ADDRESS_SIZE buffer of ares_resolve. Only an AF_INET
// answer with at least one address is copied, otherwise the buffer keeps its zeros.
static void resolved(void *arg, int status, int timeouts, struct hostent *host)
{
    (void)timeouts;
    char *result = (char *)arg;
    if (status == ARES_SUCCESS && host && host->h_addrtype == AF_INET && host->h_addr_list &&
        host->h_addr_list[0]) {
        struct in_addr a;
        memcpy(&a, host->h_addr_list[0], sizeof a);
        snprintf(result, RESOLVED_ADDRESS_SIZE, "%s", inet_ntoa(a));
        debugLog("ares_resolve() Successfully resolved Host to %s", result);
    } else {
        debugLog("ares_resolve() Failed to Resolve Host.");
    }
}

char *ares_resolve(const char *host)
{
    debugLog("ares_resolve() Resolving Host: %s ...", host);
    // The c-ares library is set up once per process. A failed init leaves libraryReady false, so
    // the next call tries again.
    static bool libraryReady = false;
    if (!libraryReady) {
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
            debugLog("ares_resolve() Failed to Initialize Channel!");
            return nullptr;
        }
        libraryReady = true;
    }
    ares_channel channel;
    if (ares_init(&channel) != ARES_SUCCESS) {
        debugLog("ares_resolve() Failed to Initialize Channel!");
        return nullptr;
    }

    char result[RESOLVED_ADDRESS_SIZE];
    memset(result, 0, sizeof result);
    ares_gethostbyname(channel, host, AF_INET, resolved, result);

    // ares_fds reports zero descriptors once the query is finished, which ends the loop.
    // ares_timeout bounds each select by the query's next deadline.
    for (;;) {
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int nfds = ares_fds(channel, &readers, &writers);
        if (nfds == 0)
            break;
        struct timeval tv;
        struct timeval *wait = ares_timeout(channel, nullptr, &tv);
        select(nfds, &readers, &writers, nullptr, wait);
        ares_process(channel, &readers, &writers);
    }
    ares_destroy(channel);
    return copyText(result);
}

ConnectResult connectTcp(const char *host, int port, int timeoutSeconds, int *sock)
{
    *sock = -1;
    // Null (no channel) and the empty text (no answer) both count as no address, and free(nullptr)
    // does nothing.
    char *address = ares_resolve(host);
    if (!address || !*address) {
        free(address);
        return CONNECT_NO_ADDRESS;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    sa.sin_port = htons((uint16_t)port);
    free(address);

    int fd = compatSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return CONNECT_NO_SOCKET;
    debugLog("socket successful");
    if (timeoutSeconds > 0) {
        struct timeval tv = {timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
        // errno is kept across close so the caller still sees why connect failed.
        int err = errno;
        close(fd);
        errno = err;
        return CONNECT_FAILED;
    }
    debugLog("connect successful");
    debugLog("sock = %d", fd);
    *sock = fd;
    return CONNECT_OK;
}
