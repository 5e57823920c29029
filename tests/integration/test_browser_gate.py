"""Web pages against the control API, in Debian's Chromium, inside a lab's
client namespace next to the relay (both builds).

tests/browser/gate_e2e.mjs (driven by the npm package playwright-core, which
scripts/test.sh installs with `npm ci` in tests/browser) serves an attack page
on another loopback port and on the adapter's private address. From each page
an image, a no-cors fetch, an iframe and a top-level navigation go to
"/health" and to "/domains": Chromium sends all of them without an Origin,
and every one must be refused by the gate with 403, before a handler runs.
The upstream stand-in counts tunnel dials, so a probe that a page started
would show. Then the test extension, with host permission for the API, must
still read the version, run a probe and list the domains.
"""

import json
import os
import shutil
import subprocess
import threading
import unittest

import zel
from zel import FakeUpstream, Lab, recv_until
from test_control import START_TIMEOUT, config_env, read_token

BROWSER_DIR = os.path.join(zel.SOURCE_DIR, "tests", "browser")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CONTROL = "http://127.0.0.1:18735"
PAGES = ("http://127.0.0.1:18080", f"http://{zel.CLIENT_ADDR}:18081")
MANIFEST_VERSION = "4.5.6"


def setUpModule():
    zel.require_lab()
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        raise RuntimeError("playwright-core is not installed: run `npm ci` in tests/browser "
                           "(scripts/test.sh does)")
    if not shutil.which("node") or not os.path.exists(CHROMIUM):
        raise RuntimeError("node and chromium are needed (scripts/setup.sh installs them)")


def answer_probe(sock):
    """The upstream stand-in: opens every CONNECT it is asked for."""
    try:
        recv_until(sock, b"\r\n\r\n", timeout=10)
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        FakeUpstream.silent(sock)
    except OSError:
        sock.close()


class BrowserAgainstGate(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(squid=False).up()
        try:
            cls.upstream = FakeUpstream(cls.lab, handler=answer_probe)
            app = os.path.join(cls.lab.tmp, "app")
            os.makedirs(os.path.join(app, "extension"))
            with open(os.path.join(app, "extension", "manifest.json"), "w") as f:
                json.dump({"manifest_version": 3, "version": MANIFEST_VERSION}, f)
            exe = os.path.join(app, os.path.basename(zel.BIN))
            shutil.copy2(zel.BIN, exe)
            cls.relay = zel.start_relay(cls.lab, config_env(cls.lab), binary=exe)
            line = cls.relay.readiness(START_TIMEOUT)
            if line != b"READY\n":
                raise AssertionError(f"readiness {line!r}; stderr: {cls.relay.stderr_text()}")
            cls.token = read_token(cls.lab)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "relay", None):
            cls.relay.kill()
        if getattr(cls, "upstream", None):
            cls.upstream.close()
        cls.lab.down()

    def run_browser(self):
        cmd = ["node", os.path.join(BROWSER_DIR, "gate_e2e.mjs"), "--control", CONTROL,
               "--token", self.token, "--chromium", CHROMIUM]
        for page in PAGES:
            cmd += ["--page", page]
        done = self.lab.client(cmd, capture_output=True, timeout=180, cwd=BROWSER_DIR,
                               env=dict(os.environ, HOME=self.lab.tmp))
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return json.loads(done.stdout.decode().strip().splitlines()[-1])

    def test_pages_are_refused_and_the_extension_is_served(self):
        report = self.run_browser()

        want = {(path, f"{kind}-{source}")
                for path in ("/health", "/domains")
                for kind in ("img", "nocors", "iframe", "navigate")
                for source in ("loopback", "private")}
        seen = {}
        for r in report["pageRequests"]:
            url = r["url"][len(CONTROL):]
            path, marked, query = url.partition("?via=")
            if not marked:
                # The extension's own requests, seen from its service worker.
                self.assertEqual(r["secFetchSite"], "none", r)
                continue
            seen.setdefault((path, query), []).append(r)
        self.assertEqual(set(seen), want, "every page request reached the control port")
        for key, answers in sorted(seen.items()):
            for r in answers:
                with self.subTest(request=key):
                    self.assertEqual(r["status"], 403, r)
                    self.assertIsNone(r["origin"], r)
                    self.assertIn(r["secFetchSite"], ("same-site", "cross-site"), r)

        ext = report["extension"]
        self.assertEqual(ext["version"], {"status": 200, "body": MANIFEST_VERSION})
        self.assertEqual(ext["probe"], {"status": 204, "body": ""})
        self.assertEqual(ext["domains"], {"status": 200, "body": "[]\n"})
        # The extension's probe is the only tunnel dial: no page started one.
        self.assertEqual(self.upstream.count(), 1)


if __name__ == "__main__":
    unittest.main()
