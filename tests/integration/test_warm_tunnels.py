"""Tunnel connections dialled ahead: they come while clients come and go
when they stop, a client takes one at once, and none that has gone bad is
ever handed out: not one from an address that has gone, not one that the
proxy has closed, and one whose far side died without a word costs the
client no more than a failed dial.

The exe under Wine keeps none ahead: Wine cannot bound how long a
connection's bytes stay unacknowledged, so every client there gets a fresh
dial (checked below).

One lab and one relay for the class; each test has a fake proxy of its own.
"""

import socket
import struct
import subprocess
import threading
import time
import unittest

import zel
from zel import (BAD_GATEWAY, CLIENT_ADDR, SOCKS_PORT, FakeUpstream,
                 recv_all, start_relay)
from test_socks import NO_AUTH, name_request, recv_exact, reply

GET = b"GET http://target.test/ HTTP/1.1\r\nHost: target.test\r\n\r\n"
# Unused warm connections are closed this long after the last client came.
IDLE = 10.0
RTT_MS = 10
START_TIMEOUT = 60 if zel.WINE else 15


def setUpModule():
    zel.require_lab()


class Proxy:
    """A fake proxy that answers a GET with a 200 and a CONNECT with a 200
    and an echo, and records how each connection that no client took ended:
    "eof" (closed in order) or "reset". With `close_unused_after`, it ends
    an unused connection itself after that many seconds (`reset_unused`: by
    a reset), as a real proxy ends one that sends no request."""

    def __init__(self, lab, close_unused_after=None, reset_unused=False):
        self.ends = []
        self._lock = threading.Lock()
        self.close_unused_after = close_unused_after
        self.reset_unused = reset_unused
        self.fake = FakeUpstream(lab, self.handle, at_accept=True)

    def handle(self, sock):
        try:
            sock.settimeout(self.close_unused_after)
            try:
                first = sock.recv(65536)
            except socket.timeout:
                if self.reset_unused:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.record("closed by the proxy")
                return
            if not first:
                self.record("eof")
                return
            self.fake.spoke(sock)
            sock.settimeout(None)
            if first.startswith(b"CONNECT "):
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                while data := sock.recv(65536):
                    sock.sendall(data)
            else:
                sock.sendall(FakeUpstream.OK_ANSWER)
        except ConnectionResetError:
            self.record("reset")
        except OSError:
            pass
        finally:
            sock.close()

    def record(self, how):
        with self._lock:
            self.ends.append(how)

    def close(self):
        self.fake.close()


class WarmTunnels(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # Connections are dialled ahead only over a link with a real round
        # trip (a handshake of 1 ms or more).
        cls.lab = zel.Lab(squid=False, rtt_ms=RTT_MS)
        cls.lab.up()
        cls.addClassCleanup(cls.lab.down)
        cls.relay = start_relay(cls.lab)
        cls.addClassCleanup(cls.relay.kill)

    def setUp(self):
        self.assertIn(self.relay.readiness(START_TIMEOUT), (b"READY\n", b"READY_NO_HEALTH\n"))

    def proxy(self, **kw):
        proxy = Proxy(self.lab, **kw)
        self.addCleanup(proxy.close)
        return proxy

    def tunnel_connections(self):
        """The relay's established connections to the proxy."""
        out = subprocess.run(["ip", "netns", "exec", self.lab.client_ns, "ss", "-tnH", "state",
                              "established", "dst", f"{zel.PROXY_ADDR}:{zel.PROXY_PORT}"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        return len(out.splitlines())

    def request(self, timeout=10.0):
        """One GET through the relay port: (answer, how it ended, seconds,
        when the client connected)."""
        start = time.monotonic()
        with self.lab.connect_relay() as sock:
            sock.sendall(GET)
            data, how = recv_all(sock, timeout=timeout)
        return data, how, time.monotonic() - start, start

    def use(self, proxy, n=6):
        """Clients come, one every 0.1 s, each answered; then warm
        connections are waiting."""
        for _ in range(n):
            data, _, _, _ = self.request()
            self.assertEqual(data, FakeUpstream.OK_ANSWER)
            time.sleep(0.1)
        deadline = time.monotonic() + 5
        while self.tunnel_connections() == 0:
            self.assertLess(time.monotonic(), deadline, "no connection was dialled ahead")
            time.sleep(0.05)

    def accepted_at(self, proxy, spoken):
        """When the proxy accepted the connection of a `spoken` entry."""
        for sock, _, at in proxy.fake.accepted:
            if sock is spoken[0]:
                return at
        self.fail("a connection that spoke was never accepted")

    def wait_until(self, condition, timeout, message):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, message)
            time.sleep(0.1)

    def test_dialled_while_in_use_and_closed_when_idle(self):
        proxy = self.proxy()
        if zel.WINE:
            for _ in range(6):
                data, _, _, _ = self.request()
                self.assertEqual(data, FakeUpstream.OK_ANSWER)
            time.sleep(1)
            self.assertEqual(proxy.fake.opened(), proxy.fake.count(),
                             "the exe dialled connections that no client took")
            return
        self.use(proxy)
        self.assertGreater(proxy.fake.opened(), proxy.fake.count())
        # The next clients, over the relay port and the SOCKS port, each get
        # a connection that was open before they came.
        data, _, _, connected = self.request()
        self.assertEqual(data, FakeUpstream.OK_ANSWER)
        self.assertLess(self.accepted_at(proxy, proxy.fake.spoken[-1]), connected)
        connected = time.monotonic()
        with self.lab.connect_relay(port=SOCKS_PORT) as sock:
            sock.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(sock, 2), NO_AUTH)
            sock.sendall(name_request("target.test"))
            self.assertEqual(recv_exact(sock, 10), reply(0))
            sock.sendall(b"ping\n")
            self.assertEqual(recv_exact(sock, 5), b"ping\n")
        self.assertLess(self.accepted_at(proxy, proxy.fake.spoken[-1]), connected)
        # Idle: every one goes, closed in order, unused.
        unused = proxy.fake.opened() - proxy.fake.count()
        self.wait_until(lambda: self.tunnel_connections() == 0, IDLE + 4,
                        f"{self.tunnel_connections()} still open {IDLE + 4} s after the last client")
        self.wait_until(lambda: len(proxy.ends) >= unused, 2, "an unused connection never ended")
        self.assertEqual(proxy.ends, ["eof"] * unused)

    def test_from_an_address_that_has_gone_never_handed_out(self):
        if zel.WINE:
            self.skipTest("the exe keeps no connection ahead")
        proxy = self.proxy()
        self.addCleanup(self.lab.move_adapter_address, f"{CLIENT_ADDR}/24")
        for address in ("10.173.45.3", "10.173.45.4", CLIENT_ADDR):
            with self.subTest(address=address):
                self.use(proxy)
                self.lab.move_adapter_address(f"{address}/24")
                # The relay learns of the change from the system's report,
                # which its I/O thread reads: a moment, not a round trip.
                time.sleep(0.05)
                for _ in range(3):
                    data, _, _, _ = self.request()
                    self.assertEqual(data, FakeUpstream.OK_ANSWER)
                    self.assertEqual(proxy.fake.spoken[-1][1], address)

    def test_one_the_proxy_closed_never_handed_out(self):
        if zel.WINE:
            self.skipTest("the exe keeps no connection ahead")
        for reset in (False, True):
            with self.subTest("closed by a reset" if reset else "closed in order"):
                proxy = self.proxy(close_unused_after=1.0, reset_unused=reset)
                self.use(proxy)
                # Every connection that no client took is closed by now.
                self.wait_until(
                    lambda: proxy.ends.count("closed by the proxy") >= proxy.fake.opened() - proxy.fake.count(),
                    3, "the proxy did not close its unused connections")
                time.sleep(0.2)
                for _ in range(3):
                    data, how, _, _ = self.request()
                    self.assertEqual((data, how), (FakeUpstream.OK_ANSWER, "eof"))
                proxy.close()

    def test_a_far_side_that_died_silently_costs_no_more_than_a_dial(self):
        """The link drops everything toward the client: the request goes out
        on a warm connection and is never acknowledged. The client gets the
        failed dial's answer within the dial's 5 s."""
        if zel.WINE:
            self.skipTest("the exe keeps no connection ahead")
        proxy = self.proxy()
        for port in (zel.RELAY_PORT, SOCKS_PORT):
            with self.subTest(port=port):
                self.use(proxy)
                spoken = proxy.fake.count()
                self.lab.block_far_syn()
                try:
                    start = time.monotonic()
                    with self.lab.connect_relay(port=port) as sock:
                        if port == SOCKS_PORT:
                            sock.sendall(b"\x05\x01\x00" + name_request("target.test"))
                            data, how = recv_all(sock, timeout=10)
                            expected = NO_AUTH + reply(1)
                        else:
                            sock.sendall(GET)
                            data, how = recv_all(sock, timeout=10)
                            expected = BAD_GATEWAY
                    took = time.monotonic() - start
                finally:
                    self.lab.unblock_far_syn()
                self.assertEqual((data, how), (expected, "eof"))
                self.assertLessEqual(took, 5.5)
                # It went out on a connection made before the link died.
                self.assertEqual(proxy.fake.count(), spoken + 1)


if __name__ == "__main__":
    unittest.main()
