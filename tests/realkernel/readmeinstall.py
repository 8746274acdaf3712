"""The README's "Installing on a 2.6 server", as the real-kernel guests
are installed: its commands are read from the README itself, so that the
README cannot tell an operator something the guests do not do.

The section's command blocks, in order (each a numbered step):

  pack     build the static tree, pack it, copy it to the server
  unpack   unpack it at the server's root
  driver   build quillan.ko from a copy of /usr/src/quillan/2.6 against the
           running kernel and put it into the modules directory
  loader   write the modules directory's pickmodule
  allow    install the backup server's key, named by its address
  start    start the agent, then look at its log lines and its pid file
  boot     the line that starts it at boot (the road starts the agent with
           it once)
  bootscript  the start script that runs the same line where the system
           runs no rc.local (Debian before 4.0), and its update-rc.d
           (the sessions' guests start the agent with the script, as the
           system's rc would run it; a BusyBox guest has no update-rc.d)

What the guests cannot do as a server does is done on the host with the
README's own lines, and only that: the pack line runs on the host with
build-static/dist naming the tree under test (the build itself is done by
scripts/test before); the copy to the server is the initramfs, which puts
the tarball and the backup server's key file where scp would (root's
home); a 2.6 guest has no compiler, so the driver's copy and its make run
on the host against the kernel's tree (its path for the kernel's, and the
flags its gcc needs added), and the guest takes the module from where the
build leaves it.  Every other line runs in the guest as written, in
root's home, but for the backup server's address.

A README whose section no longer has these blocks, or whose lines lack
what is replaced here, is an InstallDrift: the test fails, naming it.
"""

import base64
import fcntl
import hashlib
import os
import re
import shutil
import subprocess

import kernels

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
README = os.path.join(CHECKOUT, "README.md")
SECTION = "### Installing on a 2.6 server"
STEPS = ("pack", "unpack", "driver", "loader", "allow", "start", "boot", "bootscript")
# What each step's block must hold, to be told apart.
MARKS = {
    "pack": "scripts/build-static",
    "unpack": "tar -C / -x",
    "driver": "make -C",
    "loader": "pickmodule",
    "allow": "server.allow/",
    "start": "vornad /etc/vornad/agent_config",
    "boot": "/usr/sbin/vornad /etc/vornad/agent_config",
    "bootscript": "update-rc.d ",
}
EXAMPLE_SERVER = "192.0.2.10"
HOME = "/root"


class InstallDrift(AssertionError):
    pass


def section(text):
    """The lines of the section, up to the next heading."""
    lines = text.splitlines()
    try:
        first = lines.index(SECTION)
    except ValueError:
        raise InstallDrift("README.md has no section %r" % SECTION)
    out = []
    for line in lines[first + 1:]:
        if line.startswith("#"):
            break
        out.append(line)
    return out


def code_blocks(lines):
    """The indented code blocks of a numbered list (the list's text is
    indented 3, its code 7), each a list of lines without that indent."""
    blocks, current = [], None
    for line in lines:
        if line.startswith("       ") or (current is not None and not line.strip()):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[7:])
        else:
            current = None
    # A block ends at its last non-blank line.
    for b in blocks:
        while b and not b[-1].strip():
            b.pop()
    return [joined(b) for b in blocks]


def joined(block):
    """The block's lines with each line that ends in a backslash joined to
    the next, as the shell reads them."""
    out = []
    pending = None
    for line in block:
        if pending is not None:
            line = pending + " " + line.strip()
        if line.endswith("\\"):
            pending = line[:-1].rstrip()
            continue
        pending = None
        out.append(line)
    if pending is not None:
        out.append(pending)
    return out


def steps(path=README):
    """{step: [lines]} of the README's section; InstallDrift when its blocks
    are not the steps above."""
    with open(path) as f:
        blocks = code_blocks(section(f.read()))
    if len(blocks) != len(STEPS):
        raise InstallDrift("the README's %r has %d command blocks, not the %d steps the guests are installed with "
                           "(%s)" % (SECTION, len(blocks), len(STEPS), ", ".join(STEPS)))
    out = {}
    for name, block in zip(STEPS, blocks):
        if not any(MARKS[name] in line for line in block):
            raise InstallDrift("the README's step %r (block %d) does not hold %r:\n%s"
                               % (name, STEPS.index(name) + 1, MARKS[name], "\n".join(block)))
        out[name] = block
    return out


def line_with(block, needle, step):
    for line in block:
        if needle in line:
            return line
    raise InstallDrift("the README's step %r has no line with %r" % (step, needle))


def replaced(line, old, new, step):
    if old not in line:
        raise InstallDrift("the README's step %r: %r is not in %r" % (step, old, line))
    return line.replace(old, new)


def script(lines):
    """A guest command running lines as a script in root's home (sh -e: the
    first failure fails it), shipped whole: the control port takes one
    line a command."""
    text = "\n".join(lines) + "\n"
    return "cd %s && echo %s | base64 -d >/tmp/.step.sh && sh -e /tmp/.step.sh" % (
        HOME, base64.b64encode(text.encode()).decode())


# -- the host's part --

def _tree_key(root):
    h = hashlib.sha256()
    for top, dirs, names in sorted(os.walk(root)):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(top, n)
            st = os.lstat(p)
            h.update(("%s %d %d\n" % (os.path.relpath(p, root), st.st_size, st.st_mtime_ns)).encode())
    return h.hexdigest()[:16]


def pack_parts(s):
    """The pack step's pack line and the tarball's name."""
    pack = line_with(s["pack"], "tar ", "pack")
    copy = line_with(s["pack"], "scp ", "pack")
    m = re.match(r"scp (\S+) root@server:$", copy.strip())
    if not m:
        raise InstallDrift("the README's copy to the server is not 'scp FILE root@server:': %r" % copy)
    name = m.group(1)
    if name not in pack or "build-static/dist" not in pack:
        raise InstallDrift("the README's pack line does not pack build-static/dist into %s: %r" % (name, pack))
    return pack, name


def driver_parts(s):
    """The driver step's copy and make lines, the sources and the folder
    they are copied to."""
    block = s["driver"]
    copy = line_with(block, "cp -r ", "driver")
    make = line_with(block, "make ", "driver")
    install = line_with(block, "quillan.ko", "driver")
    m = re.match(r"cp -r (\S+) (\S+)$", copy.strip())
    if not m:
        raise InstallDrift("the README's copy of the driver's sources is not 'cp -r SOURCES FOLDER': %r" % copy)
    sources, folder = m.groups()
    if not install.strip().startswith("cp %s/quillan.ko " % folder):
        raise InstallDrift("the README does not take quillan.ko from %s: %r" % (folder, install))
    for needed in (folder, "/lib/modules/$(uname -r)/build"):
        if needed not in make:
            raise InstallDrift("the README's driver build does not name %s: %r" % (needed, make))
    return copy, make, sources, folder


def validate(s):
    """Every replacement made here is possible in s; InstallDrift else."""
    pack_parts(s)
    driver_parts(s)
    guest_allow_lines("10.0.2.2", s)
    boot_line(s)
    boot_script(s)
    if len(s["start"]) < 2 or not start_line(s).startswith("vornad "):
        raise InstallDrift("the README's start step does not start with the agent's command line: %r" % s["start"])


def tarball(dist, workroot, s=None):
    """The pack step's tarball of dist, made on the host with the README's
    line (once per tree and line: kept in workroot); (its path, its name
    in root's home)."""
    s = s or steps()
    pack, name = pack_parts(s)
    key = hashlib.sha256((_tree_key(dist) + pack).encode()).hexdigest()[:16]
    home = os.path.join(workroot, "pack-" + key)
    made = os.path.join(home, name)
    os.makedirs(workroot, exist_ok=True)
    with open(os.path.join(workroot, "pack.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(made):
            shutil.rmtree(home, ignore_errors=True)
            pack_into(dist, home, s)
    return made, name


def pack_into(dist, home, s=None):
    """The pack step's tarball of dist made in the folder home (new) with
    the README's line, run there as in a clone whose build-static/dist is
    dist; (its path, its name)."""
    s = s or steps()
    pack, name = pack_parts(s)
    os.makedirs(os.path.join(home, "build-static"))
    os.symlink(os.path.abspath(dist), os.path.join(home, "build-static", "dist"))
    made = os.path.join(home, name)
    r = subprocess.run(["sh", "-ec", pack], cwd=home, capture_output=True, text=True, timeout=300)
    if r.returncode != 0 or not os.path.exists(made):
        raise InstallDrift("the README's pack line failed (%d): %s\n%s" % (r.returncode, pack, r.stderr))
    return made, name


def unpack_line(root, tar="tar", s=None):
    """The unpack step's line, into root in place of the server's / and
    with the tar command given."""
    s = s or steps()
    line = line_with(s["unpack"], "tar -C / -x", "unpack")
    return replaced(line, "tar -C / ", "%s -C %s " % (tar, root), "unpack")


def module(release, dist, workroot, s=None):
    """quillan.ko built on the host by the driver step's copy and make
    lines, from the tree's /usr/src/quillan/2.6, against release's kernel
    tree (once per sources and kernel: kept in workroot/release); (its
    path, the path the guest takes it from)."""
    s = s or steps()
    copy, make, sources, folder = driver_parts(s)
    tree = kernels.kdev_tree(release, workroot)
    src = os.path.join(dist, sources.lstrip("/"))
    if not os.path.isdir(src):
        raise InstallDrift("the static tree has no %s, which the README builds the driver from" % sources)
    # Once per sources and kernel tree (its folder is named by the tarball's
    # checksum).
    key = hashlib.sha256((_tree_key(src) + tree).encode()).hexdigest()[:16]
    home = os.path.join(workroot, release, "readme-driver-" + key)
    built = os.path.join(home, folder.lstrip("/"), "quillan.ko")
    with open(os.path.join(workroot, release, "readme-driver.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(built):
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(os.path.dirname(os.path.join(home, folder.lstrip("/"))))
            here = replaced(replaced(copy, sources, src, "driver"), folder, os.path.join(home, folder.lstrip("/")),
                            "driver")
            build = replaced(make, folder, os.path.join(home, folder.lstrip("/")), "driver")
            build = replaced(build, "/lib/modules/$(uname -r)/build", tree, "driver")
            # The gcc of these kernels' builds (kernels.py), and the
            # warnings gcc 12 gives inside their own headers silenced.
            build += " ARCH=x86_64 'CC=%s' 'EXTRA_CFLAGS=%s'" % (kernels.CC, " ".join(kernels.module_cflags(release)))
            for cmd in (here, build):
                r = subprocess.run(["sh", "-ec", cmd], capture_output=True, text=True, timeout=600)
                if r.returncode != 0:
                    raise InstallDrift("the README's driver build failed on the host (%d): %s\n%s"
                                       % (r.returncode, cmd, (r.stdout + r.stderr)[-3000:]))
            if not os.path.exists(built):
                raise InstallDrift("the README's driver build made no %s" % built)
    return built, folder + "/quillan.ko"


# -- the guest's part --

def guest_driver_lines(s=None):
    """The driver step's lines that run on the server once the module is
    built: the modules directory made and the module put there."""
    s = s or steps()
    return [line for line in s["driver"] if not line.startswith(("cp -r ", "make "))]


def guest_allow_lines(address, s=None):
    """The allow step, the server's address for the README's example."""
    s = s or steps()
    if not any(EXAMPLE_SERVER in line for line in s["allow"]):
        raise InstallDrift("the README's allow step does not name the server's key file by %s: %r"
                           % (EXAMPLE_SERVER, s["allow"]))
    return [line.replace(EXAMPLE_SERVER, address) for line in s["allow"]]


def start_line(s=None):
    s = s or steps()
    return s["start"][0]


def boot_line(s=None):
    """The line the README puts into the system's start-up."""
    s = s or steps()
    line = line_with(s["boot"], "vornad", "boot")
    if not line.startswith("/"):
        raise InstallDrift("the README's start at boot does not name the agent by its path: %r" % line)
    return line


def boot_script(s=None):
    """The start script's step: (the lines that write it, less the
    update-rc.d line; the command that runs it as the system's rc does).
    The script must run the boot step's line as it stands, and update-rc.d
    must link it to start in the runlevels 2 to 5."""
    s = s or steps()
    block = s["bootscript"]
    made = line_with(block, "cat >", "bootscript")
    m = re.match(r"cat >(/etc/init\.d/(\S+)) <<'EOF'$", made.strip())
    if not m:
        raise InstallDrift("the README's start script is not written by \"cat >/etc/init.d/NAME <<'EOF'\": %r" % made)
    path, name = m.groups()
    if not any(line.strip() == boot_line(s) for line in block):
        raise InstallDrift("the README's start script does not run the line for the start at boot (%r):\n%s"
                           % (boot_line(s), "\n".join(block)))
    link = line_with(block, "update-rc.d ", "bootscript")
    words = link.split()
    if words[:3] != ["update-rc.d", name, "start"] or words[-1] != "." or words[4:-1] != ["2", "3", "4", "5"]:
        raise InstallDrift("the README's update-rc.d does not start %s in the runlevels 2 to 5: %r" % (name, link))
    return [line for line in block if line is not link], "%s start" % path


def check_lines(s=None):
    s = s or steps()
    return s["start"][1:]
