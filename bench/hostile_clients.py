#!/usr/bin/env python3
"""Hostile clients against relay mode, in the lab, run by hand as root:

  bench/hostile_clients.py [--only NAME ...] [--slow 500] [--seconds 20] BIN

BIN is the relay binary; an .exe runs under Wine (in the lab's own prefix).
The relay runs from a copy beside an "extension" folder, so that the version
request answers 200, in a lab with Squid and its targets. Scenarios:

  slowloris  SLOW clients on the control port send a request header one byte
             a second and connect again whenever the relay closes them. A
             normal client meanwhile asks "/health?extension-version=1" on a
             new connection every 100 ms; its median must stay under 100 ms.
  socks-slow 64 + 16 clients on the SOCKS port dribble their handshake one
             byte a second and never finish it. They hold every slot; each
             admitted one must be closed within the 15 s handshake bound (plus
             slack), and a normal CONNECT is served afterwards.
  flood      ten times the slot count of idle connections on the relay port
             (1280) and on the SOCKS port (640), all at once. No more than the
             slots stay open, the relay keeps running, and once they are gone
             both ports serve a normal client again.
  chunked    POST /domains with the valid token and a chunked body that is
             an endless chunk extension, then one that is an endless trailer.
             How much the relay reads before it answers is bounded; the
             store's lock is free again right after (a listing answers 200).

Before and after each scenario the relay's open descriptors and resident
memory are printed (for the exe: the Windows process and its wineserver).
Prints one line per figure; exits 1 when a scenario missed its bound.
"""

import argparse
import ctypes
import os
import selectors
import shutil
import socket
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from bench_binary import configure  # noqa: E402

HOST = "127.0.0.1:18735"
RELAY_SLOTS, SOCKS_SLOTS = 128, 64
HANDSHAKE_BOUND = 15.0
SOCKS_REQUEST = b"\x05\x01\x00" + b"\x05\x01\x00\x03\x0btarget.test\x01\xbb"


def enter_namespace(ns):
    """Moves this thread, and every thread and socket made after, into `ns`."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
    finally:
        os.close(fd)


def connect(port, timeout=5.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def recv_exact_or_eof(sock, want, timeout):
    sock.settimeout(timeout)
    data = b""
    while len(data) < want:
        chunk = sock.recv(want - len(data))
        if not chunk:
            break
        data += chunk
    return data


# ------------------------------------------------------------ measurements

class Process:
    """The relay's descriptors and memory: the process that the harness
    started (under Wine, the exe's own process) and, under Wine, the lab's
    wineserver, which holds a descriptor for every socket of the exe."""

    def __init__(self, zel, relay, lab):
        self.zel = zel
        self.pid = relay.proc.pid
        self.server = zel.wineserver_pid(lab)

    def rss_mib(self):
        return (self.zel.resident_kib(self.pid) or 0) / 1024

    def peak_mib(self):
        """The highest resident size so far (memory freed again included)."""
        return (self.zel.resident_kib(self.pid, "VmHWM:") or 0) / 1024

    def sample(self):
        fds = self.zel.fd_count(self.pid)
        if fds is None:
            return "process not found"
        out = f"fds {fds} rss {self.rss_mib():.1f} MiB"
        if self.server:
            out += f"; wineserver fds {self.zel.fd_count(self.server)}"
        return out


def recv_to_end(s, timeout):
    """Every byte until the peer ends its stream."""
    data = b""
    s.settimeout(timeout)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk

def http_get(path, timeout=10.0, token=None):
    """One request on a new connection: (status, body, seconds)."""
    began = time.monotonic()
    with connect(18735, timeout) as s:
        head = f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
        if token:
            head += f"Authorization: Bearer {token}\r\n"
        s.sendall((head + "\r\n").encode())
        data = recv_to_end(s, timeout)
    took = time.monotonic() - began
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data.partition(b"\r\n\r\n")[2], took


def socks_served(timeout=10.0):
    """A normal SOCKS client: handshake, CONNECT target.test:443, banner."""
    try:
        with connect(18736, timeout) as s:
            s.sendall(SOCKS_REQUEST)
            reply = recv_exact_or_eof(s, 2 + 10, timeout)
            if reply[:4] != b"\x05\x00\x05\x00":
                return False
            return recv_exact_or_eof(s, 14, timeout) == b"ZEL-443 READY\n"
    except OSError:
        return False


def relay_served(timeout=10.0):
    """A normal proxy client on the relay port: GET http://target.test/."""
    try:
        with connect(18734, timeout) as s:
            s.sendall(b"GET http://target.test/ HTTP/1.1\r\nHost: target.test\r\nConnection: close\r\n\r\n")
            data = recv_to_end(s, timeout)
            return data.startswith(b"HTTP/1.1 200") and b"zel lab target index" in data
    except OSError:
        return False


# --------------------------------------------------------------- scenarios

def slowloris(args, report):
    request = f"GET /health HTTP/1.1\r\nHost: {HOST}\r\nX-Slow: {'a' * 64}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    state = {}
    closures = 0

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 18735))
        state[s] = 0
        sel.register(s, selectors.EVENT_READ)

    for _ in range(args.slow):
        open_one()
    rtts, statuses = [], {}
    end = time.monotonic() + args.seconds
    next_byte = time.monotonic() + 1.0
    next_probe = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_probe:
            try:
                status, _, took = http_get("/health?extension-version=1", timeout=5)
                rtts.append(took)
                statuses[status] = statuses.get(status, 0) + 1
            except OSError as e:
                statuses[repr(e)] = statuses.get(repr(e), 0) + 1
            next_probe = time.monotonic() + 0.1
        if now >= next_byte:
            for s in list(state):
                try:
                    s.send(request[state[s] % len(request):][:1])
                    state[s] += 1
                except OSError:
                    pass  # noticed as a close below
            next_byte += 1.0
        for key, _ in sel.select(timeout=0.02):
            s = key.fileobj
            try:
                gone = not s.recv(4096)
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                sel.unregister(s)
                s.close()
                del state[s]
                closures += 1
                open_one()
    for s in list(state):
        sel.unregister(s)
        s.close()
    median = statistics.median(rtts) * 1000 if rtts else float("inf")
    ok = median < 100
    report(f"slowloris: {args.slow} slow clients for {args.seconds:.0f} s, {closures} closed by the relay "
           f"and reconnected; normal /health?extension-version=1: n={len(rtts)} median {median:.1f} ms "
           f"p95 {sorted(rtts)[int(0.95 * len(rtts))] * 1000 if rtts else float('nan'):.1f} ms "
           f"max {max(rtts) * 1000 if rtts else float('nan'):.1f} ms, statuses {statuses} "
           f"-> {'ok' if ok else 'MISSED (median >= 100 ms)'}")
    return ok


def socks_slow(args, report):
    count = SOCKS_SLOTS + 16
    socks, opened = [], {}
    for _ in range(count):
        s = connect(18736)
        s.setblocking(False)
        socks.append(s)
        opened[s] = time.monotonic()
    closed_at = {}
    sent = {s: 0 for s in socks}
    began = time.monotonic()
    refused_normal = 0
    last_byte = 0.0
    normal_checked = False
    while len(closed_at) < count and time.monotonic() - began < HANDSHAKE_BOUND + 25:
        now = time.monotonic()
        if now - last_byte >= 1.0:
            last_byte = now
            for s in socks:
                # Never the last byte: the handshake stays unfinished.
                if s in closed_at or sent[s] >= len(SOCKS_REQUEST) - 1:
                    continue
                try:
                    s.send(SOCKS_REQUEST[sent[s]:sent[s] + 1])
                    sent[s] += 1
                except OSError:
                    closed_at[s] = time.monotonic() - opened[s]
        if not normal_checked and now - began > 3:
            # All slots are held now: a normal client is closed at once.
            normal_checked = True
            refused_normal = 0 if socks_served(timeout=3) else 1
        for s in socks:
            if s in closed_at:
                continue
            try:
                if not s.recv(4096):
                    closed_at[s] = time.monotonic() - opened[s]
            except BlockingIOError:
                pass
            except OSError:
                closed_at[s] = time.monotonic() - opened[s]
        time.sleep(0.05)
    for s in socks:
        s.close()
    admitted = sorted(t for t in closed_at.values() if t > 1.0)
    turned_away = sum(1 for t in closed_at.values() if t <= 1.0)
    still_open = count - len(closed_at)
    served = socks_served()
    longest = admitted[-1] if admitted else float("nan")
    ok = still_open == 0 and (not admitted or longest <= HANDSHAKE_BOUND + 1.5) and served
    report(f"socks-slow: {count} dribbling clients: {len(admitted)} admitted, {turned_away} closed at once, "
           f"{still_open} still open after {HANDSHAKE_BOUND + 25:.0f} s; admitted ones closed after "
           f"{admitted[0] if admitted else float('nan'):.1f}..{longest:.1f} s; a normal client while full: "
           f"{'turned away' if refused_normal else 'served'}; afterwards: {'served' if served else 'NOT served'} "
           f"-> {'ok' if ok else 'MISSED'}")
    return ok


def flood(args, report):
    ok = True
    for name, port, slots, served in (("relay", 18734, RELAY_SLOTS, relay_served),
                                      ("socks", 18736, SOCKS_SLOTS, socks_served)):
        socks, failed = [], 0
        began = time.monotonic()
        for _ in range(10 * slots):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.setblocking(False)
                socks.append(s)
            except OSError:
                failed += 1
        time.sleep(2.0)
        open_now = 0
        for s in socks:
            try:
                if s.recv(1) == b"":
                    continue
                open_now += 1  # a byte: the upstream's answer, still open
            except BlockingIOError:
                open_now += 1
            except OSError:
                pass
        took = time.monotonic() - began
        for s in socks:
            s.close()
        # How long until a normal client is served again.
        closed = time.monotonic()
        again = False
        while not again and time.monotonic() - closed < 60:
            again = served()
        recovered = time.monotonic() - closed
        this_ok = open_now <= slots and again
        ok &= this_ok
        report(f"flood {name}: {10 * slots} connections in {took:.1f} s ({failed} failed to connect), "
               f"{open_now} held open (slots {slots}); after closing them a normal client is "
               f"{f'served after {recovered:.1f} s' if again else 'NOT served within 60 s'} "
               f"-> {'ok' if this_ok else 'MISSED'}")
    return ok


def chunked(args, report, token, proc):
    ok = True
    cases = (("endless chunk extension", b"5;ext="),
             ("endless trailer", b"5\r\nhello\r\n0\r\nX-Trailer: "))
    for name, prefix in cases:
        head = (f"POST /domains HTTP/1.1\r\nHost: {HOST}\r\nAuthorization: Bearer {token}\r\n"
                f"Transfer-Encoding: chunked\r\n\r\n").encode()
        rss_before, peak_before = proc.rss_mib(), proc.peak_mib()
        s = connect(18735)
        s.sendall(head + prefix)
        filler = b"a" * 65536
        sent, answer = 0, b""
        began = time.monotonic()
        s.setblocking(False)
        while time.monotonic() - began < 10 and not answer:
            try:
                sent += s.send(filler)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
            try:
                answer = s.recv(4096)
                if not answer:
                    answer = b"(closed)"
            except BlockingIOError:
                pass
            except OSError:
                answer = b"(reset)"
                break
        took = time.monotonic() - began
        s.close()
        status, body, listing_took = http_get("/domains", token=token)
        grew, peak = proc.rss_mib() - rss_before, proc.peak_mib() - peak_before
        # Most of what was sent never left the socket buffers: the relay's
        # growth, and its peak, show what it read and kept.
        bounded = took < 1.0 and peak < 16 and answer.startswith(b"HTTP/1.1 400")
        this_ok = bounded and status == 200
        ok &= this_ok
        first_line = answer.split(b"\r\n")[0].decode(errors="replace")
        report(f"chunked, {name}: answered {first_line!r} after "
               f"{sent / 1024:.0f} KiB sent in {took:.2f} s, relay memory {grew:+.1f} MiB (peak {peak:+.1f} MiB); then a listing: "
               f"{status} in {listing_took * 1000:.1f} ms -> {'ok' if this_ok else 'MISSED'}")
    return ok


SCENARIOS = ("slowloris", "socks-slow", "flood", "chunked")


def main():
    if os.geteuid() != 0:
        raise SystemExit("run as root: the lab needs network namespaces")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--only", action="append", choices=SCENARIOS)
    p.add_argument("--slow", type=int, default=500, help="slow control clients")
    p.add_argument("--seconds", type=float, default=20.0, help="length of the slowloris run")
    p.add_argument("binary")
    args = p.parse_args()
    configure(args.binary)
    import zel
    from test_control import config_env, read_token
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    lines = []

    def report(line):
        print(line, flush=True)
        lines.append(line)

    results = {}
    with zel.Lab() as lab:
        app = os.path.join(lab.tmp, "app")
        os.makedirs(os.path.join(app, "extension"))
        with open(os.path.join(app, "extension", "manifest.json"), "w") as f:
            f.write('{"version": "1.2.3"}')
        exe = os.path.join(app, os.path.basename(zel.BIN))
        shutil.copy2(zel.BIN, exe)
        relay = zel.start_relay(lab, config_env(lab), binary=exe)
        line = relay.readiness(60 if zel.WINE else 15)
        if line != b"READY\n":
            raise SystemExit(f"relay not ready: {line!r}; stderr: {relay.stderr_text()!r}")
        token = read_token(lab)
        proc = Process(zel, relay, lab)
        enter_namespace(lab.client_ns)
        report(f"binary {args.binary} ({'exe under Wine' if zel.WINE else 'Linux build'}); relay at start: "
               f"{proc.sample()}")
        for name in args.only or SCENARIOS:
            before = proc.sample()
            if name == "chunked":
                results[name] = chunked(args, report, token, proc)
            else:
                results[name] = {"slowloris": slowloris, "socks-slow": socks_slow, "flood": flood}[name](args, report)
            time.sleep(1.0)
            report(f"  {name}: relay before {before}; after {proc.sample()}; "
                   f"{'running' if relay.alive() else 'EXITED'}")
            results[name] &= relay.alive()
        relay.kill()
    missed = [n for n, good in results.items() if not good]
    print("missed:", ", ".join(missed) if missed else "none")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
