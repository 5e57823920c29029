"""The browser extension end to end: Debian's Chromium, headless, in the
lab's client namespace, with the unpacked extension from the folder beside
the binary under test, driven through tests/browser/extension_driver.mjs
(playwright-core, installed by `npm ci` in tests/browser).

The lab has Squid, which resolves target.test and the probe host to the
lab's target, so the tunnel probe can reach "ready". Chromium maps every
name it would look up itself to the target's address, which the client
namespace has no route to: a page that goes DIRECT fails, and no lookup
leaves the lab. Pages that go through the relay are resolved by Squid.

The main browser runs in Russian (Debian's chromium-l10n), as the product's
users do; a second profile, paired with the same relay, runs in English.
The popup's messages are told apart by their message keys (data-key), so
the story does not depend on either language's wording.

Screenshots of the popup in both languages land in
ZEL_BUILD_DIR/extension-screenshots, and what the extension sent to the
control API in requests.json beside them.
"""

import contextlib
import http.server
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


# Names Squid resolves to the lab's target besides target.test: a
# subdomain of the listed name, and the second host of the lab page.
EXTRA_HOSTS = "www.target.test cdn.other.test delta.test"
# A lab page on the listed site whose picture comes from a second host.
HOSTS_PAGE = ('<!DOCTYPE html><title>hosts</title><p>zel lab page</p>'
              '<img src="http://cdn.other.test/pic.png" alt="">\n')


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

    def call(self, cmd, wait=90, **args):
        """Sends one command; `wait` (seconds) bounds the wait for its
        answer, every other argument goes to the driver."""
        self.proc.stdin.write((json.dumps({"cmd": cmd, **args}) + "\n").encode())
        self.proc.stdin.flush()
        try:
            line = self._lines.get(timeout=wait)
        except queue.Empty:
            raise AssertionError(f"driver: no answer to {cmd} within {wait} s") from None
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
            self.call("close", wait=20)
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)
        self._err.close()


class DirectCatcher:
    """An HTTP server on the target's address inside the client namespace,
    where a page that goes DIRECT arrives (the browser maps every name it
    looks up itself to that address). It records the request paths."""

    def __init__(self, lab):
        self.lab = lab
        lab.client(["ip", "addr", "add", f"{zel.TARGET_ADDR}/32", "dev", "lo"], check=True)
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "7")
                self.end_headers()
                self.wfile.write(b"direct\n")

            def log_message(self, *args):
                pass

        sock = zel.ns_listen(lab.client_ns, zel.TARGET_ADDR, 80)
        self.server = http.server.HTTPServer((zel.TARGET_ADDR, 80), Handler,
                                             bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = sock
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.lab.client(["ip", "addr", "del", f"{zel.TARGET_ADDR}/32", "dev", "lo"])


class ExtensionInBrowser(unittest.TestCase):
    """One lab and one relay for the whole story, told in order: pairing and
    routing, adding from a page, a second browser, incognito windows, the
    health stages ending with the relay stopped, and the pause."""

    @classmethod
    def setUpClass(cls):
        cls.lab = zel.Lab(squid=True, extra_hosts=[zel.probe_host(), *EXTRA_HOSTS.split()])
        cls.lab.up()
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
            with open(f"/tmp/zel-lab-{cls.lab.name}/www/hosts.html", "w") as f:
                f.write(HOSTS_PAGE)
            os.makedirs(SHOTS, exist_ok=True)
            cls.profile = tempfile.mkdtemp(prefix="chromium-", dir=cls.lab.tmp)
            cls.driver, cls.ext_id = cls.launch(cls.profile, "ru")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            with contextlib.suppress(Exception):
                requests = cls.driver.call("requests", wait=10)["requests"]
                with open(os.path.join(SHOTS, "requests.json"), "w") as f:
                    json.dump(requests, f, indent=1)
            cls.driver.close()
        cls.lab.down()

    @classmethod
    def launch(cls, profile, language):
        """A browser with its own driver: (driver, extension id)."""
        driver = Driver(cls.lab.client_ns,
                        os.path.join(cls.lab.tmp, f"driver-{os.path.basename(profile)}.err"))
        try:
            ext_id = driver.call("launch", extension=cls.extension, profile=profile,
                                 language=language)["id"]
        except BaseException:
            driver.close()
            raise
        return driver, ext_id

    @classmethod
    def restart_browser(cls, allow_incognito=False):
        """Ends the main browser and starts it again on the same profile,
        first allowing the extension in incognito windows if asked (a
        setting Chromium reads from the profile at start)."""
        cls.driver.close()
        cls.driver = None
        if allow_incognito:
            path = os.path.join(cls.profile, "Default", "Preferences")
            with open(path) as f:
                prefs = json.load(f)
            prefs["extensions"]["settings"][cls.ext_id]["incognito"] = True
            with open(path, "w") as f:
                json.dump(prefs, f)
        cls.driver, ext_id = cls.launch(cls.profile, "ru")
        assert ext_id == cls.ext_id, (ext_id, cls.ext_id)

    # ------------------------------------------------------------ helpers

    def call(self, cmd, **args):
        return self.driver.call(cmd, **args)

    def wait_text(self, selector, pattern, timeout=30000):
        return self.call("wait_text", selector=selector, pattern=pattern, timeout=timeout,
                         )["text"]

    def wait_attr(self, selector, name, pattern, timeout=30000):
        return self.call("wait_text", selector=selector, attribute=name, pattern=pattern,
                         timeout=timeout)["text"]

    def said(self, key, timeout=30000):
        """Waits for the popup's message `key`; answers its text."""
        self.wait_attr("#message", "data-key", f"^{key}$", timeout)
        return self.call("wait_text", selector="#message", pattern=".")["text"]

    def hidden(self, selector):
        return self.call("attr", selector=selector, name="hidden")["value"] is not None

    def wait_shown(self, selector, shown, timeout=15):
        deadline = time.monotonic() + timeout
        while self.hidden(selector) == shown:
            self.assertLess(time.monotonic(), deadline,
                            f"{selector} still {'hidden' if shown else 'shown'}")
            time.sleep(0.2)

    def stage(self):
        return self.call("attr", selector="#health", name="data-stage")["value"]

    def open_popup(self, stage, tab=None):
        """Opens the popup and waits for its check to end with `stage`."""
        self.call("popup", tab=tab)
        self.wait_attr("#health", "data-checking", "^$", timeout=45000)
        deadline = time.monotonic() + 30
        while self.stage() != stage:
            if time.monotonic() > deadline:
                self.fail(f"popup stage {self.stage()!r}, not {stage!r}")
            time.sleep(0.2)

    def shot(self, name):
        self.call("screenshot", path=os.path.join(SHOTS, name))

    def squid_lines(self):
        try:
            with open(self.squid_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def squid_count(self, host, method="GET"):
        """Requests for `host` in Squid's log (which leaves queries out);
        a CONNECT is logged as host:port."""
        if method == "CONNECT":
            return self.squid_lines().count(f"CONNECT {host}:443")
        return self.squid_lines().count(f"GET http://{host}/")

    def wait_squid(self, host, before, timeout=15, method="GET"):
        deadline = time.monotonic() + timeout
        while self.squid_count(host, method) <= before:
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
        # A Russian browser gets the Russian texts.
        self.wait_text("#pair h2", "^Связь с ZEL Tunnel$")
        self.shot("popup-pairing-ru.png")

        # A wrong token is refused and not kept.
        self.call("fill", selector="#token", value="f" * 48)
        self.call("click", selector="#pair-button")
        self.said("tokenWrong")
        self.assertFalse(self.call("storage")["hasToken"])

        self.call("fill", selector="#token", value=f"  {self.token}\n")
        self.call("click", selector="#pair-button")
        self.said("paired")
        self.assertTrue(self.call("storage")["hasToken"])
        self.assertEqual(self.listed(), [])
        self.assertEqual(self.call("proxy")["setting"]["value"], {"mode": "system"})

        # Names are checked before anything is sent, and the message says why.
        self.call("fill", selector="#name", value="not a name")
        self.call("click", selector="#add-button")
        self.assertIn("«not a name»", self.said("nameBadCharacters"))
        self.call("fill", selector="#name", value="10.1.2.3")
        self.call("click", selector="#add-button")
        self.said("nameIpAddress")

        # What people paste is reduced to the name.
        self.call("fill", selector="#name", value="*.Target.Test:8080")
        self.call("click", selector="#add-button")
        self.said("added")
        self.assertEqual(self.listed(), ["target.test"])
        setting = self.wait_proxy("pac_script")
        self.assertEqual(setting["levelOfControl"], "controlled_by_this_extension")
        self.assertTrue(setting["value"]["pacScript"]["mandatory"])

        before = self.squid_count("target.test")
        answer = self.call("visit", url="http://target.test/?through-relay")
        self.assertEqual((answer.get("status"), answer.get("body")), (200, INDEX), answer)
        self.wait_squid("target.test", before)
        # Over https the browser asks the relay for a CONNECT, which reaches
        # Squid (the lab's 443 speaks no TLS, so the page itself fails).
        before = self.squid_count("target.test", "CONNECT")
        answer = self.call("visit", url="https://target.test/?over-https")
        self.assertNotIn("ERR_PROXY", answer.get("error", ""), answer)
        self.wait_squid("target.test", before, method="CONNECT")
        # A subdomain goes with its listed name.
        before = self.squid_count("www.target.test")
        answer = self.call("visit", url="http://www.target.test/?subdomain")
        self.assertEqual((answer.get("status"), answer.get("body")), (200, INDEX), answer)
        self.wait_squid("www.target.test", before)
        self.assertDirect("http://other.test/?unlisted")
        self.assertDirect("http://xtarget.test/?look-alike")

        # A merge leaves a removed name off; "add" brings it back.
        self.call("click", selector='li[data-name="target.test"] button')
        self.said("removed")
        self.assertEqual(self.listed(), [])
        self.wait_proxy("system")
        self.assertDirect("http://target.test/?after-remove")

        self.call("click", selector="#paste summary")
        self.call("fill", selector="#paste-text", value="Alpha.test\nbeta.test, target.test")
        self.call("click", selector="#merge-button")
        self.assertIn("target.test", self.said("mergedStayOff"))
        self.assertEqual(self.listed(), ["alpha.test", "beta.test"])
        self.call("fill", selector="#paste-text", value="gamma.test bad_name")
        self.call("click", selector="#merge-button")
        self.assertIn("bad_name", self.said("pasteInvalid"))
        self.assertEqual(self.listed(), ["alpha.test", "beta.test"])
        self.call("fill", selector="#name", value="target.test")
        self.call("click", selector="#add-button")
        self.said("added")
        self.assertEqual(self.listed(), ["alpha.test", "beta.test", "target.test"])
        answer = self.call("visit", url="http://target.test/?added-again")
        self.assertEqual(answer.get("status"), 200, answer)

        # A name typed in Unicode is stored as the relay needs it and shown
        # as typed, with the stored form on hover.
        self.call("fill", selector="#name", value="Пример.РФ")
        self.call("click", selector="#add-button")
        self.assertIn("пример.рф", self.said("added"))
        self.assertIn("xn--e1afmkfd.xn--p1ai", self.listed())
        item = 'li[data-name="xn--e1afmkfd.xn--p1ai"] span'
        self.wait_text(item, "^пример.рф$")
        self.assertEqual(self.call("attr", selector=item, name="title")["value"],
                         "xn--e1afmkfd.xn--p1ai")
        self.shot("popup-list-ru.png")
        self.call("click", selector="#copy-list")
        self.said("copied")
        self.assertEqual(self.call("clipboard")["text"],
                         "alpha.test\nbeta.test\ntarget.test\nпример.рф\n")

        # A token the relay no longer takes: "link again", and the token is
        # gone; the list and its routing stay.
        self.call("set_storage", items={"token": "a" * 48})
        self.call("popup")
        self.said("listRefused401")
        state = self.call("storage")
        self.assertFalse(state["hasToken"])
        self.assertEqual(state["items"]["domains"],
                         ["alpha.test", "beta.test", "target.test", "xn--e1afmkfd.xn--p1ai"])
        self.assertFalse(self.hidden("#pair"))
        self.call("fill", selector="#token", value=self.token)
        self.call("click", selector="#pair-button")
        self.said("paired")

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

    def wait_proxy(self, mode, incognito=False, timeout=10):
        """The proxy setting once its mode is `mode` (routing follows
        storage in the background)."""
        deadline = time.monotonic() + timeout
        while True:
            setting = self.call("proxy", incognito=incognito)["setting"]
            if setting["value"].get("mode") == mode:
                return setting
            if time.monotonic() > deadline:
                self.fail(f"proxy setting {setting}, not {mode}")
            time.sleep(0.2)

    def ensure_routed(self):
        """Paired, with target.test listed, whatever the tests before left."""
        self.call("popup")
        self.call("set_storage", items={"token": self.token})
        self.call("popup")
        self.call("fill", selector="#name", value="target.test")
        self.call("click", selector="#add-button")
        self.said("added")

    def test_2_add_from_the_page(self):
        self.ensure_routed()
        # "add" on a page offers its registrable domain, and the exact host.
        # (The page is not listed yet, so it goes DIRECT: a catcher answers.)
        catcher = DirectCatcher(self.lab)
        try:
            tab = self.call("open", url="http://shop.gamma.test/item")["tab"]
        finally:
            catcher.close()
        self.assertIn("/item", catcher.paths)
        self.open_popup("ready", tab=tab)
        self.assertRegex(self.wait_text("#add-domain", "gamma.test"), "^Добавить gamma.test$")
        self.wait_text("#add-host", "^только shop.gamma.test$")
        self.shot("popup-add-site-ru.png")
        self.call("click", selector="#add-domain")
        self.said("added")
        self.assertIn("gamma.test", self.listed())
        self.assertNotIn("shop.gamma.test", self.listed())

        # The other hosts of a listed page: the unlisted one is marked and
        # added with a click, and the page then loads from it through the
        # relay.
        tab = self.call("open", url="http://www.target.test/hosts.html")["tab"]
        self.open_popup("ready", tab=tab)
        self.assertTrue(self.hidden("#add-domain"), "the page's site is listed already")
        self.call("click", selector="#page-hosts summary")
        group = '#hosts li[data-name="other.test"]'
        self.wait_text(f"{group} small", "^cdn.other.test$")
        self.assertRegex(self.call("attr", selector=group, name="class")["value"], "unlisted")
        self.shot("popup-page-hosts-ru.png")
        self.call("click", selector=f"{group} button")
        self.said("added")
        self.assertIn("other.test", self.listed())
        self.wait_attr(group, "class", "^(?!.*unlisted)")
        before = self.squid_count("cdn.other.test")
        self.call("visit", url="http://www.target.test/hosts.html")
        self.wait_squid("cdn.other.test", before)

    def test_3_second_browser_converges(self):
        """A second browser paired with the same relay takes an addition made
        in the first within a minute, without its popup being opened."""
        profile = tempfile.mkdtemp(prefix="chromium-en-", dir=self.lab.tmp)
        other, _ = self.launch(profile, "en-US")
        try:
            other.call("popup")
            other.call("wait_text", selector="#pair h2", pattern="^Link to ZEL Tunnel$")
            other.call("screenshot", path=os.path.join(SHOTS, "popup-pairing-en.png"))
            other.call("fill", selector="#token", value=self.token)
            other.call("click", selector="#pair-button")
            other.call("wait_text", selector="#message", attribute="data-key", pattern="^paired$")
            other.call("wait_text", selector="#health", attribute="data-checking", pattern="^$",
                       timeout=45000)
            other.call("screenshot", path=os.path.join(SHOTS, "popup-list-en.png"))
            other.call("close_popup")

            self.call("popup")
            self.call("fill", selector="#name", value="delta.test")
            self.call("click", selector="#add-button")
            self.said("added")
            added = time.monotonic()
            self.call("close_popup")

            before = self.squid_count("delta.test")
            while True:
                other.call("visit", url="http://delta.test/?converged", timeout=5000)
                if self.squid_count("delta.test") > before:
                    break
                self.assertLess(time.monotonic() - added, 70,
                                "the second browser did not take the addition within a minute")
                time.sleep(2)
            self.assertLess(time.monotonic() - added, 65)
        finally:
            other.close()

    def test_3b_proxy_held_by_another_extension(self):
        """Another extension that takes the proxy setting: the badge does
        not say ON, and the popup names the problem; once it is gone, the
        routing is this extension's again."""
        self.ensure_routed()
        self.open_popup("ready")
        self.assertTrue(self.hidden("#proxy-warning"))
        holder = self.call("load_extension",
                           path=os.path.join(BROWSER_DIR, "proxy_holder_extension"))["id"]
        try:
            self.wait_shown("#proxy-warning", True)
            self.assertEqual(self.call("proxy")["setting"]["levelOfControl"],
                             "controlled_by_other_extensions")
            badge = self.call("badge")
            self.assertEqual(badge["text"], "EXT")
            self.assertIn("другим расширением", badge["title"])
            self.wait_text("#health-text", "^Туннель работает, но сейчас сайты из списка идут не через него")
            self.shot("popup-proxy-taken-ru.png")
        finally:
            self.call("unload_extension", id=holder)
        self.wait_shown("#proxy-warning", False)
        self.assertEqual(self.wait_proxy("pac_script")["levelOfControl"],
                         "controlled_by_this_extension")
        self.assertNotEqual(self.call("badge")["text"], "EXT")

    def test_4_incognito(self):
        """Not allowed in incognito, the extension cannot route there: the
        page goes DIRECT, and the popup and the badge say so. Allowed, the
        routing covers incognito windows too."""
        self.ensure_routed()
        catcher = DirectCatcher(self.lab)
        try:
            before = self.squid_count("target.test")
            self.call("incognito", url="http://target.test/?incognito-denied")
            deadline = time.monotonic() + 15
            while "/?incognito-denied" not in catcher.paths:
                self.assertLess(time.monotonic(), deadline, f"no DIRECT visit: {catcher.paths}")
                time.sleep(0.2)
            self.assertEqual(self.squid_count("target.test"), before)
            self.open_popup("ready")
            self.assertFalse(self.hidden("#incognito-warning"))
            self.assertEqual(self.call("badge")["text"], "ON!")
            self.assertIn("инкогнито", self.call("badge")["title"])
            self.shot("popup-incognito-ru.png")

            self.restart_browser(allow_incognito=True)
            self.open_popup("ready")
            self.assertTrue(self.hidden("#incognito-warning"))
            self.assertEqual(self.call("badge")["text"], "ON")
            self.assertEqual(self.wait_proxy("pac_script", incognito=True)["levelOfControl"],
                             "controlled_by_this_extension")
            before = self.squid_count("target.test")
            self.call("incognito", url="http://target.test/?incognito-allowed")
            self.wait_squid("target.test", before)
            time.sleep(0.5)
            self.assertNotIn("/?incognito-allowed", catcher.paths)
        finally:
            catcher.close()

    def test_5_health_stages(self):
        self.ensure_routed()
        self.open_popup("ready")
        self.assertEqual(self.call("badge")["text"], "ON")
        self.shot("popup-ready-ru.png")

        self.lab.set_adapter(False)
        try:
            self.open_popup("adapter-missing")
            self.assertEqual(self.call("badge")["text"], "OFF")
            self.shot("popup-adapter-missing-ru.png")
            # The relay is there but the tunnel is not: its 502, not DIRECT.
            answer = self.call("visit", url="http://target.test/?adapter-down")
            self.assertEqual(answer.get("status"), 502, answer)
        finally:
            self.lab.set_adapter(True)
        self.open_popup("ready")

        # A probe that hangs (nothing answers the SYN) holds the relay's one
        # probe slot: the popup shows the last state, says a check runs, then
        # shows the outcome.
        self.lab.block_far_syn()
        try:
            held = threading.Thread(
                target=lambda: ControlClient(self.lab.client_ns).get("/health"))
            held.start()
            time.sleep(0.5)
            self.call("popup")
            # Meanwhile the popup shows the last known state at once.
            self.assertEqual(self.stage(), "ready")
            self.assertEqual(self.call("attr", selector="#health", name="data-checking")["value"],
                             "true")
            self.wait_text("#health-note", "^Проверка уже идёт")
            self.wait_attr("#health", "data-stage", "^vps-unconfirmed$", timeout=45000)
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
        self.assertEqual(self.call("badge")["text"], "VPS")
        self.shot("popup-vps-unconfirmed-ru.png")

        self.relay.close_stdin()
        self.assertIsNotNone(self.relay.wait(30), "the relay did not stop")
        self.open_popup("relay-down")
        self.shot("popup-relay-down-ru.png")
        # A listed site fails at the proxy; it never falls back to DIRECT.
        answer = self.call("visit", url="http://target.test/?relay-down")
        self.assertIn("ERR_PROXY_CONNECTION_FAILED", answer.get("error", ""), answer)
        self.said("listUnreachable")

    def test_6_pause_with_the_relay_down(self):
        """The way out when the relay is gone: the pause lets listed sites
        open directly, says so, survives a browser restart, and one click
        routes them again."""
        self.assertFalse(self.relay.alive())
        self.open_popup("relay-down")
        self.call("click", selector="#pause")
        self.said("pausedNow")
        self.assertFalse(self.hidden("#paused"))
        # No advice to press the pause that is already on.
        self.call("wait_text", selector="#health-text", pattern="Пока включена пауза")
        self.wait_proxy("system")
        self.assertEqual(self.call("badge")["text"], "||")
        self.shot("popup-paused-ru.png")
        self.assertDirect("http://target.test/?paused")

        self.restart_browser()
        self.open_popup("relay-down")
        self.assertTrue(self.call("storage")["items"].get("paused"))
        self.assertFalse(self.hidden("#paused"))
        self.assertEqual(self.call("proxy")["setting"]["value"], {"mode": "system"})
        self.assertEqual(self.call("badge")["text"], "||")
        self.assertDirect("http://target.test/?paused-after-restart")

        self.call("click", selector="#resume")
        self.said("resumedNow")
        self.assertTrue(self.hidden("#paused"))
        self.wait_proxy("pac_script")
        self.assertEqual(self.call("badge")["text"], "OFF")
        answer = self.call("visit", url="http://target.test/?resumed")
        self.assertIn("ERR_PROXY_CONNECTION_FAILED", answer.get("error", ""), answer)


if __name__ == "__main__":
    unittest.main()
