"""A subverted network child cannot hold its root connection process.

The daemon runs with a test library preloaded (subvert/subvertnet.cpp) that
turns the network child of chosen peer addresses against its parent once
the server has authenticated: it writes a code and goes silent, announces
an encrypted message and sends no body, or takes the log queue's lock and
keeps it.  The connection process must end the connection by its deadline
(the configured time-out, plus the bound on the lock wait), kill the child,
leave nothing of the connection in the cache directory and free its slot
for the next server; and the daemon's SIGTERM must end everything within
seconds while the connection process waits.

Verdicts wait for events (a process gone, a file gone) with generous
bounds far beyond the deadlines, which are short settings here; without
the deadlines the waits never end and the bounds fail the test.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import unittest

from agentfixture import Agent, alive, children_of, vornad_binary, wait_until
from backupserver import codes, keys, requests
from backupserver.session import Session

SERVER_KEY = keys.new_rsa_key(2048)
# The connection's time-out: the pipe reads' deadline after authentication.
# The test must see the turned child (and its lock) before this deadline
# ends the connection, so it leaves a starved test process some seconds.
TIMEOUT = 8
# Far beyond the deadline (time-out, and the lock's bound of 5 s).
PATIENCE = 60
HOSTILE = {"127.0.0.2": "code", "127.0.0.3": "body", "127.0.0.4": "lock"}
# A child that passes the server's requests up and never reads its pipe.
DEAF = "127.0.0.5"
PAUSE_SYSCALL = "34"  # x86-64: the child has done its deed and waits for ever


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def small_socket_buffers():
    """This thread, and what it starts meanwhile, on a network of its own
    (a loopback up, TCP buffers of 4 KiB at most); the machine's network
    again afterwards."""
    with open("/proc/self/ns/net") as home:
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            for name in ("tcp_wmem", "tcp_rmem"):
                with open("/proc/sys/net/ipv4/" + name, "w") as f:
                    f.write("4096 4096 4096")
            yield
        finally:
            if _libc.setns(home.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns(CLONE_NEWNET)")


def syscall_of(pid):
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0]
    except (OSError, IndexError):
        return None


def write_locks_of(pid):
    """The POSIX write locks pid holds, from /proc/locks."""
    with open("/proc/locks") as f:
        return [line for line in f if "POSIX" in line and "WRITE" in line and line.split()[4] == str(pid)]


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class SubvertedChild(unittest.TestCase):
    def start_agent(self, timeout, maxclients=1):
        # One slot: a connection that kept it would keep the next server out.
        self.agent = Agent(binary=vornad_binary(), maxclients=maxclients, timeout=timeout)
        self.addCleanup(self.agent.cleanup)
        env = {"LD_PRELOAD": os.environ["VORNAD_SUBVERT_LIB"],
               "VORNAD_SUBVERT": ",".join("%s:%s" % kv for kv in list(HOSTILE.items()) + [(DEAF, "deaf")])}
        self.agent.start("-r", extra_env=env)

    def turned(self, source):
        """A server from source authenticates; its child turns.  The
        connection process and the child, once the child has gone silent."""
        s = Session(self.agent.port, SERVER_KEY, source=source)
        self.addCleanup(s.close)
        s.handshake()
        known = set(getattr(self, "served", []))
        procs = [p for p in self.agent.connection_processes() if p not in known]
        self.assertEqual(1, len(procs))
        auth = procs[0]
        self.served = list(known) + [auth]
        nets = children_of(auth)
        self.assertEqual(1, len(nets))
        net = nets[0]
        self.assertTrue(wait_until(lambda: syscall_of(net) == PAUSE_SYSCALL, 20), "the child did not turn")
        return s, auth, net

    def leftovers(self):
        return sorted(n for n in os.listdir(self.agent.cache) if n.startswith(("logbuffer.", "request.shm")))

    def serve_echo(self):
        s = Session(self.agent.port, SERVER_KEY)
        self.addCleanup(s.close)
        s.handshake()
        requests.echo(s)

    def test_a_silent_child_costs_only_its_own_connection(self):
        self.start_agent(TIMEOUT)
        for source, how in HOSTILE.items():
            with self.subTest(how=how):
                s, auth, net = self.turned(source)
                if how == "lock":
                    self.assertTrue(write_locks_of(net), "the child holds no lock")
                self.assertTrue(wait_until(lambda: not alive(auth), PATIENCE),
                                "the connection process still waits after %d s" % PATIENCE)
                self.assertTrue(wait_until(lambda: not alive(net), 10), "the child was not ended")
                self.assertEqual([], self.leftovers())
                # The slot is free again: the one slot serves the next server.
                self.serve_echo()
                self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), 20))
                self.assertEqual([], self.leftovers())

    def flood(self, s):
        """Partition-list requests, none of whose answers is read, until the
        agent takes no more (its buffers and pipes full) or ends the
        connection."""
        s.sock.settimeout(3)
        try:
            while True:
                requests.send_bare_request(s, codes.PART_LIST_REQUEST)
        except OSError:
            pass

    def flooded_connection_ends(self, source=None):
        """A server from source authenticates and floods; its connection
        ends by a write's deadline, nothing of it is left, and the one slot
        serves the next server."""
        s = Session(self.agent.port, SERVER_KEY, source=source)
        self.addCleanup(s.close)
        s.handshake()
        procs = self.agent.connection_processes()
        self.assertEqual(1, len(procs))
        auth = procs[0]
        tree = [auth] + children_of(auth)
        self.flood(s)
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in tree), PATIENCE),
                        "still waiting after %d s: %s" % (PATIENCE, [p for p in tree if alive(p)]))
        self.assertEqual([], self.leftovers())
        s.close()
        self.serve_echo()
        self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), 20))

    def test_a_child_that_stops_reading_its_pipe_costs_only_its_own_connection(self):
        # It holds its parent in a write to the pipe, which ends at its
        # deadline.
        self.start_agent(TIMEOUT)
        self.flooded_connection_ends(DEAF)

    def test_a_server_that_never_reads_costs_only_its_own_connection(self):
        # It holds the network child in a write to the socket, and through
        # it the parent in a write to the child's pipe; each ends at its
        # deadline.  Loopback's own buffers would take the agent's answers
        # for many minutes: the agent runs on a loopback of its own, whose
        # buffers are a few KiB.
        with small_socket_buffers():
            self.start_agent(TIMEOUT)
            self.flooded_connection_ends()

    def test_sigterm_ends_every_process_while_a_child_holds_its_parent(self):
        # A time-out far beyond the test's bound: only the signal can end
        # them.  One connection process waits for the value of a code, the
        # other for the body of a message.
        self.start_agent(PATIENCE * 2, maxclients=2)
        tree = [self.agent.pid]
        for source in ("127.0.0.2", "127.0.0.3"):
            _, auth, net = self.turned(source)
            tree += [auth, net]
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=10))
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in tree), 10),
                        "left running: %s" % [p for p in tree if alive(p)])
        self.assertFalse(os.path.exists(self.agent.pidfile))
        self.assertFalse(os.path.exists(self.agent.lockfile))
        self.assertTrue(wait_until(lambda: not self.leftovers(), 10), self.leftovers())


if __name__ == "__main__":
    unittest.main()
