#!/usr/bin/env bash
# The tunnel path in service, in one lab and one run, against peers measured
# in the same run (run by hand as root):
#
#   bench/path_bench.sh [BINARY]        (default: build/native/zel-tunnel;
#                                        a .exe runs under Wine)
#
# The headline is the cost of a connection per core: the relay and haproxy
# (mode tcp, one thread) each pinned to core 1, and the load (wrk, nginx as
# the stand-in, iperf3) pinned to core 0, in CORE_ROUNDS alternating rounds
# (default 5) of CORE_DURATION seconds (default 4); each ratio is the median
# of the rounds' ratios, and every round is printed. Under Wine the exe and
# its wineserver are the forwarder. The unpinned runs below follow in a
# table of their own.
#
# Environment: DURATION (seconds per wrk run, default 5), ROUNDS (of the
# rate and stream runs, default 3), STREAM_BYTES
# (single stream, default 1 GiB), PINGS (round trips, default 40), IDLE (idle
# spliced connections for the memory figure, default 120), RATE_CONNS (short
# connections per front for the SOCKS/CONNECT rate, over all rounds, default
# 4000), COUNT_CONNS (connections counted per forwarder in the counts,
# default 4000), COUNTS_DIR (a folder that keeps the counts' raw files:
# callgrind's outputs and strace's tables), ONLY (the sections to run, from
# "memory latency rate fronted stream core counts"; default all of them).
#
# The counts (Linux build only) are the figures that the load of the machine
# does not change: per short connection (a GET with "Connection: close", 16
# at a time, nginx as the stand-in, after a warm-up), the user-space
# instructions and the calls to malloc (callgrind, zeroed after the warm-up),
# and the system calls (strace -c -f, attached after the warm-up), of the
# relay and of haproxy with one thread. The same counts per 8 KiB burst
# (BURSTS bursts, default 2000, 5 ms apart, on one connection toward the
# stand-in) show what a stream of bursts costs after its set-up.
#
# A stand-in (zel_load serve) listens on the upstream proxy's address
# 10.173.45.1:3128 in the far namespace: it answers a CONNECT with 200 and
# then serves the load, so that it is the proxy and the target at once. From
# the client namespace the same load runs against:
#   direct   10.173.45.1:3128 over the veth (no forwarder)
#   relay    the relay port 127.0.0.1:18734
#   socks    the SOCKS port 127.0.0.1:18736 (SOCKS5 handshake first)
#   connect  an HTTP CONNECT through the relay port (the same hops as socks)
#   haproxy  127.0.0.1:18802, mode tcp, default threads, source 10.173.45.2
# Figures: latency (an answer sent as two 16-byte writes 2 ms apart, median
# round trip), short-connection rate (wrk with "Connection: close" at 16 and
# 64 clients; SOCKS and CONNECT with 16 parallel zel_load clients), single-
# stream throughput, and the relay's resident memory per idle splice.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=$(realpath "${1:-$root/build/native/zel-tunnel}")
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
stream_bytes=${STREAM_BYTES:-$((1024 * 1024 * 1024))}
pings=${PINGS:-40}
idle=${IDLE:-120}
count_conns=${COUNT_CONNS:-4000}
bursts=${BURSTS:-2000}
only=" ${ONLY:-memory latency rate fronted stream core counts} "
want() { [[ $only == *" $1 "* ]]; }
rate_conns=${RATE_CONNS:-4000}
core_rounds=${CORE_ROUNDS:-5}
core_duration=${CORE_DURATION:-4}
lab=zpb$(($$ % 1000))
CNS=$lab-c
FNS=$lab-f
SINK=10.173.45.1
ADAPTER_ADDR=10.173.45.2

[[ $(id -u) = 0 ]] || { echo "run as root" >&2; exit 1; }
[[ -f $bin ]] || { echo "no binary at $bin" >&2; exit 1; }
((rounds >= 1 && rate_conns >= 16 * rounds)) ||
  { echo "ROUNDS must be at least 1 and RATE_CONNS at least 16 per round" >&2; exit 1; }
((core_rounds >= 1)) || { echo "CORE_ROUNDS must be at least 1" >&2; exit 1; }
(($(nproc) >= 2)) || { echo "the per-core runs need two cores" >&2; exit 1; }
for tool in cc wrk haproxy nginx iperf3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
if want counts; then
  if [[ $bin == *.exe ]]; then
    echo "the counts run on the Linux build only; skipped" >&2
    only=${only/ counts / }
  else
    for tool in valgrind callgrind_control strace; do
      command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
    done
  fi
fi

work=$(mktemp -d /tmp/zel-path-bench.XXXXXX)
pids=()
relay_pid=""
counted_pid=""
wineprefix=""

cleanup() {
  set +e
  exec 7>&- 8>&- 9>&-
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null
  [[ -n $counted_pid ]] && kill "$counted_pid" 2>/dev/null
  if [[ -n $wineprefix ]]; then WINEPREFIX=$wineprefix wineserver -k 2>/dev/null; fi
  sleep 0.3
  "$root/lab/lab.sh" down "$lab" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -Wall -pthread -o "$work/zel_load" "$here/zel_load.c"
load=$work/zel_load
"$root/lab/lab.sh" up "$lab" --no-squid >/dev/null 2>&1

bg_in() {
  local ns=$1
  shift
  ip netns exec "$ns" setsid "$@" </dev/null >>"$work/bg.log" 2>&1 7>&- 8>&- &
  pids+=("$!")
}
in_client() { ip netns exec "$CNS" "$@" 7>&- 8>&-; }
wait_port() {
  for _ in $(seq 300); do
    in_client timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}

bg_in "$FNS" "$load" serve "$SINK" 3128
serve_pid=${pids[-1]}
wait_port "$SINK" 3128

mkfifo "$work/relay.in"
if [[ $bin == *.exe ]]; then
  wineprefix=$work/wineprefix
  export WINEPREFIX=$wineprefix WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
  ip netns exec "$CNS" wineserver -p </dev/null >/dev/null 2>&1
  ip netns exec "$CNS" wine "$bin" --relay <"$work/relay.in" >"$work/relay.out" 2>"$work/relay.err" &
else
  ip netns exec "$CNS" "$bin" --relay <"$work/relay.in" >"$work/relay.out" 2>"$work/relay.err" &
fi
relay_pid=$!
exec 7>"$work/relay.in"
for _ in $(seq 600); do
  grep -q '^READY' "$work/relay.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^READY' "$work/relay.out" || { echo "relay not ready" >&2; cat "$work/relay.err" >&2; exit 1; }
# The process whose memory counts (under Wine: the exe's own process).
if [[ -n $wineprefix ]]; then
  rss_pid=$(pgrep -n -f "$(basename "$bin") --relay" || true)
  [[ -n $rss_pid ]] || rss_pid=$relay_pid
else
  rss_pid=$relay_pid
fi
# The forwarder's processes for the per-core runs: under Wine the exe and
# the wineserver of its prefix, which carries much of its socket work.
fwd_pids=("$rss_pid")
if [[ -n $wineprefix ]]; then
  for p in $(pgrep -x wineserver); do
    grep -qz "^WINEPREFIX=$wineprefix\$" "/proc/$p/environ" 2>/dev/null && fwd_pids+=("$p")
  done
fi

# haproxy in mode tcp on 127.0.0.1:PORT to the stand-in, from the adapter's
# address; more global lines (such as "nbthread 1") may follow the port.
haproxy_cfg() {
  local port=$1
  shift
  printf 'global\n  maxconn 8192\n'
  (($#)) && printf '  %s\n' "$@"
  cat <<EOF
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend bench
  bind 127.0.0.1:$port
  default_backend sink
backend sink
  server s1 $SINK:3128 source $ADAPTER_ADDR
EOF
}
haproxy_cfg 18802 >"$work/haproxy.cfg"
bg_in "$CNS" haproxy -db -f "$work/haproxy.cfg"
wait_port 127.0.0.1 18802
wait_port 127.0.0.1 18734

# Memory per idle spliced connection, first, while the relay's heap is
# fresh (memory freed by later runs stays resident and would hide it): IDLE
# splices that each carried 2 KiB both ways and then fell silent.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$rss_pid/status"; }
fds() { ls "/proc/$rss_pid/fd" | wc -l; }
if want memory; then
  sleep 1
  rss_before=$(rss_kib)
  fds_before=$(fds)
  mkfifo "$work/hold.in"
  in_client timeout 120 "$load" carry 127.0.0.1 18734 "$idle" <"$work/hold.in" >"$work/hold.out" &
  hold_pid=$!
  exec 8>"$work/hold.in"
  for _ in $(seq 300); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
  grep -q held "$work/hold.out" || { echo "the idle splices were not all made" >&2; exit 1; }
  sleep 1
  rss_after=$(rss_kib)
  fds_after=$(fds)
  exec 8>&-
  wait "$hold_pid" || true
  sleep 1
fi


declare -A port=([direct]="$SINK 3128" [relay]="127.0.0.1 18734" [socks]="127.0.0.1 18736"
                 [connect]="127.0.0.1 18734" [haproxy]="127.0.0.1 18802")
declare -A front=([socks]=socks [connect]=connect)
declare -A ping rate16 rate64 stream prate

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
out_segs() { in_client awk '/^Tcp:/ { n++; if (n == 2) print $12 }' /proc/net/snmp; }
proc_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
per_conn_us() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t * 1e6 / hz / n }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%s", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A cpu_pid=([relay]=$rss_pid [haproxy]=$(pgrep -n -x haproxy))
# The paths measured in round $1, in the order given in odd rounds and the
# reverse in even ones, so that none always goes first.
in_turn() {
  local round=$1
  shift
  if ((round % 2)); then echo "$@"; else printf '%s\n' "$@" | tac | tr '\n' ' '; fi
}

if want latency; then
  # Latency: the median of PINGS round trips on one connection.
  for name in direct relay socks haproxy; do
    read -r -a ep <<<"${port[$name]}"
    read -r med _ < <(in_client env ZEL_FRONT="${front[$name]:-}" "$load" pingpong "${ep[@]}" "$pings")
    ping[$name]=$med
    echo "latency $name: $med ms" >&2
  done
fi

if want rate; then
  # Short connections through wrk (an HTTP GET the stand-in answers and closes),
  # in ROUNDS rounds: each round runs the relay and haproxy back to back at 16
  # and at 64 clients, the one first that went second the round before. The
  # rates are the medians over the rounds and each ratio is the median of the
  # rounds' ratios: on a shared machine a single pair can differ by a fifth
  # from the next one, in either direction.
  # Also, per connection of the 16-client runs: the TCP segments sent in the
  # client namespace (both legs, every process), the forwarder's own processor
  # time and the whole machine's (user, system and interrupts of all CPUs).
  # On a machine whose cores are all busy, the rate follows the whole cost.
  wrk_rate() {
    in_client wrk -t2 -c"$2" -d"${duration}s" -H 'Connection: close' "http://127.0.0.1:$1/" 2>&1 |
      awk '/requests in/ { n = $1 } /^Requests\/sec:/ { printf "%.0f %d\n", $2, n }'
  }
  declare -A rates ratios segs_sum own_sum all_sum conns_sum segs own_us all_us
  for round in $(seq "$rounds"); do
    for clients in 16 64; do
      declare -A got=()
      for name in $(in_turn "$round" relay haproxy); do
        read -r -a ep <<<"${port[$name]}"
        s0=$(out_segs) p0=$(proc_ticks "${cpu_pid[$name]}") m0=$(machine_ticks)
        read -r r conns < <(wrk_rate "${ep[1]}" "$clients")
        p1=$(proc_ticks "${cpu_pid[$name]}") m1=$(machine_ticks) s1=$(out_segs)
        got[$name]=$r
        rates[$name.$clients]+=" $r"
        if ((clients == 16)); then
          segs_sum[$name]=$(( ${segs_sum[$name]:-0} + s1 - s0 ))
          own_sum[$name]=$(( ${own_sum[$name]:-0} + p1 - p0 ))
          all_sum[$name]=$(( ${all_sum[$name]:-0} + m1 - m0 ))
          conns_sum[$name]=$(( ${conns_sum[$name]:-0} + conns ))
        fi
      done
      ratios[$clients]+=" $(ratio "${got[relay]}" "${got[haproxy]}")"
      echo "rate round $round, $clients clients: relay ${got[relay]}/s, haproxy ${got[haproxy]}/s" >&2
    done
  done
  for name in relay haproxy; do
    rate16[$name]=$(median <<<"${rates[$name.16]}")
    rate64[$name]=$(median <<<"${rates[$name.64]}")
    segs[$name]=$(awk -v a="${segs_sum[$name]}" -v n="${conns_sum[$name]}" 'BEGIN { printf "%.1f", a / n }')
    own_us[$name]=$(per_conn_us "${own_sum[$name]}" "${conns_sum[$name]}")
    all_us[$name]=$(per_conn_us "${all_sum[$name]}" "${conns_sum[$name]}")
  done
  ratio16=$(median <<<"${ratios[16]}")
  ratio64=$(median <<<"${ratios[64]}")
fi

if want fronted; then
  # Short connections with a front: 16 parallel clients, RATE_CONNS per front
  # in all, spread over the rounds. In these exchanges the client ends first,
  # so the relay's leg to the stand-in holds its source port in TIME_WAIT for a
  # minute: far more connections in one run would use up the tunnel address's
  # ports. A client that fails voids the figure (printed as 0): it would have
  # ended early and inflated it.
  par_rate() {
    local name=$1 each=$((rate_conns / rounds / 16)) pids=() failed=0
    read -r -a ep <<<"${port[$name]}"
    local t0 t1
    t0=$(date +%s.%N)
    for _ in $(seq 16); do
      in_client env ZEL_FRONT="${front[$name]:-}" "$load" rate "${ep[@]}" "$each" >/dev/null &
      pids+=("$!")
    done
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    t1=$(date +%s.%N)
    if ((failed)); then
      echo "rate $name: a client failed" >&2
      printf 0
      return
    fi
    awk -v n="$((each * 16))" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }'
  }
  # The same rounds as above, the two fronts taking turns.
  declare -A prates
  pratios=""
  for round in $(seq "$rounds"); do
    declare -A pgot=()
    for name in $(in_turn "$round" socks connect); do
      pgot[$name]=$(par_rate "$name")
      prates[$name]+=" ${pgot[$name]}"
    done
    pratios+=" $(ratio "${pgot[socks]}" "${pgot[connect]}")"
    echo "rate round $round: socks ${pgot[socks]}/s, connect ${pgot[connect]}/s" >&2
  done
  for name in socks connect; do prate[$name]=$(median <<<"${prates[$name]}"); done
fi

if want stream; then
  # Single-stream throughput: the median of ROUNDS streams each, the paths
  # taking turns.
  declare -A streams
  for round in $(seq "$rounds"); do
    for name in $(in_turn "$round" direct relay socks haproxy); do
      read -r -a ep <<<"${port[$name]}"
      read -r secs sent < <(in_client env ZEL_FRONT="${front[$name]:-}" timeout 300 "$load" stream "${ep[@]}" "$stream_bytes")
      gbit=$(awk -v b="$sent" -v s="$secs" 'BEGIN { printf "%.2f", b * 8 / s / 1e9 }')
      streams[$name]+=" $gbit"
      echo "stream round $round, $name: $gbit Gbit/s" >&2
    done
  done
  for name in direct relay socks haproxy; do stream[$name]=$(median <<<"${streams[$name]}"); done
fi

# The stand-in of the per-core runs and the counts: nginx with one worker,
# which answers every GET and closes. `sink_pid` is the stand-in that runs.
stop_sink() {
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 50); do
    ip netns exec "$FNS" ss -Hltn "sport = :3128" | grep -q . || return 0
    sleep 0.1
  done
}
sink_pid=$serve_pid
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen $SINK:3128 backlog=4096;
    location / { return 200 "zel bench stand-in\n"; }
  }
}
EOF
nginx_sink() {
  stop_sink "$sink_pid"
  bg_in "$FNS" taskset -c 0 nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
  sink_pid=${pids[-1]}
  wait_port "$SINK" 3128
}
# zel_load's sink again as the stand-in (the bursts' counter).
load_sink() {
  stop_sink "$sink_pid"
  bg_in "$FNS" "$load" serve "$SINK" 3128
  sink_pid=${pids[-1]}
  wait_port "$SINK" 3128
}
haproxy_cfg 18803 "nbthread 1" >"$work/haproxy1.cfg"
port[haproxy1]="127.0.0.1 18803"

if want core; then
  # Per core. The stand-in becomes nginx (one worker) and then iperf3's server,
  # both on core 0 with the load; the relay (all its threads) and a haproxy with
  # one thread take turns on core 1. Per connection also: the forwarder's own
  # processor time and how busy core 1 was (near 100%: the rate is the
  # forwarder's; well below: something else bounds it).
  bg_in "$CNS" taskset -c 1 haproxy -db -f "$work/haproxy1.cfg"
  cpu_pid[haproxy1]=${pids[-1]}
  nginx_sink
  wait_port 127.0.0.1 18803
  for p in "${fwd_pids[@]}"; do taskset -a -p -c 1 "$p" >/dev/null; done
  fwd_ticks() {
    if [[ $1 == relay ]]; then
      local t=0 p
      for p in "${fwd_pids[@]}"; do t=$((t + $(proc_ticks "$p"))); done
      echo "$t"
    else
      proc_ticks "${cpu_pid[$1]}"
    fi
  }
  # Busy and all ticks of core 1.
  core1_ticks() { awk '/^cpu1 / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }
  declare -A crates cratios cown cconns cbusy call
  for round in $(seq "$core_rounds"); do
    for clients in 16 64; do
      declare -A got=()
      for name in $(in_turn "$round" relay haproxy1); do
        read -r -a ep <<<"${port[$name]}"
        p0=$(fwd_ticks "$name")
        read -r b0 a0 < <(core1_ticks)
        read -r r conns < <(in_client taskset -c 0 wrk -t1 -c"$clients" -d"${core_duration}s" \
          -H 'Connection: close' "http://127.0.0.1:${ep[1]}/" 2>&1 |
          awk '/requests in/ { n = $1 } /^Requests\/sec:/ { printf "%.0f %d\n", $2, n }')
        read -r b1 a1 < <(core1_ticks)
        p1=$(fwd_ticks "$name")
        got[$name]=${r:-0}
        crates[$name.$clients]+=" ${r:-0}"
        cown[$name]=$(( ${cown[$name]:-0} + p1 - p0 ))
        cconns[$name]=$(( ${cconns[$name]:-0} + ${conns:-0} ))
        cbusy[$name]=$(( ${cbusy[$name]:-0} + b1 - b0 ))
        call[$name]=$(( ${call[$name]:-0} + a1 - a0 ))
      done
      cratios[$clients]+=" $(ratio "${got[relay]}" "${got[haproxy1]}")"
      echo "per-core rate round $round, $clients clients: relay ${got[relay]}/s, haproxy (1 thread) ${got[haproxy1]}/s" >&2
    done
  done
  stop_sink "$sink_pid"
  bg_in "$FNS" taskset -c 0 iperf3 -s -B "$SINK" -p 3128
  sink_pid=${pids[-1]}
  wait_port "$SINK" 3128
  declare -A cstreams
  cstream_ratios=""
  for round in $(seq "$core_rounds"); do
    declare -A got=()
    for name in $(in_turn "$round" relay haproxy1); do
      read -r -a ep <<<"${port[$name]}"
      got[$name]=$(in_client taskset -c 0 timeout 60 iperf3 -c "${ep[0]}" -p "${ep[1]}" -t "$core_duration" -f g 2>&1 |
        awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Gbits/sec") v = $i } END { print v + 0 }')
      cstreams[$name]+=" ${got[$name]}"
    done
    cstream_ratios+=" $(ratio "${got[relay]}" "${got[haproxy1]}")"
    echo "per-core stream round $round: relay ${got[relay]}, haproxy (1 thread) ${got[haproxy1]} Gbit/s" >&2
  done
  for p in "${fwd_pids[@]}"; do taskset -a -p -c "0-$(($(nproc) - 1))" "$p" >/dev/null; done
fi

# The counts (see the head of this file): each forwarder in turn, alone on
# the path with nginx as the stand-in, first under callgrind, then under
# strace. The relay of the runs above stops for them.
declare -A count_ir count_alloc count_sys burst_ir burst_alloc burst_sys
declare -A count_by_call
if want counts; then
  nginx_sink
  exec 7>&-
  wait "$relay_pid" || true
  relay_pid=""
  # The pinned haproxy of the per-core runs holds the port the counted one takes.
  if [[ -n ${cpu_pid[haproxy1]:-} ]]; then
    kill -TERM "${cpu_pid[haproxy1]}" 2>/dev/null || true
    wait "${cpu_pid[haproxy1]}" 2>/dev/null || true
  fi
  count_warm=1000
  count_load() { in_client "$load" get 127.0.0.1 "$1" "$2" 16 >/dev/null; }
  # Starts forwarder $1 behind the command prefix in the rest ("" for none);
  # `counted_pid` is its process (valgrind and strace keep the pid).
  start_counted() {
    local name=$1
    shift
    if [[ $name == relay ]]; then
      rm -f "$work/count.in"
      mkfifo "$work/count.in"
      ip netns exec "$CNS" "$@" "$bin" --relay <"$work/count.in" >"$work/count.out" 2>"$work/count.err" &
      counted_pid=$!
      exec 9>"$work/count.in"
      for _ in $(seq 900); do grep -q '^READY' "$work/count.out" 2>/dev/null && break; sleep 0.1; done
      grep -q '^READY' "$work/count.out" || { echo "relay not ready: $*" >&2; cat "$work/count.err" >&2; exit 1; }
    else
      bg_in "$CNS" "$@" haproxy -db -f "$work/haproxy1.cfg"
      counted_pid=${pids[-1]}
      wait_port 127.0.0.1 18803
    fi
  }
  stop_counted() {
    if [[ $1 == relay ]]; then exec 9>&-; else kill -TERM "$counted_pid"; fi
    wait "$counted_pid" 2>/dev/null || true
  }
  declare -A count_port=([relay]=18734 [haproxy1]=18803)
  for name in relay haproxy1; do
    start_counted "$name" valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$work/cg.$name"
    count_load "${count_port[$name]}" "$count_warm"
    callgrind_control -z "$counted_pid" >/dev/null
    count_load "${count_port[$name]}" "$count_conns"
    callgrind_control -d "$counted_pid" >/dev/null
    stop_counted "$name"
    dump=$(ls -t "$work/cg.$name".* | head -1)
    read -r count_ir[$name] count_alloc[$name] < <(python3 "$here/callgrind_counts.py" "$dump" "$count_conns")

    start_counted "$name"
    count_load "${count_port[$name]}" "$count_warm"
    strace -c -f -qq -o "$work/st.$name" -p "$counted_pid" &
    strace_pid=$!
    sleep 1
    count_load "${count_port[$name]}" "$count_conns"
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    stop_counted "$name"
    count_sys[$name]=$(awk -v n="$count_conns" '$NF == "total" { printf "%.1f", $4 / n }' "$work/st.$name")
    while read -r call per; do count_by_call[$call]+="$name=$per "; done < <(
      awk -v n="$count_conns" '/^-/ { t = 1; next } t && $NF != "total" && NF >= 5 { printf "%s %.2f\n", $NF, $4 / n }' "$work/st.$name")
    echo "counted $name: ${count_ir[$name]} instructions, ${count_alloc[$name]} allocations, ${count_sys[$name]} system calls per connection" >&2

    # Bursts on one connection, counted after the connection's set-up.
    load_sink
    count_bursts() { in_client "$load" bursts 127.0.0.1 "${count_port[$name]}" "$bursts" >/dev/null; }
    start_counted "$name" valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$work/cb.$name"
    count_load "${count_port[$name]}" 100
    callgrind_control -z "$counted_pid" >/dev/null
    count_bursts
    callgrind_control -d "$counted_pid" >/dev/null
    stop_counted "$name"
    dump=$(ls -t "$work/cb.$name".* | head -1)
    read -r burst_ir[$name] burst_alloc[$name] < <(python3 "$here/callgrind_counts.py" "$dump" "$bursts")
    start_counted "$name"
    count_load "${count_port[$name]}" 100
    strace -c -f -qq -o "$work/sb.$name" -p "$counted_pid" &
    strace_pid=$!
    sleep 1
    count_bursts
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    stop_counted "$name"
    burst_sys[$name]=$(awk -v n="$bursts" '$NF == "total" { printf "%.2f", $4 / n }' "$work/sb.$name")
    echo "counted $name: ${burst_alloc[$name]} allocations, ${burst_sys[$name]} system calls per 8 KiB burst" >&2
    nginx_sink
  done
  if [[ -n ${COUNTS_DIR:-} ]]; then
    mkdir -p "$COUNTS_DIR"
    cp "$work"/cg.* "$work"/st.* "$COUNTS_DIR"/
  fi
fi

echo
echo "binary: $bin"
if want core; then
  echo
  echo "Per core: the forwarder on core 1 (relay: all its threads; haproxy: nbthread 1), the load on core 0;"
  echo "$core_rounds alternating rounds of $core_duration s, each ratio the median of the rounds' ratios."
  printf '%-34s %10s %10s %10s  %s\n' "" relay haproxy ratio rounds
  for clients in 16 64; do
    printf '%-34s %10s %10s %10s  %s\n' "short conns/s, wrk $clients (median)" "$(median <<<"${crates[relay.$clients]}")" \
      "$(median <<<"${crates[haproxy1.$clients]}")" "$(median <<<"${cratios[$clients]}")" "${cratios[$clients]# }"
  done
  printf '%-34s %10s %10s %10s  %s\n' "single stream, Gbit/s (median)" "$(median <<<"${cstreams[relay]}")" \
    "$(median <<<"${cstreams[haproxy1]}")" "$(median <<<"$cstream_ratios")" "${cstream_ratios# }"
  printf '%-34s %10s %10s\n' "CPU us per short conn, own" "$(per_conn_us "${cown[relay]}" "${cconns[relay]}")" \
    "$(per_conn_us "${cown[haproxy1]}" "${cconns[haproxy1]}")"
  busy_pct() { awk -v b="$1" -v a="$2" 'BEGIN { printf "%.0f%%", a ? 100 * b / a : 0 }'; }
  printf '%-34s %10s %10s\n' "core 1 busy in the rate runs" "$(busy_pct "${cbusy[relay]}" "${call[relay]}")" \
    "$(busy_pct "${cbusy[haproxy1]}" "${call[haproxy1]}")"
fi
if want counts; then
  echo
  echo "Per connection, counted: GETs with \"Connection: close\", 16 at a time, $count_conns after a warm-up of $count_warm;"
  echo "haproxy with one thread."
  printf '%-34s %10s %10s\n' "" relay haproxy
  printf '%-34s %10s %10s\n' "user-space instructions (callgrind)" "${count_ir[relay]}" "${count_ir[haproxy1]}"
  printf '%-34s %10s %10s\n' "calls to malloc (callgrind)" "${count_alloc[relay]}" "${count_alloc[haproxy1]}"
  printf '%-34s %10s %10s\n' "system calls (strace -c -f)" "${count_sys[relay]}" "${count_sys[haproxy1]}"
  for call in $(printf '%s\n' "${!count_by_call[@]}" | sort); do
    r=- h=-
    for kv in ${count_by_call[$call]}; do
      [[ $kv == relay=* ]] && r=${kv#relay=}
      [[ $kv == haproxy1=* ]] && h=${kv#haproxy1=}
    done
    printf '%-34s %10s %10s\n' "  $call" "$r" "$h"
  done
  echo
  echo "Per 8 KiB burst, counted: $bursts bursts 5 ms apart on one connection, after its set-up."
  printf '%-34s %10s %10s\n' "calls to malloc (callgrind)" "${burst_alloc[relay]}" "${burst_alloc[haproxy1]}"
  printf '%-34s %10s %10s\n' "system calls (strace -c -f)" "${burst_sys[relay]}" "${burst_sys[haproxy1]}"
fi
if want latency || want rate || want fronted || want stream; then
  echo
  echo "Unpinned (haproxy with its default threads):"
  row() { printf '%-34s %10s %10s %10s %10s %10s\n' "$@"; }
  row "" relay socks connect haproxy direct
  want latency && row "latency, median ms (two writes)" "${ping[relay]}" "${ping[socks]}" "-" "${ping[haproxy]}" "${ping[direct]}"
  if want rate; then
    row "short conns/s, wrk 16 (median)" "${rate16[relay]}" - - "${rate16[haproxy]}" -
    row "short conns/s, wrk 64 (median)" "${rate64[relay]}" - - "${rate64[haproxy]}" -
    row "TCP segments per short conn" "${segs[relay]}" - - "${segs[haproxy]}" -
    row "CPU us per short conn, own" "${own_us[relay]}" - - "${own_us[haproxy]}" -
    row "CPU us per short conn, machine" "${all_us[relay]}" - - "${all_us[haproxy]}" -
  fi
  want fronted && row "short conns/s, 16 fronted (median)" - "${prate[socks]}" "${prate[connect]}" - -
  want stream && row "single stream, Gbit/s (median)" "${stream[relay]}" "${stream[socks]}" - "${stream[haproxy]}" "${stream[direct]}"
  echo
  want latency && echo "relay latency added over direct: $(awk -v a="${ping[relay]}" -v b="${ping[direct]}" 'BEGIN{printf "%.3f", a-b}') ms; socks: $(awk -v a="${ping[socks]}" -v b="${ping[direct]}" 'BEGIN{printf "%.3f", a-b}') ms"
  want rate && echo "relay/haproxy short conns, median of $rounds rounds: $ratio16 at 16 (rounds:${ratios[16]}), $ratio64 at 64 (rounds:${ratios[64]})"
  want fronted && echo "socks/connect short conns, median of $rounds rounds: $(median <<<"$pratios") (rounds:$pratios)"
  want stream && echo "relay/haproxy single stream, medians: $(ratio "${stream[relay]}" "${stream[haproxy]}") (relay:${streams[relay]}; haproxy:${streams[haproxy]})"
fi
if want memory; then
  echo
  echo "relay RSS $rss_before KiB idle, $rss_after KiB with $idle idle splices that each carried 2 KiB both ways:" \
    "$(awk -v a="$rss_after" -v b="$rss_before" -v n="$idle" 'BEGIN { printf "%.1f", (a - b) / n }') KiB each; fds $fds_before before, $fds_after with them"
fi
