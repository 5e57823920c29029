#!/usr/bin/env bash
# SOCKS5 gateway against a direct HTTP CONNECT through the same upstream proxy,
# in one lab and one run: connection set-up rate and single-stream throughput.
#
#   bench/socks_bench.sh [BINARY]     (run as root; by hand, not from ctest)
#
# BINARY defaults to build/socks/zel-tunnel; a .exe runs under Wine with a
# private prefix whose wineserver lives in the lab's client namespace.
# Environment: CONNS (set-up connections per path, default 300), MBYTES
# (throughput stream size in MiB, default 512).
#
# Both paths end at a bench target in the far namespace (10.173.46.21:443),
# reached through Squid: it reads a decimal byte count and a line feed, sends
# that many bytes and closes. The SOCKS path is
#   client -> 127.0.0.1:18736 -> relay -> tunnel -> Squid -> target,
# the direct path is
#   client (bound to 10.173.45.2) -> Squid -> target,
# so the ratio shows what the gateway costs on top of the proxy. A third
# path, an HTTP CONNECT through the relay port (127.0.0.1:18734), goes through
# the same tunnel splice without the SOCKS5 front and is printed for reference.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/socks/zel-tunnel}
conns=${CONNS:-300}
mbytes=${MBYTES:-512}
name=sb$(( $$ % 10000 ))
lab="$here/lab/lab.sh"
cns=$name-c
fns=$name-f
work=$(mktemp -d /tmp/zel-socks-bench.XXXXXX)
relay_pid=""
target_pid=""
wineprefix=""

cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null || true
  [[ -n $target_pid ]] && kill -- "-$target_pid" 2>/dev/null || true
  if [[ -n $wineprefix ]]; then
    WINEPREFIX=$wineprefix wineserver -k 2>/dev/null || true
    rm -rf "$wineprefix"
  fi
  "$lab" down "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

[[ -x $bin || -f $bin ]] || { echo "no binary at $bin" >&2; exit 2; }
"$lab" up "$name" >/dev/null

# The bench target, on an address of the far side that only Squid reaches.
ip -n "$fns" addr add 10.173.46.21/32 dev lo
cat >"$work/target.py" <<'PY'
import socket, socketserver
CHUNK = b"\0" * (1 << 20)
class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        line = b""
        while not line.endswith(b"\n"):
            b = self.request.recv(1)
            if not b:
                return
            line += b
        left = int(line)
        while left > 0:
            n = min(left, len(CHUNK))
            self.request.sendall(CHUNK[:n])
            left -= n
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 256
Server(("10.173.46.21", 443), Handler).serve_forever()
PY
ip netns exec "$fns" setsid python3 "$work/target.py" </dev/null >"$work/target.log" 2>&1 &
target_pid=$!

# The relay, held open by a pipe on its standard input.
mkfifo "$work/stdin"
if [[ $bin == *.exe ]]; then
  wineprefix=$work/wineprefix
  export WINEPREFIX=$wineprefix WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
  ip netns exec "$cns" wineserver -p </dev/null >/dev/null 2>&1
  ip netns exec "$cns" wine "$bin" --relay <"$work/stdin" >"$work/relay.out" 2>"$work/relay.err" &
else
  ip netns exec "$cns" "$bin" --relay <"$work/stdin" >"$work/relay.out" 2>"$work/relay.err" &
fi
relay_pid=$!
exec 9>"$work/stdin"
for _ in $(seq 600); do
  grep -q READY "$work/relay.out" 2>/dev/null && break
  sleep 0.1
done
grep -q READY "$work/relay.out" || { echo "relay not ready:" >&2; cat "$work/relay.err" >&2; exit 1; }

ip netns exec "$cns" python3 - "$conns" "$mbytes" <<'PY'
import socket, sys, time

CONNS, MBYTES = int(sys.argv[1]), int(sys.argv[2])
TARGET = ("10.173.46.21", 443)

def recv_exact(s, n):
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError(f"stream ended after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)

def via_socks():
    s = socket.create_connection(("127.0.0.1", 18736))
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(TARGET[0]) + (443).to_bytes(2, "big"))
    answer = recv_exact(s, 12)
    if answer != b"\x05\x00\x05\x00\x00\x01" + bytes(6):
        raise RuntimeError(f"SOCKS answer {answer!r}")
    return s

def http_connect(s):
    target = f"{TARGET[0]}:443"
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)  # byte by byte: nothing of the stream is taken
        if not chunk:
            raise EOFError("proxy closed")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"proxy answer {head!r}")
    return s

def via_connect():
    return http_connect(socket.create_connection(("10.173.45.1", 3128), source_address=("10.173.45.2", 0)))

def via_relay_port():
    # The relay port's transparent splice, for reference: the same tunnel
    # path without the SOCKS5 front.
    return http_connect(socket.create_connection(("127.0.0.1", 18734)))

def one_exchange(opener, size):
    s = opener()
    try:
        s.sendall(f"{size}\n".encode())
        got = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        if got != size:
            raise RuntimeError(f"{got} of {size} bytes")
    finally:
        s.close()

def setup_rate(opener):
    for _ in range(10):
        one_exchange(opener, 1)
    start = time.perf_counter()
    for _ in range(CONNS):
        one_exchange(opener, 1)
    return CONNS / (time.perf_counter() - start)

def throughput(opener):
    size = MBYTES << 20
    one_exchange(opener, 1 << 20)
    start = time.perf_counter()
    one_exchange(opener, size)
    return size / (time.perf_counter() - start) / (1 << 20)

# Alternate the paths so that drift on a shared machine hits both alike.
paths = {"socks": via_socks, "connect": via_connect, "relay": via_relay_port}
rates = {k: [] for k in paths}
speeds = {k: [] for k in paths}
for _ in range(3):
    for k, opener in paths.items():
        rates[k].append(setup_rate(opener))
for _ in range(3):
    for k, opener in paths.items():
        speeds[k].append(throughput(opener))

def best(xs):
    return max(xs)

r_s, r_c = best(rates["socks"]), best(rates["connect"])
t_s, t_c = best(speeds["socks"]), best(speeds["connect"])
print(f"set-up rate  (best of 3 x {CONNS} sequential connections, 1-byte exchange)")
print(f"  via SOCKS5 gateway : {r_s:8.1f} conn/s   runs: " + ", ".join(f"{x:.1f}" for x in rates["socks"]))
print(f"  direct CONNECT     : {r_c:8.1f} conn/s   runs: " + ", ".join(f"{x:.1f}" for x in rates["connect"]))
print(f"  ratio              : {r_s / r_c:8.2f}   (target >= 0.80)")
print(f"  relay port CONNECT : {best(rates['relay']):8.1f} conn/s   (reference: the same splice without SOCKS5)")
print(f"throughput   (best of 3 single streams of {MBYTES} MiB, target to client)")
print(f"  via SOCKS5 gateway : {t_s:8.1f} MiB/s  runs: " + ", ".join(f"{x:.1f}" for x in speeds["socks"]))
print(f"  direct CONNECT     : {t_c:8.1f} MiB/s  runs: " + ", ".join(f"{x:.1f}" for x in speeds["connect"]))
print(f"  ratio              : {t_s / t_c:8.2f}   (target >= 0.90)")
print(f"  relay port CONNECT : {best(speeds['relay']):8.1f} MiB/s  (reference: the same splice without SOCKS5)")
PY
