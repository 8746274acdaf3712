"""Repeated backups under concurrent writers: N seeded rounds (3 here,
RELIABILITY_ROUNDS=20 in scripts/soak) of a full backup, an incremental
one by the change map and an incremental one by checksums, while two
writers stamp blocks of their files with (file, round, sequence, block),
fsync each write, grow and replace files, and the file system is churned
between backups.  After each backup its rebuilt image must equal the
golden image of its snapshot on every used block and pass e2fsck; after
each round every block the writers wrote must hold its last stamp on the
device.  RELIABILITY_SEED picks the seed.

Prints "RELIABILITY rounds: N rounds, B backups, M mismatched blocks, L
lost writes" (M and L must be 0)."""

import os
import unittest

import trouble
from backuprig import StampWriter, churn

ROUNDS = int(os.environ.get("RELIABILITY_ROUNDS", "3"))


class RepeatedRounds(unittest.TestCase):
    def test_rounds_under_writers(self):
        seed = trouble.seed_of()
        m = trouble.machine()
        self.addCleanup(m.close)
        m.__enter__()
        data = os.path.join(m.mount, "data")
        churn(data, seed)
        stamps = StampWriter(os.path.join(m.mount, "stamped"), m.block_size, seed=seed)
        backups, mismatched, lost, failures, done = 0, 0, 0, [], 0
        try:
            for r in range(ROUNDS):
                stamps.round = r
                prev = None
                with stamps:
                    for name, set_id, kw in (("full", 0, {}), ("by change map", 1, {}),
                                             ("by checksums", 2, {"no_load": 1})):
                        if prev is not None:
                            churn(data, seed * 1000 + r * 10 + set_id)
                            kw = dict(kw, key=prev.key)
                        b = m.backup(set_id, previous=prev, **kw)
                        backups += 1
                        bad, ok, out = m.check(b)
                        mismatched += len(bad)
                        if bad or not ok:
                            failures.append("round %d, %s: %d blocks differ%s" % (r, name, len(bad),
                                                                                  "" if ok else ", e2fsck: " + out))
                        if set_id and b.sums_fetched != bool(kw.get("no_load")):
                            failures.append("round %d, %s: checksums fetched: %s" % (r, name, b.sums_fetched))
                        prev = b
                gone = stamps.lost_on_device(m.kh.image)
                lost += len(gone)
                if gone:
                    failures.append("round %d: %d stamped blocks not on the device, first %s" % (r, len(gone),
                                                                                                gone[0]))
                done += 1
        finally:
            trouble.summary("rounds: %d rounds, %d backups, %d mismatched blocks, %d lost writes (seed %d, %d "
                            "stamped writes)" % (done, backups, mismatched, lost, seed,
                                                 stamps.writes))
        self.assertEqual([], failures)


if __name__ == "__main__":
    unittest.main()
