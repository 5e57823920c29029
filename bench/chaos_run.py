#!/usr/bin/env python3
"""A chaos run against one relay, in the lab, run by hand as root:

  bench/chaos_run.py [--seconds 600] [--seed N] [--timeline] [--rtt MS] BIN

BIN is the relay binary; an .exe runs under Wine (in the lab's own prefix).
The relay runs in a lab with Squid, whose targets answer HTTP on port 80 and
a banner and an echo on port 443. The Linux build's lab has a link with a
round trip of 10 ms (--rtt), over which the relay keeps tunnel connections
dialled ahead, so that every fault meets those too; the exe keeps none and
runs on the veth. For SECONDS, all at once:

  load     clients that send one proxy request after another through the
           relay port (GET http://target.test/, one connection each) and
           through the SOCKS port (CONNECT target.test:443, the banner, one
           echo); 16 idle splices on the relay port (CONNECT through Squid)
           and 8 on the SOCKS port, each sending one line every few seconds
           and waiting for its echo, and opened again whenever the relay
           ends it; a tunnel probe ("/health") every second; and an edit of
           the domain list ("/domains", with the pairing token from the
           relay's configuration folder) every 200 ms. And, to tell the
           lab's faults from the relay's, the upstream proxy is asked
           directly (past the relay) every 5 s.
  faults   at random moments from a seeded generator, each kind once per
           round in random order: the adapter's address moved; the link
           down and up; and, for the Linux build only, the adapter deleted
           and made again (Wine keeps failing every query of a deleted
           interface); the change reports broken (tests/helpers/
           netlink_break.c, preloaded: the relay's netlink socket fails and
           cannot be opened again): a spare address added and taken away
           breaks the socket and ends nothing, then the address moves, which
           only the relay's own reading of the adapter can see, and the
           reports stay broken for 9 to 11 s more; the adapter lookups
           fail for about a second around an address move (tests/helpers/
           lookup_fail.c, preloaded: getifaddrs and if_nametoindex fail with
           EMFILE), so that the move's one report meets a reading that tells
           nothing, and no other fault follows for 9 to 11 s; and
           descriptors run short
           for a second or two (prlimit --pid lowers the running relay's
           soft limit to leave one number free, then restores it; left out
           against a build with UBSan, whose vptr check needs free
           descriptors).

Every outcome is counted by kind. Every wait for an answer is timed: from
the connect or the send to the answer, the end of the stream or a reset;
a wait is given up after 12 s. Then the adapter is restored and the checks
run:

  lab          the upstream proxy, asked directly, answers at the end
               (otherwise the other checks say nothing about the relay; its
               log's last lines are shown);
  waits        no client waited more than 8 s for an answer;
  health       "/health" answers 204 "ready" again (five tries, 1 s apart);
  at once      128 relay and 64 SOCKS connections are open at once and each
               gets its CONNECT answer, the banner and an echo;
  descriptors  the relay's open descriptors (for the exe: its sockets and
  and memory   its wineserver's, which holds one for every socket object)
               and its resident memory come back to where they were before
               the faults, within 2 descriptors and 4 MiB (or 15 %): both
               are measured after a warm-up that opened the same 128 + 64
               connections, once the relay is quiet again; and the resident
               memory sampled under load grows by no more than 2 MiB (or
               10 %) from the first third of the run to the last (not
               compared for the sanitizer builds, whose runtimes keep memory
               of their own);
  domains      "domains.json" parses, lists exactly the names of the last
               list the relay acknowledged, equals the list that the
               acknowledged edits make (when no edit went unanswered), and a
               listing gives the same;
  faults       every kind of fault was injected at least once (a run too
               short for one round of them fails here);
  relay        the relay ran to the end, served each kind of load at least
               once, and stops with status 0 when its standard input ends.

Prints the report; exits 1 when a check failed. --timeline prints every
fault with its time.
"""
import argparse
import collections
import errno
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from bench_binary import configure  # noqa: E402

WAIT_BOUND = 8.0        # the longest wait for an answer that passes
GIVE_UP = 12.0          # a wait this long is cut off
RELAY_SLOTS, SOCKS_SLOTS = 128, 64
RELAY_CLIENTS, SOCKS_CLIENTS = 4, 2
RELAY_IDLE, SOCKS_IDLE = 16, 8
HEALTH_EVERY, EDIT_EVERY, PROXY_EVERY = 1.0, 0.2, 5.0
# The lab's 443 target forks a process per connection: opening the 192
# connections of the final check takes a few seconds on a busy machine.
AT_ONCE_LIMIT = 60.0
# Adapter addresses that the moves choose from; the lab starts with the first.
ADDRESSES = [f"10.173.45.{n}" for n in range(2, 10)]
# Added and taken away again while the change reports are broken.
SPARE_ADDRESS = "10.173.45.99/24"
# How long the adapter lookups fail around a move: about as long as a
# descriptor shortage lasts.
LOOKUPS_FAIL_FOR = 1.0
DOMAIN_POOL = [f"n{i}.chaos.test" for i in range(40)]
# How far the figures may be from where they were after the warm-up.
FD_MARGIN = 2
# After the final peak the heap is laid out differently than after the
# warm-up's; under load it stays put.
RSS_BACK_MIB, RSS_BACK_SHARE = 4.0, 0.15
RSS_GROWTH_MIB, RSS_GROWTH_SHARE = 2.0, 0.10

GET = b"GET http://target.test/ HTTP/1.1\r\nHost: target.test\r\nConnection: close\r\n\r\n"
CONNECT = b"CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n"
GREETING = b"\x05\x01\x00"


class Outcome(Exception):
    """How one exchange ended, when it did not end well."""

    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


class Tally:
    """Counts by group and kind, and every wait for an answer."""

    def __init__(self, clock):
        self.clock = clock
        self.lock = threading.Lock()
        self.counts = collections.defaultdict(collections.Counter)
        self.waits = collections.defaultdict(list)
        self.long = []   # (time, group, what, seconds)
        self.top = []    # the longest waits, as in `long`

    def count(self, group, kind):
        with self.lock:
            self.counts[group][kind] += 1

    def waited(self, group, what, seconds):
        with self.lock:
            self.waits[group].append(seconds)
            wait = (self.clock() - seconds, group, what, seconds)
            if seconds > WAIT_BOUND:
                self.long.append(wait)
            if len(self.top) < 3 or seconds > self.top[-1][3]:
                self.top = sorted(self.top + [wait], key=lambda w: -w[3])[:3]


class Check:
    """A check's verdict: passed True or False, or None when it does not
    apply to this build (the detail says why)."""

    def __init__(self, name, passed, detail):
        self.name, self.passed, self.detail = name, passed, detail

    def __str__(self):
        verdict = {True: "PASS", False: "FAIL", None: "SKIP"}[self.passed]
        return f"{verdict}  {self.name}: {self.detail}"


class Report:
    def __init__(self):
        self.lines = []
        self.checks = []

    def add(self, line=""):
        self.lines.append(line)

    def check(self, name, passed, detail):
        self.checks.append(Check(name, bool(passed), detail))

    def skip(self, name, reason):
        self.checks.append(Check(name, None, reason))

    @property
    def passed(self):
        return (any(c.passed for c in self.checks)
                and all(c.passed is not False for c in self.checks))


def step(tally, group, what, exchange):
    """Runs one exchange (a send and the wait for its answer, or a wait
    alone) and records how long it waited. Failures become an Outcome."""
    start = time.monotonic()
    try:
        return exchange()
    except TimeoutError:     # socket.timeout included
        raise Outcome(f"no answer ({what})")
    except EOFError:
        raise Outcome(f"ended ({what})")
    except ConnectionResetError:
        raise Outcome(f"reset ({what})")
    except OSError as e:
        raise Outcome(f"{errno_name(e)} ({what})")
    finally:
        tally.waited(group, what, time.monotonic() - start)


def errno_name(error):
    return errno.errorcode.get(error.errno, type(error).__name__) if error.errno else type(error).__name__


class ChaosRun:
    """The load, the faults and what they met, for one relay in `lab`."""

    def __init__(self, zel, lab, relay, rng, token):
        # The tests' helpers read the environment when imported.
        from test_domains import Client
        from test_socks import NO_AUTH, name_request, recv_exact, reply
        self.Client = Client
        self.NO_AUTH, self.name_request, self.recv_exact, self.reply = NO_AUTH, name_request, recv_exact, reply
        self.zel, self.lab, self.relay, self.rng, self.token = zel, lab, relay, rng, token
        self.stop = threading.Event()
        self.began = time.monotonic()
        self.tally = Tally(self.clock)
        self.address = zel.CLIENT_ADDR
        self.faults = []             # (start, end, kind, detail)
        self.faults_lock = threading.Lock()
        self.break_file = break_file(lab)
        self.lookup_fail_file = lookup_fail_file(lab)
        # The domain list as the relay acknowledged it.
        self.acknowledged = None     # the last listing answered to an edit
        self.model = {}              # every name's state after the acknowledged edits
        self.unsure = 0              # edits whose fate is unknown

    def clock(self):
        return time.monotonic() - self.began

    # ------------------------------------------------------------ sockets

    def connect(self, port):
        return self.zel.ns_connect(self.lab.client_ns, "127.0.0.1", port, timeout=GIVE_UP)

    def open_tunnel(self, port, group):
        """A tunnel to target.test:443 through the relay port (an HTTP
        CONNECT that Squid answers) or the SOCKS port, read up to the
        target's banner."""
        zel = self.zel
        sock = step(self.tally, group, "connect", lambda: self.connect(port))
        try:
            if port == zel.RELAY_PORT:
                def answer():
                    sock.sendall(CONNECT)
                    return zel.recv_until(sock, b"\r\n\r\n", GIVE_UP)
                head = step(self.tally, group, "CONNECT answer", answer)
                if head.startswith(zel.BAD_GATEWAY[:12]):
                    raise Outcome("502")
                if not head.startswith(b"HTTP/1.1 200"):
                    raise Outcome(f"proxy answered {head[9:12].decode(errors='replace')}")
                rest = head[head.index(b"\r\n\r\n") + 4:]
            else:
                method = step(self.tally, group, "method selection", lambda: (
                    sock.sendall(GREETING), self.recv_exact(sock, 2, GIVE_UP))[1])
                if method != self.NO_AUTH:
                    raise Outcome(f"method selection {method!r}")
                got = step(self.tally, group, "SOCKS reply", lambda: (
                    sock.sendall(self.name_request("target.test")), self.recv_exact(sock, 10, GIVE_UP))[1])
                if got != self.reply(0):
                    raise Outcome(f"refused, code {got[1]}")
                rest = b""
            if b"\n" not in rest:
                rest += step(self.tally, group, "banner", lambda: zel.recv_until(sock, b"\n", GIVE_UP))
            if rest != zel.BANNER_443:
                raise Outcome("wrong banner")
            return sock
        except BaseException:
            sock.close()
            raise

    def echo(self, sock, group, line):
        got = step(self.tally, group, "echo", lambda: (
            sock.sendall(line), self.zel.recv_until(sock, b"\n", GIVE_UP))[1])
        if got != line:
            raise Outcome("wrong echo")

    def control(self, method, path, token=None, body=None):
        with self.Client(self.lab.client_ns, timeout=GIVE_UP) as c:
            return c.request(method, token=token, body=body, path=path)

    # --------------------------------------------------------------- load

    def relay_requests(self, rng):
        zel, group = self.zel, "relay port, one request each"
        while not self.stop.is_set():
            try:
                sock = step(self.tally, group, "connect", lambda: self.connect(zel.RELAY_PORT))
                with sock:
                    data, how = step(self.tally, group, "answer", lambda: (
                        sock.sendall(GET), zel.recv_all(sock, timeout=GIVE_UP))[1])
                if how == "timeout":
                    kind = "no answer (answer)"
                elif data == zel.BAD_GATEWAY:
                    kind = "502"
                elif data.startswith(b"HTTP/1.1 200") and data.endswith(zel.INDEX_TEXT):
                    kind = "ok"
                elif data.startswith(b"HTTP/1.") and data[9:12] != b"200":
                    kind = f"proxy answered {data[9:12].decode(errors='replace')}"
                elif not data:
                    kind = "closed without a byte" if how == "eof" else "reset without a byte"
                else:
                    kind = "cut short" if how == "eof" else "cut short by a reset"
            except Outcome as o:
                kind = o.kind
            self.tally.count(group, kind)
            self.stop.wait(rng.uniform(0, 0.04))

    def socks_requests(self, rng):
        group = "SOCKS port, one tunnel each"
        while not self.stop.is_set():
            try:
                with self.open_tunnel(self.zel.SOCKS_PORT, group) as sock:
                    self.echo(sock, group, b"short\n")
                kind = "ok"
            except Outcome as o:
                kind = o.kind
            self.tally.count(group, kind)
            self.stop.wait(rng.uniform(0, 0.04))

    def idle_splices(self, port, index, rng):
        group = "idle relay splices" if port == self.zel.RELAY_PORT else "idle SOCKS splices"
        while not self.stop.is_set():
            try:
                sock = self.open_tunnel(port, group)
            except Outcome as o:
                self.tally.count(group, f"not opened: {o.kind}")
                self.stop.wait(0.2)
                continue
            self.tally.count(group, "opened")
            with sock:
                n = 0
                while not self.stop.wait(rng.uniform(1.0, 3.0)):
                    n += 1
                    try:
                        self.echo(sock, group, b"idle %d %d\n" % (index, n))
                    except Outcome as o:
                        self.tally.count(group, o.kind)
                        break
                    self.tally.count(group, "echo")

    def health(self):
        group = "/health every second"
        next_at = time.monotonic()
        while not self.stop.wait(max(0.0, next_at - time.monotonic())):
            next_at = max(next_at + HEALTH_EVERY, time.monotonic())
            try:
                r = step(self.tally, group, "answer", lambda: self.control("GET", "/health"))
                kind = f"{r.status} {r.header('X-Zel-Stage') or '(no stage)'}"
            except Outcome as o:
                kind = o.kind
            except (ValueError, IndexError) as e:
                kind = f"unreadable answer ({e})"
            self.tally.count(group, kind)

    def proxy_directly(self):
        """The lab's own health: the upstream proxy asked directly from the
        client namespace, past the relay, from the adapter's address."""
        while not self.stop.wait(PROXY_EVERY):
            self.tally.count("the lab's proxy asked directly, every 5 s", self.ask_proxy())

    def ask_proxy(self):
        zel = self.zel
        try:
            with zel.ns_connect(self.lab.client_ns, zel.PROXY_ADDR, zel.PROXY_PORT, timeout=5) as sock:
                sock.sendall(GET)
                data, how = zel.recv_all(sock, timeout=5)
        except OSError as e:
            return errno_name(e)
        if data.startswith(b"HTTP/1.1 200") and data.endswith(zel.INDEX_TEXT):
            return "ok"
        return f"{how} after {data[:12]!r}"

    def domain_edits(self, rng):
        from domains_reliability import apply
        group = "/domains edits"
        next_at = time.monotonic()
        while not self.stop.wait(max(0.0, next_at - time.monotonic())):
            next_at = max(next_at + EDIT_EVERY, time.monotonic())
            action = rng.choice(("add", "remove", "merge"))
            edit = {"action": action,
                    "domains": rng.sample(DOMAIN_POOL, rng.randint(1, 5) if action == "merge" else 1)}
            try:
                r = step(self.tally, group, "answer", lambda: self.control(
                    "POST", "/domains", token=self.token, body=edit))
            except Outcome as o:
                self.tally.count(group, o.kind)
                self.unsure += 1
                continue
            except (ValueError, IndexError) as e:
                self.tally.count(group, f"unreadable answer ({e})")
                self.unsure += 1
                continue
            self.tally.count(group, str(r.status))
            if r.status == 200:
                try:
                    self.acknowledged = json.loads(r.body)
                except ValueError:
                    self.tally.count(group, "200 with a body that is no JSON")
                    self.unsure += 1
                    continue
                self.model = apply(self.model, edit)

    # ------------------------------------------------------------- faults

    def fault_kinds(self):
        kinds = [("address moved", self.move), ("link down and up", self.link_down_up)]
        left_out = []
        if not self.zel.WINE:
            kinds += [("adapter made again", self.remake),
                      ("change reports broken", self.reports_broken),
                      ("lookups fail around a move", self.lookups_fail)]
            if "undefined" in os.environ.get("ZEL_SANITIZED", ""):
                left_out.append("descriptors short (UBSan's vptr check needs free descriptors: "
                                "it would report a valid object when none is left)")
            else:
                kinds.append(("descriptors short", self.descriptors_short))
        else:
            left_out.append("adapter made again, change reports broken, lookups fail around a move, "
                            "descriptors short (Linux build only: Wine keeps failing every query "
                            "of a deleted interface, the exe has no netlink socket, reads the "
                            "adapter through Wine's services, and its sockets are the "
                            "wineserver's descriptors)")
        return kinds, left_out

    def inject(self, rng, kinds):
        order = []
        while not self.stop.wait(rng.uniform(1.0, 4.0)):
            if not order:
                order = rng.sample(kinds, len(kinds))
            kind, fault = order.pop()
            start = self.clock()
            try:
                detail = fault(rng)
            except (OSError, subprocess.CalledProcessError) as e:
                kind, detail = f"{kind} (failed)", str(e)
            with self.faults_lock:
                self.faults.append((start, self.clock(), kind, detail))
            self.tally.count("faults", kind)

    def move(self, rng):
        old, new = self.address, rng.choice([a for a in ADDRESSES if a != self.address])
        self.lab.move_adapter_address(f"{new}/24")
        self.address = new
        return f"{old} -> {new}"

    def link_down_up(self, rng):
        down = rng.uniform(0.3, 2.0)
        self.lab.set_adapter(False)
        time.sleep(down)
        self.lab.set_adapter(True)
        return f"down {down:.1f} s"

    def remake(self, rng):
        self.lab.remake_adapter()
        old, self.address = self.address, self.zel.CLIENT_ADDR
        return f"{old} -> new index, {self.address}"

    def reports_broken(self, rng):
        open(self.break_file, "w").close()
        try:
            time.sleep(0.2)
            # A change that leaves every connection alone: its report meets
            # the broken socket, and the check that follows ends nothing.
            self.lab.add_adapter_address(SPARE_ADDRESS)
            self.lab.del_adapter_address(SPARE_ADDRESS)
            hold = rng.uniform(1.0, 2.5)
            time.sleep(hold)
            # Only a reading of the adapter can see this one.
            moved = self.move(rng)
            # Longer than the longest wait allowed: a relay that leaves the
            # splices of the move to the mended reports keeps a client
            # waiting for its echo past the bound.
            after = rng.uniform(WAIT_BOUND + 1, WAIT_BOUND + 3)
            time.sleep(after)
        finally:
            os.remove(self.break_file)
        return f"broken by a spare address, {hold:.1f} s later {moved}, mended {after:.1f} s later"

    def lookups_fail(self, rng):
        open(self.lookup_fail_file, "w").close()
        try:
            before = rng.uniform(LOOKUPS_FAIL_FOR / 4, LOOKUPS_FAIL_FOR / 2)
            time.sleep(before)
            moved = self.move(rng)
            time.sleep(LOOKUPS_FAIL_FOR - before)
        finally:
            os.remove(self.lookup_fail_file)
        # Longer than the longest wait allowed, with no other change: a relay
        # that takes the failed reading for "nothing changed" keeps the
        # splices of the old address waiting for their echo past the bound.
        after = rng.uniform(WAIT_BOUND + 1, WAIT_BOUND + 3)
        time.sleep(after)
        return f"lookups failing, {before:.1f} s later {moved}, working again {LOOKUPS_FAIL_FOR - before:.1f} s later"

    def descriptors_short(self, rng):
        pid = self.relay.proc.pid
        soft = open_files_limit(pid)
        # New descriptors take the lowest free number below the limit.
        limit = (self.zel.fd_count(pid) or 0) + 1
        hold = rng.uniform(1.0, 2.0)
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={limit}:"], check=True)
        try:
            time.sleep(hold)
        finally:
            subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={soft}:"], check=True)
        return f"limit {limit} for {hold:.1f} s"

    def restore(self):
        for flag in (self.break_file, self.lookup_fail_file):
            if os.path.exists(flag):
                os.remove(flag)
        self.lab.set_adapter(True)
        if self.address != self.zel.CLIENT_ADDR:
            self.lab.move_adapter_address(f"{self.zel.CLIENT_ADDR}/24")
            self.address = self.zel.CLIENT_ADDR

    # ---------------------------------------------------------- the phases

    def run_load(self, seconds, seed, kinds):
        rngs = random.Random(seed)
        threads = []

        def start(target, *args):
            t = threading.Thread(target=target, args=args, daemon=True)
            t.start()
            threads.append(t)

        for _ in range(RELAY_CLIENTS):
            start(self.relay_requests, random.Random(rngs.random()))
        for _ in range(SOCKS_CLIENTS):
            start(self.socks_requests, random.Random(rngs.random()))
        for i in range(RELAY_IDLE):
            start(self.idle_splices, self.zel.RELAY_PORT, i, random.Random(rngs.random()))
        for i in range(SOCKS_IDLE):
            start(self.idle_splices, self.zel.SOCKS_PORT, i, random.Random(rngs.random()))
        start(self.health)
        start(self.proxy_directly)
        start(self.domain_edits, random.Random(rngs.random()))
        injector = threading.Thread(target=self.inject, args=(self.rng, kinds), daemon=True)
        injector.start()
        self.stop.wait(seconds)
        self.stop.set()
        injector.join()
        for t in threads:
            t.join(GIVE_UP + 10)
        stuck = sum(t.is_alive() for t in threads)
        self.restore()
        return stuck

    def served_at_once(self):
        """RELAY_SLOTS tunnels through the relay port and SOCKS_SLOTS through
        the SOCKS port, all open at once: each gets its answer, the banner
        and one echo while every other one is open. Returns (relay ok,
        SOCKS ok, problems)."""
        zel = self.zel
        opened, problems = [], collections.Counter()
        ok = collections.Counter()
        deadline = time.monotonic() + AT_ONCE_LIMIT

        def left():
            return max(0.1, deadline - time.monotonic())
        try:
            for port, n in ((zel.RELAY_PORT, RELAY_SLOTS), (zel.SOCKS_PORT, SOCKS_SLOTS)):
                for _ in range(n):
                    try:
                        sock = self.connect(port)
                        sock.sendall(CONNECT if port == zel.RELAY_PORT
                                     else GREETING + self.name_request("target.test"))
                        opened.append((port, sock))
                    except OSError as e:
                        problems[f"{port}: connect {errno_name(e)}"] += 1
            live = []
            for port, sock in opened:
                try:
                    if port == zel.RELAY_PORT:
                        head = zel.recv_until(sock, b"\r\n\r\n", left())
                        if not head.startswith(b"HTTP/1.1 200"):
                            raise Outcome(f"answer {head[:12]!r}")
                        rest = head[head.index(b"\r\n\r\n") + 4:]
                    else:
                        got = self.recv_exact(sock, 12, left())
                        if got != self.NO_AUTH + self.reply(0):
                            raise Outcome(f"answer {got!r}")
                        rest = b""
                    if b"\n" not in rest:
                        rest += zel.recv_until(sock, b"\n", left())
                    if rest != zel.BANNER_443:
                        raise Outcome("wrong banner")
                    live.append((port, sock))
                except (Outcome, OSError, EOFError) as e:
                    problems[f"{port}: {type(e).__name__} {e}"[:120]] += 1
            for i, (port, sock) in enumerate(live):
                try:
                    sock.sendall(b"all at once %d\n" % i)
                except OSError:
                    pass   # the reading below tells
            for i, (port, sock) in enumerate(live):
                try:
                    if zel.recv_until(sock, b"\n", left()) == b"all at once %d\n" % i:
                        ok[port] += 1
                    else:
                        problems[f"{port}: wrong echo"] += 1
                except (OSError, EOFError) as e:
                    problems[f"{port}: echo {type(e).__name__} {e}"[:120]] += 1
        finally:
            for _, sock in opened:
                sock.close()
        return ok[zel.RELAY_PORT], ok[zel.SOCKS_PORT], problems


def break_file(lab):
    """While this file exists, the preloaded shim breaks the relay's netlink
    socket."""
    return os.path.join(lab.tmp, "netlink-broken")


def lookup_fail_file(lab):
    """While this file exists, the preloaded shim fails the relay's adapter
    lookups."""
    return os.path.join(lab.tmp, "lookups-fail")


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise RuntimeError(f"no descriptor limit of {pid}")


class Figures:
    """The relay's descriptors, threads and resident memory. For the Linux
    build its descriptors are checked. For the exe under Wine they are not:
    every thread of a Wine process holds a few pipes to its wineserver, and
    Wine keeps threads of its own. What is checked there is what a lost
    connection would leave: the exe's sockets and its wineserver's, which
    holds one descriptor for every socket object of its programs."""

    def __init__(self, zel, relay, lab):
        self.zel = zel
        self.pid = relay.proc.pid
        self.server = zel.wineserver_pid(lab)
        self.checked = ("sockets", "wineserver sockets") if self.server else ("fds",)

    def sample(self):
        zel = self.zel
        out = {"fds": zel.fd_count(self.pid), "threads": zel.thread_count(self.pid)}
        if self.server:
            out.update({"sockets": zel.fd_count(self.pid, "socket"),
                        "wineserver fds": zel.fd_count(self.server),
                        "wineserver sockets": zel.fd_count(self.server, "socket")})
        return out

    def rss_mib(self):
        kib = self.zel.resident_kib(self.pid)
        return None if kib is None else kib / 1024

    def quiet(self, target=None, settle=2.0, limit=30.0):
        """A sample once the checked counts have not changed for `settle`
        seconds and, given a target, are no higher than it (or after
        `limit` seconds)."""
        deadline = time.monotonic() + limit
        last = self.sample()
        since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.25)
            now = self.sample()
            if any(now[k] != last[k] for k in self.checked):
                since = time.monotonic()
            last = now
            if time.monotonic() - since >= settle and (target is None or all(
                    now[k] is not None and now[k] <= target[k] for k in self.checked)):
                break
        return last

    def back(self, start, end):
        return all(end[k] is not None and end[k] <= start[k] + FD_MARGIN for k in self.checked)


def lab_figures(zel, lab):
    """Squid's descriptors and the processes of the far namespace (the 443
    target runs two for every open connection)."""
    try:
        with open(os.path.join(lab.dir, "pids", "squid.pid")) as f:
            squid = zel.fd_count(int(f.read()))
    except (OSError, ValueError):
        squid = None
    far = subprocess.run(["ip", "netns", "pids", lab.far_ns], stdout=subprocess.PIPE,
                         text=True, check=False).stdout.split()
    return (f"Squid {'not running' if squid is None else f'{squid} descriptors'}, "
            f"{len(far)} processes in the far namespace")


def squid_log_tail(lab, lines=8):
    try:
        with open(os.path.join(lab.dir, "squid", "cache.log"), errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError as e:
        return f"unreadable ({e})"


def wait_summary(waits):
    if not waits:
        return "no waits"
    return (f"waits median {statistics.median(waits) * 1000:.0f} ms, "
            f"max {max(waits):.2f} s")


def relay_log_summary(text):
    """The relay's log lines without their time stamps, counted."""
    lines = collections.Counter()
    for line in text.splitlines():
        parts = line.split(" ", 2)
        lines[parts[2] if len(parts) == 3 and ":" in parts[1] else line] += 1
    return lines


def default_rtt(zel):
    """The link's round trip: 10 ms for the Linux build, so that the relay
    keeps tunnel connections dialled ahead and the faults meet them too
    (it dials ahead only over a real round trip); the veth for the exe,
    which keeps none."""
    return None if zel.WINE else 10


def run(zel, seconds, seed=None, timeline=False, out=None, rtt_ms="default"):
    """One chaos run; returns its Report. `out` gets each line as it is
    known (progress included)."""
    from test_domains import config_dir, config_env

    seed = random.SystemRandom().randrange(1 << 32) if seed is None else seed
    rng = random.Random(seed)
    report = Report()
    say = out or (lambda line: None)

    def add(line=""):
        report.add(line)
        say(line)

    flavor = "exe under Wine" if zel.WINE else "Linux build"
    add(f"chaos run: {flavor} ({zel.BIN}), {seconds:g} s, seed {seed}"
        + (f", sanitized ({os.environ['ZEL_SANITIZED']})" if os.environ.get("ZEL_SANITIZED") else ""))
    if rtt_ms == "default":
        rtt_ms = default_rtt(zel)
    with zel.Lab(squid=True, extra_hosts=[zel.probe_host()], rtt_ms=rtt_ms) as lab:
        add(f"link: {'RTT %g ms' % (lab.rtt * 1000) if lab.rtt else 'the veth'}")
        env = config_env(lab)
        if not zel.WINE:
            shims = [zel.helper_shim(lab, "netlink_break"), zel.helper_shim(lab, "lookup_fail")]
            env.update(LD_PRELOAD=" ".join(shims), NETLINK_BREAK_FILE=break_file(lab),
                       LOOKUP_FAIL_FILE=lookup_fail_file(lab))
        relay = zel.start_relay(lab, env)
        line = relay.readiness(60 if zel.WINE else 15)
        if line != b"READY\n":
            report.check("relay started", False, f"readiness {line!r}; stderr: {relay.stderr_text()!r}")
            return report
        with open(os.path.join(config_dir(lab), "browser-token.txt")) as f:
            token = f.read()
        chaos = ChaosRun(zel, lab, relay, rng, token)
        figures = Figures(zel, relay, lab)

        # Warm-up: the same connections as the final check, so that the
        # figures compare the relay after the faults with the relay after
        # the same peak, not with a process that never served one.
        relays, socks, problems = chaos.served_at_once()
        start_fds = figures.quiet()
        start_rss = figures.rss_mib()
        add(f"warm-up: {relays} relay and {socks} SOCKS connections at once"
            + (f", problems {dict(problems)}" if problems else "")
            + f"; once quiet {start_fds}, resident {start_rss:.1f} MiB")
        if relays != RELAY_SLOTS or socks != SOCKS_SLOTS:
            report.check("warm-up served", False, f"{relays}/{RELAY_SLOTS}, {socks}/{SOCKS_SLOTS}: {dict(problems)}")

        chaos.began = time.monotonic()
        kinds, left_out = chaos.fault_kinds()
        memory = []

        def sample_memory():
            while not chaos.stop.wait(5.0):
                memory.append(figures.rss_mib() or 0.0)

        sampler = threading.Thread(target=sample_memory, daemon=True)
        sampler.start()
        stuck = chaos.run_load(seconds, seed, kinds)
        sampler.join()
        tally = chaos.tally
        third = max(1, len(memory) // 3)
        early, late = (max(memory[:third]), max(memory[-third:])) if memory else (None, None)
        if memory:
            add(f"resident memory under load (every 5 s): first third up to {early:.1f} MiB, "
                f"last third up to {late:.1f} MiB")
        add("faults: " + ", ".join(f"{k} {n}" for k, n in sorted(tally.counts["faults"].items())))
        for text in left_out:
            add(f"  left out: {text}")
        if timeline:
            for start, end, kind, detail in chaos.faults:
                add(f"  {start:7.1f} s  {kind}: {detail} ({end - start:.1f} s)")
        for group in sorted(tally.counts):
            if group == "faults":
                continue
            seen = ", ".join(f"{k} {n}" for k, n in tally.counts[group].most_common())
            add(f"{group}: {seen}; {wait_summary(tally.waits[group])}")

        alive_after_load = relay.alive()
        health = []
        for _ in range(5):
            time.sleep(1.0)
            try:
                r = chaos.control("GET", "/health")
                health.append(f"{r.status} {r.header('X-Zel-Stage')}")
            except Exception as e:  # noqa: BLE001 - reported as the answer
                health.append(f"{type(e).__name__}: {e}")
            if health[-1] == "204 ready":
                break

        end_fds_before = figures.quiet()
        relays, socks, problems = chaos.served_at_once()
        end_fds = figures.quiet(target={k: v + FD_MARGIN for k, v in start_fds.items() if v is not None})
        end_rss = figures.rss_mib()

        try:
            listing = chaos.control("GET", "/domains", token=token)
            listing = (listing.status, json.loads(listing.body) if listing.status == 200 else None)
        except Exception as e:  # noqa: BLE001 - reported as the answer
            listing = (f"{type(e).__name__}: {e}", None)
        try:
            with open(os.path.join(config_dir(lab), "domains.json"), "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            raw = None

        proxy = chaos.ask_proxy()
        squid = lab_figures(zel, lab)
        add(f"lab at the end: {squid}")

        relay.close_stdin()
        status = relay.wait(15)
        log = relay_log_summary(relay.stderr_text())
        add("relay log: " + ("; ".join(f"{n} x {text}" for text, n in log.most_common()) or "nothing"))

        # ----------------------------------------------------------- checks
        # Without a working proxy the checks below say nothing about the relay.
        proxy_detail = f"asked past the relay: {proxy}"
        if proxy != "ok":
            proxy_detail += "; Squid's log ends: " + squid_log_tail(lab)
        report.check("the lab's proxy answers at the end", proxy == "ok", proxy_detail)
        long_waits = sorted(tally.long)
        detail = "longest " + "; ".join(
            f"{took:.2f} s from {at:.1f} s ({group}, {what}) after {fault_before(chaos.faults, at)}"
            for at, group, what, took in tally.top)
        if long_waits:
            detail += f"; {len(long_waits)} over {WAIT_BOUND:g} s" + long_wait_summary(long_waits, chaos.faults)
        if stuck:
            detail += f"; {stuck} load threads still waiting"
        report.check(f"no client waited more than {WAIT_BOUND:g} s", not long_waits and not stuck, detail)

        report.check("/health answers 204 again", health and health[-1] == "204 ready",
                     " then ".join(health))

        report.check(f"{RELAY_SLOTS} relay and {SOCKS_SLOTS} SOCKS connections served at once",
                     relays == RELAY_SLOTS and socks == SOCKS_SLOTS,
                     f"relay {relays}, SOCKS {socks}"
                     + (f"; {dict(problems)}" if problems else "")
                     + f"; before them {end_fds_before}")

        report.check("descriptors back", figures.back(start_fds, end_fds),
                     f"after the warm-up {start_fds}, at the end {end_fds} "
                     f"(checked: {', '.join(figures.checked)}, margin {FD_MARGIN})")
        # Back after the end, and no growth from the first third of the load
        # to the last (what a leak per connection or per fault would show).
        back = max(RSS_BACK_MIB, start_rss * RSS_BACK_SHARE)
        growth = max(RSS_GROWTH_MIB, (early or 0.0) * RSS_GROWTH_SHARE)
        rss_ok = (end_rss is not None and end_rss <= start_rss + back
                  and (early is None or late <= early + growth))
        rss_detail = (f"after the warm-up {start_rss:.1f} MiB, at the end "
                      + (f"{end_rss:.1f} MiB" if end_rss is not None else "gone")
                      + f" (margin {back:.1f} MiB)"
                      + (f"; under load up to {early:.1f} MiB in the first third, "
                         f"{late:.1f} MiB in the last (margin {growth:.1f} MiB)" if memory else ""))
        sanitized = os.environ.get("ZEL_SANITIZED", "")
        if "address" in sanitized:
            report.skip("resident memory back", rss_detail + "; not compared: AddressSanitizer "
                        "keeps freed memory in its quarantine (256 MiB) and gives none back; "
                        "its leak check at the relay's exit covers leaks")
        elif "thread" in sanitized:
            report.skip("resident memory back", rss_detail + "; not compared: ThreadSanitizer's "
                        "own memory (shadow, race history, sync objects) grows with the work "
                        "done; the plain build's run checks the relay's memory")
        else:
            report.check("resident memory back", rss_ok, rss_detail)

        report.check("domains.json equals the last acknowledged list",
                     *domains_verdict(raw, chaos, listing))

        injected = tally.counts["faults"]
        missing = [k for k, _ in kinds if not injected[k]]
        failed = [k for k in injected if k.endswith("(failed)")]
        report.check("every kind of fault injected", not missing and not failed,
                     f"{sum(injected.values())} faults"
                     + (f"; never reached (run too short): {', '.join(missing)}" if missing else "")
                     + (f"; failed: {', '.join(failed)}" if failed else ""))

        served = all(tally.counts[g][k] > 0 for g, k in (
            ("relay port, one request each", "ok"), ("SOCKS port, one tunnel each", "ok"),
            ("idle relay splices", "echo"), ("idle SOCKS splices", "echo"),
            ("/health every second", "204 ready"), ("/domains edits", "200")))
        report.check("relay ran to the end and stopped", alive_after_load and served and status == 0,
                     f"alive after the load: {alive_after_load}; every kind of load served "
                     f"at least once: {served}; exit status on stop {status}")
    return report


def fault_before(faults, at):
    """The last fault that began before `at`, in words."""
    before = [f for f in faults if f[0] <= at]
    return f"the fault at {before[-1][0]:.1f} s: {before[-1][2]} ({before[-1][3]})" if before else "no fault"


def long_wait_summary(long_waits, faults):
    """The waits over the bound, grouped by the last fault that began before
    each wait did."""
    groups = collections.defaultdict(list)
    for wait in long_waits:
        groups[fault_before(faults, wait[0])].append(wait)
    out = ""
    for fault, waits in groups.items():
        what = collections.Counter(f"{group}, {what}" for _, group, what, _ in waits)
        out += (f"\n      {len(waits)} began {min(w[0] for w in waits):.1f}-{max(w[0] for w in waits):.1f} s, "
                f"up to {max(w[3] for w in waits):.1f} s long ("
                + "; ".join(f"{n} {k}" for k, n in what.most_common()) + "), after " + fault)
    return out


def domains_verdict(raw, chaos, listing):
    """(passed, detail) for the domain list file against what the relay
    acknowledged."""
    acknowledged = chaos.acknowledged
    if raw is None:
        return acknowledged is None, "no domains.json" + (
            "" if acknowledged is None else f", but the relay acknowledged {acknowledged}")
    try:
        data = json.loads(raw)
    except ValueError as e:
        return False, f"not JSON ({e}): {raw[:80]!r}"
    if not isinstance(data, dict) or not all(isinstance(v, bool) for v in data.values()):
        return False, f"not an object of booleans: {raw[:80]!r}"
    enabled = sorted(k for k, v in data.items() if v)
    problems = []
    if enabled != acknowledged:
        problems.append(f"the file enables {enabled}, the last acknowledged list is {acknowledged}")
    if not chaos.unsure and data != chaos.model:
        problems.append(f"the file is {data}, the acknowledged edits make {chaos.model}")
    if listing != (200, acknowledged):
        problems.append(f"a listing answered {listing}")
    detail = (f"{len(enabled)} names enabled, {len(data)} in the file"
              + ("" if not chaos.unsure else f"; {chaos.unsure} edits went unanswered, "
                 "so only the enabled names are compared"))
    return not problems, "; ".join([detail] + problems)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=600.0)
    p.add_argument("--seed", type=int)
    p.add_argument("--timeline", action="store_true", help="print every fault with its time")
    p.add_argument("--rtt", type=float, help="the link's round trip in ms (default: 10 for the "
                   "Linux build, the veth for the exe; 0: the veth)")
    p.add_argument("binary")
    args = p.parse_args()
    # Ended from outside: the lab is still torn down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    configure(args.binary)
    import zel
    rtt = "default" if args.rtt is None else (args.rtt or None)
    report = run(zel, args.seconds, args.seed, args.timeline, out=lambda line: print(line, flush=True),
                 rtt_ms=rtt)
    print("checks:")
    for check in report.checks:
        print(f"  {check}")
    sys.exit(0 if report.passed else 1)


if __name__ == "__main__":
    main()
