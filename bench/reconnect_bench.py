#!/usr/bin/env python3
"""A reconnect of the tunnel under load, in the lab, run by hand as root:
  bench/reconnect_bench.py [--clients 8] [--idle 32] [--changes 6] BIN
BIN is the relay binary; an .exe runs under Wine (in the lab's own prefix).

The relay runs in a lab without Squid; a fake upstream proxy answers every
GET with a 200 and its end, and echoes anything else. CLIENTS clients send
one short request after another through the relay port (a new connection
each) for the whole run. Before each change IDLE idle splices are opened
(each checked with one round trip). Then the adapter's address moves
(10.173.45.3 and .4 by turns, as the tunnel service's reconnect does) and
the bench reports, per change:
  old ended   time from the change to the last idle splice ended
  first new   time from the change to the first tunnel connection from the
              new address
and, for the whole run, what the short clients saw: a 200, the 502, an end
(of stream or a reset, without a whole answer), and waits longer than 2 s
(which must be 0). Times count from the start of the `ip` command that
makes the change. Exits 1 when a splice outlived its bound (1 s; 1.6 s
under Wine, whose change callbacks never come, so the exe reads the adapter
once a second) or a client waited.
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
from bench_binary import configure  # noqa: E402

WAIT = 2.0
GET = b"GET http://target.test/ HTTP/1.1\r\nHost: target.test\r\n\r\n"


class ShortClients:
    """Clients that send one request per connection, one after another."""

    def __init__(self, zel, lab, count):
        self.zel, self.lab = zel, lab
        self.seen = {"200": 0, "502": 0, "end": 0, "wait": 0}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with self.lab.connect_relay() as sock:
                    sock.sendall(GET)
                    data, how = self.zel.recv_all(sock, timeout=WAIT)
            except OSError:
                data, how = b"", "error"
            kind = ("wait" if how == "timeout" else "200" if data == self.zel.FakeUpstream.OK_ANSWER
                    else "502" if data == self.zel.BAD_GATEWAY else "end")
            with self.lock:
                self.seen[kind] += 1

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)
        return dict(self.seen)


def open_idle(zel, lab, count):
    clients = []
    for _ in range(count):
        sock = lab.connect_relay()
        sock.sendall(b"i\n")
        zel.recv_until(sock, b"\n", timeout=10)
        clients.append(sock)
    return clients


def end_times(clients, limit):
    """Monotonic time at which each client's connection ended (None: still
    open after `limit` seconds)."""
    out = [None] * len(clients)

    def watch(i, sock):
        sock.settimeout(limit)
        try:
            while sock.recv(65536):
                pass
        except socket.timeout:
            return
        except OSError:
            pass
        out[i] = time.monotonic()

    threads = [threading.Thread(target=watch, args=(i, s)) for i, s in enumerate(clients)]
    for t in threads:
        t.start()
    return threads, out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--idle", type=int, default=32)
    p.add_argument("--changes", type=int, default=6)
    p.add_argument("binary")
    args = p.parse_args()
    configure(args.binary)
    import zel

    # Under Wine the change is seen by the once-a-second reading (the
    # system's callbacks never come): up to a second and one reading late.
    bound = 1.6 if zel.WINE else 1.0
    failed = False
    with zel.Lab(squid=False) as lab:
        relay = zel.start_relay(lab)
        line = relay.readiness(60 if zel.WINE else 15)
        if line not in (b"READY\n", b"READY_NO_HEALTH\n"):
            sys.exit(f"relay not ready: {line!r} {relay.stderr_text()!r}")
        upstream = zel.FakeUpstream(lab, zel.FakeUpstream.answering)
        lab.move_adapter_address("10.173.45.4/24")
        clients = ShortClients(zel, lab, args.clients)
        ended_after, first_new = [], []
        for k in range(args.changes):
            address = f"10.173.45.{3 + k % 2}"
            idle = open_idle(zel, lab, args.idle)
            threads, ends = end_times(idle, bound + 5)
            time.sleep(1.0)
            start = time.monotonic()
            lab.move_adapter_address(f"{address}/24")
            for t in threads:
                t.join()
            time.sleep(1.0)
            for s in idle:
                s.close()
            if any(e is None for e in ends):
                print(f"change {k + 1}: {sum(e is None for e in ends)} idle splices still open")
                failed = True
                continue
            last = max(ends) - start
            with upstream._cond:
                new = [t for _, peer, t in upstream.accepted if peer == address and t >= start]
            first = (min(new) - start) if new else None
            ended_after.append(last)
            if first is not None:
                first_new.append(first)
            print(f"change {k + 1} to {address}: old ended {last * 1000:.0f} ms, first new "
                  + (f"{first * 1000:.0f} ms" if first is not None else "none"))
            failed |= last > bound
        seen = clients.finish()
        upstream.close()
    print(f"binary {args.binary} ({'exe under Wine' if zel.WINE else 'Linux build'}), "
          f"{args.clients} short clients, {args.idle} idle splices, {args.changes} changes")
    if ended_after:
        print(f"old ended: median {statistics.median(ended_after) * 1000:.0f} ms, "
              f"max {max(ended_after) * 1000:.0f} ms")
    if first_new:
        print(f"first new: median {statistics.median(first_new) * 1000:.0f} ms, "
              f"max {max(first_new) * 1000:.0f} ms")
    print(f"short clients saw: 200 {seen['200']}, 502 {seen['502']}, end {seen['end']}, "
          f"waits > {WAIT:.0f} s {seen['wait']}")
    failed |= seen["wait"] > 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
