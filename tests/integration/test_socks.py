"""The SOCKS5 gateway on 127.0.0.1:18736, run inside a lab as part of relay
mode: the greeting and request rules, the HTTP CONNECT to the upstream proxy
(real Squid, and a scripted proxy for the answers Squid never gives), the
bytes around the success reply, admission of 64 connections, and the
handshake's time bounds.

Each class shares one lab and starts one relay (the exe under Wine cannot
bind a port again while a connection that it closed first is in TIME_WAIT).
"""

import os
import socket
import subprocess
import threading
import time
import unittest

import zel
from zel import (BANNER_443, SOCKS_PORT, FakeUpstream, Lab, recv_all,
                 recv_until, start_relay)

START_TIMEOUT = 60 if zel.WINE else 15

NO_AUTH = b"\x05\x00"
NO_ACCEPTABLE = b"\x05\xff"


def setUpModule():
    zel.require_lab()


def reply(code):
    """The fixed 10-byte reply record."""
    return bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0])


def name_request(name, port=443, cmd=1):
    name = name.encode() if isinstance(name, str) else name
    return bytes([5, cmd, 0, 3, len(name)]) + name + port.to_bytes(2, "big")


def ipv4_request(addr, port=443):
    return bytes([5, 1, 0, 1]) + socket.inet_aton(addr) + port.to_bytes(2, "big")


def ipv6_request(addr, port=443):
    return (bytes([5, 1, 0, 4]) + socket.inet_pton(socket.AF_INET6, addr)
            + port.to_bytes(2, "big"))


def connect_head(target):
    return f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode()


def recv_exact(sock, n, timeout=10.0):
    deadline = time.monotonic() + timeout
    data = bytearray()
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"{len(data)} of {n} bytes within {timeout} s: {bytes(data)!r}")
        sock.settimeout(left)
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"end of stream after {bytes(data)!r}, {n} bytes wanted")
        data += chunk
    return bytes(data)


def head_of_size(size, status=b"200 Connection established"):
    start = b"HTTP/1.1 " + status + b"\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"p" * (size - len(start) - len(end)) + end


class LabCase(zel.LabCase):
    squid = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = start_relay(cls.lab)
        cls.addClassCleanup(cls.relay.kill)

    def setUp(self):
        line = self.relay.readiness(START_TIMEOUT)
        self.assertIn(line, (b"READY\n", b"READY_NO_HEALTH\n"),
                      f"stderr: {self.relay.stderr_text()!r}")
        self.assertTrue(zel.port_open(self.lab.client_ns, "127.0.0.1", SOCKS_PORT),
                        f"SOCKS port closed; stderr: {self.relay.stderr_text()!r}")
        self.waitForFreeSlot()

    def waitForFreeSlot(self, timeout=15.0):
        """Waits until a new connection is admitted: the slots of the
        previous test's connections come back only once the relay has seen
        them end, which under Wine takes a moment."""
        self.admitted(timeout).close()

    def admitted(self, timeout=15.0):
        """A connection that got its method selection, trying again while
        the relay still closes new ones at once (every slot taken)."""
        deadline = time.monotonic() + timeout
        while True:
            sock = self.lab.connect_relay(SOCKS_PORT)
            sock.sendall(b"\x05\x01\x00")
            try:
                if recv_exact(sock, 2, timeout=2) == NO_AUTH:
                    return sock
            except (EOFError, OSError, TimeoutError):
                pass
            sock.close()
            self.assertLess(time.monotonic(), deadline, "no slot came back")
            time.sleep(0.2)

    def socks(self, timeout=10.0):
        sock = self.lab.connect_relay(SOCKS_PORT, timeout=timeout)
        self.addCleanup(sock.close)
        return sock

    def open_request(self, request, extra=b""):
        """Greeting and request sent at once, without waiting for the method
        selection; returns the socket after the 05 00 answer."""
        sock = self.socks()
        sock.sendall(b"\x05\x01\x00" + request + extra)
        self.assertEqual(recv_exact(sock, 2), NO_AUTH)
        return sock

    def assertClosedAfter(self, sock, expected):
        data, how = recv_all(sock, timeout=10)
        self.assertEqual(data, expected)
        self.assertEqual(how, "eof")


class ThroughSquid(LabCase):
    """Real clients, the real upstream proxy, the lab's service on 443 (a
    banner line, then an echo)."""
    squid = True

    def test_curl_with_remote_name_resolution(self):
        # curl's telnet client speaks raw bytes: the banner comes back, then
        # the echo of what it sent.
        sent = b"hello through socks\n"
        with subprocess.Popen(
                ["ip", "netns", "exec", self.lab.client_ns, "curl", "-sS", "-N",
                 "-m", "30", "--socks5-hostname", f"127.0.0.1:{SOCKS_PORT}",
                 "telnet://target.test:443"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE) as proc:
            out = bytearray()

            def read():
                for chunk in iter(lambda: proc.stdout.read1(4096), b""):
                    out.extend(chunk)

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            proc.stdin.write(sent)
            proc.stdin.flush()
            start = time.monotonic()
            while (BANNER_443 + sent not in out and proc.poll() is None
                   and time.monotonic() - start < 30):
                time.sleep(0.05)
            waited = time.monotonic() - start
            status = proc.poll()
            proc.kill()
            proc.wait()
            reader.join(5)
            err = proc.stderr.read()
        self.assertEqual(bytes(out), BANNER_443 + sent,
                         f"after {waited:.1f} s curl's status {status}, stderr {err!r}")

    def test_targets_by_name_and_address(self):
        for what, request in (("name", name_request("Target.TEST")),
                              ("IPv4", ipv4_request(zel.TARGET_ADDR))):
            with self.subTest(what):
                # Bytes sent behind the request, before the reply, go first.
                sock = self.open_request(request, extra=b"early\n")
                self.assertEqual(recv_exact(sock, 10), reply(0))
                self.assertEqual(recv_until(sock, b"early\n"), BANNER_443 + b"early\n")
                sock.sendall(b"later\n")
                self.assertEqual(recv_until(sock, b"\n"), b"later\n")
                sock.shutdown(socket.SHUT_WR)
                self.assertClosedAfter(sock, b"")

    def test_squid_refusal_is_code_2(self):
        # Nothing listens there: Squid answers with an error status.
        sock = self.open_request(ipv4_request("127.0.0.1"))
        self.assertClosedAfter(sock, reply(2))


class Handshake(LabCase):
    """Greeting and request rules, seen from the client and from a scripted
    upstream proxy that records what the gateway asks it for."""

    def setUp(self):
        super().setUp()
        self.asked = []

        def record_and_refuse(sock):
            try:
                self.asked.append(recv_until(sock, b"\r\n\r\n"))
                sock.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
            except OSError:
                pass
            finally:
                sock.close()

        self.upstream = FakeUpstream(self.lab, record_and_refuse)
        self.addCleanup(self.upstream.close)

    def test_greetings(self):
        cases = [
            ("no methods", b"\x05\x00", NO_ACCEPTABLE),
            ("only user/password", b"\x05\x01\x02", NO_ACCEPTABLE),
            ("first byte 4", b"\x04\x01", b""),
            ("greeting cut short", b"\x05", b""),
            ("methods cut short", b"\x05\x03\x00", b""),
        ]
        for what, greeting, answer in cases:
            with self.subTest(what):
                sock = self.socks()
                sock.sendall(greeting)
                sock.shutdown(socket.SHUT_WR)
                self.assertClosedAfter(sock, answer)
        with self.subTest("no authentication offered second"):
            sock = self.socks()
            sock.sendall(b"\x05\x02\x02\x00")
            self.assertEqual(recv_exact(sock, 2), NO_AUTH)
        self.assertEqual(self.upstream.count(), 0)

    def test_refused_requests(self):
        # Each request is sent exactly as far as the gateway reads it.
        cases = [
            ("VER 4", bytes([4, 1, 0, 1]), 1),
            ("RSV 1", bytes([5, 1, 1, 1]), 1),
            ("CMD 2", bytes([5, 2, 0, 1]), 7),
            ("CMD 3", bytes([5, 3, 0, 1]), 7),
            ("ATYP 2", bytes([5, 1, 0, 2]), 8),
            ("port 80 with an invalid name", name_request("-bad-", 80), 2),
            ("port 80 with IPv4", ipv4_request("127.0.0.1", 80), 2),
            ("single label", name_request("localhost"), 8),
            ("trailing line feed", name_request("example.com\n"), 8),
            ("254 bytes", name_request(("a" * 63 + ".") * 3 + "b" * 62), 8),
            ("other letter above 0x7F", name_request("ex\u00e4mple.com".encode()), 8),
        ]
        for what, request, code in cases:
            with self.subTest(what):
                sock = self.open_request(request)
                self.assertClosedAfter(sock, reply(code))
        with self.subTest("request cut short"):
            sock = self.open_request(name_request("example.com")[:8])
            sock.shutdown(socket.SHUT_WR)
            self.assertClosedAfter(sock, reply(1))
        self.assertEqual(self.upstream.count(), 0, "a refused request reached the proxy")

    def test_refusal_survives_unread_client_bytes(self):
        # The client sends far more than the gateway reads before refusing;
        # it still reads the exact refusal, ended in order (not by a reset).
        extra = b"x" * 200000
        with self.subTest("request refused"):
            sock = self.open_request(bytes([5, 2, 0, 1]), extra)
            self.assertClosedAfter(sock, reply(7))
        with self.subTest("method refused"):
            sock = self.socks()
            sock.sendall(b"\x05\x01\x02" + extra)
            self.assertClosedAfter(sock, NO_ACCEPTABLE)
        with self.subTest("proxy refused"):
            sock = self.open_request(name_request("target.test"), extra)
            self.assertClosedAfter(sock, reply(2))

    def test_targets_asked_for(self):
        cases = [
            ("Example.COM", name_request("Example.COM"), "example.com:443"),
            ("Kelvin sign", name_request("\u212aeys.example".encode()), "keys.example:443"),
            ("IPv4", ipv4_request("127.0.0.1"), "127.0.0.1:443"),
            ("IPv6 loopback", ipv6_request("::1"), "[::1]:443"),
            ("IPv6 equal zero runs", ipv6_request("2001:db8:0:0:1:0:0:1"),
             "[2001:db8::1:0:0:1]:443"),
            ("IPv4-mapped", ipv6_request("::ffff:192.0.2.1"), "192.0.2.1:443"),
        ]
        for n, (what, request, target) in enumerate(cases, start=1):
            with self.subTest(what):
                sock = self.open_request(request)
                self.assertClosedAfter(sock, reply(2))
                self.assertIsNotNone(self.upstream.wait_for(n))
                self.assertEqual(self.asked[n - 1], connect_head(target))


class ProxyAnswers(LabCase):
    """A scripted upstream proxy gives every kind of answer to CONNECT."""

    def serve(self, answer, then=None, go=None):
        """The proxy reads the CONNECT head, optionally waits for `go`, sends
        `answer` in one segment, then runs `then(sock)` or keeps reading."""
        asked = []

        def handler(sock):
            try:
                asked.append(recv_until(sock, b"\r\n\r\n"))
                if go is not None:
                    go.wait(10)
                if answer:
                    sock.sendall(answer)
                if then:
                    then(sock)
                else:
                    FakeUpstream.silent(sock)
            except OSError:
                pass
            finally:
                sock.close()

        upstream = FakeUpstream(self.lab, handler)
        self.addCleanup(upstream.close)
        return upstream, asked

    def test_success_only_after_200_with_the_bytes_behind_the_head_first(self):
        go = threading.Event()

        def pong(sock):
            sock.sendall(b"PONG:" + recv_exact(sock, 4))
            FakeUpstream.silent(sock)

        upstream, asked = self.serve(
            b"HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nFIRST", pong, go)
        sock = self.open_request(name_request("target.test"))
        self.assertIsNotNone(upstream.wait_for(1))
        sock.settimeout(1.0)
        with self.assertRaises(socket.timeout, msg="replied before the proxy answered"):
            sock.recv(1)
        go.set()
        self.assertEqual(recv_exact(sock, 15), reply(0) + b"FIRST")
        self.assertEqual(asked, [connect_head("target.test:443")])
        sock.sendall(b"PING")
        self.assertEqual(recv_exact(sock, 9), b"PONG:PING")

    def test_opening_answers(self):
        head16k = head_of_size(16384)
        self.assertEqual(len(head16k), 16384)
        cases = [
            ("HTTP/1.0 200", b"HTTP/1.0 200 OK\r\n\r\n" + b"data", b"data"),
            ("Content-Length is not skipped",
             b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + b"12345678", b"12345678"),
            ("head of 16384 bytes", head16k + b"behind", b"behind"),
        ]
        for what, answer, behind in cases:
            with self.subTest(what):
                upstream, _ = self.serve(answer)
                sock = self.open_request(name_request("target.test"))
                self.assertEqual(recv_exact(sock, 10 + len(behind)), reply(0) + behind)
                sock.close()
                upstream.close()

    def test_refusing_answers(self):
        cases = [
            ("201", b"HTTP/1.1 201 Created\r\n\r\n"),
            ("204", b"HTTP/1.1 204 No Content\r\n\r\n"),
            ("403", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
            ("407", b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
            ("502", b"HTTP/1.1 502 Bad Gateway\r\n\r\n"),
            ("interim 100, then 200", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"),
            ("head of 16385 bytes", head_of_size(16385)),
            ("not HTTP", b"SSH-2.0-x\r\n\r\n"),
            ("closed without an answer", None),
        ]
        for what, answer in cases:
            with self.subTest(what):
                # The proxy keeps its side open after answering, so a prompt
                # refusal comes from the answer itself, not from the deadline.
                upstream, _ = self.serve(answer, then=None if answer else (lambda sock: None))
                sock = self.open_request(name_request("target.test"))
                start = time.monotonic()
                # Nothing of the proxy's answer reaches the client.
                self.assertClosedAfter(sock, reply(2))
                self.assertLess(time.monotonic() - start, 4)
                sock.close()
                upstream.close()

    def test_early_client_bytes_reach_the_proxy_first(self):
        got = []

        def collect(sock):
            got.append(recv_exact(sock, len(b"EARLY-LATER")))
            FakeUpstream.silent(sock)

        self.serve(b"HTTP/1.1 200 OK\r\n\r\n", collect)
        sock = self.open_request(name_request("target.test"), extra=b"EARLY-")
        self.assertEqual(recv_exact(sock, 10), reply(0))
        sock.sendall(b"LATER")
        sock.shutdown(socket.SHUT_WR)
        self.assertClosedAfter(sock, b"")
        self.assertEqual(got, [b"EARLY-LATER"])

    def test_no_adapter_gives_code_1_without_a_connection_attempt(self):
        upstream, _ = self.serve(b"HTTP/1.1 200 OK\r\n\r\n")
        self.lab.set_adapter(False)
        self.addCleanup(self.lab.set_adapter, True)
        sock = self.open_request(name_request("target.test"))
        self.assertClosedAfter(sock, reply(1))
        self.assertEqual(upstream.count(), 0)

    def test_admission_of_64_connections(self):
        upstream, _ = self.serve(None)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(64):
            clients.append(self.admitted())

        extra = self.socks()
        data, how = recv_all(extra, timeout=5)
        self.assertNotEqual(how, "timeout", "a 65th connection was admitted")
        self.assertEqual(data, b"")

        # One ends (its handshake read sees the end of stream); the next
        # connection is admitted.
        clients.pop(0).close()
        deadline = time.monotonic() + 10
        while True:
            nxt = self.socks()
            nxt.sendall(b"\x05\x01\x00")
            data, how = recv_all(nxt, timeout=1)
            if how == "timeout":
                self.assertEqual(data, NO_AUTH)
                break
            self.assertEqual(data, b"")
            self.assertLess(time.monotonic(), deadline, "never admitted again")
            time.sleep(0.2)
        self.assertEqual(upstream.count(), 0)


class TimeBounds(LabCase):
    """The 5 seconds for the proxy's answer and the 15 seconds for the whole
    handshake (the tests wait for them)."""

    def test_silent_proxy_gives_code_2_after_5_seconds(self):
        upstream = FakeUpstream(self.lab)  # reads and never answers
        self.addCleanup(upstream.close)
        sock = self.open_request(name_request("target.test"))
        accepted = upstream.wait_for(1)
        self.assertIsNotNone(accepted)
        self.assertEqual(recv_exact(sock, 10, timeout=15), reply(2))
        waited = time.monotonic() - accepted[2]
        self.assertGreater(waited, 4.5)
        self.assertLess(waited, 8)
        self.assertClosedAfter(sock, b"")

    def test_silent_client_closed_after_15_seconds(self):
        sock = self.socks(timeout=30)
        start = time.monotonic()
        data, how = recv_all(sock, timeout=30)
        waited = time.monotonic() - start
        self.assertEqual((data, how), (b"", "eof"))
        self.assertGreater(waited, 14)
        self.assertLess(waited, 18)

    def test_dribbled_handshakes_end_at_15_seconds(self):
        # Forty clients send their greetings one byte every half second (255
        # methods would take two minutes): each is closed at the handshake's
        # bound, whatever step its read is at, and then every slot is free.
        socks = [self.socks(timeout=30) for _ in range(40)]
        start = time.monotonic()
        ended = {}
        stop = threading.Event()
        self.addCleanup(stop.set)

        def dribble(i, sock):
            sock.sendall(b"\x05\xff")
            while not stop.is_set():
                try:
                    sock.sendall(b"\x02")
                except OSError:
                    break
                if stop.wait(0.5):
                    return
            ended[i] = time.monotonic() - start

        threads = [threading.Thread(target=dribble, args=(i, s), daemon=True)
                   for i, s in enumerate(socks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=25)
        stop.set()
        self.assertEqual(len(ended), len(socks), "some handshakes never ended")
        latest = max(ended.values())
        self.assertGreater(min(ended.values()), 14)
        self.assertLess(latest, 18.5, f"the last handshake ended after {latest:.2f} s")
        for sock in socks:
            sock.close()
        self.assertAllSlotsFree()

    def assertAllSlotsFree(self, slots=64):
        """All 64 slots can be taken again: each connection gets its method
        selection. Afterwards, waits until they have all come back."""
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(slots):
            socks.append(self.admitted())
        for sock in socks:
            sock.close()
        self.waitForFreeSlot()


class Unavailable(unittest.TestCase):
    """With the SOCKS port taken, relay mode logs it and goes on."""

    def test_port_taken(self):
        lab = Lab(squid=False)
        lab.up()
        self.addCleanup(lab.down)
        holder = zel.ns_socket(lab.client_ns)
        holder.bind(("127.0.0.1", SOCKS_PORT))
        holder.listen(8)
        self.addCleanup(holder.close)
        relay = start_relay(lab)
        self.addCleanup(relay.kill)
        self.assertIn(relay.readiness(START_TIMEOUT), (b"READY\n", b"READY_NO_HEALTH\n"))
        time.sleep(0.3)
        self.assertRegex(
            relay.stderr_text(),
            r"\A\d{4}/\d\d/\d\d \d\d:\d\d:\d\d SOCKS5 unavailable: "
            r"listen tcp4 127\.0\.0\.1:18736: bind: [^\n]+\n\Z")
        self.assertTrue(relay.alive())


if __name__ == "__main__":
    unittest.main()
