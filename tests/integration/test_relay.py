"""Relay mode run as its supervisor runs it, inside a lab: readiness line,
stop signal, busy port, the 502 answer, forwarding through Squid, the source
address and pinning of tunnel connections, admission, and the splice's
half-close bounds.

Each class shares one lab. Classes that make connections to the relay port
start one relay only: the relay closes the client's side first, and the exe
under Wine cannot bind its port again while such a connection is in
TIME_WAIT. StartAndStop starts many relays and so never connects to 18734.
"""

import os
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

import zel
from zel import (BAD_GATEWAY, INDEX_TEXT, BANNER_443, RELAY_PORT,
                 CONTROL_PORT, SOCKS_PORT, FakeUpstream, recv_all,
                 recv_until, start_relay)

READY = b"READY\n"
READY_NO_HEALTH = b"READY_NO_HEALTH\n"
BIND_BUSY_PREFIX = "BIND_BUSY: listen tcp4 127.0.0.1:18734: bind: "
START_TIMEOUT = 60 if zel.WINE else 15
STOP_TIMEOUT = 15


def setUpModule():
    zel.require_lab()


def status_text(status):
    if status is None:
        return "still running"
    if status == -9 and zel.WINE:
        return ("killed by SIGKILL: Wine kills a process that exits while "
                "one of its threads is blocked in accept")
    return f"status {status}"


class LabCase(zel.LabCase):
    squid = False

    @property
    def ns(self):
        return self.lab.client_ns

    def start(self, **kw):
        relay = start_relay(self.lab, **kw)
        self.addCleanup(relay.kill)
        return relay

    def assertReady(self, relay):
        line = relay.readiness(START_TIMEOUT)
        self.assertIn(line, (READY, READY_NO_HEALTH),
                      f"readiness line; stderr: {relay.stderr_text()!r}")
        return line

    def assertStops(self, relay):
        status = relay.wait(STOP_TIMEOUT)
        self.assertEqual(status, 0, status_text(status)
                         + f"; stderr: {relay.stderr_text()!r}")

    def expected_readiness(self):
        """READY exactly when the relay's control port answers."""
        bound = zel.port_open(self.ns, "127.0.0.1", CONTROL_PORT)
        return READY if bound else READY_NO_HEALTH

    def holder(self, port):
        """A listener of this test on a loopback port of the client side."""
        sock = zel.ns_socket(self.ns)
        sock.bind(("127.0.0.1", port))
        sock.listen(8)
        self.addCleanup(sock.close)
        return sock


class StartAndStop(LabCase):
    """Readiness line, busy ports and the stop signal."""

    def test_readiness_line_and_nothing_else_on_stdout(self):
        relay = self.start()
        line = self.assertReady(relay)
        self.assertEqual(line, self.expected_readiness())
        relay.close_stdin()
        self.assertStops(relay)
        time.sleep(0.2)
        self.assertEqual(relay.stdout_bytes(), line)

    def test_readiness_with_a_service_port_taken(self):
        # The control port decides the line; the SOCKS port never shows.
        for port in (CONTROL_PORT, SOCKS_PORT):
            with self.subTest(taken=port):
                holder = self.holder(port)
                relay = self.start()
                line = self.assertReady(relay)
                if port == CONTROL_PORT:
                    self.assertEqual(line, READY_NO_HEALTH)
                else:
                    self.assertEqual(line, self.expected_readiness())
                relay.close_stdin()
                self.assertStops(relay)
                holder.close()

    def test_busy_relay_port(self):
        for holder_kind in ("listener", "first relay"):
            with self.subTest(holder=holder_kind):
                first = None
                if holder_kind == "listener":
                    holder = self.holder(RELAY_PORT)
                else:
                    first = self.start()
                    self.assertReady(first)
                second = self.start()
                status = second.wait(START_TIMEOUT)
                self.assertEqual(status, 1, status_text(status))
                time.sleep(0.2)
                self.assertEqual(second.stdout_bytes(), b"")
                err = second.stderr_text()
                self.assertTrue(err.endswith("\n") and "\r" not in err, repr(err))
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, repr(err))
                self.assertTrue(lines[0].startswith(BIND_BUSY_PREFIX), repr(err))
                if first:
                    self.assertTrue(first.alive(), "the first relay must keep running")
                    first.close_stdin()
                    self.assertStops(first)
                else:
                    holder.close()

    def test_bytes_on_stdin_do_not_stop_it_but_its_end_does(self):
        relay = self.start()
        self.assertReady(relay)
        relay.write_stdin(b"stop\n\x04\x1a\x00" + b"q\r\n" * 1000)
        time.sleep(1.5)
        self.assertTrue(relay.alive(), status_text(relay.wait(0)))
        relay.close_stdin()
        self.assertStops(relay)

    def test_stdin_already_at_its_end(self):
        relay = self.start(stdin=subprocess.DEVNULL)
        self.assertReady(relay)
        self.assertStops(relay)


class BadGateway(LabCase):
    """No tunnel connection: exactly the 66-byte 502, then the close."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = start_relay(cls.lab)
        cls.addClassCleanup(cls.relay.kill)

    def setUp(self):
        self.assertReady(self.relay)

    def exchange(self, send_request):
        sock = self.lab.connect_relay()
        with sock:
            if send_request:
                sock.sendall(b"GET http://target.test/ HTTP/1.1\r\n"
                             b"Host: target.test\r\n\r\n")
            return recv_all(sock, timeout=10)

    def test_no_tunnel_connection(self):
        lab = self.lab

        def restore_address():
            lab.flush_adapter_addresses()
            lab.add_adapter_address("10.173.45.2/24")

        def no_usable_address():
            lab.flush_adapter_addresses()
            lab.add_adapter_address("192.168.1.5/24")
            lab.add_adapter_address("10.173.46.2/24")

        # In order: the adapter comes back after each case but the last.
        cases = [
            ("proxy refuses", lambda: None, lambda: None),
            ("no usable address", no_usable_address, restore_address),
            ("adapter down", lambda: lab.set_adapter(False),
             lambda: lab.set_adapter(True)),
            ("no adapter", lab.remove_adapter, lambda: None),
        ]
        for name, break_it, repair in cases:
            break_it()
            for send_request in (False, True):
                with self.subTest(name, send_request=send_request):
                    data, how = self.exchange(send_request)
                    self.assertEqual(data, BAD_GATEWAY)
                    self.assertIn(how, ("eof", "reset"))
            repair()
        self.assertTrue(self.relay.alive())


class ThroughSquid(LabCase):
    """The relay joins its client to the real upstream proxy."""
    squid = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = start_relay(cls.lab)
        cls.addClassCleanup(cls.relay.kill)

    def setUp(self):
        self.assertReady(self.relay)

    def curl(self, url, *args):
        out = self.lab.client(
            ["curl", "-sS", "-m", "30", "-x", f"http://127.0.0.1:{RELAY_PORT}",
             *args, url], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_http_request(self):
        self.assertEqual(self.curl("http://target.test/"), INDEX_TEXT)

    def test_large_response_unchanged(self):
        with open(f"/tmp/zel-lab-{self.lab.name}/www/big.bin", "rb") as f:
            expected = f.read()
        self.assertEqual(self.curl("http://target.test/big.bin"), expected)

    def test_connect_to_443(self):
        with self.lab.connect_relay() as sock:
            sock.sendall(b"CONNECT target.test:443 HTTP/1.1\r\n"
                         b"Host: target.test:443\r\n\r\n")
            head = recv_until(sock, b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            rest = head[head.index(b"\r\n\r\n") + 4:]
            rest += recv_until(sock, b"\n") if b"\n" not in rest else b""
            self.assertEqual(rest, BANNER_443)
            sock.sendall(b"ping through the tunnel\n")
            self.assertEqual(recv_until(sock, b"\n"), b"ping through the tunnel\n")

    def test_proxy_refusal_passes_unchanged(self):
        # Squid denies CONNECT to other ports; the relay adds nothing.
        with self.lab.connect_relay() as sock:
            sock.sendall(b"CONNECT target.test:80 HTTP/1.1\r\n"
                         b"Host: target.test:80\r\n\r\n")
            data, _ = recv_all(sock, timeout=10)
        self.assertTrue(data.startswith(b"HTTP/1.1 403 "), data[:200])
        self.assertIn(b"Server: squid", data)


class OneRelayWithFakeProxy(LabCase):
    """One relay for the class, a silent fake upstream proxy per test (its
    connections handled by `upstream_handler`, FakeUpstream's own if None)."""
    upstream_handler = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = start_relay(cls.lab)
        cls.addClassCleanup(cls.relay.kill)

    def setUp(self):
        self.assertReady(self.relay)
        self.upstream = FakeUpstream(self.lab, handler=self.upstream_handler)
        self.addCleanup(self.upstream.close)


class SourceAddress(OneRelayWithFakeProxy):
    """Tunnel connections come from the adapter's first usable address."""

    def test_source_address_is_the_first_usable_adapter_address(self):
        cases = [
            (["192.168.1.5/24", "10.173.45.9/24"], "10.173.45.9"),
            (["10.173.45.7/24", "10.173.45.3/24"], "10.173.45.7"),
            (["10.173.45.254/24"], "10.173.45.254"),
        ]
        self.addCleanup(self.lab.add_adapter_address, "10.173.45.2/24")
        self.addCleanup(self.lab.flush_adapter_addresses)
        for addresses, expected in cases:
            with self.subTest(addresses=addresses):
                self.lab.flush_adapter_addresses()
                for cidr in addresses:
                    self.lab.add_adapter_address(cidr)
                seen = self.upstream.count()
                with self.lab.connect_relay() as sock:
                    sock.sendall(b".")
                    got = self.upstream.wait_for(seen + 1)
                    if got is None:
                        self.fail("no tunnel connection arrived; the client got %r"
                                  % (recv_all(sock, timeout=1),))
                    self.assertEqual(got[1], expected)


class Admission(OneRelayWithFakeProxy):
    """At most 128 connections at once. A lab of its own: the slots come
    back only after this test's connections are torn down, which takes a
    moment under Wine."""

    def test_admission_of_128_connections(self):
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(128):
            clients.append(self.lab.connect_relay())
            clients[-1].sendall(b".")
        self.assertIsNotNone(self.upstream.wait_for(128, timeout=30),
                             f"only {self.upstream.count()} of 128 reached the proxy")

        with self.lab.connect_relay() as extra:
            data, how = recv_all(extra, timeout=5)
            self.assertNotEqual(how, "timeout", "a 129th connection was admitted")
            self.assertEqual(data, b"")
        time.sleep(0.5)
        self.assertEqual(self.upstream.count(), 128)

        # One ends (the silent proxy closes on its end of stream, so the
        # splice is over at once); the next connection is admitted.
        clients.pop(0).close()
        deadline = time.monotonic() + 10
        while True:
            nxt = self.lab.connect_relay()
            clients.append(nxt)
            data, how = recv_all(nxt, timeout=0.5)
            if how == "timeout":
                break
            self.assertEqual(data, b"")
            self.assertLess(time.monotonic(), deadline, "never admitted again")
            time.sleep(0.2)
        nxt.sendall(b".")
        self.assertIsNotNone(self.upstream.wait_for(129, timeout=5))


class Pinning(LabCase):
    """Tunnel connections leave through "zel-family" whatever the routes say."""

    def test_route_through_a_decoy_is_ignored(self):
        if zel.WINE:
            self.skipTest("Wine does not pin TCP through IP_UNICAST_IF: its "
                          "connections follow the routes, through the decoy")
        upstream = FakeUpstream(self.lab)
        self.addCleanup(upstream.close)
        self.lab.add_decoy()
        relay = self.start()
        self.assertReady(relay)
        with self.lab.connect_relay() as sock:
            sock.sendall(b".")
            got = upstream.wait_for(1, timeout=8)
            self.assertIsNotNone(got, "the tunnel connection went to the decoy")
            self.assertEqual(got[1], zel.CLIENT_ADDR)
            got[0].sendall(b"through zel-family\n")
            self.assertEqual(recv_until(sock, b"\n"), b"through zel-family\n")


def spliced_pair(case, upstream):
    """A client on the relay port and the far end of its tunnel connection,
    with a round trip each way done, so that the splice is known to run."""
    seen = upstream.count()
    client = case.lab.connect_relay()
    case.addCleanup(client.close)
    client.sendall(b"c\n")
    got = upstream.wait_for(seen + 1)
    case.assertIsNotNone(got, "no tunnel connection")
    far = got[0]
    case.addCleanup(far.close)
    far.settimeout(10)
    case.assertEqual(recv_until(far, b"\n"), b"c\n")
    far.sendall(b"u\n")
    case.assertEqual(recv_until(client, b"\n"), b"u\n")
    return client, far


def reset_close(sock):
    """Closes `sock` with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class FailuresPassOn(OneRelayWithFakeProxy):
    """However a splice ends, each side learns it as it came: a failure on
    one side reaches the other as a reset, after the bytes before it, and a
    clean end both ways stays a clean end both ways."""
    # The test plays the proxy's side itself.
    upstream_handler = staticmethod(lambda sock: None)

    def test_each_way_of_ending(self):
        big = bytes(range(256)) * 400

        def upstream_resets(client, far):
            far.sendall(big)
            time.sleep(0.3)
            reset_close(far)
            return recv_all(client, timeout=10), (big, "reset")

        def client_resets(client, far):
            client.sendall(b"partial")
            time.sleep(0.3)
            reset_close(client)
            return recv_all(far, timeout=10), (b"partial", "reset")

        def clean_both_ways(client, far):
            client.sendall(b"ask")
            client.shutdown(socket.SHUT_WR)
            at_far = recv_all(far, timeout=10)
            self.assertEqual(at_far, (b"ask", "eof"))
            far.sendall(b"answer")
            far.shutdown(socket.SHUT_WR)
            return recv_all(client, timeout=10), (b"answer", "eof")

        for name, act in [("upstream resets in mid-stream", upstream_resets),
                          ("client resets", client_resets),
                          ("clean end both ways", clean_both_ways)]:
            with self.subTest(name):
                client, far = spliced_pair(self, self.upstream)
                (data, how), (want, want_how) = act(client, far)
                self.assertEqual(len(data), len(want))
                self.assertTrue(data == want, "the bytes before the end differ")
                self.assertEqual(how, want_how)


class SpliceBounds(LabCase):
    """The slow cases that wait on the 5-second bounds."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = start_relay(cls.lab)
        cls.addClassCleanup(cls.relay.kill)

    def setUp(self):
        self.assertReady(self.relay)

    def spliced_pair(self, upstream):
        return spliced_pair(self, upstream)

    @staticmethod
    def trickle(sock, stop):
        """Send a chunk every 0.2 s until the connection fails or `stop`."""
        while not stop.is_set():
            try:
                sock.sendall(b"t" * 64)
            except OSError:
                return
            time.sleep(0.2)

    @staticmethod
    def drain(sock, timeout):
        """(time of the last byte, time of the end, how it ended: "eof" or
        "reset") relative to now."""
        start = time.monotonic()
        last = None
        sock.settimeout(timeout)
        while True:
            how = "eof"
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return last, None, None
            except OSError:
                chunk, how = b"", "reset"
            if not chunk:
                return last, time.monotonic() - start, how
            last = time.monotonic() - start

    def test_half_close_bounds(self):
        upstream = FakeUpstream(self.lab, handler=lambda s: None)
        self.addCleanup(upstream.close)
        stop = threading.Event()
        self.addCleanup(stop.set)

        with self.subTest("client ends its sending side first"):
            client, far = self.spliced_pair(upstream)
            client.shutdown(socket.SHUT_WR)
            far.settimeout(2)
            self.assertEqual(far.recv(100), b"", "the proxy side must see the end at once")
            threading.Thread(target=self.trickle, args=(far, stop), daemon=True).start()
            last, end, how = self.drain(client, timeout=12)
            self.assertIsNotNone(end, "the client's connection never ended")
            self.assertGreater(last, 2.0, "the proxy's bytes stopped too early")
            self.assertTrue(4.0 <= end <= 7.5, f"ended after {end:.2f} s, not about 5")
            # The bound cut a stream that still flowed: a reset, here to the
            # client, and in the next case to the proxy's side.
            self.assertEqual(how, "reset")

        with self.subTest("proxy closes first"):
            client, far = self.spliced_pair(upstream)
            far.sendall(b"bye\n")
            far.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until(client, b"\n"), b"bye\n")
            client.settimeout(2)
            self.assertEqual(client.recv(100), b"", "the client must read the end at once")
            threading.Thread(target=self.trickle, args=(client, stop), daemon=True).start()
            last, end, how = self.drain(far, timeout=12)
            self.assertIsNotNone(end, "the tunnel connection never ended")
            self.assertGreater(last, 2.0, "the client's bytes stopped too early")
            self.assertTrue(4.0 <= end <= 7.5, f"ended after {end:.2f} s, not about 5")
            self.assertEqual(how, "reset")

        with self.subTest("silent splice stays open"):
            client, far = self.spliced_pair(upstream)
            time.sleep(6)
            client.sendall(b"still here\n")
            self.assertEqual(recv_until(far, b"\n"), b"still here\n")
            far.sendall(b"so am I\n")
            self.assertEqual(recv_until(client, b"\n"), b"so am I\n")

    def test_unanswered_dial_gives_502_after_5_seconds(self):
        # The client's whole request, larger than the answer, has arrived
        # long before the 502: it reads the exact answer and then an orderly
        # end of stream, not a reset (Linux would still hand over the data
        # before a reset; Windows would throw the answer away).
        self.lab.block_far_syn()
        self.addCleanup(self.lab.unblock_far_syn)
        request = (b"POST http://target.test/ HTTP/1.1\r\nHost: target.test\r\n"
                   b"Content-Length: 200000\r\n\r\n" + b"b" * 200000)
        with self.lab.connect_relay() as sock:
            start = time.monotonic()
            sock.sendall(request)
            data, how = recv_all(sock, timeout=15)
            took = time.monotonic() - start
        self.assertEqual(data, BAD_GATEWAY)
        self.assertEqual(how, "eof")
        self.assertTrue(4.5 <= took <= 8, f"502 after {took:.2f} s")

    def test_stalled_reader_after_the_other_direction_ended(self):
        # The client ends its sending side and then stops reading; the proxy
        # keeps sending. The write toward the client stalls (zero window), and
        # the 5-second deadline must end it whatever step the write is at.
        upstream = FakeUpstream(self.lab, handler=lambda s: None)
        self.addCleanup(upstream.close)
        client, far = self.spliced_pair(upstream)
        client.shutdown(socket.SHUT_WR)
        far.settimeout(2)
        self.assertEqual(far.recv(100), b"")
        start = time.monotonic()
        far.settimeout(15)
        try:
            while time.monotonic() - start < 15:
                far.sendall(b"z" * 65536)
        except OSError:
            pass
        ended = time.monotonic() - start
        self.assertTrue(4.0 <= ended <= 8.0,
                        f"the stalled splice ended after {ended:.2f} s, not about 5")
        client.close()
        far.close()
        assert_all_slots_free(self, upstream)


def assert_all_slots_free(case, upstream, slots=128):
    """Every one of the relay port's slots can be taken again: `slots`
    connections at once each reach the (silent) upstream proxy."""
    seen = upstream.count()
    clients = []
    case.addCleanup(lambda: [c.close() for c in clients])
    deadline = time.monotonic() + 15
    for _ in range(slots):
        clients.append(case.lab.connect_relay())
        clients[-1].sendall(b".")
    got = upstream.wait_for(seen + slots, timeout=max(1, deadline - time.monotonic()) + 15)
    case.assertIsNotNone(got, f"only {upstream.count() - seen} of {slots} connections admitted")
    for c in clients:
        c.close()
    clients.clear()


class DescriptorShortage(LabCase):
    """Running out of descriptors pauses accepting on both ports; once they
    are free again, both ports serve. Linux build only: under Wine the
    sockets are created and accepted by the wineserver, whose descriptor
    table this test cannot lower for the exe alone."""

    LIMIT = 48

    def test_both_ports_pause_and_go_on(self):
        if zel.WINE:
            self.skipTest("Wine accepts sockets in the wineserver; its descriptor "
                          "limit is not the exe's")
        if "undefined" in os.environ.get("ZEL_SANITIZED", ""):
            self.skipTest("UBSan's vptr check needs a free descriptor: a relay run "
                          "out of descriptors gets a false report about a valid "
                          "Boost error category")
        upstream = FakeUpstream(self.lab)
        self.addCleanup(upstream.close)
        relay = self.start(wrapper=["prlimit", f"--nofile={self.LIMIT}:{self.LIMIT}"])
        self.assertReady(relay)
        for port, banner in ((SOCKS_PORT, b"\x05\x00"), (RELAY_PORT, None)):
            with self.subTest(port=port):
                flood = []
                try:
                    for _ in range(2 * self.LIMIT):
                        sock = self.lab.connect_relay(port)
                        flood.append(sock)
                        if port == SOCKS_PORT:
                            sock.sendall(b"\x05\x01\x00")
                    pattern = (rf"\d\d:\d\d:\d\d Accepting paused: accept tcp4 "
                               rf"127\.0\.0\.1:{port}: ")
                    deadline = time.monotonic() + 10
                    while not re.search(pattern, relay.stderr_text()):
                        self.assertLess(time.monotonic(), deadline,
                                        f"no pause logged; stderr: {relay.stderr_text()!r}")
                        time.sleep(0.1)
                finally:
                    for sock in flood:
                        sock.close()
                time.sleep(1.5)  # an episode ends after a second without shortage
                self.assertEqual(len(re.findall(pattern, relay.stderr_text())), 1,
                                 "one log line per episode")
                # Served again.
                seen = upstream.count()
                with self.lab.connect_relay(port) as sock:
                    if port == SOCKS_PORT:
                        sock.sendall(b"\x05\x01\x00")
                        self.assertEqual(recv_until(sock, b"\x00", timeout=10), banner)
                    else:
                        sock.sendall(b".")
                        self.assertIsNotNone(upstream.wait_for(seen + 1, timeout=10),
                                             "relay port not served again")
        self.assertTrue(relay.alive())


class ProcessEdges(LabCase):
    """What the operating system does around the relay."""

    def test_closed_stdout_does_not_end_the_relay(self):
        if zel.WINE:
            self.skipTest("SIGPIPE is a POSIX signal; Windows has none")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            relay = self.start(stdout=write_end)
        finally:
            os.close(write_end)
        deadline = time.monotonic() + START_TIMEOUT
        while not zel.port_open(self.ns, "127.0.0.1", RELAY_PORT, timeout=0.5):
            self.assertTrue(relay.alive(), f"relay ended: {status_text(relay.proc.poll())}")
            self.assertLess(time.monotonic(), deadline, "relay port never opened")
            time.sleep(0.1)
        time.sleep(0.3)
        self.assertTrue(relay.alive(), status_text(relay.proc.poll()))
        relay.close_stdin()
        self.assertStops(relay)

    def test_stop_with_live_splices_is_immediate(self):
        upstream = FakeUpstream(self.lab)
        self.addCleanup(upstream.close)
        relay = self.start()
        self.assertReady(relay)
        clients = [self.lab.connect_relay() for _ in range(20)]
        self.addCleanup(lambda: [c.close() for c in clients])
        for c in clients:
            c.sendall(b".")
        self.assertIsNotNone(upstream.wait_for(20, timeout=20))
        start = time.monotonic()
        relay.close_stdin()
        self.assertStops(relay)
        self.assertLess(time.monotonic() - start, 5)

if __name__ == "__main__":
    unittest.main()
