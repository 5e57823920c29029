#!/usr/bin/env bash
# Builds the Windows exe and package of one commit twice, in two fresh
# clones in different folders, one after the other, and compares the
# SHA-256 of zel-tunnel.exe and of the ZIP. Exits 1 when they differ.
#
# usage: scripts/check-reproducible.sh [COMMIT]    (default: HEAD)
# Each build takes several minutes (ZEL_JOBS sets its parallel jobs); the
# clones are removed afterwards unless ZEL_KEEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse "${1:-HEAD}")
jobs=${ZEL_JOBS:-$(nproc)}
work=$(mktemp -d /tmp/zel-repro-XXXXXX)
[ "${ZEL_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
# Signing makes a package that differs by its signature: none here.
unset ZEL_SIGN_PKCS12 ZEL_SIGN_PASSWORD_FILE ZEL_SIGN_TIMESTAMP_URL SOURCE_DATE_EPOCH

build() {  # $1: folder name
  local src=$work/$1/zel-tunnel
  git clone --quiet --shared --no-checkout "$root" "$src"
  git -C "$src" checkout --quiet "$commit"
  (cd "$src" &&
    cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" --target zel-tunnel >/dev/null &&
    cmake --build --preset windows --target zel_package >/dev/null)
  local zip
  zip=$(ls "$src"/build/windows/package/*.zip)
  sha256sum "$src/build/windows/zel-tunnel.exe" "$zip" | sed "s|$work/||"
}

echo "commit $commit"
echo "first build in $work/one/, started $(date -u +%FT%TZ)"
first=$(build one)
echo "$first"
sleep 2  # the second build starts at another second in any case
echo "second build in $work/two/, started $(date -u +%FT%TZ)"
second=$(build two)
echo "$second"

if [ "$(awk '{print $1}' <<<"$first")" = "$(awk '{print $1}' <<<"$second")" ]; then
  echo "reproducible: zel-tunnel.exe and the ZIP are byte-identical"
else
  echo "NOT reproducible: the hashes above differ"
  exit 1
fi
