"""A real Linux 2.6 kernel under QEMU (TCG) for a test: the guest boots
from an initramfs made here (the kernel folder's static BusyBox, an init
script, the files a test puts in), with image files on the host as its
IDE disks and QEMU's user network forwarding a free port of 127.0.0.1 to
the guest's port 1167.

The test drives the guest through a second serial port (ttyS1, a Unix
socket on the host): it sends one shell command a line, "<id> <length>
<command>" (a line that lost bytes is refused with "@@BAD", and sent
again),
and the guest's init runs it with `sh -c` and answers with its output
followed by "@@END <id> <status>".  The console (ttyS0) carries the
kernel's messages; it is kept in console.log in the guest's directory.

The kernel reboots a second after a panic (panic=1: these releases do
not take panic=-1 for "at once") and QEMU ends then (-no-reboot).

Every wait is bounded.  A guest that does not boot, does not answer or
ends is a GuestError whose message holds the console's last lines.  QEMU
is killed on every way out (close(), the with block's end, the process's
exit).
"""

import atexit
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import kernels

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_FILES = os.path.join(HERE, "guest")
QEMU = "qemu-system-x86_64"

# What a clean kernel never prints on its console.
BAD_MARKERS = ("Oops", "BUG", "WARNING", "Call Trace", "badness", "Badness", "Kernel panic", "general protection",
               "Unable to handle kernel")

SENTINEL = 0xA5

_running = []


def _kill_all():
    for g in list(_running):
        g.kill()


atexit.register(_kill_all)


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In QEMU before it starts: killed when the test's process dies, so
    that no guest outlives a test killed by its time-out."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _on_term(signum, frame):
    _kill_all()
    raise SystemExit(128 + signum)


class GuestError(Exception):
    pass


class Garbled(Exception):
    """The guest got a command line that lost bytes, and did not run it."""


def qemu_present():
    return shutil.which(QEMU) is not None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_ext3(path, size_mb, block_size=4096, content=None):
    """An image of ext3; content: a directory whose files it holds."""
    with open(path, "wb") as f:
        f.truncate(size_mb << 20)
    extra = ["-d", content] if content else []
    subprocess.run(["mke2fs", "-F", "-q", "-t", "ext3", "-b", str(block_size)] + extra + [path], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


def make_filled(path, size_mb, byte):
    chunk = bytes([byte]) * (1 << 20)
    with open(path, "wb") as f:
        for _ in range(size_mb):
            f.write(chunk)


def make_initramfs(release, staging, out, files):
    """A gzip'd newc cpio of BusyBox (with a link per applet), the init
    script and files ({guest path: host path, a file or a tree}, modes
    kept, every file root's)."""
    shutil.rmtree(staging, ignore_errors=True)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "var/log", "var/run", "var/lock",
              "etc", "mnt", "root"):
        os.makedirs(os.path.join(staging, d), exist_ok=True)
    busybox = os.path.join(kernels.folder(release), "busybox")
    shutil.copy(busybox, os.path.join(staging, "bin", "busybox"))
    applets = subprocess.run([busybox, "--list"], capture_output=True, text=True, check=True).stdout.split()
    for a in applets:
        link = os.path.join(staging, "bin", a)
        if not os.path.exists(link):
            os.symlink("busybox", link)
    shutil.copy(os.path.join(GUEST_FILES, "init"), os.path.join(staging, "init"))
    os.chmod(os.path.join(staging, "init"), 0o755)
    shutil.copy(os.path.join(GUEST_FILES, "running"), os.path.join(staging, "bin", "running"))
    with open(os.path.join(staging, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n")
    with open(os.path.join(staging, "etc", "group"), "w") as f:
        f.write("root:x:0:\nnogroup:x:65534:\n")
    # Trees first (a whole install), then the files put over them.
    for guest_path, host_path in sorted(files.items(), key=lambda kv: not os.path.isdir(kv[1])):
        dest = os.path.join(staging, guest_path.lstrip("/"))
        if os.path.isdir(host_path):
            shutil.copytree(host_path, dest, symlinks=True, dirs_exist_ok=True)
            continue
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if os.path.lexists(dest):
            os.unlink(dest)
        shutil.copy(host_path, dest)
    names = subprocess.run(["find", "."], cwd=staging, capture_output=True, check=True).stdout
    with open(out, "wb") as f:
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=staging,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=f)
        cpio.stdout.close()
        cpio.communicate(names, timeout=120)
        gz.wait(timeout=120)
    if cpio.returncode != 0 or gz.returncode != 0:
        raise GuestError("the initramfs could not be made")


class Guest:
    """One kernel under QEMU.  disks: [(name, path)] for hda, hdb, hdc...
    files: {guest path: host path} put into the initramfs."""

    BOOT_TIMEOUT = 180

    def __init__(self, release, workdir, disks=(), files=None, memory_mb=512, smp=1, forward=True, append=""):
        self.release = release
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.disks = list(disks)
        self.files = dict(files or {})
        self.memory_mb = memory_mb
        self.smp = smp
        self.append = append
        self.port = free_port() if forward else None
        self.console_path = os.path.join(workdir, "console.log")
        self.proc = None
        self._lines = []
        self._cond = threading.Condition()
        self._ctl = None
        self._ctl_buf = b""
        self._serial = 0
        self.garbled = 0
        self._reader = None
        self.boot_seconds = None

    # -- start and end --

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.kill()
            raise
        return self

    def __exit__(self, *exc):
        self.kill()

    def start(self):
        if not qemu_present():
            raise GuestError("%s is not installed (Debian: qemu-system-x86; scripts/install-deps installs it): "
                             "the real-kernel tests cannot run" % QEMU)
        kfolder = kernels.folder(self.release)
        initrd = os.path.join(self.workdir, "initramfs.gz")
        make_initramfs(self.release, os.path.join(self.workdir, "initramfs"), initrd, self.files)
        # The port is free when chosen, not held: another test may take it
        # before QEMU binds it, and QEMU then ends at once; a new one is
        # chosen then.
        for attempt in range(3):
            started = time.monotonic()
            try:
                if not self._launch(kfolder, initrd):
                    raise self.failure("QEMU did not open the control port")
                self._ctl.settimeout(1.0)
                self._wait_ctl("@@READY", self.BOOT_TIMEOUT, "the guest did not boot to its init")
                break
            except GuestError:
                tail = self.console_tail()
                if (not self.port or attempt == 2 or self.proc.poll() is None or
                        ("hostfwd" not in tail and "forwarding" not in tail)):
                    raise
            self.kill()
            self.port = free_port()
            self._lines = []
            self._ctl_buf = b""
        self.boot_seconds = time.monotonic() - started

    def _launch(self, kfolder, initrd):
        """Starts QEMU and takes its control connection; False when QEMU
        ended before it connected."""
        sock = os.path.join(self.workdir, "ctl.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(sock)
        listener.listen(1)
        cmd = [QEMU, "-nographic", "-no-reboot", "-monitor", "none", "-m", str(self.memory_mb),
               "-smp", str(self.smp), "-kernel", os.path.join(kfolder, "bzImage"), "-initrd", initrd,
               # noapic: the timer stays on the 8259, as the I/O APIC's
               # timer check of these kernels fails on a busy host ("IO-APIC
               # + timer doesn't work!", a panic at boot seen on 2.6.9).
               # nmi_watchdog=0: no NMI watchdog, whose check at boot hung a
               # two-CPU 2.6.18 guest once after "NMI appears to be stuck".
               "-append", ("nohpet noapic nmi_watchdog=0 console=ttyS0 panic=1 " + self.append).strip(),
               "-serial", "stdio", "-chardev", "socket,id=ctl,path=%s" % sock, "-serial", "chardev:ctl"]
        for i, (_, path) in enumerate(self.disks):
            cmd += ["-drive", "file=%s,format=raw,if=ide,index=%d,cache=writeback" % (path, i)]
        if self.port:
            cmd += ["-netdev", "user,id=n,hostfwd=tcp:127.0.0.1:%d-:1167" % self.port,
                    "-device", "e1000,netdev=n,romfile="]
        else:
            cmd += ["-net", "none"]
        cmd += kernels.qemu_args(self.release)
        self.console = open(self.console_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=_die_with_parent)
        _running.append(self)
        if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
            signal.signal(signal.SIGTERM, _on_term)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        listener.settimeout(1.0)
        end = time.monotonic() + 30
        try:
            while True:
                try:
                    self._ctl, _ = listener.accept()
                    return True
                except socket.timeout:
                    if self.proc.poll() is not None:
                        self._reader.join(5)
                        return False
                    if time.monotonic() > end:
                        raise self.failure("QEMU did not open the control port")
        finally:
            listener.close()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc is not None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None
        if self._ctl is not None:
            self._ctl.close()
            self._ctl = None
        if getattr(self, "console", None) is not None and not self.console.closed:
            self.console.close()
        if self in _running:
            _running.remove(self)

    def poweroff(self, timeout=60):
        """Syncs and powers the guest off; waits for QEMU's end (killed
        after timeout).  The disk images then hold all the guest wrote."""
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            self.run("sync; umount -a -r 2>/dev/null; sync", timeout=timeout)
            self._send(b"0 11 poweroff -f\n")
        except GuestError:
            pass
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        self.kill()

    # -- the console --

    def _read_console(self):
        pending = b""
        while True:
            data = self.proc.stdout.read1(65536) if hasattr(self.proc.stdout, "read1") else self.proc.stdout.read(1)
            if not data:
                break
            self.console.write(data)
            self.console.flush()
            pending += data
            *done, pending = pending.split(b"\n")
            with self._cond:
                self._lines.extend(line.decode("utf-8", "replace").rstrip("\r") for line in done)
                self._cond.notify_all()
        with self._cond:
            if pending:
                self._lines.append(pending.decode("utf-8", "replace"))
            self._cond.notify_all()

    def console_lines(self):
        with self._cond:
            return list(self._lines)

    def console_tail(self, n=40):
        return "\n".join(self.console_lines()[-n:])

    def wait_console(self, text, timeout=30, since=0):
        """The first console line from since on that holds text, waited
        for up to timeout seconds (the console runs behind the control
        port); a GuestError when none came."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[since:]:
                    if text in line:
                        return line
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    break
                self._cond.wait(min(left, 1.0))
        raise self.failure("no console line holding %r within %d s" % (text, timeout))

    def panicked(self):
        with self._cond:
            return any("Kernel panic" in line for line in self._lines[-60:])

    def bad_console_lines(self, since=0):
        """Console lines that a clean kernel never prints."""
        return [line for line in self.console_lines()[since:] if any(m in line for m in BAD_MARKERS)]

    def failure(self, what):
        state = "running" if self.proc and self.proc.poll() is None else "ended (%s)" % (
            self.proc.returncode if self.proc else "not started")
        return GuestError("%s: %s (QEMU %s; console kept in %s); the console's last lines:\n%s"
                          % (self.release, what, state, self.console_path, self.console_tail()))

    # -- the control port --

    def _send(self, data):
        try:
            self._ctl.sendall(data)
        except OSError as e:
            raise self.failure("the control port failed: %s" % e)

    def _wait_ctl(self, marker, timeout, what):
        """Reads the control port up to a line starting with marker; the
        bytes before that line and the line."""
        end = time.monotonic() + timeout
        want = marker.encode()
        while True:
            bad = self._ctl_buf.find(b"\n@@BAD\n")
            at = self._ctl_buf.find(b"\n" + want)
            if bad >= 0 and (at < 0 or bad < at):
                self._ctl_buf = self._ctl_buf[bad + len(b"\n@@BAD\n"):]
                raise Garbled()
            if at >= 0:
                nl = self._ctl_buf.find(b"\n", at + 1)
                if nl >= 0:
                    before = self._ctl_buf[:at]
                    line = self._ctl_buf[at + 1:nl]
                    self._ctl_buf = self._ctl_buf[nl + 1:]
                    return before, line.decode("utf-8", "replace")
            if time.monotonic() > end:
                raise self.failure("%s within %d s" % (what, timeout))
            if self.proc.poll() is not None:
                raise self.failure(what + ": QEMU ended")
            if self.panicked():
                # 2.6.9 does not come back from its reboot after a panic.
                raise self.failure(what + ": the kernel panicked")
            try:
                data = self._ctl.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise self.failure("%s: the control port failed: %s" % (what, e))
            if not data:
                raise self.failure(what + ": the control port closed")
            self._ctl_buf += data

    def run(self, command, timeout=60):
        """Runs command (one line) in the guest with sh -c; (status, output).
        A line the guest got garbled (the serial line of a slow guest can
        lose bytes) was not run: it is sent again, a few times at most."""
        if "\n" in command:
            raise ValueError("one line a command")
        data = command.encode()
        for _ in range(5):
            self._serial += 1
            tag = "@@END %d " % self._serial
            self._send(b"%d %d %s\n" % (self._serial, len(data), data))
            try:
                before, line = self._wait_ctl(tag, timeout, "the guest did not finish `%s`" % command[:200])
            except Garbled:
                self.garbled += 1
                continue
            return int(line.split()[2]), before.decode("utf-8", "replace")
        raise self.failure("the guest got `%s` garbled five times" % command[:200])

    def check(self, command, timeout=60):
        """Runs command; its output, or a GuestError when it fails."""
        rc, out = self.run(command, timeout)
        if rc != 0:
            raise self.failure("`%s` failed (%d):\n%s" % (command[:300], rc, out[-3000:]))
        return out
