"""The static agent and the driver in a real 2.6 kernel under QEMU, served
by the test backup server on the host (road.py says what each road does
and how it is judged).  REALKERNEL_RELEASE names the kernel.

  Road     realkernel.<release>.road: the demo's road (seed, incremental
           by change map, by checksums, each under the writer; each
           restored; a file restore; vornad -u and the next incremental;
           rmmod)
  Road1k   realkernel.2.6.18.road1k: the same road on ext3 of 1 KiB blocks,
           the agent's first start made with the README's line for the
           start at boot
  Faults   realkernel.<release>.faults: a writer killed and a server lost
           during backups; the next backups correct, the disk consistent,
           rmmod with the change map kept;
           a backup whose copy-on-write cache overflows fails, no write is
           lost, the next backup is correct
  Bench    realkernel.bench: the benchmark's real-kernel row, a few writes
  Sessions realkernel.<release>.sessions: the agent started by the README's
           start script, many plain sessions with no error line in its log,
           and a second start while it runs (sessions.py)
"""

import os
import unittest

import road
import sessions

RELEASE = os.environ.get("REALKERNEL_RELEASE", "2.6.18")


class RoadCase(unittest.TestCase):
    def run_road(self, fn):
        rows = fn(RELEASE)
        print()
        print(road.table(rows))


class Road(RoadCase):
    def test_the_demos_road_in_the_real_kernel(self):
        self.run_road(road.full_road)


class Road1k(RoadCase):
    def test_the_demos_road_on_1k_blocks(self):
        # Four file-system blocks to a page: the driver's blocks are not pages.
        # Its first start is made as at boot, on an empty entropy pool: the
        # README's line returns while the agent waits for randomness.
        self.run_road(lambda release: road.full_road(release, name="road1k", block_size=1024, at_boot=True))


class Faults(RoadCase):
    def test_killed_writer_and_lost_server(self):
        self.run_road(road.faults_road)

    def test_copy_on_write_cache_overflow(self):
        self.run_road(road.cachefull_road)


class Sessions(RoadCase):
    # Many good ends: the network child's last word and its parent's end of
    # the connection race at each.
    COUNT = 500

    def test_plain_sessions_log_no_error(self):
        self.run_road(lambda release: sessions.sessions_road(release, self.COUNT))


class Bench(unittest.TestCase):
    """realkernel.bench: the benchmark's real-kernel row runs (a few
    writes; bench/run measures the figure, no figure is judged here)."""

    def test_writes_during_a_snapshot_are_measured(self):
        out = road.snapshot_writes(RELEASE, 32)
        print(out)
        self.assertEqual(32, out["count"])
        self.assertGreater(out["cached_blocks"], 0, "no block was copied on write during the snapshot")


if __name__ == "__main__":
    unittest.main()
