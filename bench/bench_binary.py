"""The benches' one way of naming the binary under test to the test harness
(tests/harness/zel.py), before it is imported: an .exe runs under Wine."""

import os

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def configure(binary):
    os.environ["ZEL_BIN"] = os.path.abspath(binary)
    os.environ["ZEL_FLAVOR"] = "wine" if binary.endswith(".exe") else "native"
    os.environ.setdefault("ZEL_BUILD_DIR", os.path.dirname(os.path.abspath(binary)))
    os.environ.setdefault("ZEL_SOURCE_DIR", ROOT)
