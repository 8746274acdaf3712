"""vornad's command line and start-up: options, root, configuration, the
driver check, the key files, the listening socket and the pid file.
Each case is one run of the real program."""

import os
import shutil
import signal
import socket
import stat
import unittest

from agentfixture import (Agent, become_subreaper, ensure_private_dev, exit_status, read_file, start_time,
                          state_of, vornad_binary, wait_until)
from backupserver import keys

USAGE = ("Usage: \nvornad [-r -d (0-3)] PATH_TO_CONFIG_FILE\n\nOptions:\n  -v, --version\t\t\tPrint version and exit\n"
         "  -r, --recovery\t\tDisaster Recovery Mode\n\t\t\t\t(skip driver load and server authentication)\n"
         "  -d, --debug\t\t\tPrint debugging output (0-3)\n  -?, --help\t\t\tShow this help message\n")
HINT = "\nTry `vornad --help' for more information.\n"


def killed_child():
    """A child of the test process, killed and not reaped (a zombie): its
    pid and start time."""
    pid = os.fork()
    if pid == 0:
        try:
            signal.pause()
        finally:
            os._exit(0)
    start = start_time(pid)
    os.kill(pid, signal.SIGKILL)
    if not wait_until(lambda: state_of(pid) == "Z", 60, 0.01):
        raise RuntimeError("killed child %d is not a zombie after 60 s: %s" % (pid, state_of(pid)))
    return pid, start


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Startup(unittest.TestCase):
    def setUp(self):
        become_subreaper()
        # Each case runs beside an ended, unreaped child of the test
        # process, as one an earlier case killed may be on a busy machine:
        # a case waits for its own daemon, never for any child.  The
        # fixture's clean-up must reap it.
        stray = killed_child()
        self.addCleanup(lambda: self.assertNotEqual(stray[1], start_time(stray[0]),
                                                    "the clean-up left killed child %d unreaped" % stray[0]))
        self.agent = Agent()
        self.addCleanup(self.agent.cleanup)

    def detached_status(self, *args):
        """Runs the program with args, for a start that detaches: the run's
        output and the exit status of the daemon it left."""
        r, pid = self.agent.run_detached(*args)
        return r, exit_status(pid)

    def test_options_that_print_and_end(self):
        cases = [
            (["-v"], 0, "vornad (Orlund Backup Linux Agent) 1.77.0 build 12283\nBuild Date: 2010/11/12 10:29:52\n", ""),
            (["-s"], 0, "Compiled module version: 3.1\n", ""),
            (["-?"], 0, USAGE, ""),
            (["-h"], 0, USAGE, ""),
            (["--help"], 0, USAGE, ""),
            (["-d"], 1, "", "vornad: missing argument: -d" + HINT),
            (["-d", "x", "conf"], 1, "", "vornad: invalid numeric value: x" + HINT),
            (["--bogus"], 1, "", "vornad: unknown option: --bogus" + HINT),
            ([], 1, "", "error: (path to configuration file) not given" + HINT),
            (["a.conf", "b.conf"], 1, "", "vornad: too many arguments" + HINT),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = self.agent.run(*args)
                self.assertEqual(status, r.returncode)
                self.assertEqual(out, r.stdout.replace("vornad_testdriver", "vornad"))
                self.assertEqual(err, r.stderr.replace("vornad_testdriver", "vornad"))

    def test_driver_options(self):
        device = os.path.join(self.agent.root, "quillan")
        cases = [
            (["--module"], True, "3.7", 0, "Loaded module version: 3.7\n"),
            (["-m"], False, "3.1", 1, "quillan module not loaded.\n"),
            (["-m"], True, "noopen", 1, "Failed to open backup api (%s)\n" % device),
            (["-m"], True, "nomajor", 1, "Failed to get loaded kernel module majro version"),
            (["-u"], True, "3.1", 0, ""),
            (["-u"], False, "3.1", 0, "quillan module not loaded, module shutdown not needed.\n"),
            (["-u"], True, "unloadfail", 1,
             "Failed to signal module shutdown, please upgrade kernel module after reboot."),
            (["-u"], True, "shutdownfail", 1,
             "Failed to shutdown module, please upgrade kernel module after reboot."),
        ]
        for args, loaded, answers, status, out in cases:
            with self.subTest(args=args, loaded=loaded, answers=answers):
                r = self.agent.run(*args, env=self.agent.driver_env(loaded, answers))
                self.assertEqual(status, r.returncode)
                self.assertTrue(r.stdout.endswith(out), r.stdout)
        # The program itself, on this machine: no modules at all.
        self.agent.binary = vornad_binary()
        r = self.agent.run("-m")
        self.assertEqual(1, r.returncode)
        self.assertTrue(r.stdout.endswith("quillan module not loaded.\n"), r.stdout)

    def test_root_is_checked_before_the_configuration(self):
        # A copy the unprivileged user can run wherever the build lies.
        copy = os.path.join(self.agent.root, "vornad")
        shutil.copy(vornad_binary(), copy)
        os.chmod(copy, 0o755)
        self.agent.binary = copy
        r = self.agent.run(os.path.join(self.agent.root, "missing.conf"), user=65534)
        self.assertEqual(1, r.returncode)
        self.assertIn("error this program must be run as root", r.stdout)
        self.assertNotIn("not found", r.stdout)

    def test_configuration_errors(self):
        bad = os.path.join(self.agent.root, "bad.conf")
        empty = os.path.join(self.agent.root, "empty.conf")
        config = read_file(self.agent.config)
        with open(bad, "w") as f:
            f.write(config + "frobnicate yes\n")
        with open(empty, "w") as f:
            f.write("# nothing\n")
        cases = [
            (os.path.join(self.agent.root, "missing.conf"), "missing.conf not found"),
            (bad, "Bad configuration option (%s): line(%d) (frobnicate)" % (bad, len(config.splitlines()) + 1)),
            (empty, "Required variable (ConfDir) not set in configuration file"),
        ]
        for path, line in cases:
            with self.subTest(path=path):
                r = self.agent.run(path)
                self.assertEqual(1, r.returncode)
                self.assertIn(line, r.stdout)
                self.assertFalse(os.path.exists(self.agent.pidfile))

    def test_driver_check_in_normal_mode(self):
        too_old = "Quillan version to old, please upgrade to driver 3.1 or newer.\n"
        cases = [
            (True, "3.0", too_old),
            (True, "4.2", too_old),
            (False, "3.1", "loading backupapi module failed, module not detected after insmod"),
            (True, "noopen", "Failed to open backup api (%s)\n" % os.path.join(self.agent.root, "quillan")),
            (True, "nomajor", "Failed to get loaded kernel module majro version"),
        ]
        for loaded, answers, line in cases:
            with self.subTest(loaded=loaded, answers=answers):
                r = self.agent.run(self.agent.config, env=self.agent.driver_env(loaded, answers))
                self.assertEqual(1, r.returncode)
                self.assertIn(line, r.stdout)
                self.assertFalse(os.path.exists(self.agent.pidfile))
        # The program itself, on this machine, needs recovery mode.
        self.agent.binary = vornad_binary()
        r = self.agent.run(self.agent.config)
        self.assertEqual(1, r.returncode)
        self.assertIn("loading module failed: kernel does not support modules", r.stdout)
        self.agent.start("-r")
        self.assertIn("agent in disaster recovery mode: skipping quillan load", self.agent.start_output)
        self.assertEqual(255, self.agent.stop())

    def test_driver_versions_that_start(self):
        for answers in ("3.1", "3.7"):
            with self.subTest(answers=answers):
                self.agent.start(answers=answers)
                socket.create_connection(("127.0.0.1", self.agent.port)).close()
                self.assertEqual(255, self.agent.stop())
                self.assertFalse(os.path.exists(self.agent.pidfile))
        # Not loaded yet: the loader loads it and the start goes on.
        self.agent.install_loader()
        self.agent.start(loaded=False)
        self.assertIn("backup api module (quillan) loaded", self.agent.start_output)
        self.assertEqual(255, self.agent.stop())

    def test_normal_mode_loads_the_kernel_host_through_pickmodule(self):
        self.assertIsNone(self.agent.host_pid())
        # The agent makes the node only where there is none: take away any
        # node this namespace's /dev shows (the machine's own, or one an
        # earlier start made), in the overlay only.
        upper = ensure_private_dev()
        if os.path.lexists("/dev/quillan"):
            os.unlink("/dev/quillan")
        self.agent.start()
        out = self.agent.start_output
        self.assertIn("backup api module (quillan) not found", out)
        self.assertIn("backup api module (quillan) loaded", out)
        self.assertIsNotNone(self.agent.host_pid())
        node = os.stat("/dev/quillan")
        self.assertTrue(stat.S_ISCHR(node.st_mode))
        self.assertEqual((120, 0), (os.major(node.st_rdev), os.minor(node.st_rdev)))
        # Made in this namespace's overlay, not in the machine's /dev (a
        # removal leaves a 0:0 node there: the numbers tell them apart).
        made = os.lstat(os.path.join(upper, "quillan"))
        self.assertTrue(stat.S_ISCHR(made.st_mode))
        self.assertEqual((120, 0), (os.major(made.st_rdev), os.minor(made.st_rdev)))
        self.assertEqual(255, self.agent.stop())
        # Loaded already: the next start goes straight on; -m asks the host's module.
        self.agent.start()
        self.assertNotIn("not found", self.agent.start_output)
        self.assertEqual(255, self.agent.stop())
        r = self.agent.run("-m", env=self.agent.host_env(), binary=vornad_binary())
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertTrue(r.stdout.endswith("Loaded module version: 3.1\n"), r.stdout)

    def test_first_start_makes_the_key_files(self):
        pid = self.agent.start()
        self.assertEqual("%d\n" % pid, read_file(self.agent.pidfile))
        conf = self.agent.conf
        for name, mode in (("rsa.key", 0o400), ("backup.key", 0o400)):
            self.assertEqual(mode, stat.S_IMODE(os.stat(os.path.join(conf, name)).st_mode), name)
        private = self.agent.agent_private_key()
        self.assertEqual(1024, private.key_size)
        public = keys.load_public_pem(read_file(os.path.join(conf, "rsa_public.key"), "rb"))
        self.assertEqual(private.public_key().public_numbers(), public.public_numbers())
        backup = keys.read_backup_key_file(os.path.join(conf, "backup.key"), private)
        self.assertEqual((1, 16, 8), (backup.key_type, len(backup.key), len(backup.iv)))
        self.assertEqual(255, self.agent.stop())

    def test_listener_failures_leave_no_pid_file(self):
        # The port is taken: the daemon that detached ends with status 1.
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", self.agent.port))
        taken.listen(1)
        self.addCleanup(taken.close)
        r, status = self.detached_status(self.agent.config)
        self.assertEqual(0, r.returncode)
        self.assertEqual(1, status)
        self.assertFalse(os.path.exists(self.agent.pidfile))

        taken.close()
        self.agent.write_config(listenaddress="999.1.2.3")
        r, status = self.detached_status(self.agent.config)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertEqual(1, status)
        self.assertFalse(os.path.exists(self.agent.pidfile))

    def test_debug_level_shows_the_configuration(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", self.agent.port))
        self.addCleanup(taken.close)
        for level, shown in (("0", False), ("1", True), ("9", True)):
            with self.subTest(level=level):
                r, status = self.detached_status("-d", level, self.agent.config)
                self.assertEqual(1, status)
                self.assertEqual(shown, "DEBUGLEVEL : %s" % level in r.stdout)
                self.assertEqual(shown, "printLogAgentOptions: AGENT CONFIGURATION:" in r.stdout)

    def test_chroot_directory_writable_by_others_is_refused(self):
        os.chmod(self.agent.cache, 0o777)
        r = self.agent.run(self.agent.config)
        self.assertEqual(1, r.returncode)
        self.assertIn("must be a directory (not a symbolic link to one) owned by root, writable by no user but root "
                      "and no group but root's", r.stdout)


if __name__ == "__main__":
    unittest.main()
