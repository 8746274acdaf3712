"""The static build's unpacking (scripts/static/recipe.sh, unpack): a
source tarball and its Debian patches, on tiny tarballs made here.  The
patches of the series apply in order; a patch that does not apply, one
the series names that is missing, or a tarball that does not unpack stops
it with a message naming the patch (and the debian tarball) or the
tarball.  unpack is called as the recipe's build steps call it, d=$(...),
where the shell's -e does not reach."""

import io
import os
import subprocess
import tarfile
import tempfile
import unittest

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "static", "recipe.sh")

ORIG = "tiny_1.0.orig.tar.gz"
SOURCE = "tiny-1.0"
GREETING = "hello\nworld\n"

PATCHES = {
    "good.patch": "--- a/greeting\n+++ b/greeting\n@@ -1,2 +1,2 @@\n hello\n-world\n+patched world\n",
    # Applies only after good.patch: the series' order holds.
    "then.patch": "--- a/greeting\n+++ b/greeting\n@@ -1,2 +1,2 @@\n hello\n-patched world\n+patched twice\n",
    "bad.patch": "--- a/greeting\n+++ b/greeting\n@@ -1,2 +1,2 @@\n goodbye\n-moon\n+sun\n",
    # Its file is not in the source: patch would ask which file to patch.
    "nofile.patch": "--- a/absent\n+++ b/absent\n@@ -1 +1 @@\n-x\n+y\n",
}


def tarball(path, files, mode):
    with tarfile.open(path, mode) as t:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))


def debian(downloads, name, series):
    """A debian tarball with every patch above and the series given."""
    files = {"debian/patches/" + p: text for p, text in PATCHES.items()}
    files["debian/patches/series"] = series
    tarball(os.path.join(downloads, name), files, "w:xz")


def unpack(downloads, work, *names):
    script = 'set -euo pipefail; . "$1"; shift; cd "$WORK"; d=$(unpack "$@"); printf "%s\\n" "$d"'
    return subprocess.run(["bash", "-c", script, "unpack", RECIPE, *names], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60,
                          env=dict(os.environ, DOWNLOADS=downloads, WORK=work))


class Unpack(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.downloads = os.path.join(tmp.name, "downloads")
        self.work = os.path.join(tmp.name, "work")
        os.mkdir(self.downloads)
        os.mkdir(self.work)
        tarball(os.path.join(self.downloads, ORIG), {SOURCE + "/greeting": GREETING, SOURCE + "/other": "x\n"},
                "w:gz")

    def greeting(self):
        with open(os.path.join(self.work, SOURCE, "greeting")) as f:
            return f.read()

    def test_the_series_applies_in_order(self):
        # Comments, blank lines and a patch's options, as Debian's series
        # have them; the last line without its newline.
        debian(self.downloads, "tiny_1.0-1.debian.tar.xz", "# ours\n\ngood.patch\nthen.patch -p1")
        r = unpack(self.downloads, self.work, ORIG, "tiny_1.0-1.debian.tar.xz")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, SOURCE + "\n")
        self.assertEqual(self.greeting(), "hello\npatched twice\n")

    def test_without_a_debian_tarball_the_source_is_unpacked_as_it_is(self):
        r = unpack(self.downloads, self.work, ORIG)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, SOURCE + "\n")
        self.assertEqual(self.greeting(), GREETING)

    def test_a_patch_that_fails_stops_it_naming_the_patch(self):
        # name in the series (after one that applies), what the message says
        cases = [
            ("bad.patch", "does not apply"),
            ("nofile.patch", "does not apply"),
            ("gone.patch", "is missing"),
        ]
        for n, (patch, says) in enumerate(cases):
            with self.subTest(patch=patch):
                name = "tiny_1.0-%d.debian.tar.xz" % (n + 2)
                debian(self.downloads, name, "good.patch\n%s\nthen.patch\n" % patch)
                work = os.path.join(self.work, str(n))
                os.mkdir(work)
                r = unpack(self.downloads, work, ORIG, name)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertEqual(r.stdout, "")
                self.assertIn("%s: debian/patches/%s" % (name, patch), r.stderr)
                self.assertIn(says, r.stderr)
                # It stopped there: the patch after it was not tried.
                with open(os.path.join(work, SOURCE, "greeting")) as f:
                    self.assertEqual(f.read(), "hello\npatched world\n")

    def test_a_tarball_that_does_not_unpack_stops_it(self):
        with open(os.path.join(self.downloads, ORIG), "rb") as f:
            whole = f.read()
        with open(os.path.join(self.downloads, "cut_1.0.orig.tar.gz"), "wb") as f:
            f.write(whole[: len(whole) // 2])
        debian(self.downloads, "tiny_1.0-1.debian.tar.xz", "good.patch\n")
        # the tarballs given, the one the message names
        cases = [
            (("cut_1.0.orig.tar.gz",), "cut_1.0.orig.tar.gz does not unpack"),
            (("absent_1.0.orig.tar.gz",), "absent_1.0.orig.tar.gz does not unpack"),
            ((ORIG, "absent_1.0-1.debian.tar.xz"), "absent_1.0-1.debian.tar.xz does not unpack"),
        ]
        for n, (names, says) in enumerate(cases):
            with self.subTest(names=names):
                work = os.path.join(self.work, str(n))
                os.mkdir(work)
                r = unpack(self.downloads, work, *names)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertEqual(r.stdout, "")
                self.assertIn(says, r.stderr)


if __name__ == "__main__":
    unittest.main()
