"""The agent killed in the middle of a block pass: the server has read
the first batch of a full backup (of some 20 MiB; the pass reads ahead
only what the buffers hold) when the connection process and its children
get SIGKILL.  Then:

  - the connection ends and a write with fsync to the backed-up file
    system completes (no write is held by a driver session left behind);
  - the next incremental backup, with the key of the last good backup,
    does not trust the change map: it compares checksums (the server is
    asked for them), and its rebuilt image equals the golden image of its
    snapshot on every used block and passes e2fsck;
  - the backup after that uses the change map again and verifies;
  - no pool, cache or checksum file is left.

Prints "RELIABILITY killed: ..."."""

import os
import unittest

import trouble
from trouble import agentfixture, backup
from backuprig import churn


class AgentKilledMidPass(unittest.TestCase):
    def test_killed_mid_pass_then_checksums_decide(self):
        m = trouble.machine()
        self.addCleanup(m.close)
        m.__enter__()
        data = os.path.join(m.mount, "data")
        trouble.fill(os.path.join(m.mount, "fill"), trouble.FILL_MIB, seed=trouble.seed_of())
        churn(data, 1)
        checked, bad_total = 0, 0

        def verified(b):
            nonlocal checked, bad_total
            bad, ok, out = m.check(b)
            checked += 1
            bad_total += len(bad)
            self.assertEqual([], bad, "used blocks differ from the snapshot")
            self.assertTrue(ok, out)
            return b

        seed = verified(m.backup(0))
        churn(data, 2)
        killed = []

        def at(session, step, n):
            if step == "batch" and n == 1:
                tree = trouble.connection_tree(m.agent)
                trouble.kill(tree)
                killed.extend(tree)
                raise backup.Stop()
        with self.assertRaises(backup.Stop):
            m.backup(0, at=at)
        self.assertGreaterEqual(len(killed), 2, "the connection process and its data child")
        self.assertTrue(trouble.connection_ended(m.agent), "the killed connection is still listed")
        self.assertTrue(agentfixture.wait_until(lambda: not [p for p in killed if agentfixture.alive(p)],
                                                trouble.EVENT_BOUND), "a killed process lives")
        self.assertTrue(trouble.write_with_fsync(os.path.join(m.mount, "after-kill")),
                        "a write with fsync did not complete after the kill")

        churn(data, 3)
        after = verified(m.backup(1, seed, key=seed.key, writer_dir=os.path.join(m.mount, "writer")))
        self.assertTrue(after.sums_fetched, "the change map of a killed backup was trusted")
        again = verified(m.backup(1, after, key=after.key))
        self.assertFalse(again.sums_fetched, "the change map is not used again after a good backup")
        self.assertEqual([], trouble.state_files(m.agent.cache))
        trouble.summary("killed: 1 backup killed mid-pass, device writable, next backup by checksums, "
                        "%d backups checked, %d mismatched blocks" % (checked, bad_total))


if __name__ == "__main__":
    unittest.main()
