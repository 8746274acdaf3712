"""The driver's copy-on-write cache exhausted under the real vornad:
maxcacheblocks is small, and while a full backup (every used block sent, so
the blocks the pass reads ahead are bounded by the buffers) has just sent
its info, the server holds the pass (the connection process
and its data child stopped) and a writer rewrites in place, with fsync,
four times as many used blocks as the cache may hold, which the pass has
not reached (they lie after the data read first).  Then:

  - every write completes, and every block on the device holds its last
    stamp (file, round, sequence, block);
  - once the pass goes on, the backup is reported failed to the server;
  - the change map is out of sync: the next backup with the key of the
    last good backup compares checksums, and it equals the golden image
    of its snapshot on every used block and passes e2fsck.

Prints "RELIABILITY cachefull: ..."."""

import os
import unittest

import trouble
from trouble import codes
from backuprig import StampWriter

MAX_CACHE_BLOCKS = 64


class CacheExhausted(unittest.TestCase):
    def test_writer_past_the_cache_limit_fails_the_backup_and_loses_nothing(self):
        m = trouble.machine(extra_config="maxcacheblocks %d\n" % MAX_CACHE_BLOCKS)
        self.addCleanup(m.close)
        m.__enter__()
        trouble.fill(os.path.join(m.mount, "fill"), trouble.FILL_MIB, seed=trouble.seed_of())
        stamps = StampWriter(os.path.join(m.mount, "fill"), m.block_size, seed=trouble.seed_of(), writers=1,
                             files=0)
        targets = trouble.far_blocks(self, os.path.join(m.mount, "fill"), m.block_size, 4 * MAX_CACHE_BLOCKS)
        for path, indices in targets.items():
            stamps.adopt(path, indices)
        seed = m.backup(0)
        bad, ok, out = m.check(seed)
        self.assertEqual([], bad)
        self.assertTrue(ok, out)

        held = []

        @trouble.hook
        def at(session, step, n):
            if step == "info":
                tree = trouble.connection_tree(m.agent)
                trouble.hold(tree)
                held.extend(tree)
                try:
                    stamps.round = 1
                    for path, indices in targets.items():
                        stamps.rewrite_blocks(path, indices)
                finally:
                    trouble.release(tree)
        e = trouble.failed_backup(self, lambda: m.backup(0, at=at))
        self.assertTrue(held, "the pass was never held")
        self.assertIn(codes.ERROR_CLOSING, e.codes, "the failed backup was not reported failed: %s" % e)
        self.assertIn("Backup failed.", e.logs)
        self.assertTrue(trouble.connection_ended(m.agent))
        lost = stamps.lost_on_device(m.kh.image)
        self.assertEqual([], lost, "writes that did not reach the device")

        after = m.backup(1, seed, key=seed.key)
        self.assertTrue(after.sums_fetched, "the change map was trusted after the cache filled")
        self.assertIn("write journal not in sync or not found", after.logs)
        bad, ok, out = m.check(after)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)
        self.assertEqual([], trouble.state_files(m.agent.cache))
        trouble.summary("cachefull: 1 backup over a %d-block cache reported failed, %d stamped blocks on the device, "
                        "%d lost writes, next backup by checksums, %d mismatched blocks"
                        % (MAX_CACHE_BLOCKS, 4 * MAX_CACHE_BLOCKS, len(lost), len(bad)))


if __name__ == "__main__":
    unittest.main()
