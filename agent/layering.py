#!/usr/bin/env python3
"""The agent's layering rule, read from the includes of its sources.

Usage: layering.py [--root DIR]   check the tree (default: the checkout)
       layering.py --self-test    check that a made-up tree that breaks the
                                  rule is refused, and a sound one is not

The rooms of agent/, from the top floor down.  A unit may include units
of its own room and of the rooms below its own; a room's tests/ may also
include the test helpers of its own room and the rooms below.  No two
units include each other, directly or through others.  runtime/ is below
the agent and includes nothing of it.  agent/README.md explains the rooms.
"""

import os
import re
import shutil
import sys
import tempfile

ROOMS = ["emulator", "daemon", "requests", "engine", "machine", "conn", "proto", "config",
         "fsmaps", "formats"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_EXT = (".c", ".cpp", ".h")


def sources(root, top):
    for dirpath, _dirs, files in os.walk(os.path.join(root, top)):
        for name in sorted(files):
            if name.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    here = os.path.dirname(path)
    for name in INCLUDE.findall(text):
        # A bare name is a file beside the includer (or a shared test
        # helper of tests/support, which is not the agent's).
        if "/" not in name and os.path.exists(os.path.join(root, here, name)):
            name = os.path.join(here, name)
        yield name


def room_of(path):
    """The room of an agent path and whether it is in the room's tests."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "agent" or parts[1] not in ROOMS:
        return None, False
    return parts[1], len(parts) > 3 and parts[2] == "tests"


def unit_of(path):
    return os.path.splitext(path)[0]


def check(root):
    """The faults of the tree at root, one line each."""
    faults = []
    graph = {}
    for path in sources(root, "agent"):
        room, in_tests = room_of(path)
        if room is None:
            continue
        for target in includes(root, path):
            to_room, to_tests = room_of(target)
            if to_room is None:
                continue
            if ROOMS.index(to_room) < ROOMS.index(room):
                faults.append("%s includes %s: runs up from %s/ to %s/" % (path, target, room, to_room))
            elif to_tests and not in_tests:
                faults.append("%s includes %s: the product includes a test helper" % (path, target))
            if not in_tests and not to_tests and unit_of(target) != unit_of(path):
                graph.setdefault(unit_of(path), set()).add(unit_of(target))
    for path in sources(root, "runtime"):
        for target in includes(root, path):
            if target.startswith("agent/"):
                faults.append("%s includes %s: runtime/ is below the agent" % (path, target))
    faults.extend(circles(graph))
    return faults


def circles(graph):
    """One line per circle of units found by a depth-first walk."""
    found = []
    state = {}
    stack = []

    def visit(unit):
        state[unit] = "open"
        stack.append(unit)
        for nxt in sorted(graph.get(unit, ())):
            if state.get(nxt) == "open":
                ring = stack[stack.index(nxt):] + [nxt]
                found.append("circle: " + " -> ".join(ring))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[unit] = "done"

    for unit in sorted(graph):
        if unit not in state:
            visit(unit)
    return found


def self_test():
    """The checker refuses each kind of fault on a small made-up tree."""
    def tree(files):
        root = tempfile.mkdtemp(prefix="layering-")
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    sound = {
        "agent/engine/backup.cpp": '#include "agent/engine/backup.h"\n#include "agent/machine/mysql.h"\n',
        "agent/engine/backup.h": '#include "agent/fsmaps/fsmap.h"\n',
        "agent/machine/mysql.h": '#include "runtime/log.h"\n',
        "agent/machine/tests/test_mysql.cpp": '#include "mysqltest.h"\n#include "agent/proto/tests/keys.h"\n',
        "agent/machine/tests/mysqltest.h": '#include "agent/machine/mysql.h"\n',
        "agent/fsmaps/fsmap.h": "",
        "runtime/log.h": "",
    }
    cases = [
        ("sound tree", {}, None),
        ("include up", {"agent/fsmaps/fsmap.h": '#include "agent/engine/backup.h"\n'}, "runs up"),
        ("test helper up", {"agent/machine/tests/mysqltest.h": '#include "agent/engine/tests/rig.h"\n'},
         "runs up"),
        ("product includes a test helper", {"agent/engine/backup.h": '#include "agent/machine/tests/mysqltest.h"\n'},
         "test helper"),
        ("circle in a room", {"agent/machine/a.h": '#include "agent/machine/b.h"\n',
                              "agent/machine/b.h": '#include "a.h"\n'}, "circle"),
        ("runtime includes the agent", {"runtime/log.h": '#include "agent/config/config.h"\n'}, "runtime/"),
    ]
    failed = 0
    for name, changes, expect in cases:
        root = tree(dict(sound, **changes))
        try:
            faults = check(root)
        finally:
            shutil.rmtree(root)
        ok = (not faults) if expect is None else any(expect in f for f in faults)
        print("%s: %s%s" % ("ok" if ok else "FAILED", name, "" if ok else " %r" % faults))
        failed += not ok
    return failed


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(argv) == 3 and argv[1] == "--root":
        root = argv[2]
    elif len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    print("layering: %d room(s), %d fault(s)" % (len(ROOMS), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
