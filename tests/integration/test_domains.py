"""The domain list endpoint and its files, through the real relay: the files
of a first and a later start, the statuses and headers on the wire, edits
stored before they are answered, the request body bound of the real server,
concurrent editors, and stores that fail to open.

The relay's configuration folder is $XDG_CONFIG_HOME/ZEL Tunnel for the Linux
build and %AppData%\\ZEL Tunnel inside the lab's Wine prefix for the exe.
Requests are kept alive and closed by this side, so that no TIME_WAIT of the
control port keeps a restarted relay (under Wine) from binding it again.
"""

import glob
import json
import os
import re
import shutil
import stat
import threading
import time
import unittest

import zel
from zel import CONTROL_PORT, recv_until, start_relay

HOST = "127.0.0.1:18735"
EXT = "chrome-extension://" + "abcdefghijklmnop" * 2
START_TIMEOUT = 60 if zel.WINE else 15
STOP_TIMEOUT = 15
BODY_LIMIT = 160000


def setUpModule():
    zel.require_lab()


# ---------------------------------------------------------------- helpers

def config_env(lab):
    return {} if zel.WINE else {"XDG_CONFIG_HOME": os.path.join(lab.tmp, "config")}


def config_dir(lab):
    if zel.WINE:
        found = glob.glob(os.path.join(lab.prefix.path, "drive_c", "users", "*",
                                       "AppData", "Roaming"))
        found = [f for f in found if "/Public/" not in f]
        assert len(found) == 1, found
        return os.path.join(found[0], "ZEL Tunnel")
    return os.path.join(lab.tmp, "config", "ZEL Tunnel")


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Client:
    """One kept-alive connection to the control port inside a namespace."""

    def __init__(self, ns, timeout=20.0):
        self.sock = zel.ns_connect(ns, "127.0.0.1", CONTROL_PORT, timeout=timeout)
        self.timeout = timeout
        self.pending = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method="GET", token=None, origin=None, body=None,
                host=HOST, auth=None, path="/domains"):
        lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
        if origin is not None:
            lines.append(f"Origin: {origin}")
        if auth is None and token is not None:
            auth = f"Bearer {token}"
        if auth is not None:
            lines.append(f"Authorization: {auth}")
        data = b""
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            lines += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data)
        return self._read(head_only=method == "HEAD")

    def _read(self, head_only):
        data = self.pending
        if b"\r\n\r\n" not in data:
            data += recv_until(self.sock, b"\r\n\r\n", self.timeout)
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
        length = 0 if head_only else next(
            (int(v) for k, v in headers if k.lower() == "content-length"), 0)
        body = bytearray(rest)
        deadline = time.monotonic() + self.timeout
        while len(body) < length:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            body += chunk
        self.pending = bytes(body[length:])
        return zel.HttpAnswer(status, headers, bytes(body[:length]))


class RelayCase(zel.LabCase):
    """One lab per class; relays started with the class's configuration."""

    squid = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = config_dir(cls.lab)

    @property
    def ns(self):
        return self.lab.client_ns

    def start(self):
        relay = start_relay(self.lab, env=config_env(self.lab))
        self.addCleanup(relay.kill)
        line = relay.readiness(START_TIMEOUT)
        self.assertEqual(line, b"READY\n", f"stderr: {relay.stderr_text()!r}")
        return relay

    def stop(self, relay):
        relay.close_stdin()
        status = relay.wait(STOP_TIMEOUT)
        self.assertEqual(status, 0, relay.stderr_text())

    def token(self):
        return read_bytes(os.path.join(self.dir, "browser-token.txt")).decode("ascii")

    def domain_file(self):
        return read_bytes(os.path.join(self.dir, "domains.json"))

    def client(self):
        c = Client(self.ns)
        self.addCleanup(c.close)
        return c


# ----------------------------------------------------------- one relay

class DomainsEndpoint(RelayCase):
    """A single relay for the whole class, started on a fresh folder."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        shutil.rmtree(cls.dir, ignore_errors=True)
        cls.relay = start_relay(cls.lab, env=config_env(cls.lab))
        line = cls.relay.readiness(START_TIMEOUT)
        if line != b"READY\n":
            raise AssertionError(f"readiness {line!r}; stderr: {cls.relay.stderr_text()!r}")

    def test_a_first_start_makes_the_token_and_no_list(self):
        token = read_bytes(os.path.join(self.dir, "browser-token.txt"))
        self.assertRegex(token, rb"\A[0-9a-f]{48}\Z")
        self.assertIsNone(self.domain_file())
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".tunnel-")], [])
        if not zel.WINE:
            self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "browser-token.txt")).st_mode),
                             0o600)

    def test_statuses_and_headers_on_the_wire(self):
        token = self.token()
        c = self.client()
        cases = [
            # method, origin, authorization, host, status
            ("GET", None, f"Bearer {token}", "localhost:18735", 403),
            ("GET", "https://example.com", f"Bearer {token}", HOST, 403),
            ("OPTIONS", EXT, None, HOST, 204),
            ("OPTIONS", None, None, HOST, 401),
            ("OPTIONS", None, f"Bearer {token}", HOST, 405),
            ("GET", EXT, None, HOST, 401),
            ("GET", None, f"bearer {token}", HOST, 401),
            ("GET", None, f"Bearer {token.upper()}", HOST, 401),
            ("HEAD", None, f"Bearer {token}", HOST, 405),
            ("get", None, f"Bearer {token}", HOST, 405),
            ("GET", EXT, f"Bearer {token}", HOST, 200),
        ]
        for method, origin, auth, host, status in cases:
            with self.subTest(method=method, origin=origin, auth=auth, host=host):
                r = c.request(method, origin=origin, auth=auth, host=host)
                self.assertEqual(r.status, status, r)
                echoed = origin == EXT
                self.assertEqual(r.header("Access-Control-Allow-Origin"), EXT if echoed else None)
                self.assertEqual(r.header("Vary"), "Origin" if echoed else None)
                self.assertEqual(r.header("Access-Control-Allow-Methods"),
                                 "GET, POST" if status == 204 else None)
                self.assertEqual(r.header("Access-Control-Allow-Headers"),
                                 "Authorization, Content-Type" if status == 204 else None)
                self.assertEqual(r.header("Cache-Control"),
                                 "no-store" if status in (200, 405) else None)
                if status == 200:
                    self.assertEqual(r.header("Content-Type"), "application/json")
                    self.assertTrue(r.body.endswith(b"\n"))
                    self.assertIsInstance(json.loads(r.body), list)
                elif method != "HEAD":
                    self.assertEqual(r.body, b"")

    def test_edits_are_stored_before_they_are_answered(self):
        token = self.token()
        c = self.client()
        steps = [
            ({"action": "remove", "domains": ["off.edit.test"]}, 200),
            ({"Action": "merge", "Domains": ["b.edit.test", "a.edit.test", "off.edit.test"]}, 200),
            ({"action": "add", "domains": ["a.edit.test", "c.edit.test"]}, 400),
            ({"action": "merge", "domains": ["d.edit.test", "Bad.edit.test"]}, 400),
        ]
        for body, status in steps:
            with self.subTest(body=body):
                before = self.domain_file()
                r = c.request("POST", token=token, body=body)
                self.assertEqual(r.status, status, r)
                stored = json.loads(self.domain_file())
                if status == 200:
                    listing = json.loads(r.body)
                    self.assertEqual(listing, sorted(k for k, v in stored.items() if v))
                    self.assertEqual(self.domain_file(),
                                     json.dumps(stored, sort_keys=True,
                                                separators=(",", ":")).encode())
                else:
                    self.assertEqual(self.domain_file(), before)
        stored = json.loads(self.domain_file())
        self.assertEqual({k: v for k, v in stored.items() if ".edit.test" in k},
                         {"a.edit.test": True, "b.edit.test": True, "off.edit.test": False})
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".tunnel-")], [])

    def test_body_bound_of_the_real_server(self):
        token = self.token()
        edit = json.dumps({"action": "add", "domains": ["bound.test"]}).encode()
        at_bound = edit + b" " * (BODY_LIMIT - len(edit))
        with Client(self.ns) as c:
            r = c.request("POST", token=token, body=at_bound + b" ")
            self.assertEqual(r.status, 400, r)
        with Client(self.ns) as c:
            self.assertNotIn("bound.test", json.loads(c.request("GET", token=token).body))
            r = c.request("POST", token=token, body=at_bound)
            self.assertEqual(r.status, 200, r)
            self.assertIn("bound.test", json.loads(r.body))

    def test_concurrent_editors_lose_nothing(self):
        token = self.token()
        errors = []

        def editor(n):
            try:
                with Client(self.ns, timeout=60) as c:
                    for i in range(10):
                        r = c.request("POST", token=token,
                                      body={"action": "add", "domains": [f"e{i}.w{n}.concurrent.test"]})
                        if r.status != 200:
                            errors.append(r)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=editor, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        with Client(self.ns) as c:
            listed = json.loads(c.request("GET", token=token).body)
        self.assertEqual(len([n for n in listed if n.endswith(".concurrent.test")]), 40)


# ------------------------------------------------------ several starts

class StartsAndFailures(RelayCase):
    """Relays started one after another on the same lab."""

    def setUp(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_later_start_keeps_token_and_list(self):
        relay = self.start()
        token = self.token()
        with Client(self.ns) as c:
            self.assertEqual(c.request("POST", token=token,
                                       body={"action": "add", "domains": ["kept.test"]}).status, 200)
        self.stop(relay)
        token_path = os.path.join(self.dir, "browser-token.txt")
        os.utime(token_path, (1_000_000_000, 1_000_000_000))

        relay = self.start()
        self.assertEqual(self.token(), token)
        self.assertEqual(os.stat(token_path).st_mtime, 1_000_000_000)
        with Client(self.ns) as c:
            r = c.request("GET", token=token)
        self.assertEqual((r.status, r.body), (200, b'["kept.test"]\n'))
        self.stop(relay)

    def test_a_store_that_fails_to_open_leaves_domains_out(self):
        cases = [
            ("browser-token.txt", b"0" * 48 + b"\n", "invalid browser pairing token"),
            ("browser-token.txt", b"0" * 47 + b"x", "invalid hexadecimal character 'x' at offset 47"),
            ("domains.json", b"null", "invalid domain list"),
            ("domains.json", b"", "domain list: "),
            ("domains.json", b'["a.test"]', "domain list: "),
        ]
        line = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Domain sync unavailable: (.+)$", re.M)
        for name, content, message in cases:
            with self.subTest(file=name, content=content):
                shutil.rmtree(self.dir, ignore_errors=True)
                os.makedirs(self.dir)
                with open(os.path.join(self.dir, name), "wb") as f:
                    f.write(content)
                relay = self.start()
                with Client(self.ns) as c:
                    r = c.request("GET", token="0" * 48)
                self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
                found = line.findall(relay.stderr_text())
                self.assertEqual(len(found), 1, relay.stderr_text())
                self.assertIn(message, found[0])
                self.assertEqual(read_bytes(os.path.join(self.dir, name)), content)
                self.stop(relay)


if __name__ == "__main__":
    unittest.main()
