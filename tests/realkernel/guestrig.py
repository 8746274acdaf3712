"""A machine to back up in a real 2.6 kernel: a Guest (qemu.py) whose
first IDE disk (hda) holds ext3 made on the host, mounted in the guest at
/mnt/data; the second (hdb) the restore disk, filled with a sentinel; the
third (hdc) the stamping writer's log.  The guest is installed as the
README's "Installing on a 2.6 server" says, with its own commands
(readmeinstall.py): the static tree unpacked at the root, quillan.ko
built against the kernel and put into the modules directory, the README's
loader, the test backup server's key as the allowed server of address
10.0.2.2 (where QEMU's user network shows the host's connections from).
The agent starts in normal mode with the README's command: it finds no
driver, loads it through the loader, and serves the test backup server on
the forwarded port.

Backups, restores and their checks here are independent of the driver:
a backup's image is judged against the writer's log, a restore against
the image the server sent and the sentinel, and every image by the
host's e2fsck -fn.
"""

import base64
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(CHECKOUT, "tests", "peers"))

import kernels  # noqa: E402
import qemu  # noqa: E402
import readmeinstall  # noqa: E402
import stamps  # noqa: E402
from qemu import GuestError  # noqa: E402
from backupserver import backup, codes, keys, restorestream  # noqa: E402
from backupserver.session import Session  # noqa: E402

MODULESDIR = "/lib/modules/vornad"
CONFIG = "/etc/vornad/agent_config"
PIDFILE = "/var/run/vornad.pid"
SYSLOG = "/var/log/messages"
MOUNT = "/mnt/data"
STAMPS = MOUNT + "/stamps"
DATA_DISK, RESTORE_DISK, LOG_DISK = "/dev/hda", "/dev/hdb", "/dev/hdc"
# QEMU's gateway: where the guest sees the host's connections come from.
SERVER_ADDRESS = "10.0.2.2"
# What the tests set beside the sample's directories (the README's step 6).
TEST_CONFIG = """timeout 60
maxclients 4
"""
LISTENING = "vornad listening on 0.0.0.0 port 1167."
RANDOMNESS_WAIT = "waiting for randomness: this kernel has no getrandom"
# How long an agent that said it waits for randomness is watched waiting.
WAIT_SPAN = 5
# The README's line for the start at boot returns at once; a start that
# held the boot would wait for the pool until the test fed it.
BOOT_LINE_SECONDS = 30


def until(condition, seconds):
    """A guest command that waits, a tenth of a second at a time and for
    seconds at most, until the shell condition holds; its status is the
    condition's at the end."""
    return ("i=0; while ! { %s; } && [ $i -lt %d ]; do usleep 100000; i=$((i+1)); done; %s"
            % (condition, seconds * 10, condition))


def work_root():
    return os.environ.get("REALKERNEL_WORK") or os.path.join(CHECKOUT, "build", "tests", "realkernel")


def static_dist():
    """scripts/build-static's install tree (REALKERNEL_STATIC_DIST or
    build-static/dist in the checkout); a GuestError when it is missing."""
    dist = os.environ.get("REALKERNEL_STATIC_DIST") or os.path.join(CHECKOUT, "build-static", "dist")
    if not os.path.exists(os.path.join(dist, "usr", "sbin", "vornad")):
        raise GuestError("no static agent in %s: run scripts/build-static first (the real-kernel tests install "
                         "its programs in the guest)" % dist)
    return dist


def stampwriter_binary():
    """The guest's stamping writer (the build's stampwriter target, named
    by STAMPWRITER)."""
    path = os.environ.get("STAMPWRITER")
    if not path or not os.path.exists(path):
        raise GuestError("no stamping writer (STAMPWRITER=%r): the build makes it with musl-gcc "
                         "(scripts/install-deps installs musl-tools)" % path)
    return path


class GuestMachine:
    """The guest, its disks, the agent and the test backup server's side.

    agent: the agent is started (else the guest is installed alone).
    empty_pool: the agent's first start meets an empty entropy pool with
    no feeder (start_agent_on_empty_pool); else the feeder runs from the
    boot on.  at_boot: that first start is made with the README's line for
    the start at boot."""

    def __init__(self, release, name, size_mb=64, restore_mb=64, log_mb=16, block_size=4096, agent=True,
                 writer=True, smp=1, filler_mb=8, extra_config="", empty_pool=False, at_boot=False):
        self.release = release
        self.workdir = os.path.join(work_root(), release, name)
        shutil.rmtree(self.workdir, ignore_errors=True)
        os.makedirs(self.workdir)
        self.store = os.path.join(self.workdir, "store")
        os.makedirs(self.store)
        self.block_size = block_size
        self.data_img = os.path.join(self.workdir, "hda.img")
        self.restore_img = os.path.join(self.workdir, "hdb.img")
        self.log_img = os.path.join(self.workdir, "hdc.img")
        # The file system starts with filler_mb of random bytes (deflate
        # cannot shrink them), made on the host: the files written later
        # lie after them, so a server that stops reading holds the agent
        # before it has read those files (the buffers between the two
        # take a few MiB), and writes to them must be copied first.
        content = os.path.join(self.workdir, "content")
        os.makedirs(content)
        if filler_mb:
            with open(os.path.join(content, "filler"), "wb") as f:
                f.write(os.urandom(filler_mb << 20))
        qemu.make_ext3(self.data_img, size_mb, block_size, content)
        shutil.rmtree(content)
        qemu.make_filled(self.restore_img, restore_mb, qemu.SENTINEL)
        qemu.make_filled(self.log_img, log_mb, 0)
        if not os.path.exists(os.path.join(work_root(), release, "quillan.ko")):
            raise GuestError("no quillan.ko for %s: realkernel.%s.module builds it (and checks its build)"
                             % (release, release))
        # What the README's install takes to the server, made on the host
        # with its own lines: the tarball, the module, the server's key.
        self.install = readmeinstall.steps()
        dist = static_dist()
        tarball, tar_name = readmeinstall.tarball(dist, work_root(), self.install)
        ko, ko_guest = readmeinstall.module(release, dist, work_root(), self.install)
        files = {readmeinstall.HOME + "/" + tar_name: tarball, ko_guest: ko}
        self.server_key = keys.new_rsa_key(2048)
        key_name = readmeinstall.line_with(self.install["allow"], "cp ", "allow").split()[1]
        allowed = os.path.join(self.workdir, "server.pem")
        with open(allowed, "wb") as f:
            f.write(keys.public_pem(self.server_key))
        files[readmeinstall.HOME + "/" + key_name] = allowed
        self.extra_config = TEST_CONFIG + extra_config
        if writer:
            files["/usr/bin/stampwriter"] = stampwriter_binary()
        feeder = os.environ.get("ENTROPYFEED")
        if not feeder or not os.path.exists(feeder):
            raise GuestError("no entropy feeder for the guest (ENTROPYFEED=%r): the build makes it with musl-gcc"
                             % feeder)
        files["/sbin/entropyfeed"] = feeder
        if not empty_pool:
            # The feeder runs from the boot on, from this seed.
            seed = os.path.join(self.workdir, "entropy.seed")
            with open(seed, "wb") as f:
                f.write(os.urandom(512))
            files["/etc/entropy.seed"] = seed
        # The server's /sbin/e2fsck, which the installed libdir links to.
        e2fsck = os.environ.get("GUEST_E2FSCK")
        if not e2fsck or not os.path.exists(e2fsck):
            raise GuestError("no e2fsck for the guest (GUEST_E2FSCK=%r): the build makes it "
                             "(tests/realkernel/guest/build-e2fsck)" % e2fsck)
        files["/sbin/e2fsck"] = e2fsck
        self.guest = qemu.Guest(release, self.workdir, disks=[("hda", self.data_img), ("hdb", self.restore_img),
                                                              ("hdc", self.log_img)], files=files, smp=smp)
        self.agent = agent
        self.empty_pool = empty_pool
        self.at_boot = at_boot
        self.randomness_wait = None
        self._backup_key = None
        self.serial = 0
        self.ok = False

    # -- start and end --

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is None:
            self.ok = True
        self.close()

    def start(self):
        self.guest.start()
        self.install_as_the_readme_says()
        self.mount()
        if self.agent:
            if self.empty_pool:
                self.start_agent_on_empty_pool()
            else:
                self.start_agent()

    def close(self):
        """Ends QEMU; the disks go when the test passed, the console log
        stays (the artifact of a failure)."""
        self.guest.kill()
        if self.ok:
            for path in (self.data_img, self.restore_img, self.log_img):
                if os.path.exists(path):
                    os.unlink(path)
            shutil.rmtree(self.store, ignore_errors=True)
            shutil.rmtree(os.path.join(self.workdir, "initramfs"), ignore_errors=True)

    def check(self, command, timeout=120):
        return self.guest.check(command, timeout)

    def step(self, lines, what, timeout=120):
        """The README's lines run in the guest as a script; its output."""
        rc, out = self.guest.run(readmeinstall.script(lines), timeout)
        if rc != 0:
            raise self.failure("the README's %s failed in the guest (%d):\n%s\n%s" % (what, rc, "\n".join(lines), out))
        return out

    def install_as_the_readme_says(self):
        """The README's steps on the server: unpack (which must leave the
        owner and mode of the server's directories as they were), driver,
        loader, allow, then the tests' settings (timeout, maxclients) in
        its configuration."""
        s = self.install
        looks = ("for d in / /etc /lib /usr /usr/bin /usr/lib /usr/sbin /usr/share /usr/src /var /var/cache /var/lib; "
                 "do [ ! -d $d ] || stat -c '%a %u %g %n' $d; done")
        before = self.check(looks).splitlines()
        self.step(s["unpack"], "unpack step", 300)
        after = self.check(looks).splitlines()
        changed = [line for line in before if line not in after]
        if changed:
            raise self.failure("the README's unpack changed the server's directories:\n%s\nnow:\n%s"
                               % ("\n".join(changed), "\n".join(after)))
        self.step(readmeinstall.guest_driver_lines(s), "driver step")
        self.step(s["loader"], "loader step")
        self.step(readmeinstall.guest_allow_lines(SERVER_ADDRESS, s), "allow step")
        self.check("echo %s | base64 -d >>%s" % (base64.b64encode(self.extra_config.encode()).decode(), CONFIG))

    def mount(self):
        self.check("mkdir -p %s && mount -t ext3 %s %s" % (MOUNT, DATA_DISK, MOUNT))

    def agent_log(self, lines=40):
        try:
            return self.guest.run("tail -n %d %s" % (lines, SYSLOG), 30)[1]
        except GuestError:
            return "(the guest's log could not be read)"

    def failure(self, what):
        return GuestError("%s\nthe guest's system log:\n%s\n%s" % (what, self.agent_log(), self.guest.failure("")))

    def log_mark(self):
        """The number of lines of the guest's system log so far."""
        return int(self.check("wc -l <%s" % SYSLOG).split()[0])

    def log_since(self, mark):
        return self.check("tail -n +%d %s" % (mark + 1, SYSLOG)).splitlines()

    def wait_log(self, text, mark, timeout=120):
        """Waits (bounded) until a line of the log after mark holds text."""
        rc, _ = self.guest.run(until("tail -n +%d %s | grep -qF '%s'" % (mark + 1, SYSLOG, text), timeout),
                               timeout + 60)
        if rc != 0:
            raise self.failure("the agent's log has no %r" % text)

    def start_agent(self, debug=None, at_boot=False, by_script=False):
        """The README's start of the agent and its check, with -d when
        debug is given (the README's command line otherwise); at_boot: the
        line the README puts into the system's start-up; by_script: the
        README's start script for a system without rc.local, written as
        the README says and run as the system's rc runs it (either returns
        at once, the agent started in the background)."""
        mark = self.log_mark()
        if by_script:
            lines, line = readmeinstall.boot_script(self.install)
            self.step(lines, "start script")
        elif at_boot:
            line = readmeinstall.boot_line(self.install)
        else:
            line = readmeinstall.start_line(self.install)
        if debug is not None:
            if by_script:
                raise ValueError("the start script takes no debug level")
            line = line.replace("vornad ", "vornad -d %d " % debug, 1)
        if by_script or at_boot:
            rc, out = self.guest.run(line, BOOT_LINE_SECONDS)
            if rc != 0:
                raise self.failure("the README's %s failed (%d):\n%s"
                                   % ("start script" if by_script else "line for the start at boot", rc, out))
        else:
            out = self.check(line, 120)
        self.checked_start(mark, out)

    def checked_start(self, mark, out=""):
        """The start's check, as the README's lines make it once the agent
        listens: its log ends with the listening line, no bind failure
        after it, and the pid file names a running agent."""
        try:
            self.wait_log(LISTENING, mark)
        except GuestError as e:
            raise self.failure("the agent did not start: %s\n%s" % (out, e))
        shown = self.step(readmeinstall.check_lines(self.install), "check of the start")
        lines = [line for line in shown.splitlines() if "vornad" in line and line.strip()]
        logged = [line for line in lines if "listening" in line or "bind to port" in line]
        if not logged or LISTENING not in logged[-1] or "vornad is running" not in shown:
            raise self.failure("the README's check of the start shows no running, listening agent:\n%s" % shown)
        self.agent_key = keys.load_private_pem(self.guest_file("/etc/vornad/rsa.key"))
        self._backup_key = keys.parse_backup_key_file(self.guest_file("/etc/vornad/backup.key"), self.agent_key)

    def start_agent_on_empty_pool(self):
        """The agent's first start on a kernel without getrandom whose
        entropy pool is empty and fed by nothing: the agent says that it
        waits, and does wait (it runs, no key is made, for WAIT_SPAN
        seconds of an unseeded pool); once the test's feeder runs, the keys
        are made and the agent starts.  With at_boot (the GuestMachine's),
        the start is the README's line for the start at boot, which must
        return at once, while the agent waits; else the README's start
        command, which returns once the agent has detached, its lines also
        on its standard output.

        The pool is emptied (entropyfeed --drain), and /dev/random is made
        readable only once the pool is full (read_wakeup_threshold at the
        pool's size), so that the odd disk interrupt cannot seed it before
        the feeder does."""
        size = self.check("cat /proc/sys/kernel/random/poolsize").strip()
        self.check("echo %s >/proc/sys/kernel/random/read_wakeup_threshold && "
                   "[ $(cat /proc/sys/kernel/random/read_wakeup_threshold) = %s ] && /sbin/entropyfeed --drain"
                   % (size, size))
        mark = self.log_mark()
        if self.at_boot:
            # The boot goes on: the line returns while the agent waits.
            rc, out = self.guest.run(readmeinstall.boot_line(self.install), BOOT_LINE_SECONDS)
            if rc != 0:
                raise self.failure("the README's line for the start at boot failed (%d):\n%s" % (rc, out))
            running = "pidof vornad >/dev/null"
        else:
            line = readmeinstall.start_line(self.install)
            self.check("(%s >/tmp/vornad.start 2>&1; echo $? >/tmp/vornad.rc) &" % line)
            running = "[ ! -e /tmp/vornad.rc ] && pidof vornad >/dev/null"
        self.wait_log(RANDOMNESS_WAIT, mark)
        self.randomness_wait = [l for l in self.log_since(mark) if RANDOMNESS_WAIT in l][0]
        # It waits: a look every half second for WAIT_SPAN seconds, each
        # finding the agent running, no key file and the pool not seeded.
        rc, held = self.guest.run(
            "i=0; while [ $i -lt %d ]; do "
            "if ! { %s; }; then echo ENDED; exit 1; fi; "
            "if [ -e /etc/vornad/rsa.key ] || [ -e /etc/vornad/backup.key ]; then echo KEYS MADE; exit 1; fi; "
            "if [ $(cat /proc/sys/kernel/random/entropy_avail) -ge %s ]; then echo POOL SEEDED; exit 1; fi; "
            "usleep 500000; i=$((i+1)); done; echo WAITED"
            % (WAIT_SPAN * 2, running, size), WAIT_SPAN + 120)
        if rc != 0 or "WAITED" not in held:
            raise self.failure("the agent said it waits for randomness, but did not wait %d seconds: %s\n%s"
                               % (WAIT_SPAN, held.strip(), self.check("ls -l /etc/vornad; ps")))
        self.check("/sbin/entropyfeed </dev/null >/dev/null 2>&1 &")
        if self.at_boot:
            self.checked_start(mark)
        else:
            rc, out = self.guest.run(until("[ -e /tmp/vornad.rc ]", 120) + "; cat /tmp/vornad.rc /tmp/vornad.start",
                                     180)
            if rc != 0 or not out.strip() or out.split()[0] != "0":
                raise self.failure("the agent did not start once the pool was fed:\n%s" % out)
            if RANDOMNESS_WAIT not in out:
                raise self.failure("the waiting line was not on the start's standard output:\n%s" % out)
            self.checked_start(mark, out)
        self.check("echo 64 >/proc/sys/kernel/random/read_wakeup_threshold")

    def wait_listener_alone(self, seconds=120):
        """Waits (bounded) until the agent's listener is its only process:
        every connection process has ended."""
        self.check("left() { n=0; for p in $(pidof vornad); do running $p && n=$((n+1)); done; echo $n; }; "
                   + until("[ $(left) -eq 1 ]", seconds), seconds + 60)

    def stop_agent(self):
        self.check("kill $(cat %s); " % PIDFILE + until("[ ! -e %s ]" % PIDFILE, 30), 120)

    def guest_file(self, path):
        return base64.b64decode(self.check("base64 %s" % path))

    def sync(self):
        """Everything the guest wrote reaches the image files."""
        self.check("sync && blockdev --flushbufs %s && blockdev --flushbufs %s && blockdev --flushbufs %s"
                   % (DATA_DISK, RESTORE_DISK, LOG_DISK))

    # -- the test backup server's side --

    def session(self, rcvbuf=65536, timeout=120):
        s = Session(self.guest.port, self.server_key, timeout=timeout, rcvbuf=rcvbuf)
        try:
            s.handshake()
        except Exception as e:  # noqa: BLE001 -- whatever broke it, the agent's log says why
            s.close()
            raise self.failure("the agent did not complete the handshake: %s: %s" % (type(e).__name__, e))
        return s

    def backup(self, set_id, previous=None, at=None, **request):
        """One backup of the data disk; the Backup (its image in the store)."""
        self.serial += 1
        image = os.path.join(self.store, "backup-%d.img" % self.serial)
        payload = backup.request_payload(set_id, DATA_DISK, **request)
        s = self.session()
        hook = (lambda name, n=0: at(s, name, n)) if at else None
        try:
            b = backup.run_backup(s, payload, image, self._backup_key, previous, at=hook)
        except (backup.Refused, backup.BackupFailed) as e:
            raise self.failure("backup %d (set %d) failed: %s\nthe agent told the server:\n  %s"
                               % (self.serial, set_id, e, "\n  ".join(getattr(e, "logs", [])[-30:])))
        finally:
            s.close()
        return b

    def restore(self, chain, per_request=256, check_fs=0):
        """Restores the chain's last backup onto the restore disk (filled
        with the sentinel): the Outcome."""
        last = chain[-1]
        records = backup.chain_records(chain)
        streams = [restorestream.Stream(records[i:i + per_request]).prepare()
                   for i in range(0, len(records), per_request)]
        self.fill_restore_disk()
        payload = restorestream.request_payload(RESTORE_DISK, last.block_size, len(records), per_request, encrypt=1,
                                                partition_size=last.block_count * last.block_size,
                                                safe_set=self.serial, incremental=len(chain) - 1, check_fs=check_fs)
        s = self.session()
        try:
            out = restorestream.restore(s, payload, streams)
        finally:
            s.close()
        return out

    def fill_restore_disk(self):
        """The sentinel on every byte of the restore disk, written in the
        guest (its page cache must not hold an older picture)."""
        self.check("tr '\\000' '\\245' </dev/zero | dd of=%s bs=65536 count=$(( $(blockdev --getsize64 %s) / 65536 )) "
                   "2>/dev/null; sync; blockdev --flushbufs %s" % (RESTORE_DISK, RESTORE_DISK, RESTORE_DISK), 300)


def e2fsck_clean(image):
    r = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True, timeout=300)
    return r.returncode == 0, r.stdout + r.stderr


# -- the stamping writer in the guest --

def writer_line(out, command):
    """The key=value pairs of the writer's "STAMPWRITER <command>" line;
    None when it printed none (killed)."""
    for line in out.splitlines():
        if line.startswith("STAMPWRITER %s " % command):
            return dict(kv.split("=", 1) for kv in line.split()[2:])
    return None


class GuestWriter:
    """The stamping writer on the guest's data disk, its log on hdc."""

    def __init__(self, machine, files=8, blocks=64):
        self.m = machine
        self.files = files
        self.blocks = blocks
        self.seed = 0

    def prepare(self):
        out = self.m.check("stampwriter prepare %s %d %d %s" % (STAMPS, self.files, self.blocks, LOG_DISK), 300)
        return writer_line(out, "prepare")

    def start(self, pace=100, extra=""):
        """A run in the background, until stop() (or extra's own end)."""
        self.seed += 1
        self.m.check("rm -f /tmp/writer.stop /tmp/writer.out; stampwriter run %s %s --writes 1000000000 --seed %d "
                     "--pace %d --stop-file /tmp/writer.stop %s >/tmp/writer.out 2>&1 & echo $! >/tmp/writer.pid"
                     % (STAMPS, LOG_DISK, self.seed, pace, extra))

    def stop(self):
        """Stops the background run and waits for its end (bounded); its
        STAMPWRITER line (None when it was killed)."""
        self.m.check("touch /tmp/writer.stop; p=$(cat /tmp/writer.pid); end=$(($(date +%s) + 90)); "
                     "while running $p && [ $(date +%s) -lt $end ]; do usleep 100000; done; "
                     "if running $p; then echo the writer did not end:; cat /proc/$p/status /proc/$p/wchan; echo; "
                     "ps; tail -n 20 /var/log/messages; exit 1; fi", 180)
        return writer_line(self.m.check("cat /tmp/writer.out"), "run")

    def burst(self, writes):
        """writes writes in the foreground; its STAMPWRITER line."""
        self.seed += 1
        out = self.m.check("stampwriter run %s %s --writes %d --seed %d" % (STAMPS, LOG_DISK, writes, self.seed), 600)
        return writer_line(out, "run")

    def judge(self, image):
        """The verdict on image, against the log as the guest left it."""
        self.m.sync()
        return stamps.judge(stamps.read_log(self.m.log_img), image)
