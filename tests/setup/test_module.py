"""kelvane-setup gets a driver module from the scripted module build
service on port 443: prebuilt, built from the uploaded headers, or packed
for an offline build; and the replies it refuses."""

import hashlib
import io
import os
import subprocess
import tarfile
import unittest

from setupfixture import (Install, Stub, attachment, http_reply, overlay, package_dir,
                          set_up_suite)

CERTS = None
BOUNDARY = "---------------------------4664151417711"
MODULE = "".join(chr(i % 256) for i in range(3000))   # every byte value, NULs too


def setUpModule():
    global CERTS
    CERTS = set_up_suite()


def proc_version():
    with open("/proc/version") as f:
        return f.read().rstrip("\n")


def make_header_tree(path):
    """The files a module build needs, in the layout of a 2.6 tree."""
    files = {".config": "CONFIG_X86_64=y\n", "Makefile": "VERSION = 2\n", "Kconfig": "mainmenu \"x\"\n",
             "Module.symvers": "0x0\tprintk\tvmlinux\n", "include/linux/autoconf.h": "#define X 1\n",
             "scripts/Makefile.build": "# build\n", "arch/x86/Makefile": "# arch\n"}
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(path, name)), exist_ok=True)
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
    return path


def form_parts(body):
    """[(field name, head lines, value)] of the LF-only multipart body."""
    assert body.endswith("\n--%s--\n" % BOUNDARY), body[-80:]
    body = body[:-len("\n--%s--\n" % BOUNDARY)]
    parts = []
    for chunk in body.split("--%s\n" % BOUNDARY)[1:]:
        head, value = chunk.split("\n\n", 1)
        name = head.split('name="', 1)[1].split('"', 1)[0]
        parts.append((name, head, value))
    return parts


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.install = Install(CERTS)
        self.addCleanup(self.install.remove)
        self.dest = self.install.dest
        self.tree = make_header_tree(self.install.path("tree"))

    def stub(self, script, **kw):
        stub = Stub(script, certs=CERTS, **kw)
        self.addCleanup(stub.stop)
        return stub

    def modules(self):
        return sorted(os.listdir(self.dest)) if os.path.isdir(self.dest) else []

    def test_build_path_uploads_the_headers_and_follows_the_service_to_the_module(self):
        status_page = http_reply(body="<html>\n<!-- STATUS: Compiling -->\n<!-- PERCENT: 50 -->\n"
                                      "<!-- AVGTIME: 30 -->\n<!-- URL: /buildstatus.php?r=42&s=2 -->\n</html>\n")
        stub = self.stub([
            {"reply": http_reply(body="no module for this kernel")},
            {"reply": http_reply("302 Found", ["Location: /buildstatus.php?r=42", "Connection: close"]),
             "expect_extra": 2},
            {"reply": status_page},
            {"reply": attachment("quillan-2.6.18.ko", MODULE)},
        ])
        status, out, err = self.install.run("--get-module", "--kernel-dir", self.tree, "--dest", self.dest,
                                            "--debug")
        self.assertEqual(0, status, out + err)
        self.assertIn("No binary module found\n", out)
        self.assertIn("Saving kernel module to '%s/quillan-2.6.18.ko'" % self.dest, out)
        self.assertIn("Kernel module is now installed.\n", out)
        with open(os.path.join(self.dest, "quillan-2.6.18.ko"), "rb") as f:
            self.assertEqual(MODULE.encode("latin-1"), f.read())
        self.assertEqual(["quillan-2.6.18.ko"], self.modules())
        self.assertTrue(package_dir(out), out)
        self.assertFalse(os.path.exists(package_dir(out)))

        requests = stub.requests(4)
        self.assertEqual(4, len(requests))
        upload = requests[1]
        head, body = upload["request"].split("\r\n\r\n", 1)
        self.assertTrue(head.startswith("POST /process.php HTTP/1.1\r\nHost: localhost\r\n"), head)
        self.assertIn("Content-Type: multipart/form-data; boundary=%s\r\n" % BOUNDARY, head)
        # The stub read Content-Length bytes; the two line feeds came after.
        self.assertIn("Content-Length: %d\r\n" % len(body), head + "\r\n")
        self.assertEqual("\n\n", upload["extra"])

        parts = form_parts(body)
        self.assertEqual(["MAX_FILE_SIZE", "arch", "version_major", "beta", "uname", "vmk_client", "nd",
                          "userfile"], [p[0] for p in parts])
        values = {p[0]: p[2] for p in parts}
        arch = "2\n" if os.uname().machine == "x86_64" else "1\n"
        self.assertEqual({"MAX_FILE_SIZE": "450000000\n", "arch": arch, "version_major": "4\n",
                          "beta": "1\n", "uname": os.uname().release + "\n", "vmk_client": "1\n",
                          "nd": "1\n"}, {k: v for k, v in values.items() if k != "userfile"})
        file_head = parts[-1][1]
        self.assertIn('name="userfile"; filename="test.tar.gz"\nContent-Type: application/x-compressed',
                      file_head)
        package = tarfile.open(fileobj=io.BytesIO(values["userfile"].encode("latin-1")), mode="r:gz")
        names = {n.replace("//", "/") for n in package.getnames()}
        for want in ("./include/linux/autoconf.h", "./scripts/Makefile.build", "./arch/x86/Makefile",
                     "./Kconfig", "./Makefile", "./.config", "./Module.symvers"):
            self.assertIn(want, names)
        member = [n for n in package.getnames() if n.endswith("kelvane-proc-version-dont-use")]
        self.assertEqual(1, len(member), package.getnames())
        self.assertEqual(proc_version() + "\n", package.extractfile(member[0]).read().decode())

        self.assertEqual("GET /buildstatus.php?r=42 HTTP/1.0\r\nHost: localhost\r\n\r\n",
                         requests[2]["request"])
        self.assertEqual("GET /buildstatus.php?r=42&s=2 HTTP/1.0\r\nHost: localhost\r\n\r\n",
                         requests[3]["request"])

    def test_prebuilt_module_is_asked_for_by_the_kernel_digest(self):
        # A page that only mentions a file name brings no module.
        stub = self.stub([{"reply": http_reply(body="no module: see the filename list")}])
        status, out, err = self.install.run("--binary-only", "--dest", self.dest)
        self.assertEqual(1, status)
        self.assertIn("No binary module found\n", out)
        stub.stop()

        stub = self.stub([{"reply": attachment("quillan.ko", MODULE)}])
        status, out, err = self.install.run("--get-module", "--module-type", "quillan", "--dest", self.dest)
        self.assertEqual(0, status, out + err)
        digest = hashlib.md5(proc_version().encode()).hexdigest()
        requests = stub.requests(1)
        self.assertEqual(1, len(requests))
        self.assertEqual("GET /cache-module.php?md5=%s&go=1&cmajor=3&nd=1&&beta=1 HTTP/1.0\r\n"
                         "Host: localhost\r\n\r\n" % digest, requests[0]["request"])
        self.assertEqual("\r\n", requests[0]["extra"])
        self.assertEqual(["quillan.ko"], self.modules())

    def test_query_carries_the_vermagic_digest_when_modules_are_installed(self):
        release = os.uname().release
        vermagic = "2.6.18-6-amd64 SMP mod_unload gcc-4.1"
        with overlay("/usr/lib"), overlay("/usr/sbin"):
            moddir = "/lib/modules/%s" % release
            os.makedirs(moddir)
            with open(moddir + "/modules.dep", "w") as f:
                f.write("%s/kernel/fs/ext3/ext3.ko: %s/kernel/fs/jbd/jbd.ko\n" % (moddir, moddir))
            args = self.install.path("modinfo-args")
            with open("/sbin/modinfo", "w") as f:
                f.write("#!/bin/sh\necho \"$@\" > %s\necho '%s'\n" % (args, vermagic))
            os.chmod("/sbin/modinfo", 0o755)
            stub = self.stub([{"reply": attachment("quillan.ko", MODULE)}])
            status, out, err = self.install.run("--get-module", "--dest", self.dest)
        self.assertEqual(0, status, out + err)
        self.assertEqual("-F vermagic %s/kernel/fs/ext3/ext3.ko\n" % moddir, self.install.read("modinfo-args"))
        digest = hashlib.md5(proc_version().encode()).hexdigest()
        mod_digest = hashlib.md5(vermagic.encode()).hexdigest()
        self.assertEqual("GET /cache-module.php?md5=%s&go=1&cmajor=4&beta=1&&nd=1&mod_md5=%s HTTP/1.0\r\n"
                         "Host: localhost\r\n\r\n" % (digest, mod_digest), stub.requests(1)[0]["request"])

    def test_refused_replies_end_the_run_and_save_nothing(self):
        cases = [
            ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "Header was null"),
            ("HTTP/1.0 200 OK\r\n\r\nbody", "Invalid header returned from server"),
            (http_reply("302 Found", ["Server: x"]), "No location specified in headers"),
            ("HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n", "Location header malformed"),
            (http_reply(headers=["Content-Length: 5", "Content-Disposition: attachment; filename=m.ko"],
                        body="12345"), "malformed header in attachment"),
            (http_reply(headers=["Content-Disposition: attachment; name=m.ko", "Content-Length: 5"],
                        body="12345"), "unexpected filename"),
            (http_reply(headers=["Content-Disposition: attachment; filename=m.ko", "X: y"], body="12345"),
             "no size specified in headers"),
            (attachment("m.ko", "12345", length=0), "incorrect size specified in headers"),
            (attachment("..", MODULE), "unexpected filename"),
            (attachment("modules/", MODULE), "unexpected filename"),
            (attachment("m.ko", "short body", length=100), "Incomplete module: 10 of 100 bytes received"),
        ]
        for reply, message in cases:
            with self.subTest(message=message, reply=reply[:60]):
                stub = Stub([{"reply": reply}], certs=CERTS)
                try:
                    status, out, err = self.install.run("--binary-only", "--dest", self.dest)
                finally:
                    stub.stop()
                self.assertEqual(1, status, out + err)
                self.assertIn(message + "\n", err)
                self.assertEqual([], self.modules())
                self.assertEqual(["conf", "tree"], sorted(os.listdir(self.install.base)))

    def test_attachment_name_keeps_only_its_last_component(self):
        for sent, saved in (("../evil", "evil"), ("a/b", "b"), ('"quoted.ko"', '"quoted.ko"'),
                            ("/etc/cron.d/job", "job")):
            with self.subTest(sent=sent):
                stub = Stub([{"reply": attachment(sent, MODULE)}], certs=CERTS)
                try:
                    status, out, err = self.install.run("--binary-only", "--dest", self.dest)
                finally:
                    stub.stop()
                self.assertEqual(0, status, out + err)
                self.assertEqual([saved], self.modules())
                self.assertEqual(["conf", "modules", "tree"], sorted(os.listdir(self.install.base)))
                if "/" in sent:
                    self.assertFalse(os.path.lexists(os.path.normpath(os.path.join(self.dest, sent))))
                os.unlink(os.path.join(self.dest, saved))

    def test_build_replies_that_end_the_polling_clean_up(self):
        no_module = {"reply": http_reply(body="none")}
        cases = [
            (http_reply("400 Bad Request"), 1, "unknown return '400'\n", ""),
            (http_reply("503 Service Unavailable"), 1, "unknown return '0'\n", ""),
            (http_reply("404 Not Found"), 1, "", "internal error.\n"),
            (http_reply(body="<!-- STATUS: Queued -->\n"), 1,
             "Status page from the build service has no URL to follow\n", ""),
            ("", 1, "No reply from server\n", ""),
        ]
        for reply, want_status, out_text, err_text in cases:
            with self.subTest(reply=reply[:40]):
                stub = Stub([no_module, {"reply": reply}], certs=CERTS)
                try:
                    status, out, err = self.install.run("--get-module", "--kernel-dir", self.tree,
                                                        "--dest", self.dest, "--debug")
                finally:
                    stub.stop()
                self.assertEqual(want_status, status, out + err)
                self.assertIn(out_text, out)
                self.assertIn(err_text, err)
                self.assertEqual([], self.modules())
                made = package_dir(out)
                self.assertTrue(made, out)
                # A fatal reply ends the run where it stands; else the
                # package goes.
                self.assertEqual(bool(err_text), os.path.exists(made))
                subprocess.run(["rm", "-rf", made], check=True)

    def test_connection_test(self):
        stub = self.stub([{"reply": http_reply(body="<html>index</html>")}])
        status, out, err = self.install.run("--test-connection")
        self.assertEqual(0, status, out + err)
        self.assertTrue(out.startswith("Checking connection to server\n"), out)
        self.assertTrue(out.endswith("Connected successfully to 'localhost'\n"), out)
        self.assertTrue(stub.requests(1)[0]["request"].startswith("GET /index.php HTTP/1.0\r\n"))
        stub.stop()

        status, out, err = self.install.run("--test-connection")
        self.assertEqual(1, status)
        self.assertIn("Failed to connect to 'localhost'\n", out)

    def test_header_only_without_a_file_asks_for_a_prebuilt_module_first(self):
        # The service has one: it is saved, and nothing is packed.
        stub = self.stub([{"reply": attachment("quillan.ko", MODULE)}])
        status, out, err = self.install.run("--header-only", "--kernel-dir", self.tree, "--dest", self.dest)
        self.assertEqual(0, status, out + err)
        self.assertIn("Checking for binary module\n", out)
        self.assertNotIn("Creating kernel headers package", out)
        self.assertEqual(["quillan.ko"], self.modules())
        self.assertEqual(1, len(stub.requests(1)))
        stub.stop()

        # It has none: the headers are packed, and with no file named for
        # them the run ends.
        os.remove(os.path.join(self.dest, "quillan.ko"))
        self.stub([{"reply": http_reply(body="no module for this kernel")}])
        status, out, err = self.install.run("--header-only", "--kernel-dir", self.tree, "--dest", self.dest)
        self.assertEqual(1, status, out + err)
        self.assertIn("No binary module found\n", out)
        self.assertIn("Creating kernel headers package\n", out)
        self.assertIn("new tar filename isnt set\n", out)
        self.assertEqual([], self.modules())

    def test_offline_package_and_silence(self):
        tarball = self.install.path("headers.tar.gz")
        status, out, err = self.install.run("--header-only", "--tarball-only", tarball, "--kernel-dir",
                                            self.tree, "--silent", "--debug")
        self.assertEqual(0, status, out + err)
        # Silent hides the progress lines, not the offline build's.
        self.assertNotIn("Gathering kernel information", out)
        self.assertIn("Creating kernel headers package\n", out)
        self.assertIn("Header package created '%s'\n" % tarball, out)
        self.assertIn("visit https://localhost/ to do an offline module build\n", out)
        self.assertIn("After it is complete, you will need to copy the module to /lib/modules/kelvane\n", out)
        with tarfile.open(tarball, "r:gz") as package:
            self.assertIn("./include/linux/autoconf.h", package.getnames())
        self.assertFalse(os.path.exists(package_dir(out)))

        stub = self.stub([{"reply": attachment("quillan.ko", MODULE)}])
        status, out, err = self.install.run("--get-module", "--silent", "--dest", self.dest)
        self.assertEqual(0, status, out + err)
        self.assertEqual(["quillan.ko"], self.modules())
        for hidden in ("Checking for binary module", "Waiting", "Complete.", "Saving kernel module",
                       "Kernel module is now installed."):
            self.assertNotIn(hidden, out)


if __name__ == "__main__":
    unittest.main()
