#!/usr/bin/env bash
# The tunnel path on a link with a real round trip, against peers measured
# in the same run (run by hand as root):
#
#   bench/rtt_bench.sh                   (the Linux build)
#   BINARY=exe bench/rtt_bench.sh        (the Windows build under Wine)
#
# One lab with `--rtt RTT` (default 60 ms) and three paths from the client
# namespace to Squid, taking turns:
#   relay    the relay under test: its HTTP-proxy port 127.0.0.1:18734 (and
#            its SOCKS5 port 127.0.0.1:18736, as "socks", for the CONNECT)
#   haproxy  haproxy, mode tcp, nbthread 1, on 127.0.0.1:18810, to
#            10.173.45.1:3128 from 10.173.45.2 (the adapter's address)
#   squid    no forwarder: straight to 10.173.45.1:3128
# Figures:
#   connect  a fresh TCP connection to the front, a CONNECT to target.test:443
#            sent at once, timed until the 200 head and the lab's 443 target's
#            first line ("ZEL-443 READY") have arrived; SOCKS: the greeting,
#            then CONNECT by name, until the success reply and that line.
#            CONNECTS per path (default 20), one every PACE s (default 0.3),
#            after one uncounted connection per path.
#   pages    a page with 30 subresources on 5 host names (bench/rtt_bench.py
#            writes it), served by nginx (HTTP/1.1, on 80 and with TLS on 443,
#            a certificate of a CA made here with openssl) on the lab's site
#            address; Chromium, headless, a fresh process and profile per
#            load, with --proxy-server at the path's front; the load time is
#            the page's loadEventEnd - startTime (Navigation Timing), read
#            over DevTools. LOADS per path and scheme (default 10), http and
#            https, after one uncounted load per path.
# The table shows median and p90 per path and the ratios relay/squid and
# relay/haproxy; every sample goes to RESULTS (default
# build/rtt-bench/rtt-<time>.jsonl, with the table beside it as .txt).
#
# Environment: RTT (ms, default 60), JITTER (ms, default 0), BINARY ("native",
# "exe" or a path; a .exe runs under Wine), CONNECTS, PACE, LOADS, SCHEMES
# (default "http,https"), ONLY (from "connect pages", default both), RESULTS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case ${BINARY:-native} in
  native) bin=$root/build/native/zel-tunnel ;;
  exe) bin=$root/build/windows/zel-tunnel.exe ;;
  *) bin=$(realpath "$BINARY") ;;
esac
rtt=${RTT:-60}
jitter=${JITTER:-0}
connects=${CONNECTS:-20}
pace=${PACE:-0.3}
loads=${LOADS:-10}
schemes=${SCHEMES:-http,https}
only=" ${ONLY:-connect pages} "
want() { [[ $only == *" $1 "* ]]; }
stamp=$(date -u +%Y%m%d-%H%M%S)
results=${RESULTS:-$root/build/rtt-bench/rtt-$stamp.jsonl}
lab=rb$(($$ % 10000))
CNS=$lab-c
FNS=$lab-f
SITE=10.173.46.22
HAPROXY_PORT=18810
PAGE_HOSTS="www.page.test static.page.test img.page.test media.page.test cdn.pagecdn.test"
py=/usr/bin/python3
[[ -x $py ]] || py=python3

[[ $(id -u) = 0 ]] || { echo "run as root" >&2; exit 1; }
[[ -f $bin ]] || { echo "no binary at $bin (build it first: scripts/build.sh)" >&2; exit 1; }
# Each tool the run needs, and Debian's package for it.
need=(haproxy:haproxy ping:iputils-ping)
want pages && need+=(nginx:nginx openssl:openssl chromium:chromium)
[[ $bin == *.exe ]] && need+=(wine:wine wineserver:wine64)
missing=() pkgs=()
for t in "${need[@]}"; do
  command -v "${t%%:*}" >/dev/null || { missing+=("${t%%:*}"); pkgs+=("${t#*:}"); }
done
if ((${#missing[@]})); then
  echo "missing: ${missing[*]}; install with: apt-get install -y --no-install-recommends ${pkgs[*]}" >&2
  exit 1
fi

work=$(mktemp -d /tmp/zel-rtt-bench.XXXXXX)
chmod 755 "$work"
pids=()
relay_pid=""
wineprefix=""

cleanup() {
  set +e
  # The relay's orderly stop: the end of its input.
  exec 7>&-
  if [[ -n $relay_pid ]]; then
    for _ in $(seq 50); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$relay_pid" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
  if [[ -n $wineprefix ]]; then WINEPREFIX=$wineprefix wineserver -k 2>/dev/null; fi
  sleep 0.3
  "$root/lab/lab.sh" down "$lab" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$(dirname "$results")"
: >"$results"
meta() { "$py" -c 'import json, sys; print(json.dumps(dict(figure="meta", **dict(a.split("=", 1) for a in sys.argv[1:]))))' "$@" >>"$results"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "lab $lab: RTT $rtt ms, jitter $jitter ms; $(uptime)" >&2
LAB_SITE_HOSTS=$PAGE_HOSTS "$root/lab/lab.sh" up "$lab" --rtt "$rtt" --jitter "$jitter" >"$work/lab.log" 2>&1 ||
  { cat "$work/lab.log" >&2; exit 1; }

bg_in() {
  local ns=$1
  shift
  ip netns exec "$ns" setsid "$@" </dev/null >>"$work/bg.log" 2>&1 7>&- &
  pids+=("$!")
}
in_client() { ip netns exec "$CNS" "$@" 7>&-; }
wait_port() {
  local ns=$1 addr=$2 port=$3
  for _ in $(seq 300); do
    ip netns exec "$ns" timeout 1 bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $addr:$port in $ns" >&2
  cat "$work/bg.log" >&2
  return 1
}

# The relay, held open by a pipe on its standard input (it stops when that
# input ends).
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

# haproxy as path_bench.sh runs it, with one thread.
cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 8192
  nbthread 1
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend bench
  bind 127.0.0.1:$HAPROXY_PORT
  default_backend squid
backend squid
  server s1 10.173.45.1:3128 source 10.173.45.2
EOF
bg_in "$CNS" haproxy -db -f "$work/haproxy.cfg"
wait_port "$CNS" 127.0.0.1 "$HAPROXY_PORT"
wait_port "$CNS" 127.0.0.1 18734
wait_port "$CNS" 127.0.0.1 18736

ping_ms=$(in_client ping -c 20 -i 0.05 10.173.45.1 | sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' | sort -n |
  awk '{ v[NR] = $1 } END { print NR ? (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : "?" }')
meta binary="$bin" rtt="$rtt" jitter="$jitter" ping_ms="$ping_ms" target=target.test \
  connects="$connects" pace="$pace" loads="$loads" started="$stamp" load_before="$(loadavg)"
echo "link ping median ${ping_ms} ms" >&2

if want connect; then
  echo "connect: $connects per path, one every $pace s ..." >&2
  in_client "$py" "$here/rtt_bench.py" connect --count "$connects" --pace "$pace" --out "$results" \
    --front relay=http:127.0.0.1:18734 --front socks=socks:127.0.0.1:18736 \
    --front haproxy=http:127.0.0.1:$HAPROXY_PORT --front squid=http:10.173.45.1:3128
fi

if want pages; then
  # The site and its certificate (a CA of this run, and the site's
  # certificate for every page host).
  site=$work/site
  # shellcheck disable=SC2086 # one argument a host name
  "$py" "$here/rtt_bench.py" site "$site" $PAGE_HOSTS >"$work/site.json"
  subresources=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["subresources"])' "$work/site.json")
  chmod -R a+rX "$site"
  sans=$(for h in $PAGE_HOSTS; do printf 'DNS:%s,' "$h"; done)
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=ZEL rtt bench CA" -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=${PAGE_HOSTS%% *}" -keyout site.key -out site.csr
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "${sans%,}" >site.ext
    openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile site.ext -out site.pem
  ) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_timeout 60s;
  # Every load must fetch everything: no validators, nothing cacheable.
  etag off;
  add_header Cache-Control no-store;
  # The page's resource timings of other hosts in full.
  add_header Timing-Allow-Origin *;
  server {
    listen $SITE:80;
    listen $SITE:443 ssl;
    server_name _;
    ssl_certificate $work/site.pem;
    ssl_certificate_key $work/site.key;
    root $site;
  }
}
EOF
  bg_in "$FNS" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
  wait_port "$FNS" "$SITE" 80
  wait_port "$FNS" "$SITE" 443
  meta subresources="$subresources" hosts="$(wc -w <<<"$PAGE_HOSTS")"
  echo "pages: $loads loads per path and scheme ($schemes) ..." >&2
  in_client "$py" "$here/rtt_bench.py" pages --loads "$loads" --schemes "$schemes" \
    --host "${PAGE_HOSTS%% *}" --site "$work/site.json" --out "$results" \
    --chromium-log "$work/chromium.log" --verbose \
    --proxy relay=http://127.0.0.1:18734 --proxy haproxy=http://127.0.0.1:$HAPROXY_PORT \
    --proxy squid=http://10.173.45.1:3128
fi

meta load_after="$(loadavg)"
echo >&2
"$py" "$here/rtt_bench.py" report "$results" --text "${results%.jsonl}.txt"
uptime
echo "raw samples: $results"
