"""A private MariaDB server for the system tests: its data directory made by
mariadb-install-db (or an existing one), run on a socket of its own with
root and no password, and SQL through the mariadb client."""

import os
import shutil
import subprocess
import tempfile

from agentfixture import wait_until

SIZES = ["--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M"]


def install(data, tmp):
    """A new data directory at data (tmp: the server's temporary directory)."""
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--tmpdir=" + tmp, "--user=root",
                    "--auth-root-authentication-method=normal", "--skip-test-db", "--force"] + SIZES,
                   check=True, capture_output=True, timeout=180)


class MariaDB:
    """mariadbd on data, its socket, pid file and logs in a work directory
    of its own (made when not given)."""

    def __init__(self, data, work=None):
        self.data = data
        self.work = work or tempfile.mkdtemp(prefix="mariadb.")
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp, 0o700, exist_ok=True)
        self.socket = os.path.join(self.work, "s.sock")
        self.error_log = os.path.join(self.work, "error.log")
        self.proc = None

    def install(self):
        install(self.data, self.tmp)
        return self

    def start(self, timeout=120):
        out = open(os.path.join(self.work, "server.out"), "ab")
        self.proc = subprocess.Popen(["mariadbd", "--no-defaults", "--user=root", "--datadir=" + self.data,
                                      "--tmpdir=" + self.tmp, "--socket=" + self.socket, "--skip-networking",
                                      "--pid-file=" + os.path.join(self.work, "pid"),
                                      "--log-error=" + self.error_log] + SIZES,
                                     stdout=out, stderr=subprocess.STDOUT)
        out.close()
        if not wait_until(lambda: self.answers() or self.proc.poll() is not None, timeout, 0.2) or \
                self.proc.poll() is not None:
            raise RuntimeError("mariadbd did not start: %s" % self.log())
        return self

    def answers(self):
        return os.path.exists(self.socket) and subprocess.run(
            ["mariadb-admin", "--no-defaults", "--socket=" + self.socket, "-uroot", "ping"],
            capture_output=True, timeout=30).returncode == 0

    def log(self):
        try:
            with open(self.error_log, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def sql(self, text, timeout=120):
        """Runs text in a new session: (exit status, output)."""
        r = subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.socket, "-uroot", "-N", "-B",
                            "-e", text], capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout + r.stderr

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)
