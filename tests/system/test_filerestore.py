"""Partition tables, volume configuration and file restores, from the test
backup server against a running vornad: a partition table backed up from a
loop device and written onto a blank one, the configuration scripts run and
relayed, and files, directories, links and nodes restored into a real ext2
file system, as root and on a user's behalf.

The file system and the loop devices are made before any daemon starts, in
the suite's private mount namespace (the daemon's /dev overlay shows the
loop nodes then)."""

import os
import re
import shutil
import stat
import struct
import tempfile
import threading
import unittest

from agentfixture import AgentTest, Syslog, descendants_of, parent_of, status_field, wait_until
from backupserver import codes, keys, requests
from backupserver import filestream as fsm
from backupserver.filestream import Obj, Pause, chunk, code
from loopdisks import LoopDisks, run

# The run with the ways of old kernels forced (runtime/compat.h): before
# 2.6.22 a node keeps the time of its making.
OLD_KERNEL = os.environ.get("VORNAD_TEST_OLD_KERNEL") == "1"

SERVER_KEY = keys.new_rsa_key(2048)

fs = {}

PART_TABLE = """label: dos
unit: sectors
start=2048, size=2048, type=83
start=4096, size=8192, type=5
start=6144, size=2048, type=83
"""



def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root")
    disks = fs["disks"] = LoopDisks("vornad-filerestore.")
    fs["work"] = disks.work
    fs["fsloop"] = disks.attach(disks.image("fs.img", 16, "mkfs.ext2"))
    fs["mnt"] = disks.mount(fs["fsloop"], "ext2", "mnt")
    parts = disks.image("parts.img", 8)
    run("sfdisk", "-q", parts, stdin=PART_TABLE)
    fs["parts"] = disks.attach(parts)
    fs["blank"] = disks.attach(disks.image("blank.img", 8))


def tearDownModule():
    if fs.get("disks"):
        fs["disks"].cleanup()


def socket_inodes(pid):
    """The inodes of the sockets pid holds, from /proc."""
    found = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(int(target[8:-1]))
    return found


def read_sector(dev, lba, size=512):
    with open(dev, "rb") as f:
        f.seek(lba * size)
        return f.read(size)


class PartitionsAndConfiguration(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    @classmethod
    def prepare_agent(cls):
        lib = os.path.join(cls.agent.root, "lib")
        cls.lib = lib
        scripts = {
            "backupMD.sh": 'touch "%s/ran-backup"\necho "md config of $1"\n' % lib,
            "backupLVM.sh": 'touch "%s/ran-backup"\necho "lvm config of $1"\n' % lib,
            "restoreMDnowait.sh": 'cp "$1" "%s/restored"\necho "Percent done: 50"\n' % lib,
            "restoreLVM.sh": 'echo "!no volume group"\nexit 1\n',
        }
        for name, body in scripts.items():
            with open(os.path.join(lib, name), "w") as f:
                f.write(body)

    def handshaken(self):
        s = self.session()
        s.handshake()
        return s

    def test_partition_table_backup_and_restore(self):
        info = requests.part_backup(self.handshaken(), fs["parts"])
        self.assertEqual(512, info.sector_size)
        lbas = [lba for lba, _ in info.records]
        # The MBR and the EBR at the extended partition's start, each with
        # the gap sectors before the first partition.
        self.assertEqual(0, lbas[0])
        self.assertIn(4096, lbas)
        for lba, data in info.records:
            self.assertEqual(read_sector(fs["parts"], lba), data, lba)
        self.assertEqual(b"\x55\xaa", info.records[0][1][510:])

        # Onto the blank device: every sector lands where it came from.
        unique = dict(info.records)
        end = requests.part_restore(self.handshaken(), fs["blank"], 512, sorted(unique.items()))
        self.assertEqual(codes.PART_RESTORE_FINISHED, end)
        for lba, data in unique.items():
            self.assertEqual(data, read_sector(fs["blank"], lba), lba)
        table = run("sfdisk", "-d", fs["blank"])
        self.assertIn("start=        6144", table)

    def test_partition_restore_onto_a_regular_file_is_refused(self):
        target = os.path.join(fs["work"], "not-a-disk")
        with open(target, "wb") as f:
            f.write(b"keep" * 256)
        s = self.handshaken()
        requests.send_part_restore(s, target, 512, 1)
        self.assertEqual(codes.REQUEST_INVALID_CLOSING, s.wire.read_code())
        self.assertIn("is not a block device", " ".join(s.wire.log_texts(0)))
        with open(target, "rb") as f:
            self.assertEqual(b"keep" * 256, f.read())

    def test_partition_restore_onto_a_device_in_use_is_refused(self):
        # Mounted, and held O_EXCL by another process (as the kernel holds a
        # disk whose partition is mounted): every record is read first, then
        # the block restore's refusal, and not one sector written.  With
        # nothing left unread, the agent's end is a close the server reads
        # its error code before, not a reset.
        records = [(0, b"\x55" * 512), (1, b"\xaa" * 512)]
        for name, device, text in (("mounted", fs["fsloop"], "restore destination (%s) is mounted"),
                                   ("held", fs["blank"], "restore destination (%s) is mounted or in use")):
            with self.subTest(name):
                # The sectors sent, 0 and 1: the mounted ext2 file system
                # never writes its boot block (its superblock, beyond, it
                # rewrites on any sync on the machine).
                before = read_sector(device, 0, 2 * 512)
                held = os.open(device, os.O_RDONLY | os.O_EXCL) if name == "held" else None
                try:
                    s = self.handshaken()
                    requests.send_part_restore(s, device, 512, len(records))
                    requests.read_request_ok(s, "partition restore")
                    s.expect(codes.PART_RESTORE_READY)
                    for lba, data in records:
                        s.wire.send(struct.pack(">IQ", codes.PART_DATA, lba) + data)
                    self.assertEqual([codes.ERROR_CLOSING], s.wire.codes_until_closed())
                    self.assertFalse(s.wire.reset, "the agent's end was reset")
                finally:
                    if held is not None:
                        os.close(held)
                errors = s.wire.log_texts(0)
                for line in (text % device, "could not open partition restore device",
                             "reading partition records from network failed", "Partition restore failed."):
                    self.assertIn(line, errors)
                self.assertEqual(before, read_sector(device, 0, 2 * 512))
        # A NUL would cut the device short of the one asked for: never
        # accepted.
        before = read_sector(fs["blank"], 0, 16 * 512)
        s = self.handshaken()
        requests.send_part_restore(s, fs["blank"] + "\0/x", 512, 1)
        self.assertEqual([codes.ERROR_CLOSING], s.wire.codes_until_closed())
        self.assertIn("restoreToDev holds a NUL byte", s.wire.log_texts(0))
        self.assertEqual(before, read_sector(fs["blank"], 0, 16 * 512))

    def test_configuration_backup_types(self):
        marker = os.path.join(self.lib, "ran-backup")
        for cfg_type, text in ((3, b"md config of /dev/md0\n\0"), (4, b"lvm config of /dev/md0\n\0")):
            with self.subTest(cfg_type):
                data, end = requests.cfg_backup(self.handshaken(), cfg_type)
                self.assertEqual((text, codes.CFG_BACKUP_FINISHED), (data, end))
        os.unlink(marker)
        for cfg_type in (2, 5):
            with self.subTest(cfg_type):
                s = self.handshaken()
                requests.send_cfg_backup(s, cfg_type)
                self.assertEqual(codes.REQUEST_INVALID_CLOSING, s.wire.read_code())
                self.assertIn("invalid configuration backup request type (%d)" % cfg_type, s.wire.log_texts(0))
                self.assertFalse(os.path.exists(marker))

    def test_configuration_restore_relays_and_ends(self):
        relayed, end = requests.cfg_restore(self.handshaken(), 3, "ARRAY /dev/md0 level=1\n")
        self.assertEqual(codes.CFG_RESTORE_FINISHED, end)
        self.assertIn(("percent", 50), relayed)
        with open(os.path.join(self.lib, "restored")) as f:
            self.assertEqual("ARRAY /dev/md0 level=1\n", f.read())
        s = self.handshaken()
        relayed, end = requests.cfg_restore(s, 4, "vg0 {}\n")
        self.assertEqual(codes.ERROR_CLOSING, end)
        self.assertIn("!no volume group", s.wire.log_texts(0))


class RootFileRestore(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    def base(self):
        d = tempfile.mkdtemp(dir=fs["mnt"], prefix="base.")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def start(self, alt, overwrite=0, header_with_request=False):
        s = self.session()
        s.handshake()
        if header_with_request:
            with s.wire.one_write():
                requests.send_file_restore(s, alt, overwrite)
                s.wire.send(code(codes.FILE_STRM_HEADER))
        else:
            requests.send_file_restore(s, alt, overwrite)
        requests.read_request_ok(s, "file restore")
        return s

    def restore(self, alt, objs, overwrite=0, **kw):
        s = self.start(alt, overwrite, **kw)
        answers, done = fsm.send_stream(s.wire, objs, header=not kw.get("header_with_request"))
        self.assertTrue(done, s.wire.log_texts())
        self.assertEqual([o.file_id for o in objs], [a.file_id for a in answers])
        return answers, s

    def test_mixed_stream(self):
        base = self.base()
        data = os.urandom(70000)
        ntfs = Obj([("srcfs", fsm.STRING, "ntfs"), ("filePath", fsm.STRING, "n.txt"), ("fileSize", fsm.U64, 3),
                    ("isDirectory", fsm.BOOLEAN, 0), ("accessTime", fsm.U64, 132000000000000000),
                    ("modifyTime", fsm.U64, 132000000000000000)], 16, [chunk(16, b"abc")])
        other = Obj([("srcfs", fsm.STRING, "fat"), ("filePath", fsm.STRING, "o"), ("fileSize", fsm.U64, 0),
                     ("isDirectory", fsm.BOOLEAN, 1)], 17)
        f = fsm.file_obj("d/f", data, 12, mode=0o100640, chunks=2, uid=500, gid=501)
        f.steps.insert(0, code(codes.WAIT))
        objs = [fsm.dir_obj("/d", 11, mode=0o40750, uid=500, gid=501), f,
                fsm.link_obj("d/l", "f", 13, uid=500, gid=501),
                fsm.node_obj("p", 0o10640, 14), fsm.node_obj("null", 0o20666, 15, dev=(1, 3)), ntfs, other]
        answers, _ = self.restore(base, objs)
        self.assertEqual([True] * len(objs), [a.ok for a in answers], answers)

        def check(path, mode, uid=0, gid=0, mtime=1100000000):
            st = os.lstat(os.path.join(base, path))
            self.assertEqual((mode, uid, gid), (st.st_mode, st.st_uid, st.st_gid), path)
            if mtime is not None:
                self.assertEqual(mtime, st.st_mtime, path)
            return st

        check("d", 0o40750, 500, 501, mtime=None)  # its entries came after it
        check("d/f", 0o100640, 500, 501)
        with open(os.path.join(base, "d/f"), "rb") as fh:
            self.assertEqual(data, fh.read())
        check("d/l", 0o120777, 500, 501, mtime=None)
        self.assertEqual("f", os.readlink(os.path.join(base, "d/l")))
        node_time = None if OLD_KERNEL else 1100000000
        fifo = check("p", 0o10640, mtime=node_time)
        if OLD_KERNEL:
            self.assertNotEqual(1100000000, fifo.st_mtime)
        self.assertEqual(os.makedev(1, 3), check("null", 0o20666, mtime=node_time).st_rdev)
        check("n.txt", 0o100700, mtime=1555526400)
        check("o", 0o40700, mtime=None)

        # An empty stream.
        answers, _ = self.restore(base, [])
        self.assertEqual([], answers)

    def test_object_faults_each_followed_by_a_good_object(self):
        base = self.base()
        with open(os.path.join(base, "exists.txt"), "w") as fh:
            fh.write("old")
        os.mkdir(os.path.join(base, "dir"), 0o711)
        os.mkdir(os.path.join(base, "adir"))
        wait_between = fsm.file_obj("w", b"x" * 20, 4, chunks=2)
        wait_between.steps.insert(1, code(codes.WAIT))
        wrong_id = fsm.file_obj("wrongid", b"y" * 10, 5)
        wrong_id.steps = [chunk(999, b"y" * 10)]
        faults = [
            ("exists without overwrite", fsm.file_obj("exists.txt", b"new" * 10, 1, chunks=2), False),
            ("existing directory", fsm.dir_obj("dir", 2), True),
            ("file where a directory is", fsm.file_obj("adir", b"z", 3), False),
            ("wait between chunks", wait_between, False),
            ("wrong file id", wrong_id, False),
            ("unknown type", fsm.node_obj("unknown", 0o170644, 6), False),
            ("device without numbers", fsm.node_obj("nodev", 0o20666, 7), False),
        ]
        objs = []
        for i, (_, obj, _) in enumerate(faults):
            objs += [obj, fsm.file_obj("good%d" % i, b"good %d" % i, 100 + i)]
        answers, s = self.restore(base, objs)
        for i, (what, obj, ok) in enumerate(faults):
            self.assertEqual(ok, answers[2 * i].ok, what)
            if not ok:
                self.assertTrue(answers[2 * i].text.startswith("Could not restore file (%s/" % base), answers[2 * i])
            self.assertTrue(answers[2 * i + 1].ok, what)
            with open(os.path.join(base, "good%d" % i), "rb") as fh:
                self.assertEqual(b"good %d" % i, fh.read(), what)
        self.assertTrue([t for t in s.wire.log_texts(1) if "File already exists" in t], s.wire.logs)
        with open(os.path.join(base, "exists.txt")) as fh:
            self.assertEqual("old", fh.read())
        self.assertEqual(0o711, stat.S_IMODE(os.stat(os.path.join(base, "dir")).st_mode))
        for name in ("w", "wrongid", "unknown", "nodev"):
            self.assertFalse(os.path.lexists(os.path.join(base, name)), name)

        # With overwrite the file is replaced.
        answers, _ = self.restore(base, [fsm.file_obj("exists.txt", b"new", 1)], overwrite=1)
        self.assertTrue(answers[0].ok)
        with open(os.path.join(base, "exists.txt")) as fh:
            self.assertEqual("new", fh.read())

    def test_escapes_change_nothing_outside(self):
        base = self.base()
        outside = tempfile.mkdtemp(dir=fs["mnt"], prefix="outside.")
        self.addCleanup(shutil.rmtree, outside, True)
        before = set(os.listdir(fs["mnt"]))
        objs = [
            fsm.file_obj("../../x", b"escaped", 1),
            fsm.file_obj("a/../../x", b"escaped", 2),
            fsm.link_obj("l", outside, 3),
            fsm.file_obj("l/x", b"escaped", 4),
            fsm.dir_obj("l/sub", 5),
            fsm.link_obj("l/link", "/etc/passwd", 6),
            fsm.file_obj("y" * 20481, b"long", 7),
            fsm.file_obj("good", b"good", 8),
        ]
        answers, _ = self.restore(base, objs, overwrite=1)
        self.assertEqual([False, False, True, False, False, False, False, True], [a.ok for a in answers], answers)
        self.assertEqual([], os.listdir(outside))
        self.assertEqual(before, set(os.listdir(fs["mnt"])))
        self.assertFalse(os.path.exists(os.path.join(fs["work"], "x")))
        self.assertEqual(["good", "l"], sorted(os.listdir(base)))

    def test_refusals_say_why_before_the_connection_ends(self):
        # Refused restores end with ERROR_CLOSING behind the line that says
        # why; nothing is written, inside the base or beside it.
        base = self.base()
        before = set(os.listdir(fs["mnt"]))
        good = fsm.file_obj("f", b"x", 1)
        # Only what the agent reads before it refuses is sent: bytes it
        # never read would reset the connection.
        malformed = struct.pack(">I", 5) + b"xx"
        cases = [
            ("malformed attribute list", base,
             code(codes.FILE_STRM_HEADER) + code(codes.FILE_HEADER) + struct.pack(">I", len(malformed)) + malformed,
             "file attribute list is malformed"),
            ("empty alternate location", "", b"", "alternative location is empty or too long"),
            ("NUL in the alternate location", base + "\0/x", None, "altLocation holds a NUL byte"),
        ]
        for what, alt, stream, text in cases:
            with self.subTest(what):
                s = self.session()
                s.handshake()
                requests.send_file_restore(s, alt)
                if stream is not None:   # a request that cannot be read is never accepted
                    requests.read_request_ok(s, "file restore")
                    s.wire.send(stream)
                codes_seen = s.wire.codes_until_closed()
                self.assertEqual(codes.ERROR_CLOSING, codes_seen[-1], codes_seen)
                self.assertIn(text, s.wire.log_texts(0))
                self.assertEqual([], os.listdir(base))
                self.assertEqual(before, set(os.listdir(fs["mnt"])))

        # A NUL inside an object's path or a link's target refuses that
        # object alone: "a" is not what was asked for.
        nul_path = fsm.file_obj("a\0/../../x", b"escaped", 1)
        nul_target = fsm.link_obj("l", "t\0/etc/passwd", 2)
        answers, _ = self.restore(base, [nul_path, nul_target, good])
        self.assertEqual([False, False, True], [a.ok for a in answers], answers)
        self.assertEqual(["f"], os.listdir(base))
        self.assertEqual(before, set(os.listdir(fs["mnt"])))

    def test_setid_file_is_never_setid_while_root_owns_it(self):
        base = self.base()
        pause = Pause()
        obj = fsm.file_obj("suid", b"A" * 3000, 1, mode=0o104755, chunks=3, uid=500, gid=500)
        obj.steps.insert(1, pause)
        s = self.start(base)
        result = {}
        t = threading.Thread(target=lambda: result.update(r=fsm.send_stream(s.wire, [obj])))
        t.start()
        try:
            self.assertTrue(pause.reached.wait(20))
            path = os.path.join(base, "suid")
            self.assertTrue(wait_until(lambda: os.path.exists(path) and os.stat(path).st_size == 1000))
            st = os.stat(path)
            self.assertEqual((0o100600, 0, 0), (st.st_mode, st.st_uid, st.st_gid))
        finally:
            pause.go.set()
            t.join(30)
        answers, done = result["r"]
        self.assertTrue(done and answers[0].ok, answers)
        st = os.stat(os.path.join(base, "suid"))
        self.assertEqual((0o104755, 500, 500), (st.st_mode, st.st_uid, st.st_gid))

    def test_refused_links_keep_the_stream_in_step(self):
        base = self.base()
        for name in ("l5", "l4"):
            with open(os.path.join(base, name), "w") as fh:
                fh.write("there")
        footer = struct.pack(">I", codes.FILE_DATA_FOOTER).decode("latin-1")
        objs = [fsm.link_obj("l5", "abcde", 1), fsm.file_obj("f", b"content", 2),
                Obj(fsm.ext_attrs("l4", 0o120777, 4), 3, [struct.pack(">I", codes.FILE_DATA_FOOTER)]),
                fsm.dir_obj("dd", 4), fsm.link_obj("long", "t" * 20481, 5), fsm.dir_obj("after", 6)]
        self.assertTrue(footer)
        answers, _ = self.restore(base, objs)
        self.assertEqual([False, True, False, True, False, True], [a.ok for a in answers], answers)
        self.assertTrue(os.path.isdir(os.path.join(base, "after")))

    def test_stream_header_in_the_same_write_as_the_request(self):
        base = self.base()
        answers, _ = self.restore(base, [fsm.file_obj("f", b"early", 1)], header_with_request=True)
        self.assertTrue(answers[0].ok)
        with open(os.path.join(base, "f"), "rb") as fh:
            self.assertEqual(b"early", fh.read())


class QuietFileRestore(AgentTest):
    """A file restore that succeeds logs no error line, the agent showing
    every debug line (-d 9).  Its lines reach the server with their level,
    so an error line the connection sends is told by its level there; in
    the system log every line has the same priority and only debug lines
    have a form of their own ("(pid) function: "), so there the test looks
    for the lines it knows to mark a fault: the network child's pipe read
    as if its end held a code, and the restore's own failure lines."""

    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY
    start_args = ("-d", "9")
    FAULT_LINES = ("reading integer did not complete", "error reading data from child", "error reading",
                   "File restore failed.", "Could not restore file", "timeout after")

    @classmethod
    def prepare_agent(cls):
        # Open before the daemon starts: it connects to the log once.
        cls.syslog = Syslog()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.syslog.close()

    def test_a_good_restore_logs_no_error_line(self):
        # The stream's header sent behind the acceptance (the network child
        # has passed nothing up when it goes) and with the request (it has
        # passed the header up).
        for header_with_request in (False, True):
            with self.subTest(header_with_request=header_with_request):
                base = tempfile.mkdtemp(dir=fs["mnt"], prefix="quiet.")
                self.addCleanup(shutil.rmtree, base, True)
                mark = self.syslog.mark()
                s = self.session()
                s.handshake()
                if header_with_request:
                    with s.wire.one_write():
                        requests.send_file_restore(s, base, 0)
                        s.wire.send(code(codes.FILE_STRM_HEADER))
                else:
                    requests.send_file_restore(s, base, 0)
                requests.read_request_ok(s, "file restore")
                objs = [fsm.dir_obj("d", 1), fsm.file_obj("d/f", b"quiet" * 1000, 2, chunks=2),
                        fsm.link_obj("d/l", "f", 3)]
                answers, done = fsm.send_stream(s.wire, objs, header=not header_with_request)
                self.assertTrue(done and all(a.ok for a in answers), answers)
                s.close()
                # Every line of the connection is in once the listener has
                # seen its process end.
                forked = self.syslog.wait_for("forked child", 30, since=mark)
                self.assertTrue(forked, self.syslog.lines(mark))
                conn = int(re.search(r"forked child (\d+)\.", forked).group(1))
                self.assertTrue(self.syslog.wait_for("child (%d) exited" % conn, 60, since=mark),
                                self.syslog.lines(mark))
                lines = self.syslog.lines(mark)
                self.assertIn("File Restore request accepted.  Starting restore.", lines)
                self.assertEqual([], s.wire.log_texts(0))
                self.assertEqual([], [t for t in lines if any(f in t for f in self.FAULT_LINES)])
                with open(os.path.join(base, "d", "f"), "rb") as fh:
                    self.assertEqual(b"quiet" * 1000, fh.read())


USER_UID = 1500


class UserFileRestore(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    @classmethod
    def prepare_agent(cls):
        home = os.path.join(fs["mnt"], "home")
        cls.home = home
        cls.alice = os.path.join(home, "alice")
        cls.alicebob = os.path.join(home, "alicebob")
        for d in (cls.alice, cls.alicebob):
            os.makedirs(d)
            os.chown(d, USER_UID, USER_UID)
        program = os.path.join(cls.agent.root, "auth-program")
        with open(program, "w") as f:
            f.write('#!/bin/sh\n[ "$VORNAD_AUTH_PASSWORD" = right ] && echo auth_ok:1 || echo auth_ok:0\n'
                    'echo uid:%d\necho gid:%d\necho dir:home:%s\necho end\n' % (USER_UID, USER_UID, cls.alice))
        os.chmod(program, 0o755)
        cls.configure("userauthenabled yes\nuserauthprog %s\n" % program)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.home, ignore_errors=True)

    def hold_agent_lock(self):
        """A partition restore waiting for its records holds the lock."""
        s = self.session()
        s.handshake()
        requests.send_part_restore(s, fs["blank"], 512, 1)
        requests.read_request_ok(s, "partition restore")
        s.expect(codes.PART_RESTORE_READY)
        return s

    def test_wrong_password_is_refused(self):
        s = self.session()
        s.handshake()
        requests.send_user_file_restore(s, self.home, "alice", "wrong")
        s.wire.codes_until_closed()
        self.assertIn("User failed authentication during file restore", s.wire.log_texts(0))

    def test_user_restore_runs_as_the_owner_within_the_users_directory(self):
        holder = self.hold_agent_lock()
        pause = Pause()
        suid = fsm.file_obj("alice/f", b"B" * 2000, 1, mode=0o104755, chunks=2, uid=USER_UID, gid=USER_UID)
        suid.steps.insert(1, pause)
        objs = [suid,
                fsm.file_obj("alice/root", b"r", 2, uid=0, gid=0),
                fsm.file_obj("alicebob/x", b"x", 3, uid=USER_UID, gid=USER_UID),
                fsm.file_obj("x", b"x", 4, uid=USER_UID, gid=USER_UID),
                fsm.node_obj("alice/dev", 0o20666, 5, dev=(1, 3), uid=USER_UID, gid=USER_UID),
                fsm.dir_obj("alice/d", 6, mode=0o42775, uid=USER_UID, gid=USER_UID)]
        s = self.session()
        s.handshake()
        requests.send_user_file_restore(s, self.home, "alice", "right")
        requests.read_request_ok(s, "user file restore")
        result = {}
        t = threading.Thread(target=lambda: result.update(r=fsm.send_stream(s.wire, objs)))
        t.start()
        try:
            self.assertTrue(pause.reached.wait(20))

            def owners_child():
                for pid in descendants_of(self.agent.pid):
                    try:
                        if status_field(pid, "Uid")[:3] == [str(USER_UID)] * 3:
                            return pid, status_field(pid, "Gid")[:3]
                    except OSError:
                        pass
                return None
            self.assertTrue(wait_until(lambda: owners_child() is not None))
            child, gids = owners_child()
            self.assertEqual([str(USER_UID)] * 3, gids)
            # What the listener handed down to the connection process (the
            # end its notices go out on) stays with the connection process:
            # the owner's child cannot speak for it.
            conn = parent_of(child)
            self.assertIn(conn, self.agent.connection_processes())
            handed_down = socket_inodes(self.agent.pid) & socket_inodes(conn)
            self.assertTrue(handed_down)
            self.assertEqual(set(), socket_inodes(child) & handed_down)
        finally:
            pause.go.set()
            t.join(30)
        answers, done = result["r"]
        self.assertTrue(done)
        self.assertEqual([True, False, False, False, False, True], [a.ok for a in answers], answers)
        st = os.stat(os.path.join(self.alice, "f"))
        self.assertEqual((0o100755, USER_UID, USER_UID), (st.st_mode, st.st_uid, st.st_gid))
        st = os.stat(os.path.join(self.alice, "d"))
        self.assertEqual((0o40775, USER_UID), (st.st_mode, st.st_uid))
        self.assertEqual([], os.listdir(self.alicebob))
        self.assertEqual(["d", "f"], sorted(os.listdir(self.alice)))
        self.assertFalse(os.path.exists(os.path.join(self.home, "x")))
        holder.close()


if __name__ == "__main__":
    unittest.main()
