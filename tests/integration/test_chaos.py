"""A minute of chaos against one relay: bench/chaos_run.py with its load
(short requests and idle splices on both ports, a tunnel probe every second,
an edit of the domain list every 200 ms) while the adapter's address moves,
its link goes down and up, and, for the Linux build, the adapter is made
again, the change reports break and descriptors run short. The checks are
the run's own: no client waits more than 8 s, "/health" answers 204 again,
128 relay and 64 SOCKS connections are served at once at the end, the
descriptors and the resident memory come back, "domains.json" holds the last
acknowledged list, and the relay stops with status 0; and the lab's proxy,
asked directly, still answers (else the other verdicts say nothing).

The seed is random and printed with the report, so that a failing run can
be repeated by hand (bench/chaos_run.py --seed N --seconds 60 BIN).
"""

import os
import sys
import unittest

import zel

sys.path.insert(0, os.path.join(zel.SOURCE_DIR, "bench"))
import chaos_run  # noqa: E402

SECONDS = 60


def setUpModule():
    zel.require_lab()


class Chaos(unittest.TestCase):
    def test_a_minute_of_faults_under_load(self):
        report = chaos_run.run(zel, SECONDS, out=lambda line: print(line, flush=True))
        print("checks:")
        for check in report.checks:
            print(f"  {check}", flush=True)
        self.assertTrue(report.checks, "the run made no checks")
        for check in report.checks:
            with self.subTest(check.name):
                # None: the check does not apply to this build (said why).
                self.assertIsNot(check.passed, False, check.detail)


if __name__ == "__main__":
    unittest.main()
