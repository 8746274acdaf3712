"""kelvane-setup edits the backup server's and the agent's settings: web
ports (refused while a socket uses them), administrator credentials, and
the agent's port and debug lines."""

import os
import socket
import stat
import unittest

from setupfixture import Install, overlay, set_up_suite

CERTS = None
RESTART = ("The Kelvane NVX Server must be restarted for these changes to take effect\n"
           "Use '/etc/init.d/nvx-server restart' to restart.\n")


def setUpModule():
    global CERTS
    CERTS = set_up_suite()


def jetty(base, http="true", http_port=80, https="true", https_port=443, keystore=None):
    return ("http-enabled=%s\nhttp-port=%d\nhttp-max-connections=100\nssl-enabled=%s\nssl-port=%d\n"
            "ssl-max-connections=100\nssl-keystore=%s\n"
            % (http, http_port, https, https_port, keystore or base + "/conf/keystore"))


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.install = Install(CERTS)
        self.addCleanup(self.install.remove)

    def test_jetty_properties_keep_known_values_and_drop_the_rest(self):
        base = self.install.base
        self.install.write("conf/jetty.properties",
                           "http-enabled=false\nhttp-port=81\n\nunknown-key=1\nssl-keystore=/etc/ks\n"
                           "a line without equals\n")
        status, out, err = self.install.run("--http-port", "8080")
        self.assertEqual((0, "Server HTTP Port set\n" + RESTART), (status, out), err)
        self.assertEqual(jetty(base, http="false", http_port=8080, keystore="/etc/ks"),
                         self.install.read("conf/jetty.properties"))
        self.assertEqual("1", self.install.read("conf/.port_set"))

        status, out, err = self.install.run("--https-port", "8443")
        self.assertEqual(0, status, out + err)
        self.assertEqual("Attempting to set HTTPS port for NVX Server\nServer HTTPS Port set\n" + RESTART, out)
        self.assertEqual(jetty(base, http="false", http_port=8080, https_port=8443, keystore="/etc/ks"),
                         self.install.read("conf/jetty.properties"))

        self.assertEqual((0, "Server HTTP Port: 8080\n", ""), self.install.run("--get-http-port"))
        self.assertEqual((0, "Server HTTPS Port: 8443\n", ""), self.install.run("--get-https-port"))

        before = self.install.read("conf/jetty.properties")
        status, out, err = self.install.run("--http-port", "32768")
        self.assertEqual((1, "port argument must be between 1 and 32767\nFailed to set port for server\n"),
                         (status, out))
        status, out, err = self.install.run("--https-port", "0", "--silent")
        self.assertEqual((1, "Attempting to set HTTPS port for NVX Server\n"
                             "port argument must be between 1 and 32767\n"), (status, out))
        self.assertEqual(before, self.install.read("conf/jetty.properties"))

        self.assertEqual((0, "", ""), self.install.run("--defaults"))
        self.assertEqual(jetty(base), self.install.read("conf/jetty.properties"))

    def test_missing_jetty_properties_gets_the_defaults_and_the_port(self):
        self.assertEqual((0, "Server HTTPS Port: 443\n", ""), self.install.run("--get-https-port"))
        status, out, err = self.install.run("--http-port", "8081", "--silent")
        self.assertEqual((0, ""), (status, out), err)
        self.assertEqual(jetty(self.install.base, http_port=8081), self.install.read("conf/jetty.properties"))

    def test_port_used_by_a_socket_is_refused_unless_forced(self):
        # Ports of this private network: the server's range ends at 32767.
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 8181))
        tcp.listen(1)
        udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        udp.bind(("::1", 8282))
        self.addCleanup(tcp.close)
        self.addCleanup(udp.close)
        for option, sock in (("--http-port", tcp), ("--https-port", udp)):
            port = sock.getsockname()[1]
            with self.subTest(option=option):
                status, out, err = self.install.run(option, str(port))
                self.assertEqual(1, status)
                self.assertIn("Port %d is in use. Use --force to override\n" % port, out)
                self.assertFalse(self.install.exists("conf/jetty.properties"))
                status, out, err = self.install.run(option, str(port), "--force")
                self.assertEqual(0, status, out + err)
                self.assertIn("port=%d\n" % port, self.install.read("conf/jetty.properties"))
                os.unlink(self.install.path("conf/jetty.properties"))

    def test_port_scan_reads_every_line_and_refuses_when_it_cannot_tell(self):
        # netstat as it prints a program name with a blank, a udp6 socket,
        # and the agent's own title, before the socket that uses the port.
        output = ("Active Internet connections (servers and established)\n"
                  "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name\n"
                  "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      812/my daemon\n"
                  "udp6       0      0 :::5353                 :::*                                633/avahi\n"
                  "tcp        0      0 0.0.0.0:1167            0.0.0.0:*               LISTEN      901/vornad: [listen]\n"
                  "tcp6       0      0 :::8085                 :::*                    LISTEN      77/java\n"
                  "Active UNIX domain sockets (servers and established)\n"
                  "unix  2      [ ACC ]     STREAM     LISTENING     1234     1/init       /run/x:8090\n")
        with overlay("/usr/bin"):
            with open("/bin/netstat", "w") as f:
                f.write("#!/bin/sh\ncat <<'EOF'\n%sEOF\n" % output)
            os.chmod("/bin/netstat", 0o755)
            for port, used in ((22, True), (5353, True), (8085, True), (8090, False), (8086, False)):
                with self.subTest(port=port):
                    status, out, err = self.install.run("--http-port", str(port))
                    self.assertEqual(1 if used else 0, status, out + err)
                    self.assertEqual(used, "Port %d is in use" % port in out)

            os.unlink("/bin/netstat")
            status, out, err = self.install.run("--http-port", "8086")
            self.assertEqual(1, status)
            self.assertIn("Could not find out whether port 8086 is in use", out)
            self.assertEqual(0, self.install.run("--http-port", "8086", "--force")[0])

    def test_agent_config_lines_are_replaced_or_added(self):
        cases = [
            ("LocalPort=1167\nDebug=0\n", "LocalPort=2000\nDebug=0\n", "LocalPort=1167\nDebug=1\n"),
            ("Debug=0", "Debug=0\nLocalPort=2000\n", "Debug=1\n"),
            ("", "LocalPort=2000\n", "Debug=1\n"),
            ("# x\nLocalPort=1\nOther=y\nLocalPort=2\n", "# x\nLocalPort=2000\nOther=y\nLocalPort=2000\n",
             "# x\nLocalPort=1\nOther=y\nLocalPort=2\nDebug=1\n"),
        ]
        for before, after_port, after_debug in cases:
            with self.subTest(before=before):
                self.install.write("conf/agent_config", before, mode=0o640)
                status, out, err = self.install.run("--agent-port", "2000")
                self.assertEqual((0, "Agent port set\n"), (status, out), err)
                self.assertEqual(after_port, self.install.read("conf/agent_config"))
                self.assertEqual(before, self.install.read("conf/agent_config.bak"))
                self.assertEqual(0o640, stat.S_IMODE(os.stat(self.install.path("conf/agent_config")).st_mode))

                self.install.write("conf/agent_config", before, mode=0o640)
                status, out, err = self.install.run("--agent-debug", "on", "--silent")
                self.assertEqual(0, status, out + err)
                self.assertEqual("The Kelvane NVX Agent must be restarted for these changes to take effect\n"
                                 "Use '/etc/init.d/nvx-agent restart' to restart.\n", out)
                self.assertEqual(after_debug, self.install.read("conf/agent_config"))
                self.assertFalse(self.install.exists("conf/agent_config.tmp"))

    def test_agent_port_and_debug_in_one_run(self):
        self.install.write("conf/agent_config", "LocalPort=1167\nDebug=1\n")
        status, out, err = self.install.run("--agent-debug", "off", "--agent-port", "1200")
        self.assertEqual(0, status, out + err)
        self.assertTrue(out.startswith("Agent port set\nAgent debug logging set\n"), out)
        self.assertEqual("LocalPort=1200\nDebug=0\n", self.install.read("conf/agent_config"))
        # The backup is the file before the second save.
        self.assertEqual("LocalPort=1200\nDebug=1\n", self.install.read("conf/agent_config.bak"))

    def test_agent_settings_failures(self):
        status, out, err = self.install.run("--agent-port", "2000")
        self.assertEqual((1, "Could not open configuration file\nCould not read agent configuration file\n"
                             "Failed to set agent port\n"), (status, out))
        self.install.write("conf/agent_config", "LocalPort=1167\n")
        status, out, err = self.install.run("--agent-port", "65536")
        self.assertEqual((1, "Invalid port rangeFailed to set agent port\n"), (status, out))
        self.assertEqual("LocalPort=1167\n", self.install.read("conf/agent_config"))
        status, out, err = self.install.run("--agent-debug", "maybe")
        self.assertEqual(1, status)
        self.assertTrue(out.startswith("Invalid option for --agent-debug\n"
                                       "You must specify an operation to complete\n"), out)

    def test_credentials_are_private_and_never_shown(self):
        self.install.write("conf/adminreset.properties", "admin.user=old\nadmin.pass=old\n", mode=0o644)
        status, out, err = self.install.run("--user", "admin", "--pass", "s3cret-pw", "--debug")
        self.assertEqual(0, status, out + err)
        self.assertIn("Server username and password set\n" + RESTART, out)
        self.assertIn("debug: setting username/password: admin/********", out)
        self.assertNotIn("s3cret-pw", out + err)
        path = self.install.path("conf/adminreset.properties")
        self.assertEqual("admin.user=admin\nadmin.pass=s3cret-pw\n", self.install.read("conf/adminreset.properties"))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode))
        self.assertEqual("1", self.install.read("conf/.user_set"))

        for user, password in (("ad\nmin", "pw"), ("admin", "pw\radmin.user=x")):
            status, out, err = self.install.run("--user", user, "--pass", password)
            self.assertEqual(1, status)
            self.assertIn("Failed to set username and password\n", out)
            self.assertEqual("admin.user=admin\nadmin.pass=s3cret-pw\n",
                             self.install.read("conf/adminreset.properties"))


if __name__ == "__main__":
    unittest.main()
