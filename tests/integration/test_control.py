"""The control API on 127.0.0.1:18735, talked to over raw sockets inside a
lab's client namespace: the request gate, the router's defaults, the version
request, the tunnel probe against a scripted upstream, the probe slot, the
server's time-outs, and start-up with the control port taken.

The relay runs from a copy of the binary in a folder of its own, so that the
test owns the "extension" folder beside it. Each class starts one relay for
its lab: the server closes some connections first, and the exe under Wine
cannot bind the control port again while those are in TIME_WAIT.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import zel
from zel import CONTROL_PORT, FakeUpstream, Lab, recv_all, recv_until

HOST = "127.0.0.1:18735"
EXT = "chrome-extension://" + "abcdefghijklmnop" * 2
START_TIMEOUT = 60 if zel.WINE else 15
# Time-outs are measured from the client side; Wine adds some latency.
SLACK = 1.5 if zel.WINE else 0.8
PROBE_RE = re.compile(rb"CONNECT ([A-Za-z0-9.-]+):443 HTTP/1\.1\r\nHost: \1:443\r\n\r\n")


def setUpModule():
    zel.require_lab()


# ------------------------------------------------------------- HTTP client

def read_response(sock, timeout=10.0, head_only=False, pending=b""):
    """One response; returns it and the bytes read past its end."""
    data = pending
    if b"\r\n\r\n" not in data:
        data += recv_until(sock, b"\r\n\r\n", timeout)
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    length = 0
    for key, value in headers:
        if key.lower() == "content-length":
            length = int(value)
    if head_only:
        length = 0
    body = bytearray(rest)
    deadline = time.monotonic() + timeout
    while len(body) < length:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return zel.HttpAnswer(status, headers, bytes(body[:length])), bytes(body[length:])


def build(target, host=HOST, origin=None, method="GET", extra=()):
    lines = [f"{method} {target} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    if origin is not None:
        lines.append(f"Origin: {origin}")
    lines.extend(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class ControlClient:
    def __init__(self, ns):
        self.ns = ns

    def connect(self, timeout=10.0):
        return zel.ns_connect(self.ns, "127.0.0.1", CONTROL_PORT, timeout=timeout)

    def send(self, raw, timeout=12.0, head_only=False):
        sock = self.connect(timeout)
        try:
            sock.sendall(raw)
            return read_response(sock, timeout, head_only)[0]
        finally:
            sock.close()

    def get(self, target, **kw):
        return self.send(build(target, **kw), head_only=kw.get("method") == "HEAD")


# ---------------------------------------------------------- relay start-up

def config_env(lab):
    """Keeps the relay's configuration folder inside the lab (the Windows
    build's lies in its Wine prefix anyway)."""
    return {} if zel.WINE else {"XDG_CONFIG_HOME": os.path.join(lab.tmp, "config")}


def config_folders(lab):
    """Every "ZEL Tunnel" folder the relay could have made."""
    if zel.WINE:
        pattern = os.path.join(lab.prefix.path, "drive_c", "users", "*", "AppData",
                               "Roaming", "ZEL Tunnel")
    else:
        pattern = os.path.join(lab.tmp, "config", "ZEL Tunnel")
    return glob.glob(pattern)


def read_token(lab):
    folders = config_folders(lab)
    if len(folders) != 1:
        raise AssertionError(f"configuration folders: {folders}")
    with open(os.path.join(folders[0], "browser-token.txt")) as f:
        return f.read().strip()


class RelayInLab(unittest.TestCase):
    """A lab without Squid, a scripted upstream, and one relay started from a
    copy of the binary in `app`."""

    squid = False

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(squid=cls.squid).up()
        try:
            cls.app = os.path.join(cls.lab.tmp, "app")
            os.makedirs(cls.app)
            cls.exe = os.path.join(cls.app, os.path.basename(zel.BIN))
            shutil.copy2(zel.BIN, cls.exe)
            cls.relay = zel.start_relay(cls.lab, config_env(cls.lab), binary=cls.exe)
            line = cls.relay.readiness(START_TIMEOUT)
            if line != b"READY\n":
                raise AssertionError(f"readiness {line!r}; stderr: {cls.relay.stderr_text()}")
            cls.http = ControlClient(cls.lab.client_ns)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        relay = getattr(cls, "relay", None)
        if relay:
            relay.kill()
        cls.lab.down()


class Upstream:
    """A FakeUpstream whose behaviour the test switches: each connection
    reads the probe request and then acts as `mode` says."""

    def __init__(self, lab):
        self.mode = "ok"
        self.requests = []
        self.fake = FakeUpstream(lab, self.handle)

    def handle(self, sock):
        mode = self.mode
        try:
            sock.settimeout(15)
            data = recv_until(sock, b"\r\n\r\n", 15)
            self.requests.append(data)
            if mode == "ok":
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            elif mode == "slow-ok":
                time.sleep(2.0)   # inside the probe's 2.5 s
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            elif mode == "forbidden":
                sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            elif mode == "big-head":
                sock.sendall(b"HTTP/1.1 200 OK\r\n" + b"X-Fill: " + b"f" * 9000 + b"\r\n\r\n")
            elif mode == "late":
                time.sleep(3)
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            recv_all(sock, timeout=15)
        except OSError:
            pass
        finally:
            sock.close()

    def close(self):
        self.fake.close()


# ------------------------------------------------------------------ tests

class GateAndRouter(RelayInLab):
    def test_gate_table(self):
        # Version requests answer 503 here (no manifest): what matters is
        # whether the gate let them through.
        ok, refused = 503, 403
        cases = [
            (HOST, None, ok),
            (HOST, EXT, ok),
            (HOST, "", ok),
            ("localhost:18735", None, refused),
            ("localhost:18735", EXT, refused),
            ("127.0.0.1", None, refused),
            ("127.0.0.1:18734", None, refused),
            ("[::1]:18735", None, refused),
            ("127.0.0.1.:18735", None, refused),
            (HOST, "null", refused),
            (HOST, "http://127.0.0.1:8000", refused),
            (HOST, "chrome-extension://" + "a" * 31, refused),
            (HOST, "chrome-extension://" + "a" * 33, refused),
            (HOST, "chrome-extension://" + "a" * 31 + "q", refused),
            (HOST, "chrome-extension://" + "a" * 31 + "A", refused),
            (HOST, EXT + "/", refused),
        ]
        for host, origin, status in cases:
            with self.subTest(host=host, origin=origin):
                r = self.http.get("/health?extension-version=1", host=host, origin=origin)
                self.assertEqual(r.status, status, r)
                if status == refused:
                    self.assertEqual(r.body, b"")
                    self.assertNotIn("Access-Control-Allow-Origin", r.names())
                    self.assertNotIn("Vary", r.names())
                elif origin:
                    self.assertEqual(r.header("Access-Control-Allow-Origin"), origin)
                    self.assertEqual(r.header("Vary"), "Origin")
                else:
                    self.assertNotIn("Access-Control-Allow-Origin", r.names())

    def test_absolute_form_target_names_the_host(self):
        r = self.http.get(f"http://{HOST}/health?extension-version=1", host="evil.test")
        self.assertEqual(r.status, 503)
        r = self.http.get("http://localhost:18735/health?extension-version=1", host=HOST)
        self.assertEqual(r.status, 403)

    def test_router_defaults(self):
        not_found = b"404 page not found\n"
        cases = [
            # target, host, status, body, Location
            ("/", HOST, 404, not_found, None),
            ("/health/", HOST, 404, not_found, None),
            ("/nope", "localhost", 404, not_found, None),
            ("//health", HOST, 307, None, "/health"),
            ("/./health?extension-version=1", HOST, 307, None, "/health?extension-version=1"),
            ("/x/../health?a=b&c", "evil.test", 307, None, "/health?a=b&c"),
        ]
        for target, host, status, body, location in cases:
            with self.subTest(target=target):
                r = self.http.get(target, host=host)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.header("Location"), location)
                if body is not None:
                    self.assertEqual(r.body, body)
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    def test_domains_route_needs_its_store(self):
        # A store that opened answers for itself; without one the router's
        # 404 would show here. The store's own behaviour is tested elsewhere.
        r = self.http.get("/domains", origin=EXT)
        self.assertNotEqual(r.body, b"404 page not found\n", r)

    def test_health_wants_get(self):
        for method in ("POST", "HEAD", "OPTIONS", "PUT"):
            with self.subTest(method=method):
                r = self.http.get("/health", method=method, origin=EXT,
                                  extra=["Access-Control-Request-Method: GET"])
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"")
                self.assertNotIn("Access-Control-Allow-Origin", r.names())
                self.assertNotIn("Cache-Control", r.names())

    def test_keep_alive_and_pipelining(self):
        sock = self.http.connect()
        try:
            sock.sendall(build("/") + build("/health?extension-version=1", origin=EXT))
            first, rest = read_response(sock)
            second, rest = read_response(sock, pending=rest)
            self.assertEqual((first.status, second.status), (404, 503))
            self.assertEqual(second.header("Access-Control-Allow-Origin"), EXT)
            self.assertEqual(rest, b"")
            sock.sendall(build("/health/"))
            third, _ = read_response(sock)
            self.assertEqual(third.status, 404)
        finally:
            sock.close()

    def test_malformed_requests(self):
        cases = [
            (b"GET /health HTTP/1.1\r\n\r\n", 400),                       # no Host
            (b"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),  # two Hosts
            (b"GET * HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n", 400),
            (b"GET /health%zz HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n", 400),
            (b"GET /health HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nX: " + b"x" * 9000 + b"\r\n\r\n", 431),
        ]
        for raw, status in cases:
            with self.subTest(raw=raw[:40]):
                self.assertEqual(self.http.send(raw).status, status)


class VersionRequest(RelayInLab):
    def write_manifest(self, text):
        folder = os.path.join(self.app, "extension")
        if text is None:
            shutil.rmtree(folder, ignore_errors=True)
            return
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "manifest.json"), "wb") as f:
            f.write(text)

    def test_manifest_cases(self):
        # Each manifest is written just before its request: the file is read
        # anew every time.
        cases = [
            (b'{"manifest_version": 3, "version": "1.4.2"}', 200, b"1.4.2"),
            (b'{"VERSION": "2.0.1"}', 200, b"2.0.1"),
            (b'{"name": "no version"}', 200, b""),
            (b'{"version": null}', 200, b""),
            (b'{"version": "1.0"} trailing', 503, b""),
            (b'{"version": 3}', 503, b""),
            (b"not json", 503, b""),
            (None, 503, b""),
        ]
        for manifest, status, body in cases:
            with self.subTest(manifest=manifest):
                self.write_manifest(manifest)
                r = self.http.get("/health?extension-version=1", origin=EXT)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header("Access-Control-Allow-Origin"), EXT)
                if status == 200:
                    self.assertEqual(r.header("Content-Type"), "text/plain")
                    self.assertEqual(r.header("Cache-Control"), "no-store")
                else:
                    self.assertNotIn("Cache-Control", r.names())
                self.assertNotIn("X-Zel-Stage", r.names())

    def test_which_queries_ask_for_the_version(self):
        self.write_manifest(b'{"version": "9.9"}')
        # Nothing listens on 3128 in this lab: every probe ends at
        # vps-unconfirmed quickly.
        cases = [
            ("extension-version=1", True),
            ("extension-version=%31", True),
            ("extension-version=1&extension-version=2", True),
            ("extension-version=2&extension-version=1", False),
            ("extension-version=01", False),
            ("extension-version=true", False),
            ("extension-version=", False),
            ("", False),
        ]
        for query, version in cases:
            with self.subTest(query=query):
                r = self.http.get("/health" + ("?" + query if query else ""))
                if version:
                    self.assertEqual((r.status, r.body), (200, b"9.9"))
                else:
                    self.assertEqual(r.status, 503, r)
                    self.assertEqual(r.header("X-Zel-Stage"), "vps-unconfirmed")
                    self.assertEqual(r.header("Cache-Control"), "no-store")


class Probe(RelayInLab):
    def probe(self, origin=EXT, timeout=12.0):
        return self.http.get("/health", origin=origin)

    def assertStage(self, r, status, stage):
        self.assertEqual(r.status, status, r)
        self.assertEqual(r.header("X-Zel-Stage"), stage, r)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        self.assertEqual(r.header("Access-Control-Allow-Origin"), EXT)
        self.assertEqual(r.body, b"")

    def test_adapter_stages(self):
        lab = self.lab
        cases = [
            ("down", lambda: lab.set_adapter(False), lambda: lab.set_adapter(True)),
            ("without address", lab.flush_adapter_addresses,
             lambda: lab.add_adapter_address("10.173.45.2/24")),
            ("absent", lambda: lab.client(["ip", "link", "set", "zel-family", "name", "zel-gone"], check=True),
             lambda: lab.client(["ip", "link", "set", "zel-gone", "name", "zel-family"], check=True)),
        ]
        for name, break_it, repair in cases:
            with self.subTest(adapter=name):
                break_it()
                try:
                    self.assertStage(self.probe(), 503, "adapter-missing")
                finally:
                    repair()
        lab.set_adapter(True)
        # Repaired, with nothing on 3128.
        self.assertStage(self.probe(), 503, "vps-unconfirmed")

    def test_upstream_stages(self):
        upstream = Upstream(self.lab)
        try:
            cases = [
                ("ok", 204, "ready", 0, 2),
                ("forbidden", 503, "proxy-request-failed", 0, 2),
                ("big-head", 503, "proxy-request-failed", 0, 2),
                ("late", 503, "proxy-request-failed", 2.3, 2.5 + SLACK),
            ]
            for mode, status, stage, at_least, at_most in cases:
                with self.subTest(mode=mode):
                    upstream.mode = mode
                    start = time.monotonic()
                    r = self.probe()
                    took = time.monotonic() - start
                    self.assertStage(r, status, stage)
                    self.assertGreaterEqual(took, at_least)
                    self.assertLess(took, at_most)
            self.assertTrue(upstream.requests)
            for data in upstream.requests:
                self.assertRegex(data, PROBE_RE)
        finally:
            upstream.close()

    def test_one_probe_at_a_time(self):
        upstream = Upstream(self.lab)
        upstream.mode = "slow-ok"
        try:
            first = {}
            worker = threading.Thread(target=lambda: first.update(r=self.probe()))
            worker.start()
            self.assertIsNotNone(upstream.fake.wait_for(1, timeout=5))
            second = self.probe()
            # Answered while the first probe still runs: it did not wait.
            self.assertTrue(worker.is_alive())
            self.assertEqual(second.status, 429)
            self.assertEqual(second.header("Cache-Control"), "no-store")
            self.assertEqual(second.header("Access-Control-Allow-Origin"), EXT)
            self.assertNotIn("X-Zel-Stage", second.names())
            # Version requests never wait for the probe.
            version = self.http.get("/health?extension-version=1")
            self.assertEqual(version.status, 503)   # no manifest in this class
            self.assertNotIn("X-Zel-Stage", version.names())
            self.assertTrue(worker.is_alive())
            worker.join(15)
            self.assertStage(first["r"], 204, "ready")
            # The slot is free again.
            self.assertStage(self.probe(), 204, "ready")
        finally:
            upstream.close()

    def test_client_leaving_frees_the_slot(self):
        upstream = Upstream(self.lab)
        self.lab.block_far_syn()
        blocked = True
        try:
            start = time.monotonic()
            sock = self.http.connect()
            sock.sendall(build("/health", origin=EXT))
            time.sleep(1.0)
            sock.close()   # while the dial still waits for its SYN-ACK
            self.lab.unblock_far_syn()
            blocked = False
            time.sleep(0.3)
            r = self.probe()
            # Had the first dial kept the slot, this would be a 429 until 5 s
            # after the start.
            self.assertStage(r, 204, "ready")
            self.assertLess(time.monotonic() - start, 4.5)
        finally:
            if blocked:
                self.lab.unblock_far_syn()
            upstream.close()


class TimeOuts(RelayInLab):
    def test_header_idle_and_keep_alive_bounds(self):
        results = {}

        def slow_header():
            # Part of a header block and nothing more: closed after 2 s.
            sock = self.http.connect()
            start = time.monotonic()
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0")
            data, how = recv_all(sock, timeout=10)
            results["slow"] = (data, how, time.monotonic() - start)
            sock.close()

        def kept_alive():
            # Served while the slow client waits; then two requests on one
            # connection, then idle until the server closes it after 5 s.
            time.sleep(0.7)
            sock = self.http.connect()
            sock.sendall(build("/"))
            first, _ = read_response(sock)
            sock.sendall(build("/"))
            second, _ = read_response(sock)
            served = time.monotonic()
            data, how = recv_all(sock, timeout=15)
            results["idle"] = (first.status, second.status, data, how, time.monotonic() - served)
            sock.close()

        def slow_second_header():
            # On a kept-alive connection the 2 s count from the first byte of
            # the next request, not from the previous answer.
            sock = self.http.connect()
            sock.sendall(build("/"))
            read_response(sock)
            time.sleep(1.0)
            sock.sendall(b"GET / HTTP/1.1\r\n")
            start = time.monotonic()
            data, how = recv_all(sock, timeout=10)
            results["second"] = (data, how, time.monotonic() - start)
            sock.close()

        def stalled_body():
            # A request body that stops coming is given up 5 s after its
            # handler asked for it, so it cannot hold the handler (here the
            # domain store's lock) for longer; the handler still answers.
            token = read_token(self.lab)
            sock = self.http.connect(timeout=20)
            sock.sendall(build("/domains", method="POST", extra=[
                f"Authorization: Bearer {token}", "Content-Type: application/json",
                "Content-Length: 100"]) + b'{"action":')
            start = time.monotonic()
            r, _ = read_response(sock, timeout=20)
            results["body"] = (r.status, r.header("Connection"), time.monotonic() - start)
            sock.close()

        threads = [threading.Thread(target=f)
                   for f in (slow_header, kept_alive, slow_second_header, stalled_body)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)

        data, how, took = results["slow"]
        self.assertEqual((data, how), (b"", "eof"))
        self.assertGreater(took, 1.8)
        self.assertLess(took, 2 + SLACK)

        first, second, data, how, took = results["idle"]
        self.assertEqual((first, second), (404, 404))
        self.assertEqual((data, how), (b"", "eof"))
        self.assertGreater(took, 4.8)
        self.assertLess(took, 5 + SLACK)

        status, connection, took = results["body"]
        self.assertEqual((status, connection), (400, "close"))
        self.assertGreater(took, 4.8)
        self.assertLess(took, 5 + SLACK)

        data, how, took = results["second"]
        self.assertEqual((data, how), (b"", "eof"))
        self.assertGreater(took, 1.8)
        self.assertLess(took, 2 + SLACK)


class StartUp(unittest.TestCase):
    LOG_LINE = re.compile(
        r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Health check unavailable: "
        r"listen tcp4 127\.0\.0\.1:18735: bind: .+\n", re.M)

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(squid=False).up()

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    def test_port_taken_then_free(self):
        # Taken first: under Wine, sockets of an ended relay can linger in
        # its wineserver for a while, so the port is taken by this test
        # before any relay of this lab has accepted a connection.
        blocker = zel.ns_socket(self.lab.client_ns)
        blocker.bind(("127.0.0.1", CONTROL_PORT))
        blocker.listen(1)
        try:
            relay = zel.start_relay(self.lab, config_env(self.lab))
            try:
                self.assertEqual(relay.readiness(START_TIMEOUT), b"READY_NO_HEALTH\n")
                err = relay.stderr_text()
                self.assertRegex(err, self.LOG_LINE)
                self.assertNotIn("Domain sync", err)
                self.assertEqual(config_folders(self.lab), [])
                self.assertTrue(relay.alive())
            finally:
                relay.kill()
        finally:
            blocker.close()

        relay = zel.start_relay(self.lab, config_env(self.lab))
        try:
            self.assertEqual(relay.readiness(START_TIMEOUT), b"READY\n")
            r = ControlClient(self.lab.client_ns).get("/")
            self.assertEqual(r.status, 404)
            self.assertNotIn("Health check", relay.stderr_text())
        finally:
            relay.kill()


# A fixed key gives the test extension a fixed id, and so a fixed origin.
EXTENSION_KEY = (
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAnq6dnki0VSAsUM0QmPKEuaZO5RlebV3exogrILNLkW/S0fmG"
    "ZdN6assS6zsOwdf9NdI0piaovpNFY6PRwvCacyrG8Ng5/2Jmtq4o/fzDUzu0lAq1j7g2IX8QXwEw6tOex4NcQSD+5EeV"
    "O7k1UbTw7F3FBpGSI5c0UqjCbpow3G2Pbl/gPdEjt5a1zx6da8aw3UHRKrz/8LBPb6tvowrXuYTM2cUVC0rKOK+PP0WH"
    "tA3H0TS5vJmVx+vQ2cu4z/dQrpQWs547QoFigEy2cN6GoFfYqNCWD8cdlagy+gbAqBZwImL68aiTgCU/25hZBIylFJhw"
    "DXWdTqeAebmdRdiFjQIDAQAB")
EXTENSION_VERSION = "7.7.7"
PAGE_PORT = 18800

# Reads the version through the control API and reports what it got.
SERVICE_WORKER = """
async function run() {
  let out;
  try {
    const r = await fetch("http://127.0.0.1:18735/health?extension-version=1");
    out = {status: r.status, body: await r.text()};
  } catch (e) {
    out = {error: String(e)};
  }
  out.origin = self.location.origin;
  await fetch("http://127.0.0.1:%d/report?from=extension",
              {method: "POST", mode: "no-cors", body: JSON.stringify(out)});
}
run();
"""

PAGE = b"""<!doctype html><title>page</title><script>
fetch("http://127.0.0.1:18735/health?extension-version=1")
  .then(async r => ({status: r.status, body: await r.text()}), e => ({error: String(e)}))
  .then(out => fetch("/report?from=page", {method: "POST", body: JSON.stringify(out)}));
</script>"""


def extension_id(key_b64):
    import base64
    import hashlib
    digest = hashlib.sha256(base64.b64decode(key_b64)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class Browser(RelayInLab):
    """Headless Chromium in the lab's client namespace: a test extension reads
    the version through the CORS echo, a web page on another loopback port
    cannot read it."""

    @classmethod
    def setUpClass(cls):
        if zel.WINE:
            raise unittest.SkipTest("the browser test runs against the Linux build")
        cls.chromium = shutil.which("chromium")
        if not cls.chromium:
            raise unittest.SkipTest("chromium is not installed (Debian package chromium)")
        super().setUpClass()

    def test_extension_reads_and_page_cannot(self):
        import http.server
        import json

        reports = {}
        cond = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = PAGE if self.path == "/page.html" else b""
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with cond:
                    reports[self.path.rsplit("=", 1)[-1]] = json.loads(data)
                    cond.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), Handler,
                                                 bind_and_activate=False)
        server.socket.close()
        server.socket = zel.ns_listen(self.lab.client_ns, "127.0.0.1", PAGE_PORT)
        threading.Thread(target=server.serve_forever, daemon=True).start()

        # The extension's folder is the one beside the relay, so the version
        # it reads back is its own.
        ext_dir = os.path.join(self.app, "extension")
        os.makedirs(ext_dir, exist_ok=True)
        with open(os.path.join(ext_dir, "manifest.json"), "w") as f:
            json.dump({"manifest_version": 3, "name": "zel test", "version": EXTENSION_VERSION,
                       "key": EXTENSION_KEY, "background": {"service_worker": "sw.js"}}, f)
        with open(os.path.join(ext_dir, "sw.js"), "w") as f:
            f.write(SERVICE_WORKER % PAGE_PORT)

        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.lab.tmp)
        browser = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.client_ns, self.chromium, "--headless=new",
             "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
             f"--load-extension={ext_dir}", f"--disable-extensions-except={ext_dir}",
             f"http://127.0.0.1:{PAGE_PORT}/page.html"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            with cond:
                while len(reports) < 2 and time.monotonic() < deadline:
                    cond.wait(0.5)
        finally:
            os.killpg(browser.pid, 9)
            browser.wait(10)
            server.shutdown()
            server.server_close()

        origin = "chrome-extension://" + extension_id(EXTENSION_KEY)
        self.assertEqual(reports.get("extension"),
                         {"status": 200, "body": EXTENSION_VERSION, "origin": origin}, reports)
        self.assertIn("error", reports.get("page", {}), reports)


if __name__ == "__main__":
    unittest.main()
