"""A backup server that goes away at every step, and a data child killed at
every step, against the real vornad backing up ext3 through the kernel
host.

One row per step: the server drops the connection right after that
message of the handshake or the backup (a close, or a reset: SO_LINGER 0),
or the connection's confined child is killed (SIGKILL) there.  After each:

  - the connection process ends within its time-outs;
  - no process of the connection is left (helpers included), nor its
    shared-memory pool, its cache or checksum files, nor the agent lock;
  - the driver session is closed (the host's open count back to idle) and
    the file system is not left frozen: a write and fsync go through;
  - a backup whose child was killed is reported failed, or, when the
    child had nothing left to do, is good;
  - the next backup of the same device succeeds and equals the golden
    image of its snapshot on every used block.

The ctest run takes ext3 with 4 KiB blocks and alternates close and reset
by row; RELIABILITY_STEPS_WIDE=1 (scripts/soak) runs every row with both
drop kinds on 4 KiB and 1 KiB blocks.  The last line printed is the
summary: "RELIABILITY steps: N tried, N survived, 0 blocks lost".
"""

import fcntl
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "system"))

import agentfixture  # noqa: E402
from backuprig import BackupMachine, churn  # noqa: E402
from backupserver import backup, codes  # noqa: E402
from backupserver.session import Session  # noqa: E402
from backupserver.wire import Closed  # noqa: E402

WIDE = os.environ.get("RELIABILITY_STEPS_WIDE") == "1"
BLOCK_SIZES = (4096, 1024) if WIDE else (4096,)

# The agent's time-outs, small: a connection left waiting ends soon.
AGENT_TIMEOUT = 8
# Bound on the connection process's end after a fault: its time-outs and a
# margin for a loaded machine.
END_BOUND = 3 * AGENT_TIMEOUT + 30

# The handshake, message by message, as the server runs it.
HANDSHAKE = [
    ("version", lambda s: s.exchange_versions()),
    ("os_info", lambda s: s.exchange_os()),
    ("key_request", lambda s: s.read_key_request()),
    ("server_key", lambda s: s.send_public_key()),
    ("agent_key", lambda s: s.read_agent_key()),
    ("key_accepted", lambda s: s.accept_agent_key()),
    ("challenge", lambda s: s.read_challenge()),
    ("response", lambda s: s.send_response()),
    ("auth_ok", lambda s: s.expect(codes.AUTH_OK)),
]

# The backup's steps (run_backup's step names, n for the n-th of a kind)
# and the kind of backup the fault hits: a seed, an incremental by the
# change map, or one by checksums (the server forbids the change map).
BACKUP = [
    ("request", 0, "map"),
    ("accepted", 0, "seed"),
    ("mysql", 0, "map"),
    ("sums_request", 0, "sums"),
    ("sums_header", 0, "sums"),
    ("sums_stream", 1, "sums"),
    ("info", 0, "seed"),
    ("bitmap", 0, "map"),
    ("batch", 1, "seed"),
    ("batch", 3, "seed"),
    ("batch", 1, "map"),
    ("response", 0, "map"),
    ("dup_map", 0, "seed"),
    ("summary", 0, "map"),
]

# At these steps the data child waits for the server (the rest of the
# checksums): killing it must fail the backup.  Elsewhere it may already
# have sent everything into the socket's buffers and be gone, or gone
# after the kill without anything left to do: then the backup must finish
# and verify, or fail; never finish with blocks wrong.
WAITS_FOR_SERVER = ("sums_request", "sums_header", "sums_stream")
ORDER = [s for s, _, _ in BACKUP]

# A checksum stream this long gives several streams on the test's disk.
PER_STREAM = 512


def flock_free(path):
    """True when nobody holds the lock on path."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def sysv_segments():
    """The SysV shared-memory segments on the machine: {(shmid, cpid): line}."""
    out = {}
    try:
        with open("/proc/sysvipc/shm") as f:
            head = f.readline().split()
            shmid, cpid = head.index("shmid"), head.index("cpid")
            for line in f:
                fields = line.split()
                out[(int(fields[shmid]), int(fields[cpid]))] = line.strip()
    except OSError:
        pass
    return out


def sysv_segments_of(pids, before):
    """SysV shared-memory segments created by one of pids that were not
    there before (a pid is reused once the numbers wrap: a segment some
    other program made long ago may carry the pid of one of ours)."""
    return [line for key, line in sorted(sysv_segments().items())
            if key[1] in pids and key not in before]


def write_through(directory, timeout=60):
    """A write and fsync on the file system, bounded: True when they went
    through (a file system left frozen never returns)."""
    done = threading.Event()
    path = os.path.join(directory, "after-fault")

    def run():
        with open(path, "wb") as f:
            f.write(os.urandom(65536))
            f.flush()
            os.fsync(f.fileno())
        done.set()
    threading.Thread(target=run, daemon=True).start()
    return done.wait(timeout)


class StepRig(unittest.TestCase):
    """The machine, the faults and the checks after them; a class of rows
    counts what it tried, what survived and the blocks lost."""
    tried = 0
    survived = 0
    lost = 0

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")

    # -- the machine --

    def up(self, block_size, size_mb=24, before_seed=None):
        m = BackupMachine(os.environ["KERNEL_HOST"], block_size=block_size, size_mb=size_mb, timeout=AGENT_TIMEOUT,
                          extra_config="logingracetime %d\n" % AGENT_TIMEOUT)
        m.__enter__()
        self.addCleanup(m.close)
        self.m = m
        self.data = os.path.join(m.mount, "data")
        churn(self.data, 1)
        if before_seed:
            before_seed()
        self.refs_idle = self.host_refs()
        self.round = 1
        self.last = self.verified(self.m.backup(0, **self.request_fields()))
        self.kept_files = self.cache_files()

    def request_fields(self):
        """More fields of every backup request (the MySQL instances)."""
        return {}

    def host_refs(self):
        status = self.m.kh.ctl("status")
        found = re.search(r"refs=(\d+)", status)
        self.assertIsNotNone(found, status)
        return int(found.group(1))

    def verified(self, b):
        bad, ok, out = self.m.check(b)
        if bad:
            type(self).lost += len(bad)
        self.assertEqual([], bad, "used blocks differ from the snapshot")
        self.assertTrue(ok, out)
        return b

    def connection(self):
        """The one connection process and its confined child, once there."""
        procs = []

        def one():
            procs[:] = self.m.agent.connection_processes()
            return len(procs) == 1
        self.assertTrue(agentfixture.wait_until(one, 30), procs)
        return procs[0]

    def data_child(self, conn, net_child, wait):
        """The connection's data child (its "[net]" child other than the
        network child of the handshake), waiting for it at most wait
        seconds; None when there is none."""
        found = []

        def look():
            for p in agentfixture.children_of(conn):
                if p != net_child and agentfixture.alive(p) and "[net]" in agentfixture.cmdline(p):
                    found.append(p)
                    return True
            return False
        agentfixture.wait_until(look, wait)
        return found[0] if found else None

    # -- after a fault --

    def cache_files(self):
        """Every file under the cache directory (pool, cache files,
        checksum files and their directories live there)."""
        out = set()
        for d, _, files in os.walk(self.m.agent.cache):
            out |= {os.path.join(d, f) for f in files}
        return out

    def leftovers(self):
        """Files in the cache directory that the last good backup left no
        trace of, and any pool, cache or checksum file (a good backup
        leaves none)."""
        now = self.cache_files()
        named = {f for f in now if os.path.basename(f).startswith("request.shm") or
                 f.endswith((".cache.idx", ".cache.data", ".sums"))}
        return sorted((now - self.kept_files) | named)

    def vornad_left(self):
        me = os.getpid()
        return [(p, agentfixture.cmdline(p)) for p in agentfixture.descendants_of(me)
                if p != self.m.agent.pid and agentfixture.alive(p) and
                ("vornad" in agentfixture.cmdline(p) or "tavrik" in agentfixture.cmdline(p))]

    def assert_nothing_left(self, what, pids, segments_before):
        start = time.monotonic()
        ended = agentfixture.wait_until(lambda: not self.vornad_left(), END_BOUND, 0.05)
        self.assertTrue(ended, "%s: still running after %d s: %s" % (what, END_BOUND, self.vornad_left()))
        took = time.monotonic() - start
        self.assertEqual([], self.leftovers(), what)
        self.assertEqual([], sysv_segments_of(set(pids), segments_before), what)
        self.assertTrue(flock_free(self.m.agent.lockfile), "%s: the agent lock is still held" % what)
        status = self.m.kh.ctl("status")
        self.assertNotIn("frozen=1", status, what)
        self.assertTrue(agentfixture.wait_until(lambda: self.host_refs() == self.refs_idle, 10),
                        "%s: driver session left open: %s" % (what, status))
        self.assertTrue(write_through(self.m.mount), "%s: a write on the file system does not go through" % what)
        return took

    def next_backup(self, what):
        """The next backup after a fault, incremental on the last good one:
        it must succeed and verify."""
        self.round += 1
        churn(self.data, self.round)
        try:
            b = self.m.backup(self.round, self.last, key=self.last.key, **self.request_fields())
        except (backup.BackupFailed, backup.Refused) as e:
            self.fail("%s: the next backup failed: %s %s" % (what, e, getattr(e, "logs", "")))
        self.last = self.verified(b)
        self.kept_files = self.cache_files()

    def faulted_request(self, kind):
        """The fields and previous backup of the backup a row hits."""
        self.round += 1
        churn(self.data, self.round)
        if kind == "seed":
            return {}, None
        if kind == "map":
            return {"key": self.last.key}, self.last
        return {"key": self.last.key, "no_load": 1}, self.last

    # -- the rows --

    def drop(self, s, kind):
        if kind == "reset":
            s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    def run_handshake_row(self, step, kind):
        s = Session(self.m.agent.port, self.m.server_key, timeout=60)
        pids = []
        try:
            for name, run in HANDSHAKE:
                run(s)
                if name == "version":
                    pids.append(self.connection())
                if name == step:
                    break
        finally:
            self.drop(s, kind)
        pids += agentfixture.descendants_of(pids[0]) if pids else []
        return pids

    def run_backup_row(self, step, n, kind, action):
        fields, previous = self.faulted_request(kind)
        pids = []
        seen = {"net": None, "killed": None, "refs": None}

        def at(s, name, i):
            if name == "sums_request":
                # The agent waits for the checksums with its driver session
                # open: the session the checks after a fault expect closed.
                seen["refs"] = self.host_refs()
            if (name, i) != (step, n):
                return
            if action == "kill":
                if step == "request":
                    child = seen["net"]
                else:
                    # Forked after the acceptance; gone once it has sent
                    # everything, which the socket's buffers may hold.
                    early = ORDER.index(step) < ORDER.index("info")
                    child = self.data_child(pids[0], seen["net"], wait=30 if early else 0)
                    if step in WAITS_FOR_SERVER:
                        self.assertIsNotNone(child, "no data child at %s" % step)
                if child is not None:
                    pids.append(child)
                    try:
                        os.kill(child, signal.SIGKILL)
                        seen["killed"] = child
                    except ProcessLookupError:
                        pass  # gone on its own already
                return
            self.drop(s, action)
            raise backup.Stop()

        def handshaken(s):
            # The connection process and its network child, which reads
            # the request (its title is not readable once it is confined).
            conn = self.connection()
            pids.append(conn)
            children = []

            def one():
                children[:] = [p for p in agentfixture.children_of(conn) if agentfixture.alive(p)]
                return len(children) == 1
            self.assertTrue(agentfixture.wait_until(one, 30), children)
            seen["net"] = children[0]
            pids.append(children[0])

        outcome = None
        try:
            b = self.m.backup(0 if kind == "seed" else self.round, previous, after_handshake=handshaken, at=at,
                              per_stream=PER_STREAM, **fields, **self.request_fields())
            outcome = "finished"
        except backup.Stop:
            outcome = "dropped"
        except (backup.BackupFailed, backup.Refused) as e:
            outcome = "failed"
            failure = e.codes
        except Closed:
            # Gone before it answered the request: nothing was accepted.
            outcome = "failed"
            failure = []
        if pids:
            pids += [p for p in agentfixture.descendants_of(pids[0])]
        if seen["refs"] is not None:
            self.assertGreater(seen["refs"], self.refs_idle, "no driver session open during the backup")
        if action == "kill":
            if step in WAITS_FOR_SERVER:
                self.assertEqual("failed", outcome, "the backup survived its data child killed at %s" % step)
            if outcome == "failed":
                # Reported failed, never finished.
                self.assertNotIn(codes.BACKUP_FINISHED, failure)
            elif outcome == "finished":
                self.verified(b)
        else:
            self.assertEqual("dropped", outcome, "the drop at %s never came" % step)
        return pids

    def run_rows(self, block_size, rows, drops, kill=True, after=None):
        """Each row with its fault, the checks, and the next backup (after:
        more checks of a row).  The drops alternate by row (all of them
        in the wide mode); kill: the data child is killed at each backup
        step too."""
        for i, (phase, step, n, kind) in enumerate(rows):
            actions = list(drops) if WIDE else [drops[i % len(drops)]]
            if phase == "backup" and kill:
                actions.append("kill")
            for action in actions:
                what = "%s %s%s %s (%s), %d-byte blocks" % (phase, step, " %d" % n if n else "", action,
                                                          kind or "handshake", block_size)
                with self.subTest(what):
                    type(self).tried += 1
                    segments_before = sysv_segments()
                    if phase == "handshake":
                        pids = self.run_handshake_row(step, action)
                    else:
                        pids = self.run_backup_row(step, n, kind, action)
                    took = self.assert_nothing_left(what, pids, segments_before)
                    if after:
                        after(what)
                    self.next_backup(what)
                    type(self).survived += 1
                    print("row %-60s ok (ended after %.1f s)" % (what, took), flush=True)



class Steps(StepRig):
    @classmethod
    def tearDownClass(cls):
        print("RELIABILITY steps: %d tried, %d survived, %d blocks lost" % (cls.tried, cls.survived, cls.lost),
              flush=True)

    def test_every_step(self):
        for bs in BLOCK_SIZES:
            with self.subTest(block_size=bs):
                self.up(bs)
                rows = [("handshake", step, 0, None) for step, _ in HANDSHAKE] + \
                       [("backup", step, n, kind) for step, n, kind in BACKUP]
                self.run_rows(bs, rows, ("close", "reset"))
                if len(BLOCK_SIZES) > 1:
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main()
