"""The listener on an old kernel (run with VORNAD_LAUNCHER naming the
old-kernel launcher): it accepts a server's connection, waits for the next
one asleep in the kernel, and ends on SIGTERM.  On 2.6.8, which lacks
ppoll, a listener that waited only in ppoll spun at full speed, never
accepted, and SIGTERM, unblocked only inside ppoll, never ended it."""

import os
import signal
import unittest

from agentfixture import AgentTest, read_file, state_of, wait_until
from backupserver import keys

SERVER_KEY = keys.new_rsa_key(2048)
UNAME26 = 0x0020000


class IdleListener(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    def test_accepts_then_sleeps_then_ends_on_sigterm(self):
        if os.environ.get("VORNAD_LAUNCHER"):
            # The launcher's filter and personality, kept across its exec.
            status = read_file("/proc/%d/status" % self.agent.pid)
            self.assertRegex(status, r"(?m)^Seccomp:\s+2$")
            self.assertRegex(status, r"(?m)^NoNewPrivs:\s+1$")
            self.assertTrue(int(read_file("/proc/%d/personality" % self.agent.pid), 16) & UNAME26)
        s = self.session()
        s.handshake()
        s.close()
        self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), timeout=30))
        # Waiting for the next connection, the listener sleeps in the kernel:
        # a listener that spins on a missing call is never asleep.
        self.assertTrue(wait_until(lambda: state_of(self.agent.pid) == "S", timeout=10),
                        "listener state %s" % state_of(self.agent.pid))
        # The fixture bounds the wait for its end.
        self.assertEqual(255, self.agent.stop(signal.SIGTERM))


if __name__ == "__main__":
    unittest.main()
