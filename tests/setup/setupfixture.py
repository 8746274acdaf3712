"""Running kelvane-setup in tests.

The suites run under `unshare -m -n` (see tests/CMakeLists.txt): port 443
of this private network is free for the scripted service, and mounts
(overlays on /etc, /usr/sbin ...) stay in this private mount namespace.

- `set_up_suite()`: once per suite: loopback up and `Certs`, the test
  certificates (tests/peers/buildservice/certs.py).
- `package_dir(out)`: the headers package directory of a --debug run.
- `Install`: a private install base (--dev-test-paths) with conf/, the
  settings that point the tool at the scripted service on localhost, and
  a module directory (--dest); `run(...)` runs the tool.
- `Stub`: the scripted peer (tests/peers/buildservice/stub.py) on a port.
- `overlay(target)`: a writable overlay on a system directory, removed
  when the context ends.
"""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "peers", "buildservice")
sys.path.insert(0, PEERS)

import certs as certmaker  # noqa: E402

TOOL = os.environ.get("KELVANE_SETUP", "kelvane-setup")
PYTHON = "/usr/bin/python3"
SERVICE_PORT = 443


def set_up_suite():
    """Loopback up and the certificates; returns the Certs."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return Certs()


def package_dir(out):
    """The package directory a run with --debug made (from its tar line)."""
    match = re.search(r"mkdir '(/tmp/kelvane-vmk\.\w+)'/tmp", out)
    return match.group(1) if match else None


class Certs:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="setup-certs.")
        certmaker.make(self.dir)

    def __getitem__(self, name):
        return os.path.join(self.dir, name)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Install:
    def __init__(self, certs, host="localhost", keys_ca=None):
        self.base = tempfile.mkdtemp(prefix="setup-base.")
        self.conf = os.path.join(self.base, "conf")
        self.dest = os.path.join(self.base, "modules")
        os.makedirs(os.path.join(self.conf, "server.allow"))
        settings = ("service.host=%s\nservice.credential=%s\nservice.ca=%s\n"
                    % (host, certs["client.pem"], certs["ca.pem"]))
        if keys_ca:
            settings += "keys.ca=%s\n" % keys_ca
        self.write("conf/setup.properties", settings)

    def path(self, name):
        return os.path.join(self.base, name)

    def write(self, name, text, mode=0o644):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("latin-1")

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def run(self, *args, stdin=None, base=True, timeout=120):
        """(status, stdout, stderr) of the tool with --dev-test-paths."""
        argv = [TOOL] + (["--dev-test-paths", self.base] if base else []) + list(args)
        p = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


class Stub:
    """The scripted peer; `requests()` gives its log records."""

    def __init__(self, script, port=SERVICE_PORT, tls=True, certs=None, cert="server",
                 client_ca=True):
        self.dir = tempfile.mkdtemp(prefix="setup-stub.")
        self.log = os.path.join(self.dir, "log.jsonl")
        script_path = os.path.join(self.dir, "script.json")
        with open(script_path, "w") as f:
            json.dump(script, f)
        argv = [PYTHON, os.path.join(PEERS, "stub.py"), "--port", str(port),
                "--script", script_path, "--log", self.log]
        if tls:
            argv += ["--cert", certs[cert + ".pem"], "--key", certs[cert + ".key"]]
            if client_ca:
                argv += ["--client-ca", certs["ca.pem"]]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line != b"ready\n":
            self.stop()
            raise RuntimeError("stub did not start")

    def requests(self, at_least=0, wait=20):
        """The log records, once there are at_least of them."""
        deadline = time.monotonic() + wait
        while True:
            records = []
            if os.path.exists(self.log):
                with open(self.log) as f:
                    records = [json.loads(line) for line in f if line.endswith("\n")]
            if len(records) >= at_least or time.monotonic() > deadline:
                return records
            time.sleep(0.01)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


@contextlib.contextmanager
def overlay(target):
    """target made writable for this test only (an overlay in this mount
    namespace); yields the target."""
    scratch = tempfile.mkdtemp(prefix="setup-overlay.")
    upper, work = os.path.join(scratch, "upper"), os.path.join(scratch, "work")
    os.mkdir(upper)
    os.mkdir(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target], check=True)
    try:
        yield target
    finally:
        # Lazily: this process may have mapped files from it meanwhile.
        subprocess.run(["umount", "-l", target], check=True)
        shutil.rmtree(scratch, ignore_errors=True)


def http_reply(status="200 OK", headers=(), body=""):
    head = "HTTP/1.1 %s\r\n" % status + "".join("%s\r\n" % h for h in headers)
    return head + "\r\n" + body


def attachment(name, body, length=None):
    """A 200 reply carrying body as the attachment name."""
    return http_reply(headers=["Content-Type: application/octet-stream",
                               "Content-Disposition: attachment; filename=%s" % name,
                               "Content-Length: %d" % (len(body) if length is None else length)],
                      body=body)
