"""bench.verdict: how bench/run ends when the real-kernel row cannot be
measured.  bench/run itself runs, building nothing (BENCH_NO_BUILD=1),
with the kernels' folder pointed at one made here (REALKERNEL_KERNELS)
and the real-kernel row alone asked for (--only real-kernel), so that no
other row is measured; the ending is the whole run's.

  no kernel in the folder       the row not measured, the last line says
                                why, the run passes (status 0, JSON ok)
  --kernel naming none there    an error before anything is measured
  a kernel folder without its   the row fails, and with it the run: the
  module tree                   verdict on the last line, status 1
"""

import json
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run")


@unittest.skipUnless(os.geteuid() == 0, "bench/run runs as root")
class Verdict(unittest.TestCase):
    def run_bench(self, folders, *args):
        """bench/run --quick --only real-kernel ARGS with a kernels' folder
        holding the (empty) folders named: its status, its output's lines
        (stdout, then stderr), the folder, and the JSON figures if any."""
        top = self.enterContext(tempfile.TemporaryDirectory())
        kernels = os.path.join(top, "kernels")
        results = os.path.join(top, "results")
        os.makedirs(kernels)
        for name in folders:
            os.makedirs(os.path.join(kernels, name))
        env = dict(os.environ, BENCH_NO_BUILD="1", REALKERNEL_KERNELS=kernels)
        r = subprocess.run([RUN, "--quick", "--only", "real-kernel", "--results", results] + list(args),
                           env=env, capture_output=True, text=True, timeout=120)
        print(r.stdout + r.stderr)
        written = sorted(os.listdir(results)) if os.path.isdir(results) else []
        figures = None
        if written:
            self.assertEqual(1, len(written), written)
            with open(os.path.join(results, written[0])) as f:
                figures = json.load(f)
        return r.returncode, r.stdout.splitlines(), r.stderr.splitlines(), kernels, figures

    def test_no_kernel_leaves_the_row_out_and_the_run_passes(self):
        status, out, _, kernels, figures = self.run_bench([])
        self.assertEqual(0, status)
        self.assertEqual("real-kernel row not measured: no real kernel in %s" % kernels, out[-1])
        self.assertFalse([line for line in out if "FAILED" in line], out)
        self.assertTrue(figures["ok"])
        self.assertEqual("no real kernel in %s" % kernels, figures["real_kernel"]["not_run"])

    def test_a_kernel_that_is_not_there_is_an_error(self):
        for folders, there in (([], "none"), (["linux-2.6.18"], "2.6.18")):
            with self.subTest(folders=folders):
                status, out, err, kernels, figures = self.run_bench(folders, "--kernel", "2.6.99")
                self.assertEqual(2, status)
                self.assertIn("--kernel 2.6.99: no kernel folder linux-2.6.99 in %s (there: %s)" % (kernels, there),
                              err[-1])
                self.assertIsNone(figures, "figures written for a run that measured nothing")

    def test_a_row_that_fails_fails_the_run(self):
        status, out, _, kernels, figures = self.run_bench(["linux-2.6.99"])
        self.assertEqual(1, status)
        self.assertRegex(out[-1], r"^benchmark FAILED: the real kernel's writes: .*kdev-2\.6\.99\.tar\.xz")
        self.assertFalse(figures["ok"])
        self.assertNotIn("real-kernel row not measured", "\n".join(out))


if __name__ == "__main__":
    unittest.main()
