"""A machine to back up: the kernel host with ext3 mounted on its disk, a
real vornad in normal mode whose driver is that host, and the test backup
server that asks for backups, keeps each backup's rebuilt image and
compares it with the host's golden image of the snapshot.  With a second
disk (restore_mb), the server restores a backup chain onto it.

Used by the backup system tests and by the demo (scripts/demo).  Runs as
root in a private mount namespace (unshare -m).
"""

import fcntl
import hashlib
import os
import random
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import agentfixture
from agentfixture import Agent
from backupserver import backup, blockstream, keys, restorestream
from backupserver.session import Session
import khharness


class BackgroundLoop:
    """A thread running self._run from entering a with block to its end (or
    stop()); _run loops until self._stop is set."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        raise NotImplementedError


class Writer(BackgroundLoop):
    """Files written, rewritten and removed on the mounted file system until
    stopped: a backup taken meanwhile must still give the snapshot."""

    def __init__(self, directory, seed=1, max_files=24):
        super().__init__()
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.seed = seed
        self.max_files = max_files
        self.ops = 0

    def _run(self):
        import random
        rng = random.Random(self.seed)
        names = []
        serial = 0
        while not self._stop.is_set():
            op = rng.randrange(4)
            data = rng.randbytes(rng.randrange(1, 48 * 1024))
            try:
                if not names or (op == 0 and len(names) < self.max_files):
                    name = os.path.join(self.dir, "w%d" % serial)
                    serial += 1
                    with open(name, "wb") as f:
                        f.write(data)
                    names.append(name)
                elif op == 1:
                    with open(rng.choice(names), "r+b") as f:
                        f.seek(rng.randrange(0, 4) * 4096)
                        f.write(data[:8192])
                        f.flush()
                        os.fsync(f.fileno())
                elif op == 2:
                    with open(rng.choice(names), "ab") as f:
                        f.write(data[:4096])
                else:
                    name = names.pop(rng.randrange(len(names)))
                    os.unlink(name)
            except OSError:
                pass
            self.ops += 1
            # A writer, not a flood: the host serves every write through FUSE.
            time.sleep(0.002)


FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 1
FIEMAP_EXTENT_LAST = 1
_FIEMAP_HEAD = struct.Struct("=QQIIII")
_FIEMAP_EXTENT = struct.Struct("=QQQQQI12x")


def extents_of(path, most=4096):
    """Where a file's bytes lie on its device, after a sync of the file:
    [(logical, physical, length)] in bytes; None when FIEMAP cannot give
    them whole."""
    buf = bytearray(_FIEMAP_HEAD.size + most * _FIEMAP_EXTENT.size)
    _FIEMAP_HEAD.pack_into(buf, 0, 0, 0xFFFFFFFFFFFFFFFF, FIEMAP_FLAG_SYNC, 0, most, 0)
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FS_IOC_FIEMAP, buf)
    finally:
        os.close(fd)
    mapped = _FIEMAP_HEAD.unpack_from(buf, 0)[3]
    out = []
    last = 0
    for i in range(mapped):
        logical, physical, length, _, _, flags = _FIEMAP_EXTENT.unpack_from(buf, _FIEMAP_HEAD.size + i * _FIEMAP_EXTENT.size)
        out.append((logical, physical, length))
        last = flags & FIEMAP_EXTENT_LAST
    if mapped and not last:
        return None
    return out


def stamp(block_size, file_id, round_no, seq, index):
    """A block no other write produces: (file, round, sequence, block)
    first, then bytes drawn from them."""
    head = struct.pack(">4sIIII", b"STMP", file_id, round_no, seq, index)
    fill = hashlib.sha256(head).digest()
    return (head + fill * (block_size // len(fill) + 1))[:block_size]


class StampWriter:
    """Writers that stamp whole blocks of their files with (file, round,
    sequence, block) and fsync each write, while backups run.  Each keeps
    the stamp every block of its files must hold last; lost_on_device()
    reads the device image under the files (FIEMAP) and names the blocks
    whose last write is not there.  Files are rewritten in place (the
    blocks a snapshot must copy before the write), grown and replaced."""

    def __init__(self, directory, block_size, seed=1, writers=2, files=4, blocks=32):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.bs = block_size
        self.seed = seed
        self.round = 0
        self.writes = 0
        self.expected = {}          # path -> [stamp of each block]
        self.file_ids = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._next_id = 0
        self._writers = writers
        self._max_blocks = blocks * 2
        self.errors = []
        for w in range(writers):
            for f in range(files):
                self.create(w, blocks)

    def _path(self, writer, file_id):
        return os.path.join(self.dir, "s%d-%d" % (writer, file_id))

    def create(self, writer, blocks):
        """A new file of blocks stamped blocks; its path."""
        with self._lock:
            file_id = self._next_id
            self._next_id += 1
        path = self._path(writer, file_id)
        with open(path, "wb") as f:
            self._write(f, path, file_id, 0, blocks, truncate=True)
        self.file_ids[path] = file_id
        return path

    def adopt(self, path, indices):
        """Takes over a file made elsewhere: the blocks at indices are
        stamped (in place, fsynced) and checked from now on."""
        with self._lock:
            file_id = self._next_id
            self._next_id += 1
            self.file_ids[path] = file_id
            self.expected[path] = [None] * (os.path.getsize(path) // self.bs)
        self.rewrite_blocks(path, indices)

    def rewrite_blocks(self, path, indices):
        """Stamps the blocks at indices again, in place, and fsyncs."""
        with self._lock:
            self.writes += 1
            seq = self.writes
        new = {i: stamp(self.bs, self.file_ids[path], self.round, seq, i) for i in indices}
        with open(path, "r+b") as f:
            for i in sorted(new):
                f.seek(i * self.bs)
                f.write(new[i])
            f.flush()
            os.fsync(f.fileno())
        with self._lock:
            for i, data in new.items():
                self.expected[path][i] = data

    def _write(self, f, path, file_id, first, count, truncate=False):
        with self._lock:
            self.writes += 1
            seq = self.writes
            stamps = list(self.expected.get(path, [])) if not truncate else []
        data = b"".join(stamp(self.bs, file_id, self.round, seq, first + i) for i in range(count))
        f.seek(first * self.bs)
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
        stamps[first:first + count] = [data[i * self.bs:(i + 1) * self.bs] for i in range(count)]
        with self._lock:
            self.expected[path] = stamps

    def rewrite(self, path, first=0, count=None):
        """Stamps blocks of a file again, in place, and fsyncs."""
        n = len(self.expected[path])
        count = n - first if count is None else count
        with open(path, "r+b") as f:
            self._write(f, path, self.file_ids[path], first, count)

    def _run(self, writer):
        try:
            self._loop(writer)
        except Exception as e:  # noqa: BLE001 -- a writer that fails is reported by stop()
            self.errors.append("writer %d: %s: %s" % (writer, type(e).__name__, e))

    def _loop(self, writer):
        import random
        rng = random.Random(self.seed * 1000 + writer)
        while not self._stop.is_set():
            with self._lock:
                mine = [p for p in self.expected if os.path.basename(p).startswith("s%d-" % writer)]
            path = rng.choice(mine)
            n = len(self.expected[path])
            op = rng.randrange(10)
            if op < 7:
                first = rng.randrange(n)
                self.rewrite(path, first, min(n - first, rng.randrange(1, 9)))
            elif op < 9 and n < self._max_blocks:
                self.rewrite(path, n, rng.randrange(1, 5))
            else:
                with self._lock:
                    del self.expected[path]
                os.unlink(path)
                self.create(writer, rng.randrange(4, 33))
            # A writer, not a flood: the host serves every write through FUSE.
            time.sleep(0.002)

    def __enter__(self):
        self._stop.clear()
        self._threads = [threading.Thread(target=self._run, args=(w,), daemon=True) for w in range(self._writers)]
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        self._threads = []
        if self.errors:
            raise RuntimeError("a stamping writer failed: %s" % "; ".join(self.errors))

    def lost_on_device(self, image):
        """[(path, block)] whose last stamp is not on the device image."""
        lost = []
        with open(image, "rb") as dev:
            for path, stamps in sorted(self.expected.items()):
                ext = extents_of(path)
                where = {}
                for logical, physical, length in ext or []:
                    for off in range(0, length, self.bs):
                        where[(logical + off) // self.bs] = physical + off
                for i, want in enumerate(stamps):
                    if want is None:
                        continue
                    if i not in where:
                        lost.append((path, i))
                        continue
                    dev.seek(where[i])
                    if dev.read(self.bs) != want:
                        lost.append((path, i))
        return lost


def churn(directory, seed, files=40, size=24 * 1024):
    """Changes between backups: new files, rewritten and removed ones."""
    import random
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    existing = sorted(os.listdir(directory))
    for name in existing[: len(existing) // 3]:
        os.unlink(os.path.join(directory, name))
    for name in existing[len(existing) // 3: len(existing) // 2]:
        with open(os.path.join(directory, name), "r+b") as f:
            f.write(rng.randbytes(4096))
    for i in range(files):
        with open(os.path.join(directory, "c%d-%d" % (seed, i)), "wb") as f:
            f.write(rng.randbytes(rng.randrange(1, size)))
    subprocess.run(["sync"], check=False)


SENTINEL = 0xA5


def fill_device(device):
    """Every byte of device the sentinel."""
    chunk = bytes([SENTINEL]) * (1 << 20)
    with open(device, "r+b", buffering=0) as f:
        size = f.seek(0, os.SEEK_END)
        f.seek(0)
        for off in range(0, size, len(chunk)):
            f.write(chunk[:min(len(chunk), size - off)])
        os.fsync(f.fileno())


def e2fsck_clean(image):
    """e2fsck -fn on a copy's path; (ok, output)."""
    r = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True, timeout=300)
    return r.returncode == 0, r.stdout + r.stderr


class BackupMachine:
    """The host, its file system and the daemon; backups through `backup`."""

    def __init__(self, host_binary, block_size=4096, size_mb=64, extra_config="", server_key=None, timeout=60,
                 binary=None, extra_env=None, restore_mb=None, fs_blocks=None, host_args=()):
        self.kh = khharness.KernelHost(host_binary, size_mb=size_mb, restore_mb=restore_mb, host_args=host_args)
        self.block_size = block_size
        self.fs_blocks = fs_blocks
        self.server_key = server_key or keys.new_rsa_key(2048)
        self.agent = Agent(binary=binary or os.environ["VORNAD"], maxclients=8, timeout=timeout,
                           extra_config=extra_config)
        self.extra_env = dict(extra_env or {})
        self.store = tempfile.mkdtemp(prefix="backup-store.")
        self.host_binary = host_binary
        self._backup_key = None
        self.serial = 0
        self.rcvbuf = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.kh.start()
        self.kh.attach_loop()
        self.kh.make_fs(self.block_size, self.fs_blocks)
        kh = self.kh
        agent = self.agent

        def host_env():
            loader = os.path.join(agent.root, "modules", "pickmodule")
            if not os.path.exists(loader):
                shutil.copy(os.environ["PICKMODULE"], loader)
                os.chmod(loader, 0o755)
            env = {"LD_PRELOAD": os.environ["KHROUTE"], "QUILLAN_HOST_SOCKET": kh.socket,
                   "KERNEL_HOST": self.host_binary, "KERNEL_HOST_DIR": kh.workdir}
            # A library of extra_env is preloaded besides the routing client.
            more = dict(self.extra_env)
            if "LD_PRELOAD" in more:
                more["LD_PRELOAD"] = env["LD_PRELOAD"] + " " + more["LD_PRELOAD"]
            env.update(more)
            return env

        agent.host_env = host_env
        agent.allow_key("backupsrv", self.server_key)
        # The normal mode's start, with this program (vornad, or
        # vornad_testdriver passing the driver's commands through).
        agentfixture.ensure_private_dev()
        agentfixture.become_subreaper()
        r = agent.run(agent.config, env=host_env(), binary=agent.binary)
        if r.returncode != 0:
            raise RuntimeError("vornad start failed (%d): %s %s" % (r.returncode, r.stdout, r.stderr))
        if not agentfixture.wait_until(lambda: os.path.exists(agent.pidfile) and
                                       agentfixture.read_file(agent.pidfile).endswith("\n")):
            raise RuntimeError("vornad wrote no pid file")
        agent.pid = int(agentfixture.read_file(agent.pidfile))

    def close(self):
        try:
            # The daemon's tree goes first, then the host with its file system.
            agentfixture.kill_and_reap(lambda pid: "vornad" in agentfixture.cmdline(pid))
        finally:
            self.kh.teardown()
            shutil.rmtree(self.agent.root, ignore_errors=True)
            shutil.rmtree(self.store, ignore_errors=True)

    @property
    def device(self):
        return self.kh.loop

    @property
    def mount(self):
        return self.kh.mount

    def backup_key(self):
        if self._backup_key is None:
            self._backup_key = keys.read_backup_key_file(os.path.join(self.agent.conf, "backup.key"),
                                                         self.agent.agent_private_key())
        return self._backup_key

    def session(self, **kw):
        """A server's connection, handshake done.  With rcvbuf set, its
        receive buffer is that small: a server that stops reading holds the
        agent's pass within a few batches (loopback buffers can otherwise
        take a whole backup)."""
        kw.setdefault("rcvbuf", self.rcvbuf)
        s = Session(self.agent.port, self.server_key, timeout=kw.pop("timeout", 120), **kw)
        s.handshake()
        return s

    def backup(self, set_id, previous=None, writer_dir=None, before_sums=None, after_info=None, decode_after=False,
               at=None, per_stream=4096, after_handshake=None, **request):
        """One backup under a writer (when writer_dir is given); the Backup,
        with golden (the host's image of its snapshot, copied) set.
        after_info and decode_after are run_backup's; decode_after also
        reads the socket ahead (the benchmark's server).  at(session, step,
        n): run_backup's step hook, with the session; after_handshake(session)
        is called before the request is sent."""
        self.serial += 1
        image = os.path.join(self.store, "backup-%d.img" % self.serial)
        payload = backup.request_payload(set_id, self.device, **request)
        s = self.session()
        if after_handshake:
            after_handshake(s)
        hook = (lambda name, n=0: at(s, name, n)) if at else None
        s.wire.read_ahead = decode_after

        def run():
            return backup.run_backup(s, payload, image, self.backup_key(), previous, per_stream=per_stream,
                                     before_sums=before_sums, after_info=after_info, decode_after=decode_after,
                                     at=hook)
        try:
            if writer_dir:
                with Writer(writer_dir, seed=self.serial):
                    b = run()
            else:
                b = run()
        finally:
            s.close()
        b.golden = os.path.join(self.store, "golden-%d.img" % self.serial)
        shutil.copyfile(self.kh.golden, b.golden)
        return b

    def restore(self, chain, per_request=256, encrypt=1):
        """Restores the chain's last backup onto the second disk, filled with
        SENTINEL first: (Outcome, seconds, blocks sent), the seconds from
        the request to the agent's last code, as a backup's are (the
        connection's handshake and close not counted)."""
        last = chain[-1]
        records, streams = self.restore_streams(chain, per_request)
        fill_device(self.kh.restore_loop)
        payload = restorestream.request_payload(self.kh.restore_loop, last.block_size, len(records), per_request,
                                                encrypt=encrypt, partition_size=last.block_count * last.block_size,
                                                safe_set=self.serial, incremental=len(chain) - 1)
        s = self.session()
        try:
            out = restorestream.restore(s, payload, streams)
        finally:
            s.close()
        end = out.end_at if out.end_at is not None else time.monotonic()
        return out, end - out.sent_at, len(records)

    @staticmethod
    def restore_streams(chain, per_request=256):
        """The records of the chain's last backup and the streams that carry
        them, their bytes made in advance: (records, streams)."""
        records = backup.chain_records(chain)
        streams = [restorestream.Stream(records[i:i + per_request]).prepare()
                   for i in range(0, len(records), per_request)]
        return records, streams

    def check_restored(self, b):
        """The second disk against backup b: the used blocks that differ
        from its golden image, the unused ones that lost the sentinel, and
        the e2fsck -fn verdict of the device."""
        bad, touched = [], []
        blank = bytes([SENTINEL]) * b.block_size
        with open(self.kh.restore_loop, "rb") as dev, open(b.golden, "rb") as g:
            for n in range(b.block_count):
                dev.seek(n * b.block_size)
                got = dev.read(b.block_size)
                if blockstream.bit(b.fs_map, n):
                    g.seek(n * b.block_size)
                    if got != g.read(b.block_size):
                        bad.append(n)
                elif got != blank:
                    touched.append(n)
        ok, out = e2fsck_clean(self.kh.restore_loop)
        return bad, touched, ok, out

    def check(self, b):
        """Mismatching used blocks and the e2fsck verdict of the rebuilt image."""
        bad = backup.compare_used_blocks(b.image, b.golden, b.fs_map, b.block_size, b.block_count)
        ok, out = e2fsck_clean(b.image)
        return bad, ok, out


class SlowServerMachine:
    """For the TestCase classes of backups to slow servers: one
    random_data_machine for the class (its TIMEOUT, DATA_MB and SEED) as
    `machine`, and the system log the agent's lines go to as `syslog`."""

    TIMEOUT = None
    DATA_MB = None
    SEED = 0
    machine = None
    syslog = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        cls.syslog = agentfixture.Syslog()
        try:
            cls.machine = random_data_machine(cls.TIMEOUT, cls.DATA_MB, cls.SEED)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.machine:
            cls.machine.close()
        if cls.syslog:
            cls.syslog.close()


def random_data_machine(timeout, data_mb, seed):
    """A started BackupMachine with `timeout`, whose file system holds
    data_mb files of 1 MiB of random bytes (which deflate cannot shrink:
    the block stream is about as long): for backups to slow servers."""
    machine = BackupMachine(os.environ["KERNEL_HOST"], block_size=4096, size_mb=data_mb + 24, timeout=timeout)
    machine.__enter__()
    try:
        data = os.path.join(machine.mount, "data")
        os.makedirs(data)
        rng = random.Random(seed)
        for i in range(data_mb):
            with open(os.path.join(data, "r%d" % i), "wb") as f:
                f.write(rng.randbytes(1 << 20))
        os.sync()
    except BaseException:
        machine.close()
        raise
    return machine


def agent_send_queue(agent_port, server_port):
    """Bytes the agent's end of the connection holds that the server has
    not acknowledged (its socket's send queue), from /proc/net/tcp; None
    when the connection is not there."""
    want = ":%04X" % agent_port, ":%04X" % server_port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].endswith(want[0]) and fields[2].endswith(want[1]):
                return int(fields[4].split(":")[0], 16)
    return None
