"""kelvane-setup's command line: parser errors, the fixed order of the
operations and the exit status, the password prompt on a terminal, and
the usage text and automatic mode of each kind of installation (overlays
on /etc and /usr/sbin)."""

import os
import pty
import select
import subprocess
import time
import unittest

from setupfixture import TOOL, Install, Stub, attachment, overlay, set_up_suite

CERTS = None
BANNER = ("kelvane-setup (Kelvane Backup Setup/Custom kernel installer) 3.5.0 build 9217\n"
          "Build Date: 2010/03/02 13:49:12\n---\n")
GENERAL = "\t--version\n\t--help\n"


def setUpModule():
    global CERTS
    CERTS = set_up_suite()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.install = Install(CERTS)
        self.addCleanup(self.install.remove)

    def test_parser_errors_and_statuses(self):
        usage = BANNER + "Builds zlt kernel modules\n" + GENERAL
        cases = [
            ([], 1, usage, ""),
            (["-u"], 1, usage, "Option -u requires an argument.\n"),
            (["--dest"], 1, usage, "Option -d requires an argument.\n"),
            (["--agent-port"], 1, usage, "Unknown option `-j'.\n"),
            (["-x"], 1, usage, "Unknown option `-x'.\n"),
            (["--bogus"], 1, usage, "One or more options missing\n"),
            (["--module-type", "foo"], 1, "ERROR: Valid arguments to --module-type are quillan or zlt\n", ""),
            (["--custom-version", "1.2.3.4"], 1, "You must specify an operation to complete\n" + usage, ""),
            (["--pass", "pw"], 1, "ERROR: username and password must both be set\n" + usage, ""),
            (["--help"], 0, usage, ""),
            (["--version"], 0, BANNER, ""),
            (["--get-https-port"], 0, "Server HTTPS Port: 443\n", ""),
            (["--list-keys", "extra"], 0, "Non-option argument extra\nInstalled keys:\n0 keys installed\n", ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual((status, out, err), self.install.run(*args, base=bool(args)))

    def test_operations_run_in_their_order_and_all_of_them_run(self):
        self.install.write("conf/agent_config", "LocalPort=1167\n")
        # No module build service: the retrieval fails after the port is
        # set, and the listing still runs after it.
        status, out, err = self.install.run("--list-keys", "--binary-only", "--agent-port", "2000")
        self.assertEqual(1, status)
        self.assertLess(out.index("Agent port set\n"), out.index("Checking for binary module\n"))
        self.assertLess(out.index("No binary module found\n"), out.index("Installed keys:\n0 keys installed\n"))
        self.assertEqual("LocalPort=2000\n", self.install.read("conf/agent_config"))

        status, out, err = self.install.run("--stdin-key", "--agent-port", "2001")
        self.assertEqual((1, "Agent port set\n--stdin-key requires --key-filename as an argument\n"),
                         (status, out))

        # A failed operation does not stop the later ones, but fails the run.
        self.install.write("conf/server.allow/kept", "key")
        status, out, err = self.install.run("--remove-key", "missing", "--list-keys", "--agent-port", "0")
        self.assertEqual((1, "Invalid port rangeFailed to set agent port\nInstalled keys:\n\tkept\n"
                             "1 keys installed\nFailed to delete key.\n"), (status, out))

    def prompt(self, args, answers):
        """The tool on a terminal, answering each prompt in turn: (status,
        what the terminal showed)."""
        master, slave = pty.openpty()
        process = subprocess.Popen([TOOL, "--dev-test-paths", self.install.base] + args,
                                   stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        shown = b""
        prompts = [b"Password: ", b"  Verify: "]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if answers and prompts and shown.count(prompts[0]) > 0:
                os.write(master, answers.pop(0))
                shown = shown.replace(prompts[0], b"<%s>" % prompts[0].strip(), 1)
                prompts.pop(0)
            ready = select.select([master], [], [], 0.5)[0]
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            if not data:
                break
            shown += data
        os.close(master)
        return process.wait(), shown.decode()

    def test_password_prompt_on_a_terminal(self):
        status, shown = self.prompt(["--user", "admin", "-p"], [b"pw1\n", b"pw1\n"])
        self.assertEqual(0, status, shown)
        self.assertIn("<Password:>***\r\n<Verify:>***\r\nServer username and password set\r\n", shown)
        self.assertEqual("admin.user=admin\nadmin.pass=pw1\n", self.install.read("conf/adminreset.properties"))

        status, shown = self.prompt(["--user", "admin"], [b"pw1\n", b"pw2\n"])
        self.assertEqual(1, status)
        self.assertIn("Passwords do not match\r\n", shown)
        status, shown = self.prompt(["--user", "admin"], [b"\n"])
        self.assertEqual(1, status)
        self.assertIn("You must enter a password\r\n", shown)
        self.assertEqual("admin.user=admin\nadmin.pass=pw1\n", self.install.read("conf/adminreset.properties"))

    def installed(self, *paths):
        """Makes the installed-product files of paths on the overlays."""
        for p in paths:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if not p.endswith("/"):
                open(p, "w").close()

    def test_usage_shows_the_options_of_what_is_installed(self):
        agent_block = "Agent options:\n"
        key_block = "\t--get-key <url>        : Retrieve a key from a nvxserver\n"
        server_block = "Server options:\n"
        cases = [
            (["/etc/vornad/agent_config"], "quillan", True, False, False),
            (["/usr/sbin/kelvane/bin/nvx", "/usr/sbin/kelvane/bin/nvxserver"], "zlt", True, True, True),
            (["/usr/sbin/kelvane/bin/nvxserver"], "zlt", False, False, True),
            (["/usr/sbin/zlt"], "zlt", True, False, False),
            (["/usr/sbin/kelvane/bin/nvx"], "zlt", True, True, False),
        ]
        for paths, kind, agent, keys, server in cases:
            with self.subTest(paths=paths), overlay("/etc"), overlay("/usr/sbin"):
                self.installed(*paths)
                status, out, err = self.install.run("--help", base=False)
                self.assertEqual(0, status)
                self.assertTrue(out.startswith(BANNER + "Builds %s kernel modules\n" % kind + GENERAL), out)
                self.assertEqual(agent, agent_block in out)
                self.assertEqual(keys, key_block in out)
                self.assertEqual(server, server_block in out)
                if server:
                    self.assertTrue(out.endswith("\t--get-http-port        : Returns the currently configured "
                                                 "http port\n"), out)

    def test_agent_only_machine_gets_a_quillan_module_without_arguments(self):
        with overlay("/etc"), overlay("/usr/sbin"), overlay("/usr/lib"):
            self.installed("/etc/vornad/agent_config")
            os.makedirs("/usr/sbin/kelvane/conf")
            with open("/usr/sbin/kelvane/conf/setup.properties", "w") as f:
                f.write("service.host=localhost\nservice.credential=%s\nservice.ca=%s\n"
                        % (CERTS["client.pem"], CERTS["ca.pem"]))
            with Stub([{"reply": attachment("quillan.ko", "module bytes")}], certs=CERTS) as stub:
                p = subprocess.run([TOOL], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                request = stub.requests(1)[0]["request"]
            out = p.stdout.decode()
            self.assertEqual(0, p.returncode, out + p.stderr.decode())
            self.assertIn("&cmajor=3&", request)
            with open("/lib/modules/vornad/quillan.ko") as f:
                self.assertEqual("module bytes", f.read())
            # An agent-only machine is told nothing about restarting a server agent.
            self.assertNotIn("to load the new driver", out)


if __name__ == "__main__":
    unittest.main()
