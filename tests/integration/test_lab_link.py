"""The lab's link with a round trip (lab.sh up --rtt, lab/delay_line.c): it
holds packets for the set time, jitter never reorders a direction, loss
takes about the set share, zel-family can be deleted and made again under
the delay line, and "down" ends it.

The lab does not depend on the binary under test, so this runs once: on
the plain Linux build, not on the Windows or sanitizer builds.
Timing is taken on one clock: both ends of each datagram are sockets of this
process, one in each namespace.
"""

import os
import socket
import statistics
import subprocess
import threading
import time
import unittest

import zel
from zel import PROXY_ADDR, Lab

PORT = 5999
# Datagrams per run; sent a little apart so that no socket buffer overflows.
COUNT = 600
GAP = 0.0003


def setUpModule():
    if zel.WINE or os.environ.get("ZEL_SANITIZED"):
        raise unittest.SkipTest("the lab does not depend on the build: checked on the plain Linux one")
    zel.require_lab()


def link_lab(rtt_ms, jitter_ms=0, loss_pct=0):
    """A lab without Squid on exactly this link, whatever ZEL_LAB_* say."""
    return Lab(squid=False, rtt_ms=rtt_ms, jitter_ms=jitter_ms, loss_pct=loss_pct)


def one_way_delays(lab, count=COUNT):
    """Sends `count` numbered datagrams from the client to the far side;
    returns [(number, one-way delay in s)] in the order they arrived."""
    receiver = zel.ns_socket(lab.far_ns, kind=socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    receiver.bind((PROXY_ADDR, PORT))
    sender = zel.ns_socket(lab.client_ns, kind=socket.SOCK_DGRAM)
    sent = [0.0] * count
    arrived = []
    done = threading.Event()

    def receive():
        receiver.settimeout(0.5 + lab.rtt)
        try:
            while True:
                data, _ = receiver.recvfrom(64)
                arrived.append((int(data), time.monotonic()))
        except socket.timeout:
            pass
        done.set()

    thread = threading.Thread(target=receive)
    thread.start()
    try:
        for n in range(count):
            sent[n] = time.monotonic()
            sender.sendto(b"%d" % n, (PROXY_ADDR, PORT))
            time.sleep(GAP)
        thread.join(timeout=30)
    finally:
        sender.close()
        receiver.close()
    return [(n, at - sent[n]) for n, at in arrived]


def round_trips(lab, count=10):
    """TCP connect times from the client to a far listener (one round trip
    each), in seconds."""
    listener = zel.ns_listen(lab.far_ns, PROXY_ADDR, PORT)
    try:
        times = []
        for _ in range(count):
            start = time.monotonic()
            zel.ns_connect(lab.client_ns, PROXY_ADDR, PORT, timeout=5).close()
            times.append(time.monotonic() - start)
            listener.accept()[0].close()
        return times
    finally:
        listener.close()


def adapter_index(lab):
    out = lab.client(["ip", "-o", "link", "show", "zel-family"], check=True,
                     stdout=subprocess.PIPE, text=True).stdout
    return int(out.split(":", 1)[0])


def running(pid):
    """False once the process has ended: gone, or a zombie that init has
    not reaped yet (lab.sh's processes are orphans)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def reachable(lab):
    try:
        round_trips(lab, count=1)
        return True
    except OSError:
        return False


class Delay(unittest.TestCase):
    def test_round_trip_and_one_way_delay(self):
        rtt_ms = 40
        with link_lab(rtt_ms) as lab:
            times = round_trips(lab)
            delays = [d for _, d in one_way_delays(lab)]
        # Never sooner than set; the median well within half a round trip
        # more (a delay line that held packets twice as long would fail).
        self.assertGreaterEqual(min(times), rtt_ms / 1000)
        self.assertLess(statistics.median(times), 1.5 * rtt_ms / 1000)
        self.assertEqual(len(delays), COUNT)
        self.assertGreaterEqual(min(delays), rtt_ms / 2000)
        self.assertLess(statistics.median(delays), 1.5 * rtt_ms / 2000)

    def test_jitter_spreads_delays_without_reordering(self):
        rtt_ms, jitter_ms = 20, 8
        with link_lab(rtt_ms, jitter_ms) as lab:
            arrived = one_way_delays(lab)
        numbers = [n for n, _ in arrived]
        delays = [d for _, d in arrived]
        self.assertEqual(numbers, list(range(COUNT)), "lost or out of order")
        # Datagrams 0.3 ms apart with ±8 ms each would be reordered without
        # the queue's order; with it, delays still spread over the range.
        self.assertGreaterEqual(min(delays), (rtt_ms / 2 - jitter_ms) / 1000)
        self.assertGreater(max(delays) - min(delays), jitter_ms / 1000)

    def test_loss_takes_about_its_share(self):
        loss_pct = 30
        with link_lab(2, loss_pct=loss_pct) as lab:
            arrived = one_way_delays(lab)
        numbers = [n for n, _ in arrived]
        self.assertEqual(numbers, sorted(numbers))
        # 600 draws at 30 %: the standard deviation is under 2 % points.
        share_lost = 100 * (1 - len(arrived) / COUNT)
        self.assertLess(abs(share_lost - loss_pct), 8, f"{share_lost:.1f} % lost")


class Adapter(unittest.TestCase):
    def test_deleted_and_made_again_then_down(self):
        lab = link_lab(10).up()
        try:
            with open(os.path.join(lab.dir, "pids", "delay.pid")) as f:
                delay_pid = int(f.read())
            index = adapter_index(lab)
            for what, change in (("remake", lab.remake_adapter),
                                 ("deleted by hand, then remake",
                                  lambda: (lab.remove_adapter(), lab.remake_adapter()))):
                with self.subTest(what):
                    change()
                    new_index = adapter_index(lab)
                    self.assertNotEqual(new_index, index)
                    index = new_index
                    self.assertTrue(reachable(lab))
            with self.subTest("deleted by hand: the link stays cut"):
                lab.remove_adapter()
                self.assertFalse(reachable(lab))
                lab.remake_adapter()
                self.assertTrue(reachable(lab))
        finally:
            lab.down()
        self.assertFalse(running(delay_pid), "the delay line outlived the lab")


if __name__ == "__main__":
    unittest.main()
