/*
 * The daemon vornad: its command line, its start-up, the listening socket
 * and the accept loop, and the connection process that serves one backup
 * server.
 */
#ifndef AGENT_DAEMON_H
#define AGENT_DAEMON_H

#include "agent/drivercheck.h"

/* The whole program, with the driver reached through probe; the exit
 * status of the process that returns (the daemon itself ends with 255
 * after SIGTERM or SIGQUIT). */
int vornadMain(int argc, char **argv, const DriverProbe *probe);

#endif
