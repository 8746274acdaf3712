"""The demo: block backups of a mounted ext3 file system on a fresh
machine, each one checked.

For each block size asked for: the kernel host with ext3 on its disk, the
real vornad in normal mode, and the test backup server, which asks for

  1. a seed backup (every used block),
  2. after churn, an incremental backup by the change map (only the blocks
     written since),
  3. after more churn, an incremental backup by checksums
     (noLoadFromAutoMap: every used block compared with the last backup's
     MD5),

each while a writer keeps changing files.  After each, the server's image
rebuilt from the stream (previous image + the blocks received) must equal
the host's golden image of that snapshot on every used block and pass
e2fsck -fn.  Then the server restores each backup of the chain through the
agent onto the host's second disk, filled with a sentinel first: the newest
record of every block the backup uses, as the agent sent it.  The device
must equal that backup's golden image on every used block, keep the
sentinel on every other block, and pass e2fsck -fn.  Prints a table; exits
1 on any mismatch or failure.

  python3 demo.py [--block-size N ...] [--size-mb N]

Needs root, FUSE and loop devices, and a private mount namespace (scripts/demo
and ctest run it under unshare -m); VORNAD, KERNEL_HOST, KHROUTE and
PICKMODULE name the built programs.
"""

import argparse
import os
import sys

import agentfixture  # noqa: F401 -- puts the peers and the harness on the path
from backuprig import BackupMachine, churn
from backupserver import backup, codes

STEPS = (("seed", 0, {}), ("incremental, change map", 1, {}), ("incremental, checksums", 2, {"no_load": 1}))


def run(block_size, size_mb):
    rows = []
    ok = True
    chain = []
    with BackupMachine(os.environ["KERNEL_HOST"], block_size=block_size, size_mb=size_mb, restore_mb=size_mb) as m:
        data = os.path.join(m.mount, "data")
        churn(data, 1, files=size_mb)
        prev = None
        for i, (name, set_id, kw) in enumerate(STEPS):
            if prev is not None:
                churn(data, i + 1, files=size_mb // 2)
                kw = dict(kw, key=prev.key)
            try:
                b = m.backup(set_id, previous=prev, writer_dir=os.path.join(m.mount, "writer"), **kw)
            except (backup.Refused, backup.BackupFailed) as e:
                print("%s backup failed: %s" % (name, e))
                for line in getattr(e, "logs", [])[-20:]:
                    print("  agent: %s" % line)
                return rows, False
            bad, fsck_ok, fsck_out = m.check(b)
            good = not bad and fsck_ok
            ok = ok and good
            rows.append((block_size, name, len(b.received), b.duplicates(), b.sent_bytes, b.seconds,
                         "yes" if not bad else "NO (%d blocks differ)" % len(bad), "clean" if fsck_ok else "ERRORS"))
            if not fsck_ok:
                print(fsck_out)
            prev = b
            chain.append(b)
        for i, (name, _, _) in enumerate(STEPS):
            good, row = restore_row(m, chain[:i + 1], "restore of " + name)
            rows.append((block_size,) + row)
            ok = ok and good
    return rows, ok


def restore_row(m, chain, name):
    """Restores chain[-1] onto the second disk and checks it: (ok, row)."""
    b = chain[-1]
    out, seconds, sent = m.restore(chain)
    nbytes = sum(len(r.data) for r in backup.chain_records(chain))
    if out.end != codes.RESTORE_FINISHED:
        print("%s failed: %r" % (name, out))
        return False, (name, str(sent), "-", str(nbytes), seconds, "NO (restore failed)", "-")
    bad, touched, fsck_ok, fsck_out = m.check_restored(b)
    if not fsck_ok:
        print(fsck_out)
    same = "yes" if not bad and not touched else "NO (%d used blocks differ, %d unused written)" % (len(bad),
                                                                                                 len(touched))
    return not bad and not touched and fsck_ok, (name, str(sent), "-", str(nbytes), seconds, same,
                                                 "clean" if fsck_ok else "ERRORS")


def main(argv):
    ap = argparse.ArgumentParser(prog="demo.py")
    ap.add_argument("--block-size", type=int, action="append")
    ap.add_argument("--size-mb", type=int, default=128)
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        print("the demo runs as root")
        return 1
    all_rows = []
    ok = True
    for bs in args.block_size or [4096, 1024]:
        rows, good = run(bs, args.size_mb)
        all_rows += rows
        ok = ok and good
    head = ("block size", "backup or restore", "blocks sent", "dup-marked", "bytes sent", "seconds", "equals snapshot", "e2fsck -fn")
    table = [head] + [(str(r[0]), r[1], str(r[2]), str(r[3]), str(r[4]), "%.2f" % r[5], r[6], r[7]) for r in all_rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    for n, row in enumerate(table):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print("demo %s" % ("passed: every backup and every restore equals its snapshot" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
