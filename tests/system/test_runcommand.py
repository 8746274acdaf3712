"""The partition list and the run-command request of a running vornad,
from the test backup server: the machine's loop device in the list, files
uploaded into the command's directory and a command's output relayed, and
uploads that must be refused."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from agentfixture import AgentTest, read_file, wait_until
from backupserver import codes, keys, requests
from backupserver.encmsg import Payload
from loopdisks import LoopDisks

SERVER_KEY = keys.new_rsa_key(2048)

fs = {}   # the module's loop device: disks, work, loop


def setUpModule():
    # Before any daemon starts: its /dev overlay shows the loop node then.
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root")
    disks = fs["disks"] = LoopDisks("vornad-runcmd.")
    fs["work"] = disks.work
    fs["loop"] = disks.attach(disks.image("fs.img", 6, "mkfs.ext3"))


def tearDownModule():
    if fs.get("disks"):
        fs["disks"].cleanup()


class PartitionListAndRunCommand(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    def handshaken(self, **kw):
        # Longer than the agent's 10 s between WAITs of a silent command.
        kw.setdefault("timeout", 60)
        s = self.session(**kw)
        s.handshake()
        return s

    def test_partition_list_shows_the_loop_device(self):
        st = os.stat(fs["loop"])
        s = self.handshaken()
        entries = requests.part_list(s)
        mine = [e for e in entries if e.device_path == fs["loop"]]
        self.assertEqual(1, len(mine), entries)
        e = mine[0]
        self.assertEqual((os.major(st.st_rdev), os.minor(st.st_rdev)), (e.major, e.minor))
        self.assertEqual((6 << 20) // 1024, e.size_kb)
        self.assertEqual((1, 0, 0, 0, "loop", ""), (e.type, e.whole_disk, e.mounted, e.can_back_up,
                                                    e.parent_name, e.target_path))
        self.assertIn(("loop", "", 0, 0, 5), [(x.device_path, x.parent_name, x.major, x.can_back_up, x.type)
                                              for x in entries])
        # The connection stays open for another request.
        requests.echo(s)

    def test_upload_and_run(self):
        s = self.handshaken()
        libdir, tmpdir = requests.run_cmd_start(s)
        self.assertEqual(os.path.join(self.agent.root, "lib"), libdir)
        self.assertEqual(self.agent.cache, os.path.dirname(tmpdir))
        self.assertTrue(os.path.basename(tmpdir).startswith("kelvane-run-cmd."))
        text = b"first line\n" * 3 + b"last line\n"
        requests.send_files(s, [("a.txt", text), ("sub/b.txt", b"")])
        # A link out of the directory and a tree made by the command: the
        # directory goes with the request, and nothing the link names.
        outside = os.path.join(self.agent.cache, "keep")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "f"), "w") as f:
            f.write("kept")
        requests.send_command(s, "cat a.txt sub/b.txt; echo 'Percent done: 40'; echo '!bad'; echo $PATH; "
                                 "ln -s '%s' out; ln -s '%s/f' outf; mkdir -p d/e; touch d/e/g" % (outside, outside))
        relayed, end = requests.read_relay(s)
        self.assertEqual(codes.FIN_CLOSING, end)
        self.assertIn(("percent", 40), relayed)
        self.assertEqual(6, relayed.count("wait"))
        info = s.wire.log_texts(2)
        self.assertEqual(["first line"] * 3 + ["last line"], [t for t in info if t.endswith(" line")])
        self.assertIn("!bad", s.wire.log_texts(0))
        self.assertTrue([t for t in info if t.startswith(libdir + ":")], info)
        self.assertFalse(os.path.lexists(tmpdir))
        self.assertEqual("kept", read_file(os.path.join(outside, "f")))
        self.assertEqual([], s.wire.codes_until_closed())

        # A failing command, and one killed, end with ERROR_CLOSING; their
        # directory and its files are gone all the same.
        # A command with a NUL inside is refused, not cut short and run.
        for command, text in (("exit 3", None), ("kill -9 $$", None), ("true\0; exit 3", "command holds a NUL byte")):
            with self.subTest(command):
                s = self.handshaken()
                _, tmpdir = requests.run_cmd_start(s)
                requests.send_files(s, [("x", b"data")])
                requests.send_command(s, command)
                self.assertEqual(codes.ERROR_CLOSING, requests.read_relay(s)[1])
                self.assertFalse(os.path.lexists(tmpdir))
                if text:
                    self.assertIn(text, s.wire.log_texts(0))

    def test_command_holds_only_its_standard_descriptors(self):
        # Whatever the kernel made of the close-on-exec flags (ignored
        # before 2.6.23; the old-kernel run leaves them to fcntl), the
        # command holds descriptors 0 to 2 and nothing of the agent's: not
        # its socket, keys, lock file or pipes.
        s = self.handshaken()
        requests.run_cmd_start(s)
        requests.send_files(s, [("a.txt", b"x")])
        requests.send_command(s, "ls -l /proc/self/fd/")
        self.assertEqual(codes.FIN_CLOSING, requests.read_relay(s)[1])
        held = {}
        for line in s.wire.log_texts(2):
            if " -> " in line:
                name, target = line.split(" -> ", 1)
                held[name.split()[-1]] = target
        # ls's own reading of the folder aside.
        held = {fd: target for fd, target in held.items() if not target.startswith("/proc/")}
        self.assertEqual({"0", "1", "2"}, set(held), held)

    def test_cleanup_leaves_what_is_mounted_alone(self):
        # An outside folder the command bind-mounts inside its directory, or
        # over the directory itself, keeps its files: the agent leaves the
        # mount and says so.  A tree deeper than any fixed limit goes whole.
        outside = tempfile.mkdtemp(prefix="outside.", dir=self.agent.root)
        self.addCleanup(shutil.rmtree, outside, True)
        os.makedirs(os.path.join(outside, "keep"))
        for name in ("f", "keep/g"):
            with open(os.path.join(outside, name), "w") as f:
                f.write("kept " + name)

        def unmount_later(point):
            self.addCleanup(subprocess.run, ["umount", "-l", point], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, check=False)

        def run(command, mount_point=None):
            s = self.handshaken()
            _, tmpdir = requests.run_cmd_start(s)
            if mount_point is not None:
                unmount_later(os.path.join(tmpdir, mount_point))
            requests.send_files(s, [("a.txt", b"uploaded"), ("sub/b.txt", b"")])
            requests.send_command(s, command)
            self.assertEqual(codes.FIN_CLOSING, requests.read_relay(s)[1])
            return tmpdir, s.wire.log_texts(0)

        def left_by_agent(path, logs):
            line = "not removing (%s): a file system is mounted there" % os.path.realpath(path)
            self.assertIn(line, logs)

        def outside_untouched():
            self.assertEqual("kept f", read_file(os.path.join(outside, "f")))
            self.assertEqual("kept keep/g", read_file(os.path.join(outside, "keep/g")))

        with self.subTest("outside folder bound inside"):
            tmpdir, logs = run("mkdir -p d/m && touch d/e && mount --bind '%s' d/m" % outside, "d/m")
            left_by_agent(os.path.join(tmpdir, "d/m"), logs)
            outside_untouched()
            # The mount and the folders holding it stay; nothing else.
            self.assertEqual(["d"], os.listdir(tmpdir))
            self.assertEqual(["m"], os.listdir(os.path.join(tmpdir, "d")))
            self.assertEqual(["f", "keep"], sorted(os.listdir(os.path.join(tmpdir, "d/m"))))

        with self.subTest("outside folder bound over the directory"):
            tmpdir, logs = run("mount --bind '%s' \"$PWD\"" % outside, "")
            left_by_agent(tmpdir, logs)
            outside_untouched()
            self.assertEqual(["f", "keep"], sorted(os.listdir(tmpdir)))

        with self.subTest("300 levels deep"):
            tmpdir, logs = run("for i in $(seq 300); do mkdir deep && cd deep && touch f || exit 1; done")
            self.assertFalse(os.path.lexists(tmpdir))
            self.assertFalse([t for t in logs if "not removing" in t or "could not" in t], logs)

    def test_server_gone_mid_upload_leaves_nothing(self):
        s = self.handshaken()
        _, tmpdir = requests.run_cmd_start(s)
        s.send_encrypted(Payload(codes.RUN_CMD_FILES).u32(2))
        requests.send_file(s, "first", b"whole")
        requests.send_file(s, "second", b"", size=10, chunks=[Payload().u32(4).u8(0).u32(0).raw(b"half")],
                           end=False)
        # The agent has the first file and part of the second when the
        # server goes.
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(tmpdir, "second")), 30))
        s.close()
        self.assertTrue(wait_until(lambda: not self.agent.connection_processes(), 30))
        self.assertFalse(os.path.lexists(tmpdir))

    def test_hostile_uploads(self):
        outside = os.path.join(self.agent.cache, "outside")
        cases = [
            ("parent", [("../outside", b"x")]),
            ("absolute", [(outside, b"x")]),
            ("through parent", [("a/../../outside", b"x")]),
            ("empty", [("", b"x")]),
            ("dot", [(".", b"x")]),
            ("empty component", [("a//b", b"x")]),
            ("nul inside", [("a\0/../../outside", b"x")]),
        ]
        for what, files in cases:
            with self.subTest(what):
                s = self.handshaken()
                _, tmpdir = requests.run_cmd_start(s)
                # Up to the refused name and no further: the agent ends the
                # connection there, and bytes it never read would reset it.
                s.send_encrypted(Payload(codes.RUN_CMD_FILES).u32(len(files)))
                for name, data in files:
                    requests.send_file(s, name, data, chunks=[], end=False)
                self.assertEqual(codes.ERROR_CLOSING, requests.read_relay(s)[1])
                self.assertFalse(os.path.exists(outside))
                self.assertFalse(os.path.lexists(tmpdir))

        # An inflated size beyond what the file still expects is refused
        # before anything is allocated, and so is a chunk longer than its
        # message or one that inflates to less than it announced.
        data = zlib.compress(b"0123456789")
        chunk_cases = [
            ("unzChunkSize 0xFFFFFFFF", Payload().u32(len(data)).u8(1).u32(0xFFFFFFFF).raw(data),
             "bytes more than file size of (10)"),
            ("raw size past the message", Payload().u32(len(data) + 1).u8(1).u32(10).raw(data),
             "is longer than its message"),
            ("raw chunk past the file", Payload().u32(11).u8(0).u32(0).raw(b"x" * 11),
             "bytes more than file size of (10)"),
            ("inflates to less", Payload().u32(len(data)).u8(1).u32(9).raw(data), "Chunk output buffer too small."),
        ]
        for what, chunk, message in chunk_cases:
            with self.subTest(what):
                s = self.handshaken()
                requests.run_cmd_start(s)
                s.send_encrypted(Payload(codes.RUN_CMD_FILES).u32(1))
                requests.send_file(s, "f", b"", size=10, chunks=[chunk], end=False)
                self.assertEqual(codes.ERROR_CLOSING, requests.read_relay(s)[1])
                logs = s.wire.log_texts(0)
                self.assertTrue([t for t in logs if message in t], logs)
                self.assertFalse([t for t in logs if "Could not allocate" in t], logs)


if __name__ == "__main__":
    unittest.main()
