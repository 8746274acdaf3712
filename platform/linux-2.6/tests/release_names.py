#!/usr/bin/env python3
"""Checks which releases of the stand-in offer each name of release_names.txt.

Every probe is compiled (syntax only) as kernel C of every release given,
with the kernel flags, and must build exactly in the releases its row lists.
A probe must also build in at least one release of the matrix and fail in
at least one, unless its row says all ("-"): a probe that never builds
(a typo) or never fails checks nothing.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile


def version(text):
    parts = text.split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        raise ValueError("bad release %r" % text)
    a, b, c = (int(p) for p in parts)
    return (a << 16) + (b << 8) + c


def parse_ranges(text):
    """[(since or None, before or None), ...] from "A-", "-B", "A-B", "-" joined by commas."""
    ranges = []
    for part in text.split(","):
        part = part.strip()
        if "-" not in part:
            raise ValueError("bad range %r" % part)
        since, before = part.split("-", 1)
        ranges.append((version(since) if since else None, version(before) if before else None))
    return ranges


def offered(ranges, code):
    return any((s is None or code >= s) and (b is None or code < b) for s, b in ranges)


def load(path):
    rows = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = [x.strip() for x in line.split("|", 2)]
            if len(fields) != 3 or not all(fields):
                raise ValueError("%s:%d: want 'releases | header | probe'" % (path, number))
            rows.append((number, parse_ranges(fields[0]), fields[1], fields[2]))
    return rows


def compiles(cc, flags, includes, code, header, probe, workdir):
    fd, src = tempfile.mkstemp(suffix=".c", dir=workdir)
    with os.fdopen(fd, "w") as f:
        f.write("#include <%s>\n%s\n" % (header, probe))
    cmd = [cc] + flags + ["-fsyntax-only", "-D__KERNEL__", "-DMODULE", "-DKS_VERSION_CODE=%d" % code]
    cmd += ["-I" + d for d in includes] + [src]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    os.unlink(src)
    return r.returncode == 0, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cc", required=True)
    ap.add_argument("--flags", default="", help="the kernel flags, separated by ';'")
    ap.add_argument("--include", action="append", default=[])
    ap.add_argument("--releases", required=True, help="the matrix, separated by ';'")
    ap.add_argument("table")
    args = ap.parse_args()

    flags = [f for f in args.flags.split(";") if f]
    releases = [r for r in args.releases.split(";") if r]
    rows = load(args.table)
    failures = []
    with tempfile.TemporaryDirectory() as workdir, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        jobs = {}
        for row in rows:
            for rel in releases:
                jobs[(row[0], rel)] = pool.submit(compiles, args.cc, flags, args.include, version(rel),
                                                  row[2], row[3], workdir)
        for number, ranges, header, probe in rows:
            built = []
            for rel in releases:
                ok, output = jobs[(number, rel)].result()
                built.append(ok)
                want = offered(ranges, version(rel))
                if ok != want:
                    failures.append("line %d, %s: %s %s in <%s>\n    %s%s" % (
                        number, rel, "builds" if ok else "does not build",
                        "but should not" if ok else "but should", header, probe,
                        "" if ok else "\n    " + "\n    ".join(output.strip().splitlines()[:6])))
            everywhere = ranges == [(None, None)]
            if not everywhere and (all(built) or not any(built)):
                failures.append("line %d: the probe %s in every release of the matrix: it checks no boundary"
                                % (number, "builds" if all(built) else "fails"))
    for f in failures:
        print(f)
    print("%d probes, %d releases, %d failures" % (len(rows), len(releases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
