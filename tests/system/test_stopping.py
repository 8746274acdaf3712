"""SIGTERM to a running vornad ends every connection's work within
seconds, whatever the connection waits for: a file restore in the middle
of a file, a command that runs for ever (with what it started, also once
its shell has ended).  A connection that runs a program that changes a
device (here a volume configuration script) is left to finish it.  The
listener removes the agent's lock file only once no connection process
holds it, so that an agent started again never runs a data request beside
one of the old agent's.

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

from agentfixture import Agent, Syslog, alive, descendants_of, read_file, wait_until
from backupserver import codes, encmsg, keys, requests
from backupserver import filestream as fsm
from backupserver.filestream import Pause
from backupserver.session import Session

SERVER_KEY = keys.new_rsa_key(2048)


def state_of(pid):
    """pid's state letter from /proc ("R", "S", "Z" ...), None once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None
# The agent's time-out: no wait of its own ends within the tests' patience.
TIMEOUT = 600
PATIENCE = 60


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class StopSignal(unittest.TestCase):
    def setUp(self):
        # The listener's own lines go to the system log alone.
        self.syslog = Syslog()
        self.addCleanup(self.syslog.close)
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
        # The shell waits for a job of its group; or it has ended, and the
        # job it left holds the output the agent relays.
        for shell_waits in (True, False):
            with self.subTest(shell_waits=shell_waits):
                if not shell_waits:
                    self.agent.start()
                pids = os.path.join(self.work, "pids-%d" % shell_waits)
                s = self.session()
                requests.run_cmd_start(s)
                requests.send_files(s, [])
                requests.send_command(s, "echo $$ >> '%s'; sleep 1000 & echo $! >> '%s'%s"
                                      % (pids, pids, "; sleep 1000" if shell_waits else ""))

                def started():
                    try:
                        with open(pids) as f:
                            return [int(x) for x in f.read().split()]
                    except (OSError, ValueError):
                        return []
                self.assertTrue(wait_until(lambda: len(started()) == 2, PATIENCE))
                if not shell_waits:
                    self.assertTrue(wait_until(lambda: state_of(started()[0]) in ("Z", None), PATIENCE))
                tree = [self.agent.pid] + descendants_of(self.agent.pid) + started()
                self.stop_and_check(tree)
                _, end = requests.read_relay(s)
                self.assertEqual(codes.ERROR_CLOSING, end)
                self.assertIn("Error while executing command", s.wire.log_texts(0))

    def test_an_idle_connection_tells_its_child_to_close(self):
        s = self.session()
        tree = [self.agent.pid] + descendants_of(self.agent.pid)
        self.assertEqual(3, len(tree), tree)
        self.stop_and_check(tree)
        # The network child was told, and told the server; nothing failed
        # on the way.
        self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())
        for text in s.wire.log_texts():
            for bad in ("write error", "tell child write failed", "error reading from parent"):
                self.assertNotIn(bad, text)

    def data_request_answer(self):
        """The agent's answer to a file restore request: REQUEST_OK or
        AGENT_BUSY."""
        s = self.session()
        requests.send_file_restore(s, self.work)
        self.assertEqual(codes.ENCRYPTED_MSG, s.wire.read_code())
        inner = encmsg.Reader(encmsg.decrypt(s.net_key, s.wire.read_message(limit=262144))).u32()
        s.close()
        return inner

    def test_a_volume_restore_script_runs_to_its_end(self):
        # The script holds until the test lets it go, noting any signal it
        # gets; it then does its work and ends well.
        held, go, signals = (os.path.join(self.work, n) for n in ("held", "go", "signals"))
        script = ("trap 'echo TERM >> \"%(s)s\"' TERM; trap 'echo HUP >> \"%(s)s\"' HUP\n"
                  "trap 'echo INT >> \"%(s)s\"' INT; trap 'echo QUIT >> \"%(s)s\"' QUIT\n"
                  "echo $$ > \"%(h)s\"\n"
                  "while [ ! -e \"%(g)s\" ]; do sleep 0.1; done\n"
                  "cp \"$1\" \"%(h)s.config\"\n"
                  "echo 'Percent done: 100'\n") % {"s": signals, "h": held, "g": go}
        with open(os.path.join(self.agent.root, "lib", "restoreMDnowait.sh"), "w") as f:
            f.write(script)
        s = self.session()
        result = []
        t = threading.Thread(target=lambda: result.append(requests.cfg_restore(s, 3, "ARRAY /dev/md9\n")),
                             daemon=True)
        t.start()
        self.assertTrue(wait_until(lambda: os.path.exists(held) and read_file(held).strip(), PATIENCE))
        script_pid = int(read_file(held))
        conns = self.agent.connection_processes()
        self.assertEqual(1, len(conns))
        # The listener ends; the connection and its script go on, holding
        # the lock: an agent started again answers data requests busy.
        mark = self.syslog.mark()
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=PATIENCE))
        self.assertTrue(alive(conns[0]) and alive(script_pid))
        self.assertTrue(self.syslog.wait_for("connection process (%d) left running: restoreMDnowait.sh changes a "
                                             "device" % conns[0], PATIENCE, since=mark), self.syslog.lines(mark))
        self.assertTrue(self.syslog.wait_for("is still held by a connection that did not end: left in place",
                                             PATIENCE, since=mark), self.syslog.lines(mark))
        self.assertFalse(os.path.exists(self.agent.pidfile))
        self.assertTrue(os.path.exists(self.agent.lockfile))
        self.agent.start()
        self.assertEqual(codes.AGENT_BUSY, self.data_request_answer())
        with open(go, "w"):
            pass
        t.join(PATIENCE)
        self.assertEqual(1, len(result), "the restore did not end")
        relayed, end = result[0]
        self.assertEqual(codes.CFG_RESTORE_FINISHED, end)
        self.assertEqual("ARRAY /dev/md9\n", read_file(held + ".config"))
        self.assertFalse(os.path.exists(signals), "the script got a signal")
        # Then the old connection is gone, and its lock with it.
        self.assertTrue(wait_until(lambda: not alive(conns[0]), PATIENCE))
        self.assertTrue(wait_until(lambda: not os.path.exists(self.agent.lockfile), PATIENCE))
        self.assertEqual(codes.REQUEST_OK, self.data_request_answer())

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
