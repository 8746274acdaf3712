"""kelvane-setup installs, lists and removes the backup servers' public
keys: fetched from a scripted key endpoint over verified https (or plain
http when forced), or pasted on standard input."""

import hashlib
import os
import subprocess
import unittest

from cryptography.hazmat.primitives import serialization

from setupfixture import Install, Stub, http_reply, set_up_suite

CERTS = None
HTTP_PORT, HTTPS_PORT = 8080, 8443


def setUpModule():
    global CERTS
    CERTS = set_up_suite()


def public_key():
    with open(CERTS["public.pem"]) as f:
        return f.read()


def fingerprint(pem):
    der = serialization.load_pem_public_key(pem.encode()).public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return ":".join("%02x" % b for b in hashlib.sha256(der).digest())


def key_reply(key):
    return http_reply(headers=["Content-Type: text/plain"], body="server info\n" + key)


class KeysTest(unittest.TestCase):
    def setUp(self):
        self.install = Install(CERTS, keys_ca=CERTS["ca.pem"])
        self.addCleanup(self.install.remove)

    def keys(self):
        return sorted(os.listdir(self.install.path("conf/server.allow")))

    def key_server(self, reply, tls=True, cert="server", **entry):
        entry["reply"] = reply
        stub = Stub([entry], port=HTTPS_PORT if tls else HTTP_PORT, tls=tls, certs=CERTS, cert=cert,
                    client_ca=False)
        self.addCleanup(stub.stop)
        return stub

    def test_plain_http_only_when_forced_and_the_whole_key_is_saved(self):
        key = public_key()
        stub = self.key_server(key_reply(key), tls=False, segments=3, segment_delay=0.3)
        status, out, err = self.install.run("--get-key", "localhost:%d" % HTTP_PORT)
        self.assertEqual(1, status)
        self.assertIn("Unable to get key from remote NVX Server\n", out)
        self.assertEqual([], self.keys())

        status, out, err = self.install.run("--get-key", "localhost:%d" % HTTP_PORT, "--force")
        self.assertEqual(0, status, out + err)
        self.assertIn("Key 'localhost' successfully installed.\n", out)
        self.assertIn("SHA-256 fingerprint: %s\n" % fingerprint(key), out)
        self.assertEqual(key, self.install.read("conf/server.allow/localhost"))
        # The refused run never reached the server: the forced one came first.
        requests = stub.requests(1)
        self.assertEqual("GET /public_info HTTP/1.0\r\nHost: localhost\r\n\r\n", requests[0]["request"])

    def test_verified_https_key_is_installed_under_its_host(self):
        key = public_key()
        self.key_server(key_reply(key))
        for url, name in (("https://127.0.0.1:%d/some/path" % HTTPS_PORT, "127.0.0.1"),
                          ("https://localhost:%d" % HTTPS_PORT, "localhost")):
            with self.subTest(url=url):
                status, out, err = self.install.run("--get-key", url)
                self.assertEqual(0, status, out + err)
                self.assertIn("Key '%s' successfully installed.\n" % name, out)
                self.assertIn("SHA-256 fingerprint: %s\n" % fingerprint(key), out)
                self.assertEqual(key, self.install.read("conf/server.allow/" + name))
        status, out, err = self.install.run("--get-key", "https://localhost:%d" % HTTPS_PORT,
                                            "--key-filename", "backup1")
        self.assertEqual(0, status, out + err)
        self.assertEqual(["127.0.0.1", "backup1", "localhost"], self.keys())

    def test_unverified_server_or_broken_key_installs_nothing(self):
        key = public_key()
        cases = [
            ("rogue", key_reply(key), "https://localhost:%d" % HTTPS_PORT, "Certificate doesn't verify\n"),
            ("other", key_reply(key), "https://localhost:%d" % HTTPS_PORT,
             "Common name doesn't match host name\n"),
            ("server", key_reply(key[:len(key) // 2]), "https://localhost:%d" % HTTPS_PORT,
             "The reply holds no whole RSA public key\n"),
            ("server", key_reply(key.replace("MII", "XXX")), "https://localhost:%d" % HTTPS_PORT,
             "The reply holds no whole RSA public key\n"),
            ("server", key_reply(key), "localhost:0", "Invalid value for port.\n"),
            ("server", key_reply(key), "https://localhost:abc", "Invalid value for port.\n"),
        ]
        for cert, reply, url, message in cases:
            with self.subTest(cert=cert, url=url, message=message):
                stub = Stub([{"reply": reply}], port=HTTPS_PORT, certs=CERTS, cert=cert, client_ca=False)
                try:
                    status, out, err = self.install.run("--get-key", url, "--force")
                finally:
                    stub.stop()
                self.assertEqual(1, status)
                self.assertIn(message, out)
                self.assertIn("Unable to get key from remote NVX Server\n", out)
                self.assertEqual([], self.keys())

    def test_key_from_standard_input(self):
        for size, installed in ((4095, True), (4096, False)):
            with self.subTest(size=size):
                key = ("k" * 63 + "\n") * (size // 64) + "k" * (size % 64)
                status, out, err = self.install.run("--stdin-key", "--key-filename", "pasted",
                                                    stdin=key.encode())
                if installed:
                    self.assertEqual((0, "Key 'pasted' successfully installed.\n"), (status, out), err)
                    self.assertEqual(key, self.install.read("conf/server.allow/pasted"))
                else:
                    self.assertEqual((1, "Key entered is too large\nNo key data entered"), (status, out))
                    self.assertEqual(4095, len(self.install.read("conf/server.allow/pasted")))

        self.assertEqual((1, "No key data entered", ""),
                         self.install.run("--stdin-key", "--key-filename", "empty", stdin=b""))
        status, out, err = self.install.run("--stdin-key", stdin=b"x")
        self.assertEqual((1, "--stdin-key requires --key-filename as an argument\n"), (status, out))

    def test_listing_and_removing(self):
        for name in ("10.0.0.1", "backup"):
            self.install.write("conf/server.allow/" + name, public_key())
        os.symlink("/etc/passwd", self.install.path("conf/server.allow/linked"))
        status, out, err = self.install.run("--list-keys")
        self.assertEqual(0, status, out + err)
        lines = out.splitlines()
        self.assertEqual("Installed keys:", lines[0])
        self.assertEqual(["\t10.0.0.1", "\tbackup"], sorted(lines[1:-1]))
        self.assertEqual("2 keys installed", lines[-1])

        self.assertEqual((0, "Key successfully deleted.\n", ""), self.install.run("--remove-key", "backup"))
        self.assertEqual((1, "Failed to delete key.\n", ""), self.install.run("--remove-key", "backup"))
        self.assertEqual(["10.0.0.1", "linked"], self.keys())

        # Names that are no file name in the key directory touch nothing.
        self.install.write("conf/victim", "x")
        for name in ("../victim", ".", "..", "a/b", ""):
            with self.subTest(name=name):
                status, out, err = self.install.run("--remove-key", name)
                self.assertEqual((1, "Invalid key name '%s'\nFailed to delete key.\n" % name), (status, out))
                status, out, err = self.install.run("--stdin-key", "--key-filename", name, stdin=b"key")
                self.assertEqual((1, "Invalid key name '%s'\nFailed to save key file\n" % name), (status, out))
        self.assertTrue(self.install.exists("conf/victim"))
        self.assertEqual(["10.0.0.1", "linked"], self.keys())

        subprocess.run(["rm", "-rf", self.install.path("conf/server.allow")], check=True)
        status, out, err = self.install.run("--list-keys")
        self.assertEqual((1, "Failed to open key dir '%s/conf/server.allow'.\nInstalled keys:\n0 keys installed\n"
                          % self.install.base), (status, out))


if __name__ == "__main__":
    unittest.main()
