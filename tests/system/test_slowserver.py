"""Block backups to a slow backup server: the real daemon, its driver the
kernel host, and the test backup server reading the block stream at a
pace of its own over loopback.

The agent waits for a server that keeps taking its stream, however slowly
it goes, and gives up on one that has stopped: with `timeout` T, a reader
that takes at least 256 KiB in every T is never cut, one that takes
nothing, or next to nothing, is, at most three time-outs after it
stopped (test_slowpace holds servers to the pace itself).  The slow server keeps a small receive
buffer (set before it connects, so the window stays small), so that the
agent's writes do wait on its reading while the agent's own send buffer,
which loopback grows to megabytes, stays full.

A backup that completes is checked as every backup test checks it: the
image the server rebuilds equals the host's golden image of the snapshot
on every used block.  A cut is told by the agent's own line, caught in
the syslog the test stands in for."""

import time
import unittest

import agentfixture
from backuprig import SlowServerMachine, agent_send_queue
from backupserver import backup

TIMEOUT = 2
# What the agent asks of its reader in every time-out.
NEED = 256 * 1024
# The honest slow server: three times that.
RATE = 3 * NEED // TIMEOUT
# How long it reads at that pace before it reads at full speed.
SLOW_BYTES = 5 * TIMEOUT * RATE
# Random files, which deflate cannot shrink: the block stream is about as
# long, well past the slow phase and what the buffers on the way hold.
DATA_MB = 12
# The server's receive buffer.
RCVBUF = 32 * 1024
CUT_LINE = "timeout after (%d) seconds writing to network" % TIMEOUT
# A server that stops is cut at most three time-outs later; ten seconds
# more for a busy machine.
CUT_WITHIN = 3 * TIMEOUT + 10
GONE_WITHIN = 60


class SlowServer(SlowServerMachine, unittest.TestCase):
    TIMEOUT = TIMEOUT
    DATA_MB = DATA_MB
    SEED = 7

    def slow_session(self):
        """The server's sessions get the small receive buffer."""
        self.machine.rcvbuf = RCVBUF
        self.addCleanup(setattr, self.machine, "rcvbuf", None)

    def checked_backup(self, **kw):
        b = self.machine.backup(0, **kw)
        bad, ok, out = self.machine.check(b)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)
        return b

    def assert_cut_then_served(self, stall):
        """A backup whose server stalls once the first batch is in
        (stall(session, cut, deadline) until cut() or the deadline): the
        agent cuts it with its line within CUT_WITHIN seconds of the stall,
        its connection ends, and the next backup, at full speed, goes
        through."""
        self.slow_session()
        since = self.syslog.mark()
        seen = {}

        def at(s, step, n):
            if step == "batch" and n == 1:
                deadline = time.monotonic() + CUT_WITHIN
                stall(s, lambda: self.syslog.wait_for(CUT_LINE, 0, since) is not None, deadline)
                seen["line"] = self.syslog.wait_for(CUT_LINE, max(0, deadline - time.monotonic()), since)
                raise backup.Stop()
        with self.assertRaises(backup.Stop):
            self.machine.backup(0, at=at)
        self.assertIsNotNone(seen.get("line"), "no cut within %d s: %s" % (CUT_WITHIN, self.syslog.lines(since)))
        self.assertTrue(agentfixture.wait_until(lambda: self.machine.agent.connection_processes() == [],
                                                GONE_WITHIN))
        self.machine.rcvbuf = None
        self.checked_backup()

    def test_reader_at_three_times_the_need_is_never_cut(self):
        self.slow_session()
        paced = {}
        queued = []

        def at(s, step, n):
            if step == "bitmap":
                paced["pace"] = s.wire.pace(RATE, SLOW_BYTES, burst=RATE * TIMEOUT)
            elif step == "batch" and not paced["pace"].over:
                queued.append(agent_send_queue(self.machine.agent.port, s.local_port) or 0)
        since = self.syslog.mark()
        try:
            # The server keeps the records and decodes them at the end: its
            # reading is light work even on a busy machine.
            self.checked_backup(at=at, decode_after=True)
        except backup.BackupFailed as e:
            self.fail("a reader at its pace was cut (%s): %s" % (e, self.syslog.lines(since)))
        # The stream outlasted the slow phase, which took at least
        # SLOW_BYTES / RATE seconds: several time-outs.
        self.assertTrue(paced["pace"].over)
        # The agent had to wait on the reader: what it wrote piled up.
        self.assertGreater(max(queued), 1 << 20, queued)

    def test_reader_that_stops_is_cut(self):
        def stop(s, cut, deadline):
            while not cut() and time.monotonic() < deadline:
                time.sleep(0.1)
        self.assert_cut_then_served(stop)

    def test_reader_of_a_byte_a_second_is_cut(self):
        def trickle(s, cut, deadline):
            s.wire.pace(1)
            while not cut() and time.monotonic() < deadline:
                s.wire.read_exact(1)
        self.assert_cut_then_served(trickle)


if __name__ == "__main__":
    unittest.main()
