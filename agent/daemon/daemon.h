/*
 * The daemon vornad: its command line, its start-up, the listening socket
 * and the accept loop, and the connection process that serves one backup
 * server.
 */
#ifndef AGENT_DAEMON_DAEMON_H
#define AGENT_DAEMON_DAEMON_H

/* The whole program; the exit status of the process that returns (the
 * daemon itself ends with 255 after SIGTERM or SIGQUIT).  It reaches the
 * driver through the driver client (driverclient.h), whose paths and
 * system calls a test build may set first. */
int vornadMain(int argc, char **argv);

#endif
