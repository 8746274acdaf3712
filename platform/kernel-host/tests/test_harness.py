"""The harness's tear-down after a failure while the file system is frozen:
nothing is left behind (no mount, no loop device on the harness's file, no
frozen file system, no host, no work directory).  Also the host's own thaw
when it is stopped or crashes while kernel code holds a freeze.  The
freeze is the test module's (held until thawed), and the driver's, in the
middle of its snapshot (the host holds the freeze a while).

Runs in a private mount namespace (ctest starts it under unshare -m), as
root, with KERNEL_HOST (a host carrying the test module), QUILLAN_HOST (the
one carrying the driver, when there is one) and KHROUTE (the routing
client) in the environment."""

import errno
import fcntl
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from khharness import KernelHost, in_private_mount_namespace, mounted_at  # noqa: E402

KT_FREEZE = (1 << 30) | (8 << 16) | (ord("K") << 8) | 5
FITHAW = 0xC0045878

# A client of the host's character device 120:0 (node in the work directory).
CLIENT = """
import ctypes, fcntl, os, struct, sys
node = os.path.join(os.environ["KH_WORKDIR"], "%s")
if not os.path.exists(node):
    os.mknod(node, 0o20600, os.makedev(120, 0))
fd = os.open(node, os.O_RDWR)
major, minor = (int(x) for x in os.environ["KH_DEV"].split(":"))
"""

# The test module's freeze.
FREEZER = CLIENT % "khtest" + """
sys.exit(fcntl.ioctl(fd, %d, bytearray(struct.pack("<II", major, minor)), True))
""" % KT_FREEZE

# The driver's calling order up to its snapshot, which the host holds frozen.
SNAPSHOT = CLIENT % "quillan" + """
with open(os.environ["KH_LOOP"], "rb") as dev:
    dev.seek(1024 + 4)
    blocks = struct.unpack("<I", dev.read(4))[0]
assert fcntl.ioctl(fd, 0x40102A01, bytearray(struct.pack("<IIII", major, minor, blocks, 16384)), True) == 0
key = ctypes.create_string_buffer(b"k" * 56, 56)
fcntl.ioctl(fd, 0x40102A02, bytearray(struct.pack("<QI4x", ctypes.addressof(key), 56)), True)
"""


class Deliberate(Exception):
    pass


def loop_devices_on(name):
    """Loop devices on a file of that name (whether its FUSE mount is still there or not)."""
    out = []
    for dev in os.listdir("/sys/block"):
        try:
            with open("/sys/block/%s/loop/backing_file" % dev) as f:
                if os.path.basename(f.read().strip()) == name:
                    out.append(dev)
        except OSError:
            pass
    return out


def frozen(mount):
    """Whether the file system at mount is frozen: a thaw of one that is not fails with EINVAL."""
    fd = os.open(mount, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.ioctl(fd, FITHAW, 0)
        return True
    except OSError as e:
        if e.errno != errno.EINVAL:
            raise
        return False
    finally:
        os.close(fd)


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/fuse"), "needs root and FUSE")
class TearDownMidFreeze(unittest.TestCase):
    def setUp(self):
        if not in_private_mount_namespace():
            self.skipTest("needs a private mount namespace")
        self.host = os.environ["KERNEL_HOST"]
        self.route = os.environ["KHROUTE"]

    def client(self, kh, script):
        env = dict(os.environ)
        env.update(kh.env())
        env["LD_PRELOAD"] = self.route
        return subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def freeze(self, kh):
        """The test module's freeze, held after its client ends."""
        p = self.client(kh, FREEZER)
        _, err = p.communicate(timeout=60)
        self.assertEqual(0, p.returncode, err.decode(errors="replace") + kh.host_log())
        self.assertIn("frozen=1", kh.ctl("status"))

    def snapshot(self, kh):
        """The driver's snapshot, caught while the host holds its freeze."""
        p = self.client(kh, SNAPSHOT)
        self.addCleanup(p.kill)
        end = time.monotonic() + 60
        while "frozen=1" not in kh.ctl("status"):
            if p.poll() is not None:
                self.fail("the snapshot ended unfrozen: %s%s" % (p.stderr.read().decode(errors="replace"),
                                                                  kh.host_log()))
            self.assertLess(time.monotonic(), end, "no freeze")
            time.sleep(0.02)

    def assert_nothing_left(self, kh):
        self.assertIsNone(mounted_at(kh.mount))
        self.assertIsNone(mounted_at(kh.fuse))
        self.assertEqual([], loop_devices_on(kh.disk))
        self.assertIsNotNone(kh.proc.poll(), "the host still runs")
        self.assertFalse(os.path.exists(kh.workdir))

    def test_failures_while_frozen(self):
        def command_fails(kh):
            pass

        def host_killed(kh):
            kh.proc.kill()
            kh.proc.wait(timeout=10)

        def host_stopped(kh):
            kh.proc.send_signal(signal.SIGTERM)
            kh.proc.wait(timeout=30)
            self.assertFalse(frozen(kh.mount), "the host left the file system frozen")

        def host_crashes(kh):
            kh.proc.send_signal(signal.SIGSEGV)
            kh.proc.wait(timeout=30)
            self.assertEqual(-signal.SIGSEGV, kh.proc.returncode)
            self.assertFalse(frozen(kh.mount), "the host left the file system frozen")

        variants = [("module", self.host, (), self.freeze)]
        if os.environ.get("QUILLAN_HOST"):
            variants.append(("driver", os.environ["QUILLAN_HOST"], ("--hold-freeze-ms", "5000"), self.snapshot))
        for module, host, args, freeze in variants:
            for fail in (command_fails, host_killed, host_stopped, host_crashes):
                with self.subTest(module=module, fail=fail.__name__):
                    kh = KernelHost(host, size_mb=32, host_args=args)
                    with self.assertRaises(Deliberate):
                        with kh:
                            kh.up(block_size=1024)
                            freeze(kh)
                            fail(kh)
                            raise Deliberate()
                    self.assert_nothing_left(kh)

    def test_restore_disk(self):
        """The second disk: a loop device of its own whose writes reach its
        image through the host, and torn down with the first."""
        kh = KernelHost(self.host, size_mb=32, restore_mb=16)
        with self.assertRaises(Deliberate):
            with kh:
                kh.up(block_size=1024)
                self.assertNotIn(kh.restore_loop, (None, kh.loop))
                self.assertEqual(kh.restore_loop, kh.env()["KH_RESTORE_LOOP"])
                data = os.urandom(8192)
                fd = os.open(kh.restore_loop, os.O_RDWR)
                try:
                    self.assertEqual(16 << 20, os.lseek(fd, 0, os.SEEK_END))
                    os.pwrite(fd, data, 65536)
                    os.fsync(fd)
                finally:
                    os.close(fd)
                with open(kh.restore_image, "rb") as f:
                    f.seek(65536)
                    self.assertEqual(data, f.read(8192))
                self.freeze(kh)
                raise Deliberate()
        self.assert_nothing_left(kh)
        self.assertEqual([], loop_devices_on(kh.restore_disk))

    def test_signal_to_the_harness_tears_down(self):
        """The command line form, stopped by SIGTERM while its command holds a freeze."""
        marker = os.path.join("/tmp", "khharness-test.%d" % os.getpid())
        script = FREEZER.replace("sys.exit(", "r = (") + \
            "\nopen(%r, 'w').write(os.environ['KH_WORKDIR'] + ' ' + os.path.basename(os.environ['KH_FUSE_FILE']))" \
            "\nos.rename(%r, %r)\nimport time\ntime.sleep(60)\n" % (marker + ".part", marker + ".part", marker)
        argv = [sys.executable, os.path.join(HERE, "..", "khharness.py"), "run", "--host", self.host,
                "--size-mb", "32", "--block-size", "1024", "--preload", self.route, "--", sys.executable, "-c", script]
        harness = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            end = time.monotonic() + 60
            while not os.path.exists(marker) and time.monotonic() < end and harness.poll() is None:
                time.sleep(0.05)
            with open(marker) as f:
                workdir, disk = f.read().split()
            harness.send_signal(signal.SIGTERM)
            harness.wait(timeout=60)
        finally:
            if harness.poll() is None:
                harness.kill()
            for m in (marker, marker + ".part"):
                os.unlink(m) if os.path.exists(m) else None
        self.assertNotEqual(0, harness.returncode)
        self.assertEqual([], loop_devices_on(disk))
        self.assertFalse(os.path.exists(workdir), harness.stderr.read().decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
