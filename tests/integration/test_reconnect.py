"""The tunnel adapter changing under a running relay, as the tunnel service
reconnects: open tunnel connections whose address has gone are ended at once
(relay splices and SOCKS bridges alike), new dials follow the adapter, a link
that goes down and up with its address kept ends nothing, and dials in a loop
through many changes never hang and leave every slot free.

One lab and one relay for the module's class (the exe under Wine cannot bind
its port again while a connection that it closed first is in TIME_WAIT).
"""

import os
import socket
import threading
import time
import unittest

import zel
from zel import (BAD_GATEWAY, CLIENT_ADDR, SOCKS_PORT, FakeUpstream,
                 recv_all, recv_until)
from test_relay import assert_all_slots_free
from test_socks import LabCase as SocksLabCase
from test_socks import NO_AUTH, name_request, recv_exact, reply

# A connection whose address has gone ends within 1 s. Under Wine the
# change callbacks never come, so the exe reads the adapter once a second
# while tunnel connections are open: a change is seen up to a second and one
# reading late, and Wine's sockets take a moment more to report the close.
END_BOUND = 1.6 if zel.WINE else 1.0
# Longer than any answer or end may take in the dialling loop.
WAIT_BOUND = 2.0
# How long the adapter lookups fail around an address move (about what a
# descriptor shortage lasts), and the bound for the end once they work
# again: the relay reads again a second after a reading that told nothing.
LOOKUPS_FAIL_FOR = 1.0
END_AFTER_FAILED_LOOKUPS = 2.0
OK_ANSWER = FakeUpstream.OK_ANSWER


def setUpModule():
    zel.require_lab()



def ends_within(sock, timeout):
    """(seconds, how) until `sock` ends, how being "eof" or "reset"; None
    when it is still open after `timeout`."""
    start = time.monotonic()
    sock.settimeout(timeout)
    how = "eof"
    try:
        while sock.recv(65536):
            pass
    except socket.timeout:
        return None
    except OSError:
        how = "reset"
    return time.monotonic() - start, how


class AdapterChanges(SocksLabCase):
    """One relay for the class, with its SOCKS port, as in the SOCKS tests."""

    def setUp(self):
        super().setUp()
        self.upstream = FakeUpstream(self.lab, FakeUpstream.answering)
        self.addCleanup(self.upstream.close)

    def restore(self):
        self.lab.set_adapter(True)
        self.lab.move_adapter_address(f"{CLIENT_ADDR}/24")

    def relay_splice(self):
        """A client on the relay port whose splice is known to run, and the
        address that its tunnel connection came from."""
        seen = self.upstream.count()
        client = self.lab.connect_relay()
        self.addCleanup(client.close)
        client.sendall(b"r\n")
        self.assertEqual(recv_until(client, b"\n"), b"r\n")
        return client, self.upstream.wait_for(seen + 1)[1]

    def socks_bridge(self):
        client = self.lab.connect_relay(port=SOCKS_PORT)
        self.addCleanup(client.close)
        client.sendall(b"\x05\x01\x00")
        self.assertEqual(recv_exact(client, 2), NO_AUTH)
        client.sendall(name_request("target.test"))
        self.assertEqual(recv_exact(client, 10), reply(0))
        client.sendall(b"s\n")
        self.assertEqual(recv_until(client, b"\n"), b"s\n")
        return client

    def assertAlive(self, client):
        client.sendall(b"a\n")
        self.assertEqual(recv_until(client, b"\n"), b"a\n")

    def test_gone_addresses_end_their_connections(self):
        """Each change takes the splices' address away: they all end within
        the bound, and the next dial comes from the adapter as it is now."""
        self.addCleanup(self.restore)
        cases = [
            ("address moved", lambda: self.lab.move_adapter_address("10.173.45.7/24"),
             "10.173.45.7"),
            ("address moved back", lambda: self.lab.move_adapter_address(f"{CLIENT_ADDR}/24"),
             CLIENT_ADDR),
        ]
        # Wine keeps failing every query of an interface that was deleted,
        # even after one of the same name is made again, so only the Linux
        # build can show the adapter made again with a new index.
        if not zel.WINE:
            cases.append(("adapter made again, same address", self.lab.remake_adapter,
                          CLIENT_ADDR))
        for what, change, source in cases:
            with self.subTest(what):
                clients = [self.relay_splice()[0] for _ in range(3)] + [self.socks_bridge()]
                change()
                ends = [ends_within(c, END_BOUND + 2) for c in clients]
                self.assertTrue(all(e is not None for e in ends), f"still open: {ends}")
                self.assertLess(max(t for t, _ in ends), END_BOUND, f"ended after {ends} s")
                # A stream cut because its address went is a failed one.
                self.assertEqual([how for _, how in ends], ["reset"] * len(ends))
                client, came_from = self.relay_splice()
                self.assertEqual(came_from, source)
                # The new connection is watched against the adapter as it is
                # now (its new index included): a change that leaves its
                # address alone leaves it alone.
                self.lab.add_adapter_address("10.173.45.99/24")
                self.lab._cip("addr", "del", "10.173.45.99/24", "dev", "zel-family")
                self.assertIsNone(ends_within(client, END_BOUND + 0.5))
                self.assertAlive(client)

    def test_link_down_and_up_keeps_the_splices(self):
        self.addCleanup(self.restore)
        clients = [self.relay_splice()[0] for _ in range(2)] + [self.socks_bridge()]
        self.lab.set_adapter(False)
        with self.lab.connect_relay() as sock:
            self.assertEqual(recv_all(sock, timeout=WAIT_BOUND + 5)[0], BAD_GATEWAY)
        # Longer than the bound and one reading under Wine.
        time.sleep(END_BOUND + 0.5)
        self.lab.set_adapter(True)
        for client in clients:
            self.assertAlive(client)

    def test_dials_in_a_loop_through_many_changes(self):
        """8 clients dial one request after another while the address moves
        20 times; each gets the 200, the 502 or an end, always within the
        bound; afterwards every slot is free."""
        self.addCleanup(self.restore)
        seen = {"200": 0, "502": 0, "end": 0}
        waits = []
        other = []
        lock = threading.Lock()
        stop = threading.Event()

        def client():
            while not stop.is_set():
                start = time.monotonic()
                try:
                    with self.lab.connect_relay() as sock:
                        sock.sendall(b"GET http://target.test/ HTTP/1.1\r\nHost: target.test\r\n\r\n")
                        data, how = recv_all(sock, timeout=WAIT_BOUND)
                except OSError as e:
                    data, how = b"", f"error {e}"
                took = time.monotonic() - start
                with lock:
                    if how == "timeout":
                        waits.append((took, data))
                    elif data == OK_ANSWER:
                        seen["200"] += 1
                    elif data == BAD_GATEWAY:
                        seen["502"] += 1
                    elif data == b"" or data.startswith(b"HTTP/1.1 200") or how.startswith("error"):
                        seen["end"] += 1
                    else:
                        other.append(data)

        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        try:
            for i in range(20):
                self.lab.move_adapter_address(f"10.173.45.{3 + i % 2}/24")
                time.sleep(0.15)
            self.lab.move_adapter_address(f"{CLIENT_ADDR}/24")
            time.sleep(0.5)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
        self.assertEqual(waits, [], f"clients waited; the others saw {seen}")
        self.assertEqual(other, [])
        self.assertGreater(seen["200"], 0, seen)

        self.upstream.close()
        silent = FakeUpstream(self.lab)
        self.addCleanup(silent.close)
        assert_all_slots_free(self, silent)


@unittest.skipIf(zel.WINE, "the shim fails the lookups of the Linux C library; the exe under Wine "
                           "reads the adapter through Wine's own services")
class FailedLookups(zel.LabCase):
    """A relay whose adapter lookups fail with EMFILE while a file exists
    (tests/helpers/lookup_fail.c, preloaded)."""

    squid = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fail_file = os.path.join(cls.lab.tmp, "lookups-fail")
        shim = zel.helper_shim(cls.lab, "lookup_fail")
        cls.relay = zel.start_relay(cls.lab, {"LD_PRELOAD": shim, "LOOKUP_FAIL_FILE": cls.fail_file})
        cls.addClassCleanup(cls.relay.kill)

    def test_a_move_while_lookups_fail_still_ends_the_splice(self):
        """The address moves while the lookups fail, so the move's one
        report meets a reading that tells nothing, and no other change
        follows: the splice from the old address still ends, soon after
        the lookups work again."""
        self.assertIn(self.relay.readiness(15), (b"READY\n", b"READY_NO_HEALTH\n"),
                      f"stderr: {self.relay.stderr_text()!r}")
        upstream = FakeUpstream(self.lab, FakeUpstream.answering)
        self.addCleanup(upstream.close)
        client = self.lab.connect_relay()
        self.addCleanup(client.close)
        client.sendall(b"r\n")
        self.assertEqual(recv_until(client, b"\n"), b"r\n")
        self.addCleanup(self.lab.move_adapter_address, f"{CLIENT_ADDR}/24")
        open(self.fail_file, "w").close()
        try:
            self.lab.move_adapter_address("10.173.45.7/24")
            time.sleep(LOOKUPS_FAIL_FOR)
        finally:
            os.remove(self.fail_file)
        ended = ends_within(client, END_AFTER_FAILED_LOOKUPS + 3)
        self.assertIsNotNone(ended, "the splice from the moved address stayed open after the lookups worked again")
        took, how = ended
        self.assertLess(took, END_AFTER_FAILED_LOOKUPS, f"ended {took:.1f} s after the lookups worked again")
        self.assertEqual(how, "reset")


if __name__ == "__main__":
    unittest.main()
