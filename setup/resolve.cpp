#include "setup/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include "setup/options.h"
#include "setup/output.h"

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
