"""The real Linux 2.6 kernels beside the checkout (../shared/kernels/linux-*,
or the folder REALKERNEL_KERNELS names) and quillan.ko built against each.

  python3 kernels.py list                      the releases, one a line
  python3 kernels.py need                      fails when there is none
  python3 kernels.py module RELEASE WORKDIR    builds WORKDIR/RELEASE/quillan.ko

A module build unpacks the folder's kdev tarball into WORKDIR/kdev/<its
SHA-256>/ (once: a later build finds it there), copies the driver's
sources into WORKDIR/RELEASE/src and runs Kbuild with the folder's
module.cflags.  Where those flags hold -Werror the compiler fails the
build on any warning; where they do not (2.6.9, whose own headers warn
under gcc 12), the build's output is read and any warning that names one
of the driver's own files fails it.  modpost's warnings about the module
(an undefined symbol) fail every build.  The output is kept in
WORKDIR/RELEASE/build.log.
"""

import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
KERNELS = os.path.normpath(os.environ.get("REALKERNEL_KERNELS") or os.path.join(CHECKOUT, "..", "shared", "kernels"))
DRIVER = os.path.join(CHECKOUT, "quillan", "2.6")
CC = "gcc -std=gnu89 -fno-pie -fno-PIE -fno-stack-protector -fcommon"


def releases():
    """The releases of the kernel folders, oldest first."""
    if not os.path.isdir(KERNELS):
        return []
    out = [n[len("linux-"):] for n in os.listdir(KERNELS) if n.startswith("linux-")
           and os.path.isdir(os.path.join(KERNELS, n))]
    return sorted(out, key=lambda r: [int(x) if x.isdigit() else x for x in re.split(r"[.-]", r)])


def folder(release):
    return os.path.join(KERNELS, "linux-" + release)


def read_words(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def module_cflags(release):
    return read_words(os.path.join(folder(release), "module.cflags"))


def qemu_args(release):
    return read_words(os.path.join(folder(release), "qemu.args"))


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def kdev_tree(release, workdir):
    """The unpacked module build tree of release, unpacked into workdir
    once per tarball checksum."""
    tarball = os.path.join(folder(release), "kdev-%s.tar.xz" % release)
    digest = sha256(tarball)
    home = os.path.join(workdir, "kdev", digest)
    tree = os.path.join(home, "kdev-" + release)
    done = os.path.join(home, ".unpacked")
    os.makedirs(os.path.join(workdir, "kdev"), exist_ok=True)
    with open(os.path.join(workdir, "kdev", digest + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(done):
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            subprocess.run(["tar", "-xJf", tarball, "-C", home], check=True)
            if not os.path.isdir(tree):
                raise RuntimeError("%s does not unpack to kdev-%s/" % (tarball, release))
            open(done, "w").close()
    return tree


def driver_warnings(output, srcdir):
    """The compiler's warnings that name a file of the driver, and
    modpost's warnings about the module."""
    names = set(os.listdir(DRIVER))
    bad = []
    for line in output.splitlines():
        m = re.match(r"^(\S+?):\d+(?::\d+)?: warning:", line)
        if m and (m.group(1).startswith(srcdir + "/") or os.path.basename(m.group(1)) in names):
            bad.append(line)
        elif line.startswith("WARNING:") and "quillan" in line:
            bad.append(line)
    return bad


def build_module(release, workdir):
    """Builds quillan.ko for release under workdir/release; its path.
    Raises RuntimeError with the reason (and the output's tail)."""
    tree = kdev_tree(release, workdir)
    out = os.path.join(workdir, release)
    src = os.path.join(out, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for name in os.listdir(DRIVER):
        shutil.copy(os.path.join(DRIVER, name), src)
    flags = module_cflags(release)
    cmd = ["make", "-C", tree, "ARCH=x86_64", "CC=" + CC, "M=" + src, "EXTRA_CFLAGS=" + " ".join(flags), "modules"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    log = os.path.join(out, "build.log")
    with open(log, "w") as f:
        f.write(" ".join(cmd) + "\n" + r.stdout)
    tail = "\n".join(r.stdout.splitlines()[-30:])
    if r.returncode != 0:
        raise RuntimeError("the module build against %s failed (%d; %s):\n%s" % (release, r.returncode, log, tail))
    bad = driver_warnings(r.stdout, src)
    if bad:
        raise RuntimeError("the module build against %s warns in the driver (%s):\n%s"
                           % (release, log, "\n".join(bad)))
    ko = os.path.join(src, "quillan.ko")
    if not os.path.exists(ko):
        raise RuntimeError("the module build against %s made no quillan.ko (%s):\n%s" % (release, log, tail))
    shutil.copy(ko, os.path.join(out, "quillan.ko"))
    strict = "-Werror" in flags
    print("quillan.ko built against %s (%s)" % (release, "-Werror" if strict else
                                                  "no warning in the driver's files; the kernel's headers warn"))
    return os.path.join(out, "quillan.ko")


def main(argv):
    if argv[:1] == ["list"]:
        for r in releases():
            print(r)
        return 0
    if argv[:1] == ["need"]:
        if not releases():
            print("no kernel folder (linux-<release>) in %s: the real-kernel tests cannot run" % KERNELS)
            return 1
        return 0
    if len(argv) == 3 and argv[0] == "module":
        try:
            build_module(argv[1], os.path.abspath(argv[2]))
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print(e)
            return 1
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
