"""A real vornad daemon for a test: its directories, configuration and keys
in a private temporary directory, a free port on loopback, and a clean end
whatever happens.

The test process makes itself a child subreaper, so the detached daemon,
its connection processes and their children all stay its descendants: it
can wait for the daemon's exit status and kill whatever is left.

In normal mode the daemon is the real program with the routing client
preloaded: its driver is the kernel host, which it loads through the
pickmodule stand-in in its modules directory, and it makes /dev/quillan in
an overlay on /dev that only this test process's mount namespace sees
(the suites run under unshare -m).

With VORNAD_LAUNCHER set (the old-kernel launcher and its options), every
program the fixture starts runs under it.
"""

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "kernel-host"))

from backupserver import keys  # noqa: E402
from backupserver.session import Session  # noqa: E402
import khharness  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


def become_subreaper():
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def vornad_binary():
    return os.environ["VORNAD"]


def launcher():
    """The command put before each program the fixture starts: VORNAD_LAUNCHER
    split at spaces (the old-kernel launcher and its options), or nothing."""
    return os.environ.get("VORNAD_LAUNCHER", "").split()


def testdriver_binary():
    return os.environ["VORNAD_TESTDRIVER"]


_private_dev = []


def ensure_private_dev():
    """The overlay on /dev, once per test process; undone at its exit."""
    if _private_dev:
        return _private_dev[0]
    workdir = tempfile.mkdtemp(prefix="vornad-dev.")
    upper = khharness.private_dev(workdir)
    _private_dev.append(upper)

    def undo():
        for point in ("/dev/shm", "/dev"):
            khharness.run_quietly(["umount", "-l", point], 10)
        shutil.rmtree(workdir, ignore_errors=True)
    atexit.register(undo)
    return upper


class Syslog:
    """The machine's syslog as the daemons of this test process see it: a
    datagram socket at /dev/log in the private /dev (ensure_private_dev),
    whose lines a thread collects.  Open it before starting a daemon: a
    daemon connects once, at start, and its confined children keep that
    connection.  Where the machine has a syslog of its own, this one
    stands in front of it for this process's daemons alone."""

    PATH = "/dev/log"
    _HEAD = re.compile(r"<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d [^:\s]+: ")

    def __init__(self):
        ensure_private_dev()
        if os.path.lexists(self.PATH):
            os.unlink(self.PATH)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.PATH)
        os.chmod(self.PATH, 0o666)
        self._lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if self._closed:
                return
            # "<pri>Mmm dd hh:mm:ss ident: text", or "ident[pid]: text"
            line = data.decode("utf-8", "replace")
            m = self._HEAD.match(line)
            with self._cond:
                self._lines.append(line[m.end():] if m else line)
                self._cond.notify_all()

    def mark(self):
        """Where the lines to come start (for since)."""
        with self._cond:
            return len(self._lines)

    def lines(self, since=0):
        with self._cond:
            return self._lines[since:]

    def wait_for(self, text, timeout, since=0):
        """The first line from since on holding text, waiting up to timeout
        seconds for it; None when none came."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for t in self._lines[since:]:
                    if text in t:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def close(self):
        self._closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5)
        try:
            os.unlink(self.PATH)
        except OSError:
            pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# -- processes, by /proc --

def _stat(pid):
    """The fields of /proc/<pid>/stat after the command's name (the state
    first), or None once pid is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def parent_of(pid):
    """pid's parent (a zombie keeps it), or None once pid is gone."""
    fields = _stat(pid)
    return int(fields[1]) if fields else None


def state_of(pid):
    """pid's state letter ("R", "S", "Z" ...), None once gone."""
    fields = _stat(pid)
    return fields[0] if fields else None


def start_time(pid):
    """When pid started (in clock ticks since boot), None once gone: it
    tells a process from a later one that got the same pid."""
    fields = _stat(pid)
    return int(fields[19]) if fields else None


def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and parent_of(int(name)) == pid:
            out.append(int(name))
    return sorted(out)


def descendants_of(pid):
    out = []
    for c in children_of(pid):
        out.append(c)
        out.extend(descendants_of(c))
    return out


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().rstrip(b"\0").decode("utf-8", "replace")
    except OSError:
        return ""


def status_field(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split(":", 1)[1].split()
    return []


def alive(pid):
    return state_of(pid) not in ("Z", None)


def read_file(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def wait_until(cond, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def reap_children():
    """Reaps every ended child of the test process."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def exit_status(pid, timeout=60.0):
    """Waits at most timeout seconds for the test process's child pid to
    end: its exit status (a signal's as its negative)."""
    end = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= end:
            raise RuntimeError("process %d did not end within %g s" % (pid, timeout))
        time.sleep(0.02)


def kill_and_reap(pick, timeout=30.0):
    """SIGKILLs the descendants of the test process that pick(pid) takes,
    and those it takes while they go, and reaps the ended children of the
    test process until none of them is left.  A killed process whose parent
    was killed too comes to the test process, the subreaper, and is reaped
    here.  Raises RuntimeError naming those still there after timeout
    seconds; else returns the pids killed."""
    me = os.getpid()
    killed = set()  # (pid, start time): a later process may get the pid
    end = time.monotonic() + timeout
    while True:
        for pid in reversed(descendants_of(me)):
            start = start_time(pid)
            if start is None or (pid, start) in killed or not pick(pid):
                continue
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            killed.add((pid, start))
        reap_children()
        left = sorted(pid for pid, start in killed if start_time(pid) == start)
        if not left:
            return sorted(pid for pid, _ in killed)
        if time.monotonic() >= end:
            raise RuntimeError("killed and still there after %g s: %s" % (
                timeout, ", ".join("%d (%s, parent %s)" % (p, state_of(p), parent_of(p)) for p in left)))
        time.sleep(0.02)


def memory_holds(pid, needle):
    """True when needle lies anywhere in pid's private writable memory."""
    found = False
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            addrs, perms = line.split()[:2]
            if not perms.startswith("rw"):
                continue
            start, end = (int(x, 16) for x in addrs.split("-"))
            try:
                mem.seek(start)
                if needle in mem.read(end - start):
                    found = True
                    break
            except OSError:
                continue
    return found


class Agent:
    """One daemon: make() its files, start() it, and cleanup() always."""

    def __init__(self, binary=None, maxclients=4, timeout=20, ipauthentication=False, extra_config="",
                 login_grace_time=None, max_unauth_per_address=None):
        self.binary = binary or testdriver_binary()
        self.root = tempfile.mkdtemp(prefix="vornad-system.")
        os.chmod(self.root, 0o755)
        self.conf = os.path.join(self.root, "conf")
        self.cache = os.path.join(self.root, "cache")
        self.db = os.path.join(self.root, "db")
        self.allow = os.path.join(self.conf, "server.allow")
        self.server_allow = os.path.join(self.db, "backup.allow")
        for d in (self.conf, self.cache, self.db, self.allow, os.path.join(self.root, "lib"),
                  os.path.join(self.root, "modules")):
            os.makedirs(d, 0o755, exist_ok=True)
            os.chmod(d, 0o755)
        self.pidfile = os.path.join(self.root, "vornad.pid")
        self.lockfile = os.path.join(self.root, "vornad.lock")
        self.port = free_port()
        self.timeout = timeout
        self.config = os.path.join(self.root, "vornad.conf")
        # Tests of other things are not bound by how many connections of
        # loopback may be unauthenticated at once (the table size bounds them).
        self.login_grace_time = login_grace_time
        self.max_unauth_per_address = max_unauth_per_address or maxclients
        self.write_config(maxclients=maxclients, timeout=timeout, ipauthentication=ipauthentication,
                          extra=extra_config)
        self.pid = None
        self.status = None
        self.host_dir = os.path.join(self.root, "host")
        os.makedirs(self.host_dir, 0o700, exist_ok=True)

    def write_config(self, maxclients=4, timeout=20, ipauthentication=False, extra="", listenaddress="127.0.0.1"):
        lines = [
            "confdir %s" % self.conf,
            "cachedir %s" % self.cache,
            "dbdir %s" % self.db,
            "libdir %s" % os.path.join(self.root, "lib"),
            "modulesdir %s" % os.path.join(self.root, "modules"),
            "pidfile %s" % self.pidfile,
            "lockfile %s" % self.lockfile,
            "port %d" % self.port,
            "listenaddress %s" % listenaddress,
            "timeout %d" % timeout,
            "maxclients %d" % maxclients,
            "ipauthentication %s" % ("yes" if ipauthentication else "no"),
            "maxunauthperaddress %d" % self.max_unauth_per_address,
        ]
        if self.login_grace_time is not None:
            lines.append("logingracetime %d" % self.login_grace_time)
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)

    def allow_key(self, name, server_key, directory=None):
        with open(os.path.join(directory or self.allow, name), "wb") as f:
            f.write(keys.public_pem(server_key))

    def run(self, *args, env=None, user=None, timeout=60, binary=None, pass_fds=()):
        """Runs the binary in the foreground (with a loaded driver of version
        3.1 unless env says otherwise), with the descriptors pass_fds open
        besides the standard three; its CompletedProcess."""
        e = dict(os.environ)
        e.update(self.driver_env() if env is None else env)
        pre = None
        if user is not None:
            def pre():
                os.setgid(user)
                os.setuid(user)
        return subprocess.run(launcher() + [binary or self.binary] + list(args), capture_output=True, text=True,
                              env=e, preexec_fn=pre, timeout=timeout, pass_fds=pass_fds)

    def run_detached(self, *args, **kw):
        """Runs the binary as run does, for a start that detaches: its
        CompletedProcess and the pid of the daemon it left, the one new
        child of the test process (alive, or ended and not reaped yet).
        Wait for that pid alone (exit_status): the test process may have
        other children, ended ones among them."""
        become_subreaper()
        me = os.getpid()
        before = set(children_of(me))
        r = self.run(*args, **kw)
        new = sorted(set(children_of(me)) - before)
        if len(new) != 1:
            raise AssertionError("the run left %d new children of the test process, not one: %s\n%s%s"
                                 % (len(new), new, r.stdout, r.stderr))
        return r, new[0]

    def host_env(self):
        """Normal mode: the kernel host is the driver, loaded by pickmodule
        from the modules directory and reached through the routing client."""
        loader = os.path.join(self.root, "modules", "pickmodule")
        if not os.path.exists(loader):
            shutil.copy(os.environ["PICKMODULE"], loader)
            os.chmod(loader, 0o755)
        return {"LD_PRELOAD": os.environ["KHROUTE"], "QUILLAN_HOST_SOCKET": os.path.join(self.host_dir, "quillan.sock"),
                "KERNEL_HOST": os.environ["KERNEL_HOST"], "KERNEL_HOST_DIR": self.host_dir,
                "KERNEL_HOST_OWNER": str(os.getpid())}

    def host_pid(self):
        """The kernel host's pid while it runs, else None."""
        try:
            pid = int(read_file(os.path.join(self.host_dir, "kernel-host.pid")))
        except (OSError, ValueError):
            return None
        return pid if alive(pid) else None

    def stop_host(self):
        pid = self.host_pid()
        if pid is None:
            return
        os.kill(pid, signal.SIGTERM)
        if not wait_until(lambda: not alive(pid), 10):
            os.kill(pid, signal.SIGKILL)
        reap_children()

    def driver_env(self, loaded=True, answers="3.1"):
        """What vornad_testdriver's driver looks like: a modules list with or
        without the module, a device node path, and what it answers."""
        modules = os.path.join(self.root, "modules.list")
        with open(modules, "w") as f:
            f.write("ext4 1 0 - Live 0x0\n" + ("quillan 61440 0 - Live 0x0\n" if loaded else ""))
        return {"VORNAD_TEST_MODULES": modules, "VORNAD_TEST_DEVICE": os.path.join(self.root, "quillan"),
                "VORNAD_TEST_DRIVER": answers}

    def install_loader(self):
        """A loader program that lists the module, as loading it would."""
        path = os.path.join(self.root, "modules", "pickmodule")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = --load ] && echo 'quillan 61440 0 - Live 0x0' >> '%s'\n"
                    % os.path.join(self.root, "modules.list"))
        os.chmod(path, 0o755)

    def start(self, *args, loaded=True, answers=None, pass_fds=(), extra_env=None):
        """Starts the daemon; returns once it listens (pid file written).
        Normal mode runs the real program with the kernel host as its driver;
        recovery mode (-r), a driver that answers another version (answers)
        or one not loaded yet use the binary with the driver's stand-in.
        pass_fds: descriptors the daemon is started with besides 0 to 2;
        extra_env: more environment for it."""
        become_subreaper()
        if "-r" in args or answers is not None or not loaded:
            env = self.driver_env(loaded, answers or "3.1")
            env.update(extra_env or {})
            r = self.run(*args, self.config, env=env, pass_fds=pass_fds)
        else:
            ensure_private_dev()
            env = self.host_env()
            more = dict(extra_env or {})
            if "LD_PRELOAD" in more:
                more["LD_PRELOAD"] = env["LD_PRELOAD"] + " " + more["LD_PRELOAD"]
            env.update(more)
            r = self.run(*args, self.config, env=env, binary=vornad_binary(), pass_fds=pass_fds)
        self.start_output = r.stdout
        if r.returncode != 0:
            raise RuntimeError("vornad start failed (%d): %s %s" % (r.returncode, r.stdout, r.stderr))
        if not wait_until(lambda: os.path.exists(self.pidfile) and read_file(self.pidfile).endswith("\n")):
            raise RuntimeError("vornad wrote no pid file")
        self.pid = int(read_file(self.pidfile))
        return self.pid

    def agent_private_key(self):
        with open(os.path.join(self.conf, "rsa.key"), "rb") as f:
            return keys.load_private_pem(f.read())

    def connection_processes(self):
        return [p for p in children_of(self.pid) if alive(p)]

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Signals the daemon and waits for it; its exit status."""
        os.kill(self.pid, sig)
        try:
            self.status = exit_status(self.pid, timeout)
        except RuntimeError:
            raise RuntimeError("vornad did not end after signal %d" % sig) from None
        return self.status

    def cleanup(self):
        """Kills what is left of the daemon's tree, stops the kernel host,
        kills the test process's other children, reaps all it killed and
        removes the files."""
        me = os.getpid()
        try:
            # The daemon first, so that nothing holds the host's devices when it stops.
            kill_and_reap(lambda pid: "vornad" in cmdline(pid))
        finally:
            try:
                self.stop_host()
                kill_and_reap(lambda pid: "vornad" in cmdline(pid) or parent_of(pid) == me)
            finally:
                shutil.rmtree(self.root, ignore_errors=True)


class AgentTest(unittest.TestCase):
    """One daemon for the test class; every test makes its own connections.

    A class says how its daemon runs: `allowed` (key file name -> key in
    the installed allowed-server directory), `server_key` (the key a session
    uses unless told otherwise), `start_args` (("-r",) for recovery mode,
    with `recovery_binary` set to run the program itself), `pass_fds` (more
    descriptors the daemon is started with), `ipauthentication`,
    `timeout` and `extra_config` (more configuration lines).
    """

    allowed = {}
    server_key = None
    start_args = ()
    pass_fds = ()
    recovery_binary = False
    ipauthentication = False
    timeout = 20
    extra_config = ""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        binary = vornad_binary() if cls.recovery_binary else None
        cls.agent = Agent(binary=binary, maxclients=8, timeout=cls.timeout, ipauthentication=cls.ipauthentication,
                          extra_config=cls.extra_config)
        try:
            cls.prepare_agent()
            for name, key in cls.allowed.items():
                cls.agent.allow_key(name, key)
            cls.agent.start(*cls.start_args, pass_fds=cls.pass_fds)
        except Exception:
            cls.agent.cleanup()
            raise

    @classmethod
    def prepare_agent(cls):
        """What a class puts in place before its daemon starts."""

    @classmethod
    def configure(cls, extra):
        """The class's configuration with more lines (from prepare_agent,
        which knows the daemon's directories)."""
        cls.agent.write_config(maxclients=8, timeout=cls.timeout, ipauthentication=cls.ipauthentication,
                               extra=cls.extra_config + extra)

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()

    def session(self, key=None, **kw):
        s = Session(self.agent.port, key or self.server_key, **kw)
        self.addCleanup(s.close)
        return s
