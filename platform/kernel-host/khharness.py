"""The kernel host harness: an image served by the kernel host through FUSE,
a loop device on it, ext3 on the loop device, and a tear-down that always
runs.

Use it as a context manager (from a process in a private mount namespace):

    with KernelHost(host_binary, size_mb=128) as kh:
        kh.up(block_size=4096)       # host, loop device, mkfs.ext3, mount
        ... kh.mount, kh.loop, kh.dev, kh.socket, kh.golden ...

or from the command line, which makes the private mount namespace itself:

    khharness.py run --host BIN [--size-mb N] [--block-size N | --no-fs]
                     [--restore-disk-mb N] [--preload LIB] [--private-dev] -- COMMAND ...

A second disk (restore_mb, --restore-disk-mb) is served by the same host
with a loop device of its own and no file system: the target a restore
writes onto (kh.restore_loop, KH_RESTORE_LOOP).

The tear-down, on every exit (an exception, SIGTERM, SIGINT, SIGHUP),
in this order: thaw the file system, unmount it, detach the loop devices the
harness took (only when it still serves the harness's file), unmount FUSE,
stop the host.  A thaw or unmount that hangs behind a FUSE server that no
longer answers is released by aborting the FUSE connection (fusectl,
mounted in the work directory).  Loop devices are taken with
`losetup -f --show` and no other is touched.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

KH_CTL = 6
REQUEST = struct.Struct("<II6Q")
REPLY = struct.Struct("<qII")
PRIVATE_MARK = "KH_HARNESS_UNSHARED"
PRIVATE_NS = "KH_PRIVATE_NS"
SKIPPED = 77


def log(text):
    sys.stderr.write("khharness: %s\n" % text)
    sys.stderr.flush()


def in_private_mount_namespace():
    """True in a mount namespace of our own: one that differs from init's
    (or, where init's cannot be looked at, from our parent's), or the one a
    harness above us made and named in the environment."""
    mine = os.stat("/proc/self/ns/mnt").st_ino
    if os.environ.get(PRIVATE_NS) == str(mine):
        return True
    for pid in (1, os.getppid()):
        try:
            private = mine != os.stat("/proc/%d/ns/mnt" % pid).st_ino
        except OSError:
            continue
        if private:
            os.environ[PRIVATE_NS] = str(mine)
        return private
    return False


def control(socket_path, text, timeout=30):
    """One control request to the host; its text answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(timeout)
    try:
        s.connect(socket_path)
        data = text.encode()
        s.send(REQUEST.pack(KH_CTL, len(data), 0, 0, 0, 0, 0, 0) + data)
        reply = s.recv(1 << 16)
    finally:
        s.close()
    _, count, length = REPLY.unpack_from(reply)
    start = REPLY.size + 8 * count
    return reply[start:start + length].decode()


def run_quietly(argv, timeout):
    """Runs argv; (status, output).  A command that outlives timeout is left
    running (it may sit in an uninterruptible sleep) and answers None."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return None, ""
    return p.returncode, out.decode(errors="replace")


def mounted_at(path):
    """The mountinfo line of the mount at path, or None."""
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            if point == path:
                return line
    return None


def private_dev(workdir):
    """An overlay on /dev for this mount namespace, its changes kept in
    workdir: device nodes made there (the agent's /dev/quillan) stay out of
    the machine's /dev.  /dev/shm is a tmpfs of its own.  Device nodes the
    kernel adds to /dev afterwards may not show: take loop devices first."""
    if not in_private_mount_namespace():
        raise RuntimeError("an overlay on /dev needs a private mount namespace (unshare -m)")
    upper = os.path.join(workdir, "dev.upper")
    work = os.path.join(workdir, "dev.work")
    os.makedirs(upper, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    status, out = run_quietly(["mount", "-t", "overlay", "overlay", "-o",
                               "lowerdir=/dev,upperdir=%s,workdir=%s" % (upper, work), "/dev"], 30)
    if status != 0:
        raise RuntimeError("overlay on /dev failed: %s" % out)
    run_quietly(["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"], 30)
    return upper


def loop_backing_file(loop):
    name = os.path.basename(loop)
    try:
        with open("/sys/block/%s/loop/backing_file" % name) as f:
            return f.read().strip()
    except OSError:
        return None


class KernelHost:
    """One kernel host with one disk, in a work directory of its own."""

    def __init__(self, host, size_mb=128, disk=None, golden=True, workdir=None, arena_mb=1024, host_args=(),
                 restore_mb=None):
        self.host_binary = host
        self.host_args = list(host_args)
        self.size_mb = size_mb
        # A name of its own: a loop device still shows it once the FUSE
        # mount is gone ("/<name>"), and no other loop device has it.
        self.disk = disk or "khdisk-" + os.urandom(6).hex()
        self.arena_mb = arena_mb
        self.workdir = workdir or tempfile.mkdtemp(prefix="kernel-host.")
        self.fuse = os.path.join(self.workdir, "fuse")
        self.mount = os.path.join(self.workdir, "mnt")
        self.image = os.path.join(self.workdir, self.disk + ".img")
        self.golden_dir = os.path.join(self.workdir, "golden") if golden else None
        self.golden = os.path.join(self.golden_dir, self.disk + ".golden") if golden else None
        self.socket = os.path.join(self.workdir, "quillan.sock")
        self.pidfile = os.path.join(self.workdir, "kernel-host.pid")
        self.logfile = os.path.join(self.workdir, "kernel-host.log")
        self.fusectl = os.path.join(self.workdir, "fusectl")
        self.restore_mb = restore_mb
        self.restore_disk = "khrestore-" + os.urandom(6).hex() if restore_mb else None
        self.restore_image = os.path.join(self.workdir, self.restore_disk + ".img") if restore_mb else None
        self.proc = None
        self.loop = None
        self.dev = None
        self.restore_loop = None
        self.restore_dev = None
        self._pending_loop = None
        self.overlay = None
        self._old_handlers = {}

    # -- bringing it up --

    def __enter__(self):
        self._old_handlers = {s: signal.signal(s, self._on_signal) for s in (signal.SIGTERM, signal.SIGHUP)}
        return self

    def __exit__(self, *exc):
        try:
            self.teardown()
        finally:
            for s, h in self._old_handlers.items():
                signal.signal(s, h)
        return False

    @staticmethod
    def _on_signal(sig, frame):
        raise SystemExit(128 + sig)

    def start(self):
        """Starts the host with its disk in FUSE; returns when it serves."""
        if not in_private_mount_namespace():
            raise RuntimeError("the kernel host harness runs in a private mount namespace (unshare -m)")
        for d in (self.fuse, self.mount) + ((self.golden_dir,) if self.golden_dir else ()):
            os.makedirs(d, exist_ok=True)
        with open(self.image, "wb") as f:
            f.truncate(self.size_mb << 20)
        argv = [self.host_binary, "--socket", self.socket, "--pidfile", self.pidfile, "--owner", str(os.getpid()),
                "--fuse", self.fuse, "--disk", "%s=%s" % (self.disk, self.image), "--arena-mb", str(self.arena_mb)]
        if self.restore_disk:
            with open(self.restore_image, "wb") as f:
                f.truncate(self.restore_mb << 20)
            argv += ["--disk", "%s=%s" % (self.restore_disk, self.restore_image)]
        if self.golden_dir:
            argv += ["--golden", self.golden_dir]
        argv += self.host_args
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        with open(self.logfile, "ab") as logf:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf, env=env)
        end = time.monotonic() + 20
        while not os.path.exists(self.pidfile):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the kernel host did not start: %s" % self.host_log())
            time.sleep(0.02)

    def _attach(self, disk):
        """Takes a free loop device for a disk's file and tells the host its
        number: (loop, (major, minor))."""
        # Another process may take the same free device at the same moment: try again.
        for attempt in range(5):
            status, out = run_quietly(["losetup", "-f", "--show", "--direct-io=on",
                                       os.path.join(self.fuse, disk)], 60)
            if status == 0:
                break
            time.sleep(0.2 * (attempt + 1))
        if status != 0:
            raise RuntimeError("losetup failed: %s" % out)
        loop = out.strip()
        st = os.stat(loop)
        dev = (os.major(st.st_rdev), os.minor(st.st_rdev))
        answer = control(self.socket, "attach %s %d %d" % (disk, dev[0], dev[1]))
        if answer != "ok":
            # Ours all the same: the tear-down detaches it.
            self._pending_loop = loop
            raise RuntimeError("the host did not take the loop device: %s" % answer)
        return loop, dev

    def attach_loop(self):
        self.loop, self.dev = self._attach(self.disk)
        if self.restore_disk:
            self.restore_loop, self.restore_dev = self._attach(self.restore_disk)

    def make_fs(self, block_size, blocks=None):
        """ext3 on the disk, mounted; blocks (default: the whole disk) makes
        it smaller than its disk, to be grown later."""
        argv = ["mkfs.ext3", "-q", "-F", "-b", str(block_size),
                "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", self.loop]
        if blocks is not None:
            argv.append(str(blocks))
        status, out = run_quietly(argv, 120)
        if status != 0:
            raise RuntimeError("mkfs.ext3 failed: %s" % out)
        status, out = run_quietly(["mount", "-t", "ext3", self.loop, self.mount], 60)
        if status != 0:
            raise RuntimeError("mount failed: %s" % out)

    def up(self, block_size=4096):
        self.start()
        self.attach_loop()
        if block_size:
            self.make_fs(block_size)

    def private_dev(self):
        """An overlay on /dev for this mount namespace (see private_dev)."""
        private_dev(self.workdir)
        self.overlay = "/dev"

    def ctl(self, text):
        return control(self.socket, text)

    def host_log(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def env(self):
        """What a command run against this host needs to know."""
        e = {"KH_WORKDIR": self.workdir, "KH_SOCKET": self.socket, "QUILLAN_HOST_SOCKET": self.socket,
             "KH_MOUNT": self.mount, "KH_IMAGE": self.image, "KH_HOST_LOG": self.logfile,
             "KH_FUSE_FILE": os.path.join(self.fuse, self.disk)}
        if self.proc:
            e["KH_HOST_PID"] = str(self.proc.pid)
        if self.golden:
            e["KH_GOLDEN"] = self.golden
        if self.loop:
            e["KH_LOOP"] = self.loop
            e["KH_DEV"] = "%d:%d" % self.dev
        if self.restore_loop:
            e["KH_RESTORE_LOOP"] = self.restore_loop
            e["KH_RESTORE_IMAGE"] = self.restore_image
        return e

    # -- tearing it down --

    def abort_fuse(self):
        """The emergency exit: abort the FUSE connection, so that whatever
        waits on the host fails instead of hanging."""
        try:
            conn = os.minor(os.stat(self.fuse).st_dev)
        except OSError:
            return
        os.makedirs(self.fusectl, exist_ok=True)
        if not mounted_at(self.fusectl):
            run_quietly(["mount", "-t", "fusectl", "fusectl", self.fusectl], 10)
        try:
            with open(os.path.join(self.fusectl, str(conn), "abort"), "w") as f:
                f.write("1")
            log("aborted FUSE connection %d" % conn)
        except OSError:
            pass

    def _step(self, argv, what, timeout=20):
        """A tear-down step; a hung one gets the FUSE abort and one more try."""
        status, out = run_quietly(argv, timeout)
        if status is None:
            log("%s hangs: aborting FUSE" % what)
            self.abort_fuse()
            status, out = run_quietly(argv, timeout)
        return status, out

    def thaw(self):
        if mounted_at(self.mount):
            self._step(["fsfreeze", "-u", self.mount], "thaw")

    def teardown(self):
        """Every step, whatever failed before."""
        steps = [self.thaw, self._unmount_fs, self._detach_loop, self._unmount_fuse, self.stop_host,
                 self._unmount_rest, self._remove_workdir]
        for step in steps:
            try:
                step()
            except Exception as e:  # noqa: BLE001 -- the next steps must run
                log("tear-down step %s failed: %s" % (step.__name__, e))

    def _unmount_fs(self):
        if mounted_at(self.mount):
            status, out = self._step(["umount", self.mount], "unmount")
            if status != 0 and mounted_at(self.mount):
                self._step(["umount", "-l", self.mount], "lazy unmount")

    def owns_loop(self, loop, disk=None):
        """Whether loop serves this harness's disk file (also once FUSE is unmounted)."""
        disk = disk or self.disk
        backing = loop_backing_file(loop)
        mine = os.path.join(self.fuse, disk)
        return backing is not None and (os.path.realpath(backing) == os.path.realpath(mine) or
                                        backing == "/" + disk)

    def _detach_loop(self):
        pending = self._pending_loop
        for loop, disk in ((self.loop, self.disk), (self.restore_loop, self.restore_disk), (pending, None)):
            for d in ((disk,) if disk else (self.disk, self.restore_disk)):
                if loop and d and self.owns_loop(loop, d):
                    self._step(["losetup", "-d", loop], "loop detach")
                    break
        self.loop = None
        self.restore_loop = None
        self._pending_loop = None

    def _unmount_fuse(self):
        if mounted_at(self.fuse):
            status, _ = self._step(["fusermount3", "-u", "-z", self.fuse], "FUSE unmount")
            if mounted_at(self.fuse):
                self._step(["umount", "-l", self.fuse], "FUSE lazy unmount")

    def stop_host(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            log("the host does not stop: killing it")
            self.proc.kill()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                log("the host does not die")

    def _unmount_rest(self):
        for point in (self.fusectl, "/dev/shm" if self.overlay else None, self.overlay):
            if point and mounted_at(point):
                run_quietly(["umount", "-l", point], 10)
        self.overlay = None

    def _remove_workdir(self):
        # Never while anything is still mounted below it.
        prefix = os.path.realpath(self.workdir) + "/"
        with open("/proc/self/mountinfo") as f:
            if any(line.split()[4].startswith(prefix) for line in f):
                log("%s still has mounts: left in place" % self.workdir)
                return
        shutil.rmtree(self.workdir, ignore_errors=True)


def main(argv):
    ap = argparse.ArgumentParser(prog="khharness.py")
    sub = ap.add_subparsers(dest="cmd", required=True)
    run = sub.add_parser("run", help="run a command against a host with ext3 on its disk")
    run.add_argument("--host", required=True)
    run.add_argument("--size-mb", type=int, default=128)
    run.add_argument("--block-size", type=int, default=4096)
    run.add_argument("--no-fs", action="store_true", help="no mkfs and mount")
    run.add_argument("--restore-disk-mb", type=int, help="a second disk of this size, no file system")
    run.add_argument("--preload", help="the routing client, preloaded into the command")
    run.add_argument("--private-dev", action="store_true", help="an overlay on /dev for the command")
    run.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command")
    missing = [what for what, ok in (("root", os.geteuid() == 0), ("/dev/fuse", os.path.exists("/dev/fuse")),
                                     ("/dev/loop-control", os.path.exists("/dev/loop-control"))) if not ok]
    if missing:
        log("skipped: needs %s" % ", ".join(missing))
        return SKIPPED
    if not in_private_mount_namespace():
        if os.environ.get(PRIVATE_MARK):
            log("unshare gave no private mount namespace")
            return 1
        env = dict(os.environ)
        env[PRIVATE_MARK] = "1"
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + argv, env)
    with KernelHost(args.host, size_mb=args.size_mb, restore_mb=args.restore_disk_mb) as kh:
        try:
            kh.up(None if args.no_fs else args.block_size)
            if args.private_dev:
                kh.private_dev()
        except Exception as e:  # noqa: BLE001
            log("setting up failed: %s\n%s" % (e, kh.host_log()))
            return 1
        env = dict(os.environ)
        env.update(kh.env())
        if args.preload:
            env["LD_PRELOAD"] = args.preload
        try:
            child = subprocess.Popen(command, env=env)
        except OSError as e:
            log("cannot run %s: %s" % (command[0], e))
            return 127
        try:
            status = child.wait()
        finally:
            # A signal to the harness ends the command before the tear-down.
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        if status != 0:
            log("the command failed (%d); the host's log:\n%s" % (status, kh.host_log()[-20000:]))
        return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
