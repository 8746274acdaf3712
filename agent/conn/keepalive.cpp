/*
 * Runs a forked process that sends PROT_WAIT on the socket after each `seconds` without input on a
 * pipe, and exits once pollInput reports anything but a timeout. startKeepAlive makes the pipe and
 * forks; the parent keeps only the write end. stopKeepAlive closes that end, which ends the child,
 * then reaps it.
 */
#include "agent/conn/keepalive.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "agent/conn/waits.h"
#include "agent/proto/protocol.h"
#include "runtime/compat.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/process.h"

[[noreturn]] static void runKeepAlive(int readFd, int sock, u32 seconds)
{
    setProcTitle("%s", "[keep alive]");
    // u64, because seconds * 1000 overflows 32 bits: 5,000,000 s gives 5e9 ms.
    u64 ms = (u64)seconds * 1000;
    for (;;) {
        int rc = pollInput(readFd, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)ms);
        if (rc != 0)
            _exit(0);
        if (sendCode(sock, PROT_WAIT))
            _exit(0);
    }
}

int startKeepAlive(KeepAlive *ka, int sock, u32 seconds)
{
    ka->writeFd = 0;
    ka->pid = 0;
    int p[2];
    if (compatPipeCloexec(p) != 0) {
        logErrno(0, errno, "Could not create pipe for KeepAlive.");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        logErrno(0, errno, "Could not create pipe for KeepAlive.");
        close(p[0]);
        close(p[1]);
        return 1;
    }
    if (pid == 0) {
        // With the child's write end closed, the parent's close leaves the pipe with no writer, so
        // the read end reports end of file.
        close(p[1]);
        runKeepAlive(p[0], sock, seconds);
    }
    close(p[0]);
    ka->writeFd = p[1];
    ka->pid = (int)pid;
    return 0;
}

int stopKeepAlive(KeepAlive *ka)
{
    int rc = 0;
    // pid > 0 only after a successful start; fields are reset below, so a second stop does
    // nothing.
    if (ka->pid > 0) {
        if (close(ka->writeFd) != 0) {
            logErrno(0, errno, "Could not stop KeepAlive on fd %d.", ka->writeFd);
            /* It would never see the end of the pipe. */
            kill(ka->pid, SIGKILL);
            rc = 1;
        }
        reapProcess(ka->pid);
    }
    ka->writeFd = 0;
    ka->pid = 0;
    return rc;
}
