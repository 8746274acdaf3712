"""SIGTERM to a running vornad ends every connection's work within
seconds, whatever the connection waits for: a file restore in the middle
of a file, a command that runs for ever.  The listener removes the agent's
lock file only once no connection process holds it, so that an agent
started again never runs a data request beside one of the old agent's.

The daemons run with a time-out far beyond the tests' patience: only the
signal can end their work in time.  Verdicts wait for events (a process
gone, a file gone) with bounds far beyond the few seconds the agent
takes; without the signal's effect the waits would not end.
"""

import fcntl
import os
import shutil
import signal
import tempfile
import threading
import unittest

from agentfixture import Agent, alive, descendants_of, wait_until
from backupserver import codes, encmsg, keys, requests
from backupserver import filestream as fsm
from backupserver.filestream import Pause
from backupserver.session import Session

SERVER_KEY = keys.new_rsa_key(2048)
# The agent's time-out: no wait of its own ends within the tests' patience.
TIMEOUT = 600
PATIENCE = 60


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class StopSignal(unittest.TestCase):
    def setUp(self):
        self.agent = Agent(timeout=TIMEOUT)
        self.addCleanup(self.agent.cleanup)
        self.agent.allow_key("backupsrv", SERVER_KEY)
        self.agent.start()
        self.work = tempfile.mkdtemp(prefix="vornad-stopping.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def session(self, agent=None):
        s = Session((agent or self.agent).port, SERVER_KEY, timeout=PATIENCE)
        self.addCleanup(s.close)
        s.handshake()
        return s

    def paused_file_restore(self):
        """A file restore holding the agent lock, its server paused in the
        middle of a file: the session, the pause and the thread sending."""
        pause = Pause()
        obj = fsm.file_obj("f", b"A" * 3000, 1, chunks=3)
        obj.steps.insert(1, pause)
        s = self.session()
        requests.send_file_restore(s, self.work)
        requests.read_request_ok(s, "file restore")
        t = threading.Thread(target=lambda: self.ignore_errors(fsm.send_stream, s.wire, [obj]), daemon=True)
        t.start()
        self.assertTrue(pause.reached.wait(PATIENCE))
        path = os.path.join(self.work, "f")
        self.assertTrue(wait_until(lambda: os.path.exists(path) and os.path.getsize(path) == 1000, PATIENCE))
        self.addCleanup(pause.go.set)
        return s

    @staticmethod
    def ignore_errors(fn, *args):
        try:
            fn(*args)
        except Exception:
            pass

    def stop_and_check(self, tree):
        """SIGTERM: the daemon ends with 255, every process of tree with it,
        and the lock and pid files go."""
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=PATIENCE))
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in tree), PATIENCE),
                        "left running: %s" % [p for p in tree if alive(p)])
        self.assertFalse(os.path.exists(self.agent.pidfile))
        self.assertFalse(os.path.exists(self.agent.lockfile))

    def test_a_file_restore_in_the_middle_of_a_file(self):
        s = self.paused_file_restore()
        # The listener, the connection process and the object's child.
        tree = [self.agent.pid] + descendants_of(self.agent.pid)
        self.assertGreaterEqual(len(tree), 3, tree)
        self.stop_and_check(tree)
        self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())
        self.assertIn("File restore failed.", s.wire.log_texts(0))

    def test_a_running_command_and_its_process_group(self):
        pids = os.path.join(self.work, "pids")
        s = self.session()
        requests.run_cmd_start(s)
        requests.send_files(s, [])
        requests.send_command(s, "echo $$ >> '%s'; sleep 1000 & echo $! >> '%s'; sleep 1000" % (pids, pids))

        def started():
            try:
                with open(pids) as f:
                    return [int(x) for x in f.read().split()]
            except (OSError, ValueError):
                return []
        self.assertTrue(wait_until(lambda: len(started()) == 2, PATIENCE))
        tree = [self.agent.pid] + descendants_of(self.agent.pid) + started()
        self.stop_and_check(tree)
        _, end = requests.read_relay(s)
        self.assertEqual(codes.ERROR_CLOSING, end)
        self.assertIn("Error while executing command", s.wire.log_texts(0))

    def test_the_lock_file_stays_as_long_as_a_connection_holds_it(self):
        self.paused_file_restore()
        conns = self.agent.connection_processes()
        self.assertEqual(1, len(conns))
        os.kill(self.agent.pid, signal.SIGTERM)
        # For as long as the old connection lives, its lock file is there.
        while alive(conns[0]):
            self.assertTrue(os.path.exists(self.agent.lockfile) or not alive(conns[0]),
                            "the lock file went while its holder runs")
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=PATIENCE))
        self.assertFalse(os.path.exists(self.agent.lockfile))

    def test_an_agent_started_again_beside_a_holder_of_the_lock_answers_busy(self):
        # A connection process that outlives the listener's kill (here, the
        # test, holding the lock as one would): its lock file stays, and the
        # agent started again answers data requests busy until it is let go.
        holder = os.open(self.agent.lockfile, os.O_RDONLY | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=PATIENCE))
        self.assertTrue(os.path.exists(self.agent.lockfile))
        self.agent.start()
        for busy in (True, False):
            s = self.session()
            requests.send_file_restore(s, self.work)
            code = s.wire.read_code()
            self.assertEqual(codes.ENCRYPTED_MSG, code)
            inner = encmsg.Reader(encmsg.decrypt(s.net_key, s.wire.read_message(limit=262144))).u32()
            self.assertEqual(codes.AGENT_BUSY if busy else codes.REQUEST_OK, inner)
            s.close()
            fcntl.flock(holder, fcntl.LOCK_UN)


if __name__ == "__main__":
    unittest.main()
