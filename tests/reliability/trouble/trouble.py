"""What the trouble tests share: a machine to back up (the kernel host
with ext3, the real vornad, the test backup server), the processes of the
connection that serves a backup, holding them still and killing them, the
state files a backup leaves in the cache directory, and the summary line
each test prints for scripts/soak ("RELIABILITY ...")."""

import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "system"))

import agentfixture  # noqa: E402
from backuprig import BackupMachine  # noqa: E402
from backupserver import backup, codes  # noqa: E402

# Bound on any event a test waits for (a process ending, files going): far
# above what the event needs on a loaded machine.
EVENT_BOUND = 120

# Data the pass reads before the files a test rewrites while it holds the
# pass (see machine()).
FILL_MIB = 14
# What a pass held after the server read its first batch may have read at
# most: that batch, the sender's buffer (at most net.ipv4.tcp_wmem's 4
# MiB), the small receive buffer, a batch in the child and one being read
# (1 MiB each), and a margin.
READ_AHEAD_MIB = 9

STATE_SUFFIXES = (".cache.idx", ".cache.data", ".sums", ".idx", ".map")


def seed_of(default=1):
    return int(os.environ.get("RELIABILITY_SEED", default))


def machine(block_size=4096, size_mb=32, extra_config="", **kw):
    """The machine, not started (the caller may prepare its directories).
    Its server reads through a small receive buffer, so that a server that
    stops reading holds the pass within a few MiB: the sender's buffer
    (at most net.ipv4.tcp_wmem's 4 MiB), a batch in the child and one
    being read (1 MiB each).  FILL_MIB of data read first keeps a file
    made after it out of the pass's reach while it is held."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root")
    m = BackupMachine(os.environ["KERNEL_HOST"], block_size=block_size, size_mb=size_mb,
                      extra_config=extra_config, **kw)
    m.rcvbuf = 64 << 10
    return m


def fill(directory, mib, name="fill", seed=1):
    """mib files of 1 MiB of incompressible bytes: used blocks a backup
    reads before files made later (ext3 places them in order here)."""
    import random
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    for i in range(mib):
        with open(os.path.join(directory, "%s%d" % (name, i)), "wb") as f:
            f.write(rng.randbytes(1 << 20))
    os.sync()


def far_blocks(test, fill_dir, block_size, count):
    """Blocks of the fill files that a held pass has not reached: the count
    highest on the device, each with at least READ_AHEAD_MIB of fill data
    below it (the pass reads in block order).  {path: [block index]}."""
    from backuprig import extents_of
    blocks = []
    for name in os.listdir(fill_dir):
        if name.startswith("fill"):
            path = os.path.join(fill_dir, name)
            for logical, phys, length in extents_of(path):
                blocks += [(phys + off, path, (logical + off) // block_size) for off in range(0, length, block_size)]
    blocks.sort()
    far = blocks[(READ_AHEAD_MIB << 20) // block_size:]
    test.assertGreaterEqual(len(far), count, "too few blocks lie after %d MiB of data" % READ_AHEAD_MIB)
    out = {}
    for _, path, index in far[-count:]:
        out.setdefault(path, []).append(index)
    return out


def hook(fn):
    """A step hook whose failed assertion ends the backup as it stands
    (backup.Stop with the assertion's text), rather than passing for a
    failed backup."""
    def run(session, step, n):
        try:
            return fn(session, step, n)
        except AssertionError as e:
            raise backup.Stop("in the step hook at %s %d: %s" % (step, n, e))
    return run


def connection_tree(agent):
    """The connection process(es) under the daemon and all their children."""
    out = []
    for conn in agent.connection_processes():
        out.append(conn)
        out += [p for p in agentfixture.descendants_of(conn) if agentfixture.alive(p)]
    return out


def data_child(agent):
    """The backup's data child: the one child of the connection process."""
    conns = agent.connection_processes()
    if len(conns) != 1:
        raise AssertionError("%d connection processes, not one" % len(conns))
    kids = [p for p in agentfixture.children_of(conns[0]) if agentfixture.alive(p)]
    if len(kids) != 1:
        raise AssertionError("the connection process has %d children, not one" % len(kids))
    return kids[0]


def describe(pids):
    """Each process's state, title and where it waits, for a failure's text."""
    out = []
    for pid in pids:
        state = agentfixture.state_of(pid) or "gone"
        try:
            with open("/proc/%d/wchan" % pid) as f:
                wchan = f.read()
        except OSError:
            wchan = ""
        out.append("%d %s %s %s" % (pid, state, agentfixture.cmdline(pid), wchan))
    return "; ".join(out)


def stopped(pid):
    return agentfixture.state_of(pid) in ("T", "t", None)


def hold(pids):
    """SIGSTOP each and wait until each is stopped."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    if not agentfixture.wait_until(lambda: all(stopped(p) for p in pids), EVENT_BOUND):
        raise AssertionError("processes %s did not stop" % pids)


def signal_all(pids, sig):
    """Sends sig to each that still lives."""
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def release(pids):
    signal_all(pids, signal.SIGCONT)


def kill(pids):
    signal_all(pids, signal.SIGKILL)


def connection_ended(agent):
    return agentfixture.wait_until(lambda: not agent.connection_processes(), EVENT_BOUND)


def state_files(directory):
    """The pool, cache and checksum files under directory."""
    out = []
    for d, _, files in os.walk(directory):
        out += [os.path.join(d, f) for f in files if f.endswith(STATE_SUFFIXES) or f.startswith("request.shm")]
    return sorted(out)


def dirty_flag(path):
    """The dirty flag of a state file's header (two magics, the header
    size, the version, then the flag); None when the file is too short to
    hold one (a file that short is refused as it stands)."""
    with open(path, "rb") as f:
        head = f.read(16)
    if len(head) < 16:
        return None
    return int.from_bytes(head[14:16], "big")


def write_with_fsync(path, data=b"x" * 4096):
    """A write and fsync on the mounted file system, bounded: True when
    it completed (a write held for ever is a lost write)."""
    import threading
    done = []

    def run():
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        done.append(True)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(EVENT_BOUND)
    return bool(done)


def failed_backup(test, run):
    """Runs a backup that must fail; the BackupFailed."""
    try:
        b = run()
    except backup.BackupFailed as e:
        return e
    test.fail("the backup did not fail; the agent said: %s" % b.logs)


def summary(text):
    print("RELIABILITY " + text, flush=True)
