"""Scratch disks for the system tests: image files in a private work
directory, on loop devices, with or without a file system, mounted or not.
cleanup() undoes all of it in reverse (unmounts, detaches, removes the
directory) and may be called at any point, also after a failed set-up."""

import os
import shutil
import subprocess
import tempfile


def run(*argv, stdin=None):
    return subprocess.run(argv, check=True, capture_output=True, text=True, input=stdin).stdout


class LoopDisks:
    def __init__(self, prefix, dir=None):
        self.work = tempfile.mkdtemp(prefix=prefix, dir=dir)
        self.loops = []
        self.mounts = []

    def image(self, name, mib, mkfs=None):
        """An image file of mib MiB in the work directory, made into a file
        system by mkfs (e.g. "mkfs.ext3") when given; its path."""
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.truncate(mib << 20)
        if mkfs:
            run(mkfs, "-q", "-F", path)
        return path

    def attach(self, path):
        """path on the next free loop device; the device."""
        loop = run("losetup", "-f", "--show", path).strip()
        self.loops.append(loop)
        return loop

    def mount(self, device, fstype, name):
        """device mounted on the work directory's name; the mount point."""
        point = os.path.join(self.work, name)
        os.mkdir(point)
        run("mount", "-t", fstype, device, point)
        self.mounts.append(point)
        return point

    def cleanup(self):
        for point in reversed(self.mounts):
            subprocess.run(["umount", point], capture_output=True)
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        self.mounts, self.loops = [], []
        shutil.rmtree(self.work, ignore_errors=True)
