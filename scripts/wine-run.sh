#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build's own prefix.
#
# A program that crashes under Wine still exits with status 0 (Wine's
# debugger prints the backtrace and the process ends as if it had
# returned), so a crash would pass for success: its report in the output
# fails the run. The output goes through a file, not a pipe, which Wine's
# background programs would hold open.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${ZEL_WINEPREFIX:-$here/build/wine-unit}
export WINEDEBUG=-all
if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" >"$out" 2>&1
status=$?
cat "$out"
if grep -q '^wine: Unhandled' "$out"; then
  echo "wine-run.sh: the program crashed" >&2
  status=1
fi
exit "$status"
