/*
 * Whether a port is used by some socket on this machine, from the output
 * of "/bin/netstat -anp".
 *
 * Every tcp and udp line (tcp6 and udp6 too) counts, listening or
 * connected, whatever its address: its fourth field is the local address,
 * whose text after the last ':' is the port.  Lines of other protocols and
 * the section headers are skipped; the UNIX socket section ends the scan.
 */
#ifndef SETUP_PORTSCAN_H
#define SETUP_PORTSCAN_H

#include <string>

/* One line of the output, split at runs of blanks. */
struct NetstatEntry {
    std::string protocol;
    std::string receiveQueue;
    std::string sendQueue;
    std::string localAddress;
    std::string foreignAddress;
    std::string state;           /* empty for udp: it has no state field */
    std::string program;         /* "PID/name", blanks included */
};

enum NetstatLine {
    NETSTAT_SOCKET,      /* a tcp or udp socket: *entry is filled */
    NETSTAT_OTHER,       /* a header, or a socket of another protocol */
    NETSTAT_END,         /* the UNIX socket section begins */
    NETSTAT_UNREADABLE   /* a tcp or udp line without a local address */
};

NetstatLine parseNetstatLine(const char *line, NetstatEntry *entry);

/* The port of a local address ("0.0.0.0:80", ":::22"), or 0. */
int netstatPort(const std::string &localAddress);

enum PortUse {
    PORT_FREE = 0,
    PORT_IN_USE = 1,
    PORT_UNKNOWN = 2     /* no netstat, or a line that could not be read */
};

PortUse portInUse(int port);

#endif
