#!/usr/bin/env bash
# Relay benchmark, run by hand as root:
#   bench/relay_bench.sh [RELAY_BIN]     (default: build/native/zel-tunnel)
# Environment: BENCH_BYTES (single stream, default 2 GiB), BENCH_CONNS (short
# connections, default 5000), BENCH_IDLE (idle connections for the memory
# figure, default 128).
#
# On a lab without Squid, a sink/source (zel_load serve) listens on the
# proxy's address 10.173.45.1:3128 in the far namespace. From the client
# namespace the same load runs against:
#   direct   10.173.45.1:3128 over the veth
#   relay    the relay on 127.0.0.1:18734
#   socat    127.0.0.1:18801, forwarding from 10.173.45.2 to the sink
#   haproxy  127.0.0.1:18802, TCP mode, source 10.173.45.2, same sink
# and prints throughput, connection rate, the ratios relay/socat and
# relay/haproxy, and the relay's resident memory per idle spliced connection.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
relay_bin=$(realpath "${1:-$root/build/native/zel-tunnel}")
bytes=${BENCH_BYTES:-$((2 * 1024 * 1024 * 1024))}
conns=${BENCH_CONNS:-5000}
idle=${BENCH_IDLE:-128}
lab=zbench
CNS=$lab-c
FNS=$lab-f
SINK=10.173.45.1
ADAPTER_ADDR=10.173.45.2

[[ $(id -u) = 0 ]] || { echo "run as root" >&2; exit 1; }
[[ -x $relay_bin ]] || { echo "no relay binary at $relay_bin" >&2; exit 1; }
for tool in cc socat haproxy; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zel-bench.XXXXXX)
pids=()
relay_pid=""

cleanup() {
  set +e
  exec 7>&- 8>&-   # stdin pipes of the relay and of the idle client
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null
  done
  "$root/lab/lab.sh" down "$lab"
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -Wall -pthread -o "$work/zel_load" "$here/zel_load.c"
load=$work/zel_load

"$root/lab/lab.sh" down "$lab" 2>/dev/null || true
"$root/lab/lab.sh" up "$lab" --no-squid

# Start CMD in namespace NS as its own process group; remember the pid.
bg_in() {
  local ns=$1
  shift
  # fd 7 and 8 are the write ends of stdin pipes that must end when this
  # script closes them: no other process may hold them.
  ip netns exec "$ns" setsid "$@" </dev/null >>"$work/bg.log" 2>&1 7>&- 8>&- &
  pids+=("$!")
}

wait_port() {
  local addr=$1 port=$2
  for _ in $(seq 100); do
    ip netns exec "$CNS" timeout 1 bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $addr:$port" >&2
  return 1
}

bg_in "$FNS" "$load" serve "$SINK" 3128
wait_port "$SINK" 3128

# The relay, with its stdin on a pipe that this script holds open (fd 7).
mkfifo "$work/relay.in"
ip netns exec "$CNS" "$relay_bin" --relay <"$work/relay.in" >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
exec 7>"$work/relay.in"
for _ in $(seq 100); do
  grep -q '^READY' "$work/relay.out" 2>/dev/null && break
  kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '^READY' "$work/relay.out" || { echo "relay not ready" >&2; exit 1; }

bg_in "$CNS" socat TCP-LISTEN:18801,bind=127.0.0.1,reuseaddr,fork,backlog=1024 \
  "TCP:$SINK:3128,bind=$ADAPTER_ADDR"

cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 4096
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend bench
  bind 127.0.0.1:18802
  default_backend sink
backend sink
  server s1 $SINK:3128 source $ADAPTER_ADDR
EOF
bg_in "$CNS" haproxy -db -f "$work/haproxy.cfg"
wait_port 127.0.0.1 18801
wait_port 127.0.0.1 18802

declare -A target=(
  [direct]="$SINK 3128"
  [relay]="127.0.0.1 18734"
  [socat]="127.0.0.1 18801"
  [haproxy]="127.0.0.1 18802"
)
order=(direct relay socat haproxy)
declare -A mibs rate

for name in "${order[@]}"; do
  read -r -a endpoint <<<"${target[$name]}"
  read -r secs sent < <(ip netns exec "$CNS" timeout 300 "$load" stream "${endpoint[@]}" "$bytes" 7>&-)
  mibs[$name]=$(awk -v b="$sent" -v s="$secs" 'BEGIN { printf "%.0f", b / s / 1048576 }')
  read -r secs n < <(ip netns exec "$CNS" timeout 300 "$load" rate "${endpoint[@]}" "$conns" 7>&-)
  rate[$name]=$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
  echo "$name: ${mibs[$name]} MiB/s, ${rate[$name]} connections/s" >&2
done

# Resident memory of the relay with idle spliced connections.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$relay_pid/status"; }
sleep 1
rss_before=$(rss_kib)
mkfifo "$work/hold.in"
ip netns exec "$CNS" timeout 120 "$load" hold 127.0.0.1 18734 "$idle" <"$work/hold.in" >"$work/hold.out" 7>&- &
hold_pid=$!
exec 8>"$work/hold.in"
for _ in $(seq 100); do
  grep -q held "$work/hold.out" 2>/dev/null && break
  sleep 0.1
done
grep -q held "$work/hold.out" || { echo "idle connections not opened" >&2; exit 1; }
sleep 1
established=$(ip netns exec "$CNS" ss -Htn state established "( sport = :18734 )" | wc -l)
rss_after=$(rss_kib)
exec 8>&-
wait "$hold_pid" || true

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '\n%-10s %14s %18s\n' "path" "stream MiB/s" "connections/s"
for name in "${order[@]}"; do
  printf '%-10s %14s %18s\n' "$name" "${mibs[$name]}" "${rate[$name]}"
done
printf '%-10s %14s %18s\n' "relay/socat" "$(ratio "${mibs[relay]}" "${mibs[socat]}")" \
  "$(ratio "${rate[relay]}" "${rate[socat]}")"
printf '%-10s %14s %18s\n' "relay/hap" "$(ratio "${mibs[relay]}" "${mibs[haproxy]}")" \
  "$(ratio "${rate[relay]}" "${rate[haproxy]}")"
printf '\nsingle stream: %s bytes; short connections: %s each\n' "$bytes" "$conns"
printf 'relay RSS: %s KiB idle, %s KiB with %s spliced connections (%s established on 18734): %s KiB per connection\n' \
  "$rss_before" "$rss_after" "$idle" "$established" \
  "$(awk -v a="$rss_after" -v b="$rss_before" -v n="$idle" 'BEGIN { printf "%.1f", (a - b) / n }')"

exec 7>&-
for _ in $(seq 50); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$relay_pid" 2>/dev/null; then
  echo "relay did not stop at the end of its stdin" >&2
  kill "$relay_pid"
fi
wait "$relay_pid" && echo "relay stopped with status 0" || echo "relay stopped with status $?"
