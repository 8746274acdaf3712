"""Faults around the freeze of a backup that names a running MariaDB whose
data directory lies on the backed-up ext3: the agent takes the server's
global read lock for the snapshot through tavrik, and whatever ends the
backup (the server gone, the data child killed) must release it.

After each row, besides the checks of every step row, a second MariaDB
session writes within a bounded lock wait.  Every backup runs while a
client inserts rows; the last one's rebuilt image, mounted as a copy,
gives a data directory that MariaDB starts on and whose tables all check
clean.  Summary: "RELIABILITY mysql steps: N tried, N survived, lock
released every time, tables clean".
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "system"))

from test_steps import StepRig  # noqa: E402 (first: it sets up the peer's path)
from backupserver import backup  # noqa: E402
from loopdisks import LoopDisks  # noqa: E402
from mariadbfixture import MariaDB  # noqa: E402
import mariadbfixture  # noqa: E402

SOCKET_UNIX = 1

# The rows: the step, its n, the kind of backup, the drop tried there and
# whether the data child is killed there too.
ROWS = [
    ("mysql", 0, "map", "close", True),
    ("info", 0, "map", "reset", True),
    ("batch", 1, "seed", "close", False),
]


@contextlib.contextmanager
def inserting(db):
    """A client inserting rows, one session a row, while the block runs;
    yields the count of rows inserted (a list of one)."""
    stop = threading.Event()
    count = [0]

    def run():
        while not stop.is_set():
            if db.sql("INSERT INTO steps.t(v) VALUES (REPEAT('x', 200))", timeout=300)[0] == 0:
                count[0] += 1
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    try:
        yield count
    finally:
        stop.set()
        thread.join()


class MySQLSteps(StepRig):
    db = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The data directory is made once, off the host, and copied in.
        cls.template = tempfile.mkdtemp(prefix="steps-mariadb.")
        os.makedirs(os.path.join(cls.template, "tmp"))
        mariadbfixture.install(os.path.join(cls.template, "data"), os.path.join(cls.template, "tmp"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.template, ignore_errors=True)
        print("RELIABILITY mysql steps: %d tried, %d survived, tables %s" %
              (cls.tried, cls.survived, "clean" if cls.checked else "not checked"), flush=True)

    checked = False

    def request_fields(self):
        return {"instances": (backup.Instance("root", "", SOCKET_UNIX, "", self.db.socket),)}

    def start_server(self):
        os.symlink(os.environ["TAVRIK"], os.path.join(self.m.agent.root, "lib", "tavrik"))
        data = os.path.join(self.m.mount, "mysql-data")
        subprocess.run(["cp", "-a", os.path.join(self.template, "data"), data], check=True)
        db = MariaDB(data)
        self.addCleanup(db.remove)
        # Before the machine goes: the server holds files on its disk.
        type(self).db = db.start()
        rc, out = db.sql("CREATE DATABASE steps; CREATE TABLE steps.t (id INT AUTO_INCREMENT PRIMARY KEY, "
                         "v VARCHAR(255)) ENGINE=InnoDB; CREATE TABLE steps.a (id INT PRIMARY KEY) ENGINE=Aria")
        self.assertEqual(0, rc, out)

    def writes_after_fault(self, what):
        rc, out = self.db.sql("SET SESSION lock_wait_timeout=20; INSERT INTO steps.t(v) VALUES ('after fault')",
                              timeout=120)
        self.assertEqual(0, rc, "%s: a second session cannot write: %s" % (what, out))

    def tables_clean(self, b):
        """The tables of the data directory in b's rebuilt image, checked by
        a server started on a copy."""
        work = tempfile.mkdtemp(prefix="steps-check.")
        self.addCleanup(shutil.rmtree, work, True)
        image = os.path.join(work, "fs.img")
        shutil.copyfile(b.image, image)
        disks = LoopDisks("steps-check-mnt.", dir="/tmp")
        try:
            point = disks.mount(disks.attach(image), "ext3", "fs")
            data = os.path.join(work, "data")
            subprocess.run(["cp", "-a", os.path.join(point, "mysql-data"), data], check=True)
        finally:
            disks.cleanup()
        for name in os.listdir(data):
            if name.endswith((".pid", ".sock")):
                os.unlink(os.path.join(data, name))
        db = MariaDB(data, work=os.path.join(work, "server"))
        self.addCleanup(db.remove)
        db.start()
        r = subprocess.run(["mariadb-check", "--no-defaults", "--socket=" + db.socket, "-uroot", "--all-databases",
                            "--extended"], capture_output=True, text=True, timeout=300)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        checked = [line for line in r.stdout.splitlines() if line.strip()]
        bad = [line for line in checked if not line.rstrip().endswith("OK") and "note" not in line.lower()]
        self.assertEqual([], bad, r.stdout)
        self.assertTrue(any(line.startswith("steps.t") for line in checked), r.stdout)
        rc, out = db.sql("SELECT COUNT(*) FROM steps.t")
        self.assertEqual(0, rc, out)
        self.assertGreater(int(out.split()[0]), 0)
        db.stop()

    def test_lock_released_after_faults_around_the_freeze(self):
        self.up(4096, size_mb=64, before_seed=self.start_server)
        self.assertEqual([0], self.last.mysql_flags)
        self.assertTrue(any(line.startswith("Acquired MySQL lock") for line in self.last.logs), self.last.logs)
        for step, n, kind, drop, kill in ROWS:
            with inserting(self.db) as inserted:
                self.run_rows(4096, [("backup", step, n, kind)], (drop,), kill=kill, after=self.writes_after_fault)
            self.assertEqual([0], self.last.mysql_flags, "the next backup's MySQL summary")
            self.assertGreater(inserted[0], 0)
        self.tables_clean(self.last)
        type(self).checked = True


if __name__ == "__main__":
    unittest.main()
