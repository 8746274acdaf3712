"""The demo's road in a real 2.6 kernel: the static agent in the guest,
the driver loaded by its loader, the test backup server on the host.

  1. a seed backup of the guest's ext3 disk (hda),
  2. an incremental backup by the driver's change map,
  3. an incremental backup by the previous backup's checksums
     (noLoadFromAutoMap),

each while the stamping writer writes: a writer run goes on across the
snapshot, and once the snapshot is taken (the server has the bitmap) a
burst of writes lands while the agent is held by the server's small
receive buffer, so the driver must copy on write.  Each backup's image
must be the device at one instant of the writer's log, from before the
burst (stamps.judge), and pass the host's e2fsck -fn.  Then each backup is
restored onto hdb, filled with a sentinel first: every block the backup
uses equal to its image, the sentinel on every other block, e2fsck -fn
clean; the last once more with e2fsck in the guest, as the server asks.
Then a file restore into the guest's file system, and the
driver's change maps dropped (vornad -u): the next incremental has to
fetch checksums.  The module is removed at the end (rmmod) with a clean
console.

Used by the realkernel tests and by scripts/demo --real-kernel.
"""

import hashlib
import os
import re
import time

import guestrig
import qemu
import stamps
from backupserver import backup, codes, requests
from backupserver import filestream as fsm
from guestrig import MOUNT, GuestError, GuestWriter, writer_line

HEAD = ("kernel", "backup or restore", "blocks sent", "dup-marked", "bytes sent", "seconds", "copied on write",
        "one instant", "e2fsck -fn")
BURST = 200
# The agent's lines when the driver, its copy-on-write cache full (state
# 10), refuses the next command of the block pass: the drain of its dirty
# blocks or the next read, whichever comes first.
CACHE_FULL_AGENT = ("ioctl error doGetDirtyBlock: driver answered (2)", "Error reading blocks from snapshot.",
                    "Error reading cached blocks from snapshot.")


class RoadError(AssertionError):
    pass


def require(cond, what):
    if not cond:
        raise RoadError(what)


def backup_under_writer(m, w, set_id, previous=None, kill_writer=False, **request):
    """One backup while the writer writes; (Backup, verdict, first seq of
    the burst after the snapshot)."""
    burst = {}

    def at(s, name, n):
        if name == "bitmap":
            if kill_writer:
                m.check("kill -9 $(cat /tmp/writer.pid)")
            w.stop()
            burst.update(w.burst(BURST))

    mark = len(m.guest.console_lines())
    w.start()
    try:
        b = m.backup(set_id, previous=previous, at=at, **request)
    finally:
        if not burst:
            w.stop()
    # The driver's own count, shown beside the verdict (not judged): its
    # session statistics when the agent closed the device.
    line = m.guest.wait_console("total cached blocks:", 60, since=mark)
    b.copied = int(line.split()[-1])
    verdict = w.judge(b.image)
    return b, verdict, int(burst["first_seq"])


def check_backup(m, w, name, b, verdict, burst_first):
    """The row of a backup, or RoadError: one instant before the burst,
    e2fsck -fn clean."""
    require(verdict.ok, "%s: the image is not the device at one instant:\n%s" % (name, verdict))
    require(verdict.interval[0] <= burst_first,
            "%s: the image holds writes made after its snapshot (%s; the burst began at %d)"
            % (name, verdict, burst_first))
    fsck_ok, fsck_out = guestrig.e2fsck_clean(b.image)
    require(fsck_ok, "%s: e2fsck -fn on the image:\n%s" % (name, fsck_out))
    return (name, str(len(b.received)), str(b.duplicates()), str(b.sent_bytes), "%.2f" % b.seconds,
            str(b.copied), "yes [%d, %d]" % verdict.interval, "clean")


def restore_and_check(m, chain, name, check_fs=0):
    """Restores chain[-1] onto hdb and checks the disk; its row.  With
    check_fs the server asks for e2fsck (-fy, in the guest) after the
    restore: it must find no error, and as it writes the check's time
    into the superblock, the superblock's block alone may differ."""
    b = chain[-1]
    started = time.monotonic()
    out = m.restore(chain, check_fs=check_fs)
    seconds = time.monotonic() - started
    require(out.end == codes.RESTORE_FINISHED, "%s failed: %r\n%s" % (name, out, m.agent_log()))
    if check_fs:
        require(out.logged("e2fsck detected no errors"), "%s: e2fsck in the guest: %r" % (name, out.logs))
    m.sync()
    r = stamps.check_restored(m.restore_img, b.image, qemu.SENTINEL)
    if check_fs:
        r.differing = [n for n in r.differing if n != 1024 // b.block_size]
        r.ok = not r.differing and not r.touched
    require(r.ok, "%s: %s" % (name, r))
    copy = os.path.join(m.store, "restored.img")
    with open(m.restore_img, "rb") as src, open(copy, "wb") as dst:
        dst.write(src.read())
    fsck_ok, fsck_out = guestrig.e2fsck_clean(copy)
    os.unlink(copy)
    require(fsck_ok, "%s: e2fsck -fn on the restored disk:\n%s" % (name, fsck_out))
    nrec = len(backup.chain_records(chain))
    return (name, str(nrec), "-", "-", "%.2f" % seconds, "-", "equal, sentinel elsewhere", "clean")


# What no line of a good file restore's log may hold.  The agent's lines
# in the system log carry no level: a debugging line is told by its form,
# "(pid) function: ", and an error line among the others by its words.
FAILURE_WORDS = ("error", "fail", "did not", "could not", "cannot", "can't", "unable", "refused", "invalid",
                 "timeout")
DEBUG_LINE = re.compile(r"vornad(\[\d+\])?: \(\d+\) \w+: ")


def failure_lines(lines):
    return [line for line in lines
            if not DEBUG_LINE.search(line) and any(w in line.lower() for w in FAILURE_WORDS)]


def file_restore(m):
    """Files restored by the agent into the guest's mounted file system;
    checked in the guest.  The agent runs at the highest debug level for
    it (restarted with -d 9, then as before): no line of its log from the
    request to the end of the restore reads as an error."""
    data = os.urandom(70000)
    m.check("mkdir -p %s/restored" % MOUNT)
    m.stop_agent()
    m.start_agent(debug=9)
    mark = m.log_mark()
    s = m.session()
    try:
        requests.send_file_restore(s, MOUNT + "/restored", 0)
        requests.read_request_ok(s, "file restore")
        objs = [fsm.dir_obj("/d", 1, mode=0o40750),
                fsm.file_obj("d/f", data, 2, mode=0o100640, chunks=2, uid=500, gid=501),
                fsm.link_obj("d/l", "f", 3)]
        answers, done = fsm.send_stream(s.wire, objs)
    finally:
        s.close()
    require(done and [a.ok for a in answers] == [True] * 3, "file restore: %r %r" % (answers, done))
    got = m.check("sync; md5sum %s/restored/d/f; stat -c '%%a %%u %%g' %s/restored/d/f; readlink %s/restored/d/l"
                  % (MOUNT, MOUNT, MOUNT)).split()
    require(got[0] == hashlib.md5(data).hexdigest() and got[2:5] == ["640", "500", "501"] and got[5] == "f",
            "file restore: the guest holds %r" % got)
    # The listener's line on the connection process's end (at -d 9) is
    # the restore's last.
    m.wait_log("mainSIGCHLDHandler: child (", mark)
    logged = m.log_since(mark)
    require(any("File Restore request accepted" in line for line in logged),
            "file restore: the agent's log does not show the request:\n%s" % "\n".join(logged[-40:]))
    bad = failure_lines(logged)
    require(not bad, "file restore: a good restore logged error lines:\n%s" % "\n".join(bad))
    # Started again as at boot, with the README's line for the start-up.
    m.stop_agent()
    m.start_agent(at_boot=True)
    return ("file restore (3 objects, -d 9: no error line)", "-", "-", str(len(data)), "-", "-", "equal", "-")


def console_clean(m, since=0):
    bad = m.guest.bad_console_lines(since)
    require(not bad, "the console shows:\n%s\n(console in %s)" % ("\n".join(bad), m.guest.console_path))


def start_checks(m):
    """The agent loaded the driver through its loader."""
    require("quillan" in m.check("cat /proc/modules"), "the agent started without loading the driver")
    out = m.check("/usr/sbin/vornad -m")
    require("Loaded module version: 3.1" in out, "vornad -m: %s" % out)


def drop_change_maps(m):
    """vornad -u: the driver drops every change map (doUnload) and is told
    to shut down (doShutdown, which it answers 3, taken for done): status 0
    and no failure line."""
    rc, out = m.guest.run("/usr/sbin/vornad -u")
    require(rc == 0 and "Failed" not in out, "vornad -u (%d): %s" % (rc, out))


def unload(m, drop_maps):
    """Stops the agent and removes the module, the change maps dropped
    first by vornad -u or kept to the module's own unload."""
    m.stop_agent()
    if drop_maps:
        drop_change_maps(m)
    m.check("rmmod quillan")
    require("quillan" not in m.check("cat /proc/modules"), "quillan still loaded after rmmod")
    m.guest.wait_console("ready to be unloaded")
    m.guest.wait_console("exiting")


def full_road(release, name="road", block_size=4096, at_boot=False):
    """The whole road on ext3 of block_size: rows.  at_boot: the agent's
    first start is made with the README's line for the start at boot."""
    rows = []
    # The agent's first start meets an empty entropy pool (its keys are
    # made there): it says it waits, and goes on once the pool is fed.
    with guestrig.GuestMachine(release, name, block_size=block_size, empty_pool=True, at_boot=at_boot) as m:
        require(m.randomness_wait, "the agent's start on an empty pool said nothing")
        rows.append((release, "first start%s, empty entropy pool" % (" at boot" if at_boot else ""), "-", "-", "-",
                     "-", "-", "said it waits, started once fed", "-"))
        start_checks(m)
        w = GuestWriter(m)
        w.prepare()
        chain = []
        steps = (("seed", 0, {}), ("incremental, change map", 1, {}), ("incremental, checksums", 2, {"no_load": 1}))
        for name_, set_id, kw in steps:
            prev = chain[-1] if chain else None
            if prev is not None:
                kw = dict(kw, key=prev.key)
            b, v, first = backup_under_writer(m, w, set_id, previous=prev, **kw)
            rows.append((release,) + check_backup(m, w, name_, b, v, first))
            if name_ == "incremental, change map":
                require(not b.sums_fetched, "the change-map incremental fetched checksums")
                require(len(b.received) < len(b.used()), "the change-map incremental sent every used block")
            if name_ == "incremental, checksums":
                require(b.sums_fetched, "the checksum incremental fetched no checksums")
            chain.append(b)
        for i, (name_, _, _) in enumerate(steps):
            rows.append((release,) + restore_and_check(m, chain[:i + 1], "restore of " + name_))
        rows.append((release,) + restore_and_check(m, chain, "restore of the last, e2fsck in the guest",
                                                   check_fs=1))
        rows.append((release,) + file_restore(m))
        # The change maps dropped: the next incremental cannot use one.
        drop_change_maps(m)
        b, v, first = backup_under_writer(m, w, 1, previous=chain[-1], key=chain[-1].key)
        rows.append((release,) + check_backup(m, w, "after vornad -u", b, v, first))
        require(b.sums_fetched, "the incremental after vornad -u used a change map")
        finish(m, w, drop_maps=True)
    return rows


def finish(m, w, drop_maps):
    """The agent stopped, the module removed (the change maps dropped
    first or kept), the disk unmounted: it must hold every write the
    writer logged and pass e2fsck -fn; the console must be clean."""
    unload(m, drop_maps=drop_maps)
    m.check("umount %s" % MOUNT)
    m.sync()
    final = w.judge(m.data_img)
    require(final.ok and final.interval[1] == final.last_seq + 1,
            "the guest's disk lacks writes: %s" % final)
    ok, out = guestrig.e2fsck_clean(m.data_img)
    require(ok, "e2fsck -fn on the guest's disk:\n%s" % out)
    console_clean(m)


def lost_connection_backup(m, w, set_id, previous, **request):
    """A backup whose server goes away after the first batch, while the
    writer writes; waits until the agent's connection has ended."""
    def at(s, name, n):
        if name == "batch" and n == 1:
            s.close()
            raise backup.Stop("the server left")

    w.start()
    try:
        m.backup(set_id, previous=previous, at=at, **request)
        raise RoadError("the backup went on after its server left")
    except backup.Stop:
        pass
    finally:
        w.stop()
    # The listener alone is left once the connection has ended.
    m.wait_listener_alone()


def seeded(m, rows, release):
    """The writer's files made and a seed backup taken under the writer,
    checked, its row added: (the writer, the seed)."""
    w = GuestWriter(m)
    w.prepare()
    b0, v, first = backup_under_writer(m, w, 0)
    rows.append((release,) + check_backup(m, w, "seed", b0, v, first))
    return w, b0


def faults_road(release, name="faults"):
    """A writer killed during a backup and a server lost during one: the
    backups around them correct, the guest's disk consistent; then the
    agent stopped and the module removed with the change map kept.  Rows."""
    rows = []
    with guestrig.GuestMachine(release, name) as m:
        w, b0 = seeded(m, rows, release)
        # The writer killed with SIGKILL once the snapshot is taken; its
        # next run lands the write it was killed in first.
        b1, v, first = backup_under_writer(m, w, 1, previous=b0, key=b0.key, kill_writer=True)
        rows.append((release,) + check_backup(m, w, "incremental, writer killed", b1, v, first))
        lost_connection_backup(m, w, 1, b1, key=b1.key)
        rows.append((release, "incremental, server lost after a batch", "-", "-", "-", "-", "-", "-", "-"))
        b2, v, first = backup_under_writer(m, w, 1, previous=b1, key=b1.key)
        rows.append((release,) + check_backup(m, w, "incremental after the lost one", b2, v, first))
        rows.append((release,) + restore_and_check(m, [b0, b1, b2], "restore of that incremental"))
        # The module removed with the device's change map kept.
        finish(m, w, drop_maps=False)
    return rows


def bench_line(out):
    line = writer_line(out, "bench")
    require(line is not None, "the writer's bench printed no line: %s" % out)
    return line


def snapshot_writes(release, writes, name="bench"):
    """The writes-during-a-snapshot figure in the real kernel, in one run:
    writes 4 KiB in-place writes, each with fsync, to the blocks of
    existing files with no backup, then as many to other blocks of the
    same kind while a seed backup holds its snapshot (the server stops
    reading once the bitmap is in: the agent stalls with its snapshot
    held, and every first write to a block is copied first).  The backup
    is then finished and judged like any other.  A dict of the figures."""
    with guestrig.GuestMachine(release, name) as m:
        files, blocks = 4, 256
        for d in ("plain", "snap"):
            bench_line(m.check("stampwriter bench %s/%s %d %d 0 --writes 1" % (MOUNT, d, files, blocks), 300))
        m.check("sync")

        def run(d):
            return bench_line(m.check("stampwriter bench %s/%s %d %d 0 --writes %d --fsync-every 1 --seed 7"
                                      % (MOUNT, d, files, blocks, writes), 900))
        base = run("plain")
        during = {}

        def at(s, step, n):
            if step == "bitmap":
                during.update(run("snap"))
        b = m.backup(0, at=at)
        require(during, "the backup never reached its bitmap")
        ok, fsck = guestrig.e2fsck_clean(b.image)
        require(ok, "e2fsck -fn on the benchmark's backup:\n%s" % fsck)
        stats = [line for line in m.guest.console_lines() if "total cached blocks:" in line]
        console_clean(m)
        return {"kernel": release, "count": writes, "seconds": float(base["seconds"]),
                "snapshot_seconds": float(during["seconds"]),
                "ratio": float(during["seconds"]) / max(float(base["seconds"]), 1e-9),
                "cached_blocks": int(stats[-1].split()[-1]) if stats else None}


def cachefull_road(release, name="cachefull"):
    """A backup whose copy-on-write cache fills up (the agent restarted with
    maxcacheblocks 64 after the seed, and the burst after the snapshot
    writes 200 blocks of the writer's files):
    the backup fails and says so, no write is lost or held (the disk, once
    the writer stopped, holds every write), and the next backup, which
    cannot trust the change map, is correct.  Rows."""
    rows = []
    with guestrig.GuestMachine(release, name) as m:
        w, b0 = seeded(m, rows, release)
        # The agent restarted with a small cache; the driver stays loaded.
        m.stop_agent()
        m.check("echo 'maxcacheblocks 64' >> %s" % guestrig.CONFIG)
        m.start_agent()
        try:
            # A whole backup: the agent, held in the filler, has read none
            # of the writer's blocks when the burst comes.
            backup_under_writer(m, w, 0)
            raise RoadError("a backup whose cache overflowed was reported good")
        except GuestError as e:
            # The driver's own line, on the console, and the agent's to the
            # server.
            try:
                m.guest.wait_console("configured max cache memory reached (64 blocks)", 60)
            except GuestError as none:
                raise RoadError("the overflowing backup failed, but not for the driver's full cache: %s\n%s"
                                % (e, none))
            require(any(line in str(e) for line in CACHE_FULL_AGENT) and "Backup failed." in str(e),
                    "the agent did not fail the backup on the driver's refusal: %s" % e)
        rows.append((release, "seed, cache overflowed", "-", "-", "-", "-", "-", "failed, as it must", "-"))
        m.sync()
        now = w.judge(m.data_img)
        require(now.ok and now.interval[1] == now.last_seq + 1,
                "after the overflow the disk lacks writes: %s" % now)
        # The default cache again: the next backup reads every used block.
        m.stop_agent()
        m.check("sed -i '/^maxcacheblocks/d' %s" % guestrig.CONFIG)
        m.start_agent()
        b2, v, first = backup_under_writer(m, w, 1, previous=b0, key=b0.key)
        rows.append((release,) + check_backup(m, w, "incremental after the overflow", b2, v, first))
        require(b2.sums_fetched, "the incremental after an overflow trusted the change map")
        rows.append((release,) + restore_and_check(m, [b0, b2], "restore of that incremental"))
        console_clean(m)
    return rows


def table(rows):
    t = [HEAD] + [tuple(str(c) for c in r) for r in rows]
    widths = [max(len(r[i]) for r in t) for i in range(len(HEAD))]
    lines = []
    for n, r in enumerate(t):
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


__all__ = ["full_road", "faults_road", "cachefull_road", "snapshot_writes", "table", "RoadError", "GuestError"]
