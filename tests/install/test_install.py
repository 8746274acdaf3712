"""`cmake --install` into a temporary root (DESTDIR): the installed tree
holds the programs, the library directory, the sample configurations and
the driver's sources, and no stand-in of this machine; the installed
vornad, started in recovery mode with the installed sample configuration
(its directories pointed into the temporary root), lets the test backup
server authenticate and answers its echo.  The installed README's
pointers to documents lead into the install or are said to be the source
tree's, and its run-time package list names the package of every library
the installed programs link and of the system programs linked into the
library directory.  No installed program reads the test programs' switch
to the ways of old kernels: set, it leaves the installed vornad's calls
those of this kernel."""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

from agentfixture import (become_subreaper, cmdline, free_port, kill_and_reap,  # noqa: E402
                          read_file, wait_until)
from backupserver import keys, requests  # noqa: E402
from backupserver.session import Session  # noqa: E402

PREFIX = "/usr"

# What an installation with the prefix /usr holds (files, and the links
# that stand for the system's programs).
EXPECTED = [
    "usr/sbin/vornad", "usr/sbin/kelvane-setup", "usr/bin/dbrestore",
    "usr/lib/vornad/tavrik", "usr/lib/vornad/vornadauth",
    "usr/lib/vornad/e2fsck", "usr/lib/vornad/resize2fs",
    "etc/vornad/agent_config", "etc/vornad/agent_config.sample",
    "usr/sbin/kelvane/conf/setup.properties", "usr/sbin/kelvane/conf/setup.properties.sample",
    "usr/src/quillan/2.6/Makefile", "usr/src/quillan/2.6/zov-2.6.c", "usr/src/quillan/2.6/quillan.h",
    "usr/src/quillan/2.6/shim-2.6.h", "usr/src/quillan/README.md",
    "usr/share/doc/kelvane/README.md", "usr/share/doc/kelvane/configuration.md",
]
SOURCE_DIR = os.path.join(HERE, "..", "..")
# The documents of the source tree that an install holds, and where.
INSTALLED_AS = {
    "README.md": "usr/share/doc/kelvane/README.md",
    "docs/configuration.md": "usr/share/doc/kelvane/configuration.md",
    "quillan/README.md": "usr/src/quillan/README.md",
}
# The installed programs that link shared libraries.
LINKED_PROGRAMS = ["usr/sbin/vornad", "usr/sbin/kelvane-setup", "usr/bin/dbrestore", "usr/lib/vornad/tavrik",
                   "usr/lib/vornad/vornadauth"]
# Root's own directories: the cache directory is the confined children's root.
PRIVATE_DIRS = {"etc/vornad": 0o700, "etc/vornad/server.allow": 0o700, "var/lib/vornad": 0o700,
                # the confined children's root: they search it for their own directories
                "var/cache/vornad": 0o711}

# Names that only stand in for what this machine lacks.
STANDIN_NAMES = {
    "pickmodule", "lvdisplay", "lvdisplay.groups", "volume-standin.sh", "cfg.recorded",
    "backupMD.sh", "backupLVM.sh", "restoreMD.sh", "restoreMDnowait.sh", "restoreLVM.sh",
    "vornad_testdriver", "khharness.py",
}
STANDIN_PARTS = ("kernel-host", "kernel_host", "khroute", "linux-2.6", "linux26", "kstest", "testmodule")

DIRECTORY_KEYWORDS = ("confdir", "cachedir", "dbdir", "modulesdir", "libdir")

# The test programs' switch to the ways of old kernels (runtime/compat.h).
SWITCH_VARIABLE = b"VORNAD_TEST_OLD_KERNEL"
# Every test switch: its variable, and the variable of this environment
# that names the test-only program built with it.
TEST_SWITCHES = {SWITCH_VARIABLE: "VORNAD_TESTSWITCH",
                 # tavrik's lock wait (tavrik/lockwait.h)
                 b"TAVRIK_LOCK_WAIT_TIMEOUT": "TAVRIK_TESTSWITCH"}
# Calls every start of vornad makes, as strace writes them (how they
# begin), and the flag that only the new way passes in them: the old way
# sets close-on-exec (and non-blocking) with fcntl afterwards.
NEW_WAYS = {
    "listening socket": ("socket(AF_INET, SOCK_STREAM", "SOCK_CLOEXEC"),
    "listener's wake-up pipe": (("pipe(", "pipe2("), "O_CLOEXEC"),
    "connection notices' socket pair": ("socketpair(AF_UNIX, SOCK_SEQPACKET", "SOCK_CLOEXEC"),
}


def debian_package(path):
    """The Debian package that holds path (a file of this system), by the
    names dpkg may know it under (/usr merged or not)."""
    real = os.path.realpath(path)
    tries = []
    for p in (path, real):
        tries += [p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p]
    for p in tries:
        r = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            if r.returncode == 0 and not line.startswith("diversion"):
                return line.split(":", 1)[0]
    raise AssertionError("no Debian package holds %s" % path)


def needed_libraries(program):
    """The paths of the shared libraries program names (DT_NEEDED), as the
    dynamic loader's cache resolves them."""
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = []
    for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic):
        found = re.search(r"^\s*%s \(libc6,x86-64[^)]*\) => (\S+)$" % re.escape(name), cache, re.M)
        if not found:
            raise AssertionError("%s needs %s, which the loader does not know" % (program, name))
        paths.append(found.group(1))
    return paths


def install(build_dir, root, *options):
    """`cmake --install build_dir` with the prefix /usr below root."""
    env = dict(os.environ, DESTDIR=root)
    return subprocess.run([os.environ["CMAKE_COMMAND"], "--install", build_dir, "--prefix", PREFIX, *options],
                          capture_output=True, text=True, env=env, timeout=120)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Install(unittest.TestCase):
    """The tests' own build, installed; a subclass installs another build
    (build_dir) with other options of `cmake --install` (options)."""
    build_dir = os.environ.get("BUILD_DIR")
    options = ()

    def setUp(self):
        become_subreaper()
        self.root = tempfile.mkdtemp(prefix="vornad-install.")
        os.chmod(self.root, 0o755)
        self.addCleanup(self.cleanup)
        self.install()

    def install(self):
        r = install(self.build_dir, self.root, *self.options)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)

    def cleanup(self):
        try:
            kill_and_reap(lambda pid: "vornad" in cmdline(pid))
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_tree_holds_what_an_agent_needs_and_no_stand_in(self):
        for relative in EXPECTED:
            with self.subTest(path=relative):
                self.assertTrue(os.path.exists(self.path(relative)), relative)
        for program in ("usr/sbin/vornad", "usr/bin/dbrestore", "usr/lib/vornad/tavrik"):
            self.assertTrue(os.access(self.path(program), os.X_OK), program)
        for relative, mode in PRIVATE_DIRS.items():
            with self.subTest(directory=relative):
                st = os.stat(self.path(relative))
                self.assertEqual((0, mode), (st.st_uid, stat.S_IMODE(st.st_mode)))
        found = []
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files:
                relative = os.path.relpath(os.path.join(top, name), self.root)
                if name in STANDIN_NAMES or any(part in relative for part in STANDIN_PARTS):
                    found.append(relative)
        self.assertEqual([], found)
        # The setup tool's keys land in the agent's list.
        self.assertEqual("/etc/vornad/server.allow", os.readlink(self.path("usr/sbin/kelvane/conf/server.allow")))
        # The settings file is all comments: every setting keeps its default.
        for line in read_file(self.path("usr/sbin/kelvane/conf/setup.properties")).splitlines():
            self.assertTrue(not line.strip() or line.startswith("#"), line)

    def test_the_readme_points_into_the_install_or_to_the_source_tree(self):
        readme = read_file(self.path(INSTALLED_AS["README.md"]))
        documents = sorted({d for d in re.findall(r"`([\w.-]+(?:/[\w.-]+)+\.(?:md|h))`", readme)
                            if os.path.exists(os.path.join(SOURCE_DIR, d))})
        self.assertIn("docs/design.md", documents)
        # The README's own list of the documents only the source tree has.
        alone = [p for p in readme.split("\n\n") if "in the source tree alone" in p]
        self.assertEqual(1, len(alone), "no one paragraph names the source tree's own documents")
        for document in documents:
            with self.subTest(document=document):
                if document in INSTALLED_AS:
                    self.assertEqual(read_file(os.path.join(SOURCE_DIR, document)),
                                     read_file(self.path(INSTALLED_AS[document])))
                    self.assertIn("`/%s`" % INSTALLED_AS[document], readme.replace("`/usr/share/doc/kelvane/`", ""))
                else:
                    self.assertIn("`%s`" % document, alone[0])
        # The sample configuration's pointer to the reference leads to it.
        sample = read_file(self.path("etc/vornad/agent_config"))
        reference = re.search(r"(/\S+/configuration\.md)", sample).group(1)
        self.assertTrue(os.path.exists(self.root + reference), reference)

    def test_the_readme_names_the_run_time_packages(self):
        readme = read_file(self.path(INSTALLED_AS["README.md"]))
        needs = readme[readme.index("What an installed agent needs at run time"):]
        packages = set(re.search(r"^\s+apt-get install (.+)$", needs, re.M).group(1).split())
        wanted = {}
        for program in LINKED_PROGRAMS:
            for library in needed_libraries(self.path(program)):
                wanted.setdefault(debian_package(library), set()).add(program)
        for tool in ("e2fsck", "resize2fs"):
            target = os.readlink(self.path("usr/lib/vornad/" + tool))
            wanted.setdefault(debian_package(target), set()).add(tool)
        self.assertIn("zlib1g", wanted)
        missing = {p: sorted(users) for p, users in wanted.items() if p not in packages}
        self.assertEqual({}, missing, "packages the README's run-time list leaves out")

    def test_reinstall_keeps_the_operators_configuration(self):
        config = self.path("etc/vornad/agent_config")
        with open(config, "a") as f:
            f.write("maxclients 7\n")
        self.install()
        self.assertTrue(read_file(config).endswith("maxclients 7\n"))
        self.assertFalse(read_file(self.path("etc/vornad/agent_config.sample")).endswith("maxclients 7\n"))

    def agent_config(self):
        """The installed sample configuration with its directories moved
        into the temporary root (made), on a free port of loopback: the
        configuration's path, the pid file's and the port."""
        lines = []
        seen = set()
        for line in read_file(self.path("etc/vornad/agent_config")).splitlines():
            words = line.split()
            if words and words[0] in DIRECTORY_KEYWORDS:
                self.assertEqual(2, len(words), line)
                self.assertTrue(words[1].startswith("/"), line)
                line = "%s %s%s" % (words[0], self.root, words[1])
                os.makedirs(self.root + words[1], 0o700, exist_ok=True)
                seen.add(words[0])
            lines.append(line)
        self.assertEqual(set(DIRECTORY_KEYWORDS), seen)
        port = free_port()
        pidfile = self.path("vornad.pid")
        lines += ["port %d" % port, "listenaddress 127.0.0.1", "pidfile %s" % pidfile,
                  "lockfile %s" % self.path("vornad.lock")]
        config = self.path("agent.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        return config, pidfile, port

    def test_installed_agent_serves_with_the_sample_configuration(self):
        config, pidfile, port = self.agent_config()
        r = subprocess.run([self.path("usr/sbin/vornad"), "-r", config], capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertTrue(wait_until(lambda: os.path.exists(pidfile) and read_file(pidfile).endswith("\n")),
                        "no pid file")
        pid = int(read_file(pidfile))
        # The agent made its keys in the installed confdir at its first start.
        self.assertTrue(os.path.exists(self.path("etc/vornad/rsa.key")))

        # Recovery mode with no allowed server installed: the key is taken.
        s = Session(port, keys.new_rsa_key(1024))
        self.addCleanup(s.close)
        s.handshake()
        requests.echo(s)

        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, 10), "vornad did not end")
        self.assertFalse(os.path.exists(pidfile))

    def traced_start(self, program, name):
        """program started in recovery mode with the test programs' switch
        to the ways of old kernels set, under strace, until it listens,
        then stopped (SIGTERM): of each call of NEW_WAYS it made, whether
        it passed the flag only the new way passes ([True] for the new way,
        [False] for the old, [] when it made no such call)."""
        config, pidfile, _ = self.agent_config()
        trace = self.path("trace." + name)
        output = self.path("output." + name)
        with open(output, "w") as out:
            p = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=socket,socketpair,pipe,pipe2", "-o", trace,
                                  program, "-r", config], stdout=out, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, VORNAD_TEST_OLD_KERNEL="1"))
        self.addCleanup(lambda: p.poll() is not None or (p.kill(), p.wait()))
        self.assertTrue(wait_until(lambda: os.path.exists(pidfile) and read_file(pidfile).endswith("\n"), 60),
                        read_file(output))
        pid = int(read_file(pidfile))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, 30), "vornad did not end")
        self.assertEqual(0, p.wait(timeout=30), read_file(output))
        found = {what: set() for what in NEW_WAYS}
        for line in read_file(trace).splitlines():
            call = line.split(None, 1)[-1]
            for what, (starts, flag) in NEW_WAYS.items():
                if call.startswith(starts):
                    found[what].add(flag in call)
        return {what: sorted(flags) for what, flags in found.items()}

    def test_installed_programs_read_no_test_switch(self):
        # No switch's variable is in an installed program, and each is in
        # the test-only program built with it (so that the look can find
        # it).
        for variable, named_by in TEST_SWITCHES.items():
            test_only = os.environ[named_by]
            for program, holds in [(self.path(p), False) for p in LINKED_PROGRAMS] + [(test_only, True)]:
                with self.subTest(variable=variable, program=program):
                    with open(program, "rb") as f:
                        self.assertEqual(holds, variable in f.read())
        switched = os.environ[TEST_SWITCHES[SWITCH_VARIABLE]]
        # With the old kernels' variable set the installed vornad takes the
        # new calls of this kernel all the same; the test programs' vornad
        # the old ways.
        for name, program, new in (("installed", self.path("usr/sbin/vornad"), True),
                                   ("test-only", switched, False)):
            with self.subTest(vornad=name):
                self.assertEqual({what: [new] for what in NEW_WAYS}, self.traced_start(program, name))


if __name__ == "__main__":
    unittest.main()
