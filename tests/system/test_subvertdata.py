"""A subverted data child cannot hold the agent.

The daemon runs in normal mode on the kernel host with a test library
preloaded (subvert/subvertnet.cpp) that turns the data child of a block
restore or backup against its parent where it would start moving data
(the restore's child instead of telling the server it is ready, the
backup's child on its first order): from then on it moves nothing on the
connection, and says nothing on its pipe (mute), says PROT_WAIT every half
second (tick), or first shuts the server's socket down and says nothing
(shut).  The connection process must not take the child's word for work:
the request fails once nothing has moved on the connection for the
time-out and the margin, or at once on a word that is no answer; the
child is killed, the connection ends, nothing of the request is left in
the cache directory, and the next request of either kind is served.

The margin is the daemon's own (10 s), so each silent case costs the
time-out (a few seconds here) and the margin.  Verdicts wait for events
(the agent's end code, a process gone) with bounds far beyond that; a wait
that never ends fails them.
"""

import os
import unittest

from agentfixture import alive, descendants_of, status_field, wait_until
from backuprig import SENTINEL, BackupMachine, fill_device
from backupserver import backup, codes, restorestream
from backupserver.restorestream import Stream

TIMEOUT = 5
# How long the agent waits for a data child that moves nothing: the
# time-out and the daemon's margin.
SILENCE = TIMEOUT + 10
# Far beyond it, for each wait of the test (the server's reads, a process's end).
PATIENCE = 60
SOURCE = {"mute": "127.0.0.2", "tick": "127.0.0.3", "shut": "127.0.0.4"}
CONFINED_UID = "65534"
STALLED = "timeout after (%d) seconds waiting for input from child" % SILENCE
RECORDS = [restorestream.record_of(n, bytes([n]) * 4096) for n in (3, 4)]


def confined_processes():
    """The live confined processes of the test's tree (a child whose
    connection process ended would be the test's)."""
    out = []
    for pid in descendants_of(os.getpid()):
        try:
            if alive(pid) and status_field(pid, "Uid")[:1] == [CONFINED_UID]:
                out.append(pid)
        except OSError:
            pass
    return out


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class SubvertedDataChild(unittest.TestCase):
    machine = None

    @classmethod
    def setUpClass(cls):
        env = {"LD_PRELOAD": os.environ["VORNAD_SUBVERT_LIB"],
               "VORNAD_SUBVERT": ",".join("%s:%s" % (addr, mode) for mode, addr in SOURCE.items())}
        cls.machine = BackupMachine(os.environ["KERNEL_HOST"], block_size=4096, size_mb=32, restore_mb=8,
                                    timeout=TIMEOUT, extra_env=env)
        cls.machine.__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.machine:
            cls.machine.close()

    def connection(self, mode):
        """A server from the address of mode, authenticated: the session and
        its connection process."""
        agent = self.machine.agent
        self.assertTrue(wait_until(lambda: not agent.connection_processes(), PATIENCE),
                        "an earlier connection is still there")
        s = self.machine.session(source=SOURCE[mode], timeout=PATIENCE)
        self.addCleanup(s.close)
        procs = agent.connection_processes()
        self.assertEqual(1, len(procs))
        return s, procs[0]

    def leftovers(self):
        """The connection's and the request's files in the cache directory."""
        out = []
        for d, _, files in os.walk(self.machine.agent.cache):
            out += [os.path.join(d, f) for f in files if f.startswith(("request.shm", "logbuffer.")) or
                    f.endswith((".cache.idx", ".cache.data", ".sums"))]
        return out

    def assert_ended(self, auth):
        self.assertTrue(wait_until(lambda: not alive(auth), PATIENCE),
                        "the connection process still waits after %d s" % PATIENCE)
        self.assertTrue(wait_until(lambda: not confined_processes(), 10), "left running: %s" % confined_processes())
        self.assertEqual([], self.leftovers())

    def assert_restore_served(self):
        """A small restore from another server: the lock is free again."""
        target = self.machine.kh.restore_loop
        fill_device(target)
        s = self.machine.session(timeout=PATIENCE)
        self.addCleanup(s.close)
        out = restorestream.restore(s, restorestream.request_payload(target, 4096, 2, 4), [Stream(RECORDS)])
        s.close()
        self.assertEqual(codes.RESTORE_FINISHED, out.end, out)
        with open(target, "rb") as f:
            f.seek(2 * 4096)
            self.assertEqual(bytes([SENTINEL]) * 4096 + bytes([3]) * 4096 + bytes([4]) * 4096, f.read(3 * 4096))

    def assert_backup_served(self):
        """A seed backup from another server, complete and sound."""
        b = self.machine.backup(0)
        bad, ok, out = self.machine.check(b)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)

    def test_restore_whose_data_child_moves_nothing(self):
        target = self.machine.kh.restore_loop
        for mode in ("mute", "tick", "shut"):
            with self.subTest(mode=mode):
                fill_device(target)
                s, auth = self.connection(mode)
                out = restorestream.restore(s, restorestream.request_payload(target, 4096, 2, 4), [Stream(RECORDS)])
                self.assertTrue(out.accepted, out)
                self.assertFalse(out.ready, out)
                self.assertNotIn(codes.RESTORE_FINISHED, out.codes, out)
                if mode != "shut":
                    # (A shut socket carries nothing more to the server.)
                    self.assertEqual(codes.ERROR_CLOSING, out.end, out)
                    self.assertTrue(out.logged("Restore failed."), out)
                    # The silent child is ended by the bound, the ticking
                    # one by its word, which answers nothing.
                    self.assertEqual(mode == "mute", out.logged(STALLED), out)
                    self.assertEqual(mode == "tick", out.logged("out of turn"), out)
                s.close()
                self.assert_ended(auth)
                self.assert_restore_served()

    def test_backup_whose_data_child_moves_nothing(self):
        image = os.path.join(self.machine.store, "subverted.img")
        for mode in ("mute", "tick", "shut"):
            with self.subTest(mode=mode):
                s, auth = self.connection(mode)
                with self.assertRaises(backup.BackupFailed) as cm:
                    backup.run_backup(s, backup.request_payload(0, self.machine.device), image,
                                      self.machine.backup_key())
                e = cm.exception
                if mode != "shut":
                    self.assertIn("got %s" % codes.name(codes.ERROR_CLOSING), str(e))
                    self.assertIn("Send backup info to server failed", e.logs)
                    self.assertIn("Backup failed.", e.logs)
                    # The silent child is ended by the bound, the ticking
                    # one by its word, which answers nothing.
                    self.assertEqual(mode == "mute", any(STALLED in line for line in e.logs), e.logs)
                    self.assertEqual(mode == "tick", any("out of turn" in line for line in e.logs), e.logs)
                s.close()
                self.assert_ended(auth)
                self.assert_backup_served()


if __name__ == "__main__":
    unittest.main()
