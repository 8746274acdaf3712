"""realkernel.<release>.boot: the kernel boots under QEMU; the guest is
installed as the README says (its tree, quillan.ko in the modules
directory, the README's loader); with a module file that is no module the
agent's start fails and its log holds insmod's reason beside its own; the
loader loads the module, a second run
leaves it loaded once, the installed vornad makes /dev/quillan (character
120, 0) and reads the driver's version, and rmmod removes the module; the
console shows the driver's load and unload lines and no Oops, BUG,
WARNING, Call Trace or badness.  REALKERNEL_RELEASE names the kernel."""

import os
import unittest

import guestrig
import qemu
import readmeinstall
from guestrig import MODULESDIR, GuestMachine

RELEASE = os.environ.get("REALKERNEL_RELEASE", "2.6.18")


class Boot(unittest.TestCase):

    def test_a_guest_that_does_not_come_up_fails_with_its_console(self):
        # An init that ends at once: the kernel panics, QEMU ends.
        workdir = os.path.join(guestrig.work_root(), RELEASE, "noinit")
        os.makedirs(workdir, exist_ok=True)
        init = os.path.join(workdir, "init")
        with open(init, "w") as f:
            f.write("#!/bin/busybox sh\nexit 0\n")
        os.chmod(init, 0o755)
        g = qemu.Guest(RELEASE, workdir, files={"/init": init}, forward=False)
        g.BOOT_TIMEOUT = 120
        with self.assertRaises(qemu.GuestError) as caught:
            with g:
                pass
        self.assertIsNotNone(g.proc.poll(), "QEMU left running")
        self.assertIn("did not boot", str(caught.exception))
        self.assertIn("Kernel panic", str(caught.exception))
        self.assertTrue(os.path.getsize(g.console_path) > 0)

    def test_module_loads_and_unloads_clean(self):
        with GuestMachine(RELEASE, "boot", agent=False, writer=False) as m:
            g = m.guest
            self.assertEqual(RELEASE, m.check("uname -r").strip())
            self.assertNotIn("quillan", m.check("cat /proc/modules"))
            self.a_module_that_cannot_load_says_why(m)
            m.check(MODULESDIR + "/pickmodule --load")
            self.assertRegex(m.check("cat /proc/modules"), r"(?m)^quillan \d+ 0 ")
            self.assertIn("120 quillan", m.check("cat /proc/devices"))
            # A second run finds it there and leaves it so.
            m.check(MODULESDIR + "/pickmodule --load")
            self.assertEqual(1, m.check("cat /proc/modules").count("quillan"))
            # The agent makes its device node: character 120, 0, mode 0600
            # (stat gives the numbers in hexadecimal).
            self.assertNotEqual(0, m.guest.run("[ -e /dev/quillan ]")[0], "a node before the agent made one")
            self.assertIn("Loaded module version: 3.1", m.check("/usr/sbin/vornad -m"))
            self.assertEqual("78:0 600", m.check("[ -c /dev/quillan ] && stat -c '%t:%T %a' /dev/quillan").strip())
            m.check("rmmod quillan")
            self.assertNotIn("quillan", m.check("cat /proc/modules"))
            self.assertNotIn("quillan", m.check("cat /proc/devices"))
            g.wait_console("ready to be unloaded")
            g.wait_console("exiting")
            m.check("sync")
            self.assertEqual([], g.bad_console_lines(), g.console_tail())
            print("%s booted in %.1f s" % (RELEASE, g.boot_seconds))

    def a_module_that_cannot_load_says_why(self, m):
        """The README's loader with a quillan.ko that is no module: the
        agent's start fails, and its log holds insmod's own reason (the
        loader's 2>&1) before the agent's "module not detected" line."""
        ko = MODULESDIR + "/quillan.ko"
        m.check("mv %s /root/quillan.ko.good && echo 'not a module' >%s" % (ko, ko))
        mark = m.log_mark()
        rc, out = m.guest.run(readmeinstall.start_line(m.install), 120)
        self.assertNotEqual(0, rc, "the agent started without its driver:\n%s" % out)
        logged = m.log_since(mark)
        ends = [i for i, line in enumerate(logged) if "module not detected after insmod" in line]
        self.assertTrue(ends, "no failed load in the log:\n%s" % "\n".join(logged))
        reasons = [line for line in logged[:ends[0]] if "vornad" in line and "insmod: " in line and ko in line]
        self.assertTrue(reasons, "insmod's reason is not in the log before the failed load:\n%s" % "\n".join(logged))
        print("a module that cannot load: %s" % reasons[0])
        self.assertNotIn("quillan", m.check("cat /proc/modules"))
        m.check("mv /root/quillan.ko.good %s" % ko)


if __name__ == "__main__":
    unittest.main()
