#!/usr/bin/env bash
# Builds both builds: build/native/zel-tunnel and build/windows/zel-tunnel.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZEL_JOBS:-$(nproc)}
for preset in native windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
