"""The judge of backup images (stamps.py) and the guest's stamping writer
(guest/stampwriter.c).

  Judge: a table of made-up images against one made-up log: the initial
      fill, consistent prefixes (a write in flight landed or not, a write
      killed after its intent record), a block ahead of another's missing
      earlier write, a torn block, foreign and unstamped blocks, a stamp
      the log never wrote; and logs that cannot be read.
  ExtUse: the used blocks read from an ext3 image's own bitmaps (1 and
      4 KiB blocks) against dumpe2fs's count, and a restored disk against
      its backup: equal, a used block changed, an unused block written,
      the sentinel lost past the file system.
  RealWriter: the writer built with musl-gcc on ext3 on loop devices (the
      log on a loop device too): copies taken under fsfreeze while it
      writes are each one instant, in order; a copy made of blocks of two
      of them is refused; a writer killed with SIGKILL leaves an instant,
      and the next run goes on after the log's last write.  Its system
      calls are all ones a 2.6.9 kernel has, and the binary is static and
      not position-independent.

Needs root (loop devices, mounts, fsfreeze); ctest runs it in a private
mount namespace.  STAMPWRITER names the built writer."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import stamps

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from loopdisks import LoopDisks  # noqa: E402

BS = 1024
LOG_ID = 0x1234567890ABCDEF
FILES, BLOCKS = 2, 4
MAP = [10 + i for i in range(FILES * BLOCKS)]
# (seq, file, block): block (0, 0) is written three times, (1, 1) never
# but by the killed write 9 where that case adds it.
INTENTS = [(1, 0, 0), (2, 0, 1), (3, 1, 0), (4, 0, 0), (5, 1, 2), (6, 0, 1), (7, 1, 3), (8, 0, 0)]


def made_log(path, intents=INTENTS, log_id=LOG_ID, extra=b""):
    data = stamps.log_bytes(log_id, BS, FILES, BLOCKS, MAP, intents)
    with open(path, "wb") as f:
        f.write(data)
        f.write(extra)
    return stamps.read_log(path)


class Judge(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="stamps-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def image(self, log, state, changes=None):
        """An image holding state ({(file, block): seq}), then changes:
        {(file, block): bytes} written over it."""
        path = os.path.join(self.dir, "image")
        with open(path, "wb") as f:
            f.truncate(64 * BS)
        stamps.write_stamps(log, path, state)
        with open(path, "r+b") as f:
            for (fi, b), data in (changes or {}).items():
                f.seek(log.device_block(fi, b) * BS)
                f.write(data)
        return path

    def test_images(self):
        def stamp(seq, f, b, log_id=LOG_ID):
            return stamps.stamp_bytes(log_id, seq, f, b, BS)

        half = BS // 2
        # name, intents, (point, landed), changes, interval or None, problem kinds (block: kind)
        cases = [
            ("initial fill", INTENTS, (0, True), None, (0, 1), {}),
            ("prefix, write 4 landed", INTENTS, (4, True), None, (4, 5), {}),
            ("prefix, write 5 in flight, not landed", INTENTS, (5, False), None, (4, 5), {}),
            ("every write landed", INTENTS, (8, True), None, (8, 9), {}),
            ("write 9 killed after its intent record", INTENTS + [(9, 1, 1)], (9, False), None, (8, 9), {}),
            ("write 9 landed after all", INTENTS + [(9, 1, 1)], (9, True), None, (9, 10), {}),
            ("a block ahead of another's missing earlier write", INTENTS, (6, True),
             {(0, 0): stamp(8, 0, 0)}, None, {(0, 0): "order", (1, 3): "order"}),
            ("an earlier write missing under later ones", INTENTS, (7, True),
             {(1, 2): stamp(0, 1, 2)}, None, {(1, 2): "order", (0, 1): "order", (1, 3): "order"}),
            ("a torn block: new head, old body", INTENTS, (6, True),
             {(0, 1): stamp(6, 0, 1)[:half] + stamp(2, 0, 1)[half:]}, None, {(0, 1): "torn"}),
            ("a torn block: old head, new tail", INTENTS, (6, True),
             {(0, 1): stamp(2, 0, 1)[:half] + stamp(6, 0, 1)[half:]}, None, {(0, 1): "torn"}),
            ("an unstamped block", INTENTS, (3, True), {(1, 0): bytes(BS)}, None, {(1, 0): "not a stamp"}),
            ("another block's stamp", INTENTS, (3, True), {(1, 1): stamp(0, 1, 0)}, None, {(1, 1): "foreign"}),
            ("another log's stamp", INTENTS, (3, True), {(1, 1): stamp(0, 1, 1, LOG_ID + 1)}, None,
             {(1, 1): "foreign"}),
            ("a seq the log wrote elsewhere", INTENTS, (8, True), {(1, 1): stamp(4, 1, 1)}, None,
             {(1, 1): "unlogged"}),
            ("a write without its record", INTENTS, (8, True), {(0, 1): stamp(9, 0, 1)}, None,
             {(0, 1): "unlogged"}),
        ]
        for name, intents, (point, landed), changes, interval, kinds in cases:
            with self.subTest(name):
                log = made_log(os.path.join(self.dir, "log"), intents)
                v = stamps.judge(log, self.image(log, stamps.state_at(log, point, landed), changes))
                self.assertEqual(interval is not None, v.ok, str(v))
                self.assertEqual(interval, v.interval, str(v))
                got = {}
                for p in v.problems:
                    got.setdefault((p.file, p.block), p.kind)
                self.assertEqual(kinds, got, str(v))
                if interval is not None:
                    self.assertIn("one instant", str(v))
                    # Every point of the interval gives back the image.
                    for p in range(interval[0], interval[1] + 1):
                        self.assertTrue(
                            stamps.state_at(log, p, True) == v.stamps or stamps.state_at(log, p, False) == v.stamps,
                            "point %d does not give the image" % p)

    def test_order_problem_names_the_records(self):
        log = made_log(os.path.join(self.dir, "log"))
        state = stamps.state_at(log, 6, True)
        state[(0, 0)] = 8
        v = stamps.judge(log, self.image(log, state))
        self.assertFalse(v.ok)
        records = {r for p in v.problems for r in p.records}
        self.assertIn((7, 1, 3), records, str(v))   # the missing write
        self.assertIn((8, 0, 0), records, str(v))   # the one ahead of it

    def test_bad_logs(self):
        good = stamps.log_bytes(LOG_ID, BS, FILES, BLOCKS, MAP, INTENTS)
        rec_off = 4096 + 4096

        def flip(data, at):
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        def record(seq, f, b):
            return stamps.log_bytes(LOG_ID, BS, FILES, BLOCKS, MAP, [(seq, f, b)])[rec_off:rec_off + 32]

        cases = [
            ("short", good[:100], "shorter than a log header"),
            ("no magic", b"X" + good[1:], "not a stamp log"),
            ("header checksum", flip(good, 0x18), "header checksum"),
            ("map checksum", flip(good, 4096), "map checksum"),
            ("a map naming a block twice", stamps.log_bytes(LOG_ID, BS, FILES, BLOCKS, [10] * 8, INTENTS), "twice"),
            ("seq going back", good[:rec_off + 8 * 32] + record(3, 0, 0), "out of order"),
            ("block out of range", good[:rec_off + 8 * 32] + record(9, 0, BLOCKS), "out of range"),
        ]
        for name, data, why in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, "log")
                with open(path, "wb") as f:
                    f.write(data)
                with self.assertRaisesRegex(stamps.LogError, why):
                    stamps.read_log(path)

    def test_log_ends_at_a_record_of_another_log_or_a_broken_one(self):
        other = stamps.log_bytes(LOG_ID + 1, BS, FILES, BLOCKS, MAP, [(9, 1, 1)])[8192:8192 + 32]
        log = made_log(os.path.join(self.dir, "log"), extra=b"")
        data = stamps.log_bytes(LOG_ID, BS, FILES, BLOCKS, MAP, INTENTS, size=8192 + 8 * 32)
        for name, tail in [("another log", other), ("a broken record", bytes([other[0] ^ 1]) + other[1:])]:
            with self.subTest(name):
                path = os.path.join(self.dir, "log")
                with open(path, "wb") as f:
                    f.write(data + tail + bytes(64))
                got = stamps.read_log(path)
                self.assertEqual(log.intents, got.intents)


def run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=120, **kw).stdout


def fill(path, byte, size):
    with open(path, "wb") as f:
        f.write(bytes([byte]) * size)


class ExtUse(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="extuse-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def made_fs(self, bs):
        """An 8 MiB ext3 image of bs-byte blocks with some files (written
        by debugfs, no mount needed); its path."""
        path = os.path.join(self.dir, "fs%d" % bs)
        with open(path, "wb") as f:
            f.truncate(8 << 20)
        run("mkfs.ext3", "-q", "-F", "-b", str(bs), path)
        data = os.path.join(self.dir, "data")
        with open(data, "wb") as f:
            f.write(os.urandom(300 * 1024))
        run("debugfs", "-w", "-R", "write %s a" % data, path)
        run("debugfs", "-w", "-R", "write %s b" % data, path)
        return path

    def test_used_blocks_match_dumpe2fs(self):
        for bs in (1024, 4096):
            with self.subTest(block_size=bs):
                path = self.made_fs(bs)
                out = run("dumpe2fs", "-h", path)
                count = int(re.search(r"^Block count:\s+(\d+)", out, re.M).group(1))
                free = int(re.search(r"^Free blocks:\s+(\d+)", out, re.M).group(1))
                use = stamps.ext_used_blocks(path)
                self.assertEqual((bs, count), (use.block_size, use.blocks))
                self.assertEqual(count - free, use.used_count())
                self.assertTrue(use.used(0))
                # The files' blocks are used; the file system's last block is free.
                where = run("debugfs", "-R", "bmap a 0", path).split()
                self.assertTrue(use.used(int(where[-1])))
                self.assertFalse(use.used(count - 1))

    def test_unreadable_bitmaps_refused(self):
        path = self.made_fs(4096)
        with open(path, "r+b") as f:
            f.seek(1024 + 0x60)
            incompat, = struct.unpack("<I", f.read(4))
            f.seek(1024 + 0x60)
            f.write(struct.pack("<I", incompat | 0x80))   # 64-bit descriptors
        with self.assertRaisesRegex(stamps.ExtError, "not understood"):
            stamps.ext_used_blocks(path)

    def test_restored_disk(self):
        bs = 4096
        backup = self.made_fs(bs)
        use = stamps.ext_used_blocks(backup)
        with open(backup, "rb") as f:
            image = f.read()
        used = [n for n in range(use.blocks) if use.used(n)]
        free = [n for n in range(use.blocks) if not use.used(n)]

        def restored(name, extra=0, change=()):
            out = bytearray([0xA5]) * (len(image) + extra)
            for n in used:
                out[n * bs:(n + 1) * bs] = image[n * bs:(n + 1) * bs]
            for n in change:
                out[n * bs] ^= 0xFF
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(out)
            return path

        cases = [
            ("equal", restored("r1"), [], []),
            ("equal, a larger disk", restored("r2", extra=3 * bs), [], []),
            ("a used block changed", restored("r3", change=[used[-1]]), [used[-1]], []),
            ("an unused block written", restored("r4", change=[free[5]]), [], [free[5]]),
            ("written past the file system", restored("r5", extra=2 * bs, change=[use.blocks + 1]), [],
             [use.blocks + 1]),
        ]
        for name, path, differing, touched in cases:
            with self.subTest(name):
                c = stamps.check_restored(path, backup, 0xA5)
                self.assertEqual((differing, touched), (c.differing, c.touched), str(c))
                self.assertEqual(not differing and not touched, c.ok)
                self.assertEqual(len(used), c.used)


STAMPWRITER = os.environ.get("STAMPWRITER", "")

# The system calls the writer may make: all of them a 2.6.9 x86-64 kernel
# has (clock_gettime, in the vDSO here, is a system call there).
OLD_CALLS = {
    "execve", "arch_prctl", "set_tid_address", "brk", "mmap", "munmap", "mremap", "madvise",
    "open", "close", "read", "write", "writev", "pread64", "pwrite64", "lseek", "fsync", "ioctl",
    "fstat", "mkdir", "ftruncate", "nanosleep", "clock_gettime", "getpid", "exit_group", "exit",
    "rt_sigprocmask", "rt_sigaction",
}


def writer_line(out, command):
    """The key=value pairs of the writer's STAMPWRITER line."""
    m = re.search(r"^STAMPWRITER %s (.*)$" % command, out, re.M)
    if not m:
        raise AssertionError("no STAMPWRITER %s line in: %r" % (command, out))
    return dict(kv.split("=", 1) for kv in m.group(1).split())


@unittest.skipUnless(os.geteuid() == 0, "needs root: loop devices, mounts, fsfreeze")
class RealWriter(unittest.TestCase):
    def setUp(self):
        if not STAMPWRITER or not os.access(STAMPWRITER, os.X_OK):
            self.fail("no stampwriter built (STAMPWRITER=%r): musl-gcc missing? scripts/install-deps "
                      "installs musl-tools" % STAMPWRITER)
        self.disks = LoopDisks("stampwriter-")
        self.addCleanup(self.disks.cleanup)

    def fs(self, bs, mib=32):
        """An ext3 of bs-byte blocks mounted from a loop device, and a log
        device: (mount point, image file, log device, log image file)."""
        image = self.disks.image("disk%d" % bs, mib)
        run("mkfs.ext3", "-q", "-F", "-b", str(bs), image)
        point = self.disks.mount(self.disks.attach(image), "ext3", "mnt%d" % bs)
        log_image = self.disks.image("log%d" % bs, 2)
        return point, image, self.disks.attach(log_image), log_image

    def writer(self, *args):
        return run(STAMPWRITER, *args)

    def wait_for_writes(self, proc, log_dev, count):
        """Until the log (read through the log device, whose cache the
        writer writes into) holds count intent records; bounded."""
        deadline = time.monotonic() + 120
        while True:
            n = len(stamps.read_log(log_dev).intents)
            if n >= count:
                return n
            if proc.poll() is not None:
                self.fail("the writer ended early: %s" % (proc.communicate(),))
            if time.monotonic() > deadline:
                self.fail("the writer wrote %d of %d writes in 120 s" % (n, count))
            time.sleep(0.01)

    def frozen_copy(self, point, image, name):
        """A copy of the disk's image taken while its file system is frozen."""
        copy = os.path.join(self.disks.work, name)
        run("fsfreeze", "-f", point)
        try:
            shutil.copyfile(image, copy)
        finally:
            run("fsfreeze", "-u", point)
        return copy

    def start(self, point, log_dev, *extra):
        proc = subprocess.Popen([STAMPWRITER, "run", os.path.join(point, "d"), log_dev, *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def end():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.addCleanup(end)
        return proc

    def test_frozen_copies_are_instants(self):
        for bs in (4096, 1024):
            with self.subTest(block_size=bs):
                self.frozen_copies(bs)

    def frozen_copies(self, bs):
        point, image, log_dev, log_image = self.fs(bs)
        d = os.path.join(point, "d")
        out = writer_line(self.writer("prepare", d, "4", "64", log_dev), "prepare")
        self.assertEqual(("4", "64", str(bs)), (out["files"], out["blocks"], out["block_size"]))
        stop = os.path.join(self.disks.work, "stop%d" % bs)
        proc = self.start(point, log_dev, "--writes", "1000000", "--stop-file", stop, "--fsync-every", "8",
                          "--seed", "7")
        self.wait_for_writes(proc, log_dev, 300)
        first = self.frozen_copy(point, image, "first%d" % bs)
        # At least 300 writes between the copies: counted from the log as
        # it is after the first (it holds every write begun before it).
        self.wait_for_writes(proc, log_dev, len(stamps.read_log(log_dev).intents) + 300)
        # A copy with no freeze: whatever it is, the judge must answer.
        loose = os.path.join(self.disks.work, "loose%d" % bs)
        shutil.copyfile(image, loose)
        second = self.frozen_copy(point, image, "second%d" % bs)
        open(stop, "w").close()
        out, err = proc.communicate(timeout=120)
        self.assertEqual(0, proc.returncode, err)
        ran = writer_line(out, "run")
        self.assertEqual("stop-file", ran["stopped"])

        log = stamps.read_log(log_image)
        self.assertEqual(int(ran["writes"]), len(log.intents))
        self.assertEqual((1, int(ran["last_seq"])), (log.intents[0][0], log.last_seq))
        v1, v2 = stamps.judge(log, first), stamps.judge(log, second)
        self.assertTrue(v1.ok, str(v1))
        self.assertTrue(v2.ok, str(v2))
        self.assertLess(v1.interval[1], v2.interval[0], "%s / %s" % (v1, v2))
        print("\nblock size %d: first copy %s; second %s; unfrozen copy: %s" %
              (bs, v1, v2, stamps.judge(log, loose).ok))

        # The second copy's latest write put into the first: it is ahead of
        # writes the first copy lacks.
        latest = max(v2.stamps, key=lambda k: v2.stamps[k])
        changed = [k for k in v2.stamps if k != latest and v2.stamps[k] != v1.stamps[k]]
        self.assertTrue(changed, "no other block written between the copies")
        mixed = os.path.join(self.disks.work, "mixed%d" % bs)
        shutil.copyfile(first, mixed)
        where = log.device_block(*latest) * bs
        with open(second, "rb") as src, open(mixed, "r+b") as dst:
            src.seek(where)
            dst.seek(where)
            dst.write(src.read(bs))
        v = stamps.judge(log, mixed)
        self.assertFalse(v.ok, str(v))
        self.assertIn(latest, {(p.file, p.block) for p in v.problems if p.kind == "order"}, str(v))

        # Unmounted at the end: every write landed.
        run("umount", point)
        self.disks.mounts.remove(point)
        v = stamps.judge(log, image)
        self.assertEqual((log.last_seq, log.last_seq + 1), v.interval, str(v))
        subprocess.run(["e2fsck", "-fn", image], check=True, capture_output=True, timeout=120)

    def test_killed_writer_then_next_run(self):
        point, image, log_dev, log_image = self.fs(4096)
        d = os.path.join(point, "d")
        self.writer("prepare", d, "3", "50", log_dev)
        first = writer_line(self.writer("run", d, log_dev, "--writes", "200", "--seed", "1"), "run")
        self.assertEqual(("1", "200", "count", "0"),
                         (first["first_seq"], first["last_seq"], first["stopped"], first["redone_seq"]))

        # Killed from outside, wherever it is.
        proc = self.start(point, log_dev, "--writes", "1000000", "--fsync-every", "0")
        self.wait_for_writes(proc, log_dev, 500)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        run("sync")
        log = stamps.read_log(log_image)
        self.assertGreaterEqual(log.last_seq, 500)
        self.assertEqual([2, 3, 2], [kind for kind, _, _ in log.runs])   # the killed run has no end record
        v = stamps.judge(log, self.frozen_copy(point, image, "killed"))
        self.assertTrue(v.ok, str(v))
        self.assertGreaterEqual(v.interval[1], log.last_seq)

        # Killed between a write's intent record and its data: the write
        # never landed, and the next run must land it before its own.
        nxt = self.writer_killed(d, log_dev, "--kill-after-intent", "30")
        killed = log.last_seq + 30
        log = stamps.read_log(log_image)
        self.assertEqual(killed, log.last_seq)
        v = stamps.judge(log, self.frozen_copy(point, image, "before-data"))
        self.assertEqual((killed - 1, killed), v.interval, str(v))
        target = log.by_seq[killed]
        self.assertLess(v.stamps[target], killed)

        nxt = writer_line(self.writer("run", d, log_dev, "--writes", "50", "--pace", "100000"), "run")
        self.assertEqual((killed, killed + 1, killed + 50),
                         (int(nxt["redone_seq"]), int(nxt["first_seq"]), int(nxt["last_seq"])))
        log = stamps.read_log(log_image)
        v = stamps.judge(log, self.frozen_copy(point, image, "after"))
        self.assertEqual((killed + 50, killed + 51), v.interval, str(v))
        self.assertGreaterEqual(v.stamps[target], killed)

    def writer_killed(self, d, log_dev, *extra):
        r = subprocess.run([STAMPWRITER, "run", d, log_dev, "--writes", "1000"] + list(extra), capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(-signal.SIGKILL, r.returncode, r.stderr)
        run("sync")
        return r

    def test_writer_refuses_bad_input(self):
        point, image, log_dev, log_image = self.fs(4096)
        d = os.path.join(point, "d")
        tiny = self.disks.image("tiny", 0)
        cases = [
            (["run", d, log_dev], 1, "no stamp log"),                       # nothing prepared yet
            (["prepare", d, "0", "8", log_dev], 2, "usage"),
            (["prepare", d, "2", "x", log_dev], 2, "not a number"),
            (["prepare", d, "2", "8", tiny], 1, "too small"),
            (["run", d, log_dev, "--writes"], 2, "needs a value"),
            (["run", d, log_dev, "--bogus", "1"], 2, "unknown option"),
        ]
        for argv, status, why in cases:
            with self.subTest(" ".join(argv)):
                r = subprocess.run([STAMPWRITER] + argv, capture_output=True, text=True, timeout=60)
                self.assertEqual(status, r.returncode, r.stderr)
                self.assertIn(why, r.stderr)
        self.writer("prepare", d, "2", "8", log_dev)
        os.rename(os.path.join(d, "f0001"), os.path.join(d, "moved"))
        with open(os.path.join(d, "f0001"), "wb") as f:
            f.write(bytes(8 * 4096))
        r = subprocess.run([STAMPWRITER, "run", d, log_dev], capture_output=True, text=True, timeout=60)
        self.assertEqual(1, r.returncode)
        self.assertIn("the log's map says", r.stderr)
        self.assertEqual([], stamps.read_log(log_image).intents)

    def test_old_kernel_calls_only(self):
        with open(STAMPWRITER, "rb") as f:
            elf = f.read(64)
        phoff, = struct.unpack_from("<Q", elf, 0x20)
        phnum, = struct.unpack_from("<H", elf, 0x38)
        self.assertEqual(2, struct.unpack_from("<H", elf, 0x10)[0], "not ET_EXEC: position-independent")
        with open(STAMPWRITER, "rb") as f:
            f.seek(phoff)
            kinds = [struct.unpack_from("<I", f.read(56), 0)[0] for _ in range(phnum)]
        self.assertNotIn(3, kinds, "has an interpreter: not static")

        point, image, log_dev, log_image = self.fs(1024)
        d = os.path.join(point, "d")
        trace = os.path.join(self.disks.work, "trace")
        calls = set()
        for argv in (["prepare", d, "2", "16", log_dev], ["run", d, log_dev, "--writes", "40", "--pace", "100000",
                                                         "--stop-file", os.path.join(d, "nothing")],
                     ["bench", os.path.join(point, "b"), "2", "8", "0", "--writes", "20", "--fsync-every", "4"],
                     ["run", d, "/nonexistent"]):
            subprocess.run(["strace", "-f", "-qq", "-o", trace, STAMPWRITER] + argv, capture_output=True, timeout=120)
            with open(trace) as f:
                for line in f:
                    m = re.match(r"^\d+\s+([a-z0-9_]+)\(", line)
                    if m:
                        calls.add(m.group(1))
        self.assertIn("pwrite64", calls)
        print("\nsystem calls: %s" % " ".join(sorted(calls)))
        self.assertEqual(set(), calls - OLD_CALLS, "system calls a 2.6.9 kernel lacks")


if __name__ == "__main__":
    unittest.main()
