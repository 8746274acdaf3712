"""The static tree of scripts/build-static: each of the five programs is a
static, non-PIE x86-64 executable (ET_EXEC, no program interpreter, no
dynamic section, every segment below 4 GiB) and runs.

Usage: checkprograms.py DIST (the tree, as installed with the prefix /usr).
A missing tree or program fails."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

DIST = None

PROGRAMS = {
    "vornad": "usr/sbin/vornad",
    "kelvane-setup": "usr/sbin/kelvane-setup",
    "dbrestore": "usr/bin/dbrestore",
    "tavrik": "usr/lib/vornad/tavrik",
    "vornadauth": "usr/lib/vornad/vornadauth",
}

FOUR_GIB = 1 << 32


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, **kw)


class StaticTree(unittest.TestCase):
    def path(self, name):
        p = os.path.join(DIST, PROGRAMS[name])
        self.assertTrue(os.path.isfile(p) and os.access(p, os.X_OK), f"{p} is not an executable file")
        return p

    def test_static_non_pie(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                p = self.path(name)
                header = readelf("-h", p)
                self.assertRegex(header, r"Class:\s+ELF64")
                self.assertRegex(header, r"Machine:\s+Advanced Micro Devices X86-64")
                # ET_EXEC: a static-pie (DYN) would be loaded anywhere.
                self.assertRegex(header, r"Type:\s+EXEC ")
                segments = readelf("-l", p)
                self.assertNotIn("INTERP", segments)
                self.assertNotIn("DYNAMIC", segments)
                self.assertIn("There is no dynamic section", readelf("-d", p))
                loads = [l.split() for l in segments.splitlines() if l.split()[:1] == ["LOAD"]]
                self.assertTrue(loads)
                for l in loads:
                    # LOAD offset vaddr paddr filesz memsz flags align
                    self.assertLess(int(l[2], 16) + int(l[5], 16), FOUR_GIB, f"{name}: a segment above 4 GiB")

    def test_programs_run(self):
        r = run([self.path("vornad"), "-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout + r.stderr, r"\d+\.\d+")

        r = run([self.path("kelvane-setup"), "--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip())

        # Without its descriptors the helper says so and ends (its MySQL
        # client library linked in).
        r = run([self.path("tavrik")], env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("must name open descriptors", r.stdout + r.stderr)

        # No request in an empty folder: a failed run, not a crash.
        with tempfile.TemporaryDirectory() as d:
            r = run([self.path("dbrestore")], cwd=d, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)

    def test_vornadauth_crypt(self):
        # musl's crypt(): a SHA-512 and an MD5 hash made by Debian's openssl.
        for scheme in ("-6", "-1"):
            with self.subTest(scheme=scheme), tempfile.TemporaryDirectory() as d:
                h = run(["openssl", "passwd", scheme, "-salt", "Kq3bXr7w", "right horse"]).stdout.strip()
                self.assertTrue(h.startswith("$"), h)
                passwd = os.path.join(d, "passwd")
                shadow = os.path.join(d, "shadow")
                with open(passwd, "w") as f:
                    f.write("ann:x:1234:1235:Ann:/home/ann:/bin/sh\n")
                with open(shadow, "w") as f:
                    f.write(f"ann:{h}:19000:0:99999:7:::\n")
                for password, answer in (("right horse", "auth_ok:1\nuid:1234\ngid:1235\ndir:home:/home/ann\nend\n"),
                                         ("wrong horse", "auth_ok:0\nend\n")):
                    r = run([self.path("vornadauth"), "--passwd", passwd, "--shadow", shadow],
                            env={"VORNAD_AUTH_ACCOUNT": "ann", "VORNAD_AUTH_PASSWORD": password})
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, answer)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    DIST = os.path.abspath(sys.argv[1])
    if not os.path.isdir(DIST):
        sys.exit(f"no static tree at {DIST}: run scripts/build-static")
    unittest.main(argv=sys.argv[:1], verbosity=2)
