"""The demo in real 2.6 kernels (scripts/demo --real-kernel): for each
kernel beside the checkout (or those named), quillan.ko built against its
tree, the kernel booted under QEMU with the static agent, and the demo's
road (road.py): a seed and two incremental backups of the guest's ext3
disk under the stamping writer, each judged from the writer's log alone
and by the host's e2fsck, each restored onto a disk filled with a
sentinel, a file restore, the change maps dropped and the module removed.
Prints a table; exits 1 on any failure.

  python3 demo.py [--kernel RELEASE ...]

STAMPWRITER, ENTROPYFEED, REALKERNEL_WORK and REALKERNEL_STATIC_DIST name
the guest's programs, the work directory and the static install tree.
"""

import argparse
import sys

import kernels
import road
from qemu import GuestError


def main(argv):
    ap = argparse.ArgumentParser(prog="demo.py")
    ap.add_argument("--kernel", action="append", help="a release of ../shared/kernels (default: every one)")
    args = ap.parse_args(argv)
    releases = args.kernel or kernels.releases()
    if not releases:
        print("no kernel in %s" % kernels.KERNELS)
        return 1
    rows = []
    failed = []
    for release in releases:
        try:
            kernels.build_module(release, road.guestrig.work_root())
            rows += road.full_road(release, name="demo")
        except (GuestError, road.RoadError, RuntimeError, OSError) as e:
            failed.append(release)
            print("%s: FAILED: %s" % (release, e))
    print(road.table(rows))
    if failed:
        print("demo FAILED in %s" % ", ".join(failed))
        return 1
    print("demo passed in %s: every backup is the disk at one instant, every restore equals its backup"
          % ", ".join(releases))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
