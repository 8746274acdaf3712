"""Block restore, from the test backup server to a running vornad: the
server encodes an ext3 image itself and plays it back onto a loop device
filled with a sentinel, whole or broken in the ways a bad server or a bad
network could break it.

The image is made once for the module (files written through a real
mount); the targets are loop devices on sentinel-filled files, refilled
before each restore.  e2fsck and resize2fs in the agent's library
directory are wrappers that record their calls and run the real programs,
unless a test tells them to exit with a given status or to be slow.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from agentfixture import AgentTest, Syslog, alive, children_of, cmdline, read_file, wait_until
from backuprig import SENTINEL, fill_device as fill
from backupserver import codes, keys, restorestream
from backupserver.restorestream import Fault, Stream, records_from_image, request_payload, streams_of

SERVER_KEY = keys.new_rsa_key(2048)
IMAGE_MB = 24
PER_REQUEST = 64

fs = {}


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def take_loop(path):
    return run("losetup", "-f", "--show", path).stdout.strip()


def sentinel_file(path, size_mb):
    with open(path, "wb") as f:
        f.truncate(size_mb << 20)


def make_image(work, block_size):
    """An ext3 image with files in it: (path, its bytes, its used blocks)."""
    image = os.path.join(work, "fs-%d.img" % block_size)
    with open(image, "wb") as f:
        f.truncate(IMAGE_MB << 20)
    run("mkfs.ext3", "-q", "-F", "-b", str(block_size), "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0",
        image)
    loop = take_loop(image)
    fs.setdefault("loops", []).append(loop)
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt, exist_ok=True)
    try:
        run("mount", "-t", "ext3", loop, mnt)
        try:
            rnd = os.urandom(1 << 20)
            for i in range(6):
                d = os.path.join(mnt, "dir%d" % i)
                os.makedirs(d)
                with open(os.path.join(d, "random"), "wb") as f:
                    f.write(rnd[i * 100000:i * 100000 + 300000 + i * 4096])
                with open(os.path.join(d, "text"), "w") as f:
                    f.write(("line %d of a file that deflates well\n" % i) * (2000 + i * 500))
                os.symlink("text", os.path.join(d, "link"))
        finally:
            run("umount", mnt)
    finally:
        run("losetup", "-d", loop)
        fs["loops"].remove(loop)
    used, bs = restorestream.used_blocks(image)
    assert bs == block_size
    with open(image, "rb") as f:
        data = f.read()
    return image, data, used


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root")
    work = tempfile.mkdtemp(prefix="vornad-restore.")
    fs["work"] = work
    fs["loops"] = []
    for bs in (4096, 1024):
        fs[bs] = make_image(work, bs)
    # Targets: one the image's size and more, a larger one to grow onto, a
    # smaller one the image does not fit.
    for name, size in (("target", IMAGE_MB + 8), ("large", IMAGE_MB * 2), ("small", IMAGE_MB // 2)):
        path = os.path.join(work, name + ".img")
        sentinel_file(path, size)
        fs[name] = take_loop(path)
        fs["loops"].append(fs[name])


def tearDownModule():
    for loop in fs.get("loops", []):
        run("losetup", "-d", loop, check=False)
    if fs.get("work"):
        shutil.rmtree(fs["work"], ignore_errors=True)


def device_size(device):
    with open(device, "rb") as f:
        return f.seek(0, os.SEEK_END)


def read_device(device):
    with open(device, "rb") as f:
        return f.read()


def block(data, n, bs):
    return data[n * bs:(n + 1) * bs]


WRAPPER = """#!/bin/sh
echo "$*" >> '{log}'
mode=$(cat '{mode}' 2>/dev/null)
case "$mode" in
  exit:*) exit "${{mode#exit:}}" ;;
  slow) sleep 14 ;;
  hold)
    for sig in TERM HUP INT QUIT; do trap "echo $sig >> '{log}.signals'" $sig; done
    echo $$ > '{log}.held'
    while [ ! -e '{log}.go' ]; do sleep 0.1; done ;;
esac
exec '{real}' "$@"
"""


class RestoreTest(AgentTest):
    allowed = {"server": SERVER_KEY}
    server_key = SERVER_KEY
    timeout = 30

    @classmethod
    def prepare_agent(cls):
        lib = os.path.join(cls.agent.root, "lib")
        for prog in ("e2fsck", "resize2fs"):
            real = shutil.which(prog) or "/sbin/" + prog
            path = os.path.join(lib, prog)
            with open(path, "w") as f:
                f.write(WRAPPER.format(log=path + ".calls", mode=path + ".mode", real=real))
            os.chmod(path, 0o755)

    def setUp(self):
        self.lib = os.path.join(self.agent.root, "lib")
        for prog in ("e2fsck", "resize2fs"):
            for suffix in (".calls", ".mode", ".calls.held", ".calls.go", ".calls.signals"):
                try:
                    os.unlink(os.path.join(self.lib, prog + suffix))
                except FileNotFoundError:
                    pass

    def backup_key(self):
        return keys.read_backup_key_file(os.path.join(self.agent.conf, "backup.key"), self.agent.agent_private_key())

    def calls(self, prog):
        try:
            return read_file(os.path.join(self.lib, prog + ".calls")).splitlines()
        except FileNotFoundError:
            return []

    def mode(self, prog, mode):
        with open(os.path.join(self.lib, prog + ".mode"), "w") as f:
            f.write(mode)

    def play(self, payload, streams, **kw):
        s = self.session(timeout=90)
        s.handshake()
        return restorestream.restore(s, payload, streams, **kw)

    def image_records(self, bs=4096, level=None, key=None, nums=None):
        image, _, used = fs[bs]
        return records_from_image(image, bs, used if nums is None else nums, level, key)

    def whole(self, device=None, bs=4096, level=None, encrypt=False, carry=None, per_request=PER_REQUEST,
              **request):
        """Restores the whole image onto device, encoded by the server: the
        Outcome."""
        device = device or fs["target"]
        key = carry or (self.backup_key() if encrypt else None)
        records = self.image_records(bs, level, key)
        payload = request_payload(device, bs, len(records), per_request, encrypt=1 if encrypt else 0, key=carry,
                                  **request)
        return self.play(payload, streams_of(records, per_request))

    def assert_finished(self, out):
        self.assertTrue(out.accepted and out.ready and out.response_ok, out)
        self.assertEqual(codes.RESTORE_FINISHED, out.end, out)

    def assert_failed(self, out, *texts):
        self.assertNotIn(codes.RESTORE_FINISHED, out.codes, out)
        self.assertEqual(codes.ERROR_CLOSING, out.end, out)
        for t in texts:
            self.assertTrue(out.logged(t), "%r not logged: %r" % (t, out))

    def assert_image(self, device, bs=4096):
        """The device holds the image on its used blocks and the sentinel on
        every other block; e2fsck -fn finds it clean."""
        _, golden, used = fs[bs]
        data = read_device(device)
        used_set = set(used)
        for n in range(len(golden) // bs):
            want = block(golden, n, bs) if n in used_set else bytes([SENTINEL]) * bs
            if block(data, n, bs) != want:
                self.fail("block %d of %d bytes differs (%s)" % (n, bs, "used" if n in used_set else "unused"))
        r = run("e2fsck", "-fn", device, check=False)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)

    def assert_lock_free(self):
        """A small restore right after succeeds: nothing was left held."""
        fill(fs["small"])
        recs = [restorestream.record_of(n, bytes([n]) * 4096) for n in (3, 4)]
        out = self.play(request_payload(fs["small"], 4096, 2, 4), [Stream(recs)])
        self.assert_finished(out)
        data = read_device(fs["small"])
        self.assertEqual(bytes([4]) * 4096, block(data, 4, 4096))


class WholeImages(RestoreTest):
    def test_whole_image_in_each_encoding(self):
        cases = [  # block size, deflate level, encrypt (with the agent's key), carried key
            (4096, None, False, None),
            (4096, 1, False, None),
            (4096, None, True, None),
            (4096, 6, True, None),
            (1024, 1, False, keys.SessionKey.random(56)),
            (4096, 1, False, keys.SessionKey.random(4)),
        ]
        for bs, level, encrypt, carry in cases:
            with self.subTest(bs=bs, level=level, encrypt=encrypt, carry=carry and len(carry.key)):
                fill(fs["target"])
                out = self.whole(bs=bs, level=level, encrypt=encrypt or carry is not None, carry=carry, check_fs=0)
                self.assert_finished(out)
                self.assertFalse(out.logged("md5 checksum failed"), out)
                self.assert_image(fs["target"], bs)
                self.assertEqual([], self.calls("e2fsck"))

    def test_carried_key_is_the_one_used(self):
        # Blocks encrypted under a key the agent does not keep (an older
        # backup key): carried, the restore succeeds; not carried, every
        # block fails and so does the restore.
        old = keys.SessionKey.random(16)
        records = self.image_records(4096, 1, old)
        fill(fs["target"])
        out = self.play(request_payload(fs["target"], 4096, len(records), PER_REQUEST, encrypt=1),
                        streams_of(records, PER_REQUEST))
        # (So many failures that the summary is past the log queue's limit.)
        # Under the wrong key a block's padding is refused but for about one
        # block in 256, which then fails its inflate, length or MD5 check.
        self.assert_failed(out)
        block0 = ("error decrypting block (0)", "error inflating block (0)", "block (0) of (",
                  "md5 checksum failed on restored blockNum (0)")
        self.assertTrue(any(out.logged(t) for t in block0), "block 0 not refused: %r" % (out,))
        self.assertEqual(bytes([SENTINEL]) * 4096, block(read_device(fs["target"]), 0, 4096))
        out = self.play(request_payload(fs["target"], 4096, len(records), PER_REQUEST, encrypt=1, key=old),
                        streams_of(records, PER_REQUEST))
        self.assert_finished(out)
        self.assert_image(fs["target"])


class FileSystemChecks(RestoreTest):
    def test_e2fsck_after_restore(self):
        fill(fs["target"])
        out = self.whole(level=1, check_fs=1)
        self.assert_finished(out)
        self.assertTrue(out.logged("e2fsck detected no errors"), out)
        self.assertEqual(["-fy %s" % fs["target"]], self.calls("e2fsck"))
        r = run("e2fsck", "-fn", fs["target"], check=False)
        self.assertEqual(0, r.returncode, r.stdout)

    def test_e2fsck_status_gives_its_message_and_keeps_the_result(self):
        for status, text in ((1, "e2fsck completed successfully"), (2, "The machine should be rebooted"),
                             (8, "e2fsck did not complete (exit code: 8)")):
            with self.subTest(status=status):
                self.mode("e2fsck", "exit:%d" % status)
                fill(fs["target"])
                out = self.whole(check_fs=1)
                self.assert_finished(out)
                self.assertTrue(out.logged(text), out)

    def test_slow_e2fsck_keeps_the_server_waiting(self):
        self.mode("e2fsck", "slow")
        fill(fs["target"])
        out = self.whole(check_fs=1)
        self.assert_finished(out)
        self.assertGreaterEqual(out.waits, 1, out)
        self.assertTrue(out.logged("e2fsck detected no errors"), out)

    def test_resize_onto_a_larger_device(self):
        fill(fs["large"])
        out = self.whole(device=fs["large"], check_fs=1, resize_fs=1)
        self.assert_finished(out)
        self.assertEqual(["-f %s" % fs["large"]], self.calls("resize2fs"))
        r = run("e2fsck", "-fn", fs["large"], check=False)
        self.assertEqual(0, r.returncode, r.stdout)
        info = run("dumpe2fs", "-h", fs["large"]).stdout
        count = int([l for l in info.splitlines() if l.startswith("Block count:")][0].split()[-1])
        self.assertEqual(device_size(fs["large"]), count * 4096)

    def test_checks_only_on_a_device_written_whole(self):
        # Blocks 10..13 of 5 announced, the fifth reported corrupt: the
        # restore stands, but e2fsck -fy would "repair" the hole.  A count
        # above the announced blocks is a broken stream.
        records = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(10, 14)]
        for corrupt, streams in ((1, [Stream(records)]), (5, []), (0xFFFFFFFF, []), (6, [])):
            with self.subTest(corrupt=corrupt):
                fill(fs["target"])
                out = self.play(request_payload(fs["target"], 4096, 5, 4, check_fs=1, resize_fs=1), streams,
                                corrupt=corrupt)
                if corrupt <= 5:
                    self.assert_finished(out)
                    self.assertTrue(out.logged("file-system checks of (%s) skipped: (%d) blocks are missing"
                                               % (fs["target"], corrupt)), out)
                else:
                    self.assert_failed(out, "(%d) corrupt blocks reported for a restore of (5) blocks" % corrupt)
                self.assertEqual([], self.calls("e2fsck"))
                self.assertEqual([], self.calls("resize2fs"))
                data = read_device(fs["target"])
                for n in range(10, 14):
                    want = bytes([n if streams else SENTINEL]) * 4096
                    self.assertEqual(want, block(data, n, 4096), "block %d" % n)

    def test_other_partition_types_run_neither_program(self):
        fill(fs["target"])
        out = self.whole(partition_type=2, check_fs=1, resize_fs=1)
        self.assert_finished(out)
        self.assertEqual([], self.calls("e2fsck"))
        self.assertEqual([], self.calls("resize2fs"))


class BrokenStreams(RestoreTest):
    """One restore each: a good stream, then a broken one.  The first
    lands, nothing of the broken one does, the restore fails, and the next
    one finds the agent free."""

    def two_streams(self, broken, **kw):
        """Blocks 10..13 in a good stream, then 20..23 in the broken one
        (broken(records) -> Stream)."""
        good = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(10, 14)]
        bad = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(20, 24)]
        fill(fs["target"])
        return self.play(request_payload(fs["target"], 4096, 8, 4), [Stream(good), broken(bad)], **kw)

    def check(self, out, *texts, server_there=True):
        if server_there:
            self.assert_failed(out, *texts)
        # The connection is over (and the device closed) before it is read.
        self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), 30))
        data = read_device(fs["target"])
        self.assertEqual(bytes([11]) * 4096, block(data, 11, 4096))
        for n in range(20, 24):
            self.assertEqual(bytes([SENTINEL]) * 4096, block(data, n, 4096), "block %d written" % n)
        self.assert_lock_free()

    def test_stream_faults(self):
        slot_plus_one = Fault(data=bytes(4097))
        cases = [
            ("count over blocks per request", lambda r: Stream(r, count=5),
             "(5) blocks exceeds negotiated blocks per request (4)"),
            ("count 0", lambda r: Stream(r, count=0), "(0) invalid number of blocks"),
            ("3-byte block header", lambda r: Stream(r, header=b"\x00\x04\x00"),
             "(1) bytes of unexpected input found in block stream"),
            ("no stream header", lambda r: Stream(r, strm_header=codes.WAIT), "expected PROT_BLOCK_STRM_HEADER"),
            ("wrong footer code", lambda r: Stream(r, footer=codes.BLOCK_STRM_HEADER),
             "expected (PROT_BLOCK_STRM_FOOTER)"),
            ("footer MD5 differs", lambda r: Stream(r, bad_md5=True), "detected corrupt block stream requesting resend"),
            ("block longer than its slot", lambda r: Stream(r, faults={1: slot_plus_one}),
             "exceeds the batch's block size limit"),
            # Block 2^32 + 21 would land on block 21 if cut to 32 bits.
            ("block number past 32 bits", lambda r: Stream(r, faults={1: Fault(num=(1 << 32) + 21)}),
             "exceeds 32 bits"),
        ]
        for name, broken, text in cases:
            with self.subTest(name):
                self.check(self.two_streams(broken), text)

    def test_count_short_by_one(self):
        records = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(10, 14)]
        fill(fs["target"])
        out = self.play(request_payload(fs["target"], 4096, 5, 4), [Stream(records)])
        self.assert_failed(out, "restored (4) blocks, expected to restore (5) blocks")
        self.assertEqual(bytes([13]) * 4096, block(read_device(fs["target"]), 13, 4096))
        # Reported corrupt by the server itself, the missing block is a warning.
        out = self.play(request_payload(fs["target"], 4096, 5, 4), [Stream(records)], corrupt=1)
        self.assert_finished(out)
        self.assertTrue(out.logged("skipped (1) corrupt blocks"), out)

    def test_server_closes_mid_stream(self):
        self.check(self.two_streams(lambda r: Stream(r, cut=100)), server_there=False)

    def test_data_child_killed(self):
        # Once its first batch is on the device (the parent read the
        # child's PROT_BLOCKS_READY), the child dies between two rounds.
        def kill_child(i):
            if i != 0:
                return
            self.assertTrue(wait_until(lambda: block(read_device(fs["target"]), 13, 4096) == bytes([13]) * 4096, 60))
            conns = self.agent.connection_processes()
            children = [c for conn in conns for c in children_of(conn) if "[net]" in cmdline(c)]
            self.assertEqual(1, len(children), (conns, children))
            os.kill(children[0], 9)
        good = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(10, 14)]
        fill(fs["target"])
        out = self.play(request_payload(fs["target"], 4096, 8, 4), [Stream(good)], response=False,
                        between=kill_child)
        self.assertNotIn(codes.RESTORE_FINISHED, out.codes, out)
        self.assertEqual(codes.ERROR_CLOSING, out.end, out)
        # The warning names the child's last code, as a signed number.
        last = codes.PART_LIST_REQUEST - (1 << 32)  # the pipe's PROT_BLOCKS_READY
        self.assertIn((1, "child exit detected (%d)" % last), out.logs, out)
        self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), 30))
        self.assert_lock_free()


class BrokenBlocks(RestoreTest):
    def test_block_faults(self):
        key = keys.SessionKey.random(16)
        nums = list(range(30, 36))

        def records():
            return [restorestream.record_of(n, (b"%d " % n) * 1000 + bytes(4096 - 1000 * len(b"%d " % n)), 1, key)
                    for n in nums]
        broken_md5 = lambda r: r._replace(md5=bytes(16))
        broken_deflate = lambda r: r._replace(data=restorestream.corrupt_deflate(r, key))
        no_decrypt = lambda r: r._replace(data=os.urandom(len(r.data) // 8 * 8 or 8))
        for name, spoil, text in (("md5", broken_md5, "md5 checksum failed on restored blockNum (32)"),
                                  ("deflate", broken_deflate, "error inflating block (32)"),
                                  ("decrypt", no_decrypt, "blocks could not be restored")):
            with self.subTest(name):
                recs = records()
                recs[2] = spoil(recs[2])
                fill(fs["target"])
                out = self.play(request_payload(fs["target"], 4096, len(recs), 8, encrypt=1, key=key),
                                [Stream(recs)])
                self.assert_failed(out, text, "(1) blocks could not be restored")
                data = read_device(fs["target"])
                self.assertEqual(bytes([SENTINEL]) * 4096, block(data, 32, 4096))
                for n in (31, 33):
                    self.assertEqual(records()[n - 30].md5, hashlib.md5(block(data, n, 4096)).digest())

    def test_device_too_small(self):
        fill(fs["small"])
        image, _, used = fs[4096]
        last = (IMAGE_MB << 20) // 4096 - 1   # always past the small device's end
        records = records_from_image(image, 4096, sorted(set(used) | {last}), 1)
        out = self.play(request_payload(fs["small"], 4096, len(records), PER_REQUEST),
                        streams_of(records, PER_REQUEST))
        self.assert_failed(out, "lies beyond the end of restore destination")
        # What fits was written.
        _, golden, _ = fs[4096]
        self.assertEqual(block(golden, 0, 4096), block(read_device(fs["small"]), 0, 4096))


def data_child(agent):
    """The one data child ("[net]") of the daemon's one connection."""
    conns = agent.connection_processes()
    children = [c for conn in conns for c in children_of(conn) if "[net]" in cmdline(c)]
    assert len(children) == 1, (conns, children)
    return children[0]


class StoppingTheDataChild(RestoreTest):
    def restore_stopping_the_child(self, then=lambda child: None):
        """Blocks 10..13 in a stream, then 20..23 in another: once the
        first four are on the device (the child has handed them over), the
        data child is stopped (SIGSTOP) and then(child) runs.  The Outcome
        and the child."""
        good = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(10, 14)]
        more = [restorestream.record_of(n, bytes([n]) * 4096) for n in range(20, 24)]
        stopped = []

        def stop_after_first_batch(i):
            if i != 0:
                return
            self.assertTrue(wait_until(lambda: block(read_device(fs["target"]), 13, 4096) == bytes([13]) * 4096, 60))
            child = data_child(self.agent)
            os.kill(child, signal.SIGSTOP)
            stopped.append(child)
            then(child)
        fill(fs["target"])
        out = self.play(request_payload(fs["target"], 4096, 8, 4), [Stream(good), Stream(more)],
                        between=stop_after_first_batch)
        return out, stopped[0]

    def leftovers(self):
        return [n for n in os.listdir(self.agent.cache) if n.startswith(("request.shm", "logbuffer."))]


class StoppedDataChild(StoppingTheDataChild):
    """A data child that stops answering (another confined child, of the
    same user, may stop it) costs only its own restore: the agent gives up
    on it once it has been silent longer than its own network time-out
    allows, and serves the next restore."""

    timeout = 5

    def test_a_stopped_data_child_fails_its_restore_and_frees_the_agent(self):
        out, child = self.restore_stopping_the_child()
        self.assert_failed(out, "timeout after (15) seconds waiting for input from child", "Restore failed.")
        self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), 30))
        self.assertFalse(alive(child), "the stopped child was left")
        self.assertEqual([], self.leftovers())
        data = read_device(fs["target"])
        for n in range(20, 24):
            self.assertEqual(bytes([SENTINEL]) * 4096, block(data, n, 4096), "block %d written" % n)
        self.assert_lock_free()


class StopSignalDuringARestore(StoppingTheDataChild):
    # A time-out far beyond the test's patience: only the signal can end
    # the restore in time.
    timeout = 300

    def test_sigterm_ends_a_restore_whose_data_child_is_stopped(self):
        tree = []

        def signal_the_agent(child):
            tree.extend([self.agent.pid, child] + self.agent.connection_processes())
            os.kill(self.agent.pid, signal.SIGTERM)
        out, _ = self.restore_stopping_the_child(then=signal_the_agent)
        self.assert_failed(out, "Restore failed.")
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=60))
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in tree), 60),
                        "left running: %s" % [p for p in tree if alive(p)])
        self.assertFalse(os.path.exists(self.agent.pidfile))
        self.assertFalse(os.path.exists(self.agent.lockfile))
        self.assertEqual([], self.leftovers())
        # Started again, the agent serves the next restore.
        self.agent.start()
        self.assert_lock_free()


class StopSignalDuringAFileSystemCheck(RestoreTest):
    """SIGTERM while e2fsck runs after a restore: the check runs to its end
    untouched, holding the agent lock (an agent started again answers
    busy); resize2fs, not started yet, is not started; then the
    connection ends and the lock is free."""

    timeout = 300

    @classmethod
    def prepare_agent(cls):
        super().prepare_agent()
        # The listener's own lines go to the system log alone.
        cls.syslog = Syslog()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.syslog.close()

    def test_the_check_runs_to_its_end_and_the_resize_is_not_started(self):
        calls = os.path.join(self.lib, "e2fsck.calls")
        self.mode("e2fsck", "hold")
        self.addCleanup(lambda: open(calls + ".go", "w").close())
        fill(fs["target"])
        result = []
        t = threading.Thread(target=lambda: result.append(self.whole(check_fs=1, resize_fs=1)), daemon=True)
        t.start()
        self.assertTrue(wait_until(lambda: os.path.exists(calls + ".held") and read_file(calls + ".held").strip(),
                                   120))
        checker = int(read_file(calls + ".held"))
        conns = self.agent.connection_processes()
        self.assertEqual(1, len(conns))
        mark = self.syslog.mark()
        self.assertEqual(255, self.agent.stop(signal.SIGTERM, timeout=60))
        self.assertTrue(alive(conns[0]) and alive(checker))
        self.assertTrue(self.syslog.wait_for("connection process (%d) left running: e2fsck changes a device"
                                             % conns[0], 60, since=mark), self.syslog.lines(mark))
        self.assertTrue(os.path.exists(self.agent.lockfile))
        self.agent.start()
        recs = [restorestream.record_of(n, bytes([n]) * 4096) for n in (3, 4)]
        busy = self.play(request_payload(fs["small"], 4096, 2, 4), [Stream(recs)])
        self.assertEqual(codes.AGENT_BUSY, busy.refused, busy)
        with open(calls + ".go", "w"):
            pass
        t.join(120)
        self.assertEqual(1, len(result), "the restore did not end")
        out = result[0]
        self.assert_finished(out)
        self.assertTrue(out.logged("e2fsck detected no errors"), out)
        self.assertTrue(out.logged("resize2fs of (%s) not started: the agent is stopping" % fs["target"]), out)
        self.assertFalse(os.path.exists(calls + ".signals"), read_file(calls + ".signals")
                         if os.path.exists(calls + ".signals") else "")
        self.assertEqual([], self.calls("resize2fs"))
        self.assertTrue(wait_until(lambda: not alive(conns[0]), 60))
        r = run("e2fsck", "-fn", fs["target"], check=False)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assert_lock_free()


class Refusals(RestoreTest):
    def assert_untouched(self, device):
        with open(device, "rb") as f:
            self.assertEqual(bytes([SENTINEL]) * 65536, f.read(65536))

    def test_destinations_refused(self):
        regular = os.path.join(fs["work"], "regular")
        with open(regular, "wb") as f:
            f.write(bytes([SENTINEL]) * 65536)
        mnt = os.path.join(fs["work"], "mounted")
        os.makedirs(mnt, exist_ok=True)
        recs = [restorestream.record_of(0, bytes(4096))]
        for name, text in (("regular file", "is not a valid block device"), ("mounted", "is mounted"),
                           ("held", "failed to open restore destination")):
            with self.subTest(name):
                device = regular if name == "regular file" else fs["target"]
                held = None
                if name != "regular file":
                    fill(device)
                if name == "mounted":
                    run("mkfs.ext2", "-q", "-F", device)
                    run("mount", device, mnt)
                if name == "held":
                    held = os.open(device, os.O_RDONLY | os.O_EXCL)
                try:
                    out = self.play(request_payload(device, 4096, 1, 1), [Stream(recs)])
                finally:
                    if held is not None:
                        os.close(held)
                    if name == "mounted":
                        run("umount", mnt)
                self.assertFalse(out.ready, out)
                self.assertEqual(codes.ERROR_CLOSING, out.end, out)
                self.assertTrue(out.logged(text), out)
                if name == "regular file":
                    self.assertEqual(bytes([SENTINEL]) * 65536, read_file(regular, "rb"))
                elif name == "held":
                    self.assert_untouched(device)
        self.assert_lock_free()

    def test_requests_refused(self):
        dev = fs["target"]
        good = request_payload(dev, 4096, 1, 4)
        cases = [  # name, payload, refusal code, text
            ("leftover byte", request_payload(dev, 4096, 1, 4, extra=b"\0"), codes.ERROR_CLOSING,
             "(1) bytes of unexpected input found in server restore request"),
            ("encrypt 2", request_payload(dev, 4096, 1, 4, encrypt=2), codes.REQUEST_INVALID_CLOSING,
             "encryption type (2) invalid"),
            ("checkFS 2", request_payload(dev, 4096, 1, 4, check_fs=2), codes.REQUEST_INVALID_CLOSING,
             "checkFS (2) invalid"),
            ("block size not a power of two", request_payload(dev, 1000, 1, 4), codes.REQUEST_INVALID_CLOSING,
             "block size (1000)"),
            ("block size 256", request_payload(dev, 256, 1, 4), codes.REQUEST_INVALID_CLOSING, "block size (256)"),
            ("block size 128 KiB", request_payload(dev, 131072, 1, 4), codes.REQUEST_INVALID_CLOSING,
             "block size (131072)"),
            ("no block per request", request_payload(dev, 4096, 1, 0), codes.REQUEST_INVALID_CLOSING,
             "blocks per request (0)"),
            ("batch larger than the pool", request_payload(dev, 65536, 1, 160, encrypt=1),
             codes.REQUEST_INVALID_CLOSING, "blocks per request (160)"),
            ("key of 3 bytes", request_payload(dev, 4096, 1, 4, key=keys.SessionKey(b"abc", bytes(8))),
             codes.ERROR_CLOSING, "key of (3) bytes"),
            ("key of 57 bytes", request_payload(dev, 4096, 1, 4, key=keys.SessionKey(bytes(57), bytes(8))),
             codes.ERROR_CLOSING, "key of (57) bytes"),
            ("IV of 7 bytes", request_payload(dev, 4096, 1, 4, key=keys.SessionKey(bytes(16), bytes(7))),
             codes.ERROR_CLOSING, "IV of (7) bytes"),
            ("NUL in the device", request_payload(dev + "\0/x", 4096, 1, 4), codes.ERROR_CLOSING,
             "toBUDevice holds a NUL byte"),
        ]
        # Cut short anywhere: after the first field, inside a string, before the last byte.
        for cut in (4 + 4, 4 + 12 + 2, len(good) - 1):
            cases.append(("truncated at %d" % cut, good[:cut], codes.ERROR_CLOSING, "reading restore request failed"))
        fill(dev)
        for name, payload, refusal, text in cases:
            with self.subTest(name):
                out = self.play(payload, [])
                self.assertFalse(out.accepted, out)
                self.assertIn(refusal, out.codes, out)
                if refusal == codes.ERROR_CLOSING:
                    self.assertNotIn(codes.REQUEST_INVALID_CLOSING, out.codes, out)
                    self.assertTrue(out.logged("Restore failed."), out)
                self.assertTrue(out.logged(text), out)
        self.assert_untouched(dev)
        self.assert_lock_free()


if __name__ == "__main__":
    unittest.main()
