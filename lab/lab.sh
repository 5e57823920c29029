#!/usr/bin/env bash
# Test lab: a client namespace whose "zel-family" adapter reaches a far-side
# namespace with the upstream proxy (Squid on 10.173.45.1:3128) and targets
# that only the proxy can reach.
#
#   lab.sh up NAME [--no-squid] [--rtt MS [--jitter MS] [--loss PCT]]
#                                 build the lab (NAME: at most 6 characters)
#   lab.sh down NAME              tear it down; idempotent, also after a half set-up
#   (LAB_EXTRA_HOSTS: more names, blank-separated, that Squid resolves to the
#   target address, so that no lookup ever leaves the lab; LAB_SITE_HOSTS:
#   names that Squid resolves to the site address 10.173.46.22, which the
#   lab puts on the far side's loopback and leaves free for the caller's own
#   servers, such as a bench's web site with TLS on 443)
#   lab.sh decoy NAME             add a "decoy" veth in the client namespace and
#                                 route 10.173.45.1/32 through it (nothing answers)
#   lab.sh remake NAME            delete "zel-family" (if still there) and make
#                                 it again (a new interface index) with
#                                 10.173.45.2/24, up
#
# The link. By default zel-family is one end of a veth pair whose other end,
# "veth0", is in the far namespace: a round trip of about 0.05 ms. With
# --rtt the link has a round trip of MS milliseconds (0 and fractions
# allowed): zel-family and the far side's "tun0" are TUN devices (layer 3,
# like a WireGuard adapter; their state shows as UNKNOWN), joined by
# lab/delay_line.c, compiled with gcc into the lab's folder. It holds every
# packet for RTT/2 each way, plus a uniform draw from [-J, +J] with
# --jitter J (per direction, never reordering one), and loses each packet
# with probability PCT/100 with --loss PCT (each way). It runs at SCHED_FIFO
# priority in the client namespace and owns both devices: "down" ends it,
# and "remake" deletes zel-family and has it make a new one (SIGUSR1).
# Deleting zel-family by hand (ip link del) works as on the veth: the link
# stays cut until "remake". The delay line's messages, and at its end its
# counts of passed, lost, dropped and late packets, go to $DIR/delay.out.
#
# Layout (N = NAME):
#   N-c  client: lo, zel-family 10.173.45.2/24
#   N-f  far:    lo + 10.173.46.20/32 (targets), veth0 or tun0 10.173.45.1/24, Squid
#                (with LAB_SITE_HOSTS also lo + 10.173.46.22/32, nothing on it)
#   N-d  decoy:  the decoy's peer, up, without addresses (exists after "decoy")
# Targets on 10.173.46.20: HTTP on 80 serving $DIR/www (index.html, big.bin),
# and on 443 a service that sends the line "ZEL-443 READY" and then echoes.
# The client namespace has no route to 10.173.46.0/24; only Squid reaches it.
#
# Everything the lab starts records its pid in $DIR/pids; "down" ends those
# process groups, then whatever still runs inside the lab's namespaces.
set -euo pipefail

TARGET_ADDR=10.173.46.20
SITE_ADDR=10.173.46.22
PROXY_ADDR=10.173.45.1
CLIENT_ADDR=10.173.45.2
INDEX_TEXT='zel lab target index'

usage() {
  echo "usage: $0 up NAME [--no-squid] [--rtt MS [--jitter MS] [--loss PCT]] | down NAME | decoy NAME | remake NAME" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
cmd=$1 name=$2
shift 2
[[ $name =~ ^[a-z0-9]{1,6}$ ]] || { echo "lab: NAME must be 1-6 of [a-z0-9]" >&2; exit 2; }

DIR=/tmp/zel-lab-$name
LAB_SRC=$(cd "$(dirname "$0")" && pwd)
CNS=$name-c
FNS=$name-f
DNS=$name-d

log() { echo "lab[$name]: $*" >&2; }

ns_exists() { [[ -e /run/netns/$1 ]]; }

# Start a command in a namespace as the leader of its own process group and
# record its pid (ip netns exec and setsid exec in place, so $! is the pid).
start_bg() {
  local tag=$1 ns=$2
  shift 2
  ip netns exec "$ns" setsid "$@" >"$DIR/$tag.out" 2>&1 </dev/null &
  echo $! >"$DIR/pids/$tag.pid"
}

wait_port() {
  local ns=$1 addr=$2 port=$3 tries=100
  while ((tries-- > 0)); do
    if ip netns exec "$ns" timeout 1 bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  log "nothing listens on $addr:$port in $ns"
  return 1
}

down() {
  # Leaders get a moment to end by themselves (Squid needs about 4 s for an
  # orderly exit, so it is usually killed), then whole groups are killed.
  local f leaders="" pid
  if [[ -d $DIR/pids ]]; then
    for f in "$DIR"/pids/*.pid; do
      [[ -e $f ]] && leaders+=" $(cat "$f")"
    done
  fi
  for pid in $leaders; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 15); do
    local alive=0
    for pid in $leaders; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in $leaders; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  # Anything left inside the lab's namespaces was started for the lab.
  local ns pid pids round
  for round in $(seq 20); do
    pids=""
    for ns in "$CNS" "$FNS" "$DNS"; do
      ns_exists "$ns" && pids+=" $(ip netns pids "$ns" 2>/dev/null || true)"
    done
    [[ -z ${pids// /} ]] && break
    for pid in $pids; do
      if ((round < 10)); then kill -TERM "$pid" 2>/dev/null || true; else kill -KILL "$pid" 2>/dev/null || true; fi
    done
    sleep 0.2
  done
  for ns in "$CNS" "$FNS" "$DNS"; do
    if ns_exists "$ns"; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  # Veth ends that never left the root namespace (a set-up cut short).
  local link
  for link in "${name}c" "${name}f" "${name}dc" "${name}df"; do
    ip link del "$link" 2>/dev/null || true
  done
  rm -rf "$DIR"
}

write_squid_conf() {
  cat >"$DIR/hosts" <<EOF
$TARGET_ADDR target.test ${LAB_EXTRA_HOSTS:-}
EOF
  [[ -z ${LAB_SITE_HOSTS:-} ]] || echo "$SITE_ADDR $LAB_SITE_HOSTS" >>"$DIR/hosts"
  # Keep-alive probes end a client connection whose address has left the
  # client side (its owner's FIN can no longer be sent) within about 15 s of
  # silence, instead of holding it and its tunnel's target for good.
  cat >"$DIR/squid.conf" <<EOF
http_port $PROXY_ADDR:3128 tcpkeepalive=5,2,10
acl lab_clients src 10.173.45.0/24
acl SSL_ports port 443
acl CONNECT method CONNECT
http_access deny CONNECT !SSL_ports
http_access allow lab_clients
http_access deny all
hosts_file $DIR/hosts
dns_nameservers 127.0.0.1
cache deny all
pid_filename $DIR/squid/squid.pid
access_log stdio:$DIR/squid/access.log
cache_log $DIR/squid/cache.log
cache_store_log none
coredump_dir $DIR/squid
pinger_enable off
shutdown_lifetime 0 seconds
EOF
  mkdir -p "$DIR/squid"
  chown proxy:proxy "$DIR/squid"
}

write_targets() {
  mkdir -p "$DIR/www"
  printf '%s\n' "$INDEX_TEXT" >"$DIR/www/index.html"
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$DIR/www/big.bin"
}

# The tunnel adapter "zel-family" in the client namespace and its peer
# "veth0" with the proxy's address in the far namespace.
make_veth_link() {
  ip link add "${name}c" type veth peer name "${name}f"
  ip link set "${name}c" netns "$CNS"
  ip link set "${name}f" netns "$FNS"
  ip -n "$CNS" link set "${name}c" name zel-family
  ip -n "$FNS" link set "${name}f" name veth0
  ip -n "$FNS" addr add "$PROXY_ADDR/24" dev veth0
  ip -n "$FNS" link set veth0 up
  configure_adapter
}

configure_adapter() {
  ip -n "$CNS" addr add "$CLIENT_ADDR/24" dev zel-family
  ip -n "$CNS" link set zel-family up
}

# Milliseconds (or a percentage) with up to three decimals, times FACTOR, as
# a whole number.
scaled() {
  local what=$1 value=$2 factor=$3
  [[ $value =~ ^[0-9]+(\.[0-9]{1,3})?$ ]] || { log "$what: not a number: $value"; exit 2; }
  awk -v v="$value" -v f="$factor" 'BEGIN { printf "%d", v * f + 0.5 }'
}

wait_link() {
  local ns=$1 dev=$2 tries=50
  while ((tries-- > 0)); do
    ip -n "$ns" link show "$dev" >/dev/null 2>&1 && return 0
    kill -0 "$(cat "$DIR/pids/delay.pid")" 2>/dev/null || break
    sleep 0.1
  done
  log "no $dev in $ns"
  cat "$DIR/delay.out" >&2 || true
  return 1
}

# zel-family and "tun0" joined by the delay line ($DIR/link holds its
# settings: one-way delay and jitter in microseconds, loss in ppm).
make_tun_link() {
  local one_way_us jitter_us loss_ppm
  read -r one_way_us jitter_us loss_ppm <"$DIR/link"
  gcc -O2 -Wall -Wextra -o "$DIR/delay_line" "$LAB_SRC/delay_line.c"
  start_bg delay "$FNS" "$DIR/delay_line" "/run/netns/$CNS" tun0 "$one_way_us" "$jitter_us" "$loss_ppm"
  wait_link "$FNS" tun0
  wait_link "$CNS" zel-family
  ip -n "$FNS" addr add "$PROXY_ADDR/24" dev tun0
  ip -n "$FNS" link set tun0 up
  configure_adapter
}

make_adapter() {
  if [[ -e $DIR/link ]]; then make_tun_link; else make_veth_link; fi
}

# Deleting one end of the veth pair deletes the other. A TUN zel-family is
# made again by the delay line that owns the link.
remake() {
  ns_exists "$CNS" || { log "not up"; exit 1; }
  # Also after zel-family was deleted by hand.
  if ip -n "$CNS" link show zel-family >/dev/null 2>&1; then
    ip -n "$CNS" link del zel-family
  fi
  if [[ -e $DIR/link ]]; then
    kill -USR1 "$(cat "$DIR/pids/delay.pid")"
    wait_link "$CNS" zel-family
    configure_adapter
  else
    make_veth_link
  fi
}

up() {
  local squid=1 rtt="" jitter=0 loss=0
  while [[ $# -gt 0 ]]; do
    case $1 in
      --no-squid) squid=0 ;;
      --rtt | --jitter | --loss)
        [[ $# -ge 2 ]] || usage
        case $1 in --rtt) rtt=$2 ;; --jitter) jitter=$2 ;; --loss) loss=$2 ;; esac
        shift ;;
      *) usage ;;
    esac
    shift
  done
  local link="" one_way_us jitter_us loss_ppm
  if [[ -n $rtt ]]; then
    # One-way delay (half the round trip) and jitter in microseconds, loss in ppm.
    one_way_us=$(scaled --rtt "$rtt" 500)
    jitter_us=$(scaled --jitter "$jitter" 1000)
    loss_ppm=$(scaled --loss "$loss" 10000)
    ((loss_ppm <= 1000000)) || { log "--loss: at most 100"; exit 2; }
    link="$one_way_us $jitter_us $loss_ppm"
  elif [[ $jitter != 0 || $loss != 0 ]]; then
    log "--jitter and --loss need --rtt"
    exit 2
  fi
  if ns_exists "$CNS" || ns_exists "$FNS" || [[ -e $DIR ]]; then
    log "exists already; run: $0 down $name"
    exit 1
  fi
  mkdir -p "$DIR/pids"
  chmod 755 "$DIR"
  [[ -z $link ]] || echo "$link" >"$DIR/link"
  trap 'log "set-up failed, tearing down"; down' ERR

  ip netns add "$CNS"
  ip netns add "$FNS"
  ip -n "$CNS" link set lo up
  ip -n "$FNS" link set lo up

  make_adapter
  ip -n "$FNS" addr add "$TARGET_ADDR/32" dev lo
  [[ -z ${LAB_SITE_HOSTS:-} ]] || ip -n "$FNS" addr add "$SITE_ADDR/32" dev lo

  write_targets
  start_bg http "$FNS" python3 -m http.server --bind "$TARGET_ADDR" --directory "$DIR/www" 80
  # A large backlog: a burst of connections (the chaos run opens 192 at
  # once) waits for its fork instead of losing its SYN.
  start_bg tls "$FNS" socat "TCP-LISTEN:443,bind=$TARGET_ADDR,reuseaddr,fork,backlog=256" \
    "SYSTEM:echo ZEL-443 READY; exec cat"

  if ((squid)); then
    write_squid_conf
    start_bg squid "$FNS" /usr/sbin/squid -N -f "$DIR/squid.conf"
  fi

  wait_port "$FNS" "$TARGET_ADDR" 80
  wait_port "$FNS" "$TARGET_ADDR" 443
  if ((squid)); then
    wait_port "$FNS" "$PROXY_ADDR" 3128 || { cat "$DIR/squid.out" "$DIR/squid/cache.log" >&2 || true; false; }
  fi
  trap - ERR
  local described=veth
  [[ -z $rtt ]] || described="TUN, RTT $rtt ms, jitter $jitter ms, loss $loss %"
  log "up (client $CNS, far $FNS, squid $([[ $squid = 1 ]] && echo on || echo off), link $described)"
}

decoy() {
  ns_exists "$CNS" || { log "not up"; exit 1; }
  ns_exists "$DNS" || ip netns add "$DNS"
  ip link add "${name}dc" type veth peer name "${name}df"
  ip link set "${name}dc" netns "$CNS"
  ip link set "${name}df" netns "$DNS"
  ip -n "$CNS" link set "${name}dc" name decoy
  ip -n "$CNS" link set decoy up
  ip -n "$DNS" link set "${name}df" up
  ip -n "$CNS" route add "$PROXY_ADDR/32" dev decoy
}

case $cmd in
  up) up "$@" ;;
  down) down ;;
  decoy) decoy ;;
  remake) remake ;;
  *) usage ;;
esac
