"""realkernel.unpack: the README's pack and unpack lines (readmeinstall.py)
leave the server's own directories as they were and install the rest owned
by root with the tree's modes, whoever built the tree and with whatever
umask.  Run on the host into a scratch root, from a copy of the static tree
owned by another user with group-writable files and directories (a build
by uid 1000 with umask 002), with the host's GNU tar and with the guests'
BusyBox tar; the server's directories there have an owner, group and mode
no build gives them."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import guestrig
import kernels
import readmeinstall

# The directories a server has before the install, as the scratch root
# has them.
SERVER_DIRS = ("", "etc", "lib", "usr", "usr/bin", "usr/lib", "usr/sbin", "usr/share", "usr/share/doc", "usr/src",
               "var", "var/cache", "var/lib", "var/log", "var/run")
SERVER_MODE = 0o751
SERVER_GROUP = 4
BUILDER = 1000
# What the install must give these, whatever the build's umask.
MODES = {"usr/sbin/vornad": 0o755, "usr/sbin/kelvane-setup": 0o755, "usr/bin/dbrestore": 0o755,
         "usr/lib/vornad/tavrik": 0o755, "usr/lib/vornad/vornadauth": 0o755, "var/cache/vornad": 0o711,
         "var/lib/vornad": 0o700, "etc/vornad/server.allow": 0o700}


def tree(root):
    """{relative path: lstat} of every path under root but root."""
    out = {}
    for top, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(top, n)
            out[os.path.relpath(p, root)] = os.lstat(p)
    return out


def tars():
    """(name, command) of the tars to unpack with: the host's, and the
    guests' BusyBox (the first kernel folder's) where there is one."""
    out = [("GNU tar", "tar")]
    for release in kernels.releases():
        busybox = os.path.join(kernels.folder(release), "busybox")
        if os.path.exists(busybox):
            out.append(("BusyBox tar of the %s guest" % release, busybox + " tar"))
            break
    return out


class Unpack(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="unpack.")
        dist = guestrig.static_dist()
        cls.wanted = tree(dist)
        # The tree as a user's umask-002 build leaves it.
        cls.copy = os.path.join(cls.work, "dist")
        shutil.copytree(dist, cls.copy, symlinks=True)
        for top, dirs, names in os.walk(cls.copy):
            for p in [top] + [os.path.join(top, n) for n in names]:
                os.lchown(p, BUILDER, BUILDER)
                if not os.path.islink(p):
                    os.chmod(p, os.lstat(p).st_mode | 0o020)
        cls.home = os.path.join(cls.work, "home")
        cls.tarball, _ = readmeinstall.pack_into(cls.copy, cls.home)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def server_root(self, name):
        root = os.path.join(self.work, name)
        for d in SERVER_DIRS:
            p = os.path.join(root, d)
            os.makedirs(p, exist_ok=True)
            os.chown(p, 0, SERVER_GROUP)
            os.chmod(p, SERVER_MODE)
        return root

    def test_the_install_leaves_the_servers_directories_and_belongs_to_root(self):
        for i, (name, tar) in enumerate(tars()):
            with self.subTest(name):
                root = self.server_root("root-%d" % i)
                line = readmeinstall.unpack_line(root, tar)
                r = subprocess.run(["sh", "-ec", line], cwd=self.home, capture_output=True, text=True, timeout=120)
                self.assertEqual(0, r.returncode, "%s\n%s" % (line, r.stdout + r.stderr))
                got = tree(root)
                for d in SERVER_DIRS:
                    st = os.lstat(os.path.join(root, d))
                    self.assertEqual((0, SERVER_GROUP, oct(SERVER_MODE)),
                                     (st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))),
                                     "the unpack changed the server's /%s" % d)
                added = {p: st for p, st in got.items() if p not in SERVER_DIRS}
                self.assertEqual(sorted(p for p in self.wanted if p not in SERVER_DIRS), sorted(added),
                                 "the install's paths")
                for p, st in added.items():
                    want = self.wanted[p]
                    self.assertEqual((0, 0), (st.st_uid, st.st_gid), "/%s is not root's" % p)
                    self.assertEqual(stat.S_IFMT(want.st_mode), stat.S_IFMT(st.st_mode), "/%s: its type" % p)
                    if stat.S_ISLNK(st.st_mode):
                        self.assertEqual(os.readlink(os.path.join(self.copy, p)), os.readlink(os.path.join(root, p)))
                        continue
                    self.assertEqual(oct(stat.S_IMODE(want.st_mode) & ~0o022), oct(stat.S_IMODE(st.st_mode)),
                                     "/%s: its mode" % p)
                for p, mode in MODES.items():
                    self.assertEqual(oct(mode), oct(stat.S_IMODE(got[p].st_mode)), "/%s: its mode" % p)


if __name__ == "__main__":
    unittest.main()
