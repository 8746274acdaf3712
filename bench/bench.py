"""The benchmark: the agent's data path beside what an administrator would
script instead, measured on the same machine in one run, every figure a
ratio against its anchor measured seconds apart.

  1. codec      the per-block pipeline (MD5, deflate with reset, Blowfish-CBC)
                and its inverse on 4 KiB blocks, beside the bare libraries
                doing the same work (bench_codec, Google Benchmark)
  2. full       a full backup of a deterministic ext3 image (about 60% used,
                half text, half incompressible) through the kernel host, the
                real vornad and the test backup server, beside
                partclone.extfs | gzip -1 | openssl enc -bf-cbc of the same
                image to /dev/null
  3. incremental  1% of the used blocks rewritten in place, then a backup by
                the change map and one by checksums: their time over the
                full backup's
  4. restore    the full backup restored onto a second disk, beside dd of
                the same number of bytes onto it
  5. writes     4 KiB writes with fsync to files of the mounted ext3, timed
                without a backup and while a full backup holds its snapshot
                (the server stops reading after the bitmap, so the agent
                stalls with the snapshot taken; the writes are fewer than
                the copy-on-write cache holds)
  6. memory     peak resident memory of the agent's connection process and
                its children during a full backup, at the image's size and
                at four times it; with --vornad, the other agent's during
                its full backup too
  7. real kernel  the writes of 5 in a real 2.6 kernel under QEMU, the
                newest in the kernels' folder or --kernel; a folder with no
                kernel leaves the row out, and the last line says so

The server keeps the records of a backup as they arrive and decodes them
(decrypt, inflate, MD5) once the agent has finished, so the time is the
agent's; every block is still checked, each backup's rebuilt image compared
with the host's snapshot on every used block and checked by e2fsck -fn, and
the restored disk compared with the snapshot.  Any mismatch fails the run.

  python3 bench.py [--size-mib N] [--quick] [--vornad PATH] [--kernel RELEASE] [--only ROW] [--results DIR]

Run by bench/run, as root in a private mount namespace, with VORNAD,
KERNEL_HOST, KHROUTE, PICKMODULE and BENCH_CODEC naming the built programs.
Prints a table and writes the figures as JSON to
DIR/<date>-<host>.json.
"""

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

import agentfixture  # noqa: E402 -- puts the peers and the harness on the path
from backuprig import BackgroundLoop, BackupMachine  # noqa: E402
from backupserver import backup, codes, encmsg, keys  # noqa: E402

MIB = 1 << 20
GOALS = {
    "codec": ">= 0.8 of the library limit",
    "full": ">= 1.2x the pipeline",
    "incremental_map": "<= 5% of the full backup",
    "restore": ">= the full backup's rate and >= 0.4x dd",
    "writes": "<= 1.5x slowdown",
    "memory": "grows only by the bitmaps",
    "real_kernel": "<= 1.5x slowdown",
}
# The rows that --only picks, in the order they are measured.
ROWS = ("codec", "agent", "real-kernel")


T0 = time.monotonic()


def step(text):
    """A progress line on stderr, with the seconds since the start."""
    sys.stderr.write("bench: %6.1f s  %s\n" % (time.monotonic() - T0, text))
    sys.stderr.flush()


class Failed(Exception):
    """A backup or restore that did not give back the snapshot."""


# -- the image --

WORDS = ("backup block device snapshot server restore the of a copy write cache journal inode file system "
         "agent change map stream kernel page disk sector buffer request partition volume table row").split()


def text_lines(seed, count=4096):
    rng = random.Random(seed)
    return [("%d " % rng.randrange(100000) + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 14))) +
             "\n").encode() for _ in range(count)]


LINES = None


def text_bytes(key, n):
    """n bytes of text: lines picked by a keyed stream."""
    global LINES
    if LINES is None:
        LINES = text_lines(7)
    picks = hashlib.shake_256(b"text:" + key).digest(n // 16 + 16)
    out = bytearray()
    i = 0
    while len(out) < n:
        out += LINES[(picks[i] << 4 | picks[i + 1] >> 4) % len(LINES)]
        i = (i + 2) % (len(picks) - 1)
    return bytes(out[:n])


def random_bytes(key, n):
    """n incompressible bytes of a keyed stream."""
    return hashlib.shake_256(b"data:" + key).digest(n)


def file_content(name, size, generation=0):
    key = ("%s/%d" % (name, generation)).encode()
    return text_bytes(key, size) if name.startswith("t") else random_bytes(key, size)


def used_bytes(mount):
    st = os.statvfs(mount)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def fill(mount, share, file_mib=4):
    """Files alternately text and incompressible until share of the file
    system is used: their names and size."""
    st = os.statvfs(mount)
    total = st.f_blocks * st.f_frsize
    data = os.path.join(mount, "data")
    os.makedirs(data, exist_ok=True)
    names = []
    size = file_mib * MIB
    while used_bytes(mount) + size <= share * total:
        name = "%s%04d" % ("t" if len(names) % 2 == 0 else "r", len(names))
        with open(os.path.join(data, name), "wb") as f:
            f.write(file_content(name, size))
        names.append(name)
    subprocess.run(["sync"], check=True)
    return data, names, size


def rewrite_share(data, names, size, share, generation):
    """Rewrites whole files in place (same blocks, new bytes) until share of
    the used blocks changed: the bytes rewritten."""
    rng = random.Random(generation)
    want = max(1, int(share * used_bytes(os.path.dirname(data))))
    done = 0
    for name in rng.sample(names, len(names)):
        if done >= want:
            break
        n = min(size, want - done)
        n -= n % 4096
        n = max(n, 4096)
        with open(os.path.join(data, name), "r+b") as f:
            f.write(file_content(name, n, generation))
            f.flush()
            os.fsync(f.fileno())
        done += n
    subprocess.run(["sync"], check=True)
    return done


# -- measuring --

def timed(argv, shell=False):
    start = time.monotonic()
    r = subprocess.run(argv, shell=shell, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if r.returncode != 0:
        raise Failed("%s failed (%d): %s" % (argv if shell else " ".join(argv), r.returncode, r.stderr[-2000:]))
    return seconds


def sender_seconds(streams):
    """The test server's restore sender alone: each stream's encrypted
    header and its bytes (made in advance, as for the restore) sent over
    loopback TCP to a reader that throws them away."""
    key = keys.SessionKey.random(16)
    listener = socket.create_server(("127.0.0.1", 0))
    a = socket.create_connection(listener.getsockname())
    b, _ = listener.accept()
    listener.close()

    def drain():
        while b.recv(1 << 20):
            pass
    reader = threading.Thread(target=drain)
    reader.start()
    start = time.monotonic()
    for st in streams:
        a.sendall(encmsg.encrypt(key, st.header_payload()))
        a.sendall(st.wire_bytes())
    a.shutdown(socket.SHUT_WR)
    reader.join()
    seconds = time.monotonic() - start
    a.close()
    b.close()
    return seconds


class MemorySampler(BackgroundLoop):
    """Peak resident memory of the daemon's descendants (the connection
    process and its children), sampled every few milliseconds: the largest
    sum of VmRSS and of Pss seen at one moment."""

    def __init__(self, daemon_pid, period=0.01):
        self.daemon = daemon_pid
        self.period = period
        self.peak_rss = 0
        self.peak_pss = 0
        self.processes = 0
        super().__init__()

    @staticmethod
    def _kib(path, key):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _run(self):
        while not self._stop.is_set():
            pids = agentfixture.descendants_of(self.daemon)
            rss = sum(self._kib("/proc/%d/status" % p, "VmRSS:") for p in pids)
            pss = sum(self._kib("/proc/%d/smaps_rollup" % p, "Pss:") for p in pids)
            if rss > self.peak_rss:
                self.peak_rss, self.processes = rss, len(pids)
            self.peak_pss = max(self.peak_pss, pss)
            self._stop.wait(self.period)

    def figures(self, device_mib, block_count):
        """The peak as the JSON holds it; a sampler that never saw the
        agent's processes fails the run rather than report nothing."""
        if self.peak_rss == 0:
            raise Failed("the agent's memory was never sampled (no process below the daemon %d)" % self.daemon)
        return {"device_mib": device_mib, "peak_rss_kib": self.peak_rss, "peak_pss_kib": self.peak_pss,
                "processes": self.processes, "bitmap_bytes": (block_count + 7) // 8}


def check_backup(m, b, what):
    step("checking the %s" % what)
    bad, ok, out = m.check(b)
    if bad or not ok:
        raise Failed("%s: %d used blocks differ from the snapshot; e2fsck: %s" % (what, len(bad),
                                                                              "clean" if ok else out[-2000:]))


GOLDEN_COPY = re.compile(r"golden image of \S+ copied in ([0-9.]+) s")
CLOSE_WAIT = re.compile(r"close of a descriptor held elsewhere answered after ([0-9.]+) s")


def host_seconds(m, pattern):
    """The seconds the host has logged so far under pattern."""
    return sum(float(x) for x in pattern.findall(m.kh.host_log()))


def golden_seconds(m):
    """The seconds the host has spent copying golden images so far."""
    return host_seconds(m, GOLDEN_COPY)


def run_backup(m, set_id, what, **kw):
    """A backup, checked; its seconds (b.seconds) are the agent's: from
    the request to its end, less the host's copy of the golden image
    (the tests' own, made while the file system is frozen) and less the
    host's waits on the close of a descriptor that another process still
    holds (the data child, at the end: a kernel's close returns at once
    there, the host waits 200 ms for a release that does not come)."""
    before = golden_seconds(m), host_seconds(m, CLOSE_WAIT)
    try:
        b = m.backup(set_id, decode_after=True, **kw)
    except (backup.Refused, backup.BackupFailed) as e:
        raise Failed("%s failed: %s; agent: %s" % (what, e, getattr(e, "logs", [])[-10:]))
    b.golden_seconds = golden_seconds(m) - before[0]
    b.close_wait_seconds = host_seconds(m, CLOSE_WAIT) - before[1]
    b.seconds = b.stream_seconds - b.golden_seconds - b.close_wait_seconds
    check_backup(m, b, what)
    return b


def used_block_bytes(b):
    return len(b.used()) * b.block_size


def codec_figures(binary, quick):
    """Each pipeline's MB/s beside its limit's, from bench_codec's JSON."""
    argv = [binary, "--benchmark_format=json"]
    argv += ["--benchmark_min_time=0.01"] if quick else ["--benchmark_min_time=0.3", "--benchmark_repetitions=3",
                                                          "--benchmark_report_aggregates_only=true"]
    r = subprocess.run(argv, capture_output=True, text=True, check=True)
    rates = {}
    for row in json.loads(r.stdout)["benchmarks"]:
        if row.get("error_occurred"):
            raise Failed("codec benchmark %s: %s" % (row["name"], row.get("error_message")))
        name = row.get("run_name", row["name"])
        if row.get("aggregate_name", "median") != "median":
            continue
        rates[name] = (row["bytes_per_second"] / 1e6, row.get("wire_ratio"))
    rows = []
    for name in sorted(rates):
        if name.startswith("limit_"):
            continue
        limit = rates.get("limit_" + name)
        if limit:
            rows.append({"name": name, "mb_s": rates[name][0], "limit_mb_s": limit[0],
                         "ratio": rates[name][0] / limit[0], "wire_ratio": rates[name][1]})
    return rows


def pipeline_seconds(image, key_hex):
    """partclone of the used blocks | gzip -1 | Blowfish-CBC, to /dev/null."""
    cmd = ("set -o pipefail; partclone.extfs -c -q -s %s -o - 2>/dev/null | gzip -1 | "
           "openssl enc -bf-cbc -provider legacy -provider default -K %s -iv 0011223344556677 >/dev/null"
           % (image, key_hex))
    return timed(["bash", "-c", cmd])


def write_files(directory, prefix, count):
    """count 4 KiB blocks in files made now (written and synced): the
    (path, offset) of each block, to be rewritten later."""
    os.makedirs(directory, exist_ok=True)
    per = 256
    targets = []
    for i in range(0, count, per):
        path = os.path.join(directory, "%s%d" % (prefix, i // per))
        n = min(per, count - i)
        with open(path, "wb") as f:
            f.write(random_bytes(path.encode(), n * 4096))
        targets += [(path, k * 4096) for k in range(n)]
    subprocess.run(["sync"], check=True)
    return targets


def rewrite_blocks(targets):
    """Each block rewritten with fsync: the seconds it took."""
    fds = {}
    block = random_bytes(b"rewrite", 4096)
    start = time.monotonic()
    try:
        for path, off in targets:
            fd = fds.get(path)
            if fd is None:
                fd = fds[path] = os.open(path, os.O_WRONLY)
            os.pwrite(fd, block, off)
            os.fsync(fd)
        return time.monotonic() - start
    finally:
        for fd in fds.values():
            os.close(fd)


# -- the run --

def run_full(args, out):
    size = args.size_mib
    writes = 64 if args.quick else 1000
    host = os.environ["KERNEL_HOST"]
    step("starting the host with a %d MiB disk" % size)
    # The golden copies reach the disk within their own (subtracted) time.
    with BackupMachine(host, size_mb=size, restore_mb=size, timeout=300, host_args=["--golden-sync", "1"]) as m:
        step("filling the file system")
        data, names, fsize = fill(m.mount, 0.6, file_mib=1 if args.quick else 4)
        plain = os.path.join(m.mount, "plain")
        snap = os.path.join(m.mount, "snap")
        plain_targets = write_files(plain, "p", writes)
        snap_targets = write_files(plain, "s", writes)
        used_fs = used_bytes(m.mount)

        step("full backup")
        with MemorySampler(m.agent.pid) as mem:
            full = run_backup(m, 0, "full backup")
        used = used_block_bytes(full)
        mb = used / MIB
        step("partclone | gzip | openssl")
        anchor = pipeline_seconds(full.golden, os.urandom(16).hex())
        out["image"] = {"device_mib": size, "used_mib": mb, "used_share": used_fs / (size * MIB),
                        "block_size": full.block_size}
        out["full"] = {"seconds": full.seconds, "golden_copy_seconds": full.golden_seconds,
                       "close_wait_seconds": full.close_wait_seconds, "mb_s": mb / full.seconds,
                       "sent_mib": full.sent_bytes / MIB, "anchor_seconds": anchor, "anchor_mb_s": mb / anchor,
                       "ratio": anchor / full.seconds, "blocks_checked": len(full.received)}
        out["memory"] = {"sizes": [mem.figures(size, full.block_count)]}

        step("incremental backups")
        changed = rewrite_share(data, names, fsize, 0.01, 1)
        inc = run_backup(m, 1, "incremental backup by the change map", previous=full, key=full.key)
        rewrite_share(data, names, fsize, 0.01, 2)
        # A server keeps a backup's checksums: served, not computed, when asked.
        inc.sums = backup.checksums_of(inc.image, inc.fs_map, inc.block_size, inc.block_count)
        sums = run_backup(m, 2, "incremental backup by checksums", previous=inc, key=inc.key, no_load=1)
        out["incremental"] = {"changed_mib": changed / MIB,
                              "map_seconds": inc.seconds, "map_blocks": len(inc.received),
                              "map_ratio": inc.seconds / full.seconds,
                              "sums_seconds": sums.seconds, "sums_blocks": len(sums.received),
                              "sums_ratio": sums.seconds / full.seconds}

        step("restore")
        outcome, seconds, sent = m.restore([full])
        if outcome.end != codes.RESTORE_FINISHED:
            raise Failed("restore failed: %r" % (outcome,))
        step("checking the restored disk")
        bad, touched, ok, fsck = m.check_restored(full)
        if bad or touched or not ok:
            raise Failed("restored disk: %d used blocks differ, %d unused written, e2fsck %s"
                         % (len(bad), len(touched), "clean" if ok else fsck[-2000:]))
        step("dd")
        count = max(1, used // MIB)
        dd = timed(["dd", "if=%s" % full.golden, "of=%s" % m.kh.restore_loop, "bs=1M", "count=%d" % count,
                    "conv=fsync", "status=none"])
        step("the server's restore sender into a sink")
        sender = sender_seconds(m.restore_streams([full])[1])
        out["restore"] = {"seconds": seconds, "mb_s": mb / seconds, "blocks": sent, "dd_seconds": dd,
                          "dd_mb_s": count / dd, "ratio": (mb / seconds) / (count / dd),
                          "over_full": full.seconds / seconds, "sender_seconds": sender, "sender_mb_s": mb / sender}

        step("writes without a backup, then during one")
        base = rewrite_blocks(plain_targets)
        during = {}
        run_backup(m, 0, "full backup holding its snapshot",
                   after_info=lambda: during.setdefault("seconds", rewrite_blocks(snap_targets)))
        out["writes"] = {"count": writes, "seconds": base, "snapshot_seconds": during["seconds"],
                         "ratio": during["seconds"] / base}


def run_other(args, out):
    """--vornad: the full backup and the restore again, on an image filled
    alike, with another build of the agent (the static one), each beside
    its own anchors of this run and beside the first agent's figures, and
    its peak memory during the full backup beside the first's."""
    if not os.access(args.vornad, os.X_OK):
        raise Failed("no agent to run at %s (bench/run --static builds the static one)" % args.vornad)
    size = args.size_mib
    step("starting the host with a %d MiB disk for %s" % (size, args.vornad))
    with BackupMachine(os.environ["KERNEL_HOST"], size_mb=size, restore_mb=size, timeout=300,
                       host_args=["--golden-sync", "1"], binary=args.vornad) as m:
        step("filling the file system")
        fill(m.mount, 0.6, file_mib=1 if args.quick else 4)
        step("full backup (%s)" % args.vornad)
        with MemorySampler(m.agent.pid) as mem:
            full = run_backup(m, 0, "full backup (%s)" % args.vornad)
        memory = mem.figures(size, full.block_count)
        mb = used_block_bytes(full) / MIB
        step("partclone | gzip | openssl")
        anchor = pipeline_seconds(full.golden, os.urandom(16).hex())
        step("restore (%s)" % args.vornad)
        outcome, seconds, sent = m.restore([full])
        if outcome.end != codes.RESTORE_FINISHED:
            raise Failed("restore (%s) failed: %r" % (args.vornad, outcome))
        bad, touched, ok, fsck = m.check_restored(full)
        if bad or touched or not ok:
            raise Failed("restored disk (%s): %d used blocks differ, %d unused written, e2fsck %s"
                         % (args.vornad, len(bad), len(touched), "clean" if ok else fsck[-2000:]))
        count = max(1, used_block_bytes(full) // MIB)
        dd = timed(["dd", "if=%s" % full.golden, "of=%s" % m.kh.restore_loop, "bs=1M", "count=%d" % count,
                    "conv=fsync", "status=none"])
    first = out["full"], out["restore"]
    out["other"] = {"binary": args.vornad, "used_mib": mb, "memory": memory,
                    "full_mb_s": mb / full.seconds, "full_anchor_mb_s": mb / anchor, "full_ratio": anchor / full.seconds,
                    "restore_mb_s": mb / seconds, "restore_dd_mb_s": count / dd,
                    "restore_ratio": (mb / seconds) / (count / dd),
                    "full_vs_first": (mb / full.seconds) / first[0]["mb_s"],
                    "restore_vs_first": (mb / seconds) / first[1]["mb_s"]}


def run_memory(args, out):
    """A full backup of a file system four times the size, as little data:
    the agent's memory must not follow the device's size."""
    size = args.size_mib * 4
    step("starting the host with a %d MiB disk" % size)
    with BackupMachine(os.environ["KERNEL_HOST"], size_mb=size, timeout=300) as m:
        data = os.path.join(m.mount, "data")
        os.makedirs(data)
        for i in range(8):
            with open(os.path.join(data, "f%d" % i), "wb") as f:
                f.write(file_content("t%d" % i if i % 2 else "r%d" % i, MIB))
        subprocess.run(["sync"], check=True)
        step("full backup at %d MiB" % size)
        with MemorySampler(m.agent.pid) as mem:
            big = run_backup(m, 0, "full backup at %d MiB" % size)
    first = out["memory"]["sizes"][0]
    step("done")
    out["memory"]["sizes"].append(mem.figures(size, big.block_count))
    out["memory"]["growth_kib"] = mem.peak_rss - first["peak_rss_kib"]
    out["memory"]["bitmap_growth_kib"] = ((big.block_count + 7) // 8 - first["bitmap_bytes"]) / 1024


def real_kernel_release(args):
    """The release the real-kernel row runs in, and None; or None and why
    the row is not measured.  --kernel names a release that must be in the
    kernels' folder (kernels.KERNELS: ../shared/kernels beside the clone,
    or REALKERNEL_KERNELS), else the newest there; a folder with none
    leaves the row out, as does a run without the static tree (bench/run
    names it; the ctest run does not).  A --kernel that is not there is
    the caller's error (Failed), told before anything is measured."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "realkernel"))
    import kernels
    have = kernels.releases()
    if args.kernel and args.kernel not in have:
        raise Failed("--kernel %s: no kernel folder linux-%s in %s (there: %s)"
                     % (args.kernel, args.kernel, kernels.KERNELS, " ".join(have) or "none"))
    if not os.environ.get("REALKERNEL_STATIC_DIST"):
        return None, "no static tree named (bench/run names it)"
    if not have:
        return None, "no real kernel in %s" % kernels.KERNELS
    return args.kernel or have[-1], None


def run_real_kernel(args, release, out):
    """The writes-during-a-snapshot figure in a real 2.6 kernel under QEMU
    (tests/realkernel/road.py, snapshot_writes)."""
    import kernels
    import road
    writes = 64 if args.quick else 1000
    step("real kernel %s under QEMU: %d writes without a backup, then during one" % (release, writes))
    try:
        kernels.build_module(release, road.guestrig.work_root())
        out["real_kernel"] = road.snapshot_writes(release, writes)
    except (road.GuestError, road.RoadError, RuntimeError, OSError) as e:
        raise Failed("the real kernel's writes: %s" % e)


def table(out):
    rows = [("measurement", "figure", "anchor", "ratio", "goal")]
    for c in out.get("codec", []):
        rows.append(("codec %s" % c["name"], "%.0f MB/s" % c["mb_s"], "%.0f MB/s (libraries)" % c["limit_mb_s"],
                     "%.2f" % c["ratio"], GOALS["codec"]))
    f = out.get("full")
    if f:
        rows.append(("full backup (%.0f MiB used)" % out["image"]["used_mib"], "%.1f MiB/s" % f["mb_s"],
                     "%.1f MiB/s (partclone|gzip -1|openssl)" % f["anchor_mb_s"], "%.2fx" % f["ratio"], GOALS["full"]))
    i = out.get("incremental")
    if i:
        rows.append(("incremental, change map (%.1f MiB changed)" % i["changed_mib"], "%.2f s" % i["map_seconds"],
                     "%.2f s (full)" % f["seconds"], "%.1f%%" % (100 * i["map_ratio"]), GOALS["incremental_map"]))
        rows.append(("incremental, checksums", "%.2f s" % i["sums_seconds"], "%.2f s (full)" % f["seconds"],
                     "%.1f%%" % (100 * i["sums_ratio"]), "reported"))
    r = out.get("restore")
    if r:
        rows.append(("restore of the full backup", "%.1f MiB/s" % r["mb_s"], "%.1f MiB/s (dd)" % r["dd_mb_s"],
                     "%.2f" % r["ratio"], GOALS["restore"]))
        rows.append(("restore over the full backup", "%.1f MiB/s" % r["mb_s"], "%.1f MiB/s (full)" % f["mb_s"],
                     "%.2fx" % r["over_full"], ""))
        rows.append(("test server's restore sender into a sink", "%.1f MiB/s" % r["sender_mb_s"],
                     "%.1f MiB/s (restore)" % r["mb_s"], "%.2fx" % (r["sender_mb_s"] / r["mb_s"]), "well above 1"))
    w = out.get("writes")
    if w:
        rows.append(("%d 4 KiB writes+fsync during a snapshot" % w["count"], "%.2f s" % w["snapshot_seconds"],
                     "%.2f s (no backup)" % w["seconds"], "%.2fx" % w["ratio"], GOALS["writes"]))
    k = out.get("real_kernel")
    if k and "not_run" not in k:
        rows.append(("%d 4 KiB writes+fsync during a snapshot, real %s (QEMU)" % (k["count"], k["kernel"]),
                     "%.2f s" % k["snapshot_seconds"], "%.2f s (no backup)" % k["seconds"], "%.2fx" % k["ratio"],
                     GOALS["real_kernel"]))
    o = out.get("other")
    other = o and os.path.basename(o["binary"])
    if o:
        rows.append(("full backup, %s" % other, "%.1f MiB/s" % o["full_mb_s"],
                     "%.1f MiB/s (partclone|gzip -1|openssl)" % o["full_anchor_mb_s"], "%.2fx" % o["full_ratio"],
                     GOALS["full"]))
        rows.append(("restore, %s" % other, "%.1f MiB/s" % o["restore_mb_s"],
                     "%.1f MiB/s (dd)" % o["restore_dd_mb_s"], "%.2f" % o["restore_ratio"], GOALS["restore"]))
        rows.append(("full backup, %s over the first" % other, "%.1f MiB/s" % o["full_mb_s"],
                     "%.1f MiB/s" % f["mb_s"], "%.2f" % o["full_vs_first"], ">= 0.9"))
        rows.append(("restore, %s over the first" % other, "%.1f MiB/s" % o["restore_mb_s"],
                     "%.1f MiB/s" % r["mb_s"], "%.2f" % o["restore_vs_first"], ">= 0.9"))
    def memory_row(name, s):
        rows.append(("agent memory (%s), %d MiB device" % (name, s["device_mib"]), "%d KiB RSS" % s["peak_rss_kib"],
                     "%d KiB PSS" % s["peak_pss_kib"], "-", ""))
    mem = out.get("memory")
    if mem:
        first = os.path.basename(out["agent"])
        for s in mem["sizes"]:
            memory_row(first, s)
        if "growth_kib" in mem:
            rows.append(("agent memory growth (%s)" % first, "%d KiB" % mem["growth_kib"],
                         "%.0f KiB (one bitmap's growth)" % mem["bitmap_growth_kib"],
                         "%.1f bitmaps" % (mem["growth_kib"] / max(mem["bitmap_growth_kib"], 1)), GOALS["memory"]))
    if o and "memory" in o:
        memory_row(other, o["memory"])
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    lines = []
    for n, row in enumerate(rows):
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(prog="bench.py")
    ap.add_argument("--size-mib", type=int, default=None)
    ap.add_argument("--quick", action="store_true", help="a small image and few iterations")
    ap.add_argument("--results", default=os.path.join(HERE, "results"))
    ap.add_argument("--kernel", help="the real kernel of the real-kernel row (default: the newest)")
    ap.add_argument("--only", action="append", choices=ROWS, help="measures these rows alone (default: all):"
                    " the codec's, the agent's (full backup to memory, and --vornad's), the real kernel's")
    ap.add_argument("--vornad", help="another build of the agent (the static one, with the routing client built"
                    " in): its full backup and restore measured beside the first's")
    args = ap.parse_args(argv)
    rows = args.only or ROWS
    if args.vornad and "agent" not in rows:
        ap.error("--vornad measures a second agent beside the first: it needs the agent's rows")
    try:
        release, not_run = real_kernel_release(args)
    except Failed as e:
        ap.error(str(e))
    if args.size_mib is None:
        args.size_mib = 48 if args.quick else 1024
    if os.geteuid() != 0:
        print("the benchmark runs as root")
        return 1
    now = datetime.datetime.now(datetime.timezone.utc)
    out = {"date": now.strftime("%Y-%m-%dT%H:%M:%SZ"), "host": socket.gethostname(), "cores": os.cpu_count(),
           "load": os.getloadavg(), "quick": args.quick, "agent": os.environ["VORNAD"], "goals": GOALS}
    if "real-kernel" in rows and not_run:
        out["real_kernel"] = {"not_run": not_run}
    failure = None
    try:
        if "codec" in rows:
            step("codec benchmark")
            out["codec"] = codec_figures(os.environ["BENCH_CODEC"], args.quick)
        if "agent" in rows:
            run_full(args, out)
            if args.vornad:
                run_other(args, out)
            run_memory(args, out)
        if "real-kernel" in rows and release:
            run_real_kernel(args, release, out)
    except Failed as e:
        failure = str(e)
    print(table(out))
    os.makedirs(args.results, exist_ok=True)
    path = os.path.join(args.results, "%s-%s.json" % (now.strftime("%Y%m%d-%H%M%S"), out["host"]))
    out["ok"] = failure is None
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
    print("figures written to %s" % path)
    if failure is None and "agent" in rows:
        print("every backup and the restore verified: every block decoded and checked, images equal the snapshots")
    # The last lines: what was left out, then the verdict of a failed run.
    if "not_run" in out.get("real_kernel", {}):
        print("real-kernel row not measured: %s" % out["real_kernel"]["not_run"])
    if failure is not None:
        print("benchmark FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
