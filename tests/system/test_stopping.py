"""SIGTERM to a running vornad ends every connection's work within
seconds, whatever the connection waits for: a file restore in the middle
of a file, a command that runs for ever (with what it started, also once
its shell has ended).  A connection that runs a program that changes a
device (here a volume configuration script) is left to finish it.  The
listener removes the agent's lock file only once no connection process
holds it, so that an agent started again never runs a data request beside
one of the old agent's; a connection left running removes it itself when
it ends, whether its listener is still on its way out or gone.

The daemons run with a time-out far beyond the tests' patience: only the
signal can end their work in time.  Verdicts wait for events (a process
gone, a file gone) with bounds far beyond the few seconds the agent
takes; without the signal's effect the waits would not end.
"""

import ctypes
import fcntl
import os
import platform
import shutil
import signal
import tempfile
import threading
import time
import unittest

from agentfixture import Agent, Syslog, alive, descendants_of, read_file, state_of, wait_until
from backupserver import codes, encmsg, keys, requests
from backupserver import filestream as fsm
from backupserver.filestream import Pause
from backupserver.session import Session

SERVER_KEY = keys.new_rsa_key(2048)


_libc = ctypes.CDLL(None, use_errno=True)
_ptrace = _libc.ptrace
_ptrace.restype = ctypes.c_long
_ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_SYSCALL, PTRACE_DETACH = 24, 17
PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_GET_SYSCALL_INFO = 0x4206, 0x4207, 0x420E
PTRACE_O_TRACESYSGOOD = 1
PTRACE_EVENT_STOP = 128
SYSCALL_INFO_ENTRY = 1
WALL = 0x40000000
# unlink and unlinkat by number, with the place of their path argument.
UNLINK_CALLS = {"x86_64": {87: 0, 263: 1}, "aarch64": {35: 1}}.get(platform.machine())


class SyscallHold:
    """Holds a process at the entry of a system call, by ptrace.  seize()
    attaches (the process runs on); unlink_entry(path) lets it run system
    call to system call, passing on every signal it gets, until it is about
    to remove path, and leaves it stopped there; release() lets it go in
    whatever state it is.  The kernel takes ptrace requests from the
    attaching thread alone: every call comes from the same thread."""

    def __init__(self, pid):
        self.pid = pid
        self.attached = False
        self.stopped = False
        self.status = None

    def _call(self, request, addr=0, data=0):
        if _ptrace(request, self.pid, addr, data) < 0:
            e = ctypes.get_errno()
            raise OSError(e, "ptrace(%#x, %d): %s" % (request, self.pid, os.strerror(e)))

    def seize(self):
        self._call(PTRACE_SEIZE, 0, PTRACE_O_TRACESYSGOOD)
        self.attached = True
        # The stop it makes lets the system calls be traced from then on.
        self._call(PTRACE_INTERRUPT)

    def _next_stop(self, timeout):
        """The status of the process's next stop, or of its end."""
        end = time.monotonic() + timeout
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG | WALL)
            if pid == self.pid:
                self.status = status
                if os.WIFSTOPPED(status):
                    self.stopped = True
                else:
                    self.attached = False
                return status
            if time.monotonic() >= end:
                raise AssertionError("process %d did not stop within %s seconds" % (self.pid, timeout))
            time.sleep(0.001)

    def _resume(self, sig=0):
        self._call(PTRACE_SYSCALL, 0, sig)
        self.stopped = False

    def _string_at(self, addr):
        out = b""
        with open("/proc/%d/mem" % self.pid, "rb", 0) as mem:
            while b"\0" not in out and len(out) < 4096:
                mem.seek(addr + len(out))
                out += mem.read(4096 - (addr + len(out)) % 4096)
        return out.split(b"\0", 1)[0].decode("utf-8", "replace")

    def _syscall_entry(self):
        """(number, arguments) at a system call's entry, else None."""
        info = (ctypes.c_uint64 * 11)()
        if _ptrace(PTRACE_GET_SYSCALL_INFO, self.pid, ctypes.sizeof(info), ctypes.addressof(info)) < 0:
            e = ctypes.get_errno()
            raise OSError(e, "ptrace(PTRACE_GET_SYSCALL_INFO): %s" % os.strerror(e))
        if info[0] & 0xFF != SYSCALL_INFO_ENTRY:
            return None
        return info[3], list(info[4:10])

    def unlink_entry(self, path, timeout):
        """Runs the process until it enters unlink or unlinkat of path."""
        removed = []
        end = time.monotonic() + timeout
        while True:
            status = self._next_stop(max(0.0, end - time.monotonic()))
            if not os.WIFSTOPPED(status):
                raise AssertionError("process %d ended (%d) before removing %s; it removed %s"
                                     % (self.pid, os.waitstatus_to_exitcode(status), path, removed))
            sig = os.WSTOPSIG(status)
            if sig == signal.SIGTRAP | 0x80:
                call = self._syscall_entry()
                if call and call[0] in UNLINK_CALLS:
                    removed.append(self._string_at(call[1][UNLINK_CALLS[call[0]]]))
                    if removed[-1] == path:
                        return
                self._resume()
            elif status >> 16 == PTRACE_EVENT_STOP:
                self._resume()
            else:
                self._resume(sig)

    def release(self):
        if not self.attached:
            return
        if not self.stopped:
            try:
                self._call(PTRACE_INTERRUPT)
            except ProcessLookupError:
                pass
            self._next_stop(PATIENCE)
            if not self.attached:
                return
        # A signal it was stopped for is its own still.
        sig = os.WSTOPSIG(self.status)
        if sig == signal.SIGTRAP | 0x80 or self.status >> 16 == PTRACE_EVENT_STOP:
            sig = 0
        self._call(PTRACE_DETACH, 0, sig)
        self.attached = self.stopped = False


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
        # Every connection's notices were its own, up to its last.
        self.assertEqual([], [l for l in self.syslog.lines() if "ignored" in l and "notice" in l])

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

    def held_cfg_restore(self):
        """A volume configuration restore whose script holds until the test
        lets it go (go_script), noting any signal it gets; it then does its
        work and ends well (check_cfg_restore_ended_well).  The script's
        pid and the thread that sends the request."""
        held, self.script_go, signals = (os.path.join(self.work, n) for n in ("held", "go", "signals"))
        self.script_held, self.script_signals = held, signals
        script = ("trap 'echo TERM >> \"%(s)s\"' TERM; trap 'echo HUP >> \"%(s)s\"' HUP\n"
                  "trap 'echo INT >> \"%(s)s\"' INT; trap 'echo QUIT >> \"%(s)s\"' QUIT\n"
                  "echo $$ > \"%(h)s\"\n"
                  "while [ ! -e \"%(g)s\" ]; do sleep 0.1; done\n"
                  "cp \"$1\" \"%(h)s.config\"\n"
                  "echo 'Percent done: 100'\n") % {"s": signals, "h": held, "g": self.script_go}
        with open(os.path.join(self.agent.root, "lib", "restoreMDnowait.sh"), "w") as f:
            f.write(script)
        s = self.session()
        self.restore_result = []
        t = threading.Thread(target=lambda: self.restore_result.append(
            requests.cfg_restore(s, 3, "ARRAY /dev/md9\n")), daemon=True)
        t.start()
        self.addCleanup(self.go_script)
        self.assertTrue(wait_until(lambda: os.path.exists(held) and read_file(held).strip(), PATIENCE))
        return int(read_file(held)), t

    def go_script(self):
        with open(self.script_go, "a"):
            pass

    def check_cfg_restore_ended_well(self, t):
        t.join(PATIENCE)
        self.assertEqual(1, len(self.restore_result), "the restore did not end")
        relayed, end = self.restore_result[0]
        self.assertEqual(codes.CFG_RESTORE_FINISHED, end)
        self.assertEqual("ARRAY /dev/md9\n", read_file(self.script_held + ".config"))
        self.assertFalse(os.path.exists(self.script_signals), "the script got a signal")

    def test_a_volume_restore_script_runs_to_its_end(self):
        script_pid, t = self.held_cfg_restore()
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
        self.go_script()
        self.check_cfg_restore_ended_well(t)
        # Then the old connection is gone, and its lock with it.
        self.assertTrue(wait_until(lambda: not alive(conns[0]), PATIENCE))
        self.assertTrue(wait_until(lambda: not os.path.exists(self.agent.lockfile), PATIENCE))
        self.assertEqual(codes.REQUEST_OK, self.data_request_answer())

    @unittest.skipUnless(UNLINK_CALLS, "needs the system call numbers of this machine")
    def test_a_connection_left_running_removes_the_lock_file_while_its_listener_is_on_its_way_out(self):
        # The listener is held, by ptrace, where it has left the lock file
        # to the connection that holds it and is about to remove its pid
        # file: the connection ends in the meantime, its listener still
        # there, and removes the lock file itself.
        script_pid, t = self.held_cfg_restore()
        conns = self.agent.connection_processes()
        self.assertEqual(1, len(conns))
        listener = SyscallHold(self.agent.pid)
        self.addCleanup(listener.release)
        listener.seize()
        mark = self.syslog.mark()
        os.kill(self.agent.pid, signal.SIGTERM)
        listener.unlink_entry(self.agent.pidfile, PATIENCE)
        self.assertTrue(self.syslog.wait_for("connection process (%d) left running: restoreMDnowait.sh changes a "
                                             "device" % conns[0], PATIENCE, since=mark), self.syslog.lines(mark))
        self.assertTrue(self.syslog.wait_for("lock file (%s) is still held by a connection that did not end: left "
                                             "in place" % self.agent.lockfile, PATIENCE, since=mark),
                        self.syslog.lines(mark))
        self.assertTrue(os.path.exists(self.agent.lockfile))
        self.assertTrue(alive(conns[0]) and alive(script_pid))
        self.go_script()
        self.check_cfg_restore_ended_well(t)
        self.assertTrue(wait_until(lambda: not alive(conns[0]), PATIENCE))
        self.assertTrue(wait_until(lambda: not os.path.exists(self.agent.lockfile), PATIENCE),
                        "the lock file stayed after its holder ended")
        # All that while the listener stood where it was held.
        self.assertEqual("t", state_of(self.agent.pid))
        self.assertTrue(os.path.exists(self.agent.pidfile))
        listener.release()
        # Signal 0 sends nothing: the listener goes on from where it was
        # held, removes its pid file and ends.
        self.assertEqual(255, self.agent.stop(0, timeout=PATIENCE))
        self.assertFalse(os.path.exists(self.agent.pidfile))
        self.assertFalse(os.path.exists(self.agent.lockfile))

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
