"""A running vornad's processes: the listener, the connection table and
its limit, the end on SIGTERM, and the signals the listener does not
catch."""

import os
import signal
import socket
import struct
import unittest

from agentfixture import Agent, alive, children_of, cmdline, read_file, wait_until
from backupserver import codes, keys, requests
from backupserver.session import Session

SERVER_KEY = keys.new_rsa_key(2048)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Lifecycle(unittest.TestCase):
    def setUp(self):
        # Connections that stall are ended by the agent's time-out.
        self.agent = Agent(maxclients=2, timeout=5)
        self.addCleanup(self.agent.cleanup)
        self.agent.allow_key("backupsrv", SERVER_KEY)
        self.pid = self.agent.start()

    def stalled_session(self):
        """A connection that stops after the version exchange."""
        s = Session(self.agent.port, SERVER_KEY)
        self.addCleanup(s.close)
        s.exchange_versions()
        return s

    def test_listener(self):
        self.assertEqual("%d\n" % self.pid, read_file(self.agent.pidfile))
        self.assertTrue(cmdline(self.pid).endswith(": [listen]"), cmdline(self.pid))
        listeners = [l for l in read_file("/proc/net/tcp").splitlines() if ":%04X 00000000:0000 0A" % self.agent.port in l]
        self.assertEqual(1, len(listeners))
        self.assertIn("0100007F:%04X" % self.agent.port, listeners[0])

    def test_connections_beyond_maxclients_are_busy(self):
        first = self.stalled_session()
        self.stalled_session()
        self.assertTrue(wait_until(lambda: len(self.agent.connection_processes()) == 2))

        third = socket.create_connection(("127.0.0.1", self.agent.port), timeout=10)
        self.addCleanup(third.close)
        data = b""
        while True:
            chunk = third.recv(64)
            if not chunk:
                break
            data += chunk
        self.assertEqual(struct.pack(">I", codes.AGENT_BUSY), data)

        # When one ends, the next connection is served.
        first.close()
        self.assertTrue(wait_until(lambda: len(self.agent.connection_processes()) == 1, timeout=15))
        s = Session(self.agent.port, SERVER_KEY)
        self.addCleanup(s.close)
        s.handshake()

    def test_a_silent_network_child_is_ended_at_the_time_out(self):
        # Stopped (another confined child of the same user could stop it),
        # the child says nothing: at the time-out its connection process
        # ends it at once and tells the server, instead of waiting the two
        # minutes a child that is finishing is given.
        s = Session(self.agent.port, SERVER_KEY)
        self.addCleanup(s.close)
        s.handshake()
        conns = self.agent.connection_processes()
        self.assertEqual(1, len(conns))
        nets = children_of(conns[0])
        self.assertEqual(1, len(nets))
        os.kill(nets[0], signal.SIGSTOP)
        self.assertTrue(wait_until(lambda: not alive(conns[0]) and not alive(nets[0]), timeout=60))
        self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())
        texts = s.wire.log_texts(0)
        # The connection process waits the time-out and a margin of 10 s.
        self.assertIn("timeout after (15) seconds waiting for response from child", texts)
        self.assertTrue([t for t in texts if t.startswith("ending unprivileged child") and
                         t.endswith("nothing came from it within the time-out")], texts)

    def test_an_idle_server_is_left_by_its_network_child(self):
        # A server that says nothing after it authenticated: the network
        # child's own wait ends first, with its own line, and it tells the
        # server once; its connection process, which waits a margin
        # longer, has nothing to kill.
        s = Session(self.agent.port, SERVER_KEY)
        self.addCleanup(s.close)
        s.handshake()
        self.assertEqual([codes.ERROR_CLOSING], s.wire.codes_until_closed())
        texts = s.wire.log_texts(0)
        self.assertIn("timeout after (5) seconds waiting for response from host", texts)
        self.assertFalse([t for t in texts if "nothing came from it" in t or "waiting for response from child" in t],
                         texts)

    def test_sigterm_ends_every_connection_and_the_daemon(self):
        sessions = [self.stalled_session() for _ in range(2)]
        self.assertTrue(wait_until(lambda: len(self.agent.connection_processes()) == 2))
        conns = self.agent.connection_processes()
        self.assertTrue(wait_until(lambda: os.path.exists(self.agent.lockfile)))

        self.assertEqual(255, self.agent.stop(signal.SIGTERM))
        self.assertFalse(os.path.exists(self.agent.pidfile))
        self.assertFalse(os.path.exists(self.agent.lockfile))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.agent.port), timeout=5)
        # Each connection process was told: it ends its conversation.
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in conns), timeout=30))
        for s in sessions:
            self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())
            self.assertIn("Backup agent interrupted by signal", s.wire.log_texts(0))

    def test_sigquit_ends_the_daemon_too(self):
        self.assertEqual(255, self.agent.stop(signal.SIGQUIT))
        self.assertFalse(os.path.exists(self.agent.pidfile))

    def test_sighup_sigint_and_sigalrm_end_the_listener_alone(self):
        """Not caught: their default action ends the listener; a connection
        goes on serving its server to its own end, and the pid file and the
        lock file stay."""
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGALRM):
            with self.subTest(signal=sig.name):
                # A time-out far beyond the test's pauses.
                agent = Agent(maxclients=2, timeout=300)
                self.addCleanup(agent.cleanup)
                agent.allow_key("backupsrv", SERVER_KEY)
                agent.start()
                s = Session(agent.port, SERVER_KEY)
                self.addCleanup(s.close)
                s.handshake()
                self.assertTrue(wait_until(lambda: os.path.exists(agent.lockfile)))
                conns = agent.connection_processes()
                self.assertEqual(1, len(conns))

                self.assertEqual(-sig, agent.stop(sig))
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", agent.port), timeout=5)
                # Served after the listener's end: a request that keeps the
                # connection open, then the echo, which ends it.
                requests.server_info(s, [(codes.SERVER_INFO_HOSTNAME, "after-" + sig.name)])
                requests.echo(s)
                self.assertEqual("after-" + sig.name, read_file(os.path.join(agent.db, "hostname")))
                self.assertTrue(wait_until(lambda: not alive(conns[0]), timeout=60))
                self.assertEqual("%d\n" % agent.pid, read_file(agent.pidfile))
                self.assertTrue(os.path.exists(agent.lockfile))


if __name__ == "__main__":
    unittest.main()
