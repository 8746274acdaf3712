/*
 * Decides whether a port is in use by running netstat -anp and comparing the local port on each
 * tcp or udp line with it. portInUse reads the output line by line, parseNetstatLine classifies
 * and splits each line, and netstatPort takes the port from the local address. The result is
 * PORT_UNKNOWN rather than PORT_FREE whenever the output cannot back up a "free" answer.
 */
#include "setup/portscan.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "setup/output.h"

static const char NETSTAT[] = "/bin/netstat";

static bool startsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

NetstatLine parseNetstatLine(const char *line, NetstatEntry *entry)
{
    std::string text = line;
    if (text.find("Active UNIX domain sockets") != std::string::npos)
        return NETSTAT_END;
    if (text.find("Active Internet connections") != std::string::npos ||
        text.find("Proto Recv-Q Send-Q") != std::string::npos)
        return NETSTAT_OTHER;

    std::vector<std::string> tokens;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", at);
        tokens.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    // A prefix test lets tcp6 and udp6 lines count as well.
    if (tokens.empty() || !(startsWith(tokens[0], "tcp") || startsWith(tokens[0], "udp")))
        return NETSTAT_OTHER;
    if (tokens.size() < 4)
        return NETSTAT_UNREADABLE;

    *entry = NetstatEntry();
    entry->protocol = tokens[0];
    entry->receiveQueue = tokens[1];
    entry->sendQueue = tokens[2];
    entry->localAddress = tokens[3];
    size_t next = 4;
    if (tokens.size() > next)
        entry->foreignAddress = tokens[next++];
    // Only tcp lines carry a state column. For udp, the fields after the foreign address go
    // straight to program, joined by single blanks.
    if (startsWith(entry->protocol, "tcp") && tokens.size() > next)
        entry->state = tokens[next++];
    for (; next < tokens.size(); next++)
        entry->program += (entry->program.empty() ? "" : " ") + tokens[next];
    return NETSTAT_SOCKET;
}

int netstatPort(const std::string &localAddress)
{
    // The last ':' is used so IPv6 addresses work: ":::22" gives 22. atoi turns a non-numeric port
    // such as "*" into 0.
    size_t colon = localAddress.rfind(':');
    if (colon == std::string::npos) {
        debugLog("failed to get port from value");
        return 0;
    }
    int port = atoi(localAddress.c_str() + colon + 1);
    debugLog("grabbed port: %d", port);
    return port;
}

PortUse portInUse(int port)
{
    struct stat st;
    if (stat(NETSTAT, &st) != 0) {
        debugLog("Couldnt find netstat binary");
        return PORT_UNKNOWN;
    }
    FILE *p = popen("/bin/netstat -anp 2>/dev/null", "r");
    if (!p) {
        debugLog("Couldnt open pipe for scan: %s", strerror(errno));
        return PORT_UNKNOWN;
    }
    PortUse use = PORT_FREE;
    bool sawSection = false;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, p) > 0) {
        line[strcspn(line, "\n")] = '\0';
        debugLog("netstat: %s", line);
        NetstatEntry entry;
        NetstatLine kind = parseNetstatLine(line, &entry);
        if (kind == NETSTAT_END) {
            debugLog("Found end of relevant info, exiting loop");
            break;
        }
        if (kind == NETSTAT_OTHER) {
            // Only the Internet-connections header proves that a socket table was printed at all.
            sawSection = sawSection || strstr(line, "Active Internet connections");
            debugLog("Skipping header line");
            continue;
        }
        if (kind == NETSTAT_UNREADABLE) {
            debugLog("Failed to parse line");
            // An unreadable line makes the answer unknown, but the scan goes on, since a later
            // matching line still proves the port is in use.
            use = PORT_UNKNOWN;
            continue;
        }
        int found = netstatPort(entry.localAddress);
        // Because found must be positive, a requested port of 0 never matches.
        if (found > 0 && found == port) {
            debugLog("Found matching port. port is in use");
            use = PORT_IN_USE;
            break;
        }
    }
    free(line);
    // pclose gives netstat's exit status. A non-zero status, or output with no socket section,
    // cannot support a "free" answer.
    int status = pclose(p);
    /* A netstat that failed, or printed no socket table, told nothing. */
    if (use == PORT_FREE && (status != 0 || !sawSection))
        use = PORT_UNKNOWN;
    return use;
}
