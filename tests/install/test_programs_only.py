"""The packagers' build: `cmake -S . -B <dir> -DBUILD_TESTING=OFF`, built
and installed with `cmake --install <dir> --strip` into a temporary root.
Its configure looks for none of what only the tests need; it installs the
same tree as the tests' own build, and that tree passes the same tests
(test_install), the installed agent serving the test backup server; the
installed programs are stripped and run.

The build directory is made below WORK_DIR and removed afterwards."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import test_install
from test_install import install

# What only the tests, the stand-ins, the fuzz targets and the benchmark
# are built or run with: no cache entry of the packagers' configure may
# name one.
TEST_ONLY = ("gtest", "gmock", "benchmark", "fuse", "python", "unshare", "clang", "llvm")

PROGRAMS = ["usr/sbin/vornad", "usr/sbin/kelvane-setup", "usr/bin/dbrestore",
            "usr/lib/vornad/tavrik", "usr/lib/vornad/vornadauth"]


def run(args, timeout):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def check(r, what):
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (what, r.returncode, (r.stdout + r.stderr)[-4000:]))


def setUpModule():
    # As a packager runs it, with the compilers and generator of the tests'
    # own build (CC, CXX and CMAKE_GENERATOR in the environment).
    build_dir = tempfile.mkdtemp(prefix="programs-only.", dir=os.environ["WORK_DIR"])
    unittest.addModuleCleanup(shutil.rmtree, build_dir, ignore_errors=True)
    cmake = os.environ["CMAKE_COMMAND"]
    check(run([cmake, "-S", os.environ["SOURCE_DIR"], "-B", build_dir, "-DBUILD_TESTING=OFF"], 300), "configure")
    check(run([cmake, "--build", build_dir, "-j", os.environ["BUILD_JOBS"]], 600), "build")
    ProgramsOnly.build_dir = build_dir


def tree(root):
    """Every path below root: what it is, its mode (a link: its target), its owner."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            if os.path.islink(path):
                what = ("link", os.readlink(path))
            else:
                what = ("dir" if os.path.isdir(path) else "file", oct(st.st_mode))
            found[os.path.relpath(path, root)] = what + (st.st_uid,)
    return found


class ProgramsOnly(test_install.Install):
    """test_install's tests, on the packagers' build installed stripped."""
    build_dir = None
    options = ("--strip",)

    def test_configure_looks_for_no_test_only_package(self):
        # CMake's own entries name the compilers and tools of the build.
        with open(os.path.join(self.build_dir, "CMakeCache.txt")) as f:
            entries = [line.strip() for line in f if re.match(r"[A-Za-z]", line) and not line.startswith("CMAKE_")]
        self.assertEqual([], [e for e in entries if any(word in e.lower() for word in TEST_ONLY)])

    def test_tree_is_the_default_builds(self):
        default = tempfile.mkdtemp(prefix="vornad-install.")
        self.addCleanup(shutil.rmtree, default, ignore_errors=True)
        os.chmod(default, 0o755)
        r = install(os.environ["BUILD_DIR"], default)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        theirs, ours = tree(default), tree(self.root)
        self.assertEqual({}, {path: (theirs.get(path), ours.get(path)) for path in theirs.keys() | ours.keys()
                              if theirs.get(path) != ours.get(path)})

    def test_programs_are_stripped_and_run(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                r = run([os.environ["READELF"], "--section-headers", "--wide", self.path(program)], 60)
                check(r, "readelf")
                sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", r.stdout, re.MULTILINE)
                self.assertIn(".text", sections)
                self.assertEqual([], [s for s in sections if s == ".symtab" or s.startswith(".debug")])
        for program, option, banner in (("usr/sbin/vornad", "-v", "vornad "),
                                        ("usr/sbin/kelvane-setup", "--version", "kelvane-setup ")):
            with self.subTest(program=program):
                r = run([self.path(program), option], 60)
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertTrue(r.stdout.startswith(banner), r.stdout)


if __name__ == "__main__":
    unittest.main()
