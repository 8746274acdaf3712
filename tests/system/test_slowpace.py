"""Block backups to servers that read a little faster than the pace the
agent holds a server to, 256 KiB per `timeout`: the real daemon, its
driver the kernel host, and the test backup server reading the block
stream at about 1.1 times that pace over loopback, with receive buffers
of several sizes.

A server's kernel acknowledges what its server read in lumps: once the
receive buffer is full it opens its window again only when a good part
of it is free, so for seconds nothing is acknowledged while the server
reads steadily (with 1 MiB, some 380 KiB at a time).  None of these
servers is cut, and each backup is checked as every backup test checks
it: the image the server rebuilds equals the host's golden image of the
snapshot on every used block.

The server keeps its own count of what it read when.  A backup the agent
cut is a failure only when that count shows the server kept the pace; a
machine so busy that the server itself fell under it proves nothing, and
the test says so and is skipped.

Each class is its own ctest test (system.slowpace.T10, .T30), so that
they run beside each other."""

import unittest

from backuprig import SlowServerMachine, agent_send_queue
from backupserver import backup

NEED = 256 * 1024
# Random files, which deflate cannot shrink: the block stream is far
# longer than the slow phase and what the buffers on the way hold.
DATA_MB = 12
# How long the server reads at the pace, in time-outs: more than the
# surplus a connection starts with (three), several lumps of each buffer.
SLOW_TIMEOUTS = 4


class PacedServer(SlowServerMachine):
    """Backups to servers at 1.1 times the pace, one per receive buffer
    (None: left to the kernel).  TIMEOUT and BUFFERS are the class's."""

    DATA_MB = DATA_MB
    SEED = 11
    BUFFERS = ()

    def paced_backup(self, rcvbuf):
        timeout = self.TIMEOUT
        rate = 1.1 * NEED / timeout
        self.machine.rcvbuf = rcvbuf
        self.addCleanup(setattr, self.machine, "rcvbuf", None)
        paced = {}
        queued = []

        def at(s, step, n):
            if step == "bitmap":
                # Steady, catching up half a time-out's worth after a pause.
                paced["pace"] = s.wire.pace(rate, int(rate * timeout * SLOW_TIMEOUTS), burst=int(rate * timeout / 2))
            elif step == "batch" and not paced["pace"].over:
                queued.append(agent_send_queue(self.machine.agent.port, s.local_port) or 0)
        since = self.syslog.mark()
        try:
            # The server decodes the records at the end: its reading is
            # light work even on a busy machine.
            b = self.machine.backup(0, at=at, decode_after=True)
        except backup.BackupFailed as e:
            pace = paced.get("pace")
            if pace and not pace.kept(timeout, NEED):
                self.skipTest("the machine held the server under the pace; the cut proves nothing")
            self.fail("a server at its pace was cut (%s): %s" % (e, self.syslog.lines(since)))
        bad, ok, out = self.machine.check(b)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)
        # The stream outlasted the slow phase, and the agent had to wait on
        # the server's reading meanwhile: what it wrote piled up.
        self.assertTrue(paced["pace"].over)
        self.assertGreater(max(queued), 1 << 20, queued)

    def test_servers_at_the_pace_are_never_cut(self):
        for rcvbuf in self.BUFFERS:
            with self.subTest(rcvbuf=rcvbuf):
                self.paced_backup(rcvbuf)


class T10(PacedServer, unittest.TestCase):
    TIMEOUT = 10
    BUFFERS = (64 * 1024, 1 << 20, None)


class T30(PacedServer, unittest.TestCase):
    TIMEOUT = 30
    BUFFERS = (None, 1 << 20)


if __name__ == "__main__":
    unittest.main()
