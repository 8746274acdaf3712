"""Every option in the option tables of vornad (agent/daemon/daemon.cpp)
and kelvane-setup (setup/cmdline.cpp), long and short, is documented in
the README's section of its program, as `-x` or `--long`."""

import os
import re
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(relative):
    with open(os.path.join(TOP, relative)) as f:
        return f.read()


def section(text, heading):
    """The README's text from the heading to the next heading of its level."""
    level = heading.split(" ")[0]
    start = text.find("\n" + heading + "\n")
    if start < 0:
        raise AssertionError("README has no section %r" % heading)
    rest = text[start + len(heading) + 2:]
    end = re.search(r"^%s " % re.escape(level), rest, re.M)
    return rest[:end.start()] if end else rest


def documented(text, option):
    """option (such as -d or --debug) in backticks, alone or with its argument."""
    return re.search(r"`%s(?=[` =,\[<])" % re.escape(option), text) is not None


def popt_options(source):
    """(long, short) of every row of a popt table."""
    rows = re.findall(r'\{\s*(nullptr|"([^"]*)")\s*,\s*\'(.)\'\s*,\s*POPT_ARG', source)
    return [opt for _, name, short in rows for opt in (["--" + name] if name else []) + ["-" + short]]


def getopt_options(source):
    """Every long option of the getopt_long table and every short option of
    its option string."""
    table = source[source.index("LONG_OPTIONS[]"):]
    table = table[:table.index("};")]
    longs = ["--" + name for name in re.findall(r'\{\s*"([^"]+)"\s*,', table)]
    shorts = re.search(r'SHORT_OPTIONS\[\]\s*=\s*"([^"]*)"', source).group(1).replace(":", "")
    return longs + ["-" + c for c in shorts]


class OptionsInReadme(unittest.TestCase):
    PROGRAMS = [
        ("vornad", "agent/daemon/daemon.cpp", popt_options, "## Running the agent"),
        ("kelvane-setup", "setup/cmdline.cpp", getopt_options, "## The setup tool"),
    ]

    def test_every_option_is_documented(self):
        readme = read("README.md")
        for program, source, parse, heading in self.PROGRAMS:
            options = parse(read(source))
            text = section(readme, heading)
            with self.subTest(program=program):
                self.assertGreater(len(options), 5, "no option table found in %s" % source)
                missing = [o for o in options if not documented(text, o)]
                self.assertEqual([], missing, "options of %s not in the README's %r" % (program, heading))


if __name__ == "__main__":
    unittest.main()
