"""realkernel.<release>.boot: the kernel boots under QEMU; the guest is
installed as the README says (its tree, quillan.ko in the modules
directory, the README's loader); the loader loads the module, a second run
leaves it loaded once, the installed vornad makes /dev/quillan (character
120, 0) and reads the driver's version, and rmmod removes the module; the
console shows the driver's load and unload lines and no Oops, BUG,
WARNING, Call Trace or badness.  REALKERNEL_RELEASE names the kernel."""

import os
import unittest

import guestrig
import qemu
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


if __name__ == "__main__":
    unittest.main()
