"""User authentication through outside programs, from the test backup
server to a running vornad and the programs it runs: scripted programs
named by userauthprog, and vornadauth from the library directory.

The user directories lie on an ext2 file system of the module's own, on a
loop device, so that each has a device and a path inside it.  It is
mounted before any daemon starts, in the suite's private mount namespace.
"""

import os
import shutil
import subprocess
import unittest

from agentfixture import AgentTest, alive, memory_holds, parent_of, read_file, wait_until
from backupserver import codes, keys, requests
from loopdisks import LoopDisks, run

SERVER_KEY = keys.new_rsa_key(2048)
PANEL_PLESK = 3

fs = {}   # the module's file system: work, loop, mnt



def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root")
    disks = fs["disks"] = LoopDisks("vornad-userauth.")
    fs["work"] = disks.work
    fs["loop"] = disks.attach(disks.image("fs.img", 4, "mkfs.ext2"))
    mnt = fs["mnt"] = disks.mount(fs["loop"], "ext2", "mnt")
    for d in ("home/alice", "srv/www"):
        os.makedirs(os.path.join(mnt, d))
    with open(os.path.join(mnt, "file"), "w") as f:
        f.write("not a directory\n")
    os.symlink("home/alice", os.path.join(mnt, "link"))


def tearDownModule():
    if fs.get("disks"):
        fs["disks"].cleanup()


def on_fs(path):
    return os.path.join(fs["mnt"], path)


class ScriptedProgram(AgentTest):
    """userauthprog names a script whose answer each test writes; it records
    what it was given."""
    server_key = SERVER_KEY
    allowed = {"backupsrv": SERVER_KEY}

    @classmethod
    def prepare_agent(cls):
        root = cls.agent.root
        cls.program = os.path.join(root, "auth-program")
        cls.record = os.path.join(root, "record")
        os.mkdir(cls.record)
        os.makedirs(os.path.join(root, "panels", "etc", "psa"))
        cls.configure("userauthenabled yes\nuserauthprog %s\ncontrolpanelroot %s\n"
                      % (cls.program, os.path.join(root, "panels")))

    def write_program(self, answer, before="", after=""):
        """The program: records its input, runs before, prints answer, runs after."""
        rec = self.record
        for name in os.listdir(rec):
            os.unlink(os.path.join(rec, name))
        with open(os.path.join(rec, "answer"), "w") as f:
            f.write(answer)
        script = ("#!/bin/sh\n"
                  "echo $$ > %(rec)s/pid\n"
                  "printf '%%s' \"$VORNAD_AUTH_ACCOUNT\" > %(rec)s/account\n"
                  "printf '%%s' \"$VORNAD_AUTH_PASSWORD\" > %(rec)s/password\n"
                  "echo $# > %(rec)s/argc\n"
                  "cat > %(rec)s/stdin\n"
                  "%(before)s\n"
                  "cat %(rec)s/answer\n"
                  "%(after)s\n" % {"rec": rec, "before": before, "after": after})
        with open(self.program + ".new", "w") as f:
            f.write(script)
        os.chmod(self.program + ".new", 0o755)
        os.rename(self.program + ".new", self.program)

    def ran(self):
        return os.path.exists(os.path.join(self.record, "pid"))

    def recorded(self, name):
        return read_file(os.path.join(self.record, name), "rb")

    def authenticate(self, user="alice", password="pw"):
        s = self.session()
        s.handshake()
        return s, requests.user_auth(s, user, password)


class ScriptedPrograms(ScriptedProgram):
    def test_answers_against_the_fields(self):
        alice = on_fs("home/alice")
        www = on_fs("srv/www")
        dev = fs["loop"]
        good = "auth_ok:1\nuid:500\ngid:500\ndir:home:%s\nend\n" % alice
        cases = [
            ("the five lines", good, (1, 500, 500, [("home", alice, dev, "home/alice")]), True),
            ("no end line", good.replace("end\n", ""), (0, 0, 0, []), False),
            ("a blank after the colon", "auth_ok:1\nuid: 42\ngid:7\nend\n", (1, 42, 7, []), True),
            ("a prefix that does not match", "auth_ok:1\nuidx:1\ngid:7\nend\n", (1, 0, 7, []), True),
            ("a user not valid", "auth_ok:0\nuid:500\ngid:500\ndir:home:%s\nend\n" % alice, (0, 0, 0, []), True),
            ("checked directories",
             "auth_ok:1\nuid:500\ngid:501\n"
             "dir:file:%s\ndir:rel:home/alice\ndir:gone:%s\ndir:proc:/proc/sys\ndir:nocolon\n"
             "dir:link:%s\ndir:www:%s\nend\n" % (on_fs("file"), on_fs("missing"), on_fs("link"), www),
             (1, 500, 501, [("link", alice, dev, "home/alice"), ("www", www, dev, "srv/www")]), True),
        ]
        for name, answer, want, clean in cases:
            with self.subTest(case=name):
                self.write_program(answer)
                s, got = self.authenticate()
                self.assertEqual(want, (got.auth_ok, got.uid, got.gid, [tuple(d) for d in got.dirs]))
                self.assertEqual(PANEL_PLESK, got.panel)
                seen = s.wire.codes_until_closed()
                self.assertEqual([] if clean else [codes.ERROR_CLOSING], seen)
                self.assertEqual(not clean, "Error during user authentication" in s.wire.log_texts(0))
                if name == "checked directories":
                    errors = " | ".join(s.wire.log_texts(0))
                    for line in ("User user directory (%s) is not a directory" % on_fs("file"),
                                 "Could not stat user directory (home/alice)",
                                 "Could not stat user directory (%s): No such file or directory" % on_fs("missing"),
                                 "Could not find user directory's device in mtab"):
                        self.assertIn(line, errors)

    def test_the_program_gets_exactly_the_name_and_password(self):
        pwned = os.path.join(self.record, "pwned")
        user = "al ice'$(touch %s)`touch %s`;|" % (pwned, pwned)
        password = "p\"a$s w'd;&>%s\n*" % pwned
        self.write_program("auth_ok:0\nend\n")
        s, got = self.authenticate(user, password)
        self.assertEqual(0, got.auth_ok)
        self.assertEqual(user.encode(), self.recorded("account"))
        self.assertEqual(password.encode(), self.recorded("password"))
        self.assertEqual(b"0\n", self.recorded("argc"))
        self.assertEqual(b"", self.recorded("stdin"))
        self.assertFalse(os.path.exists(pwned))

    def test_a_long_answer_is_read_from_its_start(self):
        alice = on_fs("home/alice")
        self.write_program("auth_ok:1\nuid:500\ngid:500\ndir:home:%s\nend\n" % alice,
                           after="head -c 1048576 /dev/zero | tr '\\0' 'x'")
        s, got = self.authenticate()
        self.assertEqual((1, 500, 500, 1), (got.auth_ok, got.uid, got.gid, len(got.dirs)))
        self.assertEqual([], s.wire.codes_until_closed())

    def test_the_password_never_enters_the_agent_environment(self):
        go = os.path.join(self.record, "go")
        self.write_program("auth_ok:0\nend\n", before="while [ ! -e %s ]; do sleep 0.05; done" % go)
        s = self.session()
        s.handshake()
        requests.send_user_auth(s, "alice", "a-password")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.record, "password")), timeout=30))
        program = int(self.recorded("pid"))
        conn = parent_of(program)
        self.assertIn(conn, self.agent.connection_processes())
        self.assertTrue(memory_holds(program, b"VORNAD_AUTH_PASSWORD=a-password"))
        self.assertFalse(memory_holds(conn, b"VORNAD_AUTH_PASSWORD="))
        with open(go, "w"):
            pass
        self.assertEqual(0, requests.read_user_auth(s).auth_ok)
        self.assertEqual([], s.wire.codes_until_closed())

    def test_a_request_without_its_password_is_refused(self):
        self.write_program("auth_ok:1\nuid:1\ngid:1\nend\n")
        for fields in ((), ("alice",)):
            with self.subTest(fields=fields):
                s = self.session()
                s.handshake()
                requests.send_user_auth(s, *fields)
                got = requests.read_user_auth(s)
                self.assertEqual((0, 0, 0, []), (got.auth_ok, got.uid, got.gid, got.dirs))
                self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())
                self.assertFalse(self.ran())


class AProgramThatNeverEnds(ScriptedProgram):
    """With a time-out of 4 seconds the program has 2."""
    timeout = 4

    def test_it_is_killed_with_all_it_started(self):
        self.write_program("auth_ok:1\nuid:1\ngid:1\n",
                           after="sleep 1000 & echo $! > %s/started; wait" % self.record)
        s = self.session()
        s.handshake()
        got = requests.user_auth(s, "alice", "pw")
        self.assertEqual(0, got.auth_ok)
        self.assertEqual([codes.ERROR_CLOSING], s.wire.codes_until_closed())
        self.assertTrue(any("did not end within (2) seconds, killed" in t for t in s.wire.log_texts(0)),
                        s.wire.logs)
        for pid in (int(self.recorded("pid")), int(self.recorded("started"))):
            self.assertTrue(wait_until(lambda: not alive(pid), timeout=30), "pid %d left running" % pid)


class AuthenticationOff(AgentTest):
    server_key = SERVER_KEY
    allowed = {"backupsrv": SERVER_KEY}

    @classmethod
    def prepare_agent(cls):
        cls.marker = os.path.join(cls.agent.root, "ran")
        program = os.path.join(cls.agent.root, "auth-program")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ntouch %s\necho auth_ok:1\necho end\n" % cls.marker)
        os.chmod(program, 0o755)
        cls.configure("userauthenabled no\nuserauthprog %s\n" % program)

    def test_no_user_is_valid_and_no_program_runs(self):
        s = self.session()
        s.handshake()
        got = requests.user_auth(s, "alice", "pw")
        self.assertEqual((0, 0, 0, []), (got.auth_ok, got.uid, got.gid, got.dirs))
        self.assertEqual([], s.wire.codes_until_closed())
        self.assertIn("Login by user (alice) was attempted, but user authentication is not enabled",
                      s.wire.log_texts(1))
        self.assertFalse(os.path.exists(self.marker))


class MachineAccounts(AgentTest):
    """No program named and no control panel: vornadauth from the library
    directory, on account files of the test's own bound over the machine's
    (in the suite's private mount namespace)."""
    server_key = SERVER_KEY
    allowed = {"backupsrv": SERVER_KEY}

    @classmethod
    def prepare_agent(cls):
        root = cls.agent.root
        shutil.copy(os.environ["VORNADAUTH"], os.path.join(root, "lib", "vornadauth"))
        os.mkdir(os.path.join(root, "panels"))
        hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "saltsalt", "right password"], check=True,
                                capture_output=True, text=True).stdout.strip()
        cls.bound = []
        for name, line in (("passwd", "alice:x:1234:2345::%s:/bin/sh\n" % on_fs("home/alice")),
                           ("shadow", "alice:%s:19000:0:99999:7:::\n" % hashed)):
            path = os.path.join(root, name)
            with open("/etc/" + name) as src, open(path, "w") as dst:
                dst.write(src.read() + line)
            os.chmod(path, 0o600 if name == "shadow" else 0o644)
            run("mount", "--bind", path, "/etc/" + name)
            cls.bound.append("/etc/" + name)
        cls.configure("userauthenabled yes\ncontrolpanelroot %s\n" % os.path.join(root, "panels"))

    @classmethod
    def tearDownClass(cls):
        for path in getattr(cls, "bound", []):
            subprocess.run(["umount", path], capture_output=True)
        super().tearDownClass()

    def test_the_machine_account_answers(self):
        for password, want in (("right password", (1, 1234, 2345, [("home", on_fs("home/alice"), fs["loop"],
                                                                       "home/alice")])),
                               ("wrong password", (0, 0, 0, []))):
            with self.subTest(password=password):
                s = self.session()
                s.handshake()
                got = requests.user_auth(s, "alice", password)
                self.assertEqual(0, got.panel)
                self.assertEqual(want, (got.auth_ok, got.uid, got.gid, [tuple(d) for d in got.dirs]))
                self.assertEqual([], s.wire.codes_until_closed())


if __name__ == "__main__":
    unittest.main()
