"""Block backups from a running vornad: what it refuses, how it chooses
between the change map and the previous checksums (by the driver commands
it issues, logged by vornad_testdriver passing them through to the driver
in the kernel host), and how a failed backup ends.

Every backup that completes is checked as the demo checks it: the image
the server rebuilds equals the host's golden image of the snapshot on
every used block."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import agentfixture
from backuprig import BackupMachine, churn
from backupserver import backup, codes
from backupserver.session import Session

KEY_FF = b"\xff" * backup.KEY_LEN
KEY_00 = bytes(backup.KEY_LEN)


class BackupRequests(unittest.TestCase):
    machine = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        cls.root = tempfile.mkdtemp(prefix="backup-test.")
        cls.driver_log = os.path.join(cls.root, "driver.log")
        cls.inject = os.path.join(cls.root, "inject")
        env = {"VORNAD_TEST_DRIVER": "passthrough", "VORNAD_TEST_DRIVER_LOG": cls.driver_log,
               "VORNAD_TEST_INJECT": cls.inject}
        cls.machine = BackupMachine(os.environ["KERNEL_HOST"], block_size=4096, size_mb=32,
                                    binary=os.environ["VORNAD_TESTDRIVER"], extra_env=env)
        cls.machine.__enter__()
        cls.data = os.path.join(cls.machine.mount, "data")
        churn(cls.data, 1)

    @classmethod
    def tearDownClass(cls):
        if cls.machine:
            cls.machine.close()

    def setUp(self):
        self.clear_driver_log()
        self.addCleanup(self.injecting, None)

    # -- helpers --

    def clear_driver_log(self):
        if os.path.exists(self.driver_log):
            os.unlink(self.driver_log)

    def driver_calls(self):
        with open(self.driver_log) as f:
            return f.read().split()

    def injecting(self, what):
        if what is None:
            if os.path.exists(self.inject):
                os.unlink(self.inject)
        else:
            with open(self.inject, "w") as f:
                f.write(what)

    def checked_backup(self, set_id, previous=None, **kw):
        self.clear_driver_log()
        b = self.machine.backup(set_id, previous=previous, **kw)
        bad, ok, out = self.machine.check(b)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)
        return b

    def leftovers(self):
        """Cache files, checksum files and pools left in the cache directory."""
        cache = self.machine.agent.cache
        out = []
        for d, _, files in os.walk(cache):
            out += [os.path.join(d, f) for f in files if f.endswith((".cache.idx", ".cache.data", ".sums")) or
                    f.startswith("request.shm")]
        return out

    def refused(self, payload, session=None):
        """The codes and log lines of a request the agent does not accept."""
        s = session or self.machine.session()
        try:
            s.send_encrypted(payload)
            with self.assertRaises(backup.Refused) as cm:
                backup.read_acceptance(s)
            return cm.exception
        finally:
            s.close()

    def seed(self):
        return self.checked_backup(0)

    # -- the change-map decision, by the driver's commands --

    def test_decisions_and_response_keys(self):
        seed = self.seed()
        calls = self.driver_calls()
        self.assertLess(calls.index("NoLoadFromAutoMap"), calls.index("SnapShot"))
        self.assertNotIn("GetAutoMap", calls)
        self.assertFalse(seed.sums_fetched)
        self.assertNotIn(seed.key, (KEY_FF, KEY_00))

        churn(self.data, 2)
        by_map = self.checked_backup(1, seed, key=seed.key)
        calls = self.driver_calls()
        self.assertNotIn("NoLoadFromAutoMap", calls)
        self.assertGreater(calls.index("GetAutoMap"), calls.index("SnapShot"))
        self.assertFalse(by_map.sums_fetched)
        self.assertGreater(by_map.duplicates(), 0)
        self.assertNotIn(by_map.key, (KEY_FF, KEY_00, seed.key))

        rows = [
            # (what, request fields, NoLoadFromAutoMap sent)
            ("server forbids the change map", {"no_load": 1, "key": by_map.key}, True),
            ("key mismatch", {"key": b"\x01" * backup.KEY_LEN}, True),
        ]
        prev = by_map
        for what, kw, no_load in rows:
            with self.subTest(what):
                churn(self.data, 3)
                b = self.checked_backup(2, prev, **kw)
                calls = self.driver_calls()
                self.assertTrue(b.sums_fetched)
                self.assertEqual(no_load, "NoLoadFromAutoMap" in calls)
                self.assertNotIn("GetAutoMap", calls)
                self.assertGreater(b.duplicates(), 0)
                self.assertNotIn(b.key, (KEY_FF, KEY_00))
                prev = b

        # noStartAutoMap with an in-sync journal and the right key: no change
        # map (the snapshot drops it), checksums, a zero key; the next
        # backup with that key compares checksums again.
        churn(self.data, 4)
        b = self.checked_backup(3, prev, key=prev.key, no_start=1)
        calls = self.driver_calls()
        self.assertIn("NoStartAutoMap", calls)
        self.assertNotIn("GetAutoMap", calls)
        self.assertTrue(b.sums_fetched)
        self.assertEqual(KEY_00, b.key)
        b2 = self.checked_backup(4, b, key=b.key)
        self.assertTrue(b2.sums_fetched)
        self.assertNotIn("GetAutoMap", self.driver_calls())

    # -- refusals --

    def test_invalid_fields_all_logged_then_one_refusal(self):
        r = self.refused(backup.request_payload(0, self.machine.device, compress=2, zlevel=10, encrypt=2, no_load=1))
        self.assertEqual(codes.REQUEST_INVALID_CLOSING, r.codes[0])
        for line in ("backup request noLoadFromAutoMap not valid for seed request",
                     "backup request invalid (compression type (2) invalid)",
                     "backup request invalid (ZLEVEL (10) invalid)",
                     "backup request invalid (encryption type (2) invalid)",
                     "backup request parameters invalid"):
            self.assertIn(line, r.logs)
        self.assertNotIn("StartBackup", self.driver_calls() if os.path.exists(self.driver_log) else [])

    def test_devices_refused_at_once(self):
        fifo = "/dev/i25-fifo-%d" % os.getpid()
        plain = "/dev/i25-file-%d" % os.getpid()
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        with open(plain, "wb") as f:
            f.write(b"\0" * 65536)
        self.addCleanup(os.unlink, plain)
        backing = os.path.join(self.root, "unmounted.img")
        with open(backing, "wb") as f:
            f.truncate(8 << 20)
        loop = subprocess.run(["losetup", "-f", "--show", backing], capture_output=True, text=True, check=True)
        unmounted = loop.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", unmounted])
        outside = os.path.join(self.root, "outside")
        os.symlink(self.machine.device, outside)
        rows = [(fifo, "%s is not a block device" % fifo),
                (plain, "%s is not a block device" % plain),
                (outside, "backup device (%s) is not a device path below /dev/" % outside),
                ("/dev/../" + self.machine.device[5:], "is not a device path below /dev/"),
                (unmounted, "%s is not mounted" % unmounted)]
        for device, line in rows:
            with self.subTest(device):
                r = self.refused(backup.request_payload(0, device))
                self.assertEqual(codes.REQUEST_INVALID_CLOSING, r.codes[0])
                self.assertTrue(any(line in l for l in r.logs), r.logs)
                self.assertIn("backup request parameters invalid", r.logs)
        # A NUL would cut the device short of the one asked for.
        r = self.refused(backup.request_payload(0, self.machine.device + "\0/x"))
        self.assertEqual(codes.ERROR_CLOSING, r.codes[0])
        self.assertIn("buDevice holds a NUL byte", r.logs)

    def test_reiserfs_requested_on_ext3(self):
        r = self.refused(backup.request_payload(0, self.machine.device, device_type=6))
        self.assertIn("Requested to backup ReiserFS file system but did not find a ReiserFS file system.", r.logs)

    def test_extra_byte_refused_and_lock_freed(self):
        r = self.refused(backup.request_payload(0, self.machine.device, extra=b"\x00"))
        self.assertIn("(1) bytes of unexpected input found in server backup request", r.logs)
        self.assertIn("error reading backup request from server", r.logs)
        self.assertIn("Backup failed.", r.logs)
        self.assertIn(codes.ERROR_CLOSING, r.codes)
        # The lock is free: a backup goes through.
        self.seed()

    def test_truncated_requests_refused(self):
        whole = backup.request_payload(0, self.machine.device,
                                       instances=(backup.Instance("root", "pw", 1, "", "/no/such.sock"),)).data
        fixed = 4 + 4 + 4 + len(self.machine.device) + 5 * 4 + backup.KEY_LEN
        rows = [("in the key", fixed - 1), ("in deviceType", fixed + 2), ("in the instance count", fixed + 6),
                ("in an instance", len(whole) - 3)]
        for what, cut in rows:
            with self.subTest(what):
                r = self.refused(whole[:cut])
                for line in ("reading backup request failed", "error reading backup request from server",
                             "Backup failed."):
                    self.assertIn(line, r.logs)
                self.assertIn(codes.ERROR_CLOSING, r.codes)

    # -- MySQL servers on the device --

    def test_running_mysql_warned_and_failed_description_sent_as_error(self):
        # A process whose program is named mysqld, with its data directory
        # on the device: a copy of sh waiting on its standard input.
        bindir = tempfile.mkdtemp(dir=self.root)
        mysqld = os.path.join(bindir, "mysqld")
        shutil.copy("/bin/sh", mysqld)
        server = subprocess.Popen([mysqld, "-c", "read x", "mysqld", "--datadir=" + self.data],
                                  stdin=subprocess.PIPE)

        def stop():
            server.stdin.close()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.addCleanup(stop)
        self.assertTrue(agentfixture.wait_until(lambda: os.readlink("/proc/%d/exe" % server.pid) == mysqld, 10))

        warnings = ("Running MySQL instance detected.  MySQL data will be inconsistent!",
                    "Please configure MySQL instances in NVX Server")
        b = self.checked_backup(0)
        for line in warnings:
            self.assertIn(line, b.logs)
        self.assertEqual([], b.mysql_xml)

        # Named in the request, an instance that cannot describe itself is
        # sent as "<ERROR/>" and the backup goes on; no warning then.
        b = self.checked_backup(0, instances=(backup.Instance("root", "pw", 1, "", "/no/such/mysql.sock"),))
        self.assertEqual(["<ERROR/>"], b.mysql_xml)
        for line in warnings:
            self.assertNotIn(line, b.logs)

    def test_second_server_is_busy_during_a_backup(self):
        seed = self.seed()
        answers = []

        def second_server():
            s = self.machine.session()
            try:
                s.send_encrypted(backup.request_payload(0, self.machine.device))
                r = s.read_encrypted()
                answers.append(r.u32())
                answers.append(s.wire.codes_until_closed())
            finally:
                s.close()
        # While the agent waits for the checksums it holds the agent lock.
        churn(self.data, 5)
        self.checked_backup(1, seed, key=seed.key, no_load=1, before_sums=second_server)
        self.assertEqual([codes.AGENT_BUSY, []], answers)

    # -- failures --

    def assert_failed_cleanly(self, run):
        with self.assertRaises(backup.BackupFailed) as cm:
            run()
        # Once the connection process is gone, nothing of the backup is left.
        self.assertTrue(agentfixture.wait_until(
            lambda: len(self.machine.agent.connection_processes()) == 0, 60))
        self.assertEqual([], self.leftovers())
        self.injecting(None)
        # The next backup is fine.
        self.seed()
        return cm.exception

    def test_failures_end_with_error_closing_and_leave_nothing(self):
        seed = self.seed()
        rows = [("snapshot", "error backup aborted"),
                ("finalstate", "backup driver left the loaded state (10) during the backup")]
        for inject, line in rows:
            with self.subTest(inject):
                self.injecting(inject)
                e = self.assert_failed_cleanly(lambda: self.machine.backup(1, seed, key=seed.key, no_load=1))
                self.assertIn("got %s" % codes.name(codes.ERROR_CLOSING), str(e).replace("ended with", "got"))
                self.assertTrue(any(line in l for l in e.logs), e.logs)
                self.assertIn("Backup failed.", e.logs)
                # The child's and the handler's.
                self.assertEqual([codes.ERROR_CLOSING], e.codes)

    def test_unreadable_blocks_make_the_next_backup_compare_checksums(self):
        seed = self.seed()
        churn(self.data, 6)
        self.injecting("unreadable")
        b = self.checked_backup(1, seed, key=seed.key)
        self.injecting(None)
        self.assertFalse(b.sums_fetched)
        self.assertEqual(KEY_FF, b.key)
        self.assertIn("Some disk sectors could not be read. Check the system logs for details.", b.logs)
        # With that key the change map is not used: checksums decide.
        b2 = self.checked_backup(2, b, key=b.key)
        self.assertTrue(b2.sums_fetched)
        self.assertNotIn("GetAutoMap", self.driver_calls())

    def test_peer_gone_mid_stream(self):
        s = self.machine.session()
        s.send_encrypted(backup.request_payload(0, self.machine.device))
        backup.read_acceptance(s)
        blockstream_info = s.read_encrypted()  # the MySQL count
        self.assertEqual(0, blockstream_info.u32())
        s.read_encrypted()                      # the backup info
        s.close()
        # The agent notices, ends the backup and frees the lock.
        self.assertTrue(agentfixture.wait_until(
            lambda: len(self.machine.agent.connection_processes()) == 0, 60))
        self.assertEqual([], self.leftovers())
        self.seed()


class ResizedFileSystem(unittest.TestCase):
    """A file system grown between two backups: its change map no longer
    fits, so the incremental compares the previous backup's checksums."""

    def test_grown_file_system_is_backed_up_by_checksums(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        with BackupMachine(os.environ["KERNEL_HOST"], block_size=4096, size_mb=32, fs_blocks=6144) as m:
            data = os.path.join(m.mount, "data")
            churn(data, 1)
            seed = m.backup(0)
            self.assertEqual(6144, seed.block_count)
            # Grown off-line: on-line growth needs CAP_SYS_RESOURCE, which
            # test machines may not grant even to root.
            for argv in (["umount", m.mount], ["e2fsck", "-fy", m.device], ["resize2fs", m.device],
                         ["mount", "-t", "ext3", m.device, m.mount]):
                r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
                self.assertEqual(0, r.returncode, "%s: %s%s" % (argv, r.stdout, r.stderr))
            churn(data, 2)
            b = m.backup(1, seed, key=seed.key)
            self.assertEqual(8192, b.block_count)
            self.assertIn("filesystem resize detected, write journal size=6144 actual filesystem size=8192", b.logs)
            self.assertTrue(b.sums_fetched)
            self.assertGreater(b.duplicates(), 0)
            bad, ok, out = m.check(b)
            self.assertEqual([], bad, "used blocks differ from the snapshot")
            self.assertTrue(ok, out)
            # The next one has a change map of the new size again.
            churn(data, 3)
            b2 = m.backup(2, b, key=b.key)
            self.assertFalse(b2.sums_fetched)
            bad, ok, out = m.check(b2)
            self.assertEqual([], bad, "used blocks differ from the snapshot")
            self.assertTrue(ok, out)


if __name__ == "__main__":
    unittest.main()
