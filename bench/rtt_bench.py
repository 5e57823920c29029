#!/usr/bin/env python3
"""The client side of bench/rtt_bench.sh, run inside the lab's client
namespace (the site command runs anywhere). Standard library only.

  rtt_bench.py site DIR HOST...     write the test page and its subresources
                                    into DIR (the first HOST serves the page)
  rtt_bench.py connect OPTIONS      fresh CONNECTs through each front in turn
  rtt_bench.py pages OPTIONS        page loads in a fresh Chromium per load
  rtt_bench.py report RAW           the table of a results file

Every sample is appended to the results file (--out) as one JSON object a
line, the failures included; "report" reads nothing else.
"""

import argparse
import base64
import json
import math
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

READY = b"ZEL-443 READY\n"


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())


def append(out, record):
    with open(out, "a") as f:
        f.write(json.dumps(record) + "\n")


def in_turn(names, round_no):
    """The names rotated by the round, so that no path always goes first."""
    k = round_no % len(names)
    return names[k:] + names[:k]


# ---------------------------------------------------------------- the site

def png(width, height, rng):
    """A valid RGB PNG of noise (it does not compress: its size is about
    width * height * 3 bytes)."""
    rows = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def filler(rng, size, line_start):
    """Comment lines of base64 noise, about SIZE bytes."""
    lines = []
    left = size
    while left > 0:
        text = base64.b64encode(rng.randbytes(57)).decode()
        lines.append(f"{line_start} {text}")
        left -= len(lines[-1]) + 1
    return "\n".join(lines) + "\n"


def cmd_site(args):
    """A page like a shop's front page: 4 style sheets and 6 scripts in the
    head and body, 18 images, 2 images that only the style sheets name (found
    once the CSS has arrived), spread over the given host names. 30
    subresources in all; HTTP/1.1 leaves the browser several connections per
    host."""
    rng = random.Random(20261218)
    root = args.dir
    hosts = args.hosts
    page_host, others = hosts[0], hosts[1:] or hosts[:1]
    os.makedirs(os.path.join(root, "r"), exist_ok=True)
    items = []  # (kind, host, path)

    def host_of(i):
        return others[i % len(others)]

    def write(name, data):
        with open(os.path.join(root, "r", name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return "/r/" + name

    for i in range(2):
        write(f"bg{i}.png", png(64, 48, rng))
    for i in range(4):
        size = rng.randint(6, 20) * 1024
        bg_host = host_of(i + 3)
        css = (f".b{i} {{ background: url(//{bg_host}/r/bg{i % 2}.png); min-height: 4px; }}\n"
               if i < 2 else f".c{i} {{ margin: {i}px; }}\n")
        comments = filler(rng, size, "/*").replace("\n", " */\n")
        items.append(("css", host_of(i), write(f"s{i}.css", css + comments)))
    for i in range(6):
        size = rng.randint(15, 60) * 1024
        js = "window.zelScripts = (window.zelScripts || 0) + 1;\n" + filler(rng, size, "//")
        items.append(("js", host_of(i + 1), write(f"j{i}.js", js)))
    for i in range(18):
        side = rng.randint(32, 96)
        items.append(("img", host_of(i + 2), write(f"i{i}.png", png(side, side, rng))))

    def url(host, path):
        return f"//{host}{path}"

    head = [f'<link rel="stylesheet" href="{url(h, p)}">' for k, h, p in items if k == "css"]
    scripts = [(h, p) for k, h, p in items if k == "js"]
    head += [f'<script src="{url(h, p)}"></script>' for h, p in scripts[:2]]
    body = ['<div class="b0">x</div><div class="b1">y</div>']
    body += [f'<img src="{url(h, p)}" width="64" height="64" alt="">' for k, h, p in items if k == "img"]
    body += [f'<script src="{url(h, p)}" async></script>' for h, p in scripts[2:4]]
    body += [f'<script src="{url(h, p)}"></script>' for h, p in scripts[4:]]
    text = ("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>zel bench page</title>\n"
            + "\n".join(head) + "\n</head><body>\n<h1>zel bench page</h1>\n"
            + "<p>" + filler(rng, 12 * 1024, "").replace("\n", " ") + "</p>\n"
            + "\n".join(body) + "\n</body></html>\n")
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write(text)
    total = sum(os.path.getsize(os.path.join(root, "r", n)) for n in os.listdir(os.path.join(root, "r")))
    # What a complete load fetches: the page, the items and the two images
    # that the style sheets name (scheme-relative).
    urls = [f"//{page_host}/"] + [url(h, p) for _, h, p in items]
    urls += [f"//{host_of(i + 3)}/r/bg{i}.png" for i in range(2)]
    print(json.dumps({"page_host": page_host, "subresources": len(urls) - 1,
                      "bytes": total + len(text), "hosts": hosts, "urls": urls}))


# ------------------------------------------------------------ the CONNECTs

def recv_until(s, done, what):
    buf = b""
    while not done(buf):
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError(f"{what}: stream ended after {buf[:200]!r}")
        buf += chunk
    return buf


def http_connect(front, target):
    """Opens a connection to the front and sends the CONNECT at once; returns
    when the answer head and the target's first line have both arrived."""
    req = f"CONNECT {target}:443 HTTP/1.1\r\nHost: {target}:443\r\n\r\n".encode()
    s = socket.create_connection(front, timeout=10)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(req)

        def done(buf):
            end = buf.find(b"\r\n\r\n")
            return end >= 0 and len(buf) >= end + 4 + len(READY)

        buf = recv_until(s, done, "CONNECT")
        end = buf.find(b"\r\n\r\n")
        status = buf[:buf.find(b"\r\n")]
        if not status.startswith(b"HTTP/1.1 200") and not status.startswith(b"HTTP/1.0 200"):
            raise RuntimeError(f"answer {status!r}")
        if buf[end + 4:end + 4 + len(READY)] != READY:
            raise RuntimeError(f"target's first bytes {buf[end + 4:end + 40]!r}")
    finally:
        s.close()


def socks_connect(front, target):
    """The SOCKS5 exchange as a browser makes it: the greeting, its answer,
    then CONNECT to target:443 by name; returns when the success reply and the
    target's first line have both arrived."""
    s = socket.create_connection(front, timeout=10)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"\x05\x01\x00")
        got = recv_until(s, lambda b: len(b) >= 2, "SOCKS greeting")
        if got[:2] != b"\x05\x00":
            raise RuntimeError(f"greeting answer {got!r}")
        name = target.encode()
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + (443).to_bytes(2, "big"))

        def reply_len(buf):
            if len(buf) < 5:
                return None
            atyp = buf[3]
            return {1: 10, 4: 22}.get(atyp, 7 + buf[4])

        def done(buf):
            n = reply_len(buf)
            return n is not None and len(buf) >= n + len(READY)

        buf = recv_until(s, done, "SOCKS CONNECT")
        if buf[:2] != b"\x05\x00":
            raise RuntimeError(f"SOCKS reply {buf[:10]!r}")
        n = reply_len(buf)
        if buf[n:n + len(READY)] != READY:
            raise RuntimeError(f"target's first bytes {buf[n:n + 40]!r}")
    finally:
        s.close()


def parse_fronts(entries):
    fronts = {}
    for entry in entries:
        name, rest = entry.split("=", 1)
        kind, host, port = rest.split(":")
        fronts[name] = (kind, (host, int(port)))
    return fronts


def cmd_connect(args):
    fronts = parse_fronts(args.front)
    names = list(fronts)

    def one(name):
        kind, front = fronts[name]
        t0 = time.perf_counter()
        (socks_connect if kind == "socks" else http_connect)(front, args.target)
        return (time.perf_counter() - t0) * 1000

    # One connection per front first, not counted: the first connection of a
    # freshly started process pays for its own start.
    for name in names:
        try:
            one(name)
        except Exception as e:  # noqa: BLE001 - reported, and counted below
            print(f"warm-up {name}: {e}", file=sys.stderr)
    time.sleep(args.pace)
    due = time.perf_counter()
    for r in range(args.count):
        for name in in_turn(names, r):
            wait = due - time.perf_counter()
            if wait > 0:
                time.sleep(wait)
            due = max(due, time.perf_counter()) + args.pace
            rec = {"figure": "connect", "path": name, "round": r, "at": now_iso()}
            try:
                rec["ms"] = round(one(name), 3)
            except Exception as e:  # noqa: BLE001 - a failure is a result too
                rec["error"] = str(e)
            append(args.out, rec)
        if args.verbose:
            print(f"connect round {r + 1}/{args.count} done", file=sys.stderr)


# --------------------------------------------------- the browser (DevTools)

class WebSocket:
    """The client side of RFC 6455, just enough for DevTools: text frames,
    masked, no extensions."""

    def __init__(self, url, timeout):
        assert url.startswith("ws://")
        hostport, path = url[5:].split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("DevTools closed during the handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"DevTools handshake: {head[:200]!r}")

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + masked)

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("DevTools connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            if b1 & 0x80:
                mask = self._take(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._take(n)))
            else:
                payload = self._take(n)
            op = b0 & 0x0F
            if op == 8:
                raise EOFError("DevTools sent close")
            if op in (9, 10):  # ping, pong: not sent by DevTools in practice
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class DevTools:
    def __init__(self, url, timeout):
        self.ws = WebSocket(url, timeout)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, method, deadline):
        while True:
            for i, ev in enumerate(self.events):
                if ev["method"] == method:
                    return self.events.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {method}")
            self.ws.sock.settimeout(left)
            self.events.append(json.loads(self.ws.recv()))


CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-extensions",
    "--disable-default-apps", "--mute-audio", "--ignore-certificate-errors",
    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
]

TIMING_JS = """(() => {
  const n = performance.getEntriesByType('navigation')[0];
  if (!n || !n.loadEventEnd) return null;
  const res = performance.getEntriesByType('resource');
  return {load: n.loadEventEnd - n.startTime,
          dcl: n.domContentLoadedEventEnd - n.startTime,
          ttfb: n.responseStart - n.startTime,
          resources: res.length,
          scripts: window.zelScripts || 0};
})()"""


def one_load(chromium, proxy, url, log, timeout):
    """Starts a fresh Chromium with a fresh profile, loads URL through PROXY
    and returns the page's own timing and what the browser saw on the
    network; the browser is gone and its profile removed on return."""
    profile = tempfile.mkdtemp(prefix="zel-rtt-chromium.")
    proc = subprocess.Popen(
        [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", f"--proxy-server={proxy}", "about:blank"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    dt = None
    try:
        deadline = time.monotonic() + timeout
        port_file = os.path.join(profile, "DevToolsActivePort")
        while not (os.path.exists(port_file) and len(open(port_file).read().split()) >= 2):
            if proc.poll() is not None:
                raise RuntimeError(f"chromium ended with {proc.returncode}")
            if time.monotonic() > deadline:
                raise TimeoutError("chromium's DevTools port")
            time.sleep(0.05)
        port = int(open(port_file).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            targets = json.load(r)
        page = next(t for t in targets if t.get("type") == "page")
        dt = DevTools(page["webSocketDebuggerUrl"], timeout)
        dt.call("Network.enable")
        dt.call("Page.enable")
        dt.call("Page.navigate", url=url)
        dt.wait_event("Page.loadEventFired", deadline)
        # loadEventEnd is set once the load event's handlers have run.
        while True:
            timing = dt.call("Runtime.evaluate", expression=TIMING_JS, returnByValue=True)["result"].get("value")
            if timing:
                break
            if time.monotonic() > deadline:
                raise TimeoutError("loadEventEnd")
            time.sleep(0.01)
        conns = set()
        reused = 0
        fetched = set()
        failed = []
        for ev in dt.events:
            if ev["method"] == "Network.responseReceived":
                resp = ev["params"]["response"]
                conns.add(resp.get("connectionId"))
                reused += bool(resp.get("connectionReused"))
                if resp.get("status") == 200:
                    fetched.add(resp["url"].split(":", 1)[1])
                else:
                    failed.append(f"{resp.get('url')} {resp.get('status')}")
            elif ev["method"] == "Network.loadingFailed":
                failed.append(ev["params"].get("errorText"))
        timing.update(fetched=fetched, connections=len(conns), reused=reused, failed=failed)
        try:
            dt.call("Browser.close")
        except (OSError, EOFError, RuntimeError):
            pass
        return timing
    finally:
        if dt:
            dt.ws.close()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        else:
            # Helpers (the zygote, renderers) of the ended browser.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(profile, ignore_errors=True)


def cmd_pages(args):
    proxies = dict(entry.split("=", 1) for entry in args.proxy)
    with open(args.site) as f:
        site = json.load(f)
    expected = set(site["urls"])
    names = list(proxies)
    log = open(args.chromium_log, "ab")
    for scheme in args.schemes.split(","):
        url = f"{scheme}://{args.host}/"
        # One load per path first, not counted (as for the CONNECTs).
        for name in names:
            try:
                one_load(args.chromium, proxies[name], url, log, args.timeout)
            except Exception as e:  # noqa: BLE001
                print(f"warm-up {scheme} {name}: {e}", file=sys.stderr)
        for r in range(args.loads):
            for name in in_turn(names, r):
                rec = {"figure": "page", "scheme": scheme, "path": name, "round": r, "at": now_iso()}
                try:
                    t = one_load(args.chromium, proxies[name], url, log, args.timeout)
                    # A resource of another host is opaque to the page (its
                    # status reads 0): the statuses come from DevTools.
                    problems = [f"failed: {x}" for x in t["failed"]]
                    missing = sorted(expected - t.pop("fetched"))
                    if missing:
                        problems.append(f"not fetched: {' '.join(missing)}")
                    if problems:
                        rec["error"] = "; ".join(problems)[:500]
                    rec.update({"ms": round(t["load"], 1), "dcl_ms": round(t["dcl"], 1),
                                "ttfb_ms": round(t["ttfb"], 1), "resources": t["resources"],
                                "connections": t["connections"], "reused": t["reused"]})
                except Exception as e:  # noqa: BLE001
                    rec["error"] = f"{type(e).__name__}: {e}"
                append(args.out, rec)
                if args.verbose:
                    shown = f"{rec['ms']} ms, {rec.get('connections')} connections" if "ms" in rec else rec["error"]
                    print(f"page {scheme} round {r + 1}/{args.loads} {name}: {shown}", file=sys.stderr)
                time.sleep(args.gap)


# ------------------------------------------------------------- the report

def p90(xs):
    s = sorted(xs)
    return s[max(0, math.ceil(0.9 * len(s)) - 1)]


def fmt(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def ratio(a, b):
    return None if a is None or not b else a / b


def cmd_report(args):
    meta, samples = {}, []
    with open(args.raw) as f:
        for line in f:
            rec = json.loads(line)
            if rec.get("figure") == "meta":
                meta.update(rec)
            else:
                samples.append(rec)
    out = []
    say = out.append
    say(f"binary: {meta.get('binary', '?')}")
    say(f"link: RTT {meta.get('rtt', '?')} ms set; ping median {meta.get('ping_ms', '?')} ms;"
        f" load average {meta.get('load_before', '?')} before, {meta.get('load_after', '?')} after")

    def stats(rows):
        ok = [r["ms"] for r in rows if "error" not in r]
        bad = sum(1 for r in rows if "error" in r)
        if not ok:
            return {"n": 0, "fail": bad, "median": None, "p90": None, "min": None, "max": None}
        return {"n": len(ok), "fail": bad, "median": statistics.median(ok), "p90": p90(ok),
                "min": min(ok), "max": max(ok)}

    conn = [r for r in samples if r["figure"] == "connect"]
    if conn:
        paths = list(dict.fromkeys(r["path"] for r in conn))
        st = {p: stats([r for r in conn if r["path"] == p]) for p in paths}
        say("")
        say(f"Fresh CONNECT to {meta.get('target', '?')}:443, until the 200 (SOCKS: the success reply)"
            f" and the target's first bytes; {meta.get('connects', '?')} per path, one every"
            f" {meta.get('pace', '?')} s, the paths taking turns (ms):")
        say(f"  {'path':<12} {'n':>4} {'fail':>5} {'median':>8} {'p90':>8} {'min':>8} {'max':>8}")
        for p in paths:
            s = st[p]
            say(f"  {p:<12} {s['n']:>4} {s['fail']:>5} {fmt(s['median']):>8} {fmt(s['p90']):>8}"
                f" {fmt(s['min']):>8} {fmt(s['max']):>8}")
        for a, b in (("relay", "squid"), ("relay", "haproxy"), ("socks", "squid"), ("socks", "haproxy")):
            if a in st and b in st:
                say(f"  {a}/{b}: median {fmt(ratio(st[a]['median'], st[b]['median']), 3)},"
                    f" p90 {fmt(ratio(st[a]['p90'], st[b]['p90']), 3)}")
        for p in paths:
            first = next((r for r in conn if r["path"] == p and "error" in r), None)
            if first:
                say(f"  {p}: {st[p]['fail']} failed; the first: {first['error'][:200]}")

    pages = [r for r in samples if r["figure"] == "page"]
    if pages:
        schemes = list(dict.fromkeys(r["scheme"] for r in pages))
        paths = list(dict.fromkeys(r["path"] for r in pages))
        say("")
        say(f"Page load in Chromium (loadEventEnd - startTime), {meta.get('subresources', '?')} subresources"
            f" on {meta.get('hosts', '?')} hosts, a fresh browser and profile per load, the paths taking"
            f" turns (ms; conns: the browser's connections per load, median):")
        say(f"  {'scheme':<6} {'path':<10} {'n':>4} {'fail':>5} {'median':>8} {'p90':>8} {'min':>8}"
            f" {'max':>8} {'conns':>6}")
        st = {}
        for sc in schemes:
            for p in paths:
                rows = [r for r in pages if r["scheme"] == sc and r["path"] == p]
                s = st[sc, p] = stats(rows)
                cs = [r["connections"] for r in rows if "error" not in r]
                say(f"  {sc:<6} {p:<10} {s['n']:>4} {s['fail']:>5} {fmt(s['median']):>8} {fmt(s['p90']):>8}"
                    f" {fmt(s['min']):>8} {fmt(s['max']):>8} {fmt(statistics.median(cs) if cs else None, 0):>6}")
        for sc in schemes:
            parts = []
            for a, b in (("relay", "squid"), ("relay", "haproxy")):
                if (sc, a) in st and (sc, b) in st:
                    parts.append(f"{a}/{b} {fmt(ratio(st[sc, a]['median'], st[sc, b]['median']), 3)}")
            say(f"  {sc}: median " + ", ".join(parts))
        errors = [r for r in pages if "error" in r]
        for r in errors[:5]:
            say(f"  failed: {r['scheme']} {r['path']} round {r['round']}: {r['error'][:200]}")
    text = "\n".join(out)
    print(text)
    if args.text:
        with open(args.text, "w") as f:
            f.write(text + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("site")
    s.add_argument("dir")
    s.add_argument("hosts", nargs="+")
    c = sub.add_parser("connect")
    c.add_argument("--front", action="append", required=True,
                   help="NAME=http:HOST:PORT or NAME=socks:HOST:PORT, in the order of the turns")
    c.add_argument("--target", default="target.test")
    c.add_argument("--count", type=int, default=20)
    c.add_argument("--pace", type=float, default=0.3)
    c.add_argument("--out", required=True)
    c.add_argument("--verbose", action="store_true")
    p = sub.add_parser("pages")
    p.add_argument("--proxy", action="append", required=True, help="NAME=URL of the proxy")
    p.add_argument("--host", required=True)
    p.add_argument("--site", required=True, help="what the site command printed")
    p.add_argument("--schemes", default="http,https")
    p.add_argument("--loads", type=int, default=10)
    p.add_argument("--chromium", default="/usr/bin/chromium")
    p.add_argument("--chromium-log", required=True)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--gap", type=float, default=0.3)
    p.add_argument("--out", required=True)
    p.add_argument("--verbose", action="store_true")
    r = sub.add_parser("report")
    r.add_argument("raw")
    r.add_argument("--text")
    args = ap.parse_args()
    {"site": cmd_site, "connect": cmd_connect, "pages": cmd_pages, "report": cmd_report}[args.cmd](args)


if __name__ == "__main__":
    main()
