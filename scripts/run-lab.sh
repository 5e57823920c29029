#!/usr/bin/env bash
# Builds both builds, sets up the local lab and runs relay mode inside it.
# Ctrl-C (or the end of this script's standard input) stops the relay and
# tears the lab down. ZEL_RUN_FLAVOR=wine runs the Windows build under Wine.
#
#   run-lab.sh [--rtt MS [--jitter MS] [--loss PCT]]
#
# The options are lab/lab.sh's: a link with a round trip of MS milliseconds
# (TUN devices and a delay line) instead of the veth; see lab/lab.sh.
set -euo pipefail
link_args=("$@")
for a in "${link_args[@]}"; do
  case $a in
    --rtt | --jitter | --loss | [0-9]*) ;;
    *) echo "usage: $0 [--rtt MS [--jitter MS] [--loss PCT]]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh

name=zrun
ns=$name-c
flavor=${ZEL_RUN_FLAVOR:-native}
prefix=$root/build/wine-run

cleanup() {
  trap - EXIT INT TERM
  if [ "$flavor" = wine ]; then WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; fi
  bash lab/lab.sh down "$name" >/dev/null 2>&1 || true
  echo "lab torn down"
}
trap cleanup EXIT INT TERM

bash lab/lab.sh down "$name" >/dev/null 2>&1 || true
# The health probe's host resolves to the lab's 443 service inside the lab.
probe_host=$(sed -n 's/^ZEL_PROBE_HOST:STRING=//p' build/native/CMakeCache.txt)
LAB_EXTRA_HOSTS=$probe_host bash lab/lab.sh up "$name" "${link_args[@]}"

if [ "$flavor" = wine ]; then
  export WINEPREFIX=$prefix WINEDEBUG=-all
  [ -f "$prefix/system.reg" ] || ip netns exec "$ns" wineboot -i >/dev/null 2>&1
  relay=(wine "$root/build/windows/zel-tunnel.exe" --relay)
  extension=$root/build/windows/extension
  token_file="$prefix/drive_c/users/$(id -un)/AppData/Roaming/ZEL Tunnel/browser-token.txt"
else
  relay=("$root/build/native/zel-tunnel" --relay)
  extension=$root/build/native/extension
  token_file="${XDG_CONFIG_HOME:-$HOME/.config}/ZEL Tunnel/browser-token.txt"
fi

cat <<INFO

Relay mode runs in the lab's client namespace "$ns" ($flavor build).
Try it from another shell:
  ip netns exec $ns curl -x http://127.0.0.1:18734 http://target.test/
  ip netns exec $ns curl -p -x http://127.0.0.1:18734 telnet://target.test:443
  ip netns exec $ns curl --socks5-hostname 127.0.0.1:18736 telnet://target.test:443
  ip netns exec $ns curl -si 'http://127.0.0.1:18735/health'

A browser in the lab with the extension loaded (needs a display; as root
Chromium needs --no-sandbox; the profile folder is yours to remove):
  ip netns exec $ns chromium --no-sandbox --no-first-run \\
    --user-data-dir=/tmp/zel-lab-browser --disable-background-networking \\
    --disable-extensions-except=$extension --load-extension=$extension \\
    --host-resolver-rules='MAP * 10.173.46.20, EXCLUDE 127.0.0.1' http://target.test/
Then pair in the extension's popup with the 48 characters of
  $token_file
and add target.test. (--host-resolver-rules keeps the browser's own name
look-ups inside the lab: sites not on the list go DIRECT and fail there.)
Without a display, add --headless=new --remote-debugging-port=9222 and drive
it from inside the namespace (tests/browser/extension_driver.mjs shows how).

Press Ctrl-C to stop the relay and tear the lab down.

INFO
# The relay stops when its standard input ends: this script holds that input
# open and closes it on Ctrl-C, the relay's own orderly stop.
fifo=$(mktemp -u /tmp/zel-run-stdin.XXXXXX)
mkfifo "$fifo"
ip netns exec "$ns" "${relay[@]}" <"$fifo" &
relay_pid=$!
exec 3>"$fifo"
rm -f "$fifo"
stop_relay() {
  exec 3>&-
  wait "$relay_pid" 2>/dev/null && echo "relay stopped" || true
  exit 0
}
trap stop_relay INT TERM
wait "$relay_pid" || true
