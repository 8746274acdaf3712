"""The old-kernel launcher: its filter refuses what each release lacked to
a static program, leaves dynamic programs alone, and its table is the
kernels' own."""

import os
import re
import subprocess
import tarfile
import unittest

OLDKERNEL = os.environ["OLDKERNEL"]
PROBE = os.environ["OLDKERNEL_PROBE"]
KERNELS = os.environ.get("KERNELS_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "..",
                                                     "shared", "kernels"))

ENOSYS, EINVAL, EBADF, ECHILD = "38", "22", "9", "10"

# What the probe's calls give, per release: "ok" or the errno's number.
COMMON = {"getpid": "ok", "open": "ok", "pipe2": ENOSYS, "eventfd2": ENOSYS, "getrandom": ENOSYS,
          "ppoll": ENOSYS, "pselect6": ENOSYS, "socket": "ok", "socket_cloexec": EINVAL,
          "socketpair_nonblock": EINVAL, "fcntl_getfd": "ok", "fcntl_dupfd_cloexec": EINVAL,
          "x32_getpid": ENOSYS, "uname": "ok"}
EXPECTED = {
    "2.6.8": dict(COMMON, openat=ENOSYS, waitid=ENOSYS, inotify_init=ENOSYS, splice=ENOSYS),
    # ppoll and pselect6 had numbers on x86-64 in 2.6.18 but no code yet.
    "2.6.18": dict(COMMON, openat="ok", waitid=ECHILD, inotify_init="ok", splice=EBADF),
}


def probe_lines(out):
    results = {}
    for line in out.splitlines():
        name, _, value = line.partition(" ")
        results[name] = value
    return results


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


class StaticProgram(unittest.TestCase):
    def test_each_release_refuses_what_it_lacked(self):
        for release, expected in EXPECTED.items():
            with self.subTest(release=release):
                r = run(OLDKERNEL, "--kernel", release, "--", PROBE)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = probe_lines(r.stdout)
                self.assertEqual({k: got.get(k) for k in expected}, expected)
                self.assertTrue(got["release"].startswith("2.6."), got["release"])

    def test_the_same_calls_work_without_the_launcher(self):
        got = probe_lines(run(PROBE).stdout)
        for name in ("openat", "ppoll", "pselect6", "pipe2", "socket_cloexec", "socketpair_nonblock",
                     "fcntl_dupfd_cloexec", "inotify_init", "getrandom"):
            self.assertEqual(got[name], "ok", name)
        self.assertFalse(got["release"].startswith("2.6."), got["release"])

    def test_the_filter_follows_a_static_program_started_by_a_dynamic_one(self):
        r = run(OLDKERNEL, "--kernel", "2.6.8", "/bin/sh", "-c", 'exec "$0"', PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = probe_lines(r.stdout)
        self.assertEqual({k: got.get(k) for k in EXPECTED["2.6.8"]}, EXPECTED["2.6.8"])


class DynamicProgram(unittest.TestCase):
    def test_a_dynamic_program_runs_under_the_filter(self):
        # glibc opens with openat, polls with ppoll and makes pipes with
        # pipe2: all from its own code, above 4 GiB.
        script = ('grep -E "^(NoNewPrivs|Seccomp):" /proc/self/status; uname -r; '
                  'echo through a pipe | cat; python3 -c "import os; os.pipe2(os.O_CLOEXEC); '
                  'print(os.open(\'/\', os.O_RDONLY) >= 0)"')
        for release in EXPECTED:
            with self.subTest(release=release):
                r = run(OLDKERNEL, "--kernel", release, "/bin/sh", "-c", script)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.split("\n")
                self.assertEqual(re.split(r"\s+", lines[0]), ["NoNewPrivs:", "1"])
                self.assertEqual(re.split(r"\s+", lines[1]), ["Seccomp:", "2"])
                self.assertTrue(lines[2].startswith("2.6."), lines[2])
                self.assertEqual(lines[3:5], ["through a pipe", "True"])

    def test_a_dynamic_program_started_by_a_static_one(self):
        r = run(OLDKERNEL, "--kernel", "2.6.8", PROBE, "/bin/cat", "/proc/self/status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^Seccomp:\s+2$")


class Usage(unittest.TestCase):
    def test_bad_usage(self):
        for args in ((), ("--kernel", "2.6.9", PROBE), ("--kernel", "2.6.8"), ("--kernel",), (PROBE,),
                     ("--kernel", "2.6.8", "--bogus", PROBE)):
            with self.subTest(args=args):
                r = run(OLDKERNEL, *args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("oldkernel", r.stderr)

    def test_a_program_that_cannot_be_executed(self):
        r = run(OLDKERNEL, "--kernel", "2.6.8", "/nonexistent/program")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot execute /nonexistent/program", r.stderr)


def header_table(release):
    """(highest number, numbers wired to sys_ni_syscall) from the x86-64
    unistd.h in the release's module-build tree."""
    path = os.path.join(KERNELS, "linux-%s" % release, "kdev-%s.tar.xz" % release)
    with tarfile.open(path) as t:
        member = next(m for m in t.getmembers() if m.name.endswith(("asm-x86_64/unistd.h", "asm-x86/unistd_64.h")))
        text = t.extractfile(member).read().decode()
    numbers = {m.group(1): int(m.group(2)) for m in re.finditer(r"#define __NR_(\w+)\s+(\d+)", text)}
    absent = {numbers[m.group(1)] for m in re.finditer(r"__SYSCALL\(__NR_(\w+),\s*sys_ni_syscall\)", text)}
    return numbers, absent


class Table(unittest.TestCase):
    def listed(self, release):
        r = run(OLDKERNEL, "--kernel", release, "--list")
        self.assertEqual(r.returncode, 0, r.stderr)
        highest = int(re.search(r"^highest (\d+)$", r.stdout, re.M).group(1))
        absent = {int(n) for n in re.search(r"^absent(.*)$", r.stdout, re.M).group(1).split()}
        return highest, absent

    def setUp(self):
        # The kernels' headers are the table's reference: without them
        # nothing is checked, which must not pass as checked.
        self.assertTrue(os.path.isdir(KERNELS), "no kernels beside the checkout at %s: the tables cannot be"
                        " checked against their headers (../shared/kernels belongs beside the clone)" % KERNELS)

    def test_2_6_18_is_its_header(self):
        numbers, absent = header_table("2.6.18")
        self.assertEqual(self.listed("2.6.18"), (max(numbers.values()), absent))

    def test_2_6_8_is_the_2_6_9_header_less_waitid(self):
        # waitid is the one call 2.6.9 added on x86-64, with the last number.
        numbers, absent = header_table("2.6.9")
        self.assertEqual(max(numbers.values()), numbers["waitid"])
        self.assertEqual(self.listed("2.6.8"), (numbers["waitid"] - 1, absent))


if __name__ == "__main__":
    unittest.main()
