"""Plain sessions against the static agent in a real 2.6 kernel, and a
second start of it at a runlevel change.

The agent is started as a Debian before 4.0 starts it at boot: by the
README's start script, run as the system's rc runs it.  Then the test
backup server on the host makes many plain sessions, one after another:
the handshake, an echo (which the agent's privileged side answers and then
ends the connection), and the server's closing word, which meets the
network child while its parent is ending too.  The server must see every
session good, and the agent's log must hold one authentication line per
session and no error line.

Then the README's line for the start at boot runs again while the agent
runs, as SUSE's after.local does at every runlevel change: the second
agent ends with the bind failure the README names, and the first one goes
on, its pid file unchanged, and serves the next session.
"""

import guestrig
import readmeinstall
from backupserver import codes, requests
from backupserver.session import Session
from guestrig import PIDFILE
from road import RoadError, failure_lines, require

AUTHENTICATED = "authentication successful"
# The static agent's words (its C library's) for EADDRINUSE.
BIND_FAILED = "bind to port (1167) on (0.0.0.0) failed: Address in use (98)"


def plain_session(m):
    """One session as a server that only checks the agent is there: the
    handshake, an echo, the closing word.  False when the agent answered
    busy in place of its version: the connection processes of the sessions
    before, which end a moment after the server's side, still fill its
    table."""
    s = Session(m.guest.port, m.server_key, timeout=120)
    try:
        first = s.wire.read_code()
        if first == codes.AGENT_BUSY:
            return False
        if first != codes.VERSION:
            raise RoadError("a session began with %s" % codes.name(first))
        s.handshake_after_first_code()
        requests.echo(s)
        s.finish()
        return True
    finally:
        s.close()


def many_sessions(m, count):
    """count plain sessions, one after another; a session the agent
    answered busy is made again once its connection processes have gone.
    The number of busy answers."""
    busy = 0
    for n in range(count):
        while not plain_session(m):
            busy += 1
            require(busy <= count, "the agent answered busy %d times in %d sessions" % (busy, n))
            m.wait_listener_alone()
    return busy


def sessions_road(release, count, name="sessions"):
    """The agent started by the README's start script, count plain
    sessions, then a second start at a runlevel change.  Rows for the
    road's table."""
    rows = []
    # One processor, as every guest here: two-processor guests of these
    # kernels lose their serial line now and then on a busy host.
    with guestrig.GuestMachine(release, name, agent=False, writer=False, filler_mb=0) as m:
        m.start_agent(by_script=True)
        rows.append((release, "started by the README's start script", "-", "-", "-", "-", "-", "listening", "-"))
        first = m.check("cat %s" % PIDFILE).strip()

        mark = m.log_mark()
        busy = many_sessions(m, count)
        m.wait_listener_alone()
        logged = m.log_since(mark)
        served = [line for line in logged if AUTHENTICATED in line]
        require(len(served) == count, "the agent's log shows %d authenticated sessions of %d:\n%s"
                % (len(served), count, "\n".join(logged[-20:])))
        bad = failure_lines(logged)
        require(not bad, "good sessions logged error lines (%d of %d lines):\n%s"
                % (len(bad), len(logged), "\n".join(bad[:20])))
        rows.append((release, "%d plain sessions (echo, closing word; %d answered busy first)" % (count, busy), "-",
                     "-", "-", "-", "-", "no error line", "-"))

        # The boot's line once more while the agent runs.
        mark = m.log_mark()
        line = readmeinstall.boot_line(m.install)
        rc, out = m.guest.run(line, guestrig.BOOT_LINE_SECONDS)
        require(rc == 0, "the line for the start at boot failed (%d): %s" % (rc, out))
        m.wait_log(BIND_FAILED, mark)
        m.wait_listener_alone()
        now = m.check("cat %s" % PIDFILE).strip()
        require(now == first, "the second start changed the pid file: %s, was %s" % (now, first))
        require(m.guest.run("running %s" % first)[0] == 0, "the first agent (%s) is gone" % first)
        require(plain_session(m), "the agent answered busy after the second start")
        rows.append((release, "started again while it runs", "-", "-", "-", "-", "-",
                     "bind failure logged, the first goes on", "-"))
        console = m.guest.bad_console_lines(0)
        if console:
            raise RoadError("the console shows:\n%s" % "\n".join(console))
    return rows
