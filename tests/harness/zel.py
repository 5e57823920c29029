"""Harness for the integration tests: network labs, the binary under test, and
sockets inside network namespaces.

Environment (set by ctest): ZEL_BIN, ZEL_FLAVOR ("native" or "wine"),
ZEL_BUILD_DIR, ZEL_SOURCE_DIR. The tests run as root.

The lab's link (set by hand, for any run): ZEL_LAB_RTT_MS puts every Lab on
lab.sh's link with that round trip (--rtt), ZEL_LAB_JITTER_MS and
ZEL_LAB_LOSS_PCT add jitter and loss to it; unset, the link is the veth.

Namespaces. A Lab is a pair of network namespaces built by lab/lab.sh: the
client namespace, where the binary runs and "zel-family" is the tunnel
adapter, and the far namespace with the upstream proxy at 10.173.45.1:3128.
Tests talk to them from Python with sockets created inside a namespace
(`ns_socket`, `ns_connect`, `ns_listen`): the socket is made on a short-lived
thread that has joined the namespace with setns(2); a socket belongs to the
namespace it was made in for its whole life, so any thread may then use it.
Commands run inside a namespace through `ip netns exec`.

Wine. For ZEL_FLAVOR=wine the binary runs as `wine ZEL_BIN ...` with
WINEDEBUG=-all. Each Lab has its own Wine prefix (a copy of a prefix booted
once under ZEL_BUILD_DIR/wine-base) whose wineserver is started inside the
client namespace before the first program: Wine creates sockets in the
namespace of the wineserver. The server is ended with `wineserver -k` at
teardown. Wine's background programs keep inherited pipes open, so nothing
here waits for end of file on a pipe of a Wine program: standard output is
read by a thread, standard error goes to a file, and completion is taken from
the process's exit.
"""

import atexit
import contextlib
import ctypes
import fcntl
import itertools
import os
import unittest
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("ZEL_BIN", "")
FLAVOR = os.environ.get("ZEL_FLAVOR", "native")
BUILD_DIR = os.environ.get("ZEL_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "ZEL_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
LAB_SH = os.path.join(SOURCE_DIR, "lab", "lab.sh")

WINE = FLAVOR == "wine"

PROXY_ADDR = "10.173.45.1"
PROXY_PORT = 3128
CLIENT_ADDR = "10.173.45.2"
TARGET_ADDR = "10.173.46.20"
INDEX_TEXT = b"zel lab target index\n"   # lab.sh's /index.html
BANNER_443 = b"ZEL-443 READY\n"          # first line of lab.sh's 443 service

RELAY_PORT = 18734
CONTROL_PORT = 18735
SOCKS_PORT = 18736

BAD_GATEWAY = (b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n"
               b"Content-Length: 0\r\n\r\n")

_counter = itertools.count()
_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


# ---------------------------------------------------------------- namespaces

def ns_socket(ns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A new socket that belongs to network namespace `ns` (None: ours)."""
    if ns is None:
        return socket.socket(family, kind)
    out = {}

    def make():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns {ns}: {os.strerror(err)}")
            finally:
                os.close(fd)
            out["sock"] = socket.socket(family, kind)
        except BaseException as exc:  # handed to the caller's thread
            out["error"] = exc

    worker = threading.Thread(target=make)
    worker.start()
    worker.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


def ns_connect(ns, addr, port, timeout=5.0, source=None):
    sock = ns_socket(ns)
    sock.settimeout(timeout)
    try:
        if source:
            sock.bind((source, 0))
        sock.connect((addr, port))
    except BaseException:
        sock.close()
        raise
    return sock


def ns_listen(ns, addr, port, backlog=256):
    sock = ns_socket(ns)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((addr, port))
    sock.listen(backlog)
    return sock


def recv_all(sock, timeout=10.0, limit=1 << 24):
    """Bytes until end of stream. Returns (data, how) with how one of
    "eof", "reset" or "timeout"."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return bytes(data), "timeout"
        except ConnectionResetError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "eof"
        data += chunk
    return bytes(data), "limit"


def recv_until(sock, marker, timeout=5.0):
    deadline = time.monotonic() + timeout
    data = bytearray()
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {marker!r} within {timeout} s; got {bytes(data)!r}")
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(f"end of stream before {marker!r}; got {bytes(data)!r}")
        data += chunk
    return bytes(data)


def port_open(ns, addr, port, timeout=2.0):
    try:
        ns_connect(ns, addr, port, timeout=timeout).close()
        return True
    except OSError:
        return False


def require_lab():
    """For a test module's setUpModule: the lab needs root, and a missing
    binary is an error, never a reason to skip."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("the lab needs root")
    if not os.path.isfile(BIN):
        raise RuntimeError(f"no binary at ZEL_BIN={BIN!r}")


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


# ---------------------------------------------------------------------- Wine

def _wine_base():
    """Path of the booted base prefix, made once per build folder."""
    base = os.path.join(BUILD_DIR, "wine-base")
    with open(os.path.join(BUILD_DIR, "wine-base.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(base, ".booted")):
            shutil.rmtree(base, ignore_errors=True)
            env = dict(os.environ, WINEPREFIX=base, WINEDEBUG="-all")
            run("wineboot -i >/dev/null 2>&1", shell=True, env=env,
                stdin=subprocess.DEVNULL)
            run(["wineserver", "-w"], env=env)
            open(os.path.join(base, ".booted"), "w").close()
    return base


class WinePrefix:
    """A private copy of the base prefix whose wineserver runs in `ns`."""

    def __init__(self, name, ns):
        self.path = os.path.join(BUILD_DIR, "wine-labs", name)
        self.ns = ns
        base = _wine_base()
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        run(["cp", "-a", base, self.path])
        self.env = {"WINEPREFIX": self.path, "WINEDEBUG": "-all"}
        # A persistent server started here, so that every program of this
        # prefix makes its sockets in `ns`.
        run(_in_ns(ns, ["wineserver", "-p"]), env=dict(os.environ, **self.env),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def close(self):
        env = dict(os.environ, **self.env)
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            subprocess.run(["wineserver", "-w"], env=env, timeout=15,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)


def _in_ns(ns, cmd):
    return cmd if ns is None else ["ip", "netns", "exec", ns, *cmd]


def binary_command(args, binary=None):
    """argv that runs the binary under test, or `binary` (a copy of it),
    under Wine for the exe."""
    binary = binary or BIN
    return (["wine", binary, *args] if WINE else [binary, *args])


class HttpAnswer:
    """One HTTP response as it came over the wire: status, the header
    fields as (name, value) pairs in order and spelling, and the body."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        """The value of the header spelt exactly `name`, else None."""
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def names(self):
        return [key for key, _ in self.headers]

    def __repr__(self):
        return f"HttpAnswer({self.status}, {self.headers!r}, {self.body!r})"


# ----------------------------------------------------------------------- Lab

LINK_ENV = (("rtt_ms", "ZEL_LAB_RTT_MS"), ("jitter_ms", "ZEL_LAB_JITTER_MS"),
            ("loss_pct", "ZEL_LAB_LOSS_PCT"))


class Lab:
    """Client and far namespaces from lab/lab.sh, with optional Squid.
    `extra_hosts`: more names that Squid resolves to the target address.
    `rtt_ms`, `jitter_ms`, `loss_pct`: lab.sh's link with a round trip
    (--rtt, --jitter, --loss); each left None comes from its ZEL_LAB_*
    variable, and with no round trip at all the link is the veth."""

    def __init__(self, squid=True, extra_hosts=(), rtt_ms=None, jitter_ms=None,
                 loss_pct=None):
        self.squid = squid
        self.extra_hosts = list(extra_hosts)
        given = {"rtt_ms": rtt_ms, "jitter_ms": jitter_ms, "loss_pct": loss_pct}
        self.link = {key: given[key] if given[key] is not None else os.environ.get(var)
                     for key, var in LINK_ENV}
        self.name = None
        self.prefix = None
        self._procs = []
        self._relays = []
        self.tmp = None

    # lifecycle
    def up(self):
        while True:
            name = "z%s%s" % (_base36(os.getpid() % 36 ** 4, 4),
                              _base36(next(_counter) % 36, 1))
            if not os.path.exists(f"/tmp/zel-lab-{name}"):
                break
        self.name = name
        args = [LAB_SH, "up", name] + ([] if self.squid else ["--no-squid"])
        args += self.link_args()
        env = dict(os.environ)
        if self.extra_hosts:
            env["LAB_EXTRA_HOSTS"] = " ".join(
                [*env.get("LAB_EXTRA_HOSTS", "").split(), *self.extra_hosts])
        try:
            run(args, env=env)
            self.tmp = tempfile.mkdtemp(prefix=f"zel-{name}-")
            if WINE:
                self.prefix = WinePrefix(name, self.client_ns)
        except BaseException:
            self.down()
            raise
        return self

    def down(self):
        for relay in self._relays:
            relay.kill()
        self._relays.clear()
        for proc in self._procs:
            _kill_group(proc)
        self._procs.clear()
        if self.prefix:
            self.prefix.close()
            self.prefix = None
        if self.name:
            subprocess.run([LAB_SH, "down", self.name])
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def link_args(self):
        """lab.sh's options for this lab's link ([] for the veth)."""
        if self.link["rtt_ms"] in (None, ""):
            if any(self.link[key] not in (None, "") for key in ("jitter_ms", "loss_pct")):
                raise ValueError("jitter and loss need a round trip (rtt_ms or ZEL_LAB_RTT_MS)")
            return []
        args = []
        for (key, _), option in zip(LINK_ENV, ("--rtt", "--jitter", "--loss")):
            if self.link[key] not in (None, ""):
                args += [option, str(self.link[key])]
        return args

    @property
    def rtt(self):
        """The link's set round trip in seconds (0 for the veth)."""
        return float(self.link["rtt_ms"] or 0) / 1000

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()

    @property
    def dir(self):
        """lab.sh's folder of this lab: Squid's logs, the targets' files."""
        return f"/tmp/zel-lab-{self.name}"

    @property
    def client_ns(self):
        return f"{self.name}-c"

    @property
    def far_ns(self):
        return f"{self.name}-f"

    # processes
    def client(self, cmd, **kw):
        """subprocess.run of `cmd` inside the client namespace."""
        kw.setdefault("check", False)
        return subprocess.run(_in_ns(self.client_ns, cmd), **kw)

    def far_popen(self, cmd, **kw):
        """A process in the far namespace, killed at down()."""
        proc = subprocess.Popen(_in_ns(self.far_ns, cmd),
                                start_new_session=True, **kw)
        self._procs.append(proc)
        return proc

    def wine_env(self):
        return dict(self.prefix.env) if self.prefix else {}

    # the tunnel adapter
    def _cip(self, *args):
        run(["ip", "-n", self.client_ns, *args])

    def set_adapter(self, up):
        self._cip("link", "set", "zel-family", "up" if up else "down")

    def remove_adapter(self):
        self._cip("link", "del", "zel-family")

    def add_adapter_address(self, cidr):
        self._cip("addr", "add", cidr, "dev", "zel-family")

    def del_adapter_address(self, cidr):
        self._cip("addr", "del", cidr, "dev", "zel-family")

    def flush_adapter_addresses(self):
        self._cip("addr", "flush", "dev", "zel-family")

    def move_adapter_address(self, cidr):
        """The adapter's addresses replaced by `cidr` in one `ip` run."""
        subprocess.run(["ip", "-n", self.client_ns, "-batch", "-"], check=True,
                       input=f"addr flush dev zel-family\naddr add {cidr} dev zel-family\n".encode())

    def remake_adapter(self):
        """"zel-family" deleted and made again: same address, new index."""
        run([LAB_SH, "remake", self.name])

    def add_decoy(self):
        """A second veth "decoy" with the route 10.173.45.1/32 through it;
        nothing answers behind it."""
        run([LAB_SH, "decoy", self.name])

    def block_far_syn(self, client_addr=CLIENT_ADDR):
        """The far side drops everything to `client_addr`, so SYNs from
        there are never answered."""
        run(["ip", "-n", self.far_ns, "route", "add", "blackhole",
             f"{client_addr}/32"])

    def unblock_far_syn(self, client_addr=CLIENT_ADDR):
        run(["ip", "-n", self.far_ns, "route", "del", "blackhole",
             f"{client_addr}/32"])

    # sockets
    def connect_relay(self, port=RELAY_PORT, timeout=5.0):
        return ns_connect(self.client_ns, "127.0.0.1", port, timeout=timeout)

    def listen_upstream(self):
        """A listener on the proxy's address in the far namespace (needs a
        lab without Squid)."""
        return ns_listen(self.far_ns, PROXY_ADDR, PROXY_PORT)


class LabCase(unittest.TestCase):
    """A test class with a lab of its own (with Squid unless `squid` is
    False), torn down after the class."""

    squid = True

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(squid=cls.squid)
        cls.lab.up()
        cls.addClassCleanup(cls.lab.down)


def probe_host():
    """The health probe's host, as this build was configured."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("ZEL_PROBE_HOST:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no ZEL_PROBE_HOST in the build's CMakeCache.txt")


def _base36(n, width):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    for _ in range(width):
        n, r = divmod(n, 36)
        out = digits[r] + out
    return out


def _kill_group(proc):
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(timeout=5)


class FakeUpstream:
    """A scripted upstream proxy: a listener on 10.173.45.1:3128 in the far
    namespace of a lab without Squid. Each accepted connection is recorded
    in `accepted` as (socket, peer address, monotonic time) and handed to
    `handler(sock)` on a thread of its own; the default handler stays silent,
    reads until end of stream and then closes.

    The relay dials some tunnel connections ahead, which a client may take
    later or never: a connection belongs to a client only once that client's
    bytes arrive on it. So `count` and `wait_for` count the connections that
    have received bytes (`spoken`, recorded with the monotonic time of their
    first bytes), in the order their first bytes came; `opened` counts every
    accepted one."""

    def __init__(self, lab, handler=None, at_accept=False):
        """`at_accept`: the handler runs at once on each accepted connection
        (to act on a connection that stays silent) and calls `spoke(sock)`
        itself when the first bytes have come; otherwise it runs once the
        first bytes have come."""
        self.listener = lab.listen_upstream()
        self.round_trip = lab.rtt
        self.handler = handler or self.silent
        self.at_accept = at_accept
        self.accepted = []
        self.spoken = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    @staticmethod
    def silent(sock):
        with contextlib.suppress(OSError):
            sock.settimeout(None)
            while sock.recv(65536):
                pass
        sock.close()

    # The answer of `answering` to a GET.
    OK_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

    @staticmethod
    def answering(sock):
        """A handler that stands in for proxy and target at once: a CONNECT
        gets its 200 and then an echo; a GET gets a 200 and the end; anything
        else is echoed."""
        try:
            sock.settimeout(None)
            first = sock.recv(65536)
            if first.startswith(b"CONNECT "):
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            elif first.startswith(b"GET "):
                sock.sendall(FakeUpstream.OK_ANSWER)
                return
            else:
                sock.sendall(first)
            while True:
                data = sock.recv(65536)
                if not data:
                    return
                sock.sendall(data)
        except OSError:
            pass
        finally:
            sock.close()

    def _accept_loop(self):
        while True:
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            with self._cond:
                self.accepted.append((sock, peer[0], time.monotonic()))
                self._cond.notify_all()
            threading.Thread(target=self._serve, args=(sock, peer[0]),
                             daemon=True).start()

    def _serve(self, sock, peer):
        if not self.at_accept:
            # Waits, without taking them, for the first bytes: until then the
            # connection may be one dialled ahead that no client has taken.
            with contextlib.suppress(OSError):
                if sock.recv(1, socket.MSG_PEEK):
                    self.spoke(sock, peer)
        self.handler(sock)

    def spoke(self, sock, peer=None):
        """Records that `sock` has received its first bytes."""
        if peer is None:
            peer = sock.getpeername()[0]
        with self._cond:
            self.spoken.append((sock, peer, time.monotonic()))
            self._cond.notify_all()

    def count(self):
        """Connections that have received bytes."""
        with self._cond:
            return len(self.spoken)

    def opened(self):
        """Every accepted connection, taken by a client or not."""
        with self._cond:
            return len(self.accepted)

    def wait_for(self, n, timeout=10.0):
        """The n-th connection (1-based) to receive bytes, or None after
        timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.spoken) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
            return self.spoken[n - 1]

    def close(self):
        # shutdown() wakes the accept loop; close() alone would not.
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self._thread.join(timeout=5)
        with self._cond:
            for sock, _, _ in self.accepted:
                # shutdown() ends the stream even while a handler thread is
                # blocked reading the socket, which close() alone would not.
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
                with contextlib.suppress(OSError):
                    sock.close()
            closed_any = bool(self.accepted)
        # On a link with a round trip, those ends reach the relay half a
        # round trip later: until then its splices hold their slots, and
        # the next test's connection could find none free.
        if closed_any and self.round_trip:
            time.sleep(self.round_trip)


# --------------------------------------------------------------- the binary

class Relay:
    """A relay process as its supervisor runs it: stdin is a pipe held open,
    stdout a pipe read by a thread, stderr a file."""

    def __init__(self, proc, stderr_path):
        self.proc = proc
        self.stderr_path = stderr_path
        self._out = bytearray()
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        if self.proc.stdout is None:  # standard output went elsewhere
            with self._cond:
                self._cond.notify_all()
            return
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            with self._cond:
                if chunk:
                    self._out += chunk
                self._cond.notify_all()
            if not chunk:
                return

    def readiness(self, timeout=30.0):
        """The first line of stdout with its line feed, or whatever came
        before the timeout or the process's exit."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while b"\n" not in self._out:
                if self.proc.poll() is not None:
                    # Exited: what it wrote is in the pipe already (a Wine
                    # background program may keep the pipe from ending).
                    deadline = min(deadline, time.monotonic() + 0.5)
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    return bytes(self._out)
                self._cond.wait(min(left, 0.1))
            return bytes(self._out[: self._out.index(b"\n") + 1])

    def stdout_bytes(self):
        with self._cond:
            return bytes(self._out)

    def write_stdin(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            with contextlib.suppress(BrokenPipeError):
                self.proc.stdin.close()

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=15.0):
        """Exit status (negative: killed by that signal); None on timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                self.proc.kill()
            self.proc.wait(timeout=10)
        self.close_stdin()
        # The reader ends when no one holds the pipe's other end any more;
        # under Wine a background program may hold it until its wineserver
        # is ended, which is why the reader is a daemon thread.
        self._reader.join(timeout=1)
        if not self._reader.is_alive() and self.proc.stdout is not None:
            self.proc.stdout.close()


def helper_shim(lab, name):
    """tests/helpers/<name>.c built as a shared object for LD_PRELOAD, in the
    lab's folder; its path."""
    shim = os.path.join(lab.tmp, f"{name}.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                    os.path.join(SOURCE_DIR, "tests", "helpers", f"{name}.c"), "-ldl"], check=True)
    return shim


def start_relay(lab, env=None, extra_args=("--relay",), stdin=subprocess.PIPE,
                binary=None, wrapper=(), stdout=subprocess.PIPE):
    """Start the binary (or `binary`, a copy of it) in the lab's client
    namespace, behind `wrapper` (a command such as prlimit) if given."""
    full_env = dict(os.environ, **lab.wine_env(), **(env or {}))
    fd, stderr_path = tempfile.mkstemp(prefix="relay-stderr-", dir=lab.tmp)
    with os.fdopen(fd, "wb") as err:
        proc = subprocess.Popen(
            _in_ns(lab.client_ns, [*wrapper, *binary_command(list(extra_args), binary)]),
            stdin=stdin, stdout=stdout, stderr=err, env=full_env)
    relay = Relay(proc, stderr_path)
    lab._relays.append(relay)
    return relay


class Result:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


_own_prefixes = {}


def run_binary(args, env=None, ns=None, stdin=subprocess.DEVNULL, timeout=60,
               lab=None):
    """Run the binary once to its end; stdout and stderr go through files.
    `lab` (or `ns`, a namespace name) chooses where it runs; under Wine the
    lab's prefix is used, otherwise one private to this test process and
    namespace."""
    if lab is not None:
        ns = lab.client_ns
    wine_env = {}
    if WINE:
        if lab is not None and lab.prefix:
            wine_env = lab.prefix.env
        else:
            if ns not in _own_prefixes:
                name = f"p{os.getpid()}-{len(_own_prefixes)}"
                _own_prefixes[ns] = WinePrefix(name, ns)
            wine_env = _own_prefixes[ns].env
    full_env = dict(os.environ, **wine_env, **(env or {}))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(_in_ns(ns, binary_command(list(args))),
                                stdin=stdin, stdout=out, stderr=err,
                                env=full_env, start_new_session=True)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            raise
        out.seek(0)
        err.seek(0)
        return Result(status, out.read(), err.read())


def close_own_prefixes():
    """End the wineservers of run_binary's private prefixes and remove the
    prefixes; also run at interpreter exit."""
    while _own_prefixes:
        _own_prefixes.popitem()[1].close()


atexit.register(close_own_prefixes)


# ------------------------------------------------------ process figures

def fd_count(pid, kind=None):
    """Open descriptors of process `pid`, or only those of one kind
    ("socket", "pipe", "anon_inode"); None when the process is gone."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    if kind is None:
        return len(names)
    count = 0
    for name in names:
        with contextlib.suppress(OSError):
            count += os.readlink(f"/proc/{pid}/fd/{name}").startswith(kind + ":")
    return count


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


def resident_kib(pid, field="VmRSS:"):
    """A size from /proc/PID/status in KiB (VmRSS: resident now, VmHWM: the
    highest so far); None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def wineserver_pid(lab):
    """The wineserver of the lab's prefix, which runs in the client
    namespace and holds a descriptor for every socket of its programs; None
    without Wine."""
    if not lab.prefix:
        return None
    out = subprocess.run(["ip", "netns", "pids", lab.client_ns], check=False,
                         stdout=subprocess.PIPE, text=True).stdout
    for pid in out.split():
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/comm") as f:
                # "wineserver" or "wineserver64"
                if f.read().startswith("wineserver"):
                    return int(pid)
    return None
