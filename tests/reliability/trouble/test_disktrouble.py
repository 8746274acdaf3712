"""Disk trouble on the agent's cache directory (where its pool, cache
files and the fetched checksum file live, and the confined child's
directory): a small tmpfs mounted there that runs out of space, or a
part of it turned read-only, in the middle of a backup.  Each row: the backup
fails and is reported failed to the server with a clear message (the
system's own error text), every state file left behind is marked dirty
(never a half-written file that reads as whole), and once the space is
back the same backup runs again and equals the golden image of its
snapshot on every used block.

  no space for the checksum file: an incremental backup by checksums
      with a few KiB free;
  no space for the cache files at the start of the pass: a full backup
      with the file system full;
  read-only while checksums are fetched: the checksum directory becomes
      read-only while the agent waits for them;
  no space for the cache files: the pass of a full backup is held (the
      data child stopped after the first batch) while a writer rewrites
      blocks the pass has not reached, with the file system full: the
      agent must keep those blocks in its cache files, and cannot.

Prints "RELIABILITY disk: ..."."""

import errno
import os
import subprocess
import unittest

import trouble
from trouble import codes
from backuprig import StampWriter

TMPFS_MB = 48


def mount(*args):
    r = subprocess.run(["mount"] + list(args), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("mount %s: %s" % (" ".join(args), r.stderr))


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class DiskTrouble(unittest.TestCase):
    machine = None

    @classmethod
    def setUpClass(cls):
        m = trouble.machine()
        cls.cache = m.agent.cache
        mount("-t", "tmpfs", "-o", "size=%dm,mode=0755" % TMPFS_MB, "tmpfs", cls.cache)
        try:
            m.__enter__()
        except BaseException:
            subprocess.run(["umount", "-l", cls.cache])
            raise
        cls.machine = m
        trouble.fill(os.path.join(m.mount, "fill"), trouble.FILL_MIB, seed=trouble.seed_of())
        cls.stamps = StampWriter(os.path.join(m.mount, "fill"), m.block_size, seed=trouble.seed_of(),
                                 writers=1, files=0)
        cls.last = m.backup(0)
        cls.faults = cls.failed = cls.recovered = 0

    @classmethod
    def tearDownClass(cls):
        if cls.machine:
            cls.machine.close()
            subprocess.run(["umount", "-l", cls.cache])
            trouble.summary("disk: %d faults, %d reported failed, %d recovered" % (cls.faults, cls.failed,
                                                                                  cls.recovered))

    # -- helpers --

    def filler(self, leave):
        """Fills the cache directory's file system but for about leave bytes."""
        path = os.path.join(self.cache, "filler")
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        chunk = b"\0" * (64 << 10)
        with open(path, "wb") as f:
            try:
                while True:
                    f.write(chunk)
                    f.flush()
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
        if leave:
            os.truncate(path, max(0, os.path.getsize(path) - leave))
        return path

    def read_only(self):
        """The checksum directory read-only from now on.  A remount of the
        whole tmpfs is refused while the agent holds files open for writing
        there (its pool), so the directory gets a read-only mount of its
        own: what the confined child opens from now on is refused as on a
        file system remounted read-only."""
        sums = os.path.join(self.cache, "sums")
        mount("--bind", sums, sums)
        self.addCleanup(subprocess.run, ["umount", sums], check=True)
        mount("-o", "remount,bind,ro", sums)

    def fault(self, run, reason):
        """The backup run() must fail, reported to the server with reason in
        the agent's lines; the state files left must be marked dirty."""
        type(self).faults += 1
        e = trouble.failed_backup(self, run)
        self.assertIn(codes.ERROR_CLOSING, e.codes, "the failed backup was not reported failed: %s" % e)
        self.assertIn("Backup failed.", e.logs)
        self.assertTrue(any(reason in line for line in e.logs), "no line says %r: %s" % (reason, e.logs))
        self.assertTrue(trouble.connection_ended(self.machine.agent))
        for path in trouble.state_files(self.cache):
            if not os.path.basename(path).startswith("request.shm"):
                self.assertNotEqual(0, trouble.dirty_flag(path), "%s is left as if whole" % path)
        type(self).failed += 1
        return e

    def recovers(self, **request):
        """Space back: the same backup runs and verifies."""
        self.doCleanups()
        m = self.machine
        b = m.backup(1, self.last, key=self.last.key, **request)
        bad, ok, out = m.check(b)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)
        type(self).last = b
        type(self).recovered += 1
        return b

    # -- rows --

    def test_no_space_for_the_checksum_file(self):
        m = self.machine
        self.filler(leave=8 << 10)
        self.fault(lambda: m.backup(1, self.last, key=self.last.key, no_load=1), os.strerror(errno.ENOSPC))
        self.assertTrue(self.recovers(no_load=1).sums_fetched)

    def test_no_space_for_the_cache_files_at_the_start(self):
        m = self.machine
        self.filler(leave=0)
        self.fault(lambda: m.backup(0), os.strerror(errno.ENOSPC))
        self.recovers()

    def test_read_only_while_checksums_are_fetched(self):
        m = self.machine
        self.fault(lambda: m.backup(1, self.last, key=self.last.key, no_load=1, before_sums=self.read_only),
                   os.strerror(errno.EROFS))
        self.assertTrue(self.recovers(no_load=1).sums_fetched)

    def test_no_space_for_the_cache_files(self):
        m = self.machine
        targets = trouble.far_blocks(self, os.path.join(m.mount, "fill"), m.block_size, 64)
        for path, indices in targets.items():
            self.stamps.adopt(path, indices)
        held = []

        @trouble.hook
        def at(session, step, n):
            # After the first batch the pass runs: held, the agent waits for
            # the child and drains dirty blocks into its cache files.
            if (step, n) != ("batch", 1):
                return
            child = trouble.data_child(m.agent)
            cache_files = [p for p in trouble.state_files(self.cache) if ".cache." in p]
            self.assertTrue(cache_files, "no cache files during the pass")
            trouble.hold([child])
            held.append(child)
            try:
                self.filler(leave=0)
                self.stamps.round += 1
                for path, indices in targets.items():
                    self.stamps.rewrite_blocks(path, indices)
                # The agent drains the rewritten blocks into its cache files
                # while the child is held; failing, it ends the pass and
                # deletes them.
                gone = trouble.agentfixture.wait_until(
                    lambda: not any(os.path.exists(p) for p in cache_files), trouble.EVENT_BOUND)
                self.assertTrue(gone, "the pass went on without room for its cache files: %s, %d bytes free, %s"
                                % (trouble.describe(trouble.connection_tree(m.agent)), free_bytes(self.cache),
                                   trouble.state_files(self.cache)))
            finally:
                trouble.release([child])
        self.fault(lambda: m.backup(0, at=at), os.strerror(errno.ENOSPC))
        self.assertTrue(held)
        self.assertEqual([], self.stamps.lost_on_device(m.kh.image))
        self.recovers()


if __name__ == "__main__":
    unittest.main()
