"""The browser extension end to end: Debian's Chromium, headless, in the
lab's client namespace, with the unpacked extension from the folder beside
the binary under test, driven through tests/browser/extension_driver.mjs
(playwright-core, installed by `npm ci` in tests/browser).

The lab has Squid, which resolves target.test and the probe host to the
lab's target, so the tunnel probe can reach "ready". Chromium maps every
name it would look up itself to the target's address, which the client
namespace has no route to: a page that goes DIRECT fails, and no lookup
leaves the lab. Pages that go through the relay are resolved by Squid.

Screenshots of the popup land in ZEL_BUILD_DIR/extension-screenshots, and
what the extension sent to the control API in requests.json beside them.
"""

import contextlib
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import zel
from test_control import ControlClient, config_env, read_token

BROWSER_DIR = os.path.join(zel.SOURCE_DIR, "tests", "browser")
DRIVER = os.path.join(BROWSER_DIR, "extension_driver.mjs")
SHOTS = os.path.join(zel.BUILD_DIR, "extension-screenshots")
START_TIMEOUT = 60 if zel.WINE else 15
INDEX = zel.INDEX_TEXT.decode()


def setUpModule():
    zel.require_lab()
    if not shutil.which("chromium"):
        raise RuntimeError("chromium is not installed (Debian package chromium)")
    if not shutil.which("node"):
        raise RuntimeError("node is not installed")
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        raise RuntimeError("playwright-core is missing: run `npm ci` in tests/browser")


def probe_host():
    with open(os.path.join(zel.BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("ZEL_PROBE_HOST:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no ZEL_PROBE_HOST in the build's CMakeCache.txt")


class Driver:
    """The browser driver in the client namespace, one JSON line each way."""

    def __init__(self, ns, stderr_path):
        self._err = open(stderr_path, "wb")
        self.stderr_path = stderr_path
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "node", DRIVER], cwd=BROWSER_DIR,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err,
            start_new_session=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def call(self, cmd, timeout=60, **args):
        self.proc.stdin.write((json.dumps({"cmd": cmd, **args}) + "\n").encode())
        self.proc.stdin.flush()
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"driver: no answer to {cmd} within {timeout} s") from None
        if line is None:
            with open(self.stderr_path, "rb") as f:
                raise AssertionError(f"driver ended; stderr: {f.read().decode(errors='replace')}")
        answer = json.loads(line)
        if not answer.pop("ok"):
            # What was typed may be the pairing token: never in a message.
            shown = {k: ("<typed>" if k in ("value", "items") else v) for k, v in args.items()}
            raise AssertionError(f"driver {cmd} {shown}: {answer['error']}")
        return answer

    def close(self):
        with contextlib.suppress(Exception):
            self.call("close", timeout=20)
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)
        self._err.close()


class ExtensionInBrowser(unittest.TestCase):
    """One lab, one relay and one browser for the whole story: pairing and
    routing first, then the health stages, ending with the relay stopped."""

    @classmethod
    def setUpClass(cls):
        cls.lab = zel.Lab(squid=True)
        old = os.environ.get("LAB_EXTRA_HOSTS")
        os.environ["LAB_EXTRA_HOSTS"] = probe_host()
        try:
            cls.lab.up()
        finally:
            if old is None:
                del os.environ["LAB_EXTRA_HOSTS"]
            else:
                os.environ["LAB_EXTRA_HOSTS"] = old
        cls.driver = None
        try:
            cls.extension = os.path.join(os.path.dirname(zel.BIN), "extension")
            with open(os.path.join(cls.extension, "manifest.json")) as f:
                cls.version = json.load(f)["version"]
            cls.relay = zel.start_relay(cls.lab, config_env(cls.lab))
            line = cls.relay.readiness(START_TIMEOUT)
            if line != b"READY\n":
                raise AssertionError(f"readiness {line!r}; stderr: {cls.relay.stderr_text()}")
            cls.token = read_token(cls.lab)
            cls.squid_log = f"/tmp/zel-lab-{cls.lab.name}/squid/access.log"
            os.makedirs(SHOTS, exist_ok=True)
            cls.driver = Driver(cls.lab.client_ns, os.path.join(cls.lab.tmp, "driver.err"))
            profile = tempfile.mkdtemp(prefix="chromium-", dir=cls.lab.tmp)
            cls.ext_id = cls.driver.call("launch", extension=cls.extension, profile=profile)["id"]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            with contextlib.suppress(Exception):
                requests = cls.driver.call("requests", timeout=10)["requests"]
                with open(os.path.join(SHOTS, "requests.json"), "w") as f:
                    json.dump(requests, f, indent=1)
            cls.driver.close()
        cls.lab.down()

    # ------------------------------------------------------------ helpers

    def call(self, cmd, **args):
        return self.driver.call(cmd, **args)

    def wait_text(self, selector, pattern, timeout=30000):
        return self.call("wait_text", selector=selector, pattern=pattern, timeout=timeout,
                         )["text"]

    def stage(self):
        return self.call("attr", selector="#health", name="data-stage")["value"]

    def open_popup(self, stage):
        """Opens the popup and waits for its check to show `stage`."""
        self.call("popup")
        self.wait_text("#health-text", r"^(?!Checking)")
        deadline = time.monotonic() + 30
        while self.stage() != stage:
            if time.monotonic() > deadline:
                self.fail(f"popup stage {self.stage()!r}, not {stage!r}")
            time.sleep(0.2)

    def squid_lines(self):
        try:
            with open(self.squid_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def squid_count(self, host):
        """Requests for `host` in Squid's log (which leaves queries out)."""
        return self.squid_lines().count(f"GET http://{host}/")

    def wait_squid(self, host, before, timeout=15):
        deadline = time.monotonic() + timeout
        while self.squid_count(host) <= before:
            if time.monotonic() > deadline:
                self.fail(f"Squid's access log has no new request for {host}:\n{self.squid_lines()}")
            time.sleep(0.2)

    def listed(self):
        return self.call("storage")["items"].get("domains")

    def assertDirect(self, url):
        """The page went DIRECT: a network error of its own, not a proxy's,
        no answer, and nothing of it in Squid's log."""
        host = urllib.parse.urlsplit(url).hostname
        before = self.squid_count(host)
        answer = self.call("visit", url=url)
        self.assertIn("error", answer, answer)
        self.assertIsNone(answer["status"], answer)
        self.assertNotIn("PROXY", answer["error"], answer)
        self.assertRegex(answer["error"], r"ERR_(ADDRESS_UNREACHABLE|INTERNET_DISCONNECTED|CONNECTION_|NETWORK_|TIMED_OUT)")
        time.sleep(0.5)
        self.assertEqual(self.squid_count(host), before, self.squid_lines())

    # -------------------------------------------------------------- story

    def test_1_pair_route_and_remove(self):
        r = ControlClient(self.lab.client_ns).get("/health?extension-version=1")
        self.assertEqual((r.status, r.body.decode()), (200, self.version),
                         "the version endpoint reads the manifest beside the binary")

        self.open_popup("ready")
        self.assertFalse(self.call("storage")["hasToken"])
        self.call("screenshot", path=os.path.join(SHOTS, "popup-pairing.png"))

        # A wrong token is refused and not kept.
        self.call("fill", selector="#token", value="f" * 48)
        self.call("click", selector="#pair-button")
        self.wait_text("#message", "pair again")
        self.assertFalse(self.call("storage")["hasToken"])

        self.call("fill", selector="#token", value=f"  {self.token}\n")
        self.call("click", selector="#pair-button")
        self.wait_text("#message", "^Paired")
        self.assertTrue(self.call("storage")["hasToken"])
        self.assertEqual(self.listed(), [])
        self.assertEqual(self.call("proxy")["setting"]["value"], {"mode": "system"})

        # Names are checked before anything is sent.
        self.call("fill", selector="#name", value="not a name")
        self.call("click", selector="#add-button")
        self.wait_text("#message", "is not a host name")

        self.call("fill", selector="#name", value="Target.Test")
        self.call("click", selector="#add-button")
        self.wait_text("#message", "^target.test now goes through the tunnel")
        self.assertEqual(self.listed(), ["target.test"])
        setting = self.call("proxy")["setting"]
        self.assertEqual(setting["levelOfControl"], "controlled_by_this_extension")
        self.assertEqual(setting["value"]["mode"], "pac_script")
        self.assertTrue(setting["value"]["pacScript"]["mandatory"])

        before = self.squid_count("target.test")
        answer = self.call("visit", url="http://target.test/?through-relay")
        self.assertEqual((answer.get("status"), answer.get("body")), (200, INDEX), answer)
        self.wait_squid("target.test", before)
        self.assertDirect("http://other.test/?unlisted")
        self.assertDirect("http://xtarget.test/?look-alike")

        # A merge leaves a removed name off; "add" brings it back.
        self.call("click", selector='li[data-name="target.test"] button')
        self.wait_text("#message", "^target.test is off the list")
        self.assertEqual(self.listed(), [])
        self.assertEqual(self.call("proxy")["setting"]["value"], {"mode": "system"})
        self.assertDirect("http://target.test/?after-remove")

        self.call("click", selector="#paste summary")
        self.call("fill", selector="#paste-text", value="Alpha.test\nbeta.test, target.test")
        self.call("click", selector="#merge-button")
        self.wait_text("#message", "still off: target.test")
        self.assertEqual(self.listed(), ["alpha.test", "beta.test"])
        self.call("fill", selector="#paste-text", value="gamma.test bad_name")
        self.call("click", selector="#merge-button")
        self.wait_text("#message", 'Not host names: "bad_name"')
        self.assertEqual(self.listed(), ["alpha.test", "beta.test"])
        self.call("fill", selector="#name", value="target.test")
        self.call("click", selector="#add-button")
        self.wait_text("#message", "^target.test now goes through the tunnel")
        self.assertEqual(self.listed(), ["alpha.test", "beta.test", "target.test"])
        answer = self.call("visit", url="http://target.test/?added-again")
        self.assertEqual(answer.get("status"), 200, answer)

        # A token the relay no longer takes: "pair again", and the token is
        # gone; the list and its routing stay.
        self.call("set_storage", items={"token": "a" * 48})
        self.call("popup")
        self.wait_text("#message", "pair again")
        state = self.call("storage")
        self.assertFalse(state["hasToken"])
        self.assertEqual(state["items"]["domains"], ["alpha.test", "beta.test", "target.test"])
        self.assertEqual(self.call("attr", selector="#pair", name="hidden")["value"], None)
        self.call("fill", selector="#token", value=self.token)
        self.call("click", selector="#pair-button")
        self.wait_text("#message", "^Paired")

        # What the browser sent: GETs without an Origin, POSTs with the
        # extension's; never a preflight.
        requests = self.call("requests")["requests"]
        origin = f"chrome-extension://{self.ext_id}"
        methods = {r["method"] for r in requests}
        self.assertEqual(methods, {"GET", "POST"}, requests)
        for r in requests:
            headers = r["headers"]
            if r["method"] == "GET":
                self.assertNotIn("origin", headers, r)
            else:
                self.assertEqual(headers.get("origin"), origin, r)
            if "/domains" in r["url"]:
                self.assertEqual(headers.get("authorization"), "Bearer <token>", r)
            self.assertNotIn(self.token, json.dumps(r))

    def ensure_routed(self):
        """Paired, with target.test listed, whatever the first test left."""
        self.call("set_storage", items={"token": self.token})
        self.call("popup")
        self.call("fill", selector="#name", value="target.test")
        self.call("click", selector="#add-button")
        self.wait_text("#message", "^target.test now goes through the tunnel")

    def test_2_health_stages(self):
        self.ensure_routed()
        self.open_popup("ready")
        self.assertEqual(self.call("badge")["text"], "ON")
        self.call("screenshot", path=os.path.join(SHOTS, "popup-ready.png"))

        self.lab.set_adapter(False)
        try:
            self.open_popup("adapter-missing")
            self.wait_text("#health-text", "not connected")
            self.assertEqual(self.call("badge")["text"], "OFF")
            self.call("screenshot", path=os.path.join(SHOTS, "popup-adapter-missing.png"))
            # The relay is there but the tunnel is not: its 502, not DIRECT.
            answer = self.call("visit", url="http://target.test/?adapter-down")
            self.assertEqual(answer.get("status"), 502, answer)
        finally:
            self.lab.set_adapter(True)
        self.open_popup("ready")

        # A probe that hangs (nothing answers the SYN) holds the relay's one
        # probe slot: the popup says a check runs, then shows the outcome.
        self.lab.block_far_syn()
        try:
            held = threading.Thread(
                target=lambda: ControlClient(self.lab.client_ns).get("/health"))
            held.start()
            time.sleep(0.5)
            self.call("popup")
            self.wait_text("#health-text", "already running")
            self.wait_text("#health-text", "does not answer", timeout=45000)
            held.join(20)
        finally:
            self.lab.unblock_far_syn()

        with open(f"/tmp/zel-lab-{self.lab.name}/pids/squid.pid") as f:
            squid = int(f.read())
        with contextlib.suppress(ProcessLookupError):
            os.killpg(squid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while zel.port_open(self.lab.far_ns, zel.PROXY_ADDR, zel.PROXY_PORT):
            self.assertLess(time.monotonic(), deadline, "Squid did not stop")
            time.sleep(0.2)
        self.open_popup("vps-unconfirmed")
        self.wait_text("#health-text", "tunnel server does not answer")
        self.assertEqual(self.call("badge")["text"], "VPS")
        self.call("screenshot", path=os.path.join(SHOTS, "popup-vps-unconfirmed.png"))

        self.relay.close_stdin()
        self.assertIsNotNone(self.relay.wait(30), "the relay did not stop")
        self.open_popup("relay-down")
        self.wait_text("#health-text", "not running")
        self.call("screenshot", path=os.path.join(SHOTS, "popup-relay-down.png"))
        # A listed site fails at the proxy; it never falls back to DIRECT.
        answer = self.call("visit", url="http://target.test/?relay-down")
        self.assertIn("ERR_PROXY_CONNECTION_FAILED", answer.get("error", ""), answer)
        self.wait_text("#message", "not running")


if __name__ == "__main__":
    unittest.main()
