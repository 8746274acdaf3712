"""realkernel.readme: the README's "Installing on a 2.6 server" has the
steps the guests are installed with (readmeinstall.py), and a README that
drifts from them is caught (each case a README changed in one place)."""

import os
import tempfile
import unittest

import readmeinstall
from readmeinstall import InstallDrift


class ReadmeInstall(unittest.TestCase):

    def test_the_readme_has_every_step(self):
        s = readmeinstall.steps()
        self.assertEqual(list(readmeinstall.STEPS), list(s))
        readmeinstall.validate(s)
        # The lines the guest runs as written.
        self.assertEqual(["mkdir -p /lib/modules/vornad", "cp /root/quillan-build/quillan.ko /lib/modules/vornad/"],
                         readmeinstall.guest_driver_lines(s))
        self.assertEqual(["cp server-public-key.pem /etc/vornad/server.allow/10.0.2.2"],
                         readmeinstall.guest_allow_lines("10.0.2.2", s))
        self.assertEqual("vornad /etc/vornad/agent_config", readmeinstall.start_line(s))
        # In the background: a start that waits for randomness does not
        # hold the boot.
        self.assertEqual("/usr/sbin/vornad /etc/vornad/agent_config </dev/null >/dev/null 2>&1 &",
                         readmeinstall.boot_line(s))
        # Where the system runs no rc.local: a start script of the agent's
        # own runs the same line, started as the system's rc would.
        written, start = readmeinstall.boot_script(s)
        self.assertEqual("/etc/init.d/vornad start", start)
        self.assertIn("    " + readmeinstall.boot_line(s), written)
        self.assertEqual("chmod 755 /etc/init.d/vornad", written[-1])
        loader = s["loader"]
        self.assertEqual("#!/bin/sh", loader[1])
        self.assertEqual("EOF", loader[-2])

    def test_a_readme_that_drifts_fails(self):
        with open(readmeinstall.README) as f:
            text = f.read()
        cases = [
            ("no section", readmeinstall.SECTION, "### Installing"),
            ("a step left out", "       cp server-public-key.pem /etc/vornad/server.allow/192.0.2.10\n", ""),
            ("another copy to the server", "scp kelvane-static.tar.gz root@server:", "rsync kelvane-static.tar.gz server:"),
            ("the driver built in place", "cp -r /usr/src/quillan/2.6 /root/quillan-build",
             "cd /usr/src/quillan/2.6"),
            ("another example address", "server.allow/192.0.2.10", "server.allow/192.0.2.99"),
            ("no start script where there is no rc.local", "       update-rc.d vornad start 99 2 3 4 5 .\n", ""),
            ("a start script that runs another line",
             "\n           /usr/sbin/vornad /etc/vornad/agent_config </dev/null >/dev/null 2>&1 &\n",
             "\n           /usr/sbin/vornad /etc/vornad/agent_config\n"),
            ("a start script linked at the system's defaults", "update-rc.d vornad start 99 2 3 4 5 .",
             "update-rc.d vornad defaults"),
        ]
        for name, old, new in cases:
            with self.subTest(name):
                self.assertIn(old, text)
                with tempfile.TemporaryDirectory() as d:
                    path = os.path.join(d, "README.md")
                    with open(path, "w") as f:
                        f.write(text.replace(old, new, 1))
                    with self.assertRaises(InstallDrift):
                        readmeinstall.validate(readmeinstall.steps(path))


if __name__ == "__main__":
    unittest.main()
