#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build's own prefix.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${ZEL_WINEPREFIX:-$here/build/wine-unit}
export WINEDEBUG=-all
if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
